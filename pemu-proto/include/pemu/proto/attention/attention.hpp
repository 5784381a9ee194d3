#pragma once
// Which moments of an agent's work call for a person: the agent asked for
// something, finished its turn, or failed. The per-session attention store
// is the only producer; session records carry its latest state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pemu/proto/session/evidence.hpp"
#include "pemu/proto/core/wire.hpp"
#include "pemu/record/describe.hpp"

namespace pemu::proto {

namespace attention_text {
inline constexpr std::string_view too_large = "attention state too large";
inline constexpr std::string_view unsupported = "unsupported attention state";
}  // namespace attention_text

// No catch-all: an unknown name is an error, not a case.
enum class AttentionKind : std::uint8_t { request, completion, failure };

inline constexpr std::array<std::pair<AttentionKind, std::string_view>, 3> kAttentionKindNames = {{
    {AttentionKind::request, "request"},
    {AttentionKind::completion, "completion"},
    {AttentionKind::failure, "failure"},
}};

struct AttentionEvent {
    std::uint64_t sequence = 0;  // the state's sequence right after this event was appended
    std::uint64_t turn = 0;      // the state's turn when it was appended
    AttentionKind kind = AttentionKind::request;
    DateMillis occurred_at{};
    bool resolved = false;
    bool blocking = true;
    std::optional<NeedsInputDetail> detail;  // written as null when absent

    friend bool operator==(const AttentionEvent&, const AttentionEvent&) = default;
};

struct AttentionState {
    static constexpr std::uint32_t kVersion = 1;

    std::uint32_t version = kVersion;
    std::string epoch;  // 32 lower-case hex digits for a state this system made
    std::uint64_t sequence = 0;
    std::uint64_t turn = 0;
    bool working = false;
    std::optional<DateMillis> observed_at;
    std::optional<std::string> last_native_completion;
    std::map<std::string, std::string> active_tools;       // call id -> tool name
    std::vector<AttentionEvent> events;                    // oldest first
    std::map<std::string, std::uint64_t> native_requests;  // request id -> event sequence
    std::set<std::string> native_completions;

    // A new incarnation: a fresh random epoch, everything else empty.
    static AttentionState fresh();

    friend bool operator==(const AttentionState&, const AttentionState&) = default;
};

PEMU_ENUM(AttentionKind);
PEMU_RECORD(AttentionEvent);
PEMU_RECORD(AttentionState);

// The attention store's reading of its saved text: a text over 1 MiB is
// refused before anything is read, then the state is read, then a layout
// version other than 1 is refused. Reader failures come back as the
// reader's message with its position.
inline constexpr std::size_t kMaxStoredAttentionBytes = 1'048'576;
std::expected<AttentionState, std::string> read_stored_attention_state(std::string_view text);

}  // namespace pemu::proto
