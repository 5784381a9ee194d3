/*
 * Copies the newest rows of a remote session into one capture, within a cell and a row limit. A
 * one-row probe fixes the width and the total; the loop then pages forward to that total, holds
 * each page against the probe, and the rows are encoded again as a single payload. A failed or
 * mismatched page refuses the whole capture. A result marked partial has lost older rows to the
 * limit, not to an error.
 */
#include "pemu/engine/session/remote_find_capture.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "pemu/engine/session/session.hpp"
#include "pemu/wire/grid.hpp"

namespace pemu::engine {
namespace {

std::unexpected<proto::ControlError> refuse(std::string_view text) {
    return std::unexpected(proto::ControlError(proto::ControlCode::find_capture_unavailable, std::string(text)));
}

// Negative counts from the wire become 0 instead of huge unsigned numbers.
std::uint64_t count_of(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

}  // namespace

std::expected<RemoteCapture, proto::ControlError> capture_remote_rows(const RemoteRowPager& page) {
    auto probe = page(0, 1);
    if (!probe) return refuse(remote_capture_unavailable_text);
    if (probe->cols < 1) return refuse(remote_capture_width_text);
    const auto cols = static_cast<std::uint64_t>(probe->cols);
    const std::uint64_t total = count_of(probe->total_rows);
    const std::uint64_t live_start = count_of(probe->live_start_row);
    // The tighter of the two limits applies, and the width was checked above, so the division is
    // by at least 1. The live rows must fit whole, since only history may be cut.
    const std::uint64_t limit = std::min(max_find_capture_cells / cols, max_find_capture_rows);
    const std::uint64_t live = total > live_start ? total - live_start : 0;
    if (live > limit) return refuse(capture_too_large_text);

    std::vector<std::vector<proto::GridCell>> rows;
    std::vector<proto::RowMetadata> metadata;
    bool metadata_whole = true;
    // Starts late enough to keep the newest rows: a total of 12000 with a limit of 10000 starts at
    // row 2000.
    std::uint64_t next = total > limit ? total - limit : 0;
    int pages = 0;
    while (next < total) {
        // A host printing faster than it can be read would keep the loop
        // going forever; the page budget bounds what one capture moves.
        if (pages == remote_capture_max_pages) return refuse(remote_capture_too_fast_text);
        ++pages;
        auto chunk = page(next, std::min(remote_capture_page_rows, total - next));
        if (!chunk) return refuse(remote_capture_unavailable_text);
        // An empty page would never advance next, and a page that starts elsewhere or has another
        // width would mix rows of two different states.
        if (chunk->row_count <= 0 || chunk->first_row < 0 || static_cast<std::uint64_t>(chunk->first_row) != next ||
            chunk->cols != probe->cols) {
            return refuse(remote_capture_changed_text);
        }
        const auto count = static_cast<std::uint64_t>(chunk->row_count);
        auto decoded = proto::GridRowCodec::decode_rows(chunk->payload, static_cast<std::size_t>(count));
        if (!decoded) return refuse(remote_capture_cells_text);
        for (auto& row : *decoded) {
            if (row.size() != cols) return refuse(remote_capture_row_width_text);
            rows.push_back(std::move(row));
        }
        // Metadata is all or nothing. One page whose metadata does not match its row count
        // discards what was gathered and stops further gathering, so the result has one entry per
        // row or none.
        if (metadata_whole && chunk->metadata.size() == count) {
            std::move(chunk->metadata.begin(), chunk->metadata.end(), std::back_inserter(metadata));
        } else {
            metadata_whole = false;
            metadata.clear();
        }
        next += count;
    }

    // Reached when a page brings more rows than were asked for. The surplus goes from the old end,
    // and the metadata is cut alike to stay aligned.
    if (rows.size() > limit) {
        const auto drop = static_cast<std::ptrdiff_t>(rows.size() - limit);
        rows.erase(rows.begin(), rows.begin() + drop);
        if (metadata_whole) metadata.erase(metadata.begin(), metadata.begin() + drop);
    }
    auto encoded = proto::GridRowCodec::encode_rows(rows);
    if (!encoded) return refuse(remote_capture_cells_text);

    RemoteCapture out;
    const std::uint64_t captured = rows.size();
    // With 12000 rows in total and 10000 captured, the first row is 2000 and the capture is
    // partial.
    const std::uint64_t first = total > captured ? total - captured : 0;
    out.cells.metadata = std::move(metadata);
    out.cells.payload = std::move(*encoded);
    out.cells.first_row = static_cast<std::int64_t>(first);
    out.cells.row_count = static_cast<std::int64_t>(captured);
    out.cells.total_rows = static_cast<std::int64_t>(total);
    out.cells.live_start_row = probe->live_start_row;
    out.cells.cols = probe->cols;
    out.cells.content_seq = probe->content_seq;
    out.visible_rows = live;
    out.partial = first > 0;
    return out;
}

}  // namespace pemu::engine
