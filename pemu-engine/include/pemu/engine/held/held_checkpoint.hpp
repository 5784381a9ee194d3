#pragma once

// Screen checkpoints of a held session: what the pump saves beside the
// output log so a later pump restarts from the screen instead of replaying
// the log, written only when something a restored screen would show changed;
// and the final screen kept when the agent ends.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/engine/checkpoint/screen_checkpoint.hpp"
#include "pemu/engine/held/swap_file.hpp"
#include "pemu/engine/session/shared.hpp"
#include "pemu/proto/session/session_status.hpp"

namespace pemu::engine {

// The final screen of a held session whose agent ended.
struct CompletedCapture {
    ScreenCheckpoint screen;
    proto::ExitInfo exit;
};

// Keeps the session's swap file readable (one descriptor, the last record)
// while it lives; none when the session has no swap file.
std::optional<SwapFile::Reading> history_reading(Shared& shared);

struct CheckpointKey {
    std::optional<term::KeyboardSnapshot> keyboard_snapshot;
    std::uint64_t log_offset = 0;
    std::uint64_t content_generation = 0;
    std::uint64_t marker_bytes = 0;
    KeyboardEnhancements keyboard_enhancements = KeyboardEnhancements::unknown;
    std::uint8_t keyboard_flags = 0;
    bool application_cursor_keys = false;
    bool application_keypad = false;
    std::uint8_t mouse_encoding = 0;
    std::uint8_t mouse_tracking = 0;
    bool alt_screen = false;
    bool bracketed_paste = false;
    bool operator==(const CheckpointKey&) const = default;
};

struct CapturedCheckpoint {
    ScreenCheckpoint checkpoint;
    // With a history payload: the encoded rows and their count.
    std::uint64_t history_count = 0;
    std::vector<std::uint8_t> history_payload;
    CheckpointKey key;
};

// Takes "screen" for the whole capture.
CapturedCheckpoint capture_checkpoint_with(Shared& shared, std::uint64_t log_offset,
                                           std::string_view marker_bytes,
                                           bool with_history_payload);
// Writes a capture unless it equals `last`; a failed write keeps `last`, so
// the next call tries again. True when a file was written.
bool persist_checkpoint(Shared& shared, const std::string& path, std::uint64_t log_offset,
                        std::string_view marker_bytes, std::optional<CheckpointKey>& last);

}  // namespace pemu::engine
