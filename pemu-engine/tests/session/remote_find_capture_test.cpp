// The find capture of a remote session, read from a stand-in host that keeps
// rows and answers pages of them, faithfully or not.

#include "pemu/engine/session/remote_find_capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pemu/wire/grid.hpp"

namespace remote_find_capture_test {

using namespace pemu::engine;
using pemu::proto::GridCell;
using pemu::proto::GridRowCodec;
using pemu::proto::ReadScrollbackCellsResult;

// A host with `total` rows of `cols` cells whose live screen starts at
// `live_start`; row r holds the character 'a' + r % 26 in every cell.
struct StandInHost {
    // Tests fill these fields with designated initialisers, which must follow the declaration
    // order; moving a field breaks them.
    std::uint64_t total = 0;
    std::uint64_t live_start = 0;
    std::int64_t cols = 80;
    std::uint64_t content_seq = 7;
    bool silent = false;               // no page is answered, not even the probe
    // Faults, each applied to pages after the probe.
    bool fail_pages = false;
    std::int64_t shift_first = 0;      // answer a page starting elsewhere
    std::int64_t other_cols = 0;       // answer with another column count
    bool narrow_row = false;           // one row with a cell fewer
    bool garbage = false;              // rows that do not decode
    bool short_metadata_after = false; // pages after the first lack metadata
    std::uint64_t max_page = 1024;     // the host answers at most this many rows
    // Every request as (first, count), refused ones included. It also steers the host: while it is
    // empty, the next request counts as the probe.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> asked{};

    // Answers one request and applies the faults chosen above. Since the first call ever made is
    // taken for the probe, a host serves one capture; a second one would meet the faults at once.
    std::optional<ReadScrollbackCellsResult> page(std::uint64_t first, std::uint64_t count) {
        const bool probe = asked.empty();
        // Logged after `probe` is worked out and before any return, so the size already counts
        // this request further down.
        asked.emplace_back(first, count);
        if (silent || (!probe && fail_pages)) return std::nullopt;
        ReadScrollbackCellsResult out;
        // Just the reported number changes; the rows built below keep their true width.
        out.cols = (!probe && other_cols != 0) ? other_cols : cols;
        out.total_rows = static_cast<std::int64_t>(total);
        out.live_start_row = static_cast<std::int64_t>(live_start);
        out.content_seq = content_seq;
        // The end is capped by the count asked, by max_page and by the total. With 700 rows and a
        // max_page of 300, a request for 400 rows from 300 ends at 600.
        const std::uint64_t end = std::min(total, first + std::min(count, max_page));
        std::vector<std::vector<GridCell>> rows;
        for (std::uint64_t r = first; r < end; ++r) {
            GridCell cell;
            cell.ch = static_cast<std::uint32_t>('a' + r % 26);
            // One row per page is enough, and the others keep the full width, so each row has to
            // be checked.
            const bool narrow = !probe && narrow_row && r == first;
            rows.emplace_back(static_cast<std::size_t>(cols) - (narrow ? 1 : 0), cell);
            out.metadata.emplace_back();
        }
        // The probe makes the size 1 and the first page 2, so this starts with the second page,
        // leaving it one entry short of its rows.
        if (!probe && short_metadata_after && asked.size() > 2) out.metadata.pop_back();
        // The shift is in the label alone; the cells are still those of the rows asked for.
        out.first_row = static_cast<std::int64_t>(first) + (probe ? 0 : shift_first);
        out.row_count = static_cast<std::int64_t>(rows.size());
        if (!probe && garbage) {
            // The row count, first row and columns stay correct, so decoding is the step that has
            // to notice.
            out.payload = {0xff, 0xff, 0xff, 0xff};
        } else {
            out.payload = std::move(*GridRowCodec::encode_rows(rows));
        }
        return out;
    }
    RemoteRowPager pager() {
        // The pager holds a pointer to this host, which must outlive it and stay in place; the
        // requests land in this object's `asked`.
        return [this](std::uint64_t first, std::uint64_t count) { return page(first, count); };
    }
};

TEST(RemoteFindCapture, ReadsTheWindowInPagesAndFillsTheCapture) {
    // 200 columns allow 800 rows: the oldest 1,200 of 2,000 stay on the host.
    StandInHost host{.total = 2000, .live_start = 1950, .cols = 200};
    auto got = capture_remote_rows(host.pager());
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(host.asked.size(), 2u);
    // The probe asks for a single row, since its purpose is to learn the totals and the width from
    // which the window is worked out.
    EXPECT_EQ(host.asked[0], (std::pair<std::uint64_t, std::uint64_t>{0, 1}));
    EXPECT_EQ(host.asked[1], (std::pair<std::uint64_t, std::uint64_t>{1200, 800}));
    EXPECT_EQ(got->cells.first_row, 1200);
    EXPECT_EQ(got->cells.row_count, 800);
    EXPECT_EQ(got->cells.total_rows, 2000);
    EXPECT_EQ(got->cells.live_start_row, 1950);
    EXPECT_EQ(got->cells.cols, 200);
    EXPECT_EQ(got->cells.content_seq, 7u);
    EXPECT_EQ(got->cells.metadata.size(), 800u);
    // 2000 rows less the 1950 before the live screen.
    EXPECT_EQ(got->visible_rows, 50u);
    EXPECT_TRUE(got->partial);
    auto rows = GridRowCodec::decode_rows(got->cells.payload, 800);
    ASSERT_TRUE(rows);
    // 1200 % 26 is 4, so the first row holds 'e'; the last, 1999 % 26 = 23, holds 'x'. Checking
    // both ends shows that the window is neither shifted nor cut.
    EXPECT_EQ((*rows)[0][0].ch, static_cast<std::uint32_t>('a' + 1200 % 26));
    EXPECT_EQ((*rows)[799][199].ch, static_cast<std::uint32_t>('a' + 1999 % 26));
}

TEST(RemoteFindCapture, NarrowTerminalsAreReadInPagesOfAtMost1024Rows) {
    // 8 columns allow 8,192 rows, which take eight pages.
    StandInHost host{.total = 10000, .live_start = 9976, .cols = 8};
    auto got = capture_remote_rows(host.pager());
    ASSERT_TRUE(got) << got.error().message;
    // The probe and eight pages of 1024.
    ASSERT_EQ(host.asked.size(), 9u);
    for (std::size_t i = 1; i < host.asked.size(); ++i) {
        // Pages must join without gap or overlap: the first starts at 1808, the eighth at 1808 + 7
        // * 1024 = 8976 and ends at 10000.
        EXPECT_EQ(host.asked[i].first, 10000 - 8192 + (i - 1) * 1024);
        EXPECT_EQ(host.asked[i].second, 1024u);
    }
    EXPECT_EQ(got->cells.row_count, 8192);
    EXPECT_EQ(got->cells.first_row, 10000 - 8192);
}

TEST(RemoteFindCapture, AShortHistoryIsCapturedWholeAndNotPartial) {
    StandInHost host{.total = 30, .live_start = 6, .cols = 80};
    auto got = capture_remote_rows(host.pager());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->cells.first_row, 0);
    EXPECT_EQ(got->cells.row_count, 30);
    // All 30 rows fit, so nothing older is left behind on the host.
    EXPECT_FALSE(got->partial);
    EXPECT_EQ(got->visible_rows, 24u);
}

TEST(RemoteFindCapture, PagesShorterThanAskedAreFollowedUp) {
    // The host gives 300 rows however many are asked, so each further request has to start where
    // the rows received end: at 0, 300 and 600.
    StandInHost host{.total = 700, .live_start = 676, .cols = 100, .max_page = 300};
    auto got = capture_remote_rows(host.pager());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(host.asked.size(), 4u);  // probe, 300, 300, 100
    EXPECT_EQ(got->cells.row_count, 700);
}

TEST(RemoteFindCapture, MetadataIsDroppedOnceAPageLacksIt) {
    StandInHost host{.total = 3000, .live_start = 2976, .cols = 40, .short_metadata_after = true};
    auto got = capture_remote_rows(host.pager());
    ASSERT_TRUE(got) << got.error().message;
    // Lacking metadata costs no rows: all three pages, of 1024, 1024 and 952 rows, are kept.
    EXPECT_EQ(got->cells.row_count, 3000);
    // The complete metadata of the first page goes too; a partial list would no longer match the
    // rows one to one.
    EXPECT_TRUE(got->cells.metadata.empty());
}

TEST(RemoteFindCapture, EveryFaultOfTheHostIsRefusedWithItsReason) {
    struct Case {
        const char* what;
        StandInHost host;
        std::string_view text;
    };
    // Each entry sets one fault on a host that is otherwise small enough to capture. In the too
    // large case, 900 live rows of 400 columns make 360,000 cells, while the 800 rows allowed at
    // 200 columns make 160,000.
    std::vector<Case> cases = {
        {"no answer to the probe", {.total = 100, .silent = true}, remote_capture_unavailable_text},
        {"a page fails", {.total = 100, .live_start = 76, .fail_pages = true}, remote_capture_unavailable_text},
        {"no columns", {.total = 100, .live_start = 76, .cols = 0}, remote_capture_width_text},
        {"the live screen is too large", {.total = 1000, .live_start = 100, .cols = 400}, "This terminal is too large for a retained search view"},
        {"a page starts elsewhere", {.total = 100, .live_start = 76, .shift_first = 1}, remote_capture_changed_text},
        {"the columns changed", {.total = 100, .live_start = 76, .other_cols = 81}, remote_capture_changed_text},
        {"rows that do not decode", {.total = 100, .live_start = 76, .garbage = true}, remote_capture_cells_text},
        {"a row of another width", {.total = 100, .live_start = 76, .narrow_row = true}, remote_capture_row_width_text},
        {"printing faster than it is read", {.total = 100, .live_start = 76, .cols = 200, .max_page = 5}, remote_capture_too_fast_text},
    };
    // Taken by reference and not const, because the pager writes to the log of this very host,
    // which is checked below.
    for (auto& c : cases) {
        auto got = capture_remote_rows(c.host.pager());
        ASSERT_FALSE(got) << c.what;
        // The code is the same for every fault, so the message is what tells them apart.
        EXPECT_EQ(got.error().code, "find_capture_unavailable") << c.what;
        EXPECT_EQ(got.error().message, c.text) << c.what;
        // At most the probe and 16 pages. With five rows a page, 100 rows would take 20 pages, so
        // that capture has to give up before it is complete.
        EXPECT_LE(c.host.asked.size(), 17u) << c.what;
    }
}

}  // namespace remote_find_capture_test
