// The file-trigger thread: one armed state per enabled file schedule, the
// folder watches that keep them informed, the scans that feed each
// schedule's settle tracker, and the claim that turns a settled batch into
// handled files and one recorded run.

#include <algorithm>
#include <filesystem>
#include <limits>

#include "pemu/engine/control/operations.hpp"
#include "pemu/engine/control/scheduler.hpp"
#include "pemu/engine/schedules/file_trigger.hpp"
#include "pemu/engine/schedules/schedule.hpp"
#include "pemu/engine/schedules/store.hpp"
#include "pemu/platform/diagnostics.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::engine::control {

namespace store = schedules;
namespace ft = file_trigger;

namespace {

using Files = proto::ScheduleWhen::Files;

// The least time between two scans of a dirty folder. With a scan at 10000 and an event at 10100,
// the next event-driven scan is due at 10250, so a burst of events costs one scan.
constexpr std::int64_t rescan_gap_ms = 250;
// Far enough in the past that a new entry is due at once, yet only half the way to the int64
// minimum: subtracting it from a wall time in milliseconds, or adding the rescan gap to it, cannot
// overflow.
constexpr std::int64_t never_scanned = -4'611'686'018'427'387'904;
constexpr const char* too_many_text =
    "the folder holds more than 20000 files; pick a smaller folder or watch only its top level";

void say(const std::string& line) { platform::diagnostic_as_is(line); }

// What the thread remembers about one enabled file schedule between scans. The defaults, dirty and
// never scanned, make a new entry due on the next pass without waiting for a folder event. `when`
// is kept as loaded, so that a reload or a claim can tell whether the schedule has been edited
// since.
struct Armed {
    std::string folder;
    std::optional<ft::Glob> glob;
    proto::ScheduleWhen when;
    ft::Settle settle;
    std::int64_t scanned_at = never_scanned;
    bool recursive = false;
    bool dirty = true;
    bool failure_reported = false;

    static std::optional<Armed> make(const proto::ScheduleWhen& when) {
        const auto* files = std::get_if<Files>(&when.value);
        if (files == nullptr) return std::nullopt;
        Armed armed;
        armed.folder = files->folder;
        if (auto parsed = ft::Glob::parse(files->glob.value_or(""))) armed.glob = std::move(*parsed);
        armed.when = when;
        armed.recursive = files->recursive;
        return armed;
    }
};

// `watched` lists only the watches that were really set up. A folder whose watch failed is absent
// from it, so the next reconcile tries that folder again.
struct WatchState {
    std::unique_ptr<platform::FolderWatcher> watcher;
    std::map<std::string, bool> watched;  // folder → recursive
};

// Component-wise: whether `inner` is `outer` or lies below it.
bool within(const std::filesystem::path& outer, const std::filesystem::path& inner) {
    // Comparing components rather than text keeps /a/bc from counting as inside /a/b. The inner
    // path must match each non-empty component of the outer one; running out of inner components
    // first means it lies above.
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *o != *i) return false;
    }
    return true;
}

// Decides whether an event path can affect this schedule. For a non-recursive watch on /w,
// /w/a.txt has one part below the folder and counts, while /w/sub/a.txt has two and does not. The
// depth test is needed because another schedule may have the same folder watched recursively, and
// its events arrive here too.
bool relevant(const Armed& armed, const std::string& event_path) {
    const std::filesystem::path folder(armed.folder);
    const std::filesystem::path path(event_path);
    if (within(path, folder)) return true;  // the folder or one of its ancestors
    if (!within(folder, path)) return false;
    if (armed.recursive) return true;
    const auto rest = path.lexically_relative(folder);
    std::size_t parts = 0;
    for (const auto& part : rest) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return false;
        ++parts;
    }
    return parts <= 1;
}

void reconcile_watches(const std::map<std::string, Armed>& armed, WatchState& state,
                       const std::shared_ptr<FileChannel>& channel) {
    std::map<std::string, bool> wanted;
    // Schedules on the same folder share one watch, which is recursive as soon as one of them asks
    // for it.
    for (const auto& [id, entry] : armed) wanted[entry.folder] = wanted[entry.folder] || entry.recursive;
    if (wanted.empty()) {
        state.watched.clear();
        state.watcher.reset();
        return;
    }
    if (!state.watcher) {
        // The callback holds the channel weakly, so the watcher does not keep it alive; an event
        // that comes after the channel is gone is dropped.
        std::weak_ptr<FileChannel> target = channel;
        auto made = platform::FolderWatcher::create(
            [target](platform::Result<platform::FolderEvent> event) {
                if (auto live = target.lock()) live->send(std::move(event));
            },
            "pemu-file-watch");
        if (!made) {
            say("pemu-file-triggers: cannot start the folder watcher: " + made.error().message);
            return;
        }
        state.watcher = std::move(*made);
    }
    // Watches that are no longer wanted, or whose depth has changed, go first. The loop below then
    // adds a changed folder again with its new depth, since it is missing from `watched` by that
    // time.
    for (auto entry = state.watched.begin(); entry != state.watched.end();) {
        auto want = wanted.find(entry->first);
        if (want != wanted.end() && want->second == entry->second) {
            ++entry;
            continue;
        }
        (void)state.watcher->unwatch(entry->first);
        entry = state.watched.erase(entry);
    }
    for (const auto& [folder, recursive] : wanted) {
        if (state.watched.contains(folder)) continue;
        if (auto watching = state.watcher->watch(folder, recursive); !watching) {
            say("pemu-file-triggers: cannot watch " + folder + ": " + watching.error().message);
            continue;
        }
        state.watched[folder] = recursive;
    }
}

// Owns all trigger state and touches it from the one thread that calls run, so armed_ and watches_
// need no lock. What is shared with other threads goes through the channel, the database or the
// in_flight set under its mutex.
class FileTriggers {
  public:
    FileTriggers(SharedServer server, std::shared_ptr<FileChannel> channel)
        : shared_(std::move(server)), server_(*shared_), scheduler_(*server_.scheduler()),
          channel_(std::move(channel)) {}

    // Each round reloads if asked, scans what is due, then waits for a message or the earliest
    // deadline. Everything queued is drained before the next round, so many reload requests become
    // one reload and many events one dirty mark. The first round always reloads, which arms the
    // schedules at start.
    void run(const std::stop_token& stop) {
        bool reload_pending = true;
        while (!stop.stop_requested()) {
            if (reload_pending) {
                reload_pending = false;
                reload();
            }
            pass(scheduler_.clock.wall_ms());
            std::optional<std::chrono::milliseconds> limit;
            if (auto due = deadline()) {
                const std::int64_t now = scheduler_.clock.wall_ms();
                // A deadline that has passed, such as that of an entry never scanned, would give a
                // negative wait; it is raised to 1 ms.
                limit = std::chrono::milliseconds(std::max<std::int64_t>(*due - now, 1));
            }
            auto message = channel_->receive(limit, stop);
            while (message) {
                handle(*message, reload_pending);
                message = channel_->try_receive();
            }
        }
    }

  private:
    void handle(const FileMessage& message, bool& reload_pending) {
        if (std::holds_alternative<ReloadFiles>(message)) {
            reload_pending = true;
            return;
        }
        const auto& result = std::get<platform::Result<platform::FolderEvent>>(message);
        // A failed event or a rescan notice does not tell reliably which paths changed, so every
        // schedule is scanned again.
        if (!result || result->rescan) {
            for (auto& [id, entry] : armed_) entry.dirty = true;
            return;
        }
        for (auto& [id, entry] : armed_) {
            for (const auto& path : result->paths) {
                if (relevant(entry, path)) {
                    entry.dirty = true;
                    break;
                }
            }
        }
    }

    // Brings armed_ in line with the enabled file schedules in the database. If the load fails,
    // the entries armed before stay in force. The watches are reconciled in both cases, which also
    // retries those that failed earlier.
    void reload() {
        auto records = [&]() -> store::Result<std::vector<proto::ScheduleRecord>> {
            auto db = store::database(schedules_path(server_));
            if (!db) return std::unexpected(db.error());
            return store::load_all(*db);
        }();
        if (!records) {
            say("pemu-file-triggers: load failed: " + records.error().message);
        } else {
            std::set<std::string> noted;
            for (const auto& record : *records) {
                if (!record.spec.enabled) continue;
                if (!std::holds_alternative<Files>(record.spec.when.value)) continue;
                noted.insert(record.id);
                auto existing = armed_.find(record.id);
                // An unchanged trigger keeps its settle state, so an edit elsewhere in the record
                // does not restart the wait. Files still pending get a fresh scan, which gives a
                // batch held back by a running job another chance. A changed trigger is replaced
                // below and starts from nothing.
                if (existing != armed_.end() && existing->second.when == record.spec.when) {
                    if (!existing->second.settle.pending.empty()) existing->second.dirty = true;
                    continue;
                }
                if (auto made = Armed::make(record.spec.when)) armed_[record.id] = std::move(*made);
            }
            std::erase_if(armed_, [&](const auto& entry) { return !noted.contains(entry.first); });
        }
        reconcile_watches(armed_, watches_, channel_);
    }

    std::optional<std::int64_t> next_check(const Armed& armed) const {
        return armed.settle.next_check_after(armed.scanned_at, Scheduler::file_settle_ms);
    }

    // The earliest moment at which some entry needs a turn, or nothing if no entry is dirty or
    // settling; run then waits without a limit. For an entry scanned at 10000 that is dirty and
    // has a settle check at 10100, the result is 10100 rather than 10250.
    std::optional<std::int64_t> deadline() const {
        std::optional<std::int64_t> earliest;
        for (const auto& [id, entry] : armed_) {
            std::optional<std::int64_t> time = next_check(entry);
            if (entry.dirty) {
                const std::int64_t rescan = entry.scanned_at + rescan_gap_ms;
                time = time ? std::min(*time, rescan) : rescan;
            }
            if (time) earliest = earliest ? std::min(*earliest, *time) : *time;
        }
        return earliest;
    }

    // The test mirrors deadline(): an entry is due when its rescan gap has passed while dirty, or
    // when its settle check has come. If the two drifted apart, the thread could wake with nothing
    // to do, or sleep past a check.
    void pass(std::int64_t now) {
        std::vector<std::string> due;
        for (const auto& [id, entry] : armed_) {
            const auto check = next_check(entry);
            if ((entry.dirty && now - entry.scanned_at >= rescan_gap_ms) || (check && *check <= now)) {
                due.push_back(id);
            }
        }
        for (const auto& id : due) turn(id, armed_.at(id), now);
    }

    // One scan of one schedule, from the folder's contents to a started run. The scan feeds the
    // settle tracker, a settled batch is claimed in the database, and only a committed claim
    // starts a run. An early return leaves the rest for a later turn.
    void turn(const std::string& id, Armed& armed, std::int64_t now) {
        // Both are set before the scan, so a failed scan also respects the rescan gap. An event
        // that arrives during the scan waits in the channel and marks the entry dirty again
        // afterwards.
        armed.dirty = false;
        armed.scanned_at = now;
        auto scanned = ft::scan(armed.folder, armed.recursive, armed.glob);
        if (!scanned) {
            report_scan_failure(id, armed, scanned.error(), now);
            armed.settle.pending.clear();
            return;
        }
        armed.failure_reported = false;
        std::set<std::string> present;
        for (const auto& entry : *scanned) present.insert(entry.path);
        auto handled = [&]() -> store::Result<store::files::Handled> {
            auto db = store::database(schedules_path(server_));
            if (!db) return std::unexpected(db.error());
            return store::files::load_handled(*db, id);
        }();
        if (!handled) {
            say("pemu-file-triggers: " + id + ": " + handled.error().message);
            return;
        }
        // A handled path that has left the folder is forgotten, so a file that is deleted and
        // later put back under the same name counts as new.
        const bool stale = std::any_of(handled->begin(), handled->end(),
                                       [&](const auto& path) { return !present.contains(path); });
        if (stale) {
            if (auto pruned = prune(id, armed.folder, present); !pruned) {
                say("pemu-file-triggers: " + id + ": " + pruned.error().message);
                return;
            }
            std::erase_if(*handled, [&](const auto& path) { return !present.contains(path); });
        }
        armed.settle.observe(*scanned, *handled, now);
        {
            // Checked after observe, so files keep settling while an earlier run of this schedule
            // is in flight. The batch stays pending and no second run starts beside the first.
            std::lock_guard lock(scheduler_.in_flight_mutex);
            if (scheduler_.in_flight.contains(id)) return;
        }
        auto ready = armed.settle.ready(now, Scheduler::file_settle_ms);
        if (!ready) return;
        auto claimed = claim_files(id, armed, *ready, now);
        // The batch leaves the tracker whatever the claim returned. After a failed claim nothing
        // was committed, so a later scan can still find these files unhandled.
        for (const auto& path : ready->paths) armed.settle.pending.erase(path);
        if (!claimed) {
            say("pemu-file-triggers: claim " + id + " failed: " + claimed.error().message);
            return;
        }
        if (!*claimed) return;
        start(id, armed, std::move(**claimed), now);
    }

    store::Result<void> prune(const std::string& id, const std::string& folder,
                              const std::set<std::string>& present) {
        auto db = store::database(schedules_path(server_));
        if (!db) return std::unexpected(db.error());
        // The write lock is taken before the set is read, so no other writer can change it between
        // this load and the save. The rollback in finish undoes every exit before the commit and
        // finds nothing open after it.
        if (!db->exec("BEGIN IMMEDIATE")) return std::unexpected(operations::storage_error());
        auto finish = [&](store::Result<void> result) {
            db->rollback_if_open();
            return result;
        };
        auto handled = store::files::load_handled(*db, id);
        if (!handled) return finish(std::unexpected(handled.error()));
        // The scan is older than the set just loaded: a file created since
        // may be in it (a method rescans on update), so only what is still
        // absent now goes.
        std::erase_if(*handled, [&](const auto& path) {
            // If the existence check itself fails, the path is kept: wrongly forgetting it would
            // make an old file trigger a second run.
            if (present.contains(path)) return false;
            std::error_code error;
            const bool exists = std::filesystem::exists(std::filesystem::path(folder) / path, error);
            return !exists && !error;
        });
        if (auto saved = store::files::save_handled(*db, id, *handled); !saved) return finish(saved);
        if (!db->exec("COMMIT")) return finish(std::unexpected(operations::storage_error()));
        return finish({});
    }

    // The record as saved with the new run, and the claimed paths.
    struct Claim {
        proto::ScheduleRecord record;
        std::vector<std::string> paths;
    };

    // Marks the files as handled and records their run in one transaction, so neither can be
    // stored without the other. An empty optional means there is nothing to start: the schedule
    // was disabled or edited since it was armed, or every file was handled in the meantime.
    store::Result<std::optional<Claim>> claim_files(const std::string& id, const Armed& armed,
                                                    const ft::Ready& ready, std::int64_t now) {
        auto db = store::database(schedules_path(server_));
        if (!db) return std::unexpected(db.error());
        if (!db->exec("BEGIN IMMEDIATE")) return std::unexpected(operations::storage_error());
        auto finish = [&](store::Result<std::optional<Claim>> result) {
            db->rollback_if_open();
            return result;
        };
        auto record = store::load(*db, id);
        if (!record) return finish(std::unexpected(record.error()));
        if (!record->spec.enabled || record->spec.when != armed.when) return finish(std::nullopt);
        auto handled = store::files::load_handled(*db, id);
        if (!handled) return finish(std::unexpected(handled.error()));
        std::vector<std::string> paths;
        for (const auto& path : ready.paths) {
            // The tracker's view may be older than the database, so paths that are already handled
            // are dropped here, under the write lock.
            if (!handled->contains(path)) paths.push_back(path);
        }
        if (paths.empty()) return finish(std::nullopt);
        handled->insert(paths.begin(), paths.end());
        if (auto saved = store::files::save_handled(*db, id, *handled); !saved) {
            return finish(std::unexpected(saved.error()));
        }
        proto::ScheduleRun run;
        // The run record gets full paths made valid as UTF-8. The handled set and the claim keep
        // the paths as scanned, since these must match the names on disk.
        for (const auto& path : paths) {
            run.files.push_back(
                platform::utf8::lossy((std::filesystem::path(armed.folder) / path).string()));
        }
        // With the engine started at 5000, a change at 3000 and now at 9000, the run is due at
        // 3000, fired at 9000 and marked late because the engine was not running. A change time
        // ahead of the clock, say 12000, is cut to 9000, so a run is never due after it fired.
        run.due_at = proto::DateMillis(static_cast<double>(std::min(now, ready.earliest_change)));
        run.fired_at = proto::DateMillis(static_cast<double>(now));
        if (ready.earliest_change < scheduler_.started_at) {
            run.outcome = proto::ScheduleOutcome::late;
            run.late_reason = proto::LateReason::not_running;
        }
        store::push_run(*record, std::move(run));
        record->revision += 1;
        if (auto saved = store::save(*db, *record); !saved) return finish(std::unexpected(saved.error()));
        if (!db->exec("COMMIT")) return finish(std::unexpected(operations::storage_error()));
        return finish(std::optional<Claim>(Claim{std::move(*record), std::move(paths)}));
    }

    // The id enters in_flight before start_run, so the next turn already sees the run. The prompt
    // is built on the claim's own copy of the record, after that was saved, so the file names do
    // not end up in the stored schedule.
    void start(const std::string& id, const Armed& armed, Claim claim, std::int64_t now) {
        publish_schedule(server_, id);
        {
            std::lock_guard lock(scheduler_.in_flight_mutex);
            scheduler_.in_flight.insert(id);
        }
        auto& spawn = claim.record.spec.spawn;
        const std::string base = spawn.initial_prompt.value_or("");
        // A shell runs whatever line it is given: it gets its own command,
        // and the names only as data.
        spawn.initial_prompt = spawn.kind.id == "shell"
                                   ? ft::shell_command(base, armed.folder, claim.paths)
                                   : ft::prompt(base, armed.folder, claim.paths);
        start_run(shared_, std::move(claim.record), now);
    }

    void report_scan_failure(const std::string& id, Armed& armed, const ft::ScanError& error,
                             std::int64_t now) {
        // A folder that stays unreadable is reported once, not on each scan; the next successful
        // scan in turn clears the flag.
        if (armed.failure_reported) return;
        armed.failure_reported = true;
        const std::string message =
            error.too_many ? std::string(too_many_text) : "cannot read the watched folder: " + error.text;
        say("pemu-file-triggers: " + id + ": " + message);
        auto db = store::database(schedules_path(server_));
        if (!db) return;
        if (!db->exec("BEGIN IMMEDIATE")) return;
        auto record = store::load(*db, id);
        if (!record) {
            db->rollback_if_open();
            return;
        }
        proto::ScheduleRun run;
        run.due_at = proto::DateMillis(static_cast<double>(now));
        run.fired_at = run.due_at;
        run.outcome = proto::ScheduleOutcome::failed;
        run.error = message;
        store::push_run(*record, std::move(run));
        record->revision += 1;
        // The commit is tried only after a successful save. If either fails, the failed run is
        // rolled back and nothing is published, so clients are not told of a change that was not
        // stored.
        if (!store::save(*db, *record) || !db->exec("COMMIT")) {
            db->rollback_if_open();
            return;
        }
        publish_schedule(server_, id);
    }

    // The order of these members matters: server_ is built from shared_ and scheduler_ is a
    // reference obtained through server_, and members are initialized in the order of declaration.
    SharedServer shared_;
    HandlerContext server_;
    Scheduler& scheduler_;
    std::shared_ptr<FileChannel> channel_;
    std::map<std::string, Armed> armed_;
    WatchState watches_;
};

}  // namespace

void run_file_triggers(const SharedServer& server, std::shared_ptr<FileChannel> channel,
                       std::stop_token stop) {
    FileTriggers(server, std::move(channel)).run(stop);
}

}  // namespace pemu::engine::control
