#include "pemu/engine/held/pty_facts.hpp"

#include "pemu/engine/session/observe.hpp"
#include "pemu/engine/session/shared.hpp"

namespace pemu::engine {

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
        if (probe && stat->awaiting_line &&
            (!*stat->awaiting_line || shared.output_offset.load() >= stat->log_offset)) {
            apply_line_wait(shared, *stat->awaiting_line);
        }
    } else {
        apply_line_wait(shared, false);
    }
    return stat->alive;
}

}  // namespace pemu::engine
