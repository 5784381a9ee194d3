#pragma once
// What travels between a session's status reducer and its attention store:
// the native ids that come with a signal and the reducer's answer.

#include <optional>
#include <string>

#include "pemu/proto/session/evidence.hpp"
#include "pemu/proto/session/session_status.hpp"

namespace pemu::engine {

// A tool use the agent announced: its call id and the tool's name.
struct ToolIdentity {
    std::string id;
    std::string name;

    friend bool operator==(const ToolIdentity&, const ToolIdentity&) = default;
};

// The agent's own ids for what a signal reports, so a report delivered
// twice is recognised.
struct SignalIdentity {
    std::optional<std::string> request;     // native request id
    std::optional<std::string> completion;  // completion id
    std::optional<std::string> resolution;  // tool use that resolves a request
    std::optional<ToolIdentity> tool;

    bool carries_ids() const { return request || completion || resolution || tool; }

    friend bool operator==(const SignalIdentity&, const SignalIdentity&) = default;
};

// The reducer's answer to one signal; absent values are unchanged.
struct ReducerOutcome {
    std::optional<proto::SessionStatus> status;
    std::optional<proto::StatusEvidence> evidence;
    std::optional<proto::NeedsInputDetail> detail;
    bool turn_completed = false;     // a working turn ended in idle
    bool turn_failed = false;        // the program reported an error at its turn's end
    bool turn_closed = false;        // an idle report ended the turn without completing it
    bool blocker_dismissed = false;  // needs-input was left because the foreground changed
    bool attention_changed = false;  // the attention store recorded something

    friend bool operator==(const ReducerOutcome&, const ReducerOutcome&) = default;
};

}  // namespace pemu::engine
