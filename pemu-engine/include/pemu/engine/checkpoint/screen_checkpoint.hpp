#pragma once

// A saved screen of a held session, "<id>.screen.plist" beside its output
// log, so that a new daemon shows the session at once and replays only the
// output after `log_offset`. The file is a binary property list.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pemu/platform/error.hpp"
#include "pemu/term/keyboard_snapshot.hpp"
#include "pemu/wire/grid.hpp"

namespace pemu::engine {

enum class KeyboardEnhancements : std::uint8_t { absent = 0, present = 1, unknown = 2 };

struct ScreenCheckpoint {
    // The largest history-metadata JSON a checkpoint holds.
    static constexpr std::size_t max_metadata_json = 262'144;

    proto::GridUpdate grid;
    // Filled by `load`; the writer takes the rows already encoded.
    std::vector<std::vector<proto::GridCell>> history_rows;
    // One entry per history row, or empty.
    std::vector<proto::RowMetadata> history_metadata;
    std::string marker_buffer;
    std::optional<term::KeyboardSnapshot> keyboard_snapshot;
    std::uint64_t log_offset = 0;
    KeyboardEnhancements keyboard_enhancements = KeyboardEnhancements::unknown;
    std::uint8_t keyboard_flags = 0;
    bool application_cursor_keys = false;
    bool application_keypad = false;
    // 0 default, 1 SGR, 3 SGR with pixel positions.
    std::uint8_t mouse_encoding = 0;
    // 0 off, 1 clicks, 2 clicks and drags, 3 all motion.
    std::uint8_t mouse_tracking = 0;
    bool alt_screen = false;
    bool bracketed_paste = false;

    // Replaces the file at `path` (through "<path>.tmp", owner-only); a
    // refusal or failure leaves the previous checkpoint in place.
    static platform::Result<void> write_with_history(const ScreenCheckpoint& checkpoint,
                                                     const std::string& path,
                                                     std::uint64_t history_row_count,
                                                     std::span<const std::uint8_t> history_payload);
    // The checkpoint, or none when the file is missing, unreadable or fails
    // any check.
    static std::optional<ScreenCheckpoint> load(const std::string& path);
    // The same checks on the file's bytes.
    static std::optional<ScreenCheckpoint> parse(std::string_view bytes);

    // "<dir>/<id>.screen.plist" for the log "<dir>/<id>.bin".
    static std::string path_for_log(const std::string& log_path);

    bool operator==(const ScreenCheckpoint&) const = default;
};

}  // namespace pemu::engine
