// The run conversions against the obvious field-by-field forms: the codec
// turns runs into cells and back with shuffles where the processor has
// them, and must give exactly what these slow versions give.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pemu/wire/grid.hpp"

namespace pemu::proto {
namespace grid_runs_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put_be(Bytes& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes reference_encode(const std::vector<GridCell>& cells) {
    Bytes body;
    std::size_t runs = 0;
    for (std::size_t i = 0; i < cells.size(); ++runs) {
        std::size_t j = i + 1;
        while (j < cells.size() && cells[j] == cells[i]) ++j;
        put_be(body, j - i, 2);
        put_be(body, cells[i].ch, 4);
        put_be(body, cells[i].fg.word(), 4);
        put_be(body, cells[i].bg.word(), 4);
        put_be(body, cells[i].flags, 2);
        i = j;
    }
    Bytes out;
    put_be(out, runs, 2);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::uint32_t get_be(const std::uint8_t* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

std::vector<GridCell> reference_decode(const Bytes& row) {
    std::vector<GridCell> cells;
    const std::size_t runs = get_be(row.data(), 2);
    for (std::size_t r = 0; r < runs; ++r) {
        const std::uint8_t* p = row.data() + 2 + r * 16;
        const GridCell c{get_be(p + 2, 4), GridColor::from_word(get_be(p + 6, 4)),
                         GridColor::from_word(get_be(p + 10, 4)),
                         static_cast<std::uint16_t>(get_be(p + 14, 2)), 0};
        cells.insert(cells.end(), get_be(p, 2), c);
    }
    return cells;
}

GridColor any_color(std::mt19937& rng) {
    return GridColor::from_word(static_cast<std::uint32_t>(rng()));
}

TEST(GridRuns, EncodeMatchesTheFieldByFieldForm) {
    std::mt19937 rng(19);
    for (int round = 0; round < 300; ++round) {
        // Widths around the stack buffer and block sizes, runs short and long.
        const std::size_t widths[] = {0, 1, 2, 80, 255, 256, 257, 511, 512, 600, 3000};
        const std::size_t width = widths[static_cast<std::size_t>(round) % std::size(widths)];
        std::vector<GridCell> cells(width);
        const GridCell palette[] = {
            GridCell{}, GridCell{'x', GridColor::indexed(3), GridColor::direct(1, 2, 3), 0x0101, 0},
            GridCell{0x1F600, any_color(rng), any_color(rng), 0x7C00, 0}};
        for (std::size_t c = 0; c < width;) {
            const std::size_t n =
                std::min<std::size_t>(width - c, rng() % 4 == 0 ? rng() % 700 + 1 : 1);
            const GridCell cell =
                rng() % 2 ? palette[rng() % 3]
                          : GridCell{static_cast<std::uint32_t>(rng()), any_color(rng),
                                     any_color(rng), static_cast<std::uint16_t>(rng()), 0};
            std::fill_n(cells.begin() + static_cast<std::ptrdiff_t>(c), n, cell);
            c += n;
        }
        Bytes got;
        ASSERT_TRUE(GridRowCodec::append_row(got, cells));
        const Bytes want = reference_encode(cells);
        ASSERT_EQ(got, want) << "width " << width;

        // The same row inside an update, where it is written another way.
        GridUpdate u;
        u.cols = static_cast<std::uint16_t>(width);
        u.rows = 2;
        u.changed_rows = {{1, cells, {}}, {0, cells, {}}};
        auto bytes = u.encode_with(true, false);
        ASSERT_TRUE(bytes);
        Bytes expected = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
        expected[0] = static_cast<std::uint8_t>(width >> 8);
        expected[1] = static_cast<std::uint8_t>(width);
        expected[3] = 2;
        for (std::uint64_t index : {1u, 0u}) {
            put_be(expected, index, 2);
            expected.insert(expected.end(), want.begin(), want.end());
        }
        ASSERT_EQ(*bytes, expected) << "width " << width;
    }
}

TEST(GridRuns, DecodeMatchesTheFieldByFieldForm) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        const std::size_t runs = rng() % 3 == 0 ? rng() % 400 : rng() % 20;
        Bytes row;
        put_be(row, runs, 2);
        for (std::size_t r = 0; r < runs; ++r) {
            // Zero-length runs, single cells and runs past the block size;
            // colour words in every form, canonical or not.
            const std::uint32_t pick = rng() % 8;
            const std::size_t n = pick == 0 ? 0 : pick < 6 ? 1 : rng() % 600;
            put_be(row, n, 2);
            for (int w = 0; w < 3; ++w) {
                std::uint32_t word = static_cast<std::uint32_t>(rng());
                if (w > 0 && rng() % 2)
                    word = (word & 0x00FFFFFFu) | (static_cast<std::uint32_t>(rng() % 5) << 24);
                put_be(row, word, 4);
            }
            put_be(row, rng() & 0xFFFF, 2);
        }
        const std::vector<GridCell> want = reference_decode(row);
        if (want.size() > max_row_cells) continue;
        auto got = GridRowCodec::decode_rows(row, 1);
        ASSERT_TRUE(got) << got.error().debug();
        ASSERT_EQ((*got)[0], want) << "round " << round;
        for (const GridCell& c : (*got)[0]) ASSERT_EQ(c.reserved, 0);
    }
}

TEST(GridRuns, RefusedRowsNameTheRunThatOverflowed) {
    // Runs of 40,000 and 30,000 cells after one of 0: the second passes the
    // row width, and nothing past it is expanded.
    Bytes row;
    put_be(row, 3, 2);
    for (std::size_t n : {0u, 40000u, 30000u}) {
        put_be(row, n, 2);
        put_be(row, 'a', 4);
        put_be(row, 0, 4);
        put_be(row, 0x01000000, 4);
        put_be(row, 0, 2);
    }
    auto got = GridRowCodec::decode_rows(row, 1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              GridCodecError::with_count(GridCodecError::Kind::DecodedRowTooLong, 70000));
}

// GridUpdate::apply as described, cell by cell.
void reference_apply(const GridUpdate& u, std::vector<GridCell>& grid) {
    const std::size_t width = u.cols;
    if (u.full || grid.size() != width * u.rows) grid.assign(width * u.rows, GridCell{});
    for (const ChangedRow& r : u.changed_rows) {
        if (r.row >= u.rows) continue;
        for (std::size_t c = 0; c < width; ++c) {
            grid[r.row * width + c] = c < r.cells.size() ? r.cells[c] : GridCell{};
        }
    }
}

GridCell any_cell(std::mt19937& rng) {
    return GridCell{static_cast<std::uint32_t>(rng()), any_color(rng), any_color(rng),
                    static_cast<std::uint16_t>(rng()), 0};
}

// One run of `n` cells, its colour words in any form, canonical or not.
void put_run(Bytes& out, std::mt19937& rng, std::size_t n) {
    put_be(out, n, 2);
    for (int w = 0; w < 3; ++w) {
        std::uint32_t word = static_cast<std::uint32_t>(rng());
        if (w > 0 && rng() % 2)
            word = (word & 0x00FFFFFFu) | (static_cast<std::uint32_t>(rng() % 5) << 24);
        put_be(out, word, 4);
    }
    put_be(out, rng() & 0xFFFF, 2);
}

// An update of `cols` × `rows` as bytes: rows named in any order, twice,
// or past the last row; rows shorter and longer than `cols`, with empty
// runs and runs that cross the row's end; sometimes history and an empty
// annotation block after them.
Bytes random_update(std::mt19937& rng, std::uint16_t cols, std::uint16_t rows) {
    Bytes b;
    put_be(b, cols, 2);
    put_be(b, rows, 2);
    put_be(b, rng() & 0xFFFFFFFF, 4);  // the cursor
    const bool history = rng() % 3 == 0;
    const bool block = rng() % 3 == 0;
    b.push_back(static_cast<std::uint8_t>((rng() % 2 ? 0x02 : 0) | (history ? 0x40 : 0) |
                                          (block ? 0x04 : 0)));
    const std::size_t count = rng() % (rows + 3u);
    put_be(b, count, 2);
    for (std::size_t i = 0; i < count; ++i) {
        put_be(b, rng() % (rows + 2u), 2);
        const std::size_t runs = rng() % 4 == 0 ? rng() % 60 : rng() % 6;
        put_be(b, runs, 2);
        for (std::size_t r = 0; r < runs; ++r) {
            const std::uint32_t pick = rng() % 8;
            put_run(b, rng, pick == 0 ? 0 : pick < 6 ? 1 : rng() % (cols + 40u));
        }
    }
    if (history) {
        append_varint(b, rng());
        append_varint(b, rng());
    }
    if (block) {
        b.push_back(0x01);
        put_be(b, 2, 4);
        b.push_back('[');
        b.push_back(']');
    }
    return b;
}

TEST(GridRuns, ApplyingRunsMatchesDecodingThenApplying) {
    std::mt19937 rng(23);
    for (int round = 0; round < 500; ++round) {
        const auto cols = static_cast<std::uint16_t>(rng() % 4 == 0 ? rng() % 3 : rng() % 300);
        const auto rows = static_cast<std::uint16_t>(rng() % 12);
        const Bytes bytes = random_update(rng, cols, rows);
        auto runs = GridUpdateRuns::decode(bytes);
        auto update = GridUpdate::decode(bytes);
        ASSERT_TRUE(runs) << runs.error().debug();
        ASSERT_TRUE(update) << update.error().debug();
        GridUpdate without_cells = *update;
        for (ChangedRow& r : without_cells.changed_rows) r.cells.clear();
        ASSERT_EQ(runs->update(), without_cells) << "round " << round;

        // A grid of the update's size keeps the rows it does not name
        // (unless the update is full); one of another size starts blank.
        for (const std::size_t size : {std::size_t{cols} * rows, std::size_t{cols} * rows + 7}) {
            std::vector<GridCell> want(size);
            for (GridCell& c : want) c = any_cell(rng);
            std::vector<GridCell> from_runs = want;
            std::vector<GridCell> from_update = want;
            reference_apply(*update, want);
            runs->apply(from_runs);
            update->apply(from_update);
            ASSERT_EQ(from_runs, want) << "round " << round << ", grid of " << size;
            ASSERT_EQ(from_update, want) << "round " << round << ", grid of " << size;
        }
    }
}

TEST(GridRuns, RunsAreRefusedWithTheDecoderErrors) {
    GridUpdate u;
    u.cols = 6;
    u.rows = 3;
    u.history = GridHistory{700, 300};
    u.changed_rows = {
        {2,
         std::vector<GridCell>(
             6, GridCell{'a', GridColor::indexed(4), GridColor::default_background(), 1, 0}),
         {}},
        {0, {GridCell{'b', GridColor::direct(1, 2, 3), GridColor::indexed(9), 0, 0}}, {}}};
    u.changed_rows[0].metadata.links = {{0, 3, "https://x.test/"}};
    const Bytes whole = *u.encode_with(true, true);

    std::vector<Bytes> inputs;
    for (std::size_t n = 0; n < whole.size(); ++n)
        inputs.emplace_back(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    // A row past 65,535 cells: runs of 0, 40,000 and 30,000.
    Bytes wide = {0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 3};
    std::mt19937 rng(5);
    for (std::size_t n : {0u, 40000u, 30000u}) put_run(wide, rng, n);
    inputs.push_back(wide);
    // 65 rows of 65,535 cells: past the cells one update may expand to.
    Bytes many = {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 65};
    for (int i = 0; i < 65; ++i) {
        put_be(many, 0, 2);
        put_be(many, 1, 2);
        put_run(many, rng, 65535);
    }
    inputs.push_back(many);
    // A wrong block marker, and one byte after the block.
    std::size_t at = 0;  // the marker: 0x01, then the length of the rest
    for (std::size_t i = 0; i + 5 <= whole.size(); ++i) {
        if (whole[i] == 0x01 && get_be(&whole[i + 1], 4) == whole.size() - i - 5) at = i;
    }
    ASSERT_GT(at, 0u);
    Bytes marker = whole;
    marker[at] = 0x02;
    inputs.push_back(marker);
    Bytes longer = whole;
    longer.push_back(' ');
    inputs.push_back(longer);

    for (const Bytes& in : inputs) {
        auto runs = GridUpdateRuns::decode(in);
        auto update = GridUpdate::decode(in);
        ASSERT_FALSE(update) << in.size() << " bytes";
        ASSERT_FALSE(runs) << in.size() << " bytes";
        EXPECT_EQ(runs.error(), update.error()) << in.size() << " bytes";
    }
}

}  // namespace
}  // namespace grid_runs_test
}  // namespace pemu::proto
