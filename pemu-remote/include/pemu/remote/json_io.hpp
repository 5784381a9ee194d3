#pragma once
// The remote agent's JSON on its standard streams: a command's one bounded
// request (the whole of standard input), its one result line, the failure
// object, the pretty `probe` form, and the records the agent alone writes
// and reads (the Holder start record, the witness start record, the gc
// report).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/proto/remote_pty/session_requests.hpp"
#include "pemu/record/record.hpp"
#include "pemu/remote/error.hpp"

namespace pemu::remote {

// Request limits, in bytes, by command.
inline constexpr std::size_t launch_request_limit = 1048576;
inline constexpr std::size_t selector_request_limit = 65536;  // inspect, kill
inline constexpr std::size_t environment_request_limit = 65536;
inline constexpr std::size_t directories_request_limit = 8192;
inline constexpr std::size_t list_dir_request_limit = 16384;
inline constexpr std::size_t executables_request_limit = 1048576;
inline constexpr std::size_t usage_request_limit = 524288;
inline constexpr std::size_t persistence_request_limit = 4096;
inline constexpr std::size_t witness_request_limit = 4096;
inline constexpr std::size_t holder_start_limit = 16777216;

// The Holder's start record: the session's launch request and the
// incarnation the launch drew for it.
struct HolderStart {
    proto::LaunchRequest request;
    std::string incarnation;
    friend bool operator==(const HolderStart&, const HolderStart&) = default;
};
PEMU_RECORD(HolderStart);

// The persistence witness's start record.
struct WitnessStart {
    std::string nonce;
    friend bool operator==(const WitnessStart&, const WitnessStart&) = default;
};
PEMU_RECORD(WitnessStart);

// The persistence witness's record: who the witness is.
struct WitnessState {
    std::uint32_t pid = 0;
    friend bool operator==(const WitnessState&, const WitnessState&) = default;
};
PEMU_RECORD(WitnessState);

struct GcReport {
    std::uint64_t removed_sessions = 0;
    std::uint64_t retained_sessions = 0;
    std::uint64_t removed_helper_builds = 0;
    std::uint64_t retained_helper_builds = 0;
    friend bool operator==(const GcReport&, const GcReport&) = default;
};
PEMU_RECORD(GcReport);

// Reads the descriptor to its end, but never more than limit + 1 bytes:
// more than `limit` is "JSON request exceeds its size limit".
Result<std::string> read_request_bytes(int fd, std::size_t limit);

// One JSON value of the record and nothing but white space after it; errors
// are invalid data with the reader's message and position.
template <class T>
Result<T> decode_request(std::string_view bytes) {
    auto value = record::read_bytes<T>(bytes);
    if (!value) return fail(ErrorKind::invalid_data, value.error().display());
    return std::move(*value);
}

template <class T>
Result<T> read_json_request(int fd, std::size_t limit) {
    auto bytes = read_request_bytes(fd, limit);
    if (!bytes) return std::unexpected(bytes.error());
    return decode_request<T>(*bytes);
}

// Compact JSON and one line feed, appended to the output buffer.
template <class T>
void write_json_line(std::string& out, const T& value) {
    out += record::write_text(value);
    out += '\n';
}

// `list`: "[", the records separated by ",", "]", then a line feed.
void write_session_list(std::string& out, const std::vector<proto::SessionInspection>& sessions);

// `probe` without a format: one member or element per line, two blanks per
// level, ": " after keys, empty arrays as "[]", then a line feed.
std::string pretty_probe(const proto::HelperProbe& probe);

// {"error":"<code>"} and a line feed.
std::string failure_line(const proto::RemoteManagementFailure& failure);

// The compact start record: `request` (keyboardEnhancements only when true)
// and `incarnation`; no line feed.
Result<std::string> encode_holder_start(const proto::LaunchRequest& request,
                                        std::string_view incarnation);

}  // namespace pemu::remote
