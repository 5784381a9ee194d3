#include "pemu/proto/attention/attention.hpp"

#include <cstdlib>

#include "pemu/json/json.hpp"
#include "pemu/platform/diagnostics.hpp"
#include "pemu/platform/fatal.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {

namespace rec = pemu::record;

// Read by name only: an unknown name is an error, not a case.
PEMU_ENUM(AttentionKind) {
    static const rec::EnumDesc d =
        rec::case_enum("AttentionKind", {"request", "completion", "failure"});
    return d;
}

PEMU_RECORD(AttentionEvent) {
    using E = AttentionEvent;
    static const rec::RecordDesc d = rec::Record<E>("AttentionEvent")
                                         .field("sequence", &E::sequence)
                                         .field("turn", &E::turn)
                                         .field("kind", &E::kind)
                                         .field("occurredAt", &E::occurred_at)
                                         .field("resolved", &E::resolved)
                                         .field("blocking", &E::blocking)
                                         .field("detail", &E::detail, rec::null_when_absent);
    return d;
}

// The two optional values and the maps and set may be left off (the
// positional form too); "events" may not, although it stands among them.
PEMU_RECORD(AttentionState) {
    using S = AttentionState;
    static const rec::RecordDesc d =
        rec::Record<S>("AttentionState")
            .field("version", &S::version)
            .field("epoch", &S::epoch)
            .field("sequence", &S::sequence)
            .field("turn", &S::turn)
            .field("working", &S::working)
            .field("observedAt", &S::observed_at, rec::may_end)
            .field("lastNativeCompletion", &S::last_native_completion, rec::may_end)
            .field("activeTools", &S::active_tools, rec::defaulted)
            .field("events", &S::events)
            .field("nativeRequests", &S::native_requests, rec::defaulted)
            .field("nativeCompletions", &S::native_completions, rec::defaulted);
    return d;
}

namespace {

// 32 lower-case hex digits from the system's random source. Without it two
// incarnations could share an epoch and mix up their alerts, so there is no
// fallback: the process stops.
std::string random_epoch() {
    unsigned char bytes[16] = {};
    if (!platform::random_bytes(bytes, sizeof bytes)) {
        platform::diagnostic("OS randomness for attention identity");
        platform::fatal_error();
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string epoch;
    epoch.reserve(32);
    for (unsigned char b : bytes) {
        epoch.push_back(kDigits[b >> 4]);
        epoch.push_back(kDigits[b & 0x0f]);
    }
    return epoch;
}

}  // namespace

AttentionState AttentionState::fresh() {
    AttentionState state;
    state.epoch = random_epoch();
    return state;
}

std::expected<AttentionState, std::string> read_stored_attention_state(std::string_view text) {
    if (text.size() > kMaxStoredAttentionBytes) {
        return std::unexpected(std::string(attention_text::too_large));
    }
    auto state = record::read_bytes<AttentionState>(text);
    if (!state) return std::unexpected(state.error().display());
    if (state->version != AttentionState::kVersion) {
        return std::unexpected(std::string(attention_text::unsupported));
    }
    return std::move(*state);
}

}  // namespace pemu::proto
