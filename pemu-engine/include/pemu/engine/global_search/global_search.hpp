#pragma once
// One search across the screens and scrollback of every live session,
// bounded by a small time budget: rows are searched newest first, sessions
// take turns of at most 2048 rows on a few short-lived worker threads, a
// session's screen is held for at most 128 rows at a time, and a search cut
// by the deadline answers a cursor per unfinished session from which a later
// request continues with the older rows. Rows are numbered stably (the
// history origin plus the retained row), so a cursor stays valid while the
// session prints and its oldest history is dropped.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pemu/proto/search/search.hpp"
#include "pemu/proto/session/session_record.hpp"
#include "pemu/term/headless/headless_screen.hpp"

namespace pemu::engine::global_search {

inline constexpr std::uint32_t max_budget_ms = 250;
inline constexpr std::uint32_t max_sessions = 64;
inline constexpr std::uint32_t max_lines_per_session = 8;
inline constexpr std::size_t max_workers = 6;
inline constexpr std::uint64_t rows_per_pass = 128;
inline constexpr std::uint64_t rows_per_turn = 2048;
inline constexpr std::size_t excerpt_chars = 240;
inline constexpr std::chrono::microseconds pause_between_passes{20};

// The words of a query, each its own needle, longest first; a row is a hit
// when every word occurs in it.
class LineSearch {
  public:
    // None when no word is left (an empty or blank query).
    static std::optional<LineSearch> make(std::string_view query);
    const std::vector<proto::FindNeedle>& words() const { return words_; }

  private:
    explicit LineSearch(std::vector<proto::FindNeedle> words) : words_(std::move(words)) {}
    std::vector<proto::FindNeedle> words_;
};

// One matching row: its text without trailing blanks, the merged character
// ranges of every word's occurrences, and its retained row index.
struct LineHit {
    std::u32string text;
    std::vector<std::array<std::uint32_t, 2>> ranges;
    std::uint64_t row = 0;
};

// Visits the retained rows below `end` (exclusive), newest first, at most
// `count` of them, stopping before a row once `limit` hits are held. Answers
// the last row visited, or the top row when none was.
std::uint64_t find_lines_before(const term::HeadlessScreen& screen, std::uint64_t end,
                                std::uint64_t count, const LineSearch& search, std::size_t limit,
                                std::vector<LineHit>& hits);

// A long line cut to 240 characters around its first range, with "…" at a
// cut end; ranges re-indexed to the excerpt.
proto::SearchLine excerpt(std::u32string_view chars,
                          const std::vector<std::array<std::uint32_t, 2>>& ranges,
                          std::optional<std::int64_t> row);

// What the search needs of one session: its screen, locked for one pass.
class SearchScreen {
  public:
    virtual ~SearchScreen() = default;
    virtual void with_screen(
        const std::function<void(const term::HeadlessScreen&)>& pass) const = 0;
    // A session on another machine: only its screen is known here.
    virtual bool remote() const = 0;
};

struct SearchSession {
    proto::SessionId id;
    std::shared_ptr<const SearchScreen> screen;
};

// The state of one session's scan between turns.
struct ScreenScan {
    std::optional<std::int64_t> cursor;    // stable row; older rows remain
    std::vector<proto::SearchLine> lines;  // newest first
    std::vector<proto::SearchLine> context;
    std::optional<LineSearch> search;
    std::size_t index = 0;
    std::uint64_t rows = 0;
    bool done = false;
};

// One turn of one scan: passes of at most 128 rows until the scan is done,
// 2048 rows were examined or the deadline passed.
void scan_turn(ScreenScan& scan, const SearchScreen& screen, std::string_view query,
               std::uint32_t lines_per_session, std::chrono::steady_clock::time_point deadline);

class TranscriptCache;

// The whole request; the agents' conversations come from `transcripts`
// when the request asks for them. Never fails.
proto::GlobalSearchResult search(const proto::GlobalSearchParams& params,
                                 const std::vector<SearchSession>& sessions,
                                 const std::vector<proto::SessionRecord>& records,
                                 TranscriptCache* transcripts = nullptr);

}  // namespace pemu::engine::global_search
