#pragma once
// The registry: the daemon's one table of session records, behind one named
// mutex ("registry") that every connection, the hook applier and the
// daemon's long-running threads share. Lock order: "registry" is taken
// before any lock of a session, the attach hub or the event bus, and never
// while a control connection's writer is held.
//
// This is the part the control server needs: the records and the questions
// its admission steps and hook reports ask. Loading and persisting
// `state.json`, live sessions and the session operations join it with
// their own work.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/engine/hooks/parse.hpp"
#include "pemu/engine/session/named_mutex.hpp"
#include "pemu/proto/session/session_record.hpp"

namespace pemu::engine {

class Registry {
public:
    // The agent kind of a note: a session without a terminal.
    static constexpr std::string_view notes_agent = "note";

    Registry() = default;

    // Adds or replaces the record under its id.
    void insert(proto::SessionRecord record);

    // True when a record with that id exists and its agent is the notes
    // agent; false for any other kind and for an unknown id.
    bool is_note(std::string_view id) const;

    // A copy of the session's record, or none for an unknown id.
    std::optional<proto::SessionRecord> record(std::string_view id) const;
    // Copies of every record, in id order.
    std::vector<proto::SessionRecord> records() const;

    // Takes what a hook report says about the agent into the record; true
    // when the stored record changed. A report for an unknown session
    // changes nothing.
    bool apply_hook_report(std::string_view id, const hooks::ParsedHook& report);

    // Whether a session runs under this id now (not merely has a record).
    // Sessions are marked as they start and end; an id never marked is not
    // live.
    bool is_live(std::string_view id) const { return live_.contains(id); }
    void set_live(std::string_view id, bool live);

    // Asks for `state.json` to be written later.
    void mark_dirty() noexcept { dirty_ = true; }
    bool dirty() const noexcept { return dirty_; }

private:
    std::map<std::string, proto::SessionRecord, std::less<>> records_;
    std::set<std::string, std::less<>> live_;
    bool dirty_ = false;
};

using RegistryMutex = NamedMutex<Registry>;
using SharedRegistry = std::shared_ptr<RegistryMutex>;

// An empty registry behind its lock.
SharedRegistry make_registry();

}  // namespace pemu::engine
