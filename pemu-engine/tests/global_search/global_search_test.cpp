/*
 * Checks line search over terminal text at three levels: cutting a long line to an excerpt,
 * finding the matching rows of one screen, and searching several sessions with caps, counts and
 * resume cursors. The tests feed plain text to in-memory screens, so the expected row numbers can
 * be counted from the first line fed. The row scan starts just below a given row, walks towards
 * older rows and returns the row it stopped at. A session search cut short is continued by copying
 * the cursors of its result into the parameters of the next call.
 */
#include "pemu/engine/global_search/global_search.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <set>
#include <string>

namespace pemu::engine::global_search {
namespace {

using Ranges = std::vector<std::array<std::uint32_t, 2>>;

// A search source backed by an in-memory screen of 80 columns and 24 rows. The remote flag changes
// nothing about the screen itself; it is what later makes a hit come back as screen_only.
class ScreenOf final : public SearchScreen {
  public:
    explicit ScreenOf(bool remote = false)
        : screen_(term::HeadlessScreen::new_screen(80, 24)), remote_(remote) {}
    void feed(std::string_view bytes) {
        std::lock_guard lock(mutex_);
        screen_.feed(bytes);
    }
    // Holds the lock for the whole pass, so a concurrent feed cannot change rows while they are
    // read. The mutex is not recursive: a pass that calls feed or with_screen on the same object
    // would break that rule.
    void with_screen(const std::function<void(const term::HeadlessScreen&)>& pass) const override {
        std::lock_guard lock(mutex_);
        pass(screen_);
    }
    bool remote() const override { return remote_; }
    // Takes no lock, unlike with_screen, so use it only while no other thread feeds this screen.
    const term::HeadlessScreen& screen() const { return screen_; }

  private:
    mutable std::mutex mutex_;
    term::HeadlessScreen screen_;
    bool remote_;
};

// Widens byte by byte without decoding UTF-8, which is right for ASCII only; text beyond ASCII is
// written as a U"" literal instead.
std::u32string chars(std::string_view ascii) { return std::u32string(ascii.begin(), ascii.end()); }

// "<prefix>N\r\n" for N in [from, to).
std::string numbered(std::string_view prefix, int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += std::string(prefix) + std::to_string(i) + "\r\n";
    return out;
}

proto::GlobalSearchParams params(std::string query, std::uint32_t sessions, std::uint32_t lines,
                                 std::uint32_t budget) {
    proto::GlobalSearchParams p;
    p.query = std::move(query);
    p.max_sessions = sessions;
    p.max_lines_per_session = lines;
    p.budget_ms = budget;
    return p;
}

// The 500-character cases show the window: up to 60 characters before the first match, 240 in
// total, plus an ellipsis at each cut end. For a match at 300 the window starts at 240, so the
// match moves to 300 - 240 + 1 = 61, the 1 being the leading ellipsis, and the text has 242
// characters. A match at 495 would run past the end, so the window slides back to 260 and the
// match lands on 236. The range {2, 3} then lies outside the window and is dropped.
TEST(GlobalSearchExcerpt, CutsLongLinesAroundTheFirstMatch) {
    const std::u32string long_line(500, U'x');
    const struct {
        const char* what;
        std::u32string line;
        Ranges ranges;
        std::string text_begin;
        std::size_t text_chars;
        Ranges expected;
    } cases[] = {
        {"short line stays whole", chars("abc needle"), {{4, 10}}, "abc needle", 10, {{4, 10}}},
        {"match at 300 of 500", long_line, {{300, 306}}, "\u2026x", 242, {{61, 67}}},
        {"match near the start", long_line, {{10, 12}}, "xx", 241, {{10, 12}}},
        {"match near the end", long_line, {{495, 500}, {2, 3}}, "\u2026x", 241, {{236, 241}}},
        {"no ranges", long_line, {}, "xx", 241, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const proto::SearchLine line = excerpt(c.line, c.ranges, 7);
        EXPECT_EQ(line.row, 7);
        EXPECT_EQ(line.text.rfind(c.text_begin, 0), 0u) << line.text.substr(0, 10);
        std::size_t count = 0;
        // UTF-8 continuation bytes have the form 10xxxxxx; skipping them counts characters, so the
        // three-byte ellipsis adds one.
        for (char b : line.text) count += (static_cast<unsigned char>(b) & 0xC0) != 0x80;
        EXPECT_EQ(count, c.text_chars);
        EXPECT_EQ(line.ranges, c.expected);
    }
    // Offsets count characters, not bytes.
    const std::u32string wide = U"\u00e9\u00e9 hit";
    // Each accented letter takes two bytes in UTF-8, so byte offsets would give {5, 8} here.
    EXPECT_EQ(excerpt(wide, {{3, 6}}, std::nullopt).ranges, (Ranges{{3, 6}}));
    EXPECT_EQ(excerpt(wide, {{3, 6}}, std::nullopt).row, std::nullopt);
}

// Words may occur in any order, and ranges come back in line order rather than query order: "build
// failed" on "failed: build" gives {0, 6} and then {8, 13}. A lower-case word matches either case,
// while "Build" skips the rows that have it in lower case.
TEST(GlobalSearchLines, EveryWordMustOccurAndRangesMerge) {
    EXPECT_FALSE(LineSearch::make(""));
    // The ideographic space U+3000 counts as white space too, so no word is left and no search is
    // made.
    EXPECT_FALSE(LineSearch::make(" \t\u3000"));
    EXPECT_EQ(LineSearch::make("build build")->words().size(), 1u);

    ScreenOf s;
    s.feed("failed: build\r\nbuild only\r\naaaa\r\nBuild failed\r\n");
    const struct {
        const char* query;
        std::vector<std::uint64_t> rows;  // newest first
        std::vector<Ranges> ranges;
    } cases[] = {
        {"build failed", {3, 0}, {{{0, 5}, {6, 12}}, {{0, 6}, {8, 13}}}},
        {"Build", {3}, {{{0, 5}}}},
        {"build", {3, 1, 0}, {{{0, 5}}, {{0, 5}}, {{8, 13}}}},
        {"aa", {2}, {{{0, 4}}}},  // two touching matches merge
        {"a aa", {2}, {{{0, 4}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto search = LineSearch::make(c.query);
        ASSERT_TRUE(search);
        std::vector<LineHit> hits;
        // The start row is exclusive: 4 begins at row 3, the last line fed. A return of 0 means no
        // older row is left.
        const std::uint64_t stop = find_lines_before(s.screen(), 4, 128, *search, 10, hits);
        EXPECT_EQ(stop, 0u);
        std::vector<std::uint64_t> rows;
        std::vector<Ranges> ranges;
        for (const auto& h : hits) {
            rows.push_back(h.row);
            ranges.push_back(h.ranges);
        }
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(ranges, c.ranges);
    }
    // The hit budget stops the scan before the next row.
    std::vector<LineHit> hits;
    // Row 3 is already reported when the budget of one hit runs out. Since a start row is
    // exclusive, passing the returned 3 back in would go on with row 2 and not repeat the hit.
    EXPECT_EQ(find_lines_before(s.screen(), 4, 128, *LineSearch::make("build"), 1, hits), 3u);
    EXPECT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].text, U"Build failed");
}

// The line scan reads through packed history pages, letting the read cache
// go as it goes and after its last row, however the scan ends.
TEST(GlobalSearchLines, ScansPackedHistoryAndLeaveNoPageUnpacked) {
    ScreenOf s;
    s.feed(numbered("row ", 0, 6000));
    const auto& cache = s.screen().screen().core().pages.read_cache;
    const std::uint64_t total = s.screen().total_rows();
    std::size_t with_one = 0;
    // The word "row" is in every line fed, so the digit 1 alone decides which lines match; this
    // counts them independently of the search.
    for (int i = 0; i < 6000; ++i) with_one += std::to_string(i).find('1') != std::string::npos;
    // The large budget lets the scan run to the oldest row, the small one ends it after three
    // hits; the cache must be released on both paths.
    for (const std::size_t budget : {std::size_t{100000}, std::size_t{3}}) {
        SCOPED_TRACE(budget);
        std::vector<LineHit> hits;
        find_lines_before(s.screen(), total, total, *LineSearch::make("1 row"), budget, hits);
        EXPECT_FALSE(cache);
        ASSERT_EQ(hits.size(), std::min(budget, with_one));
        if (budget > with_one) {
            // Row 0 holds "row 0", which has no 1, so the oldest match is row 1.
            EXPECT_EQ(hits.back().row, 1u);
        }
    }
}

// In the first session "top hit" is row 0, the ten numbered lines are rows 1 to 10, the three
// later hits rows 11 to 13 and "last" row 14. The context around row 13 is therefore rows 11 to
// 15.
TEST(GlobalSearch, HitsContextMoreAndSessionCaps) {
    auto a = std::make_shared<ScreenOf>();
    auto b = std::make_shared<ScreenOf>(true);
    auto c = std::make_shared<ScreenOf>();
    a->feed("top hit\r\n" + numbered("line ", 0, 10) +
            "hit one\r\nhit two\r\nhit three\r\nlast\r\n");
    b->feed("remote hit\r\n");
    c->feed("no match here\r\n");
    const std::vector<SearchSession> sessions = {
        {proto::SessionId{"a"}, a}, {proto::SessionId{"b"}, b}, {proto::SessionId{"c"}, c}};

    // With two lines per session, the first one stops after "hit three" and "hit two" and sets
    // more. The session without a match is counted as searched but adds no screen.
    const auto result = search(params("hit", 64, 2, 250), sessions, {});
    EXPECT_EQ(result.sessions_searched, 3u);
    ASSERT_EQ(result.screens.size(), 2u);
    const proto::ScreenHit& first = result.screens[0];
    EXPECT_EQ(first.session_id, proto::SessionId{"a"});
    ASSERT_EQ(first.lines.size(), 2u);
    EXPECT_EQ(first.lines[0].text, "hit three");
    EXPECT_EQ(first.lines[1].text, "hit two");
    EXPECT_TRUE(first.more);
    EXPECT_FALSE(first.screen_only);
    // Two rows above the newest hit and two below it (the second a blank
    // row of the screen).
    ASSERT_EQ(first.context.size(), 5u);
    EXPECT_EQ(first.context[0].text, "hit one");
    EXPECT_EQ(first.context[2].text, "hit three");
    EXPECT_EQ(first.context[2].ranges, (Ranges{{0, 3}}));
    EXPECT_EQ(first.context[3].text, "last");
    EXPECT_TRUE(first.context[3].ranges.empty());
    EXPECT_EQ(first.context[4].text, "");
    EXPECT_TRUE(result.screens[1].screen_only);
    EXPECT_FALSE(result.screens[1].more);
    EXPECT_TRUE(result.incomplete.resume.empty()) << "every scan finished";

    // maxSessions 0 counts as 1; the others still add their rows.
    const auto capped = search(params("hit", 0, 8, 250), sessions, {});
    // The session cap limits the hits returned, not the sessions read, which is why the row count
    // below covers all three screens.
    ASSERT_EQ(capped.screens.size(), 1u);
    EXPECT_EQ(capped.rows_scanned,
              a->screen().total_rows() + b->screen().total_rows() + c->screen().total_rows());
    EXPECT_LT(result.rows_scanned, capped.rows_scanned) << "a capped session stops early";
    EXPECT_EQ(capped.screens[0].lines.size(), 4u);  // "top hit" too: the whole history was read
    EXPECT_EQ(capped.screens[0].context.front().text, "hit one");

    // A hit on the oldest row: its context starts there.
    const auto oldest = search(params("top", 1, 1, 250), sessions, {});
    ASSERT_EQ(oldest.screens.size(), 1u);
    EXPECT_EQ(oldest.screens[0].context.front().text, "top hit");
    EXPECT_EQ(oldest.screens[0].lines[0].row, 0);

    // A blank query searches nothing.
    const auto blank = search(params(" ", 1, 1, 250), sessions, {});
    EXPECT_EQ(blank.sessions_searched, 0u);
    EXPECT_EQ(blank.rows_scanned, 0u);
}

// Asking for 100 sessions still yields 64 screens, in the order the sessions were listed; the 65th
// adds to the session and row counts only.
TEST(GlobalSearch, AtMost64SessionsGiveHitsAndTheRestStillCount) {
    std::vector<SearchSession> sessions;
    std::vector<std::shared_ptr<ScreenOf>> screens;
    for (int i = 0; i < 65; ++i) {
        auto screen = std::make_shared<ScreenOf>();
        screen->feed("hit " + std::to_string(i) + "\r\n");
        sessions.push_back({proto::SessionId{"s" + std::to_string(i)}, screen});
        screens.push_back(std::move(screen));
    }
    const auto result = search(params("hit", 100, 1, 250), sessions, {});
    EXPECT_EQ(result.sessions_searched, 65u);
    ASSERT_EQ(result.screens.size(), 64u);
    EXPECT_EQ(result.screens.front().session_id, proto::SessionId{"s0"});
    EXPECT_EQ(result.screens.back().session_id, proto::SessionId{"s63"});
    EXPECT_EQ(result.rows_scanned, 65u * screens.front()->screen().total_rows());
}

TEST(GlobalSearch, ResumeNamesOnlyListedSessions) {
    auto a = std::make_shared<ScreenOf>();
    a->feed("hit\r\n");
    const std::vector<SearchSession> sessions = {{proto::SessionId{"a"}, a}};
    auto p = params("hit", 4, 4, 250);
    p.transcripts = true;
    // A cursor for a session that is not listed is ignored rather than reported as an error. The
    // cursor 1 is exclusive, so the scan covers row 0 alone, where the hit is.
    p.resume = {{proto::SessionId{"gone"}, 5}, {proto::SessionId{"a"}, 1}};
    const auto result = search(p, sessions, {});
    EXPECT_EQ(result.sessions_searched, 1u);
    ASSERT_EQ(result.screens.size(), 1u);
    EXPECT_EQ(result.screens[0].lines[0].row, 0);
    EXPECT_TRUE(result.incomplete.resume.empty());

    // Cursors at either end of the number range: nothing below the oldest
    // row, everything below one past the newest.
    for (const std::int64_t far : {std::numeric_limits<std::int64_t>::min(), std::int64_t{0}}) {
        // Cursors are signed while row numbers are not, so the minimum must not wrap round to a
        // huge row and start a full scan.
        p.resume = {{proto::SessionId{"a"}, far}};
        const auto none = search(p, sessions, {});
        EXPECT_TRUE(none.screens.empty()) << far;
        EXPECT_EQ(none.rows_scanned, 0u);
        EXPECT_TRUE(none.incomplete.resume.empty());
    }
    p.resume = {{proto::SessionId{"a"}, std::numeric_limits<std::int64_t>::max()}};
    EXPECT_EQ(search(p, sessions, {}).screens.size(), 1u);
}

// A cut search resumed page by page reports every row once, while the
// session prints more and its oldest history is dropped meanwhile.
TEST(GlobalSearch, ResumingNeverRepeatsARowWhileHistoryIsDropped) {
    auto s = std::make_shared<ScreenOf>();
    std::string lines;
    for (int i = 0; i < 150000; ++i)
        lines += (i % 10000 == 5 ? "mark " : "row ") + std::to_string(i) + "\r\n";
    s->feed(lines);
    const std::vector<SearchSession> sessions = {{proto::SessionId{"s"}, s}};
    // The last argument, a budget of 1 ms, is what cuts the search into many pages.
    auto p = params("mark", 1, 8, 1);
    // A multiset keeps repeated rows, so comparing its size with that of a set reveals a row
    // reported twice.
    std::multiset<std::int64_t> rows;
    std::vector<std::string> texts;
    int pages = 0;
    // The bound only ends the test if the search never finishes; normally the loop leaves once no
    // cursor is returned.
    for (; pages < 100000; ++pages) {
        const auto result = search(p, sessions, {});
        for (const auto& hit : result.screens) {
            for (const auto& line : hit.lines) {
                rows.insert(*line.row);
                texts.push_back(line.text);
            }
        }
        if (result.incomplete.resume.empty()) break;
        // New output pushes the oldest rows out of the history.
        s->feed(numbered("more ", 0, 50));
        p.resume = result.incomplete.resume;
    }
    // The break skips the increment, so a value above 1 means at least three searches ran.
    EXPECT_GT(pages, 1);
    EXPECT_EQ(std::set<std::int64_t>(rows.begin(), rows.end()).size(), rows.size());
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "mark 140005");
    // Newest first, each mark once, down to the oldest one still retained
    // when the scan got there.
    EXPECT_GE(texts.size(), 2u);
    EXPECT_LE(texts.size(), 15u);
    for (std::size_t i = 1; i < texts.size(); ++i) {
        // Any skipped or repeated mark breaks this sequence. With 15 marks the last index is 14,
        // giving 140005 - 140000 = 5, so the unsigned subtraction does not wrap.
        EXPECT_EQ(texts[i], "mark " + std::to_string(140005 - 10000 * i));
    }
    EXPECT_GE(s->screen().history_origin(), 1u) << "history was dropped during the test";
}

}  // namespace
}  // namespace pemu::engine::global_search
