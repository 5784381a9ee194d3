#pragma once

// The sequence processor: owns the parser and the state the dispatch keeps
// between calls, gives every sequence its meaning on a handler, and buffers
// synchronized updates (DEC private mode 2026) so that a reader never sees a
// half-drawn frame.
//
// The processor is generic over its handler: the emulator runs it over the
// final CoreHandler, whose operations inline into the dispatch, and tests run
// the very same dispatch over a handler that records the calls. The dispatch
// itself lives in processor_dispatch.hpp; the library instantiates it for
// CoreHandler, and a program with a handler of its own includes that header.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <pemu/term/core_handler.hpp>
#include <pemu/term/handler.hpp>
#include <pemu/term/parser/parser.hpp>
#include <string>
#include <string_view>

namespace pemu::term {

inline constexpr std::size_t kSyncBufferLimit = 2097150;
inline constexpr std::chrono::milliseconds kSyncTimeout{150};
inline constexpr std::size_t kDcsPayloadLimit = 1024;

// What the dispatch keeps between calls.
struct ProcessorState {
    using Clock = std::chrono::steady_clock;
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

// The markers of `text` that start at offsets from `from` up to (not
// including) `limit`, searched backwards: whether an end marker is among
// them, and the offset of the first begin marker after the last end marker.
// Each begin marker seen renews the state's deadline.
struct SyncMarks {
    bool ended = false;
    std::optional<std::size_t> begin;
};
SyncMarks find_sync_marks(ProcessorState& state, std::string_view text, std::size_t from,
                          std::size_t limit);

template <std::derived_from<Handler> H>
class Processor {
  public:
    using Clock = ProcessorState::Clock;
    using State = ProcessorState;

    // Parses one chunk of program output completely (buffering it while a
    // synchronized update is pending). `index`, when given, lists the C0
    // positions of `bytes` (base 0).
    void advance(H& handler, std::string_view bytes, const C0Index* index = nullptr);
    // The buffering step while an update is pending; consumes all bytes.
    std::size_t advance_sync(H& handler, std::string_view bytes);
    // Ends (no offset) or splits (offset of a later begin marker in the
    // buffer) the pending update, applying what it held. The owner calls it
    // with no offset when the deadline passed.
    void stop_sync(H& handler, std::optional<std::size_t> begin_offset = std::nullopt);

    const std::optional<Clock::time_point>& sync_deadline() const { return state_.sync_deadline; }
    std::size_t sync_buffered() const { return state_.sync_buffer.size(); }
    // Gives back the storage of an empty synchronized-update buffer.
    void release_idle_storage() {
        if (state_.sync_buffer.empty()) std::string().swap(state_.sync_buffer);
    }
    std::uint64_t completed_updates() const { return state_.completed_updates; }
    std::optional<char32_t> preceding_char() const { return state_.preceding; }
    const Parser& parser() const { return parser_; }

  private:
    // Applies what the pending update held, followed by `more` (output read
    // after it), up to `begin_offset` (an offset into the two together: a
    // later begin marker) and keeps the rest held; without an offset, all
    // of it, and the update ends.
    void release_held(H& handler, std::string_view more, std::optional<std::size_t> begin_offset);

    Parser parser_;
    State state_;
};

// The emulator's own instantiation is compiled once, in the library.
extern template class Processor<CoreHandler>;

}  // namespace pemu::term
