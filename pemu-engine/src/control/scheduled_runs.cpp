// One scheduled run on a thread of its own: continue the session of the
// schedule's previous run when it still fits, or spawn a new one, then write
// the session and any error into the run's entry of the stored schedule.

#include <chrono>
#include <thread>

#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/operations.hpp"
#include "pemu/engine/control/prompt_delivery.hpp"
#include "pemu/engine/control/scheduler.hpp"
#include "pemu/engine/control/session_methods.hpp"
#include "pemu/engine/control/write.hpp"
#include "pemu/engine/registry/registered_session.hpp"
#include "pemu/engine/schedules/schedule.hpp"
#include "pemu/engine/schedules/store.hpp"
#include "pemu/platform/diagnostics.hpp"
#include "pemu/platform/thread_name.hpp"
#include "pemu/record/record.hpp"

namespace pemu::engine::control {

namespace store = schedules;

namespace {

using Status = proto::SessionStatus::Case;

constexpr int busy_retries = 5;
constexpr auto busy_pause = std::chrono::seconds(10);
constexpr auto working_limit = std::chrono::seconds(1800);
constexpr const char* busy_text = "An account switch is in progress. Retry when it finishes.";
constexpr const char* unstartable_text = "the scheduled run could not be started";

proto::ControlError busy() { return proto::ControlError(proto::ControlCode::busy, busy_text); }

// The refusals that ask to be retried: the account gate held, and ssh's
// shared connection closed mid-request (its sentence says "Retry").
bool worth_retrying(const proto::ControlError& error) {
    return error.is(proto::ControlCode::busy) || error.is(proto::ControlCode::ssh_connection_closed);
}

struct RunResult {
    std::optional<std::string> session;
    std::optional<proto::ControlError> error;
};

enum class Continued { yes, no };

std::expected<Continued, proto::ControlError> continue_scheduled_session(
    const HandlerContext& server, const std::string& id, const std::string& prompt,
    const proto::ScheduledRunInfo& info) {
    // 1. A working agent finishes its turn first, for at most 30 minutes.
    const auto deadline = std::chrono::steady_clock::now() + working_limit;
    for (;;) {
        {
            auto guard = server.registry()->lock_unless_poisoned();
            if (!guard) return std::unexpected(poisoned());
            const auto record = (**guard).record(id);
            if (!record) return Continued::no;
            if (record->status.which != Status::working) break;
            if (std::chrono::steady_clock::now() >= deadline) break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // 2. Never wait on an account switch.
    std::shared_lock gate(server.account_gate(), std::try_to_lock);
    if (!gate.owns_lock()) return std::unexpected(busy());
    // 3.
    auto reservation = SessionOperation::reserve(server, id);
    if (!reservation) return std::unexpected(reservation.error());
    // 4.
    bool relaunch = false;
    std::string kind;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        const auto record = (**guard).record(id);
        if (!record) return Continued::no;
        kind = record->kind.id;
        relaunch = record->status.which == Status::exited || (**guard).get(id) == nullptr;
    }
    // 5.
    if (relaunch) {
        json::Object params;
        params.emplace("sessionID", json::Value(id));
        auto resumed = call_handler(server, "session.resume", json::Value(std::move(params)));
        if (!resumed) {
            platform::diagnostic_as_is("pemu-scheduler: could not resume " + id +
                ", starting a new session: " + resumed.error().message);
            return Continued::no;
        }
    }
    // 6.
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        Registry& registry = **guard;
        if (auto woken = registry.wake_session(id); !woken) {
            return std::unexpected(io_control_error(woken.error()));
        }
        registry.update_record(id, [&](proto::SessionRecord& record) { record.scheduled_run = info; });
        (void)registry.persist();
        if (auto record = registry.record(id)) {
            server.events().publish_encoded("session.updated", *record, id);
        }
    }
    // 7.
    auto delivered = prepare_agent_input(server.registry(), id, relaunch && kind == "claude-code",
                                         std::nullopt, prompt);
    if (!delivered) {
        return std::unexpected(initial_prompt_error(id, PromptedSession::continued, delivered.error()));
    }
    return Continued::yes;
}

// A shell keeps a line it was typed but never took, and would run it glued
// to the next run's text: its line editor is told to drop it (Ctrl-E to the
// end of the line, Ctrl-U to kill back to its start, in bash's and zsh's
// default bindings alike).
void clear_unsubmitted_line(const HandlerContext& server, const std::string& id) {
    auto guard = server.registry()->lock_unless_poisoned();
    if (!guard) return;
    const auto session = engine_session((**guard).get(id));
    if (!session || session->agent_id() != "shell") return;
    if (auto cleared = session->write_input("\x05\x15"); !cleared) {
        platform::diagnostic_as_is("pemu-scheduler: could not clear the line of " + id + ": " +
                                   cleared.error().message);
        return;
    }
    (void)session->await_input_delivery();
}

bool registered(const HandlerContext& server, const std::string& id) {
    auto guard = server.registry()->lock_unless_poisoned();
    return guard && (**guard).record(id).has_value();
}

RunResult spawn_scheduled_session(const HandlerContext& server, const json::Value& params,
                                  const std::string& id, const proto::ScheduledRunInfo& info) {
    auto attempt = [&]() -> std::expected<void, proto::ControlError> {
        std::shared_lock gate(server.account_gate(), std::try_to_lock);
        if (!gate.owns_lock()) return std::unexpected(busy());
        auto reservation = SessionOperation::reserve(server, id);
        if (!reservation) return std::unexpected(reservation.error());
        auto spawned = session_spawn_identified(server, params, proto::SessionId{id}, info);
        if (!spawned) return std::unexpected(spawned.error());
        return {};
    };
    auto last = attempt();
    for (int retry = 0; retry < busy_retries; ++retry) {
        // A session that got registered is never spawned a second time.
        if (registered(server, id) || last) break;
        if (!worth_retrying(last.error())) break;
        std::this_thread::sleep_for(busy_pause);
        last = attempt();
    }
    RunResult result;
    if (registered(server, id)) result.session = id;
    if (!last) result.error = last.error();
    return result;
}

proto::ScheduledRunInfo run_info(const proto::ScheduleRecord& record, std::int64_t fired_at_ms,
                                 bool woke) {
    proto::ScheduledRunInfo info;
    info.schedule_id = record.id;
    info.title = record.spec.title;
    info.due_at = record.runs.empty() ? proto::DateMillis(static_cast<double>(fired_at_ms))
                                      : record.runs.back().due_at;
    info.wake_mac = record.spec.wake_mac;
    info.woke_mac = woke;
    return info;
}

void run_thread(const SharedServer& shared, const proto::ScheduleRecord& record,
                std::int64_t fired_at_ms, bool keep) {
    const HandlerContext& server = *shared;
    Scheduler& scheduler = *server.scheduler();
    std::optional<std::int64_t> woke;
    if (record.spec.wake_mac && !record.runs.empty() &&
        record.runs.back().outcome != proto::ScheduleOutcome::manual) {
        woke = scheduler.attributed_wake(fired_at_ms);
    }
    proto::SessionSpawnParams spawn = record.spec.spawn;
    if (!spawn.title) spawn.title = record.spec.title;
    const std::string new_id = next_session_id().value;
    const proto::ScheduledRunInfo info = run_info(record, fired_at_ms, woke.has_value());
    const std::string prompt = record.spec.spawn.initial_prompt.value_or("");

    RunResult result;
    bool spawn_new = true;
    if (auto previous = previous_run_session(server, record)) {
        auto continued = continue_scheduled_session(server, *previous, prompt, info);
        for (int retry = 0;
             retry < busy_retries && !continued && continued.error().is(proto::ControlCode::busy);
             ++retry) {
            std::this_thread::sleep_for(busy_pause);
            continued = continue_scheduled_session(server, *previous, prompt, info);
        }
        if (!continued) {
            result = RunResult{*previous, continued.error()};
            spawn_new = false;
        } else if (*continued == Continued::yes) {
            result = RunResult{*previous, std::nullopt};
            spawn_new = false;
        }
    }
    if (spawn_new) {
        result = spawn_scheduled_session(server, record::write_value(spawn), new_id, info);
    }
    if (result.session && result.error &&
        result.error->is(proto::ControlCode::initial_prompt_delivery_failed)) {
        clear_unsubmitted_line(server, *result.session);
    }
    if (result.session && keep) {
        std::lock_guard lock(scheduler.active_runs_mutex);
        scheduler.active_runs.push_back(ActiveRun{woke, std::nullopt, *result.session, fired_at_ms});
    }
    if (result.error) {
        platform::diagnostic_as_is("pemu-scheduler: run of " + record.id + " failed: " + result.error->message);
    }
    record_run_result(server, record.id, fired_at_ms, result.session, result.error);
}

// The end of every run, started or not: the schedule may take its next
// batch, and the scheduler looks again.
void end_run(Scheduler& scheduler, const std::string& id, bool keep) {
    {
        std::lock_guard lock(scheduler.in_flight_mutex);
        scheduler.in_flight.erase(id);
    }
    if (keep) scheduler.keep_awake_runs.fetch_sub(1);
    scheduler.runs_in_flight.fetch_sub(1);
    scheduler.poke();
}

}  // namespace

std::optional<std::string> previous_run_session(const HandlerContext& server,
                                                const proto::ScheduleRecord& record) {
    const auto& spawn = record.spec.spawn;
    if (spawn.new_worktree.value_or(false)) return std::nullopt;
    std::optional<std::string> id;
    for (auto run = record.runs.rbegin(); run != record.runs.rend(); ++run) {
        if (run->session_id) {
            id = run->session_id->value;
            break;
        }
    }
    if (!id) return std::nullopt;
    auto guard = server.registry()->lock_unless_poisoned();
    if (!guard) return std::nullopt;
    const auto session = (**guard).record(*id);
    if (!session) return std::nullopt;
    if (session->kind.id == "note") return std::nullopt;
    if (session->kind.id != spawn.kind.id || session->kind.command != spawn.kind.command) {
        return std::nullopt;
    }
    if (!session->host) {
        if (spawn.host || session->cwd != spawn.cwd) return std::nullopt;
    } else if (!spawn.host || *spawn.host != *session->host) {
        return std::nullopt;
    }
    return id;
}

void start_run(const SharedServer& server, proto::ScheduleRecord record, std::int64_t fired_at_ms) {
    Scheduler& scheduler = *server->scheduler();
    scheduler.runs_in_flight.fetch_add(1);
    const bool keep = record.spec.keep_awake || record.spec.wake_mac;
    if (keep) {
        scheduler.keep_awake_runs.fetch_add(1);
        scheduler.set_keep_awake(true);
    }
    const std::string id = record.id;
    try {
        const bool started = server->threads()->start(
            "pemu-scheduled-run",
            [server, record = std::move(record), fired_at_ms, keep](std::stop_token) {
                try {
                    run_thread(server, record, fired_at_ms, keep);
                } catch (const std::exception& error) {
                    platform::diagnostic_as_is("pemu-scheduler: run of " + record.id + " failed: " + error.what());
                }
                end_run(*server->scheduler(), record.id, keep);
            });
        // An engine on its way out starts no run; it is recorded like one
        // whose thread could not start.
        if (!started) throw std::system_error(std::make_error_code(std::errc::operation_canceled));
    } catch (const std::system_error&) {
        // Recorded as failed rather than lost, so a file schedule is not
        // held back for ever and the history says why.
        platform::diagnostic_as_is("pemu-scheduler: run of " + id + " failed: " + unstartable_text);
        record_run_result(*server, id, fired_at_ms, std::nullopt,
                          proto::ControlError(proto::ControlCode::internal, unstartable_text));
        end_run(scheduler, id, keep);
    }
}

void record_run_result(const HandlerContext& server, const std::string& schedule_id,
                       std::int64_t fired_at_ms, const std::optional<std::string>& session,
                       const std::optional<proto::ControlError>& error) {
    auto write = [&]() -> std::expected<void, proto::ControlError> {
        auto db = store::database(schedules_path(server));
        if (!db) return std::unexpected(db.error());
        if (!db->exec("BEGIN IMMEDIATE")) return std::unexpected(operations::storage_error());
        auto finish = [&](std::expected<void, proto::ControlError> result) {
            db->rollback_if_open();
            return result;
        };
        auto record = store::load(*db, schedule_id);
        if (!record) return finish(std::unexpected(record.error()));
        for (auto run = record->runs.rbegin(); run != record->runs.rend(); ++run) {
            if (schedule::instant_of(run->fired_at) != fired_at_ms || run->session_id) continue;
            if (session) run->session_id = proto::SessionId{*session};
            if (error) {
                run->outcome = proto::ScheduleOutcome::failed;
                run->error = error->message;
            }
            record->revision += 1;
            if (auto saved = store::save(*db, *record); !saved) return finish(std::unexpected(saved.error()));
            if (!db->exec("COMMIT")) return finish(std::unexpected(operations::storage_error()));
            return finish({});
        }
        return finish({});
    };
    auto written = write();
    if (written) {
        publish_schedule(server, schedule_id);
    } else if (!written.error().is(proto::ControlCode::not_found)) {
        platform::diagnostic_as_is("pemu-scheduler: record " + schedule_id + " failed: " + written.error().message);
    }
}

}  // namespace pemu::engine::control
