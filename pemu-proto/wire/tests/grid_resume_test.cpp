// The reattach row digest against values python3's hashlib computed from the
// byte layout (prefix, key, width, run-length row, annotations marker).

#include <gtest/gtest.h>

#include <vector>

#include "pemu/wire/grid_resume.hpp"

namespace pemu::proto {
namespace {

// The expected digests below were computed with this key, bytes 0, 1, 2 and so on, so changing it
// invalidates them all.
GridDigestKey counting_key() {
    GridDigestKey k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
    return k;
}

GridCell text(char32_t c) { return GridCell{static_cast<std::uint32_t>(c)}; }

TEST(GridResumeRowDigest, MatchesTheByteLayout) {
    const RowMetadata none;
    RowMetadata linked;
    linked.links.push_back(LinkSpan{0, 2, "http://x.test/"});
    struct Case {
        const char* name;
        std::vector<GridCell> cells;
        const RowMetadata* metadata;
        std::uint64_t digest;
    } cases[] = {
        {"exact width", {text('a'), text('b'), text(' ')}, &none, 0x033f8072dbb215c2},
        {"padded with blanks", {text('a'), text('b')}, &none, 0x033f8072dbb215c2},
        {"cut to the width", {text('a'), text('b'), text(' '), text('z')}, &none,
         0x033f8072dbb215c2},
        {"annotated", {text('a'), text('b'), text(' ')}, &linked, 0x73ecf25a8035176e},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(grid_resume_row_digest(counting_key(), 3, c.cells, *c.metadata), c.digest)
            << c.name;
    }
}

TEST(GridResumeRowDigest, KeyAndWidthEnterTheDigest) {
    const std::vector<GridCell> row{text('a'), text('b'), text(' ')};
    const RowMetadata none;
    const auto base = grid_resume_row_digest(counting_key(), 3, row, none);
    GridDigestKey other = counting_key();
    // A single flipped key bit has to be enough to change the digest.
    other[15] ^= 1;
    EXPECT_NE(grid_resume_row_digest(other, 3, row, none), base);
    // Width 4 pads the same row with one more blank.
    EXPECT_NE(grid_resume_row_digest(counting_key(), 4, row, none), base);
}

}  // namespace
}  // namespace pemu::proto
