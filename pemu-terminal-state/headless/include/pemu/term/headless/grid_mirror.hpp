#pragma once
// A screen rebuilt from a stream of grid updates: the remote host emulates
// the terminal and sends a snapshot, then numbered deltas; the mirror checks
// each one whole before it touches anything, so a refused update leaves the
// screen exactly as it was. It also serves as the test client that checks
// what the attach side sent. No lock: its owner serialises every call.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/wire/grid.hpp"
#include "pemu/wire/grid_resume.hpp"

namespace pemu::term {

struct MirrorError {
    enum class Kind : std::uint8_t { SnapshotRequired, SequenceGap, SequenceOverflow, InvalidGrid };
    Kind kind = Kind::SnapshotRequired;
    std::uint64_t expected = 0;  // SequenceGap
    std::uint64_t actual = 0;    // SequenceGap
    std::string_view reason;     // InvalidGrid, a fixed text

    static MirrorError snapshot_required() { return {}; }
    static MirrorError sequence_gap(std::uint64_t expected, std::uint64_t actual) {
        return {Kind::SequenceGap, expected, actual, {}};
    }
    static MirrorError sequence_overflow() { return {Kind::SequenceOverflow, 0, 0, {}}; }
    static MirrorError invalid_grid(std::string_view reason) {
        return {Kind::InvalidGrid, 0, 0, reason};
    }

    std::string display() const;
    std::string debug() const;

    friend bool operator==(const MirrorError&, const MirrorError&) = default;
};

// The four mode bytes the remote grid frame carries beside each update.
struct MirrorModes {
    std::uint8_t mouse_tracking = 0;
    std::uint8_t mouse_encoding = 0;
    std::uint8_t alternate_screen = 0;
    std::uint8_t bracketed_paste = 0;
    friend bool operator==(const MirrorModes&, const MirrorModes&) = default;
};

struct MirrorCursorStyle {
    bool steady = false;
    std::uint8_t shape = 0;
    friend bool operator==(const MirrorCursorStyle&, const MirrorCursorStyle&) = default;
};

class GridMirror {
  public:
    using Result = std::expected<void, MirrorError>;

    // A full update at any sequence number (also a lower one).
    Result apply_snapshot(std::uint64_t sequence, const proto::GridUpdate& update,
                          MirrorModes modes);
    // The delta numbered one past the last accepted update.
    Result apply_delta(std::uint64_t sequence, const proto::GridUpdate& update, MirrorModes modes);
    // A delta the remote side computed against this mirror's state at `from`
    // after a reconnect; the mirror moves on to `to`.
    Result apply_resumed_delta(std::uint64_t from, std::uint64_t to,
                               const proto::GridUpdate& update, MirrorModes modes);

    // The whole mirror as one full update; none before the first snapshot.
    std::optional<proto::GridUpdate> full_update() const;
    // One reattach digest per row, under `key`.
    std::optional<std::vector<std::uint64_t>> row_digests(const proto::GridDigestKey& key) const;

    std::optional<std::uint64_t> sequence() const { return sequence_; }
    const std::optional<proto::GridHistory>& history() const { return history_; }
    const std::vector<proto::GridCell>& cells() const { return cells_; }
    const std::vector<proto::RowMetadata>& row_metadata() const { return row_metadata_; }
    MirrorCursorStyle cursor_style() const { return cursor_style_; }
    MirrorModes modes() const { return modes_; }
    std::uint16_t cols() const { return cols_; }
    std::uint16_t rows() const { return rows_; }
    std::pair<std::uint16_t, std::uint16_t> cursor() const { return {cursor_col_, cursor_row_}; }
    bool cursor_visible() const { return cursor_visible_; }
    // The text of each row, wide-character spacers left out and trailing
    // blanks cut, for printing what a client would show.
    std::vector<std::string> lines() const;

  private:
    Result validate(const proto::GridUpdate& update) const;
    void apply_valid(std::uint64_t sequence, const proto::GridUpdate& update, MirrorModes modes);
    void update_metadata(const proto::GridUpdate& update);
    bool whole() const;

    std::optional<proto::GridHistory> history_;
    std::optional<std::uint64_t> sequence_;
    std::vector<proto::GridCell> cells_;
    std::vector<proto::RowMetadata> row_metadata_;
    MirrorCursorStyle cursor_style_;
    MirrorModes modes_;
    std::uint16_t cols_ = 0;
    std::uint16_t rows_ = 0;
    std::uint16_t cursor_col_ = 0;
    std::uint16_t cursor_row_ = 0;
    bool cursor_visible_ = false;
};

}  // namespace pemu::term
