// Kitty graphics commands: direct transmission of PNG, RGB and RGBA data
// (in one chunk or several), transmit-and-display, query, display of a
// stored picture and deletion, answered the way kitty answers them.

#include <algorithm>
#include <string>
#include <unordered_set>

#include "pemu/term/headless/headless_screen.hpp"
#include "pemu/term/headless/inline_images.hpp"
#include "screen_emulator.hpp"

namespace pemu::term {

namespace {

// A decimal u32 with an optional leading "+"; anything else counts as 0.
std::uint32_t kitty_number(std::string_view s) {
    // One plus sign is taken off and no more, so "++5" meets a non-digit in the loop and counts as
    // 0, as does "+" alone.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<unsigned>(c - '0');
        // Checking after each digit keeps v within 32 bits before the next multiplication, so the
        // 64-bit value cannot overflow. 4294967296 becomes 0; it is not clamped.
        if (v > 0xFFFFFFFFu) return 0;
    }
    return static_cast<std::uint32_t>(v);
}

// Decodes a chunk's data onto what came before; on failure the collected
// data goes and the answer says whether the picture was too large.
std::optional<std::string_view> decode_chunk(std::string_view text, bool discarded,
                                             std::vector<std::uint8_t>& data) {
    // An empty result means success here. A discarded chunk is not decoded at all.
    if (!discarded && decode_base64_into(text, data, kDecodedImageLimit)) return std::nullopt;
    // A failed decode with the buffer at its limit is put down to size, any other failure to bad
    // base64.
    const bool too_large = discarded || data.size() >= kDecodedImageLimit;
    // The swap gives the memory back, where clear() would keep the capacity. That matters because
    // the error may wait in an open transmission while more chunks arrive.
    std::vector<std::uint8_t>().swap(data);
    return too_large ? kitty_text::kTooLarge : kitty_text::kBadBase64;
}

// Only the first semicolon splits. Without one, the whole payload is control data and the picture
// data is empty.
std::pair<std::string_view, std::string_view> split_payload(std::string_view payload) {
    const std::size_t semi = payload.find(';');
    if (semi == std::string_view::npos) return {payload, {}};
    return {payload.substr(0, semi), payload.substr(semi + 1)};
}

}  // namespace

// Reads "a=T,f=24,s=2" in one pass. An item counts only if it is a single letter followed by "=";
// others and unknown letters are passed over, and a repeated key takes its last value. Errors are
// noted in the command, not thrown, so that the ids and the quiet level needed for the answer are
// still read.
KittyCommand KittyCommand::parse(std::string_view control) {
    KittyCommand c;
    while (true) {
        // Without a comma this is npos, and substr then takes the rest as the last item.
        const std::size_t comma = control.find(',');
        const std::string_view item = control.substr(0, comma);
        if (item.size() >= 2 && item[1] == '=') {
            const std::string_view value = item.substr(2);
            // Letter-valued keys look at the first character only, so "a=Tx" acts like "a=T" and
            // "a=" gives a NUL that matches no action.
            const char first = value.empty() ? '\0' : value.front();
            const std::uint32_t n = kitty_number(value);
            switch (item[0]) {
                case 'a':
                    c.action = first;
                    break;
                case 't':
                    c.medium = first;
                    break;
                case 'd':
                    c.delete_target = first;
                    break;
                case 'o':
                    c.compressed = first == 'z';
                    break;
                case 'f':
                    c.format = n;
                    break;
                case 's':
                    c.width = n;
                    break;
                case 'v':
                    c.height = n;
                    break;
                case 'i':
                    c.id = n;
                    break;
                case 'I':
                    c.number = n;
                    break;
                case 'p':
                    c.placement = n;
                    break;
                case 'c':
                    c.columns = n;
                    break;
                case 'r':
                    c.rows = n;
                    break;
                case 'q':
                    // Clamped before narrowing to eight bits: q=256 would otherwise turn into 0
                    // and switch the answers back on.
                    c.quiet = static_cast<std::uint8_t>(std::min<std::uint32_t>(n, 2));
                    break;
                case 'm':
                    c.more = n == 1;
                    break;
                case 'C':
                    c.stay = n == 1;
                    break;
                case 'U':
                    c.placeholder = n == 1;
                    break;
                case 'x':
                case 'y':
                case 'w':
                case 'h':
                    // Zero asks for nothing special and is accepted; the error is set only for a
                    // real offset or size.
                    if (n != 0) c.error = kitty_text::kSourceRectangles;
                    break;
                default:
                    break;
            }
        }
        if (comma == std::string_view::npos) break;
        control.remove_prefix(comma + 1);
    }
    // Set after the loop, so it replaces a source rectangle error wherever the U key stood in the
    // list.
    if (c.placeholder) c.error = kitty_text::kPlaceholders;
    return c;
}

// Turns a finished command and its collected bytes into a picture ready to store, or gives the
// text of the first check that fails. The store is not touched, which is why a query can go
// through the same checks.
std::expected<StoredImage, std::string_view> KittyCommand::image(const KittyCommand& c,
                                                                 std::vector<std::uint8_t> data) {
    if (c.error) return std::unexpected(*c.error);
    if (c.medium != 'd') return std::unexpected(kitty_text::kDirectOnly);
    StoredImage image;
    if (c.format == 24 || c.format == 32) {
        if (c.width == 0 || c.height == 0) return std::unexpected(kitty_text::kDimensionsRequired);
        if (!c.compressed) {
            // A 2 by 2 picture needs 12 bytes as RGB and 16 as RGBA. Compressed data skips this
            // comparison, since its length says nothing direct about the pixel count.
            const std::uint64_t need = std::uint64_t{c.width} * c.height * (c.format == 24 ? 3 : 4);
            if (data.size() < need) return std::unexpected(kitty_text::kInsufficientData);
            // Surplus bytes are cut off, so uncompressed pixel data has exactly the length its
            // dimensions call for.
            data.resize(static_cast<std::size_t>(need));
        }
        image.width = c.width;
        image.height = c.height;
        image.format = c.format == 24 ? InlineImageFormat::rgb : InlineImageFormat::rgba;
        image.compressed = c.compressed;
    } else if (c.format == 100) {
        if (c.compressed) return std::unexpected(kitty_text::kCompressedPng);
        // For PNG the dimensions come from the data itself; the s and v keys are not consulted.
        const auto sniffed = sniff(data);
        if (!sniffed || sniffed->format != InlineImageFormat::png) {
            return std::unexpected(kitty_text::kNotPng);
        }
        image.width = sniffed->width;
        image.height = sniffed->height;
        image.format = InlineImageFormat::png;
    } else {
        return std::unexpected(kitty_text::kUnsupportedFormat);
    }
    // Empty compressed data can get this far, because its length was not compared with the
    // dimensions above.
    if (data.empty()) return std::unexpected(kitty_text::kNoData);
    // These limits hold for raw, compressed and PNG pictures alike. The width is widened first so
    // that the area is computed in 64 bits.
    if (image.width < 1 || image.width > kImageSideLimit || image.height < 1 ||
        image.height > kImageSideLimit ||
        std::uint64_t{image.width} * image.height > kImagePixelLimit) {
        return std::unexpected(kitty_text::kDimensionsTooLarge);
    }
    // The bytes become read-only and shared, so copies of the StoredImage refer to the same
    // buffer.
    image.data = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
    return image;
}

// Entry point for one graphics command. An open transmission claims the command whatever its
// action; otherwise the action letter picks the path. The replayed flag is only passed along until
// kitty_reply hands it to reply().
void HeadlessScreen::kitty_dispatch(std::string_view payload, bool discarded, bool replayed) {
    const auto [control, text] = split_payload(payload);
    const KittyCommand command = KittyCommand::parse(control);
    InlineImages& im = *images_;
    if (im.kitty_pending) {
        // Any command while a transmission is open is its next chunk; only
        // its "more" and quiet keys count.
        KittyTransmission pending = std::move(*im.kitty_pending);
        // The slot is emptied before anything else happens and filled again only if more chunks
        // follow, so the last chunk leaves no transmission open.
        im.kitty_pending.reset();
        // After the first error later chunks are still consumed but no longer decoded, and that
        // first error is the one reported at the end.
        if (!pending.error) pending.error = decode_chunk(text, discarded, pending.data);
        // A later chunk can raise the quiet level but never lower it.
        pending.command.quiet = std::max(pending.command.quiet, command.quiet);
        if (command.more) {
            im.kitty_pending = std::move(pending);
            return;
        }
        kitty_finish(pending.command, std::move(pending.data), pending.error, replayed);
        return;
    }
    switch (command.action) {
        case 't':
        case 'T':
        case 'q': {
            std::vector<std::uint8_t> data;
            const auto error = decode_chunk(text, discarded, data);
            if (command.more) {
                // A bad first chunk is stored with its error and not answered yet, so the program
                // gets one answer after its last chunk and the following chunks are not taken for
                // new commands.
                im.kitty_pending = KittyTransmission{command, std::move(data), error};
                return;
            }
            kitty_finish(command, std::move(data), error, replayed);
            return;
        }
        case 'p':
            kitty_display(command, replayed);
            return;
        case 'd':
            kitty_delete(command);
            return;
        default:
            return;
    }
}

// Ends a transmission, in one chunk or several. Each failing check answers and returns before the
// store is touched, so a rejected picture leaves the stored ones as they were.
void HeadlessScreen::kitty_finish(KittyCommand command, std::vector<std::uint8_t> data,
                                  std::optional<std::string_view> error, bool replayed) {
    // Tested ahead of the decoding error, so a command with both an id and a number gets this
    // answer even if its data was bad too. The answer carries i=0.
    if (command.id != 0 && command.number != 0) {
        kitty_reply(command, 0, kitty_text::kExclusive, replayed);
        return;
    }
    if (error) {
        kitty_reply(command, command.id, *error, replayed);
        return;
    }
    auto image = KittyCommand::image(command, std::move(data));
    if (!image) {
        kitty_reply(command, command.id, image.error(), replayed);
        return;
    }
    // A query has now passed the same checks as a real transmission, and stops short of storing
    // anything.
    if (command.action == 'q') {
        kitty_reply(command, command.id, kitty_text::kOk, replayed);
        return;
    }
    ImageStore& store = images_->store;
    std::uint32_t kitty_id = command.id;
    if (command.number != 0) {
        kitty_id = store.next_kitty_id;
        // At 0xFFFFFFFF the sum wraps to 0 and max() takes the counter back to the first numbered
        // id.
        store.next_kitty_id = std::max(kitty_id + 1, kFirstNumberedKittyId);  // wraps at 2^32
    }
    // Copied out now because the picture is moved into the store on the next line and place()
    // needs its size afterwards.
    const std::uint32_t width = image->width, height = image->height;
    // With neither id nor number, kitty_id is 0 and the flag beside it is false. The returned id
    // is the store's own, which place() takes; the kitty id is what the program sees.
    const std::uint32_t id = store.insert(std::move(*image), kitty_id != 0, kitty_id);
    // After the insert: replacing an image under the same kitty id forgets
    // the numbers that pointed at it.
    if (command.number != 0) store.kitty_numbers[command.number] = kitty_id;
    // Carries kitty_id and not command.id, so a program that sent only a number learns which id it
    // was given.
    kitty_reply(command, kitty_id, kitty_text::kOk, replayed);
    if (command.action == 'T' && !command.placeholder) {
        CellSizeRequest size;
        // Zero columns or rows leave that side of the request unset.
        if (command.columns != 0) size.width = command.columns;
        if (command.rows != 0) size.height = command.rows;
        place(id, width, height, size, false, !command.stay);
    }
}

// Shows a stored picture by following number to kitty id to internal id to picture. A break
// anywhere in that chain gives the same "no such image" answer, with the id the command itself
// named. A number, when given, takes precedence over the id.
void HeadlessScreen::kitty_display(const KittyCommand& command, bool replayed) {
    const ImageStore& store = images_->store;
    std::uint32_t kitty_id = command.id;
    if (command.number != 0) {
        const auto mapped = store.kitty_by_number(command.number);
        if (!mapped) {
            kitty_reply(command, command.id, kitty_text::kNoSuchImage, replayed);
            return;
        }
        kitty_id = *mapped;
    }
    const auto id = store.kitty_internal(kitty_id);
    const StoredImage* image = id ? store.find(*id) : nullptr;
    if (!image) {
        kitty_reply(command, command.id, kitty_text::kNoSuchImage, replayed);
        return;
    }
    kitty_reply(command, kitty_id, kitty_text::kOk, replayed);
    // A placeholder command is answered like any other, but nothing is drawn.
    if (command.placeholder) return;
    CellSizeRequest size;
    if (command.columns != 0) size.width = command.columns;
    if (command.rows != 0) size.height = command.rows;
    place(*id, image->width, image->height, size, false, !command.stay);
}

// Works in three steps: find the target picture, blank the visible cells that show it, then drop
// its data if the letter was a capital. No answer is sent on any path.
void HeadlessScreen::kitty_delete(const KittyCommand& command) {
    ImageStore& store = images_->store;
    Screen& s = emu_->screen;
    Core& core = s.core();
    const char letter = command.delete_target;
    const char lower =
        letter >= 'A' && letter <= 'Z' ? static_cast<char>(letter - 'A' + 'a') : letter;
    // For "d=I" the letter is lowered to 'i' and this is true; for "d=i" the two are equal and the
    // data stays, so the picture can be displayed again.
    const bool remove_data = lower != letter;

    // The image id of an anchor of this store on a visible cell.
    auto anchored = [&](std::string_view uri) -> std::optional<std::uint32_t> {
        const auto anchor = ImageAnchor::parse(uri);
        return anchor ? store.internal(anchor->key) : std::nullopt;
    };
    std::optional<std::uint32_t> target;  // every kitty image for 'a'
    // Past this switch an unset target means every kitty image. Each case but 'a' must therefore
    // return when its lookup finds nothing, or deleting an unknown id would wipe them all.
    switch (lower) {
        case 'a':
            break;
        case 'c': {
            const auto col = static_cast<std::uint16_t>(core.cursor_col);
            s.each_link_target(static_cast<std::int32_t>(core.cursor_row),
                               [&](std::uint16_t c, std::string_view uri) {
                                   if (c == col) target = anchored(uri);
                               });
            if (!target) return;
            break;
        }
        case 'i':
        // Treated like 'i': the placement key is not looked at, so every visible cell of the
        // picture is affected.
        case 'p':
            target = store.kitty_internal(command.id);
            if (!target) return;
            break;
        case 'n': {
            const auto kitty_id = store.kitty_by_number(command.number);
            target = kitty_id ? store.kitty_internal(*kitty_id) : std::nullopt;
            if (!target) return;
            break;
        }
        default:
            return;
    }
    // Without a target, pictures that did not come through the kitty commands are spared.
    auto targeted = [&](std::uint32_t id) {
        if (target) return id == *target;
        const StoredImage* image = store.find(id);
        return image && image->kitty;
    };

    // Cells are gathered first and written later, so the screen does not change while
    // each_link_target is walking it.
    std::vector<std::pair<std::int32_t, std::uint16_t>> cells;
    for (std::size_t row = 0; row < rows_; ++row) {
        const auto line = static_cast<std::int32_t>(row);
        s.each_link_target(line, [&](std::uint16_t col, std::string_view uri) {
            const auto id = anchored(uri);
            if (id && targeted(*id)) cells.emplace_back(line, col);
        });
    }
    if (!cells.empty()) {
        s.refreeze_thawed();
        // Writing blanks moves the cursor and can alter the pending wrap, and the link is cleared
        // below. Pen, position and wrap are saved here and put back afterwards, so the program's
        // next output lands where it would have.
        const Pen pen = s.pen();
        const std::size_t col = core.cursor_col, row = core.cursor_row;
        const bool wrap = core.pending_wrap;
        // Without this the blanks would carry whatever link the pen has at the moment.
        s.set_link_pen(std::nullopt);
        for (const auto& [line, c] : cells) {
            // Needed for every cell, since input() moves the cursor on.
            s.place_cursor(c, line, false);
            core.input(U' ');
        }
        s.restore_pen(pen);
        s.place_cursor(col, static_cast<std::int32_t>(row), wrap);
    }
    // Must come after the cell search, which resolves anchors through the store. It also runs when
    // no visible cell matched.
    if (remove_data) {
        if (target) {
            store.remove(*target);
        } else {
            store.remove_kitty();
        }
    }
}

// Builds and sends the answer. The id is passed separately from the command because it may have
// been assigned or looked up from a number.
void HeadlessScreen::kitty_reply(const KittyCommand& command, std::uint32_t id,
                                 std::string_view text, bool replayed) {
    // With neither id nor number the program could not match an answer to its command, so none is
    // sent, not even for errors.
    if (command.id == 0 && command.number == 0) return;
    const bool ok = text == kitty_text::kOk;
    // Quiet level 1 holds back successes only; level 2 holds back errors as well.
    if ((ok && command.quiet >= 1) || command.quiet >= 2) return;
    // With id 5, number 7 and no placement the answer begins "i=5,I=7;" after the introducer, and
    // the text follows.
    std::string answer = "\x1b_Gi=" + std::to_string(id);
    if (command.number != 0) answer += ",I=" + std::to_string(command.number);
    if (command.placement != 0) answer += ",p=" + std::to_string(command.placement);
    answer += ';';
    answer += text;
    answer += "\x1b\\";
    reply(replayed, answer);
}

}  // namespace pemu::term
