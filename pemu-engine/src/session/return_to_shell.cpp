/*
 * Judges whether a holder's child is again the bare shell in front of its terminal, and hands out
 * the identity of that child. The judgement takes one holder stat and, if the child is in the
 * foreground, the kernel's list of its children. Two delayed probes run it on detached threads and
 * record telemetry on a yes, while the process facts part works against a deadline and refuses an
 * identity that does not match the live child.
 */
#include "pemu/engine/session/return_to_shell.hpp"

#include <thread>

#include "pemu/engine/holder/launcher.hpp"
#include "pemu/engine/session/agent_exit.hpp"
#include "pemu/platform/thread_name.hpp"
#include "pemu/pty/process_facts.hpp"
#include "pemu/telemetry/recorder.hpp"

namespace pemu::engine {

namespace {

// A process's children as the kernel lists them for its main thread.
bool has_children(std::int32_t pid, const platform::ProcFs& procfs) {
    const std::string path =
        procfs.root() + "/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    auto text = platform::read_bounded_file(path, 4096);
    // A list that cannot be read counts like an empty one, so returned_to_shell then answers yes.
    return text && text->find_first_not_of(" \n") != std::string::npos;
}

void start_probe(const SharedHandle& shared, const HolderClient& holder, std::string_view name,
                 std::chrono::seconds delay, bool early, pemu::telemetry::StaticText source) {
    if (!pemu::telemetry::is_enabled()) return;
    try {
        // Left detached: a session has no handle on the server's thread set;
        // the probe holds its session's shared state and sends no answer.
        std::thread([shared, holder, name, delay, early, source] {
            platform::set_current_thread_name(name);
            std::this_thread::sleep_for(delay);
            // Looked at after the sleep, because the session can stop or exit during the delay.
            if (shared->stop.load() || shared->exited.load()) return;
            if (agent_returned_to_shell(holder) == ReturnedToShell::yes) {
                record_returned_to_shell(*shared, early, source);
            }
        }).detach();
    } catch (const std::system_error&) {
        // A probe that cannot start only loses one telemetry event.
    }
}

}  // namespace

ReturnedToShell returned_to_shell(const HolderStat& stat, const platform::ProcFs& procfs) {
    if (!stat.alive || !stat.foreground_pid) return ReturnedToShell::no;
    // Example: child 500 with foreground 500 goes on to the check for children, while foreground
    // 620 means another program holds the terminal and gives a no.
    if (*stat.foreground_pid != stat.child_pid) return ReturnedToShell::no;
    if (stat.child_pid < 2) return ReturnedToShell::yes;
    return has_children(stat.child_pid, procfs) ? ReturnedToShell::no : ReturnedToShell::yes;
}

ReturnedToShell agent_returned_to_shell(const HolderClient& holder) {
    auto stat = holder.stat();
    if (!stat) return ReturnedToShell::unknown;
    return returned_to_shell(*stat, platform::ProcFs());
}

void watch_early_return_to_shell(const SharedHandle& shared, const HolderClient& holder) {
    start_probe(shared, holder, early_exit_probe_thread, early_exit_probe_delay, true,
                "launch_probe");
}

void watch_agent_end(const SharedHandle& shared, const HolderClient& holder) {
    start_probe(shared, holder, agent_end_probe_thread, agent_end_probe_delay, false,
                "session_end_hook");
}

namespace process_facts {

platform::Result<proto::ProcessFacts> inspect_local(const proto::ProcessIdentity& identity,
                                                    platform::Deadline deadline) {
    if (auto left = platform::unix_socket::remaining(deadline); !left)
        return std::unexpected(left.error());
    pty::process_facts::InspectSettings settings{
        .account_worker = HolderLauncher::default_executable_path(),
        .deadline = deadline,
    };
    auto facts = pty::process_facts::inspect(identity, settings);
    // Checked a second time because inspect takes time itself: facts that arrive after the
    // deadline are dropped for the deadline's error.
    if (auto left = platform::unix_socket::remaining(deadline); !left)
        return std::unexpected(left.error());
    return facts;
}

platform::Result<proto::ProcessIdentity> bound_identity(const HolderStat& stat) {
    if (!stat.alive) {
        return platform::fail(platform::ErrorKind::not_connected, "Holder child is not live");
    }
    // An identity whose pid differs from child_pid describes some other process, so it is refused
    // like a missing one.
    if (stat.child_identity && stat.child_pid >= 0 && stat.child_identity->pid == stat.child_pid) {
        return *stat.child_identity;
    }
    return platform::fail(platform::ErrorKind::unsupported,
                          "owner does not provide a captured child identity");
}

}  // namespace process_facts

}  // namespace pemu::engine
