/*
 * Runs the holder manager: it listens on a Unix socket, hosts sessions on detached threads and
 * stops after being idle long enough. run prepares the folder, guard and listener, starts the
 * watch threads, then serves requests one at a time in accept_loop until stopping is set. A launch
 * adds its session id to the shared ManagerState and the session's end removes it; the idle
 * watchdog reads the same state to decide when to stop. An optional second thread ends the
 * sessions when the engine stays gone. Where the active and idle mutexes are both held, active is
 * taken first.
 */
#include "pemu/engine/holder/manager_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pemu/engine/holder/client.hpp"
#include "pemu/engine/holder/group_guard.hpp"
#include "pemu/engine/holder/launcher.hpp"
#include "pemu/engine/holder/paths.hpp"
#include "pemu/engine/holder/server.hpp"
#include "pemu/engine/holder/socket.hpp"
#include "pemu/platform/diagnostics.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/peer_credentials.hpp"
#include "pemu/platform/process_watch.hpp"
#include "pemu/platform/processes.hpp"
#include "pemu/platform/program_path.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/platform/thread_name.hpp"
#include "pemu/pty/detached.hpp"
#include "pemu/telemetry/recorder.hpp"

namespace pemu::engine {
namespace {

using Clock = std::chrono::steady_clock;

// Sessions tell the guard through the interface the session knows.
class ManagerGuard final : public SessionGuard {
  public:
    explicit ManagerGuard(std::shared_ptr<GroupGuard> guard) : guard_(std::move(guard)) {}
    void register_group(std::int32_t pgid) override { guard_->register_group(pgid); }
    void release_group(std::int32_t pgid) override { guard_->release(pgid); }
    void send_all(char tag, const std::vector<HolderProcessSample>& samples) override {
        std::vector<ProcessSample> lines;
        lines.reserve(samples.size());
        for (const auto& sample : samples) lines.push_back({sample.pid, sample.start_sec});
        guard_->send_all(tag, lines);
    }

  private:
    std::shared_ptr<GroupGuard> guard_;
};

struct ManagerState {
    std::string folder;
    // Built from folder, which must stay declared above it, since members are initialised in
    // declaration order.
    HolderManagerPaths paths{folder};
    // Written in run before the watch thread starts, so it can be read without a lock.
    bool engine_watched = false;

    std::mutex engine_mutex;  // "engine"
    std::condition_variable engine_changed;
    // The engine being watched; handle replaces it when a request names another pid. It is 0 when
    // no engine is watched.
    std::int32_t engine_pid = 0;

    std::mutex active_mutex;  // "active"; before "idle"
    // Ids admitted by launch and not yet released. While it is not empty, both the idle exit and
    // shutdown_if_idle are held off.
    std::set<std::string> active;

    std::mutex idle_mutex;  // "idle"
    std::condition_variable idle_changed;
    // Empty while a session is active; otherwise the start of the idle period, which a ping moves
    // forward.
    std::optional<Clock::time_point> idle_since;

    // Set only under "active", so that no launch is admitted after it.
    std::atomic<bool> stopping{false};
    // Borrowed descriptor; -1 means it is not open yet or has already been shut down.
    std::atomic<int> listener{-1};

    std::shared_ptr<SessionGuard> guard;
    std::optional<pty::detached::LauncherConfig> launcher;

    explicit ManagerState(std::string folder_) : folder(std::move(folder_)) {}

    // Ends the accept loop: the first caller shuts the listener down, which
    // wakes the blocked accept; the descriptor itself is closed by its owner.
    void shut_listener() {
        const int fd = listener.exchange(-1);
        if (fd >= 0) (void)platform::stream_socket::shutdown_both(fd);
    }

    // Under "active": a session id leaves; the last one starts the idle clock.
    void release(const std::string& id) {
        std::lock_guard active_lock(active_mutex);
        active.erase(id);
        if (!active.empty()) return;
        // Still under "active", so no launch can slip in between the empty check and the clock
        // start and leave the clock running with a live session.
        std::lock_guard idle_lock(idle_mutex);
        idle_since = Clock::now();
        idle_changed.notify_all();
    }
};

// Runs the release once, whoever comes first: the session's end or its
// failed start.
class ReleaseOnce {
  public:
    ReleaseOnce(std::shared_ptr<ManagerState> state, std::string id)
        : state_(std::move(state)), id_(std::move(id)) {}
    void operator()() {
        // Without this, a late second call could erase the id after a new launch had taken the
        // same one.
        if (done_.exchange(true)) return;
        state_->release(id_);
    }

  private:
    std::shared_ptr<ManagerState> state_;
    std::string id_;
    std::atomic<bool> done_{false};
};

void say(const std::string& line) { platform::diagnostic_as_is("pemu-holder manager: " + line); }

HolderError io_error(std::string_view step, const std::string& message) {
    return HolderError::transport(std::string(step) + ": " + message);
}

std::string session_field(std::string_view id) { return pemu::telemetry::value::id(id); }

// ---- the idle watchdog ----

void idle_watchdog(const std::shared_ptr<ManagerState>& state, std::chrono::nanoseconds idle) {
    // Works in two phases: sleep under "idle" until the clock looks expired, then take "active"
    // and "idle" and check again. "idle" is dropped in between, because taking "active" while
    // holding it would reverse the order that release and launch use and could deadlock.
    while (true) {
        {
            std::unique_lock idle_lock(state->idle_mutex);
            while (true) {
                if (state->stopping) return;
                if (!state->idle_since) {
                    // No clock means a session is active, so there is no time to wait for; release
                    // or the end of run wakes this.
                    state->idle_changed.wait(idle_lock);
                    continue;
                }
                const auto elapsed = Clock::now() - *state->idle_since;
                if (elapsed >= idle) break;
                // With a limit of 60 s and 20 s elapsed, this sleeps 40 s. A ping moves idle_since
                // without a notify, and the next pass simply finds time left.
                state->idle_changed.wait_for(idle_lock, idle - elapsed);
            }
        }
        // Decide under "active", where launches are admitted: a launch that
        // came in meanwhile keeps the manager serving.
        std::unique_lock active_lock(state->active_mutex);
        {
            std::lock_guard idle_lock(state->idle_mutex);
            if (!state->active.empty() || !state->idle_since ||
                Clock::now() - *state->idle_since < idle) {
                continue;
            }
        }
        // True here means that a stop has already begun elsewhere, and that side shuts the
        // listener.
        if (state->stopping.exchange(true)) return;
        active_lock.unlock();
        state->shut_listener();
        return;
    }
}

// ---- the engine watch ----

void wait_for_exit(pid_t pid) {
    auto watch = pty::ExitWatcher::open(pid);
    // A daemon that cannot be watched counts as gone.
    if (!watch) return;
    (void)platform::wait_pidfd(watch->get(), std::nullopt);
}

// Waits for the known engine to exit, then gives a successor the abandon time to announce itself
// through a request. A new pid restarts the watch on that process. If none comes, each active
// session is asked to end its process tree and the thread returns; leaving is then up to the idle
// watchdog.
void engine_watch(const std::shared_ptr<ManagerState>& state, std::chrono::nanoseconds abandon) {
    while (true) {
        std::int32_t pid = 0;
        {
            std::lock_guard lock(state->engine_mutex);
            pid = state->engine_pid;
        }
        wait_for_exit(pid);
        std::unique_lock lock(state->engine_mutex);
        const auto gone_at = Clock::now();
        // If the pid changed while the old engine was still running, the loop is skipped and the
        // new one is watched at once.
        while (state->engine_pid == pid && Clock::now() - gone_at < abandon) {
            // The remainder is worked out anew after each wake, so early wakes do not stretch the
            // window: with 30 s allowed and a wake after 10 s, the next wait is 20 s.
            state->engine_changed.wait_for(lock, abandon - (Clock::now() - gone_at));
        }
        if (state->engine_pid != pid) continue;
        break;
    }
    // Copied so that the requests below go out without "active" held: a session that ends calls
    // release, which needs that mutex.
    std::vector<std::string> sessions;
    {
        std::lock_guard lock(state->active_mutex);
        sessions.assign(state->active.begin(), state->active.end());
    }
    if (pemu::telemetry::is_enabled()) {
        pemu::telemetry::record("holder.manager_abandoned", pemu::telemetry::Level::info,
                          {{"sessions", pemu::telemetry::Value::u64(sessions.size())}});
    }
    say("no Engine for " + debug_duration(abandon) + "; ending " +
        std::to_string(sessions.size()) + " abandoned session(s)");
    for (const auto& id : sessions) {
        HolderRequest request;
        request.op = HolderOperation::kill_tree;
        (void)HolderClient(state->folder + "/" + id + ".sock").request(request);
    }
}

// ---- requests ----

HolderManagerResponse answer(const HolderResult<void>& outcome) {
    HolderManagerResponse response;
    response.ok = outcome.has_value();
    if (outcome) {
        // The client turns down an ok reply that has no pid above 1, so success has to carry ours.
        response.manager_pid = static_cast<std::int32_t>(::getpid());
    } else {
        response.error = outcome.error().display();
    }
    return response;
}

// Compares spelling after folding "." and ".." parts and doubled slashes, so "/a/./b.sock" equals
// "/a/b.sock". The disk is not consulted, and the files need not exist yet.
bool same_path(const std::string& a, const std::string& b) {
    return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

void session_thread(const std::shared_ptr<ManagerState>& state, HolderLaunchSpec spec,
                    const std::shared_ptr<ReleaseOnce>& release) {
    // Copied first, because spec is moved away below and the failure report still needs the id.
    const std::string id = spec.session_id;
    auto started = HolderServer::start_hosted(std::move(spec), state->guard, state->launcher,
                                              [release] { (*release)(); });
    // On success the id stays active, and the callback passed above releases it later.
    if (started) return;
    say("session " + id + ": " + started.error().display());
    if (pemu::telemetry::is_enabled()) {
        pemu::telemetry::record(
            "holder.session_failed", pemu::telemetry::Level::error,
            {{"session", pemu::telemetry::Value::text(session_field(id))},
             {"kind", pemu::telemetry::Value::text(std::string(started.error().name()))}});
    }
    (*release)();
}

// A held session takes descriptors here too (its terminal, log, socket and
// wakes); a launch is refused while it would leave the manager without
// room for its live sessions' connections, rather than failing after the
// engine was told it started.
constexpr std::uint64_t session_descriptors = 16;
constexpr std::uint64_t spare_descriptors = 32;

HolderResult<void> descriptor_room() {
    const platform::processes::DescriptorUse use = platform::processes::descriptor_use();
    // A zero limit or count gives nothing to compare, so the launch goes ahead.
    if (use.limit == 0 || use.open == 0) return {};
    // With a limit of 256, a launch passes at 208 open descriptors (208 + 16 + 32 = 256) and is
    // refused at 209.
    if (use.open + session_descriptors + spare_descriptors <= use.limit) return {};
    return std::unexpected(HolderError::rejected(
        "the holder manager has " + std::to_string(use.open) + " of its " + std::to_string(use.limit) +
        " file descriptors open; end some sessions, or raise the open-file limit (ulimit -n)"));
}

// Checks the spec, looks for a session that already answers, then admits the id and starts a
// detached thread for it. Success means the thread was started, not that the session came up: a
// failed start is reported later by session_thread, on the manager's side.
HolderResult<void> launch(const std::shared_ptr<ManagerState>& state,
                          const std::optional<HolderLaunchSpec>& given) {
    if (!given) return std::unexpected(HolderError::invalid_request("manager launch requires a spec"));
    const HolderLaunchSpec& spec = *given;
    if (spec.session_id.empty()) {
        return std::unexpected(HolderError::invalid_request("session id is empty"));
    }
    // Ties both paths to the id, since engine_watch rebuilds the socket path from folder and id
    // alone. For id "a" in "/run/h", the paths must come down to "/run/h/a.sock" and
    // "/run/h/a.pid".
    if (!same_path(spec.socket_path, state->folder + "/" + spec.session_id + ".sock") ||
        !same_path(spec.pid_file_path, state->folder + "/" + spec.session_id + ".pid")) {
        return std::unexpected(HolderError::invalid_request(
            "session control paths are outside the manager directory"));
    }
    // A live session on that socket is already running: nothing to start.
    const auto stat = HolderClient(spec.socket_path)
                          .stat_until(Clock::now() + HolderManagerServer::request_read_limit);
    // The probe may wait up to the read limit, so it is done before "active" is taken and does not
    // hold up a release.
    if (stat && stat->alive) return {};
    if (auto room = descriptor_room(); !room) return room;

    {
        std::lock_guard active_lock(state->active_mutex);
        // The watchdog and shutdown_if_idle set stopping under this same mutex, so a launch is
        // either counted before they look or refused here.
        if (state->stopping) return std::unexpected(HolderError::rejected("manager is shutting down"));
        // An id already in the set is starting or running, so a repeated launch succeeds without a
        // second thread.
        if (!state->active.insert(spec.session_id).second) return {};
        std::lock_guard idle_lock(state->idle_mutex);
        // Stops the idle clock; the notify moves the watchdog from its timed sleep to waiting for
        // the next release.
        state->idle_since.reset();
        state->idle_changed.notify_all();
    }
    // Made before the thread so that the catch below can give the id back. Left in the set, it
    // would hold off the idle exit for good.
    auto release = std::make_shared<ReleaseOnce>(state, spec.session_id);
    try {
        // Left detached: the manager tracks each holder through `release`
        // in its active set and leaves on its own only once that is empty.
        std::thread([state, spec, release] {
            platform::set_current_thread_name("holder-" + spec.session_id);
            session_thread(state, spec, release);
        }).detach();
    } catch (const std::system_error& error) {
        (*release)();
        return std::unexpected(io_error("spawn session holder", error.what()));
    }
    return {};
}

HolderResult<void> shutdown_if_idle(const std::shared_ptr<ManagerState>& state) {
    {
        std::lock_guard active_lock(state->active_mutex);
        if (!state->active.empty()) {
            return std::unexpected(HolderError::rejected("holder manager still owns live sessions"));
        }
        // A stop already under way counts as success, and whoever began it shuts the listener.
        if (state->stopping.exchange(true)) return {};
    }
    // The caller still gets its answer: this ends the listener, while the accepted connection
    // stays open for accept_loop to write to.
    state->shut_listener();
    return {};
}

HolderResult<void> handle(const std::shared_ptr<ManagerState>& state, int connection) {
    // The deadline bounds how long a silent client can occupy the single accept thread.
    auto line = socket::read_line(connection, Clock::now() + HolderManagerServer::request_read_limit);
    if (!line) return std::unexpected(HolderError::transport(line.error().message));
    auto request = socket::decode_line<HolderManagerRequest>(*line);
    if (!request) return std::unexpected(request.error());
    if (request->version != holder_manager_protocol) {
        return std::unexpected(HolderError::invalid_request(
            "manager protocol " + std::to_string(request->version) + " is unsupported"));
    }
    // A request of any kind from another engine pid moves the watch to it, which is how a
    // restarted engine keeps its sessions if it calls within the abandon time. This comes after
    // the version check, so an unsupported request does not move the watch.
    if (request->engine_pid && state->engine_watched && *request->engine_pid > 1) {
        std::lock_guard lock(state->engine_mutex);
        if (state->engine_pid != *request->engine_pid) {
            state->engine_pid = *request->engine_pid;
            state->engine_changed.notify_all();
        }
    }
    switch (request->op) {
        case HolderManagerOperation::ping: {
            std::lock_guard idle_lock(state->idle_mutex);
            // A ping puts the idle exit off by a full period, but does not start a clock that an
            // active session has stopped.
            if (state->idle_since) state->idle_since = Clock::now();
            return {};
        }
        case HolderManagerOperation::launch:
            return launch(state, request->spec);
        case HolderManagerOperation::shutdown_if_idle:
            return shutdown_if_idle(state);
    }
    return {};
}


void accept_loop(const std::shared_ptr<ManagerState>& state, int listener) {
    while (true) {
        auto connection = platform::stream_socket::accept(listener);
        if (!connection) {
            // Those who shut the listener set stopping first, so the accept error that follows
            // reads as the end and is not retried.
            if (state->stopping) return;
            const auto delay = platform::stream_socket::accept_retry_delay(connection.error().os_error);
            platform::diagnostic("accept: " + connection.error().message + "; retrying in " +
                                 debug_duration(delay));
            std::this_thread::sleep_for(delay);
            continue;
        }
        // Only our own user may ask: a launch runs any program.
        auto peer = platform::peer_credentials(connection->get());
        // Closed without a reply, also when the credentials cannot be read.
        if (!peer || peer->uid != ::geteuid()) continue;
        // A failed request is answered too, so the client learns the reason. A lost reply undoes
        // nothing: an admitted launch goes on.
        const auto response = answer(handle(state, connection->get()));
        (void)socket::write_json_line(connection->get(), response);
    }
}

// Accepts one unsigned decimal number with optional white space around it. "412\n" gives 412,
// while "412 x", "-5", an empty file or a number beyond 32 bits gives nothing.
std::optional<std::uint32_t> pid_in_file(const std::string& path) {
    auto text = platform::read_file(path);
    if (!text) return std::nullopt;
    std::string_view view = *text;
    while (!view.empty() && std::isspace(static_cast<unsigned char>(view.front()))) view.remove_prefix(1);
    while (!view.empty() && std::isspace(static_cast<unsigned char>(view.back()))) view.remove_suffix(1);
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), pid);
    if (view.empty() || ec != std::errc() || end != view.data() + view.size()) return std::nullopt;
    return pid;
}

}  // namespace

// Picks the largest unit whose whole part is at least 1 and drops trailing zeros: 1,500,000,000 ns
// gives "1.5s" and 2,000,000 ns gives "2ms". Values below 1,000, negative ones included, are
// printed as plain ns.
std::string debug_duration(std::chrono::nanoseconds duration) {
    const auto nanos = duration.count();
    auto with_fraction = [](long long whole, long long fraction, int digits,
                            std::string_view unit) {
        std::string text = std::to_string(whole);
        if (fraction != 0) {
            std::string part = std::to_string(fraction);
            // Leading zeros carry weight: 1,050,000 ns leaves 50,000, padded to "050000" and
            // trimmed to "05". Without the padding it would read 1.5ms instead of 1.05ms.
            part.insert(0, static_cast<std::size_t>(digits) - part.size(), '0');
            while (part.back() == '0') part.pop_back();
            text += "." + part;
        }
        return text + std::string(unit);
    };
    if (nanos >= 1'000'000'000) return with_fraction(nanos / 1'000'000'000, nanos % 1'000'000'000, 9, "s");
    if (nanos >= 1'000'000) return with_fraction(nanos / 1'000'000, nanos % 1'000'000, 6, "ms");
    if (nanos >= 1'000) return with_fraction(nanos / 1'000, nanos % 1'000, 3, "\xc2\xb5s");
    return std::to_string(nanos) + "ns";
}

// An idle time shorter than min_idle is raised to it.
HolderManagerServer::HolderManagerServer(std::string folder, std::chrono::nanoseconds idle)
    : folder_(std::move(folder)), idle_(std::max<std::chrono::nanoseconds>(idle, min_idle)) {}

HolderManagerServer& HolderManagerServer::with_engine(std::optional<std::int32_t> pid,
                                                      std::chrono::nanoseconds abandon) {
    // Without a pid above 1 no engine is watched: run starts no watch thread, and handle ignores
    // the pids in requests.
    engine_pid_ = pid && *pid > 1 ? pid : std::nullopt;
    abandon_ = abandon;
    return *this;
}

HolderManagerServer& HolderManagerServer::with_agent_launcher(std::optional<std::string> path) {
    agent_launcher_ = std::move(path);
    return *this;
}

HolderManagerServer& HolderManagerServer::with_group_guard(bool on) {
    group_guard_ = on;
    return *this;
}

// Blocks until the manager stops. The listener is opened before the pid file is written, so a
// manager that cannot get the socket returns with the pid file as it was.
HolderResult<void> HolderManagerServer::run() {
    auto folder = prepare_holders_directory(folder_);
    if (!folder) return std::unexpected(folder.error());
    auto state = std::make_shared<ManagerState>(*folder);

    std::shared_ptr<GroupGuard> group_guard;
    if (group_guard_) {
        auto self = platform::current_executable();
        auto started = self ? GroupGuard::spawn(*self)
                            : platform::Result<std::shared_ptr<GroupGuard>>(platform::fail(
                                  platform::ErrorKind::not_found, "the running program's path is unknown"));
        if (started) {
            group_guard = *started;
            state->guard = std::make_shared<ManagerGuard>(group_guard);
        } else {
            // Not fatal: the manager goes on with a null guard, which is what start_hosted is then
            // given.
            say("group guard unavailable: " + started.error().message);
        }
    }
    if (agent_launcher_) state->launcher = pty::detached::LauncherConfig{*agent_launcher_, *folder};

    auto listener = socket::listen(state->paths.socket());
    if (!listener) {
        if (group_guard) group_guard->finish();
        return std::unexpected(listener.error());
    }
    state->listener = listener->get();
    state->engine_watched = engine_pid_.has_value();
    state->engine_pid = engine_pid_.value_or(0);
    // The clock runs from the start, so a manager that receives no launch also leaves.
    state->idle_since = Clock::now();

    // Whatever ends start-up early stops what it started.
    auto abort_start = [&](HolderError error) -> HolderResult<void> {
        {
            std::lock_guard lock(state->active_mutex);
            state->stopping = true;
        }
        if (group_guard) group_guard->finish();
        return std::unexpected(std::move(error));
    };
    if (state->engine_watched) {
        try {
            // Left detached: it watches the engine for as long as the
            // manager process lives.
            std::thread([state, abandon = abandon_] {
                platform::set_current_thread_name("holder-manager-engine");
                // Works on its own copies of state and abandon, not on the server object, because
                // this thread can outlive run.
                engine_watch(state, abandon);
            }).detach();
        } catch (const std::system_error& error) {
            return abort_start(io_error("spawn engine watch", error.what()));
        }
    }
    if (pemu::telemetry::is_enabled()) {
        pemu::telemetry::record("holder.manager_start", pemu::telemetry::Level::info,
                          {{"guard", pemu::telemetry::Value::boolean(group_guard != nullptr)}});
    }
    if (auto written = write_pid_file(state->paths.pid_file()); !written) {
        return abort_start(written.error());
    }
    // Started last: no return lies between a successful start and the join, and destroying a
    // joinable std::thread would terminate the process.
    std::thread watchdog;
    try {
        watchdog = std::thread([state, idle = idle_] {
            platform::set_current_thread_name("holder-manager-idle");
            idle_watchdog(state, idle);
        });
    } catch (const std::system_error& error) {
        return abort_start(io_error("spawn watchdog", error.what()));
    }

    accept_loop(state, listener->get());

    if (pemu::telemetry::is_enabled()) {
        pemu::telemetry::record("holder.manager_exit", pemu::telemetry::Level::info,
                          {{"ok", pemu::telemetry::Value::boolean(true)}});
    }
    {
        std::lock_guard active_lock(state->active_mutex);
        // The watchdog tests stopping under "idle" before it sleeps, so notifying under that mutex
        // means the wake cannot be missed and the join below cannot hang on it.
        state->stopping = true;
        std::lock_guard idle_lock(state->idle_mutex);
        state->idle_changed.notify_all();
    }
    watchdog.join();
    // Takes the descriptor out of the state before it is closed, so a later call cannot shut down
    // a reused number.
    state->shut_listener();
    listener->reset();
    // Only our own files go: a newer manager may have replaced them already.
    if (auto lock = LaunchLock::acquire(state->paths.lock_file())) {
        // The check and both removals happen under the launch lock. A missing or unreadable pid
        // file does not match, and both files are then left alone.
        if (pid_in_file(state->paths.pid_file()) == static_cast<std::uint32_t>(::getpid())) {
            (void)platform::remove_file(state->paths.socket());
            (void)platform::remove_file(state->paths.pid_file());
        }
    }
    if (group_guard) group_guard->finish();
    return {};
}

}  // namespace pemu::engine
