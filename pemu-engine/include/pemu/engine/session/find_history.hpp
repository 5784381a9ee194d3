#pragma once

// One page of a backward search through a terminal's history: rows are
// searched newest first in chunks of 128, the screen is let go for a moment
// between chunks (so the pump can go on feeding it), and the position is
// kept as a stable row (the history origin plus the row) so a page survives
// old rows being evicted meanwhile.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pemu/proto/control/control_error.hpp"
#include "pemu/proto/search/search.hpp"
#include "pemu/term/headless/headless_screen.hpp"

namespace pemu::engine::find_history {

using Match = std::array<std::int64_t, 3>;  // [row, first column, end column]

inline constexpr std::uint64_t chunk_rows = 128;
inline constexpr std::uint32_t max_matches_limit = 4096;
inline constexpr std::uint32_t max_budget_ms = 100;
inline constexpr std::string_view needs_query_text = "Find needs a query";
inline constexpr std::string_view resized_text = "The terminal changed width; search again";

// Scans at most `count` rows below the retained row `end` (exclusive),
// newest first, appending matches (retained rows) until `max_matches` are
// held; a row's matches are all added. Answers the last row visited, or the
// top row when none was.
std::uint64_t find_rows_before(const term::HeadlessScreen& screen, std::uint64_t end,
                               std::uint64_t count, const proto::FindNeedle& needle,
                               std::size_t max_matches, std::vector<Match>& out);

// Lets the screen go for a moment, then takes it again. Out of line: inlined
// into the page loop, g++ 12 takes the guard it replaces for one it may read
// uninitialised.
template <class Guard, class Relock>
[[gnu::noinline]] void hold_again(std::optional<Guard>& guard, Relock& relock) {
    guard.reset();
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    guard.emplace(relock());
}

// One page. `relock` takes the screen and gives a guard that reads as a
// `const term::HeadlessScreen&` through `*`; the guard is dropped between
// chunks.
template <class Relock>
std::expected<proto::FindHistoryResult, proto::ControlError> find_history_page(
    const proto::FindHistoryParams& params, Relock&& relock) {
    using Clock = std::chrono::steady_clock;
    const auto needle = proto::FindNeedle::make(params.query);
    if (!needle)
        return std::unexpected(
            proto::ControlError(proto::ControlCode::invalid_params, std::string(needs_query_text)));
    const std::size_t max_matches = std::clamp<std::uint32_t>(params.max_matches, 1, max_matches_limit);
    const auto budget = std::chrono::milliseconds(std::clamp<std::uint32_t>(params.budget_ms, 1, max_budget_ms));
    const auto started = Clock::now();

    std::vector<Match> matches;
    std::optional<std::int64_t> next_before;
    std::int64_t scanned = 0;
    std::int64_t total = 0;

    std::optional<decltype(relock())> guard;
    guard.emplace(relock());
    const auto screen = [&]() -> const term::HeadlessScreen& { return **guard; };
    const auto width_changed = [&](const term::HeadlessScreen& held) {
        return params.cols && *params.cols != static_cast<std::int64_t>(held.cols());
    };
    if (width_changed(screen())) {
        return std::unexpected(proto::ControlError(proto::ControlCode::find_history_resized,
                                                   std::string(resized_text)));
    }
    auto origin = static_cast<std::int64_t>(screen().history_origin());
    total = static_cast<std::int64_t>(screen().total_rows());
    std::int64_t end = total;
    bool nothing = false;
    if (params.before_row) {
        end = *params.before_row - origin;
        if (end < 0) nothing = true;
        end = std::min(end, total);
    }
    while (!nothing && end > 0) {
        const std::size_t held = matches.size();
        const std::size_t allowed = max_matches - std::min(held, max_matches);
        std::vector<Match> found;
        const std::uint64_t stop = find_rows_before(screen(), static_cast<std::uint64_t>(end),
                                                    chunk_rows, *needle, allowed, found);
        // Rows become stable with the origin of the chunk that found them.
        for (Match& match : found) {
            match[0] += origin;
            matches.push_back(match);
        }
        scanned += end - static_cast<std::int64_t>(stop);
        if (stop == 0) break;
        const std::int64_t stable = origin + static_cast<std::int64_t>(stop);
        if (matches.size() >= max_matches || Clock::now() - started >= budget) {
            next_before = stable;
            break;
        }
        hold_again(guard, relock);
        if (width_changed(screen())) {
            return std::unexpected(proto::ControlError(proto::ControlCode::find_history_resized,
                                                       std::string(resized_text)));
        }
        origin = static_cast<std::int64_t>(screen().history_origin());
        total = static_cast<std::int64_t>(screen().total_rows());
        end = std::min(stable - origin, total);
    }
    proto::FindHistoryResult result;
    result.history_origin = static_cast<std::int64_t>(screen().history_origin());
    result.cols = static_cast<std::int64_t>(screen().cols());
    result.live_start_row = static_cast<std::int64_t>(screen().history_rows());
    result.total_rows = total;
    result.content_seq = screen().content_generation();
    result.matches = std::move(matches);
    result.next_before_row = next_before;
    result.scanned_rows = scanned;
    return result;
}

}  // namespace pemu::engine::find_history
