#pragma once
// Rebuilding a screen's row store at a new size: history and screen rows are
// streamed out of the old pages, soft-wrapped lines are rejoined and split
// again at the new width, and the result is written into fresh pages. The
// cursor and the saved cursor follow their cells.

#include <cstddef>
#include <cstdint>

#include "pemu/term/grid/pages.hpp"

namespace pemu::term {

// The cursor state one screen hands to the reflow and gets back.
struct CursorRecord {
    std::size_t rows = 0;  // the old screen height; the new one afterwards
    std::size_t col = 0;
    std::int32_t line = 0;
    std::size_t saved_col = 0;
    std::int32_t saved_line = 0;
    bool pending_wrap = false;
};

struct ResizedGrid {
    Pages pages;
    // Rows of the old history that did not survive, less the rows the new
    // store's own history limit cut; the core folds it into its origin
    // offset so absolute history row numbers stay continuous.
    std::int64_t dropped = 0;
};

// Builds the store of one screen at the new size. With `reflow` soft-wrapped
// rows are rejoined and split at the new width; without it rows are only cut
// or padded. `old` is only read (its read cache may be refilled).
ResizedGrid resize_grid(const Pages& old, CursorRecord& cursor, bool reflow, std::size_t rows,
                        std::size_t cols);

// The origin offset a rebuilt store takes over from the store it replaces,
// given the dropped count of the rebuild: the single rule that keeps the
// history origin continuous.
std::uint64_t carried_origin_offset(const Pages& old, std::int64_t dropped);

}  // namespace pemu::term
