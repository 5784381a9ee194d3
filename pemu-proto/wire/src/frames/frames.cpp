/*
 * Builds and reads the payloads of wire frames, and converts between frames and a byte stream. On
 * the wire a frame is a type byte, a four-byte big-endian payload length, then the payload. The
 * makers fill a payload field by field, and the payload readers return nothing for a frame of
 * another type or one too short. FrameCodec::feed accepts input cut at any point, keeps an
 * incomplete tail between calls and remembers its first error, so one codec must serve one stream,
 * with the chunks given in order.
 */
#include "pemu/wire/frames.hpp"

#include <algorithm>
#include <cstring>

namespace pemu::proto {

namespace {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
std::uint16_t read16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t read32(const std::uint8_t* p) {
    // Each byte is widened before its shift: a plain byte promotes to int, where a top byte of
    // 0x80 or more shifted by 24 would reach the sign bit.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
           (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

constexpr std::uint8_t modes_alternate = 0x01;
constexpr std::uint8_t modes_tracking_on = 0x02;
// The tracking mode sits in bits 2 and 3, which hold the values 0 to 3, off to any_motion.
constexpr std::uint8_t modes_tracking_shift = 2;
constexpr std::uint8_t modes_sgr = 0x10;
constexpr std::uint8_t modes_paste = 0x20;
constexpr std::uint8_t modes_sgr_pixels = 0x80;
constexpr std::uint8_t keyboard_cursor_keys = 0x01;
constexpr std::uint8_t keyboard_keypad = 0x02;

GridResult<Frame> grid_frame(const GridUpdate& update, bool styles, bool history) {
    auto bytes = update.encode_with(styles, history);
    if (!bytes) return std::unexpected(bytes.error());
    return Frame{frame_type::grid, std::move(*bytes)};
}

}  // namespace

std::uint8_t AttachRejection::byte() const {
    switch (kind) {
        case Kind::NotTerminal: return 1;
        case Kind::SessionNotFound: return 2;
        case Kind::KeyboardUnsupported: return 3;
        case Kind::Other: break;
    }
    // Reached for Kind::Other, which has no fixed code and reports the byte stored in raw.
    return raw;
}

const char* AttachRejection::word() const {
    switch (kind) {
        case Kind::NotTerminal: return "not_terminal";
        case Kind::SessionNotFound: return "session_not_found";
        case Kind::KeyboardUnsupported: return "keyboard_unsupported";
        case Kind::Other: break;
    }
    return "other";
}

// Four bytes, columns first: 80 by 24 becomes 00 50 00 18.
Frame Frame::resize(std::uint16_t columns, std::uint16_t rows) {
    Frame f{frame_type::resize, {}};
    f.payload.reserve(4);
    put16(f.payload, columns);
    put16(f.payload, rows);
    return f;
}

// Seven bytes: the direction at 0, then count at 1, column at 3 and row at 5, the offsets
// scroll_payload reads back.
Frame Frame::scroll(std::uint8_t direction, std::uint16_t count, std::uint16_t column,
                    std::uint16_t row) {
    Frame f{frame_type::scroll, {}};
    f.payload.reserve(7);
    f.payload.push_back(direction);
    put16(f.payload, count);
    put16(f.payload, column);
    put16(f.payload, row);
    return f;
}

Frame Frame::attach_rejected(AttachRejection reason) {
    return Frame{frame_type::attach_rejected, {reason.byte()}};
}

GridResult<Frame> Frame::grid(const GridUpdate& update) { return grid_frame(update, true, true); }
GridResult<Frame> Frame::grid_without_history(const GridUpdate& update) {
    return grid_frame(update, true, false);
}
// Leaves out the history as well as the styles.
GridResult<Frame> Frame::grid_without_styles(const GridUpdate& update) {
    return grid_frame(update, false, false);
}

// Packs the modes into one byte, followed by a 1 and a keyboard byte when the keyboard state is
// known. Alternate screen, bracketed paste, sgr and button_motion give 0x01 + 0x20 + 0x10 + 0x02 +
// (2 << 2) = 0x3B.
Frame Frame::modes_with_keyboard(bool alternate_screen, bool bracketed_paste,
                                 MouseEncoding encoding, MouseTrackingMode tracking,
                                 const std::optional<KeyboardState>& keyboard) {
    std::uint8_t b = 0;
    if (alternate_screen) b |= modes_alternate;
    if (tracking != MouseTrackingMode::off) b |= modes_tracking_on;
    // MouseTrackingMode::unknown is 4, and 4 << 2 is 0x10, the sgr bit, so an unknown mode must
    // not be shifted in. The tracking-on bit alone then says that some tracking is active.
    const bool known = tracking != MouseTrackingMode::unknown && encoding != MouseEncoding::unknown;
    if (known) {
        b |= static_cast<std::uint8_t>(static_cast<std::uint8_t>(tracking) << modes_tracking_shift);
        if (encoding == MouseEncoding::sgr || encoding == MouseEncoding::sgr_pixels) b |= modes_sgr;
    }
    if (bracketed_paste) b |= modes_paste;
    // Pixel reports set this bit on top of the sgr bit, so with known tracking both are present;
    // with unknown tracking this one stands alone.
    if (encoding == MouseEncoding::sgr_pixels) b |= modes_sgr_pixels;
    Frame f{frame_type::modes, {b}};
    if (keyboard) {
        std::uint8_t k = 0;
        if (keyboard->application_cursor_keys) k |= keyboard_cursor_keys;
        if (keyboard->application_keypad) k |= keyboard_keypad;
        f.payload.push_back(1);
        f.payload.push_back(k);
    }
    return f;
}

Frame Frame::modes_with_keyboard_capability(bool alternate_screen, bool bracketed_paste,
                                            MouseEncoding encoding, MouseTrackingMode tracking,
                                            const std::optional<KeyboardState>& keyboard,
                                            bool kitty_capability) {
    Frame f = modes_with_keyboard(alternate_screen, bracketed_paste, encoding, tracking, keyboard);
    // The keyboard test also guarantees that payload[1] exists, since the base frame adds its two
    // keyboard bytes under the same condition. The 1 there becomes 2 and the enhancement bits
    // follow as a fourth byte.
    if (kitty_capability && keyboard && keyboard->enhancements) {
        f.payload[1] = 2;
        f.payload.push_back(keyboard->enhancements->bits);
    }
    return f;
}

std::optional<OutputPayload> Frame::output_payload() const {
    // The member frame_type does not hide the namespace, because a name before :: is looked up
    // among namespaces and types. A payload of exactly 8 bytes is accepted and carries an offset
    // with no data.
    if (frame_type != frame_type::output || payload.size() < 8) return std::nullopt;
    const std::uint64_t offset = (std::uint64_t{read32(payload.data())} << 32) | read32(payload.data() + 4);
    return OutputPayload{offset, std::span<const std::uint8_t>(payload).subspan(8)};
}

std::optional<ResizePayload> Frame::resize_payload() const {
    if (frame_type != frame_type::resize || payload.size() < 4) return std::nullopt;
    return ResizePayload{read16(payload.data()), read16(payload.data() + 2)};
}

std::optional<ScrollPayload> Frame::scroll_payload() const {
    if (frame_type != frame_type::scroll || payload.size() < 7) return std::nullopt;
    return ScrollPayload{payload[0], read16(payload.data() + 1), read16(payload.data() + 3),
                         read16(payload.data() + 5)};
}

std::string FrameCodecError::display() const {
    if (kind == Kind::UnknownType) return "unknown frame type " + std::to_string(type);
    return "frame payload is " + std::to_string(length) + " bytes; maximum is " +
           std::to_string(maximum);
}

// Needs frame_header_bytes readable bytes at header. The length is for use only when no error is
// returned; zero is a valid length.
std::optional<FrameCodecError> FrameCodec::check_header(const std::uint8_t* header,
                                                       std::size_t& length) {
    const std::uint8_t type = header[0];
    if (type == 0 || type > frame_type::last) {
        return FrameCodecError{FrameCodecError::Kind::UnknownType, type, 0, 0};
    }
    length = read32(header + 1);
    if (length > max_frame_payload) {
        return FrameCodecError{FrameCodecError::Kind::PayloadTooLarge, 0, length,
                               max_frame_payload};
    }
    return std::nullopt;
}

// The buffer only ever holds the start of one incomplete frame: that frame
// is completed from the input first, then whole frames are cut straight from
// the input and only its incomplete tail is kept. Every byte is copied once
// into its frame (twice for a frame that straddles two reads), and consumed
// bytes never linger, so the buffer needs no compaction beyond emptying it.
std::expected<std::vector<Frame>, FrameCodecError> FrameCodec::feed(
    std::span<const std::uint8_t> input) {
    // An error is final: after a bad header the next frame boundary is unknown, so every later
    // call returns the same error and ignores its input.
    if (failed_) return std::unexpected(*failed_);
    auto fail = [this](FrameCodecError e) {
        failed_ = e;
        return std::unexpected(e);
    };
    std::optional<Frame> completed;  // the frame the buffer held the start of
    if (!buffer_.empty()) {
        if (buffer_.size() < frame_header_bytes) {
            const std::size_t take = std::min(input.size(), frame_header_bytes - buffer_.size());
            buffer_.insert(buffer_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(take));
            input = input.subspan(take);
            if (buffer_.size() < frame_header_bytes) return std::vector<Frame>{};
        }
        std::size_t length = 0;
        if (auto e = check_header(buffer_.data(), length)) return fail(*e);
        const std::size_t total = frame_header_bytes + length;
        // The difference cannot wrap, as the buffer holds either just the header or part of this
        // frame. With 3 bytes buffered and 10 arriving, 2 finish the header; for a length of 4 the
        // total is 9, so 4 more complete the frame and 4 remain for the loop below.
        const std::size_t take = std::min(input.size(), total - buffer_.size());
        buffer_.insert(buffer_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(take));
        input = input.subspan(take);
        if (buffer_.size() < total) return std::vector<Frame>{};
        completed = Frame{buffer_[0], Bytes(buffer_.begin() + frame_header_bytes, buffer_.end())};
        buffer_.clear();
    }
    // Hop over the headers first: an error is found before anything is
    // copied, and the result is allocated once at its final size.
    std::size_t whole = 0;
    // Offset just past the last whole frame, never beyond the input.
    std::size_t end = 0;
    while (input.size() - end >= frame_header_bytes) {
        std::size_t length = 0;
        // A bad header here yields the error alone: neither the completed frame nor the whole
        // frames before it are returned.
        if (auto e = check_header(input.data() + end, length)) return fail(*e);
        // The loop condition keeps this subtraction from wrapping.
        if (input.size() - end - frame_header_bytes < length) break;
        end += frame_header_bytes + length;
        ++whole;
    }
    std::vector<Frame> frames;
    frames.reserve((completed ? 1 : 0) + whole);
    if (completed) frames.push_back(std::move(*completed));
    std::size_t pos = 0;
    while (pos < end) {
        // The first pass has already checked this length against the limit and the input.
        const std::size_t length = read32(input.data() + pos + 1);
        const auto* start = input.data() + pos + frame_header_bytes;
        frames.push_back(Frame{input[pos], Bytes(start, start + length)});
        pos += frame_header_bytes + length;
    }
    // The buffer is empty at this point, so the tail becomes its whole content and starts at a
    // frame header.
    buffer_.insert(buffer_.end(), input.begin() + static_cast<std::ptrdiff_t>(pos), input.end());
    return frames;
}

std::expected<std::vector<std::uint8_t>, FrameCodecError> FrameCodec::encode(const Frame& frame) {
    const std::size_t n = frame.payload.size();
    // The same limit check_header applies, so an oversized payload is refused by the sender too.
    if (n > max_frame_payload) {
        return std::unexpected(
            FrameCodecError{FrameCodecError::Kind::PayloadTooLarge, 0, n, max_frame_payload});
    }
    Bytes out(frame_header_bytes + n);
    out[0] = frame.frame_type;
    out[1] = static_cast<std::uint8_t>(n >> 24);
    out[2] = static_cast<std::uint8_t>(n >> 16);
    out[3] = static_cast<std::uint8_t>(n >> 8);
    out[4] = static_cast<std::uint8_t>(n);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n) std::memcpy(out.data() + frame_header_bytes, frame.payload.data(), n);
    return out;
}

}  // namespace pemu::proto
