#pragma once
// The control server: the daemon's shared state behind every control
// connection. Start-up builds exactly one with `create` and its builders,
// shares it, binds the socket through it and hands the same handle to every
// connection thread, background request thread and long-running thread.
// Every control method is answered through it (the method table in
// method_table.hpp).
//
// Locks and their order within one request: "registry" (held only briefly:
// the note check, a handler's own work), then `account_gate` (only ever
// tried), then `busy_sessions` (held only to insert or remove an id), then
// whatever the handler takes. A connection's writer mutex is taken last and
// only around one line. The hook queue's sender mutex comes before
// "registry".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "pemu/engine/accounts/account_store.hpp"
#include "pemu/engine/agent/catalog_store.hpp"
#include "pemu/engine/control/app_actions.hpp"
#include "pemu/engine/control/handler_context.hpp"
#include "pemu/engine/control/hook_queue.hpp"
#include "pemu/engine/worktree_health/scan_store.hpp"
#include "pemu/engine/control/thread_set.hpp"
#include "pemu/engine/events/event_bus.hpp"
#include "pemu/engine/governor/governor.hpp"
#include "pemu/engine/pr_monitor/wake.hpp"
#include "pemu/engine/inject/inject.hpp"
#include "pemu/engine/inject/shell_integration.hpp"
#include "pemu/proto/session/naming.hpp"
#include "pemu/engine/paths/daemon_paths.hpp"
#include "pemu/engine/session/launch_spec.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/engine/remote/binding.hpp"
#include "pemu/json/value.hpp"
#include "pemu/platform/error.hpp"
#include "pemu/platform/fd.hpp"
#include "pemu/proto/control/control_error.hpp"

namespace pemu::engine::control {

// MethodResult and the forward declarations come with handler_context.hpp.

struct Scheduler;  // scheduler.hpp

// The answer of every handler that finds one of the server's locks poisoned.
proto::ControlError poisoned();

// The lower-case hexadecimal SHA-256 of the running executable, computed on
// first use (64 KiB reads) and kept for the life of the process; none when
// the file could not be found or read, and then for good.
const std::optional<std::string>& process_executable_hash();

// Fills the buffer; false when it could not (platform::random_bytes).
using RandomSource = bool (*)(unsigned char* buffer, std::size_t size);
// The engine instance id: 32 lower-case hexadecimal digits from 16 bytes of
// `source`; fails when the source does, since no id may be made up.
platform::Result<std::string> new_instance_id(RandomSource source);

// The notes folder start-up gives the server: PEMU_NOTES_DIR when it is set
// and not empty (where the command-line tool and the MCP program look for
// notes too), otherwise the application-support root joined with "notes".
std::filesystem::path notes_folder(const std::filesystem::path& app_support,
                                   const DaemonEnvironment& environment);

// The one text a hook report can send back to an agent (641 characters):
// the request to speak a summary of each turn.
std::string_view read_aloud_text();

// "pemu-engine-0.1.0+catalog." and the SHA-256 of the method catalog's text.
const std::string& build_id();

// The binding store in the folder's owner-only "remote-bindings", or none
// when that folder cannot be made.
std::optional<remote::RemoteBindingStore> remote_binding_store(const std::filesystem::path& folder);

// What the resource governor reads; `governor.configure` sets its idle
// limit and hard memory limit, kept in memory only.
using governor::GovernorConfig;

class ControlServer {
public:
    // The registry, the daemon's folders and the environment start-up read;
    // every other field starts empty or at its defaults. Fails only when the
    // system's random source gives no instance id.
    static platform::Result<std::unique_ptr<ControlServer>> create(
        SharedRegistry registry, DaemonPaths paths, DaemonEnvironment environment);
    // A server of one process (tests, the harness): its stores beside the
    // socket and the environment as it is now.
    static platform::Result<std::unique_ptr<ControlServer>> create(
        SharedRegistry registry, std::filesystem::path socket_path);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Builders, for start-up while it still owns the server alone.
    ControlServer& with_logs_dir(std::filesystem::path folder);
    ControlServer& with_config_dir(std::filesystem::path folder);
    ControlServer& with_notes_dir(std::filesystem::path folder);
    // The links between sessions and remote Holders, kept in the folder's
    // owner-only "remote-bindings"; a folder that cannot be made leaves the
    // server without remote bindings.
    ControlServer& with_remote_bindings_dir(const std::filesystem::path& folder);
    // The daemon's one manager of SSH hosts; none without remote transport.
    ControlServer& with_remote(std::shared_ptr<const remote::RemoteManager> manager);
    // Sessions are launched inside holders of this configuration.
    ControlServer& with_holder(HolderConfig holder);
    // Sessions get the session variables and agents the injection files.
    ControlServer& with_injection(inject::InjectionConfig injection);
    // How the process ends when a client stops the engine. Only the daemon
    // sets one: a server without it (tests in one process) saves its state
    // and answers, but removes nothing and ends nothing.
    using ProcessExit = std::function<void(int status)>;
    ControlServer& with_process_exit(ProcessExit exit);

    // Listens at the socket path: a dead socket file is replaced, a live one
    // is "something is already serving <path>" (address in use); the folder
    // is made owner-only and the socket file is 0600.
    platform::Result<platform::UniqueFd> bind() const;

    // Starts the MCP endpoint over HTTP (once; a second call answers the
    // same URL): key and port in the socket's folder, the agents' HTTP MCP
    // configuration, the accept thread, then the version warm-up of the
    // agents that may use it. The URL, or why there is no endpoint.
    platform::Result<std::string> start_mcp_http();
    // The endpoint once started; none before (and for good when start-up
    // left it off).
    std::shared_ptr<const mcp_http::McpHttpEndpoint> mcp_endpoint() const;
    // The versions of agent programs, for the life of the server.
    const std::shared_ptr<cli_version::CliVersions>& cli_versions() const { return cli_versions_; }

    // Serves one accepted connection until it ends: nothing on an orderly
    // end, the error that ended it otherwise (the caller drops it).
    static platform::Result<void> serve(const std::shared_ptr<ControlServer>& server,
                                        platform::UniqueFd connection);

    // One request through the method table, with the request telemetry and
    // the "agent.action" announcement of a successful agent action.
    MethodResult dispatch(std::string_view method, std::optional<json::Value> params);
    // The method table alone (see method_table.hpp).
    MethodResult dispatch_method(std::string_view method, std::optional<json::Value> params);

    // The path of the socket file the server listens at, for the clients of
    // tests and tools.
    const std::filesystem::path& socket_path() const { return paths_.socket; }
    // Where the daemon keeps its files: the schedule, task, operation and
    // receipt stores sit in `runtime_dir`, beside the socket.
    const DaemonPaths& paths() const { return paths_; }
    // The environment as start-up read it.
    const DaemonEnvironment& environment() const { return environment_; }
    // The clients attached to session screens, over all sessions.
    const std::shared_ptr<AttachHub>& attach_hub() const { return attach_hub_; }
    EventBus events() const { return events_; }
    // The threads of connections, background requests, event streams and
    // exits; the exit stops and joins them.
    const std::shared_ptr<ThreadSet>& threads() const { return threads_; }
    std::uint64_t connection_count() const noexcept { return connections_->load(); }
    std::uint64_t background_request_count() const noexcept { return background_requests_->load(); }
    // Starts the resource governor over this server's registry, events,
    // attached clients and governor settings, once; the thread is the
    // server's and is stopped and joined before the rest of it goes.
    // `interval`, when given, replaces the sweep's rhythm first.
    void start_governor(std::optional<std::chrono::milliseconds> interval = std::nullopt);
    // Starts the pull-request monitor over this server's registry, events
    // and attached clients, with the daemon's PATH, once; it lives as long
    // as the server.
    void start_pr_monitor();
    // The monitor's wake handle: sessions to refresh now, and whether the
    // app is in front.
    pr_monitor::PrMonitorWake& pr_wake() { return pr_wake_; }
    // The orphan watch, thread "pemutald-orphan-watch": every `interval` it
    // counts what needs the engine (live control connections; when strict,
    // also live sessions and armed schedules). At the first wake at least
    // `idle_limit` after the count was first seen at zero it writes
    // state.json and takes the idle exit; a failed write starts the wait
    // again. A thread that cannot start is let go.
    static void spawn_orphan_watch(const std::shared_ptr<ControlServer>& server,
                                   std::chrono::milliseconds idle_limit,
                                   std::chrono::milliseconds interval, bool strict);
    // The live connection counter, shared with threads that outlive a request.
    std::shared_ptr<const std::atomic<std::uint64_t>> connection_counter() const { return connections_; }
    // The registry the server was made with, for start-up and the threads
    // that run beside the connections.
    const SharedRegistry& registry() const { return registry_; }
    // The schedule machinery's shared state, made with the server.
    const std::shared_ptr<Scheduler>& scheduler() const { return scheduler_; }

    // For the tests: a stand-in for the handler of a method, called after
    // the admission steps have admitted the request; none lets the real
    // handler (or the not-found answer) run. Set before the server is
    // shared.
    using HandlerOverride =
        std::function<std::optional<MethodResult>(std::string_view, const std::optional<json::Value>&)>;
    void set_handler_override_for_test(HandlerOverride override) {
        handler_override_ = std::move(override);
    }

    // Whether agents are asked to name their sessions, asked at each rename
    // and spawn; by default the user's preference. Set before the server is
    // shared.
    using NamingSwitch = bool (*)();
    void set_session_naming_enabled(NamingSwitch naming) { session_naming_enabled_ = naming; }

private:
    friend class HandlerContext;
    friend class SessionOperation;
    friend struct ConnectionLoop;

    // What handlers reach through their context (handler_context.hpp).
    const std::string& instance_id() const { return instance_id_; }
    const std::filesystem::path& logs_dir() const { return paths_.logs_dir; }
    const std::filesystem::path& config_dir() const { return paths_.config_dir; }
    const std::optional<std::filesystem::path>& notes_dir() const { return notes_dir_; }
    const std::optional<remote::RemoteBindingStore>& remote_bindings() const { return remote_bindings_; }
    const std::shared_ptr<const remote::RemoteManager>& remote_manager() const { return remote_manager_; }
    const std::optional<HolderConfig>& holder() const { return holder_; }
    const std::optional<inject::InjectionConfig>& injection() const { return injection_; }
    const std::optional<inject::ShellIntegration>& shell_integration() const {
        return shell_integration_;
    }
    const ProcessExit& process_exit() const { return process_exit_; }
    HookQueue& hook_queue() { return hook_queue_; }
    // The agent preferences and the readiness cache, opened with the
    // settings folder.
    NamedMutex<agent::AgentCatalogStore>& agent_catalog() { return agent_catalog_; }
    // The saved account profiles, bound to the settings folder.
    NamedMutex<accounts::AccountStore>& accounts() { return accounts_; }
    NamedMutex<GovernorConfig>& governor() { return governor_; }
    // The lock of one key (a host's catalog build), made on first use.
    std::expected<std::shared_ptr<std::mutex>, proto::ControlError> keyed_lock(
        std::string_view key);
    // Held for writing by an account switch; everything else only tries it
    // for reading.
    std::shared_mutex& account_gate() { return account_gate_; }
    // The one background worktree scan of the daemon.
    worktree_health::ScanStore& worktree_scans() { return worktree_scans_; }


    ControlServer(SharedRegistry registry, DaemonPaths paths, DaemonEnvironment environment,
                  std::string instance_id);

    // Fields are destroyed in reverse declaration order, after the
    // destructor's body has removed the socket file: the last declared goes
    // first, and `instance_id_` last.
    std::string instance_id_;
    SharedRegistry registry_;
    DaemonPaths paths_;
    const DaemonEnvironment environment_;
    EventBus events_;
    std::shared_ptr<std::atomic<std::uint64_t>> connections_;
    std::shared_ptr<std::atomic<std::uint64_t>> background_requests_;
    std::shared_ptr<ThreadSet> threads_;
    // Account switching against other account and session operations: only
    // ever tried, never waited on.
    std::shared_mutex account_gate_;
    // Sessions with an operation in progress.
    NamedMutex<std::set<std::string, std::less<>>> busy_sessions_{"busy sessions"};
    // Made on first use, never removed.
    NamedMutex<std::map<std::string, std::shared_ptr<std::mutex>, std::less<>>> keyed_locks_{
        "keyed locks"};
    HookQueue hook_queue_;
    worktree_health::ScanStore worktree_scans_;
    // The actions the desktop app published, one per daemon.
    AppActionHub app_actions_;
    // The browser sidecar pool and the computer-use service; shared with
    // the exit paths, which stop them.
    std::shared_ptr<const AgentTools> agent_tools_;
    NamedMutex<GovernorConfig> governor_{"governor settings"};
    NamedMutex<agent::AgentCatalogStore> agent_catalog_{
        "agent catalog", agent::AgentCatalogStore::empty("agents.json")};
    NamedMutex<accounts::AccountStore> accounts_{"accounts", "accounts.json"};
    std::optional<std::filesystem::path> notes_dir_;
    std::optional<remote::RemoteBindingStore> remote_bindings_;
    std::shared_ptr<const remote::RemoteManager> remote_manager_;
    std::shared_ptr<AttachHub> attach_hub_;
    std::optional<HolderConfig> holder_;
    std::optional<inject::InjectionConfig> injection_;
    // Installed with the injection folder; none when that failed.
    std::optional<inject::ShellIntegration> shell_integration_;
    NamingSwitch session_naming_enabled_ = &proto::naming::enabled_for_current_user;
    ProcessExit process_exit_;
    std::atomic<bool> phone_reader_{false};
    // The latest spoken summary of each session read aloud; in memory only.
    NamedMutex<SpokenSummaries> spoken_{"spoken summaries"};
    std::shared_ptr<cli_version::CliVersions> cli_versions_;
    // Held for the whole start of the endpoint, before "registry"; the
    // endpoint itself sits behind a leaf lock that spawns take under
    // "registry".
    std::mutex mcp_start_;
    mutable std::mutex mcp_endpoint_mutex_;
    std::shared_ptr<const mcp_http::McpHttpEndpoint> mcp_endpoint_;
    HandlerOverride handler_override_;
    std::shared_ptr<Scheduler> scheduler_;
    pr_monitor::PrMonitorWake pr_wake_;
    // The monitor's stop flag is raised when the server goes, and its thread
    // (which owns what it reads) is joined within about a second.
    struct MonitorThread {
        std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
        std::jthread thread;
        MonitorThread() = default;
        MonitorThread(const MonitorThread&) = delete;
        MonitorThread& operator=(const MonitorThread&) = delete;
        ~MonitorThread() { stop->store(true); }
    };
    MonitorThread pr_monitor_;
    // Last, so it is destroyed first: the thread is stopped and joined
    // before the governor settings it points at (and everything else it
    // reads) are released.
    std::jthread governor_thread_;
};

using SharedServer = std::shared_ptr<ControlServer>;

}  // namespace pemu::engine::control
