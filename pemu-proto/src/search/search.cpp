// The search and find records and the matcher.

#include "pemu/proto/search/search.hpp"

#include "pemu/platform/utf8.hpp"
#include "pemu/proto/core/unicode.hpp"

namespace pemu::proto {

namespace {

bool is_upper(char32_t c) {
    if (c >= U'A' && c <= U'Z') return true;
    return c >= 0xC0 && unicode::is_uppercase(c);
}

bool char_equal_folded(char32_t a, char32_t b) {
    if (a == b) return true;
    if (a < 0x80 && b < 0x80) {
        auto fold = [](char32_t c) { return c >= U'A' && c <= U'Z' ? c + 0x20 : c; };
        return fold(a) == fold(b);
    }
    return unicode::lower_scalar(a) == unicode::lower_scalar(b);
}

}  // namespace

std::optional<FindNeedle> FindNeedle::make(std::u32string chars) {
    if (chars.empty()) return std::nullopt;
    bool sensitive = false;
    for (char32_t c : chars) sensitive = sensitive || is_upper(c);
    return FindNeedle(std::move(chars), sensitive);
}

std::optional<FindNeedle> FindNeedle::make(std::string_view query) {
    std::u32string chars;
    for (std::size_t i = 0; i < query.size();) {
        const platform::utf8::Decoded d = platform::utf8::decode(query, i);
        chars.push_back(d.kind == platform::utf8::Decoded::Valid ? d.scalar : U'\uFFFD');
        i += d.length;
    }
    return make(std::move(chars));
}

bool chars_equal(std::u32string_view a, std::u32string_view b, bool case_sensitive) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (case_sensitive ? a[i] != b[i] : !char_equal_folded(a[i], b[i])) return false;
    }
    return true;
}

PEMU_RECORD(FindHistoryParams) {
    using P = FindHistoryParams;
    static const record::RecordDesc d = record::Record<P>("FindHistoryParams")
                                            .field("sessionID", &P::session_id)
                                            .field("query", &P::query)
                                            .field("beforeRow", &P::before_row, record::may_end)
                                            .field("cols", &P::cols, record::may_end)
                                            .field("maxMatches", &P::max_matches)
                                            .field("budgetMs", &P::budget_ms);
    return d;
}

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

PEMU_RECORD(SearchCursor) {
    static const record::RecordDesc d = record::Record<SearchCursor>("SearchCursor")
                                            .field("sessionID", &SearchCursor::session_id)
                                            .field("beforeRow", &SearchCursor::before_row);
    return d;
}

PEMU_RECORD(GlobalSearchParams) {
    using P = GlobalSearchParams;
    static const record::RecordDesc d = record::Record<P>("GlobalSearchParams")
                                            .field("query", &P::query)
                                            .field("maxSessions", &P::max_sessions)
                                            .field("maxLinesPerSession", &P::max_lines_per_session)
                                            .field("budgetMs", &P::budget_ms)
                                            .field("screens", &P::screens, record::defaulted)
                                            .field("transcripts", &P::transcripts, record::defaulted)
                                            .field("resume", &P::resume, record::defaulted);
    return d;
}

PEMU_RECORD(SearchLine) {
    static const record::RecordDesc d =
        record::Record<SearchLine>("SearchLine")
            .field("row", &SearchLine::row, record::may_end)
            .field("text", &SearchLine::text)
            .field("ranges", &SearchLine::ranges, record::defaulted | record::when_non_empty);
    return d;
}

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

PEMU_RECORD(SearchIncomplete) {
    static const record::RecordDesc d =
        record::Record<SearchIncomplete>("SearchIncomplete")
            .field("resume", &SearchIncomplete::resume, record::defaulted | record::when_non_empty)
            .field("transcriptsPending", &SearchIncomplete::transcripts_pending);
    return d;
}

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
