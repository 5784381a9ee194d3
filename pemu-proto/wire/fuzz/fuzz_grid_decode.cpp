// Grid updates from any bytes: no crash, memory bounded by the decoded-cell
// limit, and what decodes encodes again to an update that decodes equal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pemu/wire/grid.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pemu::proto;
    auto update = GridUpdate::decode(std::span<const std::uint8_t>(data, size));
    if (!update) return 0;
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
