#pragma once
// session.json: what a session's Holder publishes for the later, separate
// runs of the remote agent (launch, inspect, list, kill, gc, list-dir). The
// Holder writes it when it starts and rewrites it as the values change;
// readers take no lock and rely on the atomic replace.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/proto/process/process_identity.hpp"
#include "pemu/proto/remote_pty/shared_values.hpp"
#include "pemu/proto/session/session_record.hpp"  // PersistenceCapability
#include "pemu/record/record.hpp"
#include "pemu/remote/error.hpp"

namespace pemu::remote {

inline constexpr std::uint16_t session_state_schema = 1;
inline constexpr std::uint64_t session_state_limit = 65536;

struct SessionState {
    std::uint16_t schema = session_state_schema;
    std::string session_id;
    std::string session_incarnation;
    std::string holder_build_id;
    std::uint32_t holder_pid = 0;
    proto::RemoteProcessState process_state;
    std::optional<proto::ProcessIdentity> child_identity;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::uint64_t output_offset = 0;
    std::uint64_t snapshot_sequence = 0;
    std::uint64_t controller_epoch = 0;
    proto::PersistenceCapability persistence = proto::PersistenceCapability::non_persistent;
    std::uint64_t created_at_unix_ms = 0;
    friend bool operator==(const SessionState&, const SessionState&) = default;
};
PEMU_RECORD(SessionState);

Result<SessionState> load_session_state(const std::string& path);

// The file steps of a write, replaceable so tests can make each one fail.
struct SessionWriteSteps {
    Result<> (*write_all)(int fd, std::string_view bytes);
    Result<> (*sync)(int fd);
    Result<> (*rename)(const std::string& from, const std::string& to);
};
const SessionWriteSteps& default_session_write_steps();

// Replaces the file at `path` with the record: a new private temporary file
// beside it (".session-<24 hex digits>.tmp"), synced, renamed over the
// target, and the folder synced. On failure the old file stays and the
// temporary file is gone.
Result<> write_session_state(const std::string& path, const SessionState& state,
                             const SessionWriteSteps& steps = default_session_write_steps());

// `count` fresh random bytes as 2 × count lower-case hexadecimal digits.
Result<std::string> random_hex(std::size_t count);

}  // namespace pemu::remote
