// Paging backwards through a live terminal's history for a phrase.

#include "pemu/engine/session/find_history.hpp"

#include <gtest/gtest.h>

#include <set>

#include "pemu/engine/session/session.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine {
namespace {

using find_history::find_history_page;
using find_history::Match;

// Runs one real shell session whose rows are known in advance, so that the tests can count matches
// exactly: fifty "match-N" rows, then "aaaa", then "end".
struct FindHistoryTest : ::testing::Test {
    test::TempDir dir{"pemu-find"};
    std::optional<Session> session;

    void SetUp() override {
        SessionSpec spec;
        spec.session_id = "s_00000000f1d0";
        // 50 numbered rows, one row of "aaaa", and the prompt-less end.
        spec.argv = {"/bin/sh", "-c",
                     "for i in $(seq 1 50); do echo match-$i; done; echo aaaa; echo end; exec sleep 600"};
        spec.env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}};
        spec.cwd = "/";
        spec.agent_id = "shell";
        spec.log_folder = dir / "logs";
        auto spawned = Session::spawn(spec, std::make_shared<const detect::ManifestEngine>());
        ASSERT_TRUE(spawned) << spawned.error().message;
        session.emplace(std::move(*spawned));
        // Output arrives in the session's own time. "end" is printed last, so once it is on the
        // screen the rows above it are there too and a search can't miss one.
        ASSERT_TRUE(test::eventually([&] {
            for (const auto& line : session->shared()->screen.lock()->lines()) {
                if (line == "end") return true;
            }
            return false;
        }));
    }

    // Takes the parameters by value and fills in the session id, so a test sets the rest. The
    // search gets a function that locks the screen, not a lock already held, so the test holds
    // nothing itself.
    std::expected<proto::FindHistoryResult, proto::ControlError> page(proto::FindHistoryParams params) {
        params.session_id = proto::SessionId{session->id()};
        return find_history_page(params, [&] { return session->shared()->screen.lock(); });
    }

    // Leaving before_row empty starts the search at the newest row; the paging test passes
    // next_before_row back in here.
    static proto::FindHistoryParams query(std::string text, std::uint32_t max_matches = 100,
                                          std::optional<std::int64_t> before = std::nullopt) {
        proto::FindHistoryParams params;
        params.query = std::move(text);
        params.max_matches = max_matches;
        params.budget_ms = 100;
        params.before_row = before;
        return params;
    }
};

TEST_F(FindHistoryTest, RefusalsComeBeforeAnySearch) {
    auto empty = page(query(""));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(),
              proto::ControlError(proto::ControlCode::invalid_params, "Find needs a query"));
    auto params = query("match");
    // The session is 80 columns wide, so 81 does not fit it. The same query with 80 passes below,
    // which shows that the refusal came from the width alone.
    params.cols = 81;
    auto resized = page(params);
    ASSERT_FALSE(resized);
    EXPECT_EQ(resized.error(), proto::ControlError(proto::ControlCode::find_history_resized,
                                                   "The terminal changed width; search again"));
    params.cols = 80;
    EXPECT_TRUE(page(params));
}

TEST_F(FindHistoryTest, MatchesDoNotOverlapAndCarryTheirColumns) {
    auto found = page(query("aa"));
    ASSERT_TRUE(found);
    ASSERT_EQ(found->matches.size(), 2U);
    // "aaaa" gives [0, 2) and [2, 4) on one row: the search resumes at the end of a match, so the
    // pair at column 1 is not reported.
    EXPECT_EQ(found->matches[0][0], found->matches[1][0]);
    EXPECT_EQ(found->matches[0][1], 0);
    EXPECT_EQ(found->matches[0][2], 2);
    EXPECT_EQ(found->matches[1][1], 2);
    EXPECT_EQ(found->matches[1][2], 4);
    // Smart case: a capital makes the search exact.
    auto exact = page(query("AA"));
    ASSERT_TRUE(exact);
    EXPECT_TRUE(exact->matches.empty());
}

TEST_F(FindHistoryTest, PagesContinueWhereTheyStoppedUntilTheOldestRow) {
    // maxMatches 0 counts as 1: every page holds one row's match.
    std::vector<Match> all;
    std::optional<std::int64_t> before;
    int pages = 0;
    for (;;) {
        auto found = page(query("match-", 0, before));
        ASSERT_TRUE(found);
        ASSERT_LE(found->matches.size(), 1U);
        all.insert(all.end(), found->matches.begin(), found->matches.end());
        ++pages;
        // A cursor that failed to move would page for ever; fifty pages of one match stay far
        // below this bound.
        ASSERT_LT(pages, 200);
        // No next row means that the oldest row has been searched; apart from a failed assertion
        // this is the way out of the loop.
        if (!found->next_before_row) break;
        before = found->next_before_row;
    }
    ASSERT_EQ(all.size(), 50U);
    // A set, so that a row reported by two pages would leave fewer than fifty entries.
    std::set<std::int64_t> rows;
    for (std::size_t i = 0; i < all.size(); ++i) {
        rows.insert(all[i][0]);
        if (i > 0) {
            EXPECT_LT(all[i][0], all[i - 1][0]);  // newest first
        }
    }
    EXPECT_EQ(rows.size(), 50U);

    // Below the oldest row there is nothing to search.
    auto below = page(query("match-", 10, -1));
    ASSERT_TRUE(below);
    EXPECT_TRUE(below->matches.empty());
    EXPECT_FALSE(below->next_before_row);
    EXPECT_EQ(below->scanned_rows, 0);
}

// The scan reads through packed history pages, letting the read cache go as
// it goes and after its last row, however the scan ends.
TEST(FindRowsBefore, ScansPackedHistoryAndLeaveNoPageUnpacked) {
    term::HeadlessScreen screen = term::HeadlessScreen::new_screen(80, 24);
    std::string out;
    for (int i = 0; i < 6000; ++i) out += "row " + std::to_string(i) + "\r\n";
    screen.feed(out);
    // A reference, so that the check after each scan sees the cache as that scan left it.
    const auto& cache = screen.screen().core().pages.read_cache;
    const std::uint64_t total = screen.total_rows();
    ASSERT_GT(screen.read_cache_stride(), 1u);
    const auto needle = proto::FindNeedle::make(std::string_view("row 1"));
    ASSERT_TRUE(needle);
    // The first budget exceeds the 1111 matches, so the scan runs to the oldest row; the second
    // ends it early, after three.
    for (const std::size_t budget : {std::size_t{100000}, std::size_t{3}}) {
        SCOPED_TRACE(budget);
        std::vector<Match> matches;
        find_history::find_rows_before(screen, total, total, *needle, budget, matches);
        EXPECT_FALSE(cache);
        // "row 1", "row 10" to "row 19", "row 100" to "row 199", "row 1000" to "row 1999".
        ASSERT_EQ(matches.size(), std::min<std::size_t>(budget, 1111));
        if (budget > 1111) {
            // Rows count from 0 and none of the 6000 were dropped, so "row 1" is at index 1;
            // newest first puts it last.
            EXPECT_EQ(matches.back()[0], 1);
        }
    }
}

}  // namespace
}  // namespace pemu::engine
