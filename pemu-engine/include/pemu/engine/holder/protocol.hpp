#pragma once

// Everything that crosses between the daemon and the holder program and is
// not a byte stream: the JSON records of session and manager sockets, the
// launch description, the child record file, the exit marker that a holder
// puts into a session's output, and the error of every holder client call.
// Both programs build these from this one place.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/platform/error.hpp"
#include "pemu/platform/expected.hpp"
#include "pemu/proto/process/process_identity.hpp"
#include "pemu/record/describe.hpp"

namespace pemu::engine {

// ---------------------------------------------------------------------------
// The error of every holder client operation.

class HolderError {
  public:
    enum class Kind : std::uint8_t { invalid_request, transport, rejected, launch };

    HolderError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    static HolderError invalid_request(std::string m) { return {Kind::invalid_request, std::move(m)}; }
    static HolderError transport(std::string m) { return {Kind::transport, std::move(m)}; }
    static HolderError rejected(std::string m) { return {Kind::rejected, std::move(m)}; }
    static HolderError launch(std::string m) { return {Kind::launch, std::move(m)}; }
    // Transport errors that callers act on, told apart by this mark and never
    // by their text: input the holder did not take and acknowledge in time,
    // and an output stream that the holder closed (at a session's end).
    enum class Mark : std::uint8_t { none, input_not_read, stream_ended };
    static HolderError transport(std::string m, Mark mark) {
        HolderError error(Kind::transport, std::move(m));
        error.mark_ = mark;
        return error;
    }
    static HolderError input_not_read(std::string m) {
        return transport(std::move(m), Mark::input_not_read);
    }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    Mark mark() const { return mark_; }
    bool is_input_not_read() const { return mark_ == Mark::input_not_read; }
    // "invalid_request", "transport", "rejected", "launch".
    std::string_view name() const;
    // The kind's prefix and the message: "holder rejected: unknown error".
    std::string display() const;

    friend bool operator==(const HolderError&, const HolderError&) = default;

  private:
    Kind kind_;
    std::string message_;
    Mark mark_ = Mark::none;
};

template <class T>
using HolderResult = platform::Expected<T, HolderError>;

// ---------------------------------------------------------------------------
// Session socket records.

enum class HolderOperation : std::uint8_t {
    stream,
    output_stream,
    write,
    resize,
    signal,
    kill_tree,
    stat,
};
PEMU_ENUM(HolderOperation);

struct HolderRequest {
    HolderOperation op = HolderOperation::stat;
    std::optional<std::uint16_t> stream_version;
    std::optional<std::string> data;
    std::optional<std::uint16_t> cols;
    std::optional<std::uint16_t> rows;
    std::optional<std::int32_t> sig;
    std::optional<bool> line_probe;
    std::optional<std::uint64_t> resume_from;
    friend bool operator==(const HolderRequest&, const HolderRequest&) = default;
};
PEMU_RECORD(HolderRequest);

struct HolderStat {
    std::optional<proto::ProcessIdentity> child_identity;
    std::int32_t child_pid = 0;
    bool alive = false;
    std::uint64_t log_offset = 0;
    std::optional<std::int32_t> foreground_pid;
    std::optional<std::uint16_t> cols;
    std::optional<std::uint16_t> rows;
    std::optional<std::uint64_t> epoch_offset;
    std::optional<bool> secret_input;
    std::optional<bool> awaiting_line;
    friend bool operator==(const HolderStat&, const HolderStat&) = default;
};
PEMU_RECORD(HolderStat);

// One process a signal reached; pid and start second tell it from a later
// process with the same pid.
struct HolderProcessSample {
    std::int32_t pid = 0;
    std::int64_t start_sec = 0;
    friend bool operator==(const HolderProcessSample&, const HolderProcessSample&) = default;
};
PEMU_RECORD(HolderProcessSample);

struct HolderResponse {
    bool ok = false;
    std::optional<std::uint16_t> stream_version;
    std::optional<std::string> error;
    std::optional<HolderStat> stat;
    std::optional<std::vector<HolderProcessSample>> tree;
    std::optional<std::uint64_t> start_offset;
    std::optional<bool> resumed;
    friend bool operator==(const HolderResponse&, const HolderResponse&) = default;
};
PEMU_RECORD(HolderResponse);

// ---------------------------------------------------------------------------
// Manager socket records.

struct HolderLaunchSpec {
    std::string session_id;
    std::string socket_path;
    std::string pid_file_path;
    std::string log_file_path;
    std::vector<std::string> argv;
    std::string cwd;
    std::map<std::string, std::string> environment;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::int64_t disk_capacity = 0;
    friend bool operator==(const HolderLaunchSpec&, const HolderLaunchSpec&) = default;
};
PEMU_RECORD(HolderLaunchSpec);

enum class HolderManagerOperation : std::uint8_t { ping, launch, shutdown_if_idle };
PEMU_ENUM(HolderManagerOperation);

inline constexpr std::uint32_t holder_manager_protocol = 2;

struct HolderManagerRequest {
    std::uint32_t version = holder_manager_protocol;
    HolderManagerOperation op = HolderManagerOperation::ping;
    std::optional<HolderLaunchSpec> spec;
    std::optional<std::int32_t> engine_pid;
    friend bool operator==(const HolderManagerRequest&, const HolderManagerRequest&) = default;
};
PEMU_RECORD(HolderManagerRequest);

struct HolderManagerResponse {
    bool ok = false;
    std::optional<std::string> error;
    std::optional<std::int32_t> manager_pid;
    friend bool operator==(const HolderManagerResponse&, const HolderManagerResponse&) = default;
};
PEMU_RECORD(HolderManagerResponse);

// ---------------------------------------------------------------------------
// How a held child ended, and the marker that carries it in the output.

enum class HolderExitReason : std::uint8_t { exited, signaled };
PEMU_ENUM(HolderExitReason);

struct HolderExitStatus {
    HolderExitReason reason = HolderExitReason::exited;
    std::optional<std::int32_t> code;
    std::optional<std::int32_t> signal;  // a wire signal number
    friend bool operator==(const HolderExitStatus&, const HolderExitStatus&) = default;
};
PEMU_RECORD(HolderExitStatus);

struct HolderExitMarker {
    // ESC and "]777;pemutal-exit=".
    static constexpr std::string_view prefix = "\x1b]777;pemutal-exit=";
    // A marker longer than this, from ESC to BEL, is not recognised.
    static constexpr std::size_t window = 192;
    static constexpr std::size_t max_decoded = 128;
    // The pending buffer is shrunk to its content from this capacity on.
    static constexpr std::size_t shrink_capacity = 383;

    struct Drained {
        std::string output;
        std::optional<HolderExitStatus> status;
    };

    // True when the bytes can hold no marker, whole or begun: the output
    // pump's cheap test before it pays for drain.
    static bool absent_from(std::string_view bytes);
    // Takes complete markers out of `pending`, returns the ordinary output and
    // the status of the last valid marker; a begun marker stays pending.
    static Drained drain(std::string& pending);
    // The marker's bytes; empty when the status cannot be encoded.
    static std::string encode(const HolderExitStatus& status);
};

// ---------------------------------------------------------------------------
// The child record file a holder writes when it has started the child.

struct HolderChildRecord {
    std::int32_t child_pid = 0;
    std::optional<proto::ProcessIdentity> child_identity;
    std::uint64_t epoch_offset = 0;

    // The bound a record file may have.
    static constexpr std::size_t max_bytes = 4096;

    // Errors carry the platform's kind; a file that is not the effective
    // user's regular file of at most 4096 bytes is kind other "child record
    // is not a private regular file".
    static platform::Result<HolderChildRecord> read(const std::string& path);
    // Written to a temporary sibling, synced and renamed over `path`.
    static platform::Result<void> write(const HolderChildRecord& record, const std::string& path);
    friend bool operator==(const HolderChildRecord&, const HolderChildRecord&) = default;
};
PEMU_RECORD(HolderChildRecord);

}  // namespace pemu::engine
