// Start-up of a held session and the lane machinery every lane shares.

#include "pemu/engine/holder/server.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <system_error>

#include "holder/session_shared.hpp"
#include "pemu/engine/holder/client.hpp"
#include "pemu/engine/holder/launcher.hpp"
#include "pemu/engine/holder/process_tree.hpp"
#include "pemu/engine/holder/socket.hpp"
#include "pemu/platform/diagnostics.hpp"
#include "pemu/platform/local_socket.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/process_watch.hpp"
#include "pemu/platform/program_path.hpp"
#include "pemu/platform/reactor.hpp"
#include "pemu/platform/thread_name.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/telemetry/recorder.hpp"

namespace pemu::engine {

namespace {

using namespace holder;
namespace fs = std::filesystem;

// How long the double-run check waits for an earlier holder's answer: a
// wedged one must not keep a new session from starting.
constexpr auto double_run_wait = std::chrono::seconds(5);

HolderError io_error(std::string_view context, const platform::Error& error) {
    return HolderError::transport(std::string(context) + ": " + error.message);
}

pemu::telemetry::Value millis_since(std::chrono::steady_clock::time_point start) {
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return pemu::telemetry::Value::f64(std::round(ms * 100.0) / 100.0);
}

std::string child_record_path(const std::string& pid_file_path) {
    fs::path path(pid_file_path);
    path.replace_extension("child");
    return path.string();
}

struct LogLocation {
    std::string folder;
    std::string name;
};

LogLocation log_location(const HolderLaunchSpec& spec) {
    const fs::path path(spec.log_file_path);
    std::string folder = path.parent_path().string();
    if (folder.empty()) folder = '.';
    std::string name = path.stem().string();
    if (name.empty() || !platform::utf8::valid(name)) name = spec.session_id;
    return {std::move(folder), std::move(name)};
}

}  // namespace

namespace holder {

Shared::Shared(HolderLaunchSpec spec_, std::shared_ptr<SessionGuard> guard_, pty::Pty pty_,
               OutputLog log_, platform::Pipe wake_, platform::UniqueFd listener_,
               platform::UniqueFd exit_fd, std::chrono::steady_clock::time_point started_,
               std::uint64_t epoch)
    : spec(std::move(spec_)),
      started(started_),
      epoch_offset(epoch),
      wake(std::move(wake_)),
      guard(std::move(guard_)),
      child_pid(pty_.child_pid()),
      child_identity(pty_.identity()),
      pty("pty", std::move(pty_)),
      log("log", std::move(log_)),
      listener("listener", std::make_shared<platform::UniqueFd>(std::move(listener_))),
      exit_watch("exit watch", std::move(exit_fd)) {
    log_end.store(epoch);
}

namespace {

void run_lane_body(const std::string& name, const std::function<void()>& body) {
    platform::set_current_thread_name(name);
    try {
        body();
    } catch (const PoisonedLock& poisoned) {
        platform::diagnostic(name + ": " + std::string(poisoned.name));
    } catch (const std::exception& error) {
        platform::diagnostic(name + ": " + error.what());
    } catch (...) {
        platform::diagnostic(name + ": lane failed");
    }
}

}  // namespace

platform::Result<std::thread> spawn_joinable_lane(const std::string& session_id,
                                                  std::string_view lane,
                                                  std::function<void()> body) {
    std::string name = lane_thread_name(lane, session_id);
    try {
        return std::thread([name = std::move(name), body = std::move(body)] {
            run_lane_body(name, body);
        });
    } catch (const std::system_error& error) {
        return platform::os_error(error.code().value());
    }
}

platform::Result<void> spawn_lane(const std::string& session_id, std::string_view lane,
                                  std::function<void()> body) {
    auto thread = spawn_joinable_lane(session_id, lane, std::move(body));
    if (!thread) return std::unexpected(thread.error());
    // Left detached: a lane ends with its session's transport, and the
    // holder process has no engine exit to wait for it.
    thread->detach();
    return {};
}

void append_log(Shared& session, std::string_view bytes) {
    {
        auto log = session.log.lock();
        // The subscribers still get the bytes. The log's end advances all the
        // same, so a replaying writer that reaches the lost range finds the
        // bytes gone and ends its subscriber instead of waiting for them.
        if (auto appended = log->append(bytes); !appended && !session.append_failure_reported.exchange(true)) {
            platform::diagnostic_as_is("pemu-holder: output log append failed: " +
                                       appended.error().message);
        }
        session.log_end.store(log->end());
    }
    session.log_changed.notify_all();
}

std::string session_field(const Shared& session) { return pemu::telemetry::value::id(session.spec.session_id); }

}  // namespace holder

std::string lane_thread_name(std::string_view lane, std::string_view session_id) {
    std::string name = "holder-";
    name += lane;
    name += '-';
    name += session_id;
    return platform::cut_thread_name(name);
}

HolderResult<void> write_pid_file(const std::string& path) {
    const std::string text = std::to_string(::getpid()) + "\n";
    if (auto written = platform::private_files::write(path, text); !written) {
        return std::unexpected(io_error("write pid file", written.error()));
    }
    return {};
}

namespace {

// A request the control lane is answering when the session ends still gets
// its reply: the lane holds the session while it works, so a host that is
// about to exit waits (boundedly) for the last reference to go.
constexpr auto last_request_wait = std::chrono::seconds(10);

// The child through the agent launcher when there is one and the detached
// road is not known to be broken, else (or when that road fails short of
// the agent's own start) directly.
platform::Result<pty::Pty> spawn_child(const pty::PtySpec& request, const HolderLaunchSpec& spec,
                                       const HolderServer::Launcher& launcher) {
    if (!launcher) return pty::Pty::spawn(request);
    const auto program = platform::current_executable();
    if (!program || launchd_unavailable(launcher->holders_folder, *program)) {
        return pty::Pty::spawn(request);
    }
    const auto attempt = std::chrono::steady_clock::now();
    auto detached = pty::detached::spawn(request, *launcher);
    if (detached) {
        pemu::telemetry::record("holder.detached_spawn", pemu::telemetry::Level::info,
                          {{"session", pemu::telemetry::Value::text(pemu::telemetry::value::id(spec.session_id))},
                           {"ms", millis_since(attempt)}});
        return std::move(*detached);
    }
    // The agent was started (or may have been): a second start could run it
    // twice.
    if (detached.error().agent_failed) return std::unexpected(std::move(detached.error().error));
    const platform::Error& error = detached.error().error;
    const std::string line =
        "pemu-holder: detached launch unavailable, spawning directly: " + error.message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    if (error.kind == platform::ErrorKind::timed_out) {
        mark_launchd_unavailable(launcher->holders_folder, *program);
    }
    pemu::telemetry::record("holder.detached_unavailable", pemu::telemetry::Level::incident,
                      {{"session", pemu::telemetry::Value::text(pemu::telemetry::value::id(spec.session_id))},
                       {"io", pemu::telemetry::value::io_error(error)},
                       {"ms", millis_since(attempt)}});
    return pty::Pty::spawn(request);
}

HolderResult<std::weak_ptr<Shared>> start_session(HolderLaunchSpec spec,
                                                  std::shared_ptr<SessionGuard> guard,
                                                  const HolderServer::Launcher& launcher,
                                                  HolderServer::OnFinish on_finish) {
    // 1. The reactor, so idle lanes can park.
    (void)platform::Reactor::shared();

    // 2. Never two holders for one socket.
    {
        HolderClient client(spec.socket_path);
        auto stat = client.stat_until(platform::Clock::now() + double_run_wait);
        if (stat && stat->alive) {
            return std::unexpected(HolderError::launch("a live holder already serves " +
                                                       spec.socket_path +
                                                       "; refusing to double-run"));
        }
    }

    // 3. The socket's folder.
    {
        std::string folder = fs::path(spec.socket_path).parent_path().string();
        if (!folder.empty()) {
            if (auto made = platform::private_files::create_dir_all(folder); !made) {
                return std::unexpected(io_error("create socket directory", made.error()));
            }
        }
    }

    // 4. The output log; its end is where this child's output begins.
    const LogLocation where = log_location(spec);
    if (auto made = platform::private_files::create_dir_all(where.folder); !made) {
        return std::unexpected(io_error("open output log", made.error()));
    }
    const std::uint64_t capacity = spec.disk_capacity > 0
                                       ? static_cast<std::uint64_t>(spec.disk_capacity)
                                       : OutputLog::holder_default_file_capacity;
    OutputLog log = OutputLog::view(where.folder, where.name, 0, capacity, false);
    if (auto opened = log.open_or_recover(); !opened) {
        return std::unexpected(io_error("open output log", opened.error()));
    }
    const std::uint64_t epoch = log.end();

    // 5. The spawn request; the environment in byte order so the child's
    //    variables come in the same order whatever order the map had.
    pty::PtySpec request(spec.argv, spec.cwd);
    for (const auto& [name, value] : spec.environment) request.env.emplace_back(name, value);
    std::ranges::sort(request.env);
    request.cols = std::max<std::uint16_t>(spec.cols, 2);
    request.rows = std::max<std::uint16_t>(spec.rows, 2);

    // 6.-9. The child.
    const auto started = std::chrono::steady_clock::now();
    auto pty = spawn_child(request, spec, launcher);
    if (!pty) {
        pemu::telemetry::record("holder.spawn_failed", pemu::telemetry::Level::incident,
                          {{"session", pemu::telemetry::Value::text(pemu::telemetry::value::id(spec.session_id))},
                           {"io", pemu::telemetry::value::io_error(pty.error())}});
        return std::unexpected(io_error("PTY spawn", pty.error()));
    }
    const pid_t child = pty->child_pid();
    pemu::telemetry::record("holder.spawn", pemu::telemetry::Level::info,
                      {{"session", pemu::telemetry::Value::text(pemu::telemetry::value::id(spec.session_id))},
                       {"cols", pemu::telemetry::Value::i64(request.cols)},
                       {"rows", pemu::telemetry::Value::i64(request.rows)},
                       {"ms", millis_since(started)}});

    // 10. The exit watcher; without one the exit lane polls for the exit.
    platform::UniqueFd exit_fd;
    if (auto pidfd = platform::open_pidfd(child)) exit_fd = std::move(*pidfd);

    // 11. The child record for the daemon; a failure is not fatal.
    (void)HolderChildRecord::write({child, pty->identity(), epoch},
                                   child_record_path(spec.pid_file_path));

    // 12. The pump's reader: a non-blocking duplicate of the master.
    auto reader = pty->writer();
    if (!reader) return std::unexpected(io_error("PTY reader", reader.error()));
    if (auto set = platform::poll::set_nonblocking(reader->fd(), true); !set) {
        return std::unexpected(io_error("PTY reader", set.error()));
    }

    // 13. The control socket.
    auto listener = socket::listen(spec.socket_path);
    if (!listener) return std::unexpected(listener.error());
    if (auto set = platform::poll::set_nonblocking(*listener, true); !set) {
        return std::unexpected(io_error("bind", set.error()));
    }

    // 14. The pump's wake pipe.
    auto wake = platform::make_pipe();
    if (!wake) return std::unexpected(io_error("create pump wake pipe", wake.error()));

    // 15. The session, and the pid file.
    auto session = std::make_shared<Shared>(std::move(spec), std::move(guard), std::move(*pty),
                                            std::move(log), std::move(*wake),
                                            std::move(*listener), std::move(exit_fd), started,
                                            epoch);
    {
        auto slot = session->output.lock();
        slot->end = epoch;
    }
    {
        auto lane = session->pump.lock();
        lane->reader.emplace(std::move(*reader));
    }
    if (auto written = write_pid_file(session->spec.pid_file_path); !written) {
        return std::unexpected(written.error());
    }
    {
        auto slot = session->on_finish.lock();
        *slot = std::move(on_finish);
    }

    // 16. The pump.
    {
        auto lane = session->pump.lock();
        if (auto spawned = spawn_pump(session, *lane); !spawned) {
            return std::unexpected(io_error("spawn pump", spawned.error()));
        }
    }

    // 17. The guard learns the child's group.
    if (session->guard) session->guard->register_group(child);

    // Steps 18 and 19 fail after the pump runs: the session is ended here
    // rather than left running unwatched, and the host is not told (its
    // on-finish action belongs to a session that never started).
    auto abandon = [&session](HolderError error) -> HolderResult<std::weak_ptr<Shared>> {
        {
            auto slot = session->on_finish.lock();
            slot->reset();
        }
        process_tree::kill_tree(session->child_pid);
        finish(session);
        return std::unexpected(std::move(error));
    };

    // 18. The exit watch.
    if (auto watching = watch_exit(session); !watching) {
        if (session->guard) session->guard->release_group(child);
        return abandon(io_error("spawn exit watcher", watching.error()));
    }

    // 19. The control lane.
    if (auto serving = spawn_control(session); !serving) {
        return abandon(io_error("spawn control", serving.error()));
    }
    return std::weak_ptr<Shared>(session);
}

}  // namespace

HolderResult<void> HolderServer::start_hosted(HolderLaunchSpec spec,
                                              std::shared_ptr<SessionGuard> guard,
                                              Launcher launcher, OnFinish on_finish) {
    auto started =
        start_session(std::move(spec), std::move(guard), launcher, std::move(on_finish));
    if (!started) return std::unexpected(std::move(started.error()));
    return {};
}

HolderResult<void> HolderServer::run_hosted(HolderLaunchSpec spec,
                                            std::shared_ptr<SessionGuard> guard,
                                            Launcher launcher) {
    auto ended = std::make_shared<std::promise<void>>();
    auto done = ended->get_future();
    auto started = start_session(std::move(spec), std::move(guard), launcher,
                                 [ended]() mutable { ended->set_value(); });
    if (!started) return std::unexpected(std::move(started.error()));
    done.wait();
    const auto until = std::chrono::steady_clock::now() + last_request_wait;
    while (!started->expired() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
}

HolderResult<void> HolderServer::run(HolderLaunchSpec spec) {
    return run_hosted(std::move(spec), nullptr, std::nullopt);
}

}  // namespace pemu::engine
