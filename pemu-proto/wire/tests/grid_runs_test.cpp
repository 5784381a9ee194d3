// The run conversions against the obvious field-by-field forms: the codec
// turns runs into cells and back with shuffles where the processor has
// them, and must give exactly what these slow versions give.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "pemu/wire/grid.hpp"

namespace pemu::proto {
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
        const GridCell palette[] = {GridCell{}, GridCell{'x', GridColor::indexed(3), GridColor::direct(1, 2, 3), 0x0101, 0},
                                    GridCell{0x1F600, any_color(rng), any_color(rng), 0x7C00, 0}};
        for (std::size_t c = 0; c < width;) {
            const std::size_t n = std::min<std::size_t>(width - c, rng() % 4 == 0 ? rng() % 700 + 1 : 1);
            const GridCell cell = rng() % 2 ? palette[rng() % 3]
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
                if (w > 0 && rng() % 2) word = (word & 0x00FFFFFFu) | (static_cast<std::uint32_t>(rng() % 5) << 24);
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
    EXPECT_EQ(got.error(), GridCodecError::with_count(GridCodecError::Kind::DecodedRowTooLong, 70000));
}

}  // namespace
}  // namespace pemu::proto
