#pragma once
// What the caller of a remote send learns when the channel write failed:
// whether the Holder cannot have seen the effect (nothing of its frame was
// written, so it may be sent again) or may have seen part of it (so it must
// never be sent again), and the client's marker for a session whose
// transport has failed for good.

#include <cstdint>
#include <string>

#include "pemu/platform/error.hpp"

namespace pemu::engine::remote {

namespace effect {

enum class EffectOutcome : std::uint8_t { NotApplied, Unknown };

struct EffectWriteError {
    platform::Error source;
    EffectOutcome outcome = EffectOutcome::NotApplied;

    std::string message() const {
        return (outcome == EffectOutcome::NotApplied ? "remote effect was not applied: "
                                                     : "remote effect outcome is unknown and must not be retried: ") +
               source.message;
    }
    friend bool operator==(const EffectWriteError&, const EffectWriteError&) = default;
};

}  // namespace effect

namespace client {

// The session's transport failed and is not restarted yet: nothing is sent
// or connected until it is.
struct RemoteTransportFailed {
    static constexpr const char* text = "remote_transport_failed";
    std::string message() const { return text; }
    friend bool operator==(const RemoteTransportFailed&, const RemoteTransportFailed&) = default;
};

}  // namespace client

}  // namespace pemu::engine::remote
