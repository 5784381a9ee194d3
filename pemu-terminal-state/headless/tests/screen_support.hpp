#pragma once
// What the headless screen tests share: a probe into the publication
// counters, and everything a split of the output must leave unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pemu/term/headless/headless_screen.hpp"

namespace pemu::term {

struct HeadlessProbe {
    static std::uint64_t rows_hashed(const HeadlessScreen& s) { return s.rows_hashed_; }
    static bool reuse(const HeadlessScreen& s) { return s.reuse_; }
};

// What a reader of the screen can see after some output.
struct Observed {
    std::vector<std::string> lines;
    std::optional<ProgressReport> progress;
    std::uint64_t progress_counter = 0;
    std::vector<TerminalNotification> notifications;
    std::optional<ProgramStatusSummary> status;
    std::uint64_t status_generation = 0;
    std::uint8_t phase = 0;
    std::string replies;
    std::optional<std::string> title;
    friend bool operator==(const Observed&, const Observed&) = default;
};

inline Observed observe(HeadlessScreen& s, std::string replies) {
    Observed o;
    o.lines = s.lines();
    o.progress = s.progress();
    o.progress_counter = s.progress_counter();
    o.notifications = s.take_notifications();
    o.status = s.program_status();
    o.status_generation = s.program_status_generation();
    o.phase = s.shell_phase();
    o.replies = std::move(replies) + s.take_replies();
    o.title = s.title();
    return o;
}

}  // namespace pemu::term
