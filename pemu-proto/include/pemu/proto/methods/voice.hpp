#pragma once
// The params of the voice methods: an agent's spoken summary of its turn,
// its collection by the app, and whether a phone wants summaries.

#include <cstdint>
#include <optional>
#include <string>

#include "pemu/proto/core/wire.hpp"
#include "pemu/record/describe.hpp"

namespace pemu::proto {

struct SpeakParams {
    SessionId session_id;
    std::string text;

    friend bool operator==(const SpeakParams&, const SpeakParams&) = default;
};
PEMU_RECORD(SpeakParams);

struct SpokenParams {
    SessionId session_id;
    std::uint64_t turn = 0;  // the turn whose summary is collected

    friend bool operator==(const SpokenParams&, const SpokenParams&) = default;
};
PEMU_RECORD(SpokenParams);

struct LatestSpokenParams {
    SessionId session_id;

    friend bool operator==(const LatestSpokenParams&, const LatestSpokenParams&) = default;
};
PEMU_RECORD(LatestSpokenParams);

// Present sets the phone reader flag; absent or null only reads it.
struct PhoneReaderParams {
    std::optional<bool> read_aloud;

    friend bool operator==(const PhoneReaderParams&, const PhoneReaderParams&) = default;
};
PEMU_RECORD(PhoneReaderParams);

// The answer of voice.latest_spoken: both keys always written, null when the
// session has no summary.
struct LatestSpokenResult {
    std::optional<std::uint64_t> turn;
    std::optional<std::string> text;

    friend bool operator==(const LatestSpokenResult&, const LatestSpokenResult&) = default;
};
PEMU_RECORD(LatestSpokenResult);

// The answer of voice.state.
struct VoiceStateResult {
    bool talk_with_agent = false;

    friend bool operator==(const VoiceStateResult&, const VoiceStateResult&) = default;
};
PEMU_RECORD(VoiceStateResult);

}  // namespace pemu::proto
