#pragma once
// A session's attention history (requests, completions, failures) kept in a
// small SQLite file of its own, so that alerts survive a daemon restart and a
// report delivered twice is applied once.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "pemu/engine/status/outcome.hpp"
#include "pemu/proto/attention/attention.hpp"

struct sqlite3;

namespace pemu::engine {

namespace attention_message {
inline constexpr std::string_view storage_unavailable =
    "pemu: attention storage unavailable; session alerts suppressed";
inline constexpr std::string_view persistence_unavailable =
    "pemu: attention persistence unavailable; session alerts suppressed";
}  // namespace attention_message

// What the reducer knew about the signal behind an outcome.
struct ObserveFlags {
    bool submit = false;            // the person submitted input
    bool prompt_submitted = false;  // a "UserPromptSubmit" hook
    bool tool_activity = false;     // "PreToolUse", "PostToolUse" or a Cursor working report
    bool turn_ended = false;        // a completion-type signal left the session idle
    bool queued_question = false;   // the screen showed a follow-up question queued
    bool from_subagent = false;
};

class AttentionLifecycle {
public:
    static constexpr std::size_t kMaxEvents = 200;
    static constexpr std::size_t kMaxActiveTools = 32;
    static constexpr std::size_t kMaxOpenRequests = 32;

    // A fresh lifecycle in memory: new epoch, counters 0, persisting.
    AttentionLifecycle();
    ~AttentionLifecycle();
    AttentionLifecycle(AttentionLifecycle&& other) noexcept;
    AttentionLifecycle& operator=(AttentionLifecycle&& other) noexcept;
    AttentionLifecycle(const AttentionLifecycle&) = delete;
    AttentionLifecycle& operator=(const AttentionLifecycle&) = delete;

    // The lifecycle with its store at `path` opened (created owner-only when
    // missing) and its stored state restored. Any failure leaves a fresh
    // lifecycle without storage that records nothing, and says so once on
    // standard error.
    static AttentionLifecycle open(const std::string& path);

    // A new incarnation: fresh state, the store and its known ids kept.
    void start_incarnation();

    // Whether any id of the signal was seen before.
    bool duplicate(const SignalIdentity& identity);

    // A permission report without a request id takes the id of the one
    // active tool of that name.
    void correlate_request(SignalIdentity& identity, const std::optional<std::string>& tool_name) const;

    // Appends an event; returns its sequence.
    std::uint64_t append(proto::AttentionKind kind, const std::optional<proto::NeedsInputDetail>& detail,
                         proto::DateMillis now);

    // Records what the outcome means for the session's alerts; whether the
    // state changed.
    bool observe(const ObserveFlags& flags, const SignalIdentity& identity,
                 const ReducerOutcome& outcome, proto::DateMillis now);

    const proto::AttentionState& state() const { return state_; }
    bool persist() const { return persist_; }
    bool has_storage() const { return db_ != nullptr; }
    bool submitted() const { return submitted_; }

private:
    // (kind, id) as stored in the identity table.
    using IdentityKey = std::pair<std::string, std::string>;

    void close_storage();
    void persistence_failed();
    bool record(const SignalIdentity& identity);

    proto::AttentionState state_;
    sqlite3* db_ = nullptr;
    bool persist_ = true;
    bool submitted_ = false;
    bool persistence_warned_ = false;
    std::set<IdentityKey> seen_;
};

}  // namespace pemu::engine
