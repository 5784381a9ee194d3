/*
 * Checks the JSON form of the search requests and results: what the readers accept, which error
 * they give and at which column, and which members the writers leave out. Fixed rows cover the
 * reading rules and a few literal texts cover the writing. Generated records, drawn from one
 * seeded engine, then go through table::expect_round_trip with odd strings and extreme numbers.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "pemu/json/json.hpp"
#include "pemu/proto/search/search.hpp"
#include "record_table.hpp"

namespace pemu::proto {
namespace search_records_test {
namespace {

using table::row;

// A default stands in for an absent member only: "screens" may be missing, but an explicit null is
// refused, while a null "cols" is taken as absent and not written back. Records may also come as
// arrays in member order. In FindHistoryParams the third and fourth places are optional, so
// ["s","q"] passes over both and fails at the fifth, which is why the error says length 4 and not
// 2.
TEST(SearchParams, ReadByTheirRules) {
    // Where a row has two errors, the first is for JSON text and ends in a position, the second
    // for an already parsed value, which has none. A missing field is reported at the closing
    // brace, column 13 for {"query":"q"}, and a bad number at its last digit. The two can differ
    // in kind: in the last row the text fails at "query", which comes first, but the parsed object
    // at "budgetMs", which sorts first.
    static const table::Case cases[] = {
        row<GlobalSearchParams>("only query", R"({"query":"q"})", "error: missing field `maxSessions` at line 1 column 13",
                                "error: missing field `maxSessions`"),
        row<GlobalSearchParams>("defaults", R"({"query":"q","maxSessions":5,"maxLinesPerSession":100,"budgetMs":250})",
                                R"({"query":"q","maxSessions":5,"maxLinesPerSession":100,"budgetMs":250,)"
                                R"("screens":true,"transcripts":false,"resume":[]})"),
        row<GlobalSearchParams>("array", R"(["q",5,100,250])",
                                R"({"query":"q","maxSessions":5,"maxLinesPerSession":100,"budgetMs":250,)"
                                R"("screens":true,"transcripts":false,"resume":[]})"),
        row<GlobalSearchParams>("short array", R"(["q",5,100])",
                                "error: invalid length 3, expected struct GlobalSearchParams with 7 elements at line 1 column 11",
                                "error: invalid length 3, expected struct GlobalSearchParams with 7 elements"),
        row<GlobalSearchParams>("screens null",
                                R"({"query":"q","maxSessions":5,"maxLinesPerSession":1,"budgetMs":2,"screens":null})",
                                "error: invalid type: null, expected a boolean at line 1 column 79",
                                "error: invalid type: null, expected a boolean"),
        row<GlobalSearchParams>("resume null",
                                R"({"query":"q","maxSessions":5,"maxLinesPerSession":1,"budgetMs":2,"resume":null})",
                                "error: invalid type: null, expected a sequence at line 1 column 78",
                                "error: invalid type: null, expected a sequence"),
        row<GlobalSearchParams>("resume cursors",
                                R"({"query":"q","maxSessions":5,"maxLinesPerSession":1,"budgetMs":2,"resume":[["s",-3]]})",
                                R"({"query":"q","maxSessions":5,"maxLinesPerSession":1,"budgetMs":2,)"
                                R"("screens":true,"transcripts":false,"resume":[{"sessionID":"s","beforeRow":-3}]})"),
        row<SearchCursor>("no beforeRow", R"({"sessionID":"s"})", "error: missing field `beforeRow` at line 1 column 17",
                          "error: missing field `beforeRow`"),
        row<FindHistoryParams>("no rows", R"({"sessionID":"s","query":"q","maxMatches":10,"budgetMs":50,"cols":null})",
                               R"({"sessionID":"s","query":"q","maxMatches":10,"budgetMs":50})"),
        row<FindHistoryParams>("short array", R"(["s","q"])",
                               "error: invalid length 4, expected struct FindHistoryParams with 6 elements at line 1 column 9",
                               "error: invalid length 4, expected struct FindHistoryParams with 6 elements"),
        row<FindHistoryParams>("full array", R"(["s","q",null,80,10,50])",
                               R"({"sessionID":"s","query":"q","cols":80,"maxMatches":10,"budgetMs":50})"),
        row<FindHistoryParams>("maxMatches -1", R"({"sessionID":"s","query":"q","maxMatches":-1,"budgetMs":50})",
                               "error: invalid value: integer `-1`, expected u32 at line 1 column 44",
                               "error: invalid value: integer `-1`, expected u32"),
        row<FindHistoryParams>("budgetMs too wide", R"({"sessionID":"s","query":"q","maxMatches":1,"budgetMs":4294967296})",
                               "error: invalid value: integer `4294967296`, expected u32 at line 1 column 65",
                               "error: invalid value: integer `4294967296`, expected u32"),
        row<FindHistoryParams>("no maxMatches", R"({"sessionID":"s","query":"q","budgetMs":50})",
                               "error: missing field `maxMatches` at line 1 column 43",
                               "error: missing field `maxMatches`"),
        row<FindHistoryParams>("a parsed object is read in key order",
                               R"({"sessionID":"s","query":5,"maxMatches":1,"budgetMs":-1})",
                               "error: invalid type: integer `5`, expected a string at line 1 column 26",
                               "error: invalid value: integer `-1`, expected u32"),
    };
    table::run(cases);
}

// Unset optionals and the empty ranges and cursor lists are dropped, but a zero count and an empty
// "matches" are still written. Going through write_value puts the keys in sorted order.
TEST(SearchResults, LeaveOutWhatIsEmpty) {
    EXPECT_EQ(record::write_text(SearchLine{std::nullopt, "t", {}}), R"({"text":"t"})");
    EXPECT_EQ(record::write_text(SearchIncomplete{{}, 0}), R"({"transcriptsPending":0})");
    FindHistoryResult page{0, 80, 10, 34, 7, {}, std::nullopt, 34};
    EXPECT_EQ(json::to_text(record::write_value(page)),
              R"({"cols":80,"contentSeq":7,"historyOrigin":0,"liveStartRow":10,"matches":[],"scannedRows":34,"totalRows":34})");
}

TEST(SearchResults, GeneratedResultsWriteBackByteForByte) {
    // The fixed seed gives the same records on each run. The engine runs on through all rounds, so
    // one added or removed draw changes everything generated after it.
    std::mt19937 engine(44);
    // The engine's own result type may be wider than 32 bits, and braced initializers refuse to
    // narrow, hence the cast.
    auto rng = [&] { return static_cast<std::uint32_t>(engine()); };
    auto coin = [&] { return rng() % 2 == 0; };
    auto text = [&] {
        // The quote and the backslash need escaping in JSON, and the accented letter takes two
        // bytes; zero pieces give an empty string.
        static const char* const pieces[] = {"a", "\xC3\xA9", "\"", "\\", " "};
        std::string s;
        for (unsigned n = rng() % 4; n > 0; --n) s += pieces[rng() % 5];
        return s;
    };
    // Half the values are the lowest 64-bit integer; the others run from -2^30 to just under 3 *
    // 2^30, so both signs occur and some do not fit in 32 signed bits.
    auto i64 = [&] { return coin() ? static_cast<std::int64_t>(rng()) - (1 << 30) : std::numeric_limits<std::int64_t>::min(); };
    auto line = [&] {
        // Braced initializers are evaluated left to right, which keeps the order of the draws
        // fixed; function arguments would not promise that.
        SearchLine l{coin() ? std::optional<std::int64_t>(i64()) : std::nullopt, text(), {}};
        for (unsigned n = rng() % 3; n > 0; --n) l.ranges.push_back({rng(), rng()});
        return l;
    };
    auto cursors = [&] {
        std::vector<SearchCursor> c;
        for (unsigned n = rng() % 3; n > 0; --n) c.push_back(SearchCursor{SessionId{text()}, i64()});
        return c;
    };
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        GlobalSearchResult r;
        for (unsigned n = rng() % 3; n > 0; --n) {
            ScreenHit h{SessionId{text()}, {}, {}, coin(), coin()};
            for (unsigned k = rng() % 3; k > 0; --k) h.lines.push_back(line());
            for (unsigned k = rng() % 3; k > 0; --k) h.context.push_back(line());
            r.screens.push_back(h);
        }
        for (unsigned n = rng() % 3; n > 0; --n) {
            SearchLine ex = line();
            ex.row.reset();
            r.conversations.push_back(ConversationHit{SessionId{text()}, coin() ? "user" : "agent", ex, rng(), rng()});
        }
        r.incomplete = SearchIncomplete{cursors(), rng()};
        r.sessions_searched = rng();
        // The largest unsigned 64-bit value is lost if a number passes through a double or a
        // signed integer on its way.
        r.rows_scanned = coin() ? std::numeric_limits<std::uint64_t>::max() : rng();
        r.elapsed_ms = rng();
        table::expect_round_trip(r);

        FindHistoryResult page{i64(), i64(), i64(), i64(), rng(), {}, std::nullopt, i64()};
        for (unsigned n = rng() % 3; n > 0; --n) page.matches.push_back({i64(), i64(), i64()});
        if (coin()) page.next_before_row = i64();
        table::expect_round_trip(page);

        GlobalSearchParams p{text(), rng(), rng(), rng(), coin(), coin(), cursors()};
        table::expect_round_trip(p);
        // Both optionals start unset and are each filled about half the time, so the record is
        // tried with and without them.
        FindHistoryParams f{SessionId{text()}, text(), std::nullopt, std::nullopt, rng(), rng()};
        if (coin()) f.before_row = i64();
        if (coin()) f.cols = i64();
        table::expect_round_trip(f);
    }
}

}  // namespace
}  // namespace search_records_test
}  // namespace pemu::proto
