#pragma once
// The frame layer of a remote attach: one byte stream each way between the
// daemon's remote session client and a session's holder on an SSH host.
// Pure: no socket, no thread, no state beyond bytes not yet read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "pemu/proto/remote_pty/handshake.hpp"
#include "pemu/proto/remote_pty/shared_values.hpp"
#include "pemu/proto/remote_pty/stream_messages.hpp"
#include "pemu/proto/terminal/terminal_settings.hpp"
#include "pemu/wire/frames.hpp"
#include "pemu/wire/grid.hpp"
#include "pemu/wire/terminal.hpp"

namespace pemu::proto {

inline constexpr std::size_t remote_frame_header = 5;
inline constexpr std::size_t max_remote_frame_payload = 16'777'216;
inline constexpr std::size_t max_remote_control_payload = 65'536;
inline constexpr std::size_t max_remote_image_payload = 266'240;
inline constexpr std::size_t max_image_response_header = 65'536;

// Checks run on every grid update carried, written or read: a size the
// terminal-size rule allows, the cursor inside it, changed rows inside it
// and exactly as wide as it.
RemoteResult<> validate_grid_update(const GridUpdate& update);

struct GridModes {
    MouseEncoding mouse_encoding = MouseEncoding::legacy;
    MouseTrackingMode mouse_tracking = MouseTrackingMode::off;
    bool alternate_screen = false;
    bool bracketed_paste = false;

    std::uint8_t to_byte() const;
    static GridModes from_byte(std::uint8_t byte);
    friend bool operator==(const GridModes&, const GridModes&) = default;
};

struct GridSnapshot {
    std::uint64_t sequence = 0;
    GridModes modes;
    GridUpdate update;
    friend bool operator==(const GridSnapshot&, const GridSnapshot&) = default;
};

struct GridDelta {
    std::uint64_t sequence = 0;
    GridModes modes;
    GridUpdate update;
    friend bool operator==(const GridDelta&, const GridDelta&) = default;
};

struct ImageChunk {
    ImageChunkHeader header;
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const ImageChunk&, const ImageChunk&) = default;
};

struct ImageResponse {
    std::uint64_t request_id = 0;
    std::optional<ImageChunk> chunk;
    friend bool operator==(const ImageResponse&, const ImageResponse&) = default;
};

// One message of the stream. `Frame` is a data message (types 1 to 11);
// every other alternative is one control message type.
using RemoteMessage =
    std::variant<Frame, Hello, HelloAck, GridSnapshot, ProcessExit, Signal, AcquireControl,
                 ControlGranted, ControlRevoked, ReleaseControl, RemoteError, GridDelta, ScrollbackRequest,
                 ScrollbackResponse, ForegroundProcess, InputModes, StopSession, TerminalReset,
                 TerminalResetState, ImageRequest, ImageResponse, TerminalPalette, TerminalClear>;

// The wire type byte of a message (a data message: its frame's type).
std::uint8_t remote_message_type(const RemoteMessage& message);

class RemoteCodec {
public:
    // Every message completed by these bytes, in order, or the first error.
    // After an error the buffer still holds every byte it held, so the same
    // error comes back on the next call.
    RemoteResult<std::vector<RemoteMessage>> feed(std::span<const std::uint8_t> bytes);

    static RemoteResult<std::vector<std::uint8_t>> encode(const RemoteMessage& message);
    // Appends one frame; on error `out` is left exactly as it was.
    static RemoteResult<> encode_into(const RemoteMessage& message, std::vector<std::uint8_t>& out);

    std::size_t pending() const { return buffer_.size(); }

private:
    std::vector<std::uint8_t> buffer_;
};

}  // namespace pemu::proto
