#pragma once

// What every pump watches besides the raw output: the program's progress and
// status reports, the title, the manifest verdict of a changed screen, and in
// shell sessions the foreground program, line waits and secret prompts.
// Results land in `Shared` or go to the status reducer as signals.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "pemu/engine/detect/engine.hpp"
#include "pemu/engine/session/named_mutex.hpp"
#include "pemu/engine/session/reducer_link.hpp"
#include "pemu/engine/session/shared.hpp"
#include "pemu/pty/pty.hpp"
#include "pemu/term/headless/headless_screen.hpp"

namespace pemu::engine {

// Foreground sampling pace.
inline constexpr std::chrono::milliseconds foreground_settle{300};
inline constexpr std::chrono::milliseconds foreground_name_window{2300};
inline constexpr std::chrono::seconds ports_interval{1};
inline constexpr std::chrono::milliseconds folder_interval{500};
inline constexpr std::chrono::seconds progress_expiry{15};

// The OSC 9;4 report as (state, percent); none removes the progress.
std::optional<std::pair<std::uint8_t, std::uint8_t>> map_progress(
    const std::optional<term::ProgressReport>& report);

// Caller holds "screen" and passes the screen.
std::optional<detect::ScreenObservation> evaluate_if_screen_changed(
    Shared& shared, term::HeadlessScreen& screen, const detect::ManifestEngine& manifests,
    std::string_view agent, std::uint64_t& last_generation);
void observe_program_status(Shared& shared, term::HeadlessScreen& screen);
// Caller holds "reducer" and passes the reducer.
void reduce_program_status(Shared& shared, ReducerSlot& reducer,
                           std::chrono::system_clock::time_point now);
void expire_stale_progress(Shared& shared);
void release_stalled_sync(Shared& shared);
void apply_foreground_sample(Shared& shared, std::string_view agent, std::int32_t shell_pid,
                             std::optional<std::int32_t> group, bool remote);
std::uint8_t line_probe_due(Shared& shared);
void probe_direct_line_wait(Shared& shared, NamedMutex<pty::Pty>& pty);
void apply_line_wait(Shared& shared, bool awaits_line);
void record_secret_input(Shared& shared, bool terminal_says_secret);
bool secret_input_plausible(Shared& shared);

}  // namespace pemu::engine
