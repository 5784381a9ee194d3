/*
 * Builds the state that a session's threads share, and holds two process-wide pieces it draws on:
 * a palette behind a reader-writer lock and an atomic counter. new_shared looks up the agent's
 * manifest, lets the reducer restore its stored attention, builds a local or remote screen, and
 * then moves log, screen and reducer into the shared object before filling in the rest. The
 * palette is read once during that construction, so setting a new one does not by itself reach a
 * screen built earlier.
 */
#include "pemu/engine/session/shared.hpp"

#include <unistd.h>

#include <array>
#include <ctime>

namespace pemu::engine {

namespace {

std::shared_mutex palette_lock;  // "terminal palette"
std::optional<term::TerminalPalette> palette_value;

std::atomic<std::uint64_t> incarnation_next{0};

struct FamilyRow {
    std::string_view agent;
    AgentFamily family;
};
constexpr std::array family_table{
    FamilyRow{"claude-code", AgentFamily::claude}, FamilyRow{"codex", AgentFamily::codex},
    FamilyRow{"cursor", AgentFamily::cursor},      FamilyRow{"gemini", AgentFamily::gemini},
    FamilyRow{"shell", AgentFamily::shell},        FamilyRow{"generic", AgentFamily::shell},
};

std::uint64_t wall_clock_nanoseconds() {
    timespec now{};
    // A failed call or a time before 1970 gives 0, because a negative tv_sec cast to unsigned
    // would turn into a huge number.
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL +
           static_cast<std::uint64_t>(now.tv_nsec);
}

std::string join_path(std::string_view folder, std::string_view leaf) {
    std::string path(folder);
    // Adds a slash only where one is needed: logs and logs/ both give logs/a for the leaf a, while
    // an empty folder gives the bare a.
    if (!path.empty() && path.back() != '/') path += '/';
    path += leaf;
    return path;
}

}  // namespace

void set_terminal_palette(std::optional<term::TerminalPalette> palette) {
    const std::unique_lock lock(palette_lock);
    palette_value = std::move(palette);
}

std::optional<term::TerminalPalette> terminal_palette() {
    const std::shared_lock lock(palette_lock);
    return palette_value;
}

// fetch_add returns the value before the increment, so concurrent callers get different numbers,
// starting at 0. It ends the incarnation string and keeps two sessions apart when the clock part
// is equal, as in 71-0-0 and 71-0-1.
std::uint64_t next_incarnation_counter() { return incarnation_next.fetch_add(1); }

AgentFamily agent_family(std::string_view agent) {
    for (const auto& row : family_table) {
        if (row.agent == agent) return row.family;
    }
    return AgentFamily::other;
}

bool Shared::wants_fast_tick() {
    using Case = proto::SessionStatus::Case;
    const Case now = status.lock()->which;
    if (now == Case::starting || now == Case::working) return true;
    const std::uint64_t input = last_input_at.load();
    if (input == 0) return false;
    const auto unix_now = static_cast<std::uint64_t>(std::time(nullptr));
    // Input at second 1000 keeps the fast tick through 1029 and lets it end at 1030. Adding to the
    // input time, instead of subtracting it from now, avoids an unsigned wrap when the clock has
    // been set back.
    return unix_now < input + 30;
}

SharedHandle new_shared(const SessionSpec& spec, OutputLog log,
                        const detect::ManifestEngine& manifests, bool fresh, bool remote) {
    // 1. The agent's manifest, for the reducer's evidence.
    const detect::Manifest* manifest = manifests.manifest(spec.agent_id);
    std::optional<std::string> manifest_version;
    if (manifest != nullptr) manifest_version = manifest->version;

    // 2. The reducer with its attention store.
    auto reporters = manifests.program_reporters([&manifests] {
        return std::make_shared<const status::ProgramReporters>(
            status::ProgramReporters::from_manifests(manifests));
    });
    ReducerSlot reducer(ReducerSetup{
        .agent = spec.agent_id,
        .reporters = std::move(reporters),
        .manifest_version = manifest_version,
        .authority = spec.status_authority,
        .attention_path = join_path(spec.log_folder, spec.session_id + ".attention.sqlite"),
        .fresh = fresh,
    });
    // 3. What the store restored.
    ReducerRestored restored = reducer.restored();

    // 6. The screen: local sessions answer terminal queries themselves.
    term::HeadlessScreen screen =
        remote ? term::HeadlessScreen::new_screen(spec.cols, spec.rows).with_notifications()
               : term::HeadlessScreen::new_with_keyboard_enhancements(spec.cols, spec.rows)
                     .with_notifications()
                     .with_inline_images()
                     .with_host_replies(std::string(host_reply_version));
    if (!remote) screen.set_palette(terminal_palette());

    // Log, screen and reducer are moved away here, so the palette must be set and the restored
    // values read before this line; later code must go through shared.
    auto shared = std::make_shared<Shared>(std::move(log), std::move(screen), std::move(reducer));
    shared->id = spec.session_id;
    shared->agent = spec.agent_id;
    *shared->needs_input.lock() = std::move(restored.needs_input);
    *shared->last_turn_completed.lock() = restored.last_turn_completed;

    // 4. Run times count from now for a launch; an adopted child has none.
    if (fresh) {
        // One reading serves both fields, so they start out equal.
        const auto now = std::chrono::steady_clock::now();
        shared->started_at = now;
        *shared->exec_at.lock() = now;
    }

    // 5. Unique even for two constructions within one clock tick.
    shared->incarnation = std::to_string(static_cast<long long>(getpid())) + "-" +
                          std::to_string(wall_clock_nanoseconds()) + "-" +
                          std::to_string(next_incarnation_counter());

    // 7. The grid wake labels the input-echo metrics by agent family.
    shared->grid_wake = std::make_shared<GridWake>(agent_family(spec.agent_id));

    // 8. The relaunch notice, only for agents that return to a login shell.
    if (manifest != nullptr && manifest->agent && manifest->agent->return_to_login_shell &&
        manifest->agent->relaunch_notice && !manifest->agent->relaunch_notice->empty()) {
        shared->relaunch_notice = manifest->agent->relaunch_notice;
    }

    // 9. The agents a shell may run in its foreground.
    if (spec.agent_id == "shell") {
        for (const auto& id : manifests.ids()) {
            const detect::Manifest* m = manifests.manifest(id);
            if (m == nullptr || !m->agent || !m->agent->binary) continue;
            // The session view finds an agent by its index in this list. Manifests without a
            // binary are skipped, so that index is not a position in ids(), and reordering the
            // list would make a stored index name another agent.
            shared->known_agents.push_back(KnownAgent{
                .binary = *m->agent->binary,
                .manifest_id = m->id,
                .manifest_version = m->version,
                .has_rules = !m->rules.empty(),
            });
        }
    }

    // 10. Local screens carry the cell size the terminal is resized with.
    if (!remote) shared->cell_pixels = local_cell_pixels;
    return shared;
}

}  // namespace pemu::engine
