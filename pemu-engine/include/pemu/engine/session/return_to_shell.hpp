#pragma once

// Whether an agent already gave its terminal back to the login shell it ran
// in (the holder is asked), the two one-shot probe threads that check it,
// and the facts of a session's child process read for the session's
// process-facts reader.

#include <cstdint>

#include "pemu/engine/holder/client.hpp"
#include "pemu/engine/holder/protocol.hpp"
#include "pemu/engine/session/shared.hpp"
#include "pemu/platform/local_socket.hpp"
#include "pemu/platform/procfs.hpp"
#include "pemu/proto/process/process_facts.hpp"

namespace pemu::engine {

inline constexpr std::chrono::seconds early_exit_probe_delay{10};
inline constexpr std::chrono::seconds agent_end_probe_delay{2};
inline constexpr std::string_view early_exit_probe_thread = "pemu-early-exit-probe";
inline constexpr std::string_view agent_end_probe_thread = "pemu-agent-end-probe";

enum class ReturnedToShell : std::uint8_t { no = 0, yes = 1, unknown = 2 };

// From a holder's stat: the shell (the child) is alive, in front, and has no
// child process left.
ReturnedToShell returned_to_shell(const HolderStat& stat, const platform::ProcFs& procfs);
ReturnedToShell agent_returned_to_shell(const HolderClient& holder);

// Only while telemetry is on: a detached thread that waits, then records
// the return to the shell when it happened (held sessions).
void watch_early_return_to_shell(const SharedHandle& shared, const HolderClient& holder);
void watch_agent_end(const SharedHandle& shared, const HolderClient& holder);

namespace process_facts {

platform::Result<proto::ProcessFacts> inspect_local(const proto::ProcessIdentity& identity,
                                                    platform::Deadline deadline);
platform::Result<proto::ProcessIdentity> bound_identity(const HolderStat& stat);

}  // namespace process_facts

}  // namespace pemu::engine
