/*
 * Searches a screen's rows for a needle in one bounded batch, newest row first. It returns the
 * lowest row it read, which a caller can hand back as end to go on with older rows.
 */
#include "pemu/engine/session/find_history.hpp"

namespace pemu::engine::find_history {

std::uint64_t find_rows_before(const term::HeadlessScreen& screen, std::uint64_t end,
                               std::uint64_t count, const proto::FindNeedle& needle,
                               std::size_t max_matches, std::vector<Match>& out) {
    const std::uint64_t top = std::min(end, screen.total_rows());
    // Stops at row 0 when fewer than count rows remain: top 30 and count 100 give low 0, not a
    // wrapped number.
    const std::uint64_t low = top > count ? top - count : 0;
    const std::uint64_t history = screen.history_rows();
    std::vector<char32_t> chars;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> spans;
    std::uint64_t last = top;
    const std::size_t stride = screen.read_cache_stride();
    std::size_t since_release = 0;
    for (std::uint64_t row = top; row > low;) {
        // The limit is looked at between rows, so all matches of the last row go in and out can
        // end longer than max_matches.
        if (out.size() >= max_matches) break;
        --row;
        last = row;
        if (since_release == stride) {
            screen.release_history_read_cache();
            since_release = 0;
        }
        ++since_release;
        screen.row_chars(row, history, chars, spans);
        const std::u32string_view text(chars.data(), chars.size());
        needle.for_each_match(text, [&](std::size_t first, std::size_t after) {
            out.push_back(Match{static_cast<std::int64_t>(row), spans[first].first,
                                spans[after - 1].second});
        });
    }
    screen.release_history_read_cache();
    return last;
}

}  // namespace pemu::engine::find_history
