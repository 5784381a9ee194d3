// The grid mirror: its sequence rules and texts, all-or-nothing updates, and
// a screen rebuilt from the real codec's bytes against the screen itself.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "pemu/term/headless/grid_mirror.hpp"
#include "pemu/term/headless/headless_screen.hpp"

namespace pemu::term {
namespace {

using proto::ChangedRow;
using proto::GridCell;
using proto::GridUpdate;

// The largest sequence number, for the cases where adding one would wrap to 0.
constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

// A full update lists every row with `cols` default cells and no metadata. Any other update lists
// no rows, so the caller adds the ones it wants changed. The cursor position is left at its
// default.
GridUpdate blank(std::uint16_t cols, std::uint16_t rows, bool full) {
    GridUpdate u;
    u.cols = cols;
    u.rows = rows;
    u.full = full;
    u.cursor_visible = true;
    if (full) {
        for (std::uint16_t r = 0; r < rows; ++r) {
            u.changed_rows.push_back(ChangedRow{r, std::vector<GridCell>(cols), {}});
        }
    }
    return u;
}

// Only the first column gets `ch`; the other cells are default ones, because a changed row must
// carry the full width. `cols` must be at least 1. `row` is not checked, which lets a test build a
// row outside the grid.
GridUpdate one_row(std::uint16_t cols, std::uint16_t rows, std::uint16_t row, char32_t ch) {
    GridUpdate u = blank(cols, rows, false);
    std::vector<GridCell> cells(cols);
    cells[0].ch = static_cast<std::uint32_t>(ch);
    u.changed_rows.push_back(ChangedRow{row, cells, {}});
    return u;
}

// Everything a refused update must leave alone.
struct State {
    std::optional<std::uint64_t> sequence;
    std::vector<GridCell> cells;
    std::vector<proto::RowMetadata> metadata;
    std::uint16_t cols, rows;
    std::pair<std::uint16_t, std::uint16_t> cursor;
    MirrorModes modes;
    friend bool operator==(const State&, const State&) = default;
};
// The cells and metadata end up in vectors owned by the State, so it stays as it was while the
// mirror is updated and can be compared afterwards.
State state(const GridMirror& m) {
    return {m.sequence(), m.cells(), m.row_metadata(), m.cols(), m.rows(), m.cursor(), m.modes()};
}

TEST(MirrorError, TextsAndDebugForms) {
    struct Case {
        MirrorError error;
        const char* display;
        const char* debug;
    } cases[] = {
        {MirrorError::snapshot_required(), "a full terminal snapshot is required",
         "SnapshotRequired"},
        {MirrorError::sequence_gap(8, 9), "terminal sequence gap: expected 8, got 9",
         "SequenceGap { expected: 8, actual: 9 }"},
        {MirrorError::sequence_overflow(), "terminal sequence overflow", "SequenceOverflow"},
        {MirrorError::invalid_grid("cursor is outside the grid"),
         "invalid terminal grid: cursor is outside the grid",
         "InvalidGrid(\"cursor is outside the grid\")"},
    };
    // The display text is the message for a reader, while the debug form names the variant with
    // its fields and puts the grid message in quotes.
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

// Each case runs on a new mirror holding sequence 7 at 80 by 24, so the next plain delta must be 8
// and no case can depend on an earlier one.
TEST(GridMirror, RefusedUpdatesChangeNothing) {
    GridUpdate zero_cols = blank(0, 24, true);
    GridUpdate cursor_out = blank(80, 24, true);
    // Columns run from 0 to 79, so 80 is the first one outside.
    cursor_out.cursor_col = 80;
    GridUpdate short_row = blank(80, 24, true);
    // Rows 0 to 2 are valid here. A mirror that wrote rows while still checking would have
    // replaced them by the time it reached row 3.
    short_row.changed_rows[3].cells.resize(79);
    // Rows run from 0 to 23, so row 24 is one past the end.
    GridUpdate row_out = one_row(80, 24, 24, U'x');
    GridUpdate bad_meta = one_row(80, 24, 2, U'x');
    // The row's cells are valid and only the link's 90 lies past the 80 columns, so metadata has
    // to be checked before anything is written. The refusal uses the same text as a wrong width.
    bad_meta.changed_rows[0].metadata.links.push_back(proto::LinkSpan{5, 90, "http://x.test/"});
    // Both the dimension and the cursor fail: the first check wins.
    GridUpdate zero_and_cursor = blank(80, 0, true);
    zero_and_cursor.cursor_col = 99;

    // The calls capture the updates above by reference, so those must outlive the table. For a
    // resumed delta the expected number is the given base plus one: base 10 expects 11, and base 6
    // expects 7 although the mirror stands at 7.
    struct Case {
        const char* name;
        std::function<GridMirror::Result(GridMirror&)> call;
        const char* text;
    } cases[] = {
        {"zero columns", [&](GridMirror& m) { return m.apply_snapshot(9, zero_cols, {}); },
         "invalid terminal grid: dimensions must be non-zero"},
        {"dimensions before cursor",
         [&](GridMirror& m) { return m.apply_snapshot(9, zero_and_cursor, {}); },
         "invalid terminal grid: dimensions must be non-zero"},
        {"cursor at column 80", [&](GridMirror& m) { return m.apply_snapshot(9, cursor_out, {}); },
         "invalid terminal grid: cursor is outside the grid"},
        {"row of 79 cells", [&](GridMirror& m) { return m.apply_snapshot(9, short_row, {}); },
         "invalid terminal grid: changed row is outside the grid or has the wrong width"},
        {"row past the grid", [&](GridMirror& m) { return m.apply_delta(8, row_out, {}); },
         "invalid terminal grid: changed row is outside the grid or has the wrong width"},
        {"link past the row", [&](GridMirror& m) { return m.apply_delta(8, bad_meta, {}); },
         "invalid terminal grid: changed row is outside the grid or has the wrong width"},
        {"delta numbered 9", [&](GridMirror& m) { return m.apply_delta(9, one_row(80, 24, 1, U'x'), {}); },
         "terminal sequence gap: expected 8, got 9"},
        {"delta of another size",
         [&](GridMirror& m) { return m.apply_delta(8, one_row(100, 30, 1, U'x'), {}); },
         "a full terminal snapshot is required"},
        {"full update as a delta", [&](GridMirror& m) { return m.apply_delta(8, blank(80, 24, true), {}); },
         "a full terminal snapshot is required"},
        {"delta as a snapshot", [&](GridMirror& m) { return m.apply_snapshot(8, one_row(80, 24, 1, U'x'), {}); },
         "a full terminal snapshot is required"},
        {"resumed from 10 to 10",
         [&](GridMirror& m) { return m.apply_resumed_delta(10, 10, one_row(80, 24, 1, U'x'), {}); },
         "terminal sequence gap: expected 11, got 10"},
        {"resumed from another base",
         [&](GridMirror& m) { return m.apply_resumed_delta(6, 12, one_row(80, 24, 1, U'x'), {}); },
         "terminal sequence gap: expected 7, got 12"},
        {"resumed full update",
         [&](GridMirror& m) { return m.apply_resumed_delta(7, 12, blank(80, 24, true), {}); },
         "a full terminal snapshot is required"},
    };
    for (const Case& c : cases) {
        GridMirror m;
        GridUpdate start = blank(80, 24, true);
        // The mark sits in a row that the blank snapshots would overwrite, so a partly applied one
        // shows up as a lost mark.
        start.changed_rows[0].cells[0].ch = U'$';
        // These modes differ from the default ones passed by the refused calls, so modes stored
        // too early would be noticed.
        ASSERT_TRUE(m.apply_snapshot(7, start, MirrorModes{1, 1, 0, 1}));
        const State before = state(m);
        auto r = c.call(m);
        // The test has to stop here on success, because a successful result has no error to read
        // below.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().display(), c.text) << c.name;
        EXPECT_EQ(state(m), before) << c.name;
    }
}

TEST(GridMirror, SequenceRules) {
    GridMirror m;
    // An empty mirror has no grid to change, so both kinds of delta ask for a snapshot, even when
    // the number could pass for a first one.
    EXPECT_EQ(m.apply_delta(1, one_row(80, 24, 0, U'a'), {}).error(),
              MirrorError::snapshot_required());
    EXPECT_EQ(m.apply_resumed_delta(1, 2, one_row(80, 24, 0, U'a'), {}).error(),
              MirrorError::snapshot_required());
    // Without a snapshot there is nothing to send or to digest, and both calls return an empty
    // result.
    EXPECT_FALSE(m.full_update());
    EXPECT_FALSE(m.row_digests({}));

    ASSERT_TRUE(m.apply_snapshot(7, blank(80, 24, true), {}));
    // A delta must be numbered exactly one above the current sequence, here 8 after 7. Its modes
    // replace the stored ones.
    ASSERT_TRUE(m.apply_delta(8, one_row(80, 24, 2, U'b'), MirrorModes{3, 1, 1, 1}));
    EXPECT_EQ(m.sequence(), 8u);
    EXPECT_EQ(m.modes(), (MirrorModes{3, 1, 1, 1}));
    // Cells are stored row after row, so row 2 starts at index 160.
    EXPECT_EQ(m.cells()[2 * 80].ch, U'b');

    // A snapshot may move the sequence back.
    ASSERT_TRUE(m.apply_snapshot(3, blank(80, 24, true), {}));
    EXPECT_EQ(m.sequence(), 3u);
    // The snapshot replaced the row written by the delta, so the letter is gone.
    EXPECT_EQ(m.cells()[2 * 80].ch, U' ');

    ASSERT_TRUE(m.apply_snapshot(10, blank(80, 24, true), {}));
    // A resumed delta covers several steps at once: its base must be the current 10, and the
    // mirror then stands at 15, not 11.
    ASSERT_TRUE(m.apply_resumed_delta(10, 15, one_row(80, 24, 5, U'c'), {}));
    EXPECT_EQ(m.sequence(), 15u);
    EXPECT_EQ(m.cells()[5 * 80].ch, U'c');

    // No number follows the maximum, so even 0, the wrapped value, must be refused.
    ASSERT_TRUE(m.apply_snapshot(max_u64, blank(80, 24, true), {}));
    EXPECT_EQ(m.apply_delta(0, one_row(80, 24, 0, U'a'), {}).error().display(),
              "terminal sequence overflow");
    // Here the expected number stays at the maximum instead of wrapping, and the answer is a gap
    // rather than the overflow a plain delta reports.
    EXPECT_EQ(m.apply_resumed_delta(max_u64, max_u64, one_row(80, 24, 0, U'a'), {}).error(),
              MirrorError::sequence_gap(max_u64, max_u64));
}

TEST(GridMirror, MetadataFollowsRowsAndSnapshotsClearIt) {
    GridMirror m;
    GridUpdate start = blank(10, 3, true);
    start.history = proto::GridHistory{4, 40};
    // The link is on row 1, so the first delta below can leave that row out and the second can
    // replace it.
    start.changed_rows[1].metadata.links.push_back(proto::LinkSpan{0, 3, "http://a.test/"});
    ASSERT_TRUE(m.apply_snapshot(1, start, {}));
    EXPECT_EQ(m.row_metadata()[1].links.size(), 1u);
    EXPECT_EQ(m.history(), (proto::GridHistory{4, 40}));

    // A delta without the row keeps its annotations; without history clears it.
    ASSERT_TRUE(m.apply_delta(2, one_row(10, 3, 0, U'x'), {}));
    EXPECT_EQ(m.row_metadata()[1].links.size(), 1u);
    EXPECT_FALSE(m.history());
    // A delta of the row replaces them.
    ASSERT_TRUE(m.apply_delta(3, one_row(10, 3, 1, U'y'), {}));
    EXPECT_TRUE(m.row_metadata()[1].empty());

    // A snapshot of another size resizes and empties everything.
    GridUpdate bigger = blank(12, 5, true);
    bigger.changed_rows.resize(2);  // rows 2 to 4 start blank
    ASSERT_TRUE(m.apply_snapshot(9, bigger, {}));
    // 12 columns by 5 rows make 60 cells. The snapshot lists two rows, yet the cells and the
    // metadata still cover all five.
    EXPECT_EQ(m.cells().size(), 60u);
    EXPECT_EQ(m.row_metadata().size(), 5u);
}

// Carries cells, metadata, cursor and history through full_update() into a second mirror. The
// sequence and modes are not taken from the update, so they are passed to apply_snapshot
// separately.
TEST(GridMirror, FullUpdateRebuildsAnEqualMirror) {
    GridMirror a;
    GridUpdate start = blank(20, 4, true);
    start.cursor_shape = 2;
    start.cursor_steady = true;
    start.cursor_col = 3;
    start.cursor_row = 2;
    start.history = proto::GridHistory{0, 7};
    ASSERT_TRUE(a.apply_snapshot(1, start, {}));
    GridUpdate delta = one_row(20, 4, 3, U'q');
    // The bytes are a combining acute accent attached to column 0, which the text of the row must
    // show right after the q.
    delta.changed_rows[0].metadata.graphemes.push_back(proto::GraphemeEntry{0, "\xcc\x81"});
    delta.changed_rows[0].metadata.styles.push_back(
        proto::StyleSpan{0, 4, proto::UnderlineKind::curly, 0x02000009u, false});
    // Column 19 of row 3 is the last cell of the 20 by 4 grid, the furthest position a cursor may
    // take.
    delta.cursor_col = 19;
    delta.cursor_row = 3;
    ASSERT_TRUE(a.apply_delta(2, delta, {}));

    auto full = a.full_update();
    ASSERT_TRUE(full);
    // The flag matters because apply_snapshot refuses an update that is not full.
    EXPECT_TRUE(full->full);
    ASSERT_EQ(full->changed_rows.size(), 4u);
    GridMirror b;
    ASSERT_TRUE(b.apply_snapshot(2, *full, {}));
    EXPECT_EQ(b.cells(), a.cells());
    EXPECT_EQ(b.row_metadata(), a.row_metadata());
    EXPECT_EQ(b.cursor(), a.cursor());
    EXPECT_EQ(b.cursor_style(), a.cursor_style());
    EXPECT_EQ(b.history(), a.history());
    // The row is 20 cells wide, so this also shows that trailing blanks are left out of the text.
    EXPECT_EQ(b.lines()[3], "q\xcc\x81");
}

TEST(GridMirror, RowDigestsFollowTheirRows) {
    GridMirror m;
    ASSERT_TRUE(m.apply_snapshot(1, blank(8, 3, true), {}));
    proto::GridDigestKey key{};
    key[0] = 7;
    auto before = m.row_digests(key);
    ASSERT_TRUE(before);
    ASSERT_EQ(before->size(), 3u);
    // Same cells, same digest: the row's position does not enter it.
    EXPECT_EQ((*before)[0], (*before)[2]);
    // Only row 1 changes, so its digest must differ while those of rows 0 and 2 stay as they were
    // under the same key.
    ASSERT_TRUE(m.apply_delta(2, one_row(8, 3, 1, U'z'), {}));
    auto after = m.row_digests(key);
    EXPECT_EQ((*after)[0], (*before)[0]);
    EXPECT_NE((*after)[1], (*before)[1]);
    EXPECT_EQ((*after)[2], (*before)[2]);
    // Asking again with the same key and unchanged cells gives the same digests.
    EXPECT_EQ(*after, *m.row_digests(key));
}

// What a styled viewer must see: links, clusters, underline styles and
// colours, wide characters, scrolling and a cleared screen.
const char* const kOutput[] = {
    "plain text\r\n",
    "\x1b[1;31mred bold\x1b[0m and \x1b[48;2;10;20;30mdirect\x1b[0m\r\n",
    "\x1b]8;;http://example.test/a\x1b\\a link\x1b]8;;\x1b\\ after\r\n",
    "wide \xe4\xb8\xad\xe6\x96\x87 and e\xcc\x81 cluster\r\n",
    "\x1b[4:3m\x1b[58;5;9mcurly\x1b[0m \x1b[53mover\x1b[0m\r\n",
    "\x1b[2 q",
    "line\r\nline\r\nline\r\nline\r\nline\r\nline\r\nline\r\nscrolled\r\n",
    "\x1b[3;5Hx\x1b[K",
    "\x1b[2J\x1b[Hcleared\r\n",
};

// After each chunk the screen's update goes through the encoder and decoder into the mirror, which
// is then compared with a full snapshot that never passed through the codec. Each variant starts
// with a new screen and mirror.
TEST(GridMirror, RebuildsTheScreenFromEncodedUpdates) {
    struct Variant {
        const char* name;
        bool styles;
        bool history;
    } variants[] = {{"no styles", false, false}, {"styles", true, false}, {"styles and history", true, true}};
    for (const Variant& v : variants) {
        HeadlessScreen screen = HeadlessScreen::new_screen(40, 8);
        GridMirror mirror;
        std::uint64_t sequence = 0;
        // A failed assertion in here leaves only this lambda, and the test goes on to the
        // comparisons.
        auto publish = [&] {
            const GridUpdate update = screen.grid_update(false);
            auto bytes = update.encode_with(v.styles, v.history);
            ASSERT_TRUE(bytes) << bytes.error().display();
            auto decoded = GridUpdate::decode(*bytes);
            ASSERT_TRUE(decoded) << decoded.error().display();
            // The first update gets number 1 and each later one is one higher, as apply_delta
            // demands.
            ++sequence;
            // The screen decides whether an update is full, and the decoded flag picks the
            // matching call, since each refuses the other kind.
            auto r = decoded->full ? mirror.apply_snapshot(sequence, *decoded, {})
                                   : mirror.apply_delta(sequence, *decoded, {});
            ASSERT_TRUE(r) << v.name << ": " << r.error().display();
        };
        // This first update has to be full, because an empty mirror refuses deltas.
        publish();
        for (const char* chunk : kOutput) {
            screen.feed(chunk);
            publish();
            const GridUpdate snap = screen.full_snapshot();
            // The sizes must agree before the row pointers below are formed, or they could run
            // past the mirror's cells.
            ASSERT_EQ(mirror.cells().size(), std::size_t{snap.cols} * snap.rows);
            for (const ChangedRow& r : snap.changed_rows) {
                const auto* row = mirror.cells().data() + std::size_t{r.row} * snap.cols;
                EXPECT_TRUE(std::equal(r.cells.begin(), r.cells.end(), row))
                    << v.name << " row " << r.row << " after " << chunk;
                const proto::RowMetadata& got = mirror.row_metadata()[r.row];
                EXPECT_EQ(got.links, r.metadata.links) << v.name << " row " << r.row;
                EXPECT_EQ(got.graphemes, r.metadata.graphemes) << v.name << " row " << r.row;
                // An encoding without styles does not carry them, so there is nothing to compare
                // in that variant.
                if (v.styles) {
                    EXPECT_EQ(got.styles, r.metadata.styles) << v.name << " row " << r.row;
                }
            }
            const auto lines = mirror.lines();
            for (std::size_t row = 0; row < lines.size(); ++row) {
                EXPECT_EQ(lines[row], screen.row_text(row)) << v.name << " row " << row;
            }
            EXPECT_EQ(mirror.cursor(), std::make_pair(snap.cursor_col, snap.cursor_row));
            // History arrives only when it was encoded and the screen has some to report.
            EXPECT_EQ(mirror.history().has_value(), v.history && snap.history.has_value());
            if (v.styles) {
                EXPECT_EQ(mirror.cursor_style(), (MirrorCursorStyle{snap.cursor_steady, snap.cursor_shape}));
            }
        }
        // The last chunk clears the screen and moves the cursor home before printing, so its text
        // must be on the first row.
        EXPECT_EQ(mirror.lines().front(), "cleared");
    }
}

}  // namespace
}  // namespace pemu::term
