/*
 * Turns remote terminal messages into framed bytes and back. A frame is a type byte, a big-endian
 * payload length and the payload. Incoming bytes collect in buffer_ until a frame is complete,
 * then decode_payload picks a reader by type: raw data, JSON, grid or image. Outgoing messages go
 * through std::visit to a write_payload overload, which sets the type byte and appends the
 * payload, after which encode_into checks the size and fills in the length. Both directions run
 * the same content checks and size limits.
 */
#include "pemu/proto/remote_pty/remote_codec.hpp"

#include <string_view>

#include "pemu/json/writer.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {
namespace {

// Eight bytes of sequence number followed by one byte of mode flags, ahead of the encoded grid
// update.
constexpr std::size_t grid_payload_prefix = 9;

// The type byte of each JSON control message.
template <class T>
struct ControlType;
// The primary template has no definition, so using a message type without an entry here as plain
// JSON fails to compile instead of sending a wrong type byte.
#define PEMU_REMOTE_TYPE(T, byte) \
    template <>                   \
    struct ControlType<T> {       \
        static constexpr std::uint8_t value = byte; \
    }
// The gaps at 0x22, 0x2A and 0x33 are the two grid messages and the image response. Their payloads
// are not plain JSON, so they have their own readers and writers that set those bytes directly.
PEMU_REMOTE_TYPE(Hello, 0x20);
PEMU_REMOTE_TYPE(HelloAck, 0x21);
PEMU_REMOTE_TYPE(ProcessExit, 0x23);
PEMU_REMOTE_TYPE(Signal, 0x24);
PEMU_REMOTE_TYPE(AcquireControl, 0x25);
PEMU_REMOTE_TYPE(ControlGranted, 0x26);
PEMU_REMOTE_TYPE(ControlRevoked, 0x27);
PEMU_REMOTE_TYPE(ReleaseControl, 0x28);
PEMU_REMOTE_TYPE(RemoteError, 0x29);
PEMU_REMOTE_TYPE(ScrollbackRequest, 0x2B);
PEMU_REMOTE_TYPE(ScrollbackResponse, 0x2C);
PEMU_REMOTE_TYPE(ForegroundProcess, 0x2D);
PEMU_REMOTE_TYPE(InputModes, 0x2E);
PEMU_REMOTE_TYPE(StopSession, 0x2F);
PEMU_REMOTE_TYPE(TerminalReset, 0x30);
PEMU_REMOTE_TYPE(TerminalResetState, 0x31);
PEMU_REMOTE_TYPE(ImageRequest, 0x32);
PEMU_REMOTE_TYPE(TerminalPalette, 0x34);
PEMU_REMOTE_TYPE(TerminalClear, 0x35);
#undef PEMU_REMOTE_TYPE

constexpr bool is_data_type(std::uint8_t t) { return t >= 1 && t <= 11; }
// The control range has no holes: every value from 0x20 to 0x35 has a case in decode_payload.
// Widening the range means adding a case there too.
constexpr bool is_known_type(std::uint8_t t) { return is_data_type(t) || (t >= 0x20 && t <= 0x35); }
// Grid snapshots, grid deltas and scrollback responses can be large, so they skip control_limit
// and are held only to max_remote_frame_payload.
constexpr bool is_bulk_control(std::uint8_t t) { return t == 0x22 || t == 0x2A || t == 0x2C; }

// The largest payload a control type may announce beyond the frame limit.
constexpr std::size_t control_limit(std::uint8_t t) {
    return t == 0x33 ? max_remote_image_payload : max_remote_control_payload;
}

// Reads big-endian, so the bytes 00 00 01 02 give 258. Each byte is widened to 32 unsigned bits
// before the shift, because a plain byte would promote to signed int and could overflow when
// shifted by 24. The caller must have four readable bytes at p.
std::uint32_t read_u32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// The inverse of read_u32. It overwrites four bytes that must already exist and does not grow the
// buffer.
void write_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

template <class T>
RemoteResult<> run_checks(const T& record) {
    // Calls check() only for record types that have a matching overload. The others count as
    // valid, so adding an overload is enough to have a type checked on both decode and encode.
    if constexpr (requires { check(record); }) {
        return check(record);
    } else {
        return {};
    }
}

// Appends compact JSON straight into the frame being built.
class ByteSink final : public json::Sink {
public:
    // Holds a reference to the frame buffer, so the vector must outlive the sink. Each write may
    // reallocate it, which is why the writers below keep offsets into the buffer and not pointers.
    explicit ByteSink(std::vector<std::uint8_t>& out) : out_(out) {}
    void write(std::string_view bytes) override { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

private:
    std::vector<std::uint8_t>& out_;
};

template <class T>
void append_json(const T& record, std::vector<std::uint8_t>& out, std::size_t frame_start) {
    // Only the type byte of the header is set here. The length stays zero until encode_into knows
    // how much JSON was appended.
    out[frame_start] = ControlType<T>::value;
    ByteSink sink(out);
    json::SinkWriter writer(sink);
    record::write_to(writer, record);
}

// A view over the same bytes with no copy, valid only as long as the buffer behind the span is
// unchanged.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

template <class T>
RemoteResult<RemoteMessage> decode_json(std::span<const std::uint8_t> payload) {
    // Parsing comes first and the value checks second, so run_checks sees a fully built record. A
    // parse failure is reported with the message's type byte and the reader's own text.
    auto record = record::read_bytes<T>(as_text(payload));
    if (!record) {
        return std::unexpected(RemoteCodecError::invalid_control_payload(
            ControlType<T>::value, record.error().display()));
    }
    if (auto ok = run_checks(*record); !ok) return std::unexpected(std::move(ok.error()));
    return RemoteMessage(std::move(*record));
}

template <class Grid>
RemoteResult<RemoteMessage> decode_grid(std::span<const std::uint8_t> payload, bool snapshot) {
    // Guards the fixed reads of payload[0] to payload[8] below. A payload of exactly 9 bytes
    // passes and hands an empty span to GridUpdate::decode.
    if (payload.size() < grid_payload_prefix) {
        return std::unexpected(RemoteCodecError::invalid_full_snapshot(
            "need at least " + std::to_string(grid_payload_prefix) + " bytes, got " +
            std::to_string(payload.size())));
    }
    std::uint64_t sequence = 0;
    // Builds the number from the most significant byte down: seven bytes that end in 01, then 02,
    // give 0x0102, which is 258.
    for (std::size_t i = 0; i < 8; ++i) sequence = (sequence << 8) | payload[i];
    const std::uint8_t modes = payload[8];
    auto update = GridUpdate::decode(payload.subspan(grid_payload_prefix));
    if (!update) return std::unexpected(RemoteCodecError::from_grid(update.error()));
    // A grid that decodes can still have a cursor or row outside its own dimensions, so it is
    // checked before it becomes a message.
    if (auto ok = validate_grid_update(*update); !ok) return std::unexpected(std::move(ok.error()));
    // The frame type and the update's own full flag both say whether this is a whole screen. They
    // must agree, or a receiver could apply a partial update as a complete one, or the reverse.
    if (snapshot && !update->full) {
        return std::unexpected(
            RemoteCodecError::invalid_full_snapshot("grid update is not marked as a full snapshot"));
    }
    if (!snapshot && update->full) {
        return std::unexpected(
            RemoteCodecError::invalid_full_snapshot("grid delta is marked as a full snapshot"));
    }
    return RemoteMessage(Grid{sequence, GridModes::from_byte(modes), std::move(*update)});
}

// The layout is a 4-byte header length, a JSON header of that length, then raw image bytes up to
// the end of the payload.
RemoteResult<RemoteMessage> decode_image_response(std::span<const std::uint8_t> payload) {
    const auto fail = [](std::string detail) {
        return std::unexpected(RemoteCodecError::invalid_control_payload(0x33, std::move(detail)));
    };
    if (payload.size() < 4) return fail("image response header length is missing");
    const std::size_t h = read_u32(payload.data());
    // The subtraction cannot wrap because the size was found to be at least 4. With a 100-byte
    // payload, h may be at most 96; h = 60 puts the header at bytes 4 to 63 and leaves 36 bytes of
    // image data.
    if (h > max_image_response_header || h > payload.size() - 4) {
        return fail("image response header length is invalid");
    }
    auto header = record::read_bytes<ImageResponseHeader>(as_text(payload.subspan(4, h)));
    if (!header) return fail(header.error().display());
    const auto chunk = payload.subspan(4 + h);
    ImageResponse response{header->request_id, std::nullopt};
    // A header without an image is a valid answer that carries only the request id. Bytes after it
    // would belong to nothing, so they are refused.
    if (!header->image) {
        if (!chunk.empty()) return fail("a missing image carries no bytes");
        return RemoteMessage(std::move(response));
    }
    // The bounds are checked against the bytes that really arrived, before they are copied.
    if (auto ok = check_chunk_bounds(*header->image, chunk.size()); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    // The bytes are copied because the span points into the codec's receive buffer, which feed()
    // erases once the frame is consumed.
    response.chunk = ImageChunk{*header->image, {chunk.begin(), chunk.end()}};
    return RemoteMessage(std::move(response));
}

RemoteResult<RemoteMessage> decode_payload(std::uint8_t t, std::span<const std::uint8_t> p) {
    // Data frames are passed on with their type and raw bytes; their content is not examined here.
    if (is_data_type(t)) return RemoteMessage(Frame{t, {p.begin(), p.end()}});
    switch (t) {
        case 0x20: return decode_json<Hello>(p);
        case 0x21: return decode_json<HelloAck>(p);
        case 0x22: return decode_grid<GridSnapshot>(p, true);
        case 0x23: return decode_json<ProcessExit>(p);
        case 0x24: return decode_json<Signal>(p);
        case 0x25: return decode_json<AcquireControl>(p);
        case 0x26: return decode_json<ControlGranted>(p);
        case 0x27: return decode_json<ControlRevoked>(p);
        case 0x28: return decode_json<ReleaseControl>(p);
        case 0x29: return decode_json<RemoteError>(p);
        case 0x2A: return decode_grid<GridDelta>(p, false);
        case 0x2B: return decode_json<ScrollbackRequest>(p);
        case 0x2C: return decode_json<ScrollbackResponse>(p);
        case 0x2D: return decode_json<ForegroundProcess>(p);
        case 0x2E: return decode_json<InputModes>(p);
        case 0x2F: return decode_json<StopSession>(p);
        case 0x30: return decode_json<TerminalReset>(p);
        case 0x31: return decode_json<TerminalResetState>(p);
        case 0x32: return decode_json<ImageRequest>(p);
        case 0x33: return decode_image_response(p);
        case 0x34: return decode_json<TerminalPalette>(p);
        case 0x35: return decode_json<TerminalClear>(p);
        default:
            // Unreachable: the header check refused every other type.
            return std::unexpected(RemoteCodecError::unknown_message_type(t));
    }
}

// ---- payload writers --------------------------------------------------------

template <class T>
RemoteResult<> write_payload(const T& record, std::vector<std::uint8_t>& out, std::size_t start) {
    // Checks run before anything is appended, so an invalid record is refused by the sender under
    // the same rules as by the receiver.
    if (auto ok = run_checks(record); !ok) return ok;
    append_json(record, out, start);
    return {};
}

// Overload resolution prefers this non-template to the generic writer for an exact match. The grid
// and image overloads below rely on the same rule to stay out of the JSON path.
RemoteResult<> write_payload(const Frame& frame, std::vector<std::uint8_t>& out,
                             std::size_t start) {
    out[start] = frame.frame_type;
    out.insert(out.end(), frame.payload.begin(), frame.payload.end());
    return {};
}

template <class Grid>
RemoteResult<> write_grid(const Grid& grid, bool snapshot, std::vector<std::uint8_t>& out,
                          std::size_t start) {
    if (auto ok = validate_grid_update(grid.update); !ok) return ok;
    out[start] = snapshot ? 0x22 : 0x2A;
    // Emits the sequence from the top byte down, with shifts of 56, 48 and so on to 0, which
    // matches the loop in decode_grid.
    for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(grid.sequence >> shift));
    }
    out.push_back(grid.modes.to_byte());
    // By now the prefix is already in the buffer. Returning an error is still fine, because
    // encode_into cuts the buffer back to where the frame began.
    if (snapshot && !grid.update.full) {
        return std::unexpected(
            RemoteCodecError::invalid_full_snapshot("grid update is not marked as a full snapshot"));
    }
    if (!snapshot && grid.update.full) {
        return std::unexpected(
            RemoteCodecError::invalid_full_snapshot("grid delta is marked as a full snapshot"));
    }
    auto bytes = grid.update.encode_with(true, true);
    if (!bytes) return std::unexpected(RemoteCodecError::from_grid(bytes.error()));
    out.insert(out.end(), bytes->begin(), bytes->end());
    return {};
}

RemoteResult<> write_payload(const GridSnapshot& m, std::vector<std::uint8_t>& out,
                             std::size_t start) {
    return write_grid(m, true, out, start);
}

RemoteResult<> write_payload(const GridDelta& m, std::vector<std::uint8_t>& out,
                             std::size_t start) {
    return write_grid(m, false, out, start);
}

RemoteResult<> write_payload(const ImageResponse& m, std::vector<std::uint8_t>& out,
                             std::size_t start) {
    if (m.chunk) {
        if (auto ok = check_chunk_bounds(m.chunk->header, m.chunk->bytes.size()); !ok) return ok;
    }
    out[start] = 0x33;
    // The header length is unknown until the JSON is written, so four zero bytes hold its place.
    // The position is kept as an offset because appending can move the vector's storage.
    const std::size_t length_at = out.size();
    out.insert(out.end(), 4, 0);
    {
        ByteSink sink(out);
        json::SinkWriter writer(sink);
        record::write_to(writer, ImageResponseHeader{
                                     m.request_id,
                                     m.chunk ? std::optional(m.chunk->header) : std::nullopt});
    }
    // Counts just the JSON, not the four length bytes. If the length field sits at offset 5 and
    // the buffer has grown to 100 bytes, h is 91.
    const std::size_t h = out.size() - length_at - 4;
    if (h > max_image_response_header) {
        return std::unexpected(RemoteCodecError::invalid_control_payload(
            0x33, "image response header length is invalid"));
    }
    write_u32(out.data() + length_at, static_cast<std::uint32_t>(h));
    // Must follow the measurement of h, or the image bytes would be counted as header.
    if (m.chunk) out.insert(out.end(), m.chunk->bytes.begin(), m.chunk->bytes.end());
    return {};
}

}  // namespace

// ---- grid checks and modes --------------------------------------------------

RemoteResult<> validate_grid_update(const GridUpdate& update) {
    // Dimensions are checked first because the cursor and row tests below compare against them.
    if (auto ok = validate_terminal_dimensions(update.cols, update.rows); !ok) {
        return std::unexpected(RemoteCodecError::invalid_full_snapshot(
            "grid dimensions are invalid: " + ok.error().display()));
    }
    // Positions count from zero, so with 80 columns a cursor at column 79 passes and one at 80 is
    // refused.
    if (update.cursor_col >= update.cols || update.cursor_row >= update.rows) {
        return std::unexpected(
            RemoteCodecError::invalid_full_snapshot("cursor is outside the terminal grid"));
    }
    for (const auto& row : update.changed_rows) {
        // Each changed row must hold exactly one cell per column; shorter rows are not padded. An
        // update with no changed rows passes.
        if (row.row >= update.rows || row.cells.size() != update.cols) {
            return std::unexpected(RemoteCodecError::invalid_full_snapshot(
                "changed row is outside the grid or has the wrong width"));
        }
    }
    return {};
}

// Bit 0 is the alternate screen, bit 1 bracketed paste, bit 2 mouse tracking on, bits 3 and 4 the
// tracking mode, bit 5 the SGR encoding and bit 6 its pixel form. Button motion with SGR gives
// 0x04 + 0x10 + 0x20 = 0x34.
std::uint8_t GridModes::to_byte() const {
    std::uint8_t b = 0;
    if (alternate_screen) b |= 0x01;
    if (bracketed_paste) b |= 0x02;
    if (mouse_tracking != MouseTrackingMode::off) b |= 0x04;
    // If either half is unknown, the mode bits stay zero. Bit 2 set with mode zero is how
    // from_byte recognises tracking that is on but not known in detail.
    if (mouse_tracking != MouseTrackingMode::unknown && mouse_encoding != MouseEncoding::unknown) {
        std::uint8_t mode = 0;
        switch (mouse_tracking) {
            case MouseTrackingMode::button_events: mode = 1; break;
            case MouseTrackingMode::button_motion: mode = 2; break;
            case MouseTrackingMode::any_motion: mode = 3; break;
            default: break;
        }
        b = static_cast<std::uint8_t>(b | (mode << 3));
        // Pixel mode sets bit 5 as well as bit 6, since from_byte looks at bit 6 only when bit 5
        // is set.
        if (mouse_encoding == MouseEncoding::sgr || mouse_encoding == MouseEncoding::sgr_pixels) {
            b |= 0x20;
        }
    }
    if (mouse_encoding == MouseEncoding::sgr_pixels) b |= 0x40;
    return b;
}

GridModes GridModes::from_byte(std::uint8_t byte) {
    GridModes m;
    m.alternate_screen = (byte & 0x01) != 0;
    m.bracketed_paste = (byte & 0x02) != 0;
    const unsigned mode = (byte >> 3) & 0x03u;
    // Tracking is flagged as on but no mode is named, so both mouse fields become unknown instead
    // of being read as off and legacy.
    if ((byte & 0x04) != 0 && mode == 0) {
        m.mouse_tracking = MouseTrackingMode::unknown;
        m.mouse_encoding = MouseEncoding::unknown;
        return m;
    }
    constexpr MouseTrackingMode modes[] = {MouseTrackingMode::off, MouseTrackingMode::button_events,
                                           MouseTrackingMode::button_motion,
                                           MouseTrackingMode::any_motion};
    // Two bits give 0 to 3, so the index always fits the table. For 0x34, (0x34 >> 3) & 3 is 2,
    // which selects button motion.
    m.mouse_tracking = modes[mode];
    if ((byte & 0x20) == 0) {
        m.mouse_encoding = MouseEncoding::legacy;
    } else {
        m.mouse_encoding = (byte & 0x40) != 0 ? MouseEncoding::sgr_pixels : MouseEncoding::sgr;
    }
    return m;
}

// Gives the type byte without encoding the message. It must agree with the byte that the matching
// write_payload overload stores.
std::uint8_t remote_message_type(const RemoteMessage& message) {
    return std::visit(
        [](const auto& m) -> std::uint8_t {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Frame>) {
                return m.frame_type;
            } else if constexpr (std::is_same_v<T, GridSnapshot>) {
                return 0x22;
            } else if constexpr (std::is_same_v<T, GridDelta>) {
                return 0x2A;
            } else if constexpr (std::is_same_v<T, ImageResponse>) {
                return 0x33;
            } else {
                return ControlType<T>::value;
            }
        },
        message);
}

// ---- RemoteCodec ------------------------------------------------------------

RemoteResult<std::vector<RemoteMessage>> RemoteCodec::feed(std::span<const std::uint8_t> bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    std::vector<RemoteMessage> messages;
    std::size_t p = 0;
    // Each pass takes one frame from offset p. One call may yield several messages, or none if
    // only part of a frame has arrived.
    while (buffer_.size() - p >= remote_frame_header) {
        const std::uint8_t t = buffer_[p];
        if (!is_known_type(t)) return std::unexpected(RemoteCodecError::unknown_message_type(t));
        const std::size_t n = read_u32(buffer_.data() + p + 1);
        // The limits are tested as soon as the header is in, before waiting for the payload, so an
        // oversized announcement is refused without buffering its bytes.
        if (n > max_remote_frame_payload) {
            return std::unexpected(RemoteCodecError::frame_too_large(n, max_remote_frame_payload));
        }
        if (!is_data_type(t) && !is_bulk_control(t) && n > control_limit(t)) {
            return std::unexpected(RemoteCodecError::control_frame_too_large(n, control_limit(t)));
        }
        // The payload is incomplete, so the header and the bytes so far stay in the buffer for the
        // next call. Subtracting what is present avoids a sum that could overflow.
        if (buffer_.size() - p - remote_frame_header < n) break;
        auto message = decode_payload(
            t, std::span<const std::uint8_t>(buffer_).subspan(p + remote_frame_header, n));
        // An error returns before the erase below, so the buffer keeps the offending frame and a
        // later call stops at it again.
        if (!message) return std::unexpected(std::move(message.error()));
        messages.push_back(std::move(*message));
        p += remote_frame_header + n;
    }
    // Consumed frames are removed once, after the loop, which avoids shifting the remaining bytes
    // for every frame.
    if (p > 0) buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(p));
    return messages;
}

RemoteResult<std::vector<std::uint8_t>> RemoteCodec::encode(const RemoteMessage& message) {
    std::vector<std::uint8_t> out;
    if (auto ok = encode_into(message, out); !ok) return std::unexpected(std::move(ok.error()));
    return out;
}

RemoteResult<> RemoteCodec::encode_into(const RemoteMessage& message,
                                        std::vector<std::uint8_t>& out) {
    // Earlier content of out is kept, so several frames can be appended to one buffer. Every
    // offset for this frame is relative to start.
    const std::size_t start = out.size();
    out.insert(out.end(), remote_frame_header, 0);
    auto written =
        std::visit([&](const auto& m) { return write_payload(m, out, start); }, message);
    // Cuts the buffer back to its earlier length, so a failed message leaves no partial frame
    // behind for the peer to misread.
    const auto undo = [&](RemoteCodecError error) {
        out.resize(start);
        return std::unexpected(std::move(error));
    };
    if (!written) return undo(std::move(written.error()));
    const std::size_t n = out.size() - start - remote_frame_header;
    if (n > max_remote_frame_payload) {
        return undo(RemoteCodecError::frame_too_large(n, max_remote_frame_payload));
    }
    // Reads back the type byte stored by the writer, so the limit applied is the one the receiver
    // will use for this frame.
    const std::uint8_t t = out[start];
    if (t >= 0x20 && !is_bulk_control(t) && n > control_limit(t)) {
        return undo(RemoteCodecError::control_frame_too_large(n, control_limit(t)));
    }
    // Filled in last, when the payload size is final and known to be within the limit. The header
    // itself is not counted.
    write_u32(out.data() + start + 1, static_cast<std::uint32_t>(n));
    return {};
}

}  // namespace pemu::proto
