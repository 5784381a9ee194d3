#include "pemu/engine/held/pty_facts.hpp"

#include "pemu/engine/session/observe.hpp"
#include "pemu/engine/session/shared.hpp"
#include "pemu/platform/procfs.hpp"
#include "pemu/pty/line_wait.hpp"

namespace pemu::engine {

namespace {

// The terminal's own rule leaves the shell's group out (a shell without
// line editing reads its prompt like any line). Once the shell's marks say
// a command line runs, the shell blocked reading the terminal is that
// command asking for a line: the `read` builtin.
bool shell_reads_line(Shared& shared, const HolderStat& stat) {
    if (stat.child_pid <= 1 || stat.foreground_pid != stat.child_pid) return false;
    if (shared.screen.lock()->shell_phase() != 2) return false;
    return pty::line_wait::group_reads_terminal_below(stat.child_pid, stat.child_pid,
                                                      platform::ProcFs()) ==
           pty::line_wait::GroupRead::blocked;
}

}  // namespace

std::optional<bool> sample_held_pty_facts(Shared& shared, const HolderClient& holder,
                                          std::string_view agent) {
    if (agent != "shell") {
        if (!secret_input_plausible(shared)) {
            if (shared.secret_input.exchange(false)) shared.grid_wake->notify();
            return std::nullopt;
        }
        auto stat = holder.stat();
        if (!stat) return std::nullopt;
        record_secret_input(shared, stat->secret_input.value_or(false));
        return stat->alive;
    }
    const std::uint8_t due = line_probe_due(shared);
    const bool probe = due == 1;
    auto stat = probe ? holder.stat_with_line_probe() : holder.stat();
    if (!stat) return std::nullopt;
    shared.child_pid.store(stat->child_pid);
    apply_foreground_sample(shared, agent, stat->child_pid, stat->foreground_pid, false);
    record_secret_input(shared, stat->secret_input.value_or(false));
    const std::uint8_t again = line_probe_due(shared);
    if (again == 2) return stat->alive;
    if (again == 1) {
        std::optional<bool> awaiting = stat->awaiting_line;
        if (probe && awaiting && !*awaiting && shell_reads_line(shared, *stat)) awaiting = true;
        if (probe && awaiting &&
            (!*awaiting || shared.output_offset.load() >= stat->log_offset)) {
            apply_line_wait(shared, *awaiting);
        }
    } else {
        apply_line_wait(shared, false);
    }
    return stat->alive;
}

}  // namespace pemu::engine
