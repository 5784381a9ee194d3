#pragma once
// The schedule machinery that fires runs: the shared `Scheduler` state, the
// scheduler thread ("pemu-scheduler") that claims due cron and once
// schedules, the run threads ("pemu-scheduled-run") that continue or spawn
// the agent session of a run, wake synchronisation ("pemu-wake-sync") and
// keep-awake, and the file-trigger thread ("pemu-file-triggers").
//
// Locks of the `Scheduler`, each guarding one member. The only orders in
// which two are held together: the registry, then `active_runs` (re-adopting
// runs at the scheduler thread's start); `active_runs`, then the registry,
// then `sleep_since` (the keep-awake decision); `state`, then `wake_sync`
// (`sync_wakes`). No scheduler lock is held while the store is opened, a run
// starts or the wake helper is asked.

#include "pemu/engine/control/handler_context.hpp"
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pemu/engine/control/server.hpp"
#include "pemu/engine/control/thread_set.hpp"
#include "pemu/engine/wake/wake.hpp"
#include "pemu/platform/child.hpp"
#include "pemu/platform/error.hpp"
#include "pemu/platform/folder_watch.hpp"
#include "pemu/proto/control/control_error.hpp"
#include "pemu/proto/schedules/schedules.hpp"

namespace pemu::engine::control {

// The two clocks the scheduler reads: the wall clock and a monotonic one
// that stands still while the machine sleeps. Tests replace it.
struct SchedulerClock {
    std::function<std::int64_t()> wall_ms;
    std::function<std::int64_t()> monotonic_ms;
    static SchedulerClock system();
};

// A wall clock that ran more than this far ahead of the monotonic clock
// between two passes means the machine slept.
inline constexpr std::int64_t sleep_threshold_ms = 20'000;
// The sleep between two passes, as (from, to): none when the wall clock did
// not run more than 20 s ahead of the monotonic clock.
std::optional<std::pair<std::int64_t, std::int64_t>> detect_sleep(std::int64_t previous_wall,
                                                                  std::int64_t previous_monotonic,
                                                                  std::int64_t now_wall,
                                                                  std::int64_t now_monotonic);

struct Pending {
    std::int64_t due = 0;
    bool keep_awake = false;
    bool wake_mac = false;
};

struct RunnerState {
    std::vector<std::pair<proto::ScheduleRecord, std::int64_t>> manual;
    std::map<std::string, Pending> pending;
    bool dirty = false;
    bool loaded = false;
};

struct ActiveRun {
    std::optional<std::int64_t> woke;
    std::optional<std::int64_t> idle_since;
    std::string session_id;
    std::int64_t started = 0;
};

struct WakeSync {
    std::vector<std::int64_t> desired;
    std::vector<std::int64_t> confirmed;
    std::optional<std::vector<std::int64_t>> applied;
    bool in_flight = false;
};

// What reaches the file-trigger thread: a reload request, or one result of
// the folder watcher.
struct ReloadFiles {};
using FileMessage = std::variant<ReloadFiles, platform::Result<platform::FolderEvent>>;

// An unbounded queue of file messages, many senders and one receiver.
class FileChannel {
  public:
    void send(FileMessage message);
    // The next message, waiting at most `limit` (none: without a limit);
    // none at once when `stop` is raised.
    std::optional<FileMessage> receive(std::optional<std::chrono::milliseconds> limit,
                                       const std::stop_token& stop = {});
    std::optional<FileMessage> try_receive();

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<FileMessage> queue_;
};

struct Scheduler : std::enable_shared_from_this<Scheduler> {
    explicit Scheduler(wake::PowerConfig power, SchedulerClock clock = SchedulerClock::system());
    // The empty state with the wake helper's socket and keep-awake program
    // (PEMU_WAKE_SOCKET, PEMU_CAFFEINATE) of the environment start-up read,
    // and the system clock.
    static std::shared_ptr<Scheduler> for_environment(const DaemonEnvironment& environment);

    const wake::PowerConfig power;
    const SchedulerClock clock;
    // Where its wake-sync threads run: the server's set once the server
    // owns this scheduler, one of its own before.
    std::shared_ptr<ThreadSet> threads = ThreadSet::make();

    std::mutex state_mutex;
    RunnerState state;
    std::condition_variable changed;

    std::atomic<std::uint64_t> scheduled_count{0};

    std::mutex file_messages_mutex;
    std::shared_ptr<FileChannel> file_messages;

    std::mutex in_flight_mutex;
    std::set<std::string> in_flight;

    static constexpr std::int64_t file_settle_ms = 2'000;

    std::mutex active_runs_mutex;
    std::vector<ActiveRun> active_runs;

    const std::int64_t started_at;

    std::mutex sleep_gap_mutex;
    std::optional<std::pair<std::int64_t, std::int64_t>> sleep_gap;

    std::mutex caffeinate_mutex;
    std::optional<platform::ChildProcess> caffeinate_child;

    std::mutex wake_sync_mutex;
    WakeSync wake_sync;

    std::atomic<std::uint64_t> runs_in_flight{0};
    std::atomic<std::uint64_t> keep_awake_runs{0};

    std::mutex sleep_since_mutex;
    std::optional<std::int64_t> sleep_since;

    std::mutex wake_error_mutex;
    std::optional<std::string> wake_error;

    std::atomic<bool> wakes_used{false};

    // Claim failures already reported, by schedule: when the last line went out.
    std::map<std::string, std::int64_t> claim_failure_logged;  // scheduler thread only

    // Marks the pending map for a reload, wakes the scheduler thread and
    // asks the file-trigger thread to reload.
    void poke();
    // A new pending map from every stored schedule.
    void refresh(const std::vector<proto::ScheduleRecord>& records);
    // notRunning before the daemon started, asleep inside the last sleep.
    std::optional<proto::LateReason> late_reason(std::int64_t due);

    // Wake synchronisation and keep-awake.
    void sync_wakes(std::int64_t now);
    bool wake_retry_needed();
    std::optional<std::int64_t> wake_started(std::int64_t t);
    std::optional<std::int64_t> attributed_wake(std::int64_t fired_at_ms);
    void promote_observed_wake(std::int64_t now);
    void set_keep_awake(bool on);
};

// Shares the server's scheduler.
const std::shared_ptr<Scheduler>& scheduler_of(const HandlerContext& server);

// The store beside the control socket.
std::string schedules_path(const HandlerContext& server);

// "schedule.updated" with {"id": id}.
void publish_schedule(const HandlerContext& server, const std::string& id);
// Reads every schedule into the scheduler; failures are logged.
void reload_schedules(const HandlerContext& server);

// Starts "pemu-scheduler" and "pemu-file-triggers" as members of the
// server's thread set: they run until the engine's exit stops them.
void spawn_scheduler(const SharedServer& server);
// Returns once `stop` is raised, between two passes.
void run_scheduler(const SharedServer& server, std::stop_token stop);

// Scheduled runs: the record as saved with this run as its newest entry.
void start_run(const SharedServer& server, proto::ScheduleRecord record, std::int64_t fired_at_ms);
std::optional<std::string> previous_run_session(const HandlerContext& server,
                                                const proto::ScheduleRecord& record);
void record_run_result(const HandlerContext& server, const std::string& schedule_id,
                       std::int64_t fired_at_ms, const std::optional<std::string>& session,
                       const std::optional<proto::ControlError>& error);

// One step of the scheduler pass: updates the watched runs, may ask the
// helper to sleep the machine, and answers whether to keep it awake.
bool keep_awake_wanted(const HandlerContext& server, std::int64_t now, bool soon);

// The wanted wake-ups of the pending wake schedules at `now`, given those
// already confirmed.
std::vector<std::int64_t> wanted_wakes(const std::map<std::string, Pending>& pending,
                                       const std::vector<std::int64_t>& confirmed,
                                       std::int64_t now);

// The file-trigger thread's body; returns once `stop` is raised.
void run_file_triggers(const SharedServer& server, std::shared_ptr<FileChannel> channel,
                       std::stop_token stop);

}  // namespace pemu::engine::control
