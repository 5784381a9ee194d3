#pragma once
// How a Holder outlives the SSH connection that started it. The daemon
// probes a host with separate runs of `persistence`: a begin step starts a
// witness (in a session of its own, or as a transient unit of the user's
// service manager), a check a moment later asks whether it still lives, and
// a cleanup ends it. The same service manager starts and stops supervised
// Holders.

#include <string>
#include <vector>

#include "pemu/platform/local_socket.hpp"
#include "pemu/proto/remote_pty/session_requests.hpp"
#include "pemu/remote/error.hpp"

namespace pemu::remote::persistence {

inline constexpr auto witness_ready_limit = std::chrono::seconds(3);
inline constexpr auto witness_lifetime = std::chrono::seconds(30);

// "pemu-<role>-<identifier>".
std::string unit_name(std::string_view role, std::string_view identifier);

// The `persistence` command's step.
Result<bool> persistence_step(const proto::PersistenceProbeRequest& request,
                              const std::string& own_path);

// The witness: its record, then 30 seconds of life.
Result<> run_witness(const std::string& nonce, const std::string& state_root);
Result<> witness_from_stdin(int in_fd);

Result<std::string> witness_record_path(const std::string& nonce, const std::string& state_root);
Result<std::uint32_t> read_witness_state(const std::string& path);

// systemd-run --user --quiet --collect --unit=<unit> <program> <args...>;
// true when it exited 0, false when it failed or is not installed.
Result<bool> run_transient_unit(const std::string& unit, const std::string& program,
                                const std::vector<std::string>& args);
// systemctl --user stop <unit>, waited for; every error ignored.
void stop_transient_unit(const std::string& unit);

// Starts `own_path __holder-file <session id> <state root>` as a transient
// unit of the user's service manager. True when the unit was started; false
// when no usable service manager answered and nothing was started.
Result<bool> start_supervised_holder(const std::string& own_path, const std::string& session_id,
                                     const std::string& state_root);

// Stops the session's unit; a unit that is not there is fine.
Result<> stop_supervised_holder(const std::string& session_id);
// As above, never waiting past the deadline: timed out "transient
// supervisor cleanup timed out".
Result<> stop_supervised_holder_until(const std::string& session_id, platform::Deadline deadline);

}  // namespace pemu::remote::persistence
