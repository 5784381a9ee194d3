// The inline-image store, format sniffing, base64 decoding, and placing an
// image on the grid as cells anchored to it.

#include "pemu/term/headless/inline_images.hpp"

#include <pemu/platform/file_facts.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>

#include "pemu/term/headless/headless_screen.hpp"
#include "screen_emulator.hpp"

namespace pemu::term {

namespace {

// Keeps decoded images under a byte budget and ties them to grid cells through string keys.
// ImageStore gives each image an internal id and, for kitty images, also maps the client's own id
// to it; insert and remove must keep the maps, the age order and the byte total in step. place
// reserves a rectangle of blank cells whose link names the image key and the row, and a reader
// turns such a key back into the image through InlineImages::get. sniff and decode_base64_into
// prepare the raw bytes before an image is stored.
std::atomic<std::uint32_t> g_stores_created{0};

// Different for every store of a process and, with high likelihood, of
// every process, so that a key from another screen's store resolves to
// nothing here.
std::uint32_t new_store_id() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::uint32_t secs = 0, mixed = 0;
    if (now.count() > 0) {
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(now);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - s);
        secs = static_cast<std::uint32_t>(s.count());
        mixed = secs * 1000000000u + static_cast<std::uint32_t>(ns.count());
    }
    // Relaxed order is enough, since only the uniqueness of each count matters and no other data
    // is published through it.
    const std::uint32_t counter = g_stores_created.fetch_add(1, std::memory_order_relaxed);
    const auto pid = static_cast<std::uint32_t>(platform::files::own_pid());
    // Multiplying by an odd constant is reversible modulo 2^32, so different counts give different
    // products before the clock and process id are mixed in.
    return std::rotl(secs, 16) ^ (counter * 0x9E3779B9u) ^ mixed ^ std::rotl(pid, 8);
}

// An unsigned number of at most 32 bits with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view s, unsigned base) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        unsigned d = 0;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        if (d >= base) return std::nullopt;
        v = v * base + d;
        // Checking after each digit keeps the 64-bit value from ever wrapping, however long the
        // text is. In base 16, "100000000" fails at its ninth digit.
        if (v > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

// Does no bounds check: the caller must make sure that at + 3 lies inside the span. The 16-bit
// readers need at + 1 in the same way.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
std::uint32_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t{b[at]} << 8) | b[at + 1];
}
std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8);
}

}  // namespace

// ---- store ----

ImageStore::ImageStore() : store_id_(new_store_id()) {}

// Stores the image as the newest one and returns its internal id. A kitty id already in use is
// freed first, so the old picture's bytes no longer count when room is made. The oldest images
// then go until the new one fits; one larger than the whole budget empties the store and is kept
// anyway.
std::uint32_t ImageStore::insert(StoredImage image, bool kitty, std::uint32_t kitty_id) {
    if (kitty) {
        if (auto it = kitty_ids_.find(kitty_id); it != kitty_ids_.end()) remove(it->second);
    }
    const std::uint64_t size = image.size();
    while (total_bytes_ + size > kImageStoreBudget && !order_.empty()) remove(order_.front());
    const std::uint32_t id = next_id_;
    // Ids wrap from the largest value to 1, so 0 is not handed out on a wrap.
    next_id_ = next_id_ == 0xFFFFFFFFu ? 1 : next_id_ + 1;
    image.kitty = kitty;
    image.kitty_id = kitty ? kitty_id : 0;
    total_bytes_ += size;
    order_.push_back(id);
    images_[id] = std::move(image);
    if (kitty) kitty_ids_[kitty_id] = id;
    return id;
}

// Takes the image out of every table; an unknown id does nothing. The entry is moved out before
// the erase because its size and kitty id are still needed afterwards.
void ImageStore::remove(std::uint32_t id) {
    const auto it = images_.find(id);
    if (it == images_.end()) return;
    const StoredImage image = std::move(it->second);
    images_.erase(it);
    total_bytes_ -= std::min<std::uint64_t>(total_bytes_, image.size());
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
    if (image.kitty) {
        const auto k = kitty_ids_.find(image.kitty_id);
        // The kitty id is released only while it still points at this image. Numbers that lead to
        // it go too, so kitty_by_number can't return an id that has just been freed.
        if (k != kitty_ids_.end() && k->second == id) {
            kitty_ids_.erase(k);
            std::erase_if(kitty_numbers, [&](const auto& e) { return e.second == image.kitty_id; });
        }
    }
}

void ImageStore::remove_kitty() {
    // The ids are copied first because remove erases from kitty_ids_, which would invalidate an
    // iterator over it.
    std::vector<std::uint32_t> ids;
    ids.reserve(kitty_ids_.size());
    for (const auto& [kitty_id, id] : kitty_ids_) ids.push_back(id);
    for (std::uint32_t id : ids) remove(id);
}

// Reverses key(): the part before the dot is the store id in hex, the part after it the image id
// in decimal. A key from another store, or of an image already evicted, gives nothing.
std::optional<std::uint32_t> ImageStore::internal(std::string_view key) const {
    const std::size_t dot = key.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const auto store = parse_u32(key.substr(0, dot), 16);
    const auto id = parse_u32(key.substr(dot + 1), 10);
    if (!store || !id || *store != store_id_ || !images_.contains(*id)) return std::nullopt;
    return id;
}

std::optional<std::uint32_t> ImageStore::kitty_internal(std::uint32_t kitty_id) const {
    // An image may be stored under kitty id 0, but it can't be looked up by that id.
    if (kitty_id == 0) return std::nullopt;
    const auto it = kitty_ids_.find(kitty_id);
    if (it == kitty_ids_.end()) return std::nullopt;
    return it->second;
}

// Returns the client's kitty id, not an internal one; kitty_internal takes it the rest of the way.
std::optional<std::uint32_t> ImageStore::kitty_by_number(std::uint32_t number) const {
    const auto it = kitty_numbers.find(number);
    if (it == kitty_numbers.end()) return std::nullopt;
    return it->second;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> ImageStore::dimensions(std::uint32_t id) const {
    const StoredImage* image = find(id);
    if (!image) return std::nullopt;
    return std::pair{image->width, image->height};
}

const StoredImage* ImageStore::find(std::uint32_t id) const {
    const auto it = images_.find(id);
    return it == images_.end() ? nullptr : &it->second;
}

std::string ImageStore::key(std::uint32_t id) const {
    static const char* hex = "0123456789abcdef";
    std::string out;
    bool started = false;
    for (int shift = 28; shift >= 0; shift -= 4) {
        const unsigned d = (store_id_ >> shift) & 15;
        // Leading zeros are dropped, but the last digit is always written so that the store part
        // is never empty. Store 0x1a2b with image 7 gives "1a2b.7".
        if (d != 0 || started || shift == 0) {
            out += hex[d];
            started = true;
        }
    }
    return out + "." + std::to_string(id);
}

std::optional<InlineImage> InlineImages::get(std::string_view key) const {
    const auto id = store.internal(key);
    const StoredImage* image = id ? store.find(*id) : nullptr;
    if (!image) return std::nullopt;
    return InlineImage{image->data, image->width, image->height, image->format, image->compressed};
}

// ---- sniffing and decoding ----

std::optional<SniffedImage> sniff(std::span<const std::uint8_t> b) {
    static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The height field ends at byte 23, hence the minimum of 24 bytes.
    if (b.size() >= 24 && std::equal(kPng, kPng + 8, b.begin()) && b[12] == 'I' && b[13] == 'H' &&
        b[14] == 'D' && b[15] == 'R') {
        return SniffedImage{InlineImageFormat::png, be32(b, 16), be32(b, 20)};
    }
    if (b.size() >= 10 && b[0] == 'G' && b[1] == 'I' && b[2] == 'F' && b[3] == '8' &&
        (b[4] == '7' || b[4] == '9') && b[5] == 'a') {
        return SniffedImage{InlineImageFormat::gif, le16(b, 6), le16(b, 8)};
    }
    if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xD8) {
        std::size_t i = 2;
        while (i + 4 <= b.size()) {
            if (b[i] != 0xFF) break;
            const std::uint8_t m = b[i + 1];
            // These markers stand alone without a length field, so only their two bytes are
            // skipped.
            if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
                i += 2;
                continue;
            }
            if (m == 0xFF) {
                // A second 0xFF is padding; moving on by one byte lets it serve as the start of
                // the next marker.
                i += 1;
                continue;
            }
            const std::size_t length = be16(b, i + 2);
            // 0xC4, 0xC8 and 0xCC lie in the frame header range but carry no picture size.
            const bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
            if (frame) {
                if (i + 9 <= b.size()) {
                    // A frame header stores the height before the width, so the width is read from
                    // the later offset.
                    return SniffedImage{InlineImageFormat::jpeg, be16(b, i + 7), be16(b, i + 5)};
                }
                break;
            }
            // The length counts its own two bytes but not the marker: a segment at 2 with length
            // 16 leads to 20. Even a length of 0 moves forward, so the loop ends.
            i += 2 + length;
        }
    }
    return std::nullopt;
}

// Appends to out and accepts both the standard and the URL alphabet; blanks and "=" are skipped
// wherever they stand. The limit applies to the total size of out, so repeated calls share it,
// while leftover bits don't carry over between calls. On failure the bytes decoded so far remain
// in out.
bool decode_base64_into(std::string_view text, std::vector<std::uint8_t>& out, std::size_t limit) {
    std::uint32_t bits = 0;
    unsigned count = 0;
    for (char ch : text) {
        unsigned v = 0;
        if (ch >= 'A' && ch <= 'Z') v = static_cast<unsigned>(ch - 'A');
        else if (ch >= 'a' && ch <= 'z') v = static_cast<unsigned>(ch - 'a' + 26);
        else if (ch >= '0' && ch <= '9') v = static_cast<unsigned>(ch - '0' + 52);
        else if (ch == '+' || ch == '-') v = 62;
        else if (ch == '/' || ch == '_') v = 63;
        else if (ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r' || ch == ' ' || ch == '=') continue;
        else return false;
        bits = (bits << 6) | v;
        count += 6;
        if (count >= 8) {
            count -= 8;
            if (out.size() >= limit) return false;
            // "TQ==" gives 12 bits, of which the top 8 become "M" and the last 4 are dropped.
            out.push_back(static_cast<std::uint8_t>(bits >> count));
        }
    }
    return true;
}

// ---- the screen's images ----

HeadlessScreen HeadlessScreen::with_inline_images() && {
    images_ = std::make_unique<InlineImages>();
    return std::move(*this);
}

std::optional<InlineImage> HeadlessScreen::inline_image(std::string_view key) const {
    return images_ ? images_->get(key) : std::nullopt;
}

std::pair<std::uint32_t, std::uint32_t> HeadlessScreen::cell_pixels() const {
    if (!images_) return {0, 0};
    return {images_->cell_width, images_->cell_height};
}

// Works out the picture's size in cells, then writes that many blanks row by row with a link pen
// that names the image. Pen state is restored at the end, and the cursor too unless it is meant to
// move.
void HeadlessScreen::place(std::uint32_t image_id, std::uint32_t pixel_width,
                           std::uint32_t pixel_height, CellSizeRequest size, bool fit_height,
                           bool move_cursor) {
    if (!images_) return;
    Screen& s = emu_->screen;
    Core& core = s.core();
    s.refreeze_thawed();
    const double cw = std::max<std::uint16_t>(images_->cell_width, 1);
    const double ch = std::max<std::uint16_t>(images_->cell_height, 1);
    const double pw = std::max<std::uint32_t>(pixel_width, 1);
    const double ph = std::max<std::uint32_t>(pixel_height, 1);
    // Columns from the cursor to the right edge, at least 1: column 10 of 80 leaves 70.
    const std::size_t available = cols_ - std::min(cols_ - 1, core.cursor_col);

    double width = 0, height = 0;
    if (size.width && size.height) {
        width = *size.width;
        height = *size.height;
    } else if (size.width) {
        width = *size.width;
        // The missing side follows from the aspect ratio, rounded up: 10 cells of 8x16 pixels for
        // a 200x100 picture give 2.5, so 3 rows.
        height = std::ceil(cw * width * ph / pw / ch);
    } else if (size.height) {
        height = *size.height;
        width = std::ceil(ch * height * pw / ph / cw);
    } else {
        // Shrinks to fit but never enlarges. A 1280x640 picture with 80 free columns of 8x16 cells
        // is scaled by 0.5 to 80x20 cells; if only 10 rows may be used, the scale falls to 0.25
        // and gives 40x10.
        double scale = std::min(1.0, static_cast<double>(available) * cw / pw);
        if (fit_height) scale = std::min(scale, ch * static_cast<double>(std::max<std::size_t>(rows_, 1)) / ph);
        width = std::ceil(pw * scale / cw);
        height = std::ceil(ph * scale / ch);
    }
    auto clamp_cells = [](double v) {
        // The clamp is done on the double because converting an out-of-range value to an integer
        // is undefined.
        return static_cast<std::size_t>(std::clamp(v, 1.0, static_cast<double>(kImageCellsLimit)));
    };
    const std::size_t w = std::min(clamp_cells(width), available);
    const std::size_t h = clamp_cells(height);

    const std::size_t saved_col = core.cursor_col;
    const std::size_t saved_row = core.cursor_row;
    const bool saved_wrap = core.pending_wrap;
    const Pen pen = s.pen();
    const std::size_t start = std::min(saved_col, cols_ - 1);
    ImageAnchor anchor{images_->store.key(image_id), 0, static_cast<std::uint16_t>(start),
                       static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
    for (std::size_t r = 0; r < h; ++r) {
        if (r > 0) {
            if (move_cursor) {
                core.linefeed();
            } else {
                // Without cursor movement nothing may scroll, so the picture is cut off at the
                // bottom: 6 rows starting at row 20 of 24 keep only 4.
                if (core.cursor_row + 1 >= rows_) break;
                s.place_cursor(start, static_cast<std::int32_t>(core.cursor_row + 1), false);
            }
        }
        anchor.row = static_cast<std::uint16_t>(r);
        // The link is set anew for each row because the row number is part of the anchor.
        s.set_link_pen(anchor.to_uri());
        // Writing the previous row left the cursor at its right end, perhaps with a wrap pending;
        // this returns to the left edge and clears the wrap.
        s.place_cursor(start, static_cast<std::int32_t>(core.cursor_row), false);
        for (std::size_t c = 0; c < w; ++c) core.input(U' ');
    }
    s.restore_pen(pen);
    if (!move_cursor) s.place_cursor(saved_col, static_cast<std::int32_t>(saved_row), saved_wrap);
}

}  // namespace pemu::term
