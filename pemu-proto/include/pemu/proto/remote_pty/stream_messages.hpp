/*
 * Gives most control messages of the remote stream their payload as plain aggregates, which the
 * frame codec holds as alternatives of `RemoteMessage`. Two counters tie messages together: an
 * epoch handed out with `ControlGranted` comes back in the commands a controller sends, and a
 * `request_id` pairs a scrollback or image answer with its request. The structs enforce nothing
 * themselves, since the rules sit in the free `check` overloads and `check_chunk_bounds`.
 */
#pragma once
// The small records a remote attach carries beside terminal data and grid
// updates: control hand-over, signals and stop, process reports, input
// modes, resets and clears, scrollback and inline image reads, with the
// checks both ends run before sending and after receiving them.

#include <cstdint>
#include <optional>
#include <string>

#include "pemu/proto/methods/terminal_reads.hpp"
#include "pemu/proto/remote_pty/shared_values.hpp"
#include "pemu/record/record.hpp"
#include "pemu/wire/inline_image.hpp"
#include "pemu/wire/terminal_input.hpp"

namespace pemu::proto {

struct AcquireControl {
    std::string client_nonce;
    friend bool operator==(const AcquireControl&, const AcquireControl&) = default;
};
PEMU_RECORD(AcquireControl);

struct ControlGranted {
    std::uint64_t controller_epoch = 0;
    friend bool operator==(const ControlGranted&, const ControlGranted&) = default;
};
PEMU_RECORD(ControlGranted);

struct ControlRevoked {
    std::uint64_t controller_epoch = 0;
    std::string reason;
    friend bool operator==(const ControlRevoked&, const ControlRevoked&) = default;
};
PEMU_RECORD(ControlRevoked);

// Has the same single field as `ControlGranted` and `StopSession`, yet must stay a type of its
// own: the `RemoteMessage` alternative is what tells the three apart.
struct ReleaseControl {
    std::uint64_t controller_epoch = 0;
    friend bool operator==(const ReleaseControl&, const ReleaseControl&) = default;
};
PEMU_RECORD(ReleaseControl);

struct Signal {
    std::uint64_t controller_epoch = 0;
    std::int32_t signal = 0;
    friend bool operator==(const Signal&, const Signal&) = default;
};
PEMU_RECORD(Signal);

struct StopSession {
    std::uint64_t controller_epoch = 0;
    friend bool operator==(const StopSession&, const StopSession&) = default;
};
PEMU_RECORD(StopSession);

// Both fields are independent optionals, so an exit code of 0 stays distinct from no code at all;
// the type itself does not force exactly one to be set.
struct ProcessExit {
    std::optional<std::int32_t> code;
    std::optional<std::int32_t> signal;
    friend bool operator==(const ProcessExit&, const ProcessExit&) = default;
};
PEMU_RECORD(ProcessExit);

struct ForegroundProcess {
    std::optional<std::int32_t> pid;
    friend bool operator==(const ForegroundProcess&, const ForegroundProcess&) = default;
};
PEMU_RECORD(ForegroundProcess);

struct InputModes {
    std::uint64_t sequence = 0;
    std::optional<KeyboardState> keyboard;
    friend bool operator==(const InputModes&, const InputModes&) = default;
};
PEMU_RECORD(InputModes);

// Carries two guards: the epoch names the sender's hold on control, the incarnation names the run
// of the session it means.
struct TerminalReset {
    std::uint64_t controller_epoch = 0;
    std::string expected_incarnation;
    friend bool operator==(const TerminalReset&, const TerminalReset&) = default;
};
PEMU_RECORD(TerminalReset);

struct TerminalClear {
    std::uint64_t controller_epoch = 0;
    std::string expected_incarnation;
    friend bool operator==(const TerminalClear&, const TerminalClear&) = default;
};
PEMU_RECORD(TerminalClear);

struct TerminalResetState {
    std::string incarnation;
    std::uint64_t generation = 0;
    std::uint64_t sequence = 0;
    std::uint64_t output_offset = 0;
    friend bool operator==(const TerminalResetState&, const TerminalResetState&) = default;
};
PEMU_RECORD(TerminalResetState);

// Both row fields are signed, so a negative value can be represented and has to be ruled out by
// value, not by type.
struct ScrollbackRequest {
    std::uint64_t request_id = 0;
    std::int64_t first_row = 0;
    std::int64_t max_rows = 0;
    friend bool operator==(const ScrollbackRequest&, const ScrollbackRequest&) = default;
};
PEMU_RECORD(ScrollbackRequest);

struct ScrollbackResponse {
    std::uint64_t request_id = 0;
    ReadScrollbackCellsResult result;
    friend bool operator==(const ScrollbackResponse&, const ScrollbackResponse&) = default;
};
PEMU_RECORD(ScrollbackResponse);

// Names only where to start, with no length: the reader learns the size from the bytes that come
// back and asks again from `offset` plus that size.
struct ImageRequest {
    std::uint64_t request_id = 0;
    std::string key;
    std::uint64_t offset = 0;
    friend bool operator==(const ImageRequest&, const ImageRequest&) = default;
};
PEMU_RECORD(ImageRequest);

// Holds no byte count for the chunk; `ImageChunk` keeps the bytes beside it, and
// `check_chunk_bounds` takes their length separately.
struct ImageChunkHeader {
    InlineImageFormat format{};
    bool compressed = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t total = 0;
    std::uint64_t offset = 0;
    friend bool operator==(const ImageChunkHeader&, const ImageChunkHeader&) = default;
};
PEMU_RECORD(ImageChunkHeader);

// Mirrors `ImageResponse` without the bytes; an empty `image` corresponds to a response with no
// chunk.
struct ImageResponseHeader {
    std::uint64_t request_id = 0;
    std::optional<ImageChunkHeader> image;
    friend bool operator==(const ImageResponseHeader&, const ImageResponseHeader&) = default;
};
PEMU_RECORD(ImageResponseHeader);

inline constexpr std::int64_t max_scrollback_request_rows = 1024;
inline constexpr std::uint64_t max_inline_image_bytes = 25'165'824;
// With chunks this large, a 600,000-byte image takes three reads, at offsets 0, 262,144 and
// 524,288, the last returning 75,712 bytes. `max_remote_image_payload` is 4,096 bytes larger, so
// raising this limit means raising that one too.
inline constexpr std::uint64_t max_image_chunk_bytes = 262'144;

// The checks of the records that have them; each returns the first fault.
RemoteResult<> check(const AcquireControl& m);
RemoteResult<> check(const TerminalReset& m);
RemoteResult<> check(const TerminalResetState& m);
RemoteResult<> check(const TerminalClear& m);
RemoteResult<> check(const ScrollbackRequest& m);
RemoteResult<> check(const ImageRequest& m);
// The bounds of a chunk of `length` bytes described by `header`.
RemoteResult<> check_chunk_bounds(const ImageChunkHeader& header, std::uint64_t length);

}  // namespace pemu::proto
