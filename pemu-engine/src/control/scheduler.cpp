// The scheduler thread and the state it shares: the pending map of due
// instants, the claim transaction that turns a due schedule into one
// recorded run, reloads and "schedule.updated".

#include "pemu/engine/control/scheduler.hpp"

#include <time.h>

#include <algorithm>
#include <limits>
#include <stop_token>

#include "pemu/engine/control/operations.hpp"
#include "pemu/engine/control/thread_set.hpp"
#include "pemu/engine/schedules/schedule.hpp"
#include "pemu/engine/schedules/store.hpp"
#include "pemu/json/value.hpp"
#include "pemu/platform/diagnostics.hpp"

namespace pemu::engine::control {

namespace store = schedules;
using proto::ScheduleOutcome;

namespace {

std::int64_t monotonic_now_ms() {
    // CLOCK_MONOTONIC does not advance while the machine is suspended.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

std::int64_t wall_now_ms() {
    return schedule::instant_of(proto::DateMillis::from_system_time(std::chrono::system_clock::now()));
}

constexpr std::int64_t min_wait_ms = 50;
constexpr std::int64_t max_wait_ms = 30'000;
constexpr std::int64_t keep_awake_ahead_ms = 600'000;
constexpr std::int64_t claim_log_interval_ms = 60'000;
constexpr const char* invalid_cron_text = "the schedule's cron expression is invalid";

}  // namespace

SchedulerClock SchedulerClock::system() { return {wall_now_ms, monotonic_now_ms}; }

std::optional<std::pair<std::int64_t, std::int64_t>> detect_sleep(std::int64_t previous_wall,
                                                                  std::int64_t previous_monotonic,
                                                                  std::int64_t now_wall,
                                                                  std::int64_t now_monotonic) {
    const std::int64_t expected = previous_wall + (now_monotonic - previous_monotonic);
    if (now_wall - expected > sleep_threshold_ms) return std::make_pair(expected, now_wall);
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// The file-trigger channel.

void FileChannel::send(FileMessage message) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(message));
    }
    ready_.notify_one();
}

std::optional<FileMessage> FileChannel::receive(std::optional<std::chrono::milliseconds> limit,
                                                const std::stop_token& stop) {
    // Registered before the lock is taken: a stop raised already runs the
    // callback at once, and the lock it takes keeps a stop from slipping in
    // between the look and the sleep.
    std::stop_callback wake_on_stop(stop, [this] {
        const std::lock_guard raised(mutex_);
        ready_.notify_all();
    });
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return !queue_.empty() || stop.stop_requested(); };
    if (limit) {
        ready_.wait_for(lock, *limit, ready);
    } else {
        ready_.wait(lock, ready);
    }
    if (queue_.empty() || stop.stop_requested()) return std::nullopt;
    FileMessage message = std::move(queue_.front());
    queue_.pop_front();
    return message;
}

std::optional<FileMessage> FileChannel::try_receive() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    FileMessage message = std::move(queue_.front());
    queue_.pop_front();
    return message;
}

// ---------------------------------------------------------------------------
// The shared state.

Scheduler::Scheduler(wake::PowerConfig power_config, SchedulerClock clock_source)
    : power(std::move(power_config)),
      clock(std::move(clock_source)),
      started_at(clock.wall_ms()) {}

std::shared_ptr<Scheduler> Scheduler::for_environment(const DaemonEnvironment& environment) {
    wake::PowerConfig power = wake::PowerConfig::defaults();
    if (environment.wake_socket) power.socket = *environment.wake_socket;
    if (environment.keep_awake_program) power.caffeinate = *environment.keep_awake_program;
    return std::make_shared<Scheduler>(std::move(power));
}

void Scheduler::poke() {
    {
        std::lock_guard lock(state_mutex);
        state.dirty = true;
    }
    changed.notify_all();
    std::lock_guard lock(file_messages_mutex);
    if (file_messages) file_messages->send(ReloadFiles{});
}

void Scheduler::refresh(const std::vector<proto::ScheduleRecord>& records) {
    std::map<std::string, Pending> fresh;
    std::uint64_t files = 0;
    for (const auto& record : records) {
        if (!record.spec.enabled) continue;
        if (std::holds_alternative<proto::ScheduleWhen::Files>(record.spec.when.value)) ++files;
        if (!record.next_due) continue;
        fresh[record.id] = Pending{schedule::instant_of(*record.next_due),
                                   record.spec.keep_awake || record.spec.wake_mac,
                                   record.spec.wake_mac};
    }
    scheduled_count.store(files + fresh.size());
    std::lock_guard lock(state_mutex);
    state.pending = std::move(fresh);
    state.loaded = true;
}

std::optional<proto::LateReason> Scheduler::late_reason(std::int64_t due) {
    if (due < started_at) return proto::LateReason::not_running;
    std::lock_guard lock(sleep_gap_mutex);
    if (sleep_gap && sleep_gap->first <= due && due <= sleep_gap->second) {
        return proto::LateReason::asleep;
    }
    return std::nullopt;
}

const std::shared_ptr<Scheduler>& scheduler_of(const HandlerContext& server) {
    return server.scheduler();
}

std::string schedules_path(const HandlerContext& server) {
    return (server.paths().runtime_dir / store::file_name).string();
}

// ---------------------------------------------------------------------------
// Reload and change events.

void publish_schedule(const HandlerContext& server, const std::string& id) {
    json::Object params;
    params.emplace("id", json::Value(id));
    server.events().publish("schedule.updated", json::Value(std::move(params)), std::nullopt);
}

void reload_schedules(const HandlerContext& server) {
    auto fail = [](const std::string& message) { platform::diagnostic_as_is("pemu-scheduler: load failed: " + message); };
    auto db = store::database(schedules_path(server));
    if (!db) return fail(db.error().message);
    if (!db->exec("BEGIN")) return fail(operations::storage_error().message);
    auto records = store::load_all(*db);
    if (!records) {
        db->rollback_if_open();
        return fail(records.error().message);
    }
    sqlite::Statement marker(*db, "SELECT EXISTS(SELECT 1 FROM schedule_power_v1)");
    const bool stepped = marker.ok() && marker.step() == 100;  // SQLITE_ROW
    const bool marked = stepped && marker.integer(0) != 0;
    if (!stepped || !db->exec("COMMIT")) {
        db->rollback_if_open();
        return fail(operations::storage_error().message);
    }
    Scheduler& scheduler = *server.scheduler();
    const bool wakes = marked || std::any_of(records->begin(), records->end(),
                                             [](const auto& r) { return r.spec.wake_mac; });
    if (wakes) scheduler.wakes_used.store(true);
    scheduler.refresh(*records);
}

// ---------------------------------------------------------------------------
// Claims.

namespace {

// The claim of one due schedule: none when nothing was due any more.
struct Claimed {
    proto::ScheduleRecord record;
    ScheduleOutcome outcome;
};

std::expected<std::optional<Claimed>, proto::ControlError> claim(const HandlerContext& server,
                                                                 const std::string& id,
                                                                 std::int64_t now) {
    Scheduler& scheduler = *server.scheduler();
    auto db = store::database(schedules_path(server));
    if (!db) return std::unexpected(db.error());
    if (!db->exec("BEGIN IMMEDIATE")) return std::unexpected(operations::storage_error());
    auto finish = [&](auto result) {
        db->rollback_if_open();
        return result;
    };
    auto loaded = store::load(*db, id);
    if (!loaded) return finish(std::unexpected(loaded.error()));
    proto::ScheduleRecord record = std::move(*loaded);
    if (!record.spec.enabled || !record.next_due) return finish(std::optional<Claimed>());
    auto evaluation = schedule::evaluate(record.spec.when, schedule::instant_of(*record.next_due),
                                         now, static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                  record.spec.catch_up_window_ms,
                                                  std::numeric_limits<std::int64_t>::max())));
    if (!evaluation) return finish(std::optional<Claimed>());

    proto::ScheduleRun run;
    run.due_at = proto::DateMillis(static_cast<double>(evaluation->due));
    run.fired_at = proto::DateMillis(static_cast<double>(now));
    run.outcome = evaluation->outcome;
    if (run.outcome == ScheduleOutcome::late || run.outcome == ScheduleOutcome::missed) {
        run.late_reason = scheduler.late_reason(evaluation->due);
    }
    run.collapsed = evaluation->collapsed;
    if (run.outcome == ScheduleOutcome::failed) run.error = invalid_cron_text;
    store::push_run(record, std::move(run));
    if (evaluation->next) {
        record.next_due = proto::DateMillis(static_cast<double>(*evaluation->next));
    } else {
        record.next_due.reset();
        record.spec.enabled = false;
    }
    record.revision += 1;
    if (auto saved = store::save(*db, record); !saved) {
        return finish(std::unexpected(saved.error()));
    }
    if (!db->exec("COMMIT")) return finish(std::unexpected(operations::storage_error()));
    return finish(std::optional<Claimed>(Claimed{std::move(record), evaluation->outcome}));
}

}  // namespace

// ---------------------------------------------------------------------------
// The thread.

void spawn_scheduler(const SharedServer& server) {
    try {
        (void)server->threads()->start("pemu-scheduler", [server](std::stop_token stop) {
            run_scheduler(server, std::move(stop));
        });
    } catch (const std::system_error&) {
        // The daemon then runs without timed schedules.
    }
    auto channel = std::make_shared<FileChannel>();
    {
        Scheduler& scheduler = *server->scheduler();
        std::lock_guard lock(scheduler.file_messages_mutex);
        scheduler.file_messages = channel;
    }
    try {
        (void)server->threads()->start("pemu-file-triggers",
                                       [server, channel](std::stop_token stop) {
                                           run_file_triggers(server, channel, std::move(stop));
                                       });
    } catch (const std::system_error&) {
    }
}

namespace {

// The runs that outlived a restart keep the machine awake and may put it to
// sleep afterwards, as they would have in the daemon that started them.
void readopt_runs(const HandlerContext& server) {
    Scheduler& scheduler = *server.scheduler();
    auto guard = server.registry()->lock_unless_poisoned();
    if (!guard) return;
    std::vector<proto::ScheduleRecord> records;
    if (auto db = store::database(schedules_path(server))) {
        if (auto all = store::load_all(*db)) records = std::move(*all);
    }
    std::lock_guard runs(scheduler.active_runs_mutex);
    for (const auto& session : (**guard).records()) {
        if (!session.scheduled_run) continue;
        const auto& info = *session.scheduled_run;
        const bool keeps = info.wake_mac || std::any_of(records.begin(), records.end(), [&](const auto& r) {
                               return r.id == info.schedule_id && r.spec.keep_awake;
                           });
        if (!keeps) continue;
        if (session.status.which == proto::SessionStatus::Case::exited) continue;
        scheduler.active_runs.push_back(
            ActiveRun{std::nullopt, std::nullopt, session.id.value, schedule::instant_of(session.created_at)});
    }
}

void note_claim_failure(Scheduler& scheduler, const std::string& id, const std::string& message,
                        std::int64_t now) {
    auto logged = scheduler.claim_failure_logged.find(id);
    if (logged != scheduler.claim_failure_logged.end() && now - logged->second < claim_log_interval_ms &&
        now >= logged->second) {
        return;
    }
    scheduler.claim_failure_logged[id] = now;
    platform::diagnostic_as_is("pemu-scheduler: claim " + id + " failed: " + message);
}

}  // namespace

void run_scheduler(const SharedServer& shared, std::stop_token stop) {
    const HandlerContext& server = *shared;
    Scheduler& scheduler = *server.scheduler();
    // Registered before any lock is taken; the lock keeps a stop from
    // slipping in between the last look and the wait.
    std::stop_callback wake_on_stop(stop, [&scheduler] {
        const std::lock_guard raised(scheduler.state_mutex);
        scheduler.changed.notify_all();
    });
    readopt_runs(server);
    std::int64_t previous_wall = scheduler.clock.wall_ms();
    std::int64_t previous_monotonic = scheduler.clock.monotonic_ms();

    while (!stop.stop_requested()) {
        // 1. Sleep detection.
        const std::int64_t now = scheduler.clock.wall_ms();
        const std::int64_t monotonic = scheduler.clock.monotonic_ms();
        const auto slept = detect_sleep(previous_wall, previous_monotonic, now, monotonic);
        previous_wall = now;
        previous_monotonic = monotonic;
        if (slept) {
            {
                std::lock_guard lock(scheduler.sleep_gap_mutex);
                scheduler.sleep_gap = slept;
            }
            scheduler.promote_observed_wake(now);
        }

        // 2. The runner state.
        bool reload = false;
        std::vector<std::pair<proto::ScheduleRecord, std::int64_t>> manual;
        {
            std::lock_guard lock(scheduler.state_mutex);
            reload = scheduler.state.dirty || !scheduler.state.loaded;
            scheduler.state.dirty = false;
            manual.swap(scheduler.state.manual);
        }
        // 3. Manual runs.
        for (auto& [record, at] : manual) start_run(shared, std::move(record), at);
        // 4.
        if (reload) reload_schedules(server);

        // 5. Due schedules.
        std::vector<std::string> due;
        {
            std::lock_guard lock(scheduler.state_mutex);
            for (const auto& [id, entry] : scheduler.state.pending) {
                if (entry.due <= now) due.push_back(id);
            }
        }
        for (const auto& id : due) {
            auto claimed = claim(server, id, now);
            if (!claimed) {
                note_claim_failure(scheduler, id, claimed.error().message, now);
                continue;
            }
            scheduler.claim_failure_logged.erase(id);
            if (!*claimed) continue;
            publish_schedule(server, id);
            const auto outcome = (*claimed)->outcome;
            if (outcome == ScheduleOutcome::on_time || outcome == ScheduleOutcome::late) {
                start_run(shared, std::move((*claimed)->record), now);
            }
        }
        if (!due.empty()) reload_schedules(server);
        {
            // A schedule that left the pending map starts its failure count afresh.
            std::lock_guard lock(scheduler.state_mutex);
            std::erase_if(scheduler.claim_failure_logged, [&](const auto& entry) {
                return !scheduler.state.pending.contains(entry.first);
            });
        }

        // 6.
        scheduler.sync_wakes(now);

        // 7. Keep-awake.
        bool soon = false;
        {
            std::lock_guard lock(scheduler.state_mutex);
            for (const auto& [id, entry] : scheduler.state.pending) {
                if (entry.keep_awake && entry.due - now <= keep_awake_ahead_ms) soon = true;
            }
        }
        const bool keep = keep_awake_wanted(server, now, soon);
        scheduler.set_keep_awake(keep);

        // 8. Wait.
        const bool retry = scheduler.wake_retry_needed();
        bool sleep_candidate = false;
        {
            std::lock_guard lock(scheduler.sleep_since_mutex);
            sleep_candidate = scheduler.sleep_since.has_value();
        }
        bool watching = false;
        {
            std::lock_guard lock(scheduler.active_runs_mutex);
            watching = !scheduler.active_runs.empty();
        }
        std::unique_lock lock(scheduler.state_mutex);
        RunnerState& state = scheduler.state;
        if (stop.stop_requested()) return;
        if (state.dirty || !state.manual.empty()) continue;
        if (!state.pending.empty()) {
            std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
            for (const auto& [id, entry] : state.pending) earliest = std::min(earliest, entry.due);
            const std::int64_t wall = scheduler.clock.wall_ms();
            const std::int64_t wait =
                std::clamp<std::int64_t>(earliest > wall ? earliest - wall : 0, min_wait_ms, max_wait_ms);
            scheduler.changed.wait_for(lock, std::chrono::milliseconds(wait));
        } else if (keep || retry || sleep_candidate || watching) {
            scheduler.changed.wait_for(lock, std::chrono::milliseconds(max_wait_ms));
        } else {
            scheduler.changed.wait(lock);
        }
    }
}

}  // namespace pemu::engine::control
