#pragma once
// The row digest both ends of a reattach compute over a grid they may still
// share, so only the rows whose digests differ need to travel again.

#include <array>
#include <cstdint>
#include <span>

#include "pemu/wire/grid.hpp"

namespace pemu::proto {

using GridDigestKey = std::array<std::uint8_t, 16>;

// SHA-256 over the fixed prefix, the key, `cols`, the row fitted to `cols`
// cells and run-length encoded, and its annotations; the first 8 bytes of
// the hash, big-endian.
std::uint64_t grid_resume_row_digest(const GridDigestKey& key, std::uint16_t cols,
                                     std::span<const GridCell> cells,
                                     const RowMetadata& metadata);

}  // namespace pemu::proto
