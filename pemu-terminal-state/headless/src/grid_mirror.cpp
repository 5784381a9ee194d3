// The grid mirror: validation first, then the whole update or nothing.

#include "pemu/term/headless/grid_mirror.hpp"

#include <limits>

#include "pemu/platform/utf8.hpp"

namespace pemu::term {

namespace {

// Keeps a client-side copy of a terminal grid, fed by numbered updates, and renders it back as a
// full update, as row digests or as text. Each of the three apply methods first checks the
// sequence number or the kind of update, then runs validate, and only then lets apply_valid write,
// so a refused update leaves the mirror as it was. A snapshot must come first, because both delta
// methods refuse while sequence_ is empty. The reading methods all ask whole() before they index
// the cells.
constexpr std::string_view reason_dimensions = "dimensions must be non-zero";
constexpr std::string_view reason_cursor = "cursor is outside the grid";
constexpr std::string_view reason_row = "changed row is outside the grid or has the wrong width";

}  // namespace

std::string MirrorError::display() const {
    switch (kind) {
        case Kind::SnapshotRequired: return "a full terminal snapshot is required";
        case Kind::SequenceGap:
            return "terminal sequence gap: expected " + std::to_string(expected) + ", got " +
                   std::to_string(actual);
        case Kind::SequenceOverflow: return "terminal sequence overflow";
        case Kind::InvalidGrid: return "invalid terminal grid: " + std::string(reason);
    }
    // Reached only when `kind` holds a value outside the four cases, since each case returns.
    return {};
}

std::string MirrorError::debug() const {
    switch (kind) {
        case Kind::SnapshotRequired: return "SnapshotRequired";
        case Kind::SequenceGap:
            return "SequenceGap { expected: " + std::to_string(expected) +
                   ", actual: " + std::to_string(actual) + " }";
        case Kind::SequenceOverflow: return "SequenceOverflow";
        case Kind::InvalidGrid: return "InvalidGrid(\"" + std::string(reason) + "\")";
    }
    return {};
}

// Checks without changing anything, so callers can still refuse the update. Each changed row must
// carry exactly `cols` cells, because rows are replaced whole; one bad row refuses the entire
// update.
GridMirror::Result GridMirror::validate(const proto::GridUpdate& u) const {
    if (u.cols == 0 || u.rows == 0) {
        return std::unexpected(MirrorError::invalid_grid(reason_dimensions));
    }
    if (u.cursor_col >= u.cols || u.cursor_row >= u.rows) {
        return std::unexpected(MirrorError::invalid_grid(reason_cursor));
    }
    for (const proto::ChangedRow& r : u.changed_rows) {
        if (r.row >= u.rows || r.cells.size() != u.cols || !r.metadata.validate(u.cols)) {
            return std::unexpected(MirrorError::invalid_grid(reason_row));
        }
    }
    return {};
}

void GridMirror::apply_valid(std::uint64_t sequence, const proto::GridUpdate& u,
                             MirrorModes modes) {
    // Takes an update that validate has accepted. The sequence moves together with the cells, so
    // the next delta is measured against the state just written.
    u.apply(cells_);
    update_metadata(u);
    sequence_ = sequence;
    modes_ = modes;
}

void GridMirror::update_metadata(const proto::GridUpdate& u) {
    // A full update forgets the metadata of every row first; a row it does not list would
    // otherwise keep marks that belong to the old contents. A delta leaves unlisted rows alone.
    if (u.full) {
        for (proto::RowMetadata& m : row_metadata_) m = {};
    }
    row_metadata_.resize(u.rows);
    for (const proto::ChangedRow& r : u.changed_rows) {
        if (r.row < row_metadata_.size()) row_metadata_[r.row] = r.metadata;
    }
    cols_ = u.cols;
    rows_ = u.rows;
    cursor_col_ = u.cursor_col;
    cursor_row_ = u.cursor_row;
    cursor_visible_ = u.cursor_visible;
    cursor_style_ = {u.cursor_steady, u.cursor_shape};
    history_ = u.history;
}

GridMirror::Result GridMirror::apply_snapshot(std::uint64_t sequence,
                                              const proto::GridUpdate& update,
                                              MirrorModes modes) {
    // Any sequence number is accepted here, even a lower one, so a snapshot can restart the
    // numbering.
    if (!update.full) return std::unexpected(MirrorError::snapshot_required());
    if (auto ok = validate(update); !ok) return ok;
    apply_valid(sequence, update, modes);
    return {};
}

GridMirror::Result GridMirror::apply_delta(std::uint64_t sequence, const proto::GridUpdate& update,
                                           MirrorModes modes) {
    if (!sequence_) return std::unexpected(MirrorError::snapshot_required());
    // Checked before the comparison below, where adding 1 to the highest value would wrap to 0.
    if (*sequence_ == std::numeric_limits<std::uint64_t>::max()) {
        return std::unexpected(MirrorError::sequence_overflow());
    }
    // Deltas must follow one another without holes: with the mirror at 7, only 8 is taken, and 9
    // is answered with "expected 8, got 9".
    if (sequence != *sequence_ + 1) {
        return std::unexpected(MirrorError::sequence_gap(*sequence_ + 1, sequence));
    }
    // A resize always arrives as a new snapshot.
    if (update.full || update.cols != cols_ || update.rows != rows_) {
        return std::unexpected(MirrorError::snapshot_required());
    }
    if (auto ok = validate(update); !ok) return ok;
    apply_valid(sequence, update, modes);
    return {};
}

GridMirror::Result GridMirror::apply_resumed_delta(std::uint64_t from, std::uint64_t to,
                                                   const proto::GridUpdate& update,
                                                   MirrorModes modes) {
    if (!sequence_) return std::unexpected(MirrorError::snapshot_required());
    // One update may cover many steps here, so `to` can be any number above `from`, but `from`
    // must be the mirror's current sequence. At 7, an update from 7 to 12 is applied and leaves
    // the mirror at 12.
    if (to <= from || from != *sequence_) {
        // The expected number is built from the caller's `from` and stays at the highest value
        // instead of wrapping.
        const std::uint64_t expected =
            from == std::numeric_limits<std::uint64_t>::max() ? from : from + 1;
        return std::unexpected(MirrorError::sequence_gap(expected, to));
    }
    if (update.full || update.cols != cols_ || update.rows != rows_) {
        return std::unexpected(MirrorError::snapshot_required());
    }
    if (auto ok = validate(update); !ok) return ok;
    apply_valid(to, update, modes);
    return {};
}

bool GridMirror::whole() const {
    return sequence_.has_value() && cells_.size() == std::size_t{cols_} * rows_;
}

std::optional<proto::GridUpdate> GridMirror::full_update() const {
    // Yields every row, blank ones too, in order from the top. The sequence number and the modes
    // are not part of the result and have to be passed on separately.
    if (!whole()) return std::nullopt;
    proto::GridUpdate u;
    u.cols = cols_;
    u.rows = rows_;
    u.cursor_col = cursor_col_;
    u.cursor_row = cursor_row_;
    u.cursor_visible = cursor_visible_;
    u.full = true;
    u.cursor_shape = cursor_style_.shape;
    u.cursor_steady = cursor_style_.steady;
    u.history = history_;
    u.changed_rows.reserve(rows_);
    for (std::uint16_t row = 0; row < rows_; ++row) {
        const auto* first = cells_.data() + std::size_t{row} * cols_;
        u.changed_rows.push_back(proto::ChangedRow{
            row, std::vector<proto::GridCell>(first, first + cols_),
            row < row_metadata_.size() ? row_metadata_[row] : proto::RowMetadata{}});
    }
    return u;
}

std::optional<std::vector<std::uint64_t>> GridMirror::row_digests(
    const proto::GridDigestKey& key) const {
    if (!whole()) return std::nullopt;
    // Stands in for a row that has no metadata entry, so such a row hashes like one with default
    // metadata.
    static const proto::RowMetadata none;
    std::vector<std::uint64_t> digests;
    digests.reserve(rows_);
    for (std::size_t row = 0; row < rows_; ++row) {
        std::span<const proto::GridCell> cells(cells_.data() + row * cols_, cols_);
        digests.push_back(proto::grid_resume_row_digest(
            key, cols_, cells, row < row_metadata_.size() ? row_metadata_[row] : none));
    }
    return digests;
}

std::vector<std::string> GridMirror::lines() const {
    std::vector<std::string> out;
    if (!whole()) return out;
    out.reserve(rows_);
    for (std::size_t row = 0; row < rows_; ++row) {
        const proto::RowMetadata* meta = row < row_metadata_.size() ? &row_metadata_[row] : nullptr;
        std::string line;
        for (std::size_t col = 0; col < cols_; ++col) {
            const proto::GridCell& c = cells_[row * cols_ + col];
            // The second half of a wide character and empty cells add no text, so a string index
            // is not a column number.
            if (c.ch == 0 || (c.flags & proto::cell_flags::wide_spacer)) continue;
            platform::utf8::append(line, static_cast<char32_t>(c.ch));
            // A cluster's entry holds the characters that follow its base.
            if (meta) {
                for (const auto& g : meta->graphemes) {
                    if (g.column == col) line += g.text;
                }
            }
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out.push_back(std::move(line));
    }
    return out;
}

}  // namespace pemu::term
