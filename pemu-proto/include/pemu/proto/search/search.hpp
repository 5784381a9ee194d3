#pragma once
// Searching terminal output: the find-in-history page of one session, the
// global search over every session (and, on request, agent conversations),
// and the matcher both use. Sessions are named by "sessionID"; rows are
// stable rows (history origin plus absolute row), which do not move when old
// history is evicted.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/proto/core/wire.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {

// The characters of a query and whether case matters, fixed when built:
// "smart case", a query holding an upper-case letter matches exactly, any
// other query matches in any case.
class FindNeedle {
 public:
    // None for an empty query. Bytes that are not UTF-8 count as U+FFFD.
    static std::optional<FindNeedle> make(std::string_view query);
    static std::optional<FindNeedle> make(std::u32string chars);

    const std::u32string& chars() const { return chars_; }
    bool case_sensitive() const { return case_sensitive_; }
    std::size_t size() const { return chars_.size(); }

    // Calls `on_match(start, end)` for each match in `haystack`, left to
    // right; matches never overlap.
    template <class F>
    void for_each_match(std::u32string_view haystack, F&& on_match) const;

 private:
    FindNeedle(std::u32string chars, bool case_sensitive)
        : chars_(std::move(chars)), case_sensitive_(case_sensitive) {}
    std::u32string chars_;
    bool case_sensitive_ = false;
};

// Compares the first min(a, b) characters one against one: exactly, or with
// ASCII letters folded and any other character by its full lower-case
// mapping compared whole (so "ss" never equals U+00DF).
bool chars_equal(std::u32string_view a, std::u32string_view b, bool case_sensitive);

template <class F>
void FindNeedle::for_each_match(std::u32string_view haystack, F&& on_match) const {
    const std::size_t m = chars_.size();
    const std::size_t n = haystack.size();
    if (m == 0 || n < m) return;
    std::size_t i = 0;
    while (i + m <= n) {
        if (chars_equal(haystack.substr(i, m), chars_, case_sensitive_)) {
            on_match(i, i + m);
            i += m;
        } else {
            ++i;
        }
    }
}

struct FindHistoryParams {
    SessionId session_id;
    std::string query;  // as sent, not trimmed
    std::optional<std::int64_t> before_row;  // none: from the newest row
    std::optional<std::int64_t> cols;  // the width of the client's earlier pages
    std::uint32_t max_matches = 0;
    std::uint32_t budget_ms = 0;

    friend bool operator==(const FindHistoryParams&, const FindHistoryParams&) = default;
};
PEMU_RECORD(FindHistoryParams);

struct FindHistoryResult {
    std::int64_t history_origin = 0;
    std::int64_t cols = 0;
    std::int64_t live_start_row = 0;
    std::int64_t total_rows = 0;
    std::uint64_t content_seq = 0;
    std::vector<std::array<std::int64_t, 3>> matches;  // [stable row, first column, end column]
    std::optional<std::int64_t> next_before_row;  // none: the oldest row was reached
    std::int64_t scanned_rows = 0;

    friend bool operator==(const FindHistoryResult&, const FindHistoryResult&) = default;
};
PEMU_RECORD(FindHistoryResult);

// Where a session's scan stopped: its next row is below `before_row`.
struct SearchCursor {
    SessionId session_id;
    std::int64_t before_row = 0;

    friend bool operator==(const SearchCursor&, const SearchCursor&) = default;
};
PEMU_RECORD(SearchCursor);

struct GlobalSearchParams {
    std::string query;  // whitespace-separated words, all must match
    std::uint32_t max_sessions = 0;
    std::uint32_t max_lines_per_session = 0;
    std::uint32_t budget_ms = 0;
    bool screens = true;
    bool transcripts = false;  // ignored with `resume`
    std::vector<SearchCursor> resume;  // empty: a new search

    friend bool operator==(const GlobalSearchParams&, const GlobalSearchParams&) = default;
};
PEMU_RECORD(GlobalSearchParams);

struct SearchLine {
    std::optional<std::int64_t> row;  // none for a conversation excerpt
    std::string text;
    std::vector<std::array<std::uint32_t, 2>> ranges;  // [start, end) character offsets

    friend bool operator==(const SearchLine&, const SearchLine&) = default;
};
PEMU_RECORD(SearchLine);

struct ScreenHit {
    SessionId session_id;
    std::vector<SearchLine> lines;
    std::vector<SearchLine> context;  // around the newest match
    bool more = false;
    bool screen_only = false;

    friend bool operator==(const ScreenHit&, const ScreenHit&) = default;
};
PEMU_RECORD(ScreenHit);

struct ConversationHit {
    SessionId session_id;
    std::string role;  // "user" or "agent"
    SearchLine excerpt;
    std::uint32_t messages_ago = 0;
    std::uint32_t more = 0;

    friend bool operator==(const ConversationHit&, const ConversationHit&) = default;
};
PEMU_RECORD(ConversationHit);

struct SearchIncomplete {
    std::vector<SearchCursor> resume;
    std::uint32_t transcripts_pending = 0;

    friend bool operator==(const SearchIncomplete&, const SearchIncomplete&) = default;
};
PEMU_RECORD(SearchIncomplete);

struct GlobalSearchResult {
    std::vector<ScreenHit> screens;
    std::vector<ConversationHit> conversations;
    SearchIncomplete incomplete;
    std::uint32_t sessions_searched = 0;
    std::uint64_t rows_scanned = 0;
    std::uint32_t elapsed_ms = 0;

    friend bool operator==(const GlobalSearchResult&, const GlobalSearchResult&) = default;
};
PEMU_RECORD(GlobalSearchResult);

}  // namespace pemu::proto
