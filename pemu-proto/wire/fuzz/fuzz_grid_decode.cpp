// Grid updates from any bytes: no crash, memory bounded by the decoded-cell
// limit, the runs form read and applied alike, and what decodes encodes
// again to an update that decodes equal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "pemu/wire/grid.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pemu::proto;
    const std::span<const std::uint8_t> input(data, size);
    auto update = GridUpdate::decode(input);
    // The runs form checks the same things and refuses with the same error;
    // applied, it gives the grid the decoded update gives.
    auto runs = GridUpdateRuns::decode(input);
    if (runs.has_value() != update.has_value()) std::abort();
    if (!update) {
        if (runs.error() != update.error()) std::abort();
        return 0;
    }
    if (std::size_t{update->cols} * update->rows <= 65'536) {
        std::vector<GridCell> from_runs(
            std::size_t{update->cols} * update->rows,
            GridCell{'x', GridColor::indexed(1), GridColor::indexed(2), 1, 0});
        std::vector<GridCell> from_update = from_runs;
        runs->apply(from_runs);
        update->apply(from_update);
        if (from_runs != from_update) std::abort();
    }
    std::size_t cells = 0;
    for (const ChangedRow& r : update->changed_rows) {
        if (r.cells.size() > max_row_cells) std::abort();
        cells += r.cells.size();
    }
    if (cells > max_decoded_cells) std::abort();
    for (bool styles : {true, false}) {
        auto bytes = update->encode_with(styles, true);
        if (!bytes) {
            // Decoding checks annotations against the width, encoding
            // against each row's own cells: only that may differ.
            if (bytes.error().kind != GridCodecError::Kind::InvalidMetadata) std::abort();
            continue;
        }
        auto again = GridUpdate::decode(*bytes);
        if (!again) std::abort();
        if (styles && *again != *update) std::abort();
        if (!styles) {
            // The unstyled form keeps everything but the styles.
            GridUpdate plain = *update;
            plain.cursor_shape = 0;
            plain.cursor_steady = false;
            for (ChangedRow& r : plain.changed_rows) r.metadata.styles.clear();
            if (*again != plain) std::abort();
        }
    }
    return 0;
}
