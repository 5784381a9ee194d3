// The search and find records and the matcher.

#include "pemu/proto/search/search.hpp"

#include "pemu/platform/utf8.hpp"
#include "pemu/proto/core/unicode.hpp"

namespace pemu::proto {

namespace {

// Answers for ASCII without a table lookup, and skips the lookup below 0xC0 because Unicode has no
// upper-case letters from 0x80 to 0xBF.
bool is_upper(char32_t c) {
    if (c >= U'A' && c <= U'Z') return true;
    return c >= 0xC0 && unicode::is_uppercase(c);
}

// Compares one scalar with one scalar, so a single ß cannot match the two letters ss. The tables
// are used as soon as one side is not ASCII, because such a scalar can lower to an ASCII letter:
// Unicode maps the Kelvin sign U+212A to k.
bool char_equal_folded(char32_t a, char32_t b) {
    if (a == b) return true;
    if (a < 0x80 && b < 0x80) {
        // Adding 0x20 turns A (0x41) into a (0x61). Characters outside A to Z are returned as they
        // are, so digits and punctuation match only themselves.
        auto fold = [](char32_t c) { return c >= U'A' && c <= U'Z' ? c + 0x20 : c; };
        return fold(a) == fold(b);
    }
    return unicode::lower_scalar(a) == unicode::lower_scalar(b);
}

}  // namespace

std::optional<FindNeedle> FindNeedle::make(std::u32string chars) {
    // An empty needle would match at every position, so none is made and callers must handle the
    // missing value.
    if (chars.empty()) return std::nullopt;
    // One upper-case letter anywhere makes the whole needle case-sensitive: "error" is marked
    // insensitive, "Error" sensitive.
    bool sensitive = false;
    for (char32_t c : chars) sensitive = sensitive || is_upper(c);
    return FindNeedle(std::move(chars), sensitive);
}

std::optional<FindNeedle> FindNeedle::make(std::string_view query) {
    std::u32string chars;
    for (std::size_t i = 0; i < query.size();) {
        const platform::utf8::Decoded d = platform::utf8::decode(query, i);
        // Invalid input becomes U+FFFD instead of failing the query, so "a", a stray 0xFF byte and
        // "b" give three scalars.
        chars.push_back(d.kind == platform::utf8::Decoded::Valid ? d.scalar : U'\uFFFD');
        // The decoder must report at least one byte even for invalid input, or this loop would not
        // end.
        i += d.length;
    }
    return make(std::move(chars));
}

// Compares only as far as the shorter text, so "ab" equals "abc" and an empty text equals
// anything. Callers that need full equality have to compare the lengths themselves.
bool chars_equal(std::u32string_view a, std::u32string_view b, bool case_sensitive) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (case_sensitive ? a[i] != b[i] : !char_equal_folded(a[i], b[i])) return false;
    }
    return true;
}

PEMU_RECORD(FindHistoryParams) {
    using P = FindHistoryParams;
    // A worked case of stable rows: with an origin of 1000, absolute row 20 is stable row 1020.
    // After five old rows are evicted the origin is 1005 and the same line is absolute row 15,
    // still 1020. maxMatches is not a hard cap, since a page ends at a row boundary: with 100, a
    // row that lifts the count from 98 to 103 ends the page with 103 matches.
    static const record::RecordDesc d = record::Record<P>("FindHistoryParams")
                                            .description(
                                                "`session.find_history`: one bounded page of a search over everything a\n"
                                                "local terminal retains, walking from `before_row` toward older output.\n"
                                                "\n"
                                                "Rows are *stable*: `history_origin + absolute row`, where an absolute row\n"
                                                "counts from the oldest row the terminal still holds. Output that evicts\n"
                                                "old history shifts absolute rows but not stable ones, so a client can\n"
                                                "resume a search, or jump to a match, after the terminal has moved on.")
                                            .field("sessionID", &P::session_id)
                                            .field("query", &P::query)
                                            .field("beforeRow", &P::before_row, record::may_end)
                                            .describe("Stable row to search below (exclusive). Absent: from the newest row,\n"
                                                      "the visible screen included.")
                                            .field("cols", &P::cols, record::may_end)
                                            .describe("Width the client's earlier pages were searched at. A different width\n"
                                                      "means history reflowed, and the request fails with\n"
                                                      "`find_history_resized` instead of mixing two layouts.")
                                            .field("maxMatches", &P::max_matches)
                                            .describe("The page ends at the first row boundary at or past this many matches.")
                                            .field("budgetMs", &P::budget_ms)
                                            .describe("The page ends after about this much scanning (milliseconds).");
    return d;
}

// Holds what the next page needs: nextBeforeRow goes back as beforeRow, and cols goes back as cols
// so that a changed width is noticed.
PEMU_RECORD(FindHistoryResult) {
    using R = FindHistoryResult;
    static const record::RecordDesc d = record::Record<R>("FindHistoryResult")
                                            .field("historyOrigin", &R::history_origin)
                                            .field("cols", &R::cols)
                                            .field("liveStartRow", &R::live_start_row)
                                            .field("totalRows", &R::total_rows)
                                            .field("contentSeq", &R::content_seq)
                                            .field("matches", &R::matches)
                                            .field("nextBeforeRow", &R::next_before_row)
                                            .field("scannedRows", &R::scanned_rows);
    return d;
}

// The row itself is excluded: a cursor at 500 continues with row 499 and older ones.
PEMU_RECORD(SearchCursor) {
    static const record::RecordDesc d = record::Record<SearchCursor>("SearchCursor")
                                            .description("Where a session's scan stopped: its next row to search is below\n"
                                                         "`before_row` (a stable row, exclusive).")
                                            .field("sessionID", &SearchCursor::session_id)
                                            .field("beforeRow", &SearchCursor::before_row);
    return d;
}

PEMU_RECORD(GlobalSearchParams) {
    using P = GlobalSearchParams;
    // A missing screens, transcripts or resume reads as its default, while the query and the three
    // limits carry no such flag. To go on after a partial reply, a client sends the resume list
    // from SearchIncomplete back as resume.
    static const record::RecordDesc d =
        record::Record<P>("GlobalSearchParams")
            .field("query", &P::query)
            .describe(
                "Whitespace-separated words, all of which must match. An empty query\n"
                "searches nothing but still warms the transcript cache when\n"
                "`transcripts` is set, so the first real query does not pay for it.")
            .field("maxSessions", &P::max_sessions)
            .describe("Sessions with screen hits to return (most recent output first).")
            .field("maxLinesPerSession", &P::max_lines_per_session)
            .describe("Matching lines per session, newest first.")
            .field("budgetMs", &P::budget_ms)
            .describe(
                "The scan stops after about this long; what it did not reach is\n"
                "reported in [`GlobalSearchResult::incomplete`].")
            .field("screens", &P::screens, record::defaulted)
            .describe(
                "Search terminal screens and history. Off for a request that only\n"
                "re-reads conversations once the transcript cache has caught up.")
            .field("transcripts", &P::transcripts, record::defaulted)
            .describe(
                "Also search Claude Code and Codex conversations. Ignored with\n"
                "`resume`: a continuation covers screens only.")
            .field("resume", &P::resume, record::defaulted)
            .describe(
                "Continue an earlier reply's search: only these sessions, each below\n"
                "its row. Empty: a new search from every session's newest row.")
            .no_schema_default();
    return d;
}

// row may be absent and ranges is left out when empty, so a line with neither is reduced to its
// text.
PEMU_RECORD(SearchLine) {
    static const record::RecordDesc d =
        record::Record<SearchLine>("SearchLine")
            .field("row", &SearchLine::row, record::may_end)
            .field("text", &SearchLine::text)
            .field("ranges", &SearchLine::ranges, record::defaulted | record::when_non_empty);
    return d;
}

// The key is sessionID with a capital D here and in the other search records, whereas ScheduleRun
// uses sessionId. These are different JSON keys and cannot be exchanged.
PEMU_RECORD(ScreenHit) {
    static const record::RecordDesc d = record::Record<ScreenHit>("ScreenHit")
                                            .field("sessionID", &ScreenHit::session_id)
                                            .field("lines", &ScreenHit::lines)
                                            .field("context", &ScreenHit::context)
                                            .field("more", &ScreenHit::more)
                                            .field("screenOnly", &ScreenHit::screen_only);
    return d;
}

PEMU_RECORD(ConversationHit) {
    using H = ConversationHit;
    static const record::RecordDesc d = record::Record<H>("ConversationHit")
                                            .field("sessionID", &H::session_id)
                                            .field("role", &H::role)
                                            .field("excerpt", &H::excerpt)
                                            .field("messagesAgo", &H::messages_ago)
                                            .field("more", &H::more);
    return d;
}

// resume is omitted when empty, which means no session is left to continue, while
// transcriptsPending has no write condition and reports on conversations separately.
PEMU_RECORD(SearchIncomplete) {
    static const record::RecordDesc d =
        record::Record<SearchIncomplete>("SearchIncomplete")
            .field("resume", &SearchIncomplete::resume, record::defaulted | record::when_non_empty)
            .field("transcriptsPending", &SearchIncomplete::transcripts_pending);
    return d;
}

// incomplete has no presence flag, so a client learns whether the search finished from its
// contents, not from whether the key exists.
PEMU_RECORD(GlobalSearchResult) {
    using R = GlobalSearchResult;
    static const record::RecordDesc d = record::Record<R>("GlobalSearchResult")
                                            .field("screens", &R::screens)
                                            .field("conversations", &R::conversations)
                                            .field("incomplete", &R::incomplete)
                                            .field("sessionsSearched", &R::sessions_searched)
                                            .field("rowsScanned", &R::rows_scanned)
                                            .field("elapsedMs", &R::elapsed_ms);
    return d;
}

}  // namespace pemu::proto
