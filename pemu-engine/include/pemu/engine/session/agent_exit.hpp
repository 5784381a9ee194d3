#pragma once

// How an agent ended, recorded once: the child's exit, the exit code its
// wrapper reports through the terminal, or its shell taking the terminal
// back; whether it asked to be relaunched; and the exit telemetry that shows
// early crashes and terminals left in a strange mode.

#include <cstdint>
#include <string_view>

#include "pemu/engine/artifacts/artifacts.hpp"
#include "pemu/engine/session/shared.hpp"
#include "pemu/telemetry/value.hpp"
#include "pemu/term/headless/headless_screen.hpp"

namespace pemu::engine {

inline constexpr std::size_t relaunch_notice_lines = 4;
inline constexpr std::chrono::seconds early_exit_limit{10};

// The terminal modes a program left behind.
struct LeftModes {
    bool alt_screen = false;
    bool bracketed_paste = false;
    bool app_cursor = false;
    bool keyboard = false;
    bool focus = false;
    std::uint8_t mouse_encoding = 255;  // 1 SGR, 3 SGR pixels, 0 other, 255 tracking off
    std::uint8_t mouse_tracking = 0;    // 0 off, 1 clicks, 2 button motion, 3 any motion

    bool any_on() const {
        return alt_screen || bracketed_paste || app_cursor || keyboard || focus ||
               mouse_tracking != 0;
    }
    // Mouse tracking, alternate screen, enhanced keyboard or focus reporting.
    bool left_on() const { return mouse_tracking != 0 || alt_screen || keyboard || focus; }
    pemu::telemetry::Fields fields() const;
    bool operator==(const LeftModes&) const = default;
};

LeftModes modes_of(const term::HeadlessScreen& screen);
LeftModes terminal_modes_left(Shared& shared);

// The caller holds "screen" and passes the screen.
void note_agent_exit(Shared& shared, std::int32_t code, term::HeadlessScreen& screen);
void record_exit_telemetry(Shared& shared);
void record_returned_to_shell(Shared& shared, bool early, pemu::telemetry::StaticText source);

inline constexpr std::chrono::seconds artifact_scan_interval{2};
inline constexpr std::size_t artifact_scan_history_rows = 400;

// The calling pump's bookkeeping of the artifact scan.
struct ArtifactScan {
    std::optional<std::chrono::steady_clock::time_point> last;
    std::uint64_t generation = 0;
};

// The text and hyperlinks of the screen and its last history rows.
artifacts::LinkSource link_source(const term::HeadlessScreen& screen, std::size_t history_rows);
// At most every 2 s and only for changed screen content: the links of the
// recent output folded into the session's artifacts.
void scan_artifacts_if_due(Shared& shared, ArtifactScan& scan);

// The joined last non-blank lines that a relaunch notice is looked for in.
std::string relaunch_tail(const std::vector<std::string>& lines);

}  // namespace pemu::engine
