/*
 * Captures the screen and its modes as a checkpoint tied to a log offset, and writes it to disk
 * when something has changed. The pump calls persist_checkpoint while it runs and
 * capture_checkpoint_with for the final screen. A key built from the offset, the screen's
 * generation and the modes stands for the content, so unchanged states are not written twice.
 */
#include "pemu/engine/held/held_checkpoint.hpp"

#include <memory>

#include "pemu/engine/held/held_pump.hpp"
#include "pemu/engine/session/agent_exit.hpp"

namespace pemu::engine {

std::optional<SwapFile::Reading> history_reading(Shared& shared) {
    std::shared_ptr<SwapFile> file;
    {
        // The slot lock covers just the pointer copy; the Reading is built after it is released
        // and takes over the shared ownership.
        auto slot = shared.history_swap.lock();
        file = *slot;
    }
    if (!file) return std::nullopt;
    return std::optional<SwapFile::Reading>(std::in_place, std::move(file));
}

CapturedCheckpoint capture_checkpoint_with(Shared& shared, std::uint64_t log_offset,
                                           std::string_view marker_bytes,
                                           bool with_history_payload) {
    CapturedCheckpoint captured;
    ScreenCheckpoint& c = captured.checkpoint;
    std::uint64_t generation = 0;
    {
        // Grid, history, modes and generation are read under one lock, so they describe the same
        // moment.
        auto screen = shared.screen.lock();
        // The payload form leaves history_rows empty and is meant for write_with_history; the
        // other form fills the rows for use in memory.
        if (with_history_payload) {
            auto [count, payload] = screen->history_payload();
            captured.history_count = count;
            captured.history_payload = std::move(payload);
        } else {
            c.history_rows = screen->history_snapshot();
        }
        c.history_metadata = screen->history_metadata();
        c.grid = screen->full_snapshot();
        const LeftModes modes = modes_of(*screen);
        c.mouse_tracking = modes.mouse_tracking;
        // 255 is not stored as such: it becomes 0 here, and the key below uses the converted value
        // too.
        c.mouse_encoding = modes.mouse_encoding == 255 ? 0 : modes.mouse_encoding;
        generation = screen->content_generation();
        if (shared.keyboard_tracked) {
            const term::ScreenKeyboardState state = screen->input_keyboard_state();
            c.keyboard_enhancements = static_cast<KeyboardEnhancements>(state.enhancements);
            c.keyboard_flags = state.flags;
            c.application_cursor_keys = state.application_cursor_keys;
            c.application_keypad = state.application_keypad;
            c.keyboard_snapshot = screen->keyboard_snapshot();
        } else {
            // The remaining keyboard fields keep their defaults; a restore tells from this value
            // that there is no state to apply.
            c.keyboard_enhancements = KeyboardEnhancements::unknown;
        }
        c.alt_screen = modes.alt_screen;
        c.bracketed_paste = modes.bracketed_paste;
    }
    c.marker_buffer = std::string(marker_bytes);
    c.log_offset = log_offset;
    captured.key = CheckpointKey{c.keyboard_snapshot,
                                 log_offset,
                                 generation,
                                 marker_bytes.size(),
                                 c.keyboard_enhancements,
                                 c.keyboard_flags,
                                 c.application_cursor_keys,
                                 c.application_keypad,
                                 c.mouse_encoding,
                                 c.mouse_tracking,
                                 c.alt_screen,
                                 c.bracketed_paste};
    return captured;
}

bool persist_checkpoint(Shared& shared, const std::string& path, std::uint64_t log_offset,
                        std::string_view marker_bytes, std::optional<CheckpointKey>& last) {
    CapturedCheckpoint captured = capture_checkpoint_with(shared, log_offset, marker_bytes, true);
    // The capture is made before this test, so an unchanged screen saves the disk write but not
    // the snapshot.
    if (last && *last == captured.key) return false;
    auto written = ScreenCheckpoint::write_with_history(
        captured.checkpoint, path, captured.history_count, captured.history_payload);
    if (!written) return false;
    // Set after a successful write alone, so a failed one is tried again at the next call.
    last = std::move(captured.key);
    held_pump_counters().checkpoints_written.fetch_add(1);
    return true;
}

}  // namespace pemu::engine
