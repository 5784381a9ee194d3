// iTerm2 inline images (OSC 1337): single-sequence files, multipart files
// and the cell-size query. The protocol has no error answers, so whatever
// cannot be shown is dropped silently.

#include <pemu/platform/utf8.hpp>
#include <string>

#include "pemu/term/headless/headless_screen.hpp"
#include "pemu/term/headless/inline_images.hpp"

namespace pemu::term {

namespace {

// Interprets the payload of an OSC 1337 sequence by the key before its first "=". A File carries
// its arguments and data together, while MultipartFile opens a transfer in iterm_pending that
// FilePart fills and FileEnd closes. Both ways end in iterm_show, which checks the header, turns
// the requested size into cells, stores the picture and places it. The small parsers turn
// malformed numbers into an empty or default value instead of an error.
std::optional<std::uint32_t> iterm_number(std::string_view s) {
    while (!s.empty() && platform::utf8::is_white_space(static_cast<unsigned char>(s.front()))) {
        s.remove_prefix(1);
    }
    while (!s.empty() && platform::utf8::is_white_space(static_cast<unsigned char>(s.back()))) {
        s.remove_suffix(1);
    }
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

// Rounds up and caps the result at 32 bits; b must not be 0. 100 pixels over cells of 8 give 13.
std::uint32_t ceil_div(std::uint64_t a, std::uint64_t b) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>((a + b - 1) / b, 0xFFFFFFFFu));
}

// The size in cells a request asks for; nothing for auto or 0.
std::optional<std::uint32_t> cells_of(const ItermSize& size, std::uint16_t cell_pixels,
                                      std::size_t screen_cells) {
    std::uint32_t n = 0;
    switch (size.unit) {
        case ItermSize::Unit::automatic:
            return std::nullopt;
        case ItermSize::Unit::cells:
            n = size.value;
            break;
        case ItermSize::Unit::pixels:
            n = ceil_div(size.value, std::max<std::uint16_t>(cell_pixels, 1));
            break;
        case ItermSize::Unit::percent:
            // The product is taken in 64 bits so it can't overflow 32: 50 percent of 81 cells is
            // 4050 / 100, rounded up to 41.
            n = ceil_div(std::uint64_t{size.value} * screen_cells, 100);
            break;
    }
    if (n == 0) return std::nullopt;
    return n;
}

}  // namespace

// The suffix picks the unit, and a bare number means cells. Text that is not a number, such as
// "auto", gives a default-constructed size; "150%" is held to 100.
ItermSize ItermSize::parse(std::string_view text) {
    Unit unit = Unit::cells;
    if (text.ends_with("px")) {
        unit = Unit::pixels;
        text.remove_suffix(2);
    } else if (text.ends_with("%")) {
        unit = Unit::percent;
        text.remove_suffix(1);
    }
    const auto n = iterm_number(text);
    if (!n) return {};
    return {unit, unit == Unit::percent ? std::min<std::uint32_t>(*n, 100) : *n};
}

// Reads items separated by semicolons. Those without "=", with invalid UTF-8 or with an unknown
// key are skipped, and if a key is repeated the last one wins.
ItermArgs ItermArgs::parse(std::string_view text) {
    ItermArgs args;
    while (true) {
        const std::size_t semi = text.find(';');
        const std::string_view item = text.substr(0, semi);
        const std::size_t eq = item.find('=');
        if (eq != std::string_view::npos && platform::utf8::valid(item)) {
            const std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
            if (key == "width")
                args.width = ItermSize::parse(value);
            else if (key == "height")
                args.height = ItermSize::parse(value);
            else if (key == "inline")
                args.inline_shown = value == "1";
            else if (key == "doNotMoveCursor")
                args.do_not_move_cursor = value == "1";
        }
        if (semi == std::string_view::npos) break;
        text.remove_prefix(semi + 1);
    }
    return args;
}

// Needs images_ to be set, since it is dereferenced without a check. A payload without "=", such
// as FileEnd, is taken whole as the key with an empty value.
void HeadlessScreen::iterm_dispatch(std::string_view payload, bool discarded, bool replayed) {
    const std::size_t eq = payload.find('=');
    const std::string_view key = payload.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : payload.substr(eq + 1);
    InlineImages& im = *images_;
    if (key == "File") {
        // A single-sequence file drops an unfinished multipart transfer, even if the file itself
        // is then not shown.
        im.iterm_pending.reset();
        const std::size_t colon = value.find(':');
        const ItermArgs args = ItermArgs::parse(value.substr(0, colon));
        if (!args.inline_shown || discarded || colon == std::string_view::npos) return;
        std::vector<std::uint8_t> data;
        if (decode_base64_into(value.substr(colon + 1), data, kDecodedImageLimit)) {
            iterm_show(args, std::move(data));
        }
    } else if (key == "MultipartFile") {
        // A new start replaces a transfer still in progress, along with its data.
        im.iterm_pending = ItermMultipart{{}, ItermArgs::parse(value), false};
    } else if (key == "FilePart") {
        if (!im.iterm_pending || im.iterm_pending->failed) return;
        ItermMultipart& file = *im.iterm_pending;
        // Parts are decoded straight onto the end of file.data, so the limit covers the whole file
        // and not each part.
        if (discarded || !decode_base64_into(value, file.data, kDecodedImageLimit)) {
            // The failed transfer stays pending without its data, so later parts are ignored and
            // FileEnd shows nothing.
            file.failed = true;
            std::vector<std::uint8_t>().swap(file.data);
        }
    } else if (key == "FileEnd") {
        std::optional<ItermMultipart> file = std::move(im.iterm_pending);
        // Moving from an optional leaves it engaged, so without the reset a later FilePart would
        // still find a transfer.
        im.iterm_pending.reset();
        if (file && !file->failed && file->args.inline_shown)
            iterm_show(file->args, std::move(file->data));
    } else if (key == "ReportCellSize") {
        // The height comes before the width: cells 8 wide and 16 high are reported as
        // "16.0;8.0;1.0".
        reply(replayed, "\x1b]1337;ReportCellSize=" + std::to_string(im.cell_height) + ".0;" +
                            std::to_string(im.cell_width) + ".0;1.0\x1b\\");
    }
}

void HeadlessScreen::iterm_show(const ItermArgs& args, std::vector<std::uint8_t> data) {
    const auto sniffed = sniff(data);
    // The sides come from an untrusted header, so zero and oversized values stop here, before
    // anything is stored. The area is multiplied in 64 bits to avoid wrapping.
    if (!sniffed || sniffed->width < 1 || sniffed->width > kImageSideLimit || sniffed->height < 1 ||
        sniffed->height > kImageSideLimit ||
        std::uint64_t{sniffed->width} * sniffed->height > kImagePixelLimit) {
        return;
    }
    CellSizeRequest size{cells_of(args.width, images_->cell_width, cols_),
                         cells_of(args.height, images_->cell_height, rows_)};
    // The picture is fitted to the screen height only when neither side was given; an explicit
    // size may be taller than the screen and scroll.
    const bool fit_height = !size.width && !size.height;
    StoredImage image;
    // data is moved away here, which is why the header was sniffed before.
    image.data = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
    image.width = sniffed->width;
    image.height = sniffed->height;
    image.format = sniffed->format;
    const std::uint32_t id = images_->store.insert(std::move(image), false, 0);
    place(id, sniffed->width, sniffed->height, size, fit_height, !args.do_not_move_cursor);
}

}  // namespace pemu::term
