// The reattach row digest.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/platform/sha256.hpp"
#include "pemu/wire/grid_resume.hpp"

namespace pemu::proto {

namespace {

// The explicit length of 20 keeps the closing NUL in the prefix; built from the literal alone, the
// view would stop before it.
constexpr std::string_view digest_prefix{"pemu-grid-resume-v1\0", 20};

}  // namespace

std::uint64_t grid_resume_row_digest(const GridDigestKey& key, std::uint16_t cols,
                                     std::span<const GridCell> cells,
                                     const RowMetadata& metadata) {
    // Cells beyond cols are dropped and short rows padded, so a row with trailing blanks left out
    // digests the same as one that spells them out.
    const auto kept = cells.first(std::min<std::size_t>(cols, cells.size()));
    std::vector<GridCell> fitted(kept.begin(), kept.end());
    fitted.resize(cols);  // blank cells on the right
    std::vector<std::uint8_t> row;
    row.reserve(2 + std::size_t{cols} * 16);
    // A row of at most 65,535 cells always encodes.
    (void)GridRowCodec::append_row(row, fitted);

    // High byte first, whatever the machine's byte order: 300 columns give 01 2C.
    const std::uint8_t width[2] = {static_cast<std::uint8_t>(cols >> 8),
                                   static_cast<std::uint8_t>(cols)};
    std::string annotations;
    // A leading marker byte separates a row without annotations from one whose JSON follows.
    if (metadata.empty()) {
        annotations.push_back('\0');
    } else {
        annotations.push_back('\x01');
        annotations += record::write_text(metadata);
    }

    platform::Sha256 digest;
    // The order of these updates is part of the result; changing it changes every digest.
    digest.update(digest_prefix);
    digest.update(std::span<const std::uint8_t>(key.data(), key.size()));
    digest.update(std::span<const std::uint8_t>(width, sizeof width));
    digest.update(std::span<const std::uint8_t>(row.data(), row.size()));
    digest.update(annotations);
    const platform::Sha256Digest hash = digest.finish();
    std::uint64_t v = 0;
    // Only the first eight hash bytes are kept, the first becoming the most significant.
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | hash[i];
    return v;
}

}  // namespace pemu::proto
