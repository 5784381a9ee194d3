#include "pemu/engine/daemon/startup.hpp"

#include <cmath>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <thread>

#include "pemu/engine/control/accept_loop.hpp"
#include "pemu/engine/control/thread_set.hpp"
#include "pemu/engine/control/workspace_methods.hpp"
#include "pemu/engine/daemon/helpers.hpp"
#include "pemu/engine/daemon/layout_migration.hpp"
#include "pemu/engine/daemon/limits.hpp"
#include "pemu/engine/daemon/login_path.hpp"
#include "pemu/engine/daemon/startup_sweep.hpp"
#include "pemu/engine/detect/engine.hpp"
#include "pemu/engine/events/registry_watcher.hpp"
#include "pemu/engine/control/scheduler.hpp"
#include "pemu/engine/daemon/frozen_orphans.hpp"
#include "pemu/engine/holder/manager_client.hpp"
#include "pemu/engine/holder/paths.hpp"
#include "pemu/engine/local_path/search_path.hpp"
#include "pemu/engine/telemetry/holder_state_dir.hpp"
#include "pemu/engine/telemetry/upload_meta.hpp"
#include "pemu/engine/remote/manager.hpp"
#include "pemu/platform/allocator.hpp"
#include "pemu/platform/diagnostics.hpp"
#include "pemu/platform/fatal.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/processes.hpp"
#include "pemu/platform/program_path.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/platform/system_tools.hpp"
#include "pemu/platform/thread_name.hpp"
#include "pemu/proto/files/paths.hpp"
#include "pemu/telemetry/activation.hpp"
#include "pemu/telemetry/crash_reports.hpp"
#include "pemu/telemetry/panic.hpp"
#include "pemu/telemetry/metrics.hpp"
#include "pemu/engine/attach/attach_hub.hpp"
#include "pemu/engine/control/account_switch.hpp"
#include "pemu/engine/control/notes.hpp"
#include "pemu/engine/control/remote_restore.hpp"
#include "pemu/engine/store/sqlite.hpp"
#include "pemu/telemetry/health.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/telemetry/upload.hpp"
#include "pemu/telemetry/value.hpp"

namespace pemu::engine::daemon {

namespace fs = std::filesystem;
namespace telem = pemu::telemetry;
using Clock = std::chrono::steady_clock;

fs::path executable_folder() {
    const auto program = platform::current_executable();
    if (!program) return ".";
    const fs::path parent = fs::path(*program).parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

platform::Result<void> prepare_private_folder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return platform::os_error(error.value());
    if (auto facts = platform::files::facts_following(folder.string()); !facts) {
        return std::unexpected(facts.error());
    }
    if (::chmod(folder.c_str(), 0700) != 0) return platform::last_os_error();
    return {};
}

namespace {

bool is_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

void say(std::string_view message) { platform::diagnostic(message); }

// ["a", "b"]
std::string bracket_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += "\"" + items[i] + "\"";
    }
    return out + "]";
}

// Ends the process with a status of its own: the lock, the socket and every
// other descriptor are released by the system.
[[noreturn]] void leave(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

[[noreturn]] void leave_after_flush(int status, std::chrono::milliseconds limit) {
    if (telem::is_enabled()) telem::flush(limit);
    leave(status);
}

// Whether a daemon answers `hello` on `socket` within `limit`: one that
// is being torn down still holds its files for a moment but answers nothing.
bool daemon_answers(const std::string& socket, std::chrono::milliseconds limit) {
    auto fd = platform::stream_socket::connect(socket);
    if (!fd) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (!platform::stream_socket::send_all_until(fd->get(), "{\"id\":1,\"method\":\"hello\"}\n", deadline)) {
        return false;
    }
    std::string got;
    std::array<char, 4096> buffer{};
    while (got.find('\n') == std::string::npos) {
        auto n = platform::stream_socket::receive_before(fd->get(), buffer, deadline);
        if (!n || !*n || **n == 0) return false;
        got.append(buffer.data(), **n);
    }
    return got.find("\"ok\"") != std::string::npos;
}

// The single-instance lock. A daemon killed a moment ago keeps it until
// the system has torn the process down, which takes seconds for a large
// one; so a held lock is waited for, unless a daemon answers on the socket.
bool take_lock(int lock_fd, const std::string& socket) {
    const auto deadline = std::chrono::steady_clock::now() + lock_wait;
    while (true) {
        auto taken = platform::try_lock_exclusive(lock_fd);
        if (!taken) return false;
        if (*taken) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (daemon_answers(socket, std::chrono::milliseconds(500))) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Standard descriptors closed at start would be taken by the first file or
// socket opened, and a diagnostic would then land in it.
void prepare_process() {
    platform::processes::open_missing_standard_descriptors();
    // A write to a connection its peer closed must fail, not end the daemon.
    platform::processes::ignore_signal(SIGPIPE);
    // Before any thread or store: a few allocator arenas for all threads
    // (one per short-lived session thread left each idle session paying for
    // pages of its own arena), large buffers that go back to the system when
    // freed (a burst of large requests otherwise keeps its high-water mark),
    // and small stores without page-cache slabs.
    platform::allocator::limit_arenas(4);
    platform::allocator::map_blocks_from(512 * 1024);
    (void)control::sqlite::configure_process();
}

std::optional<std::chrono::milliseconds> governor_interval_override(
    const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::uint64_t ms = 0;
    const std::string_view digits(*text);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
    if (error != std::errc{} || end != digits.data() + digits.size() || ms == 0) return std::nullopt;
    return std::chrono::milliseconds(std::min<std::uint64_t>(ms, 86'400'000));
}

bool argument_given(int argc, char** argv, std::string_view flag) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && flag == argv[i]) return true;
    }
    return false;
}

telem::Value ms_value(std::chrono::nanoseconds elapsed) { return telem::Value::f64(rounded_ms(elapsed)); }

std::shared_ptr<const detect::ManifestEngine> load_manifests(const DaemonPaths& paths,
                                                             const DaemonEnvironment& environment,
                                                             const fs::path& executable_dir) {
    std::vector<std::string> folders;
    if (auto primary = primary_manifest_folder(executable_dir, environment.manifests_dir)) {
        folders.push_back(primary->string());
    }
    if (is_folder(paths.manifest_overrides)) folders.push_back(paths.manifest_overrides.string());
    detect::ManifestEngine engine;
    std::vector<std::string> failed;
    auto loaded = detect::ManifestEngine::load_dirs(folders);
    if (!loaded) {
        say("manifest load: " + loaded.error());
    } else {
        engine = std::move(loaded->engine);
        failed = std::move(loaded->failed);
        if (!failed.empty()) {
            say(std::to_string(failed.size()) + " manifest file(s) failed to parse: " + bracket_list(failed));
        }
    }
    auto ids = engine.ids();
    // The engine keeps no order of its own; sorted, two starts read alike.
    std::sort(ids.begin(), ids.end());
    const auto texts = [](const std::vector<std::string>& names) {
        telem::List list;
        list.reserve(names.size());
        for (const auto& name : names) list.push_back(telem::Value::text(name));
        return telem::Value::list(std::move(list));
    };
    if (telem::is_enabled()) {
        telem::record("engine.catalog", telem::Level::info,
                      {{"manifests", texts(ids)}, {"failed", texts(failed)}});
    }
    if (ids.empty()) {
        say("no agent manifests found \u2014 refusing to start");
        if (telem::is_enabled()) {
            telem::record("engine.no_manifests", telem::Level::incident, {{"failed", texts(failed)}});
        }
        leave_after_flush(1, std::chrono::seconds(1));
    }
    return std::make_shared<const detect::ManifestEngine>(std::move(engine));
}

// Six attempts 200 ms apart for a file that cannot be read; a corrupt file
// has been set aside by the load and is not retried. True when the records
// were read.
bool load_registry(Registry& registry, const std::optional<std::string>& home) {
    const auto start = Clock::now();
    constexpr int attempts = 6;
    for (int attempt = 1;; ++attempt) {
        auto loaded = registry.load_with_home(home);
        if (loaded) {
            say("loaded " + std::to_string(*loaded) + " session record(s)");
            telem::record("engine.state_loaded", telem::Level::info,
                       {{"records", telem::Value::u64(*loaded)}, {"ms", ms_value(Clock::now() - start)}});
            return true;
        }
        const platform::Error& error = loaded.error();
        if (error.kind == platform::ErrorKind::invalid_data) {
            say("state load: " + error.message);
            telem::record("engine.state_quarantined", telem::Level::incident, {{"io", telem::value::io_error(error)}});
            return false;
        }
        if (attempt < attempts) {
            say("state load: " + error.message + "; retrying");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            continue;
        }
        say("state load: " + error.message + "; refusing to start over unread state");
        telem::record("engine.state_unreadable", telem::Level::incident, {{"io", telem::value::io_error(error)}});
        leave_after_flush(1, std::chrono::seconds(1));
    }
}

// A fatal error on request (PEMU_TEST_FATAL_ERROR), for the tests of what
// the fatal-error path records. Not inlined, so that the stack names it.
[[noreturn]] __attribute__((noinline)) void fail_as_tests_ask() {
    platform::diagnostic_as_is("pemu-engine: a fatal error, as PEMU_TEST_FATAL_ERROR asks");
    platform::fatal_error();
}

}  // namespace

std::optional<fs::path> primary_manifest_folder(const fs::path& executable_dir,
                                                const std::optional<std::string>& chosen) {
    if (chosen) {
        if (is_folder(*chosen)) return fs::path(*chosen);
        say("PEMU_MANIFESTS_DIR=" + *chosen + " is not a directory; using the built-in catalog");
    }
    if (is_folder(executable_dir / "manifests")) return executable_dir / "manifests";
    const fs::path packaged = proto::paths::packaged_resources(executable_dir / "pemutald-svc") / "manifests";
    if (is_folder(packaged)) return packaged;
    // The source tree's folder is trusted only by the build that made it,
    // found through that build's cache rather than compiled in.
    if (platform::is_development_build()) {
        if (const auto program = platform::current_executable()) {
            if (const auto tree = platform::build_tree_of(*program)) {
                const fs::path source_manifests = fs::path(tree->source) / "pemu-engine/manifests";
                if (is_folder(source_manifests)) return source_manifests;
            }
        }
    }
    return std::nullopt;
}

void serve_forever(const control::SharedServer& server, const platform::UniqueFd& listener) {
    std::uint64_t last_reported_ms = 0;
    while (true) {
        auto accepted = platform::stream_socket::accept(listener.get());
        if (accepted) {
            control::start_connection_thread(server, std::move(*accepted));
            continue;
        }
        const int number = accepted.error().os_error;
        const platform::Error error = platform::Error::from_errno(number);
        const auto delay = platform::stream_socket::accept_retry_delay(number);
        say("accept: " + error.message + "; retrying in " + duration_text(delay));
        telem::metrics::count("engine.accept_errors", 1);
        const std::uint64_t now = telem::now_ms();
        if (now - last_reported_ms >= 60'000 || last_reported_ms == 0) {
            last_reported_ms = now == 0 ? 1 : now;
            if (telem::is_enabled()) {
                const bool exhausted = number == ENFILE || number == EMFILE;
                telem::record("engine.accept_failed", exhausted ? telem::Level::incident : telem::Level::error,
                           {{"io", telem::value::io_error(error)}});
            }
        }
        std::this_thread::sleep_for(delay);
    }
}

namespace {
constexpr std::chrono::seconds health_interval{60};
}  // namespace

// The sampler reads these on its own thread: the registry is only tried, so
// sampling never waits behind a long registry operation.
void register_gauges(const SharedRegistry& registry) {
    telem::health::register_gauge("sessions", [registry]() {
        auto guard = registry->try_lock();
        if (!guard) return telem::Value::text("busy");
        const SessionCounts counts = (*guard)->telemetry_counts();
        guard->unlock();
        return telem::Value::fields({{"records", telem::Value::u64(counts.records)},
                                     {"live", telem::Value::u64(counts.live)},
                                     {"held", telem::Value::u64(counts.held)},
                                     {"remote", telem::Value::u64(counts.remote)},
                                     {"hibernated", telem::Value::u64(counts.hibernated)},
                                     {"working", telem::Value::u64(counts.working)},
                                     {"needs_input", telem::Value::u64(counts.needs_input)}});
    });
}

void register_server_gauges(const control::SharedServer& server) {
    telem::health::register_gauge("clients", [connections = server->connection_counter()]() {
        return telem::Value::u64(connections->load());
    });
    telem::health::register_gauge("attached", [hub = server->attach_hub()]() {
        return telem::Value::u64(hub->sink_count());
    });
}

namespace {

// The catalog from its first source, then the manager; a catalog that is
// missing or rejected leaves the daemon without remote transport.
std::shared_ptr<const remote::RemoteManager> start_remote_manager(const fs::path& executable_dir,
                                                                  const DaemonPaths& paths,
                                                                  const DaemonEnvironment& environment) {
    const auto source =
        remote::find_catalog_source(executable_dir.string(), environment.remote_helper_path);
    if (!source) {
        say("remote transport disabled: no current Helper artifact");
        return nullptr;
    }
    auto catalog = remote::load_catalog(*source);
    if (!catalog) {
        say("remote Helper catalog rejected: " + catalog.error().message);
        return nullptr;
    }
    std::optional<std::string> askpass;
    if (const fs::path program = executable_dir / "pemu-ssh-askpass"; ::access(program.c_str(), X_OK) == 0) {
        askpass = program.string();
    } else {
        say("SSH UI broker is unavailable at " + program.string() + "; interactive authentication is disabled");
    }
    auto manager = remote::RemoteManager::make(remote::ProcessExecutor("ssh", askpass), std::move(*catalog),
                                               (paths.app_support / "ssh-control").string());
    if (!manager) {
        say("remote manager initialization failed: " + manager.error().message);
        return nullptr;
    }
    return std::make_shared<const remote::RemoteManager>(std::move(*manager));
}

// Uploads only when an endpoint is configured; without one nothing leaves
// the machine. A thread that cannot start leaves the daemon without uploads.
void start_uploader(const std::string& state_dir, const fs::path& executable_dir) {
    const auto endpoint = telem::upload::endpoint();
    if (!endpoint) return;
    telem::upload::Uploader uploader(state_dir, *endpoint,
                                     telemetry::upload_meta((executable_dir / "pemutald-svc").string()));
    auto handle = telem::upload::Uploader::spawn(std::move(uploader));
    if (!handle) {
        say("telemetry uploader did not start: " + handle.error().message);
        return;
    }
    telem::upload::UploadHandle::install(*handle);
}

int start_and_serve(int argc, char** argv) {
    prepare_process();
    platform::set_program_name("pemutald-svc");

    // 1. Who runs.
    say("process start pid=" + std::to_string(::getpid()) + " build=" + engine_build);

    // 2. Descriptors, before any file or socket is opened.
    std::optional<std::uint64_t> fd_soft;
    if (auto limits = platform::processes::raise_fd_limit()) {
        fd_soft = limits->soft;
        say("file descriptor limit soft=" + std::to_string(limits->soft) + " hard=" + hard_label(limits->hard));
    } else {
        say("file descriptor limit could not be read");
    }

    // 3-4. The login shell's PATH, merged into the agents' search PATH,
    // which every child of the daemon inherits.
    const LoginPathCapture login = capture_login_path();
    const std::string search = local_path::search_path(login.path);
    ::setenv("PATH", search.c_str(), 1);
    std::uint64_t path_entries = 1;
    for (char c : search) path_entries += c == ':' ? 1 : 0;

    // The environment the daemon goes by from here on, read once, after the
    // search PATH is in place.
    const DaemonEnvironment environment = DaemonEnvironment::capture();

    // 5. The layout.
    if (!environment.home) {
        say("user home directory is unavailable");
        leave(1);
    }
    const DaemonPaths paths = DaemonPaths::for_home(*environment.home);

    // 6. The ten private folders, tightened even when they existed.
    for (const fs::path& folder : paths.private_folders()) {
        if (auto prepared = prepare_private_folder(folder); !prepared) {
            say("cannot create " + folder.string() + ": " + prepared.error().message);
            leave(1);
        }
    }

    // 7.
    const fs::path executable_dir = executable_folder();

    // 8. Telemetry.
    const bool exit_when_orphaned =
        argument_given(argc, argv, exit_when_orphaned_flag) || platform::is_development_build();
    if (telem::init(telem::ProcessKind::engine, paths.state_dir.string())) {
        telem::panic::install_panic_hook();
        (void)telem::activation::init_origin(proto::paths::prefs_file(*environment.home).string());
        telem::health::start_health_sampler(health_interval);
        telemetry::set_holder_state_dir(paths.state_dir.string());
        start_uploader(paths.state_dir.string(), executable_dir);
        telem::crash_reports::spawn_watcher(*environment.home, paths.state_dir.string());
        telem::record("engine.start", telem::Level::info,
                   {{"build", telem::Value::text(engine_build)},
                    {"fd_soft", fd_soft ? telem::Value::u64(*fd_soft) : telem::Value::null()},
                    {"exit_when_orphaned", telem::Value::boolean(exit_when_orphaned)},
                    {"cgroup", telem::Value::null()}});
        const std::string shell_name = fs::path(login.shell).filename().string();
        telem::record("engine.login_path", telem::Level::info,
                   {{"ok", telem::Value::boolean(login.path.has_value())},
                    {"ms", ms_value(login.elapsed)},
                    {"shell", shell_name.empty() ? telem::Value::null() : telem::Value::text(shell_name)},
                    {"entries", telem::Value::u64(path_entries)}});
    }
    if (environment.fatal_error_test) fail_as_tests_ask();

    // 9. One daemon per user: the lock lasts as long as the process.
    auto lock_file = platform::open_file(paths.lock_file.string(), O_RDWR | O_CREAT, 0600);
    if (!lock_file) {
        say("cannot open " + paths.lock_file.string() + ": " + lock_file.error().message);
        leave(1);
    }
    const int lock_fd = lock_file->release();
    if (!take_lock(lock_fd, paths.socket.string())) {
        say("another daemon owns the lock \u2014 exiting");
        telem::record("engine.duplicate_exit", telem::Level::debug, {});
        leave_after_flush(another_daemon_serves, std::chrono::milliseconds(200));
    }

    // 10. Files of the older layout.
    const auto migrated = layout_migration::adopt_runtime_files(paths.runtime_dir, paths.config_dir, paths.state_dir);
    if (migrated.moved != 0 || migrated.failed != 0) {
        say("moved " + std::to_string(migrated.moved) + " file(s) out of the runtime directory (" +
            std::to_string(migrated.failed) + " failed)");
        telem::record("engine.layout_migrated", telem::Level::info,
                   {{"files", telem::Value::u64(migrated.moved)}, {"failed", telem::Value::u64(migrated.failed)}});
    }

    // 11. The agents.
    const auto manifests = load_manifests(paths, environment, executable_dir);

    // 12. The registry and state.json.
    SharedRegistry registry = make_registry(paths.state_file.string(), manifests);
    bool state_loaded = false;
    {
        auto guard = registry->lock();
        state_loaded = load_registry(*guard, environment.home);
    }
    register_gauges(registry);

    // Where held sessions live and the program that holds them.
    const HolderConfig holder_config{paths.holders_dir.string(),
                                     (executable_dir / platform::executable_name("pemu-holder")).string()};

    // 13. Sessions that outlived the previous daemon in their holders.
    {
        const auto start = Clock::now();
        std::vector<std::string> adopted;
        std::size_t records = 0;
        std::size_t live = 0;
        {
            auto guard = registry->lock();
            adopted = guard->restore(holder_config, paths.logs_dir.string());
            records = guard->records().size();
            live = guard->telemetry_counts().live;
        }
        telem::record("engine.restore", telem::Level::info,
                   {{"adopted", telem::Value::u64(adopted.size())},
                    {"records", telem::Value::u64(records)},
                    {"live", telem::Value::u64(live)},
                    {"ms", ms_value(Clock::now() - start)}});
        say("adopted " + std::to_string(adopted.size()) + " live holder session(s): " + bracket_list(adopted));
    }

    // 14. Tell a running holder manager who its daemon is now; a manager
    // that is not running is started by the first held launch.
    {
        const HolderManagerPaths manager(paths.holders_dir.string());
        (void)HolderManagerClient(manager.socket()).ping();
    }

    // 16. The command-line helpers and the command agents run for hooks.
    const std::string hook_command = helpers::install_helpers(executable_dir, paths.bin_dir);

    // 17. The control server.
    auto created = control::ControlServer::create(registry, paths, environment);
    if (!created) {
        say(created.error().message);
        leave(1);
    }
    std::unique_ptr<control::ControlServer> built = std::move(*created);
    built->with_logs_dir(paths.logs_dir)
        .with_config_dir(paths.config_dir)
        .with_remote_bindings_dir(paths.state_dir)
        .with_notes_dir(control::notes_folder(paths.app_support, environment))
        .with_holder(holder_config)
        .with_injection(inject::InjectionConfig{(paths.app_support / "inject").string(), hook_command})
        .with_process_exit([](int status) { leave(status); });

    // 18. The packaged Helper builds and the manager of SSH hosts; without
    // either the daemon runs without remote transport.
    built->with_remote(start_remote_manager(executable_dir, paths, environment));

    control::SharedServer server(std::move(built));
    register_server_gauges(server);

    // 20. The socket.
    auto listener = server->bind();
    if (!listener) {
        say("bind: " + listener.error().message);
        if (listener.error().kind == platform::ErrorKind::address_in_use) leave(another_daemon_serves);
        telem::record("engine.bind_failed", telem::Level::incident, {{"io", telem::value::io_error(listener.error())}});
        leave_after_flush(1, std::chrono::seconds(1));
    }

    // MCP over HTTP, unless agents are to use standard input and output
    // only; the daemon serves either way.
    if (environment.mcp_transport != "stdio") {
        if (auto url = server->start_mcp_http()) {
            say("MCP endpoint " + *url);
        } else {
            say("MCP endpoint unavailable, Agents use stdio: " + url.error().message);
            telem::record("engine.mcp_http_unavailable", telem::Level::info,
                          {{"io", telem::value::io_error(url.error())}});
        }
    }

    // 21. Shell sessions started from other sessions join the layout below
    // their parents, once per state file; only the daemon that owns the
    // socket may write it.
    control::adopt_pane_shells(*server);

    // Remote sessions that outlived the previous daemon, taken up again
    // while the socket already serves: each costs SSH round trips.
    if (control::HandlerContext(*server).remote_manager()) {
        try {
            (void)server->threads()->start("pemu-remote-restore", [server](std::stop_token stop) {
                const auto started = Clock::now();
                control::RemoteRestorePass pass = control::restore_remote_bindings(*server);
                const double ms =
                    std::round(std::chrono::duration<double, std::milli>(Clock::now() - started).count() * 100) / 100;
                telem::record("engine.remote_restore", telem::Level::info,
                              {{"adopted", telem::Value::u64(pass.adopted.size())}, {"ms", telem::Value::f64(ms)}});
                control::report_remote_adopted(pass.adopted);
                // A host out of reach at the start (no network yet) is tried
                // again until it answers.
                control::retry_unreachable_remotes(*server, std::move(pass.unreachable), stop);
            });
        } catch (const std::system_error&) {
            say("remote restore thread could not be started");
        }
    }

    // Notes written while no daemon ran get their sessions.
    control::spawn_note_adoption(server);
    // Agents that ask to be started again are restarted in place.
    control::spawn_agent_relaunch(server);
    // Schedules and file triggers, before the sweeps and watchers below.
    control::spawn_scheduler(server);

    // 22. Background threads, only now that this daemon owns the socket.
    // The sweep tells this daemon's orphans by the socket they were given.
    frozen_orphans::configure(paths.socket, server->threads());
    frozen_orphans::request_sweep(registry);
    start_startup_sweep(
        *server->threads(),
        {paths.logs_dir, paths.holders_dir, paths.state_dir / "remote-bindings", paths.home},
        registry, state_loaded);
    (void)server->threads()->start(
        events::watcher_thread_name, [registry, bus = server->events(), home = paths.home](std::stop_token stop) {
            std::atomic<bool> flag{false};
            std::stop_callback raise(stop, [&flag] { flag.store(true); });
            // Processes an interrupted session left stopped are swept.
            events::run_registry_watcher(flag, registry, bus,
                                         [registry] { frozen_orphans::request_sweep(registry); },
                                         events::store_refresh(home.empty() ? std::nullopt
                                                                             : std::optional(home)));
        });
    // The resource governor, for the life of the server (which owns the
    // thread). PEMU_GOVERNOR_INTERVAL_MS shortens its 30 s rhythm for tests.
    server->start_governor(governor_interval_override(environment.governor_interval_ms));
    // The pull-request monitor, after the governor, which wakes it.
    server->start_pr_monitor();
    // Owed writes of state.json and the registry's events. Their flags stay
    // unset while the daemon serves; the engine's orderly exit sets them
    // (every exit path has written state.json first) and waits for both, so
    // neither is still at work while the process takes itself down.
    try {
        (void)server->threads()->start("pemu-persist-flusher", [registry](std::stop_token stop) {
            std::atomic<bool> flag{false};
            std::stop_callback raise(stop, [&flag] { flag.store(true); });
            run_persist_flusher(registry, flag);
        });
    } catch (const std::system_error&) {
        // Without the flusher, debounced changes would never be written.
        platform::diagnostic_as_is("pemu-engine: spawn persist flusher");
        platform::fatal_error();
    }
    // A build tree's daemon leaves once no client has been connected for a
    // while; an installed one only when asked to, and then only once no
    // session and no armed schedule needs it either.
    if (platform::is_development_build()) {
        control::ControlServer::spawn_orphan_watch(server, orphan_idle_limit, orphan_wake_interval,
                                                   false);
    } else if (argument_given(argc, argv, exit_when_orphaned_flag)) {
        control::ControlServer::spawn_orphan_watch(server, orphan_idle_limit, orphan_wake_interval,
                                                   true);
    }

    // 23.
    say("serving " + paths.socket.string());
    serve_forever(server, *listener);
}

}  // namespace

int run(int argc, char** argv) {
    // Whatever start-up cannot carry on from (a thread that cannot start, a
    // poisoned lock) ends the process with the documented failure status.
    try {
        return start_and_serve(argc, argv);
    } catch (const std::exception& error) {
        say(std::string("start-up failed: ") + error.what());
        leave(1);
    }
}

}  // namespace pemu::engine::daemon
