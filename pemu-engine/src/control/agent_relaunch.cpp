// Restarting agent tabs in place: the tabs a login switch prepared, and a
// single tab whose agent asked for it ("session.relaunch_requested"). A
// restart keeps the session's id, record, folder and tab; only the agent
// process is replaced.

#include <cstdio>
#include <memory>
#include <system_error>

#include "pemu/engine/control/account_switch.hpp"
#include "pemu/engine/control/agent_launch_config.hpp"
#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/session_methods.hpp"
#include "pemu/engine/control/thread_set.hpp"
#include "pemu/engine/control/workspace_methods.hpp"
#include "pemu/engine/control/write.hpp"
#include "pemu/engine/workspace/workspace.hpp"
#include "pemu/telemetry/recorder.hpp"

namespace pemu::engine::control {

namespace {

using proto::ControlCode;
using proto::ControlError;
using Case = proto::SessionStatus::Case;
namespace telem = pemu::telemetry;

std::unexpected<ControlError> refusal(ControlCode code, std::string message) {
    return std::unexpected(ControlError(code, std::move(message)));
}

bool exited(const proto::SessionRecord& record) { return record.status.which == Case::exited; }

// The manifest id, and the command for a generic agent, as one text.
std::string kind_text(const proto::AgentKind& kind) {
    // A kind with id "generic" and command "make" becomes "generic:make", so two generic agents
    // with different commands count as different kinds.
    return kind.command ? kind.id + ":" + *kind.command : kind.id;
}

}  // namespace

// Finds the tabs a login switch may touch: sessions of this kind that run on this machine, are not
// archived and are open in the workspace. The workspace says which ids are open and the registry
// holds the records, so both have to be read; either one failing fails the whole call.
std::expected<std::vector<proto::SessionRecord>, ControlError> open_local_tabs(const HandlerContext& s,
                                                                              std::string_view kind) {
    auto store = workspace_store(s);
    if (!store) return std::unexpected(workspace::errors::storage_unavailable());
    auto snapshot = store->snapshot();
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    const auto open = snapshot->open_session_ids();
    std::vector<proto::SessionRecord> records;
    {
        auto guard = s.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        records = (*guard)->records();
    }
    std::vector<proto::SessionRecord> tabs;
    for (auto& record : records) {
        // The full kind text is compared, so a generic agent matches only with its command
        // included.
        if (kind_text(record.kind) != kind || record.host || record.archived_at) continue;
        if (!open.contains(record.id)) continue;
        tabs.push_back(std::move(record));
    }
    return tabs;
}

// Handles each tab on its own and reports through result: a tab that fails goes into failures and
// the loop moves on to the next. With default_changed the records take the new profile and land in
// switched; without it the profile is left alone and the ids land in unchanged, even if a process
// had to be started again.
void relaunch_switched(const HandlerContext& s, std::vector<PreparedTab> tabs,
                       const proto::AgentAccountProfile& profile, bool default_changed,
                       proto::SwitchAccountResult& result) {
    for (PreparedTab& tab : tabs) {
        const std::string& id = tab.record.id.value;
        // A lambda, so that an early return gives up on this tab only. The registry lock is taken
        // inside it and thus released between tabs.
        auto relaunched = [&]() -> std::expected<void, ControlError> {
            auto guard = s.registry()->lock_unless_poisoned();
            if (!guard) return std::unexpected(poisoned());
            Registry& registry = **guard;
            if (default_changed) {
                registry.update_record(id, [&](proto::SessionRecord& stored) {
                    stored.account_profile = profile;
                    // The mark is cleared because the process started below is a new, running one;
                    // a tab that was hibernating is put back to sleep after the start.
                    stored.hibernation.reset();
                    stored.updated_at = proto::DateMillis::now();
                });
            }
            // The new profile is written out before any process starts, so a failed write stops
            // this tab ahead of the respawn.
            if (auto persisted = registry.persist_now(); !persisted) {
                return std::unexpected(io_control_error(std::move(persisted.error())));
            }
            if (tab.was_live) {
                const auto current = registry.record(id);
                // Starts a process only if none is running: the id is not live, its record is
                // gone, or the record says exited. A tab that is already running again is left as
                // it is.
                if (!registry.is_live(id) || !current || exited(*current)) {
                    if (auto started = registry.respawn(tab.spec); !started) {
                        return std::unexpected(io_control_error(std::move(started.error())));
                    }
                    // Uses the prepared copy of the record, since the stored one may have had its
                    // hibernation cleared above.
                    if (tab.record.hibernation) {
                        if (auto frozen = registry.hibernate(id, tab.record.hibernation->reason); !frozen) {
                            return std::unexpected(io_control_error(std::move(frozen.error())));
                        }
                    }
                }
            }
            if (auto record = registry.record(id)) s.events().publish_encoded("session.updated", *record, id);
            // The earlier write came before the respawn and hibernation, so a second one is needed
            // to save the records as they stand now.
            if (auto persisted = registry.persist_now(); !persisted) {
                return std::unexpected(io_control_error(std::move(persisted.error())));
            }
            auto record = registry.record(id);
            if (!record) return refusal(ControlCode::internal, "Switched session vanished");
            if (default_changed) {
                result.switched.push_back(std::move(*record));
            } else {
                result.unchanged.push_back(tab.record.id);
            }
            return {};
        }();
        // Only the message is passed on; the error code is dropped here.
        if (!relaunched) result.failures.push_back({tab.record.id, relaunched.error().message});
    }
}

// Replaces the agent process of one live local session. The new spec is built and bound to its
// account before the old process is stopped, so a refusal or a bad profile leaves the running
// agent alone. The claim lives until the function returns and so spans both the stop and the new
// start.
std::expected<void, ControlError> relaunch_agent(const HandlerContext& s, std::string_view id) {
    auto claim = SessionOperation::for_session(s, id);
    if (!claim) return std::unexpected(std::move(claim.error()));

    proto::SessionRecord record;
    // Declared out here because it is needed after the lock is released; the error is a
    // placeholder that the block replaces before it ends normally.
    std::expected<SessionSpec, ControlError> spec = std::unexpected(ControlError{});
    {
        auto guard = s.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        Registry& registry = **guard;
        auto found = registry.record(id);
        if (!found) return refusal(ControlCode::not_found, std::string(id));
        record = std::move(*found);
        // Remote, archived and already ended sessions are refused, as there is no local process to
        // replace.
        if (record.host || record.archived_at || !registry.is_live(id) || exited(record)) {
            return refusal(ControlCode::bad_request, std::string(relaunch_refusal_text));
        }
        // With a known conversation id the new process picks that conversation up; without one it
        // starts a fresh one.
        const auto mode = record.agent_session_id ? agent::ConversationKind::resume : agent::ConversationKind::fresh;
        spec = local_conversation_spec(s, registry, id, record.kind.id, record.cwd, record.agent_session_id, mode);
        if (!spec) return std::unexpected(std::move(spec.error()));
    }
    if (record.account_profile) {
        if (auto bound = bind_session_account(*record.account_profile, record.kind.id, *spec); !bound) {
            return std::unexpected(std::move(bound.error()));
        }
    }
    // The registry lock ended with the block above, so other callers can use the registry during
    // the stop, which is given 500 ms.
    if (auto stopped = terminate_session_unlocked(s, id, std::chrono::milliseconds(500)); !stopped) {
        return std::unexpected(std::move(stopped.error()));
    }
    // Taken anew for the respawn and kept through the save and the event.
    auto guard = s.registry()->lock_unless_poisoned();
    if (!guard) return std::unexpected(poisoned());
    Registry& registry = **guard;
    if (auto started = registry.respawn(*spec); !started) {
        return std::unexpected(io_control_error(std::move(started.error())));
    }
    if (auto persisted = registry.persist_now(); !persisted) {
        return std::unexpected(io_control_error(std::move(persisted.error())));
    }
    if (auto updated = registry.record(id)) s.events().publish_encoded("session.updated", *updated, std::string(id));
    return {};
}

// Starts the thread that serves relaunch requests. It subscribes before the thread starts, so a
// request published right after this call is not lost while the thread is still coming up.
void spawn_agent_relaunch(const SharedServer& server) {
    const HandlerContext context(*server);
    auto stream = std::make_shared<EventStream>(context.events().subscribe(
        std::nullopt, Filter(std::nullopt, std::vector<std::string>{"session.relaunch_requested"})));
    // The thread must not keep the server alive, so it holds a weak pointer between events.
    std::weak_ptr<ControlServer> weak = server;
    try {
        (void)context.threads()->start(relaunch_thread_name, [weak, stream](std::stop_token stop) {
            // The daemon's exit wakes the wait; the slices only look whether
            // the server is still there.
            while (!stop.stop_requested()) {
                auto event = stream->recv(std::chrono::seconds(1), stop);
                if (!event) {
                    if (weak.expired()) return;
                    continue;
                }
                // The strong pointer lasts for this one event, which keeps the server from being
                // destroyed in the middle of a relaunch.
                auto strong = weak.lock();
                if (!strong) return;
                if (event->name != "session.relaunch_requested" || !event->session) continue;
                // Runs on this thread, so requests are handled one after another. A failure is
                // only recorded, and the loop goes on to the next event.
                auto relaunched = relaunch_agent(*strong, *event->session);
                if (relaunched) {
                    telem::record("session.agent_relaunched", telem::Level::info,
                                  {{"session", telem::Value::text(telem::value::id(*event->session))}});
                } else {
                    telem::record("session.agent_relaunch_failed", telem::Level::warn,
                                  {{"session", telem::Value::text(telem::value::id(*event->session))},
                                   {"code", telem::Value::text(telem::value::id(
                                                relaunched.error().code))}});
                }
            }
        });
    } catch (const std::system_error& error) {
        // Without the thread the engine still runs; relaunch requests simply go unserved.
        std::fprintf(stderr, "pemu-engine: could not start agent relaunch: %s\n", error.what());
    }
}

}  // namespace pemu::engine::control
