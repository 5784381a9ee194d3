#pragma once

// The sequence processor: owns the parser and the state the dispatch keeps
// between calls, gives every sequence its meaning on a Handler, and buffers
// synchronized updates (DEC private mode 2026) so that a reader never sees a
// half-drawn frame.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <pemu/term/handler.hpp>
#include <pemu/term/parser.hpp>
#include <string>
#include <string_view>

namespace pemu::term {

inline constexpr std::size_t kSyncBufferLimit = 2097150;
inline constexpr std::chrono::milliseconds kSyncTimeout{150};
inline constexpr std::size_t kDcsPayloadLimit = 1024;

class Processor {
  public:
    using Clock = std::chrono::steady_clock;

    // What the dispatch keeps between calls.
    struct State {
        enum class DcsKind : std::uint8_t { Setting, Capability };
        struct DcsCapture {
            std::string bytes;
            DcsKind kind = DcsKind::Setting;
            bool overflow = false;
        };

        std::string sync_buffer;
        std::optional<Clock::time_point> sync_deadline;
        std::uint64_t completed_updates = 0;
        std::optional<DcsCapture> dcs;
        std::optional<char32_t> preceding;
    };

    // Parses one chunk of program output completely (buffering it while a
    // synchronized update is pending). `index`, when given, lists the C0
    // positions of `bytes` (base 0).
    void advance(Handler& handler, std::string_view bytes, const C0Index* index = nullptr);
    // The buffering step while an update is pending; consumes all bytes.
    std::size_t advance_sync(Handler& handler, std::string_view bytes);
    // Ends (no offset) or splits (offset of a later begin marker in the
    // buffer) the pending update, applying what it held. The owner calls it
    // with no offset when the deadline passed.
    void stop_sync(Handler& handler, std::optional<std::size_t> begin_offset = std::nullopt);

    const std::optional<Clock::time_point>& sync_deadline() const { return state_.sync_deadline; }
    std::size_t sync_buffered() const { return state_.sync_buffer.size(); }
    std::uint64_t completed_updates() const { return state_.completed_updates; }
    std::optional<char32_t> preceding_char() const { return state_.preceding; }
    const Parser& parser() const { return parser_; }

  private:
    // The markers of `text` that start at offsets from `from` up to (not
    // including) `limit`, searched backwards: whether an end marker is
    // among them, and the offset of the first begin marker after the last
    // end marker. Each begin marker seen renews the deadline.
    struct SyncMarks {
        bool ended = false;
        std::optional<std::size_t> begin;
    };
    SyncMarks find_sync_marks(std::string_view text, std::size_t from, std::size_t limit);
    // Applies what the pending update held, followed by `more` (output read
    // after it), up to `begin_offset` (an offset into the two together: a
    // later begin marker) and keeps the rest held; without an offset, all
    // of it, and the update ends.
    void release_held(Handler& handler, std::string_view more,
                      std::optional<std::size_t> begin_offset);

    Parser parser_;
    State state_;
};

}  // namespace pemu::term
