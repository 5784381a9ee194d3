/*
 * Sets up the engine's control server and answers requests through it. Creation makes the instance
 * id and the shared helpers, the with_ methods then replace folders and collaborators, and bind
 * claims the socket. Requests go through dispatch, which wraps the method table with timing
 * records and publishes an event for announced actions that succeed. The handshake and the agents'
 * hook reports are answered here too, the latter by parsing the payload and handing it to the hook
 * queue. State shared between threads sits behind locks that can be poisoned, and that condition
 * is returned to the client as an error.
 */
#include "pemu/engine/control/server.hpp"
#include "pemu/engine/control/voice_methods.hpp"

#include "pemu/engine/pr_monitor/pr_monitor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "pemu/engine/attach/attach_hub.hpp"
#include "pemu/engine/control/agent_tools.hpp"
#include "pemu/engine/control/engine_settings.hpp"
#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/scheduler.hpp"
#include "pemu/engine/control/session_methods.hpp"
#include "pemu/engine/mcp_http/cli_version.hpp"
#include "pemu/engine/session/shared.hpp"
#include "pemu/engine/telemetry/rpc.hpp"
#include "pemu/engine/telemetry/upload_meta.hpp"
#include "pemu/platform/diagnostics.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/hex.hpp"
#include "pemu/platform/program_path.hpp"
#include "pemu/platform/sha256.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/proto/control/announcements.hpp"
#include "pemu/proto/control/method_catalog.hpp"
#include "pemu/proto/files/paths.hpp"
#include "pemu/proto/files/voice.hpp"
#include "pemu/proto/methods/engine_params.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/telemetry/value.hpp"

namespace pemu::engine::control {

namespace tm = pemu::telemetry;

// The one answer for a lock that lock_unless_poisoned would not give. Callers return it before
// touching the guarded state.
proto::ControlError poisoned() {
    return {proto::ControlCode::internal, "engine state is poisoned"};
}

namespace {

// The parent of the socket path, or none for the root, an empty path or a
// bare file name.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
    // The root needs its own check because its parent_path is the root again, not an empty path.
    // For example, /run/pemu/x.sock gives /run/pemu, while x.sock gives none.
    if (path.empty() || path == path.root_path()) return std::nullopt;
    std::filesystem::path parent = path.parent_path();
    if (parent.empty()) return std::nullopt;
    return parent;
}

// The log sits beside the logs folder, not inside it: /data/logs gives /data/activity-log.jsonl,
// and a bare logs gives ./activity-log.jsonl. A failure is only reported, and the server runs on
// without the history.
void enable_activity_log(EventBus& events, const std::filesystem::path& logs_dir) {
    const auto folder = parent_of(logs_dir).value_or(".");
    auto enabled = events.enable_activity_log((folder / "activity-log.jsonl").string());
    if (!enabled) {
        platform::diagnostic_as_is("pemu-engine: activity history unavailable: " +
                                   enabled.error().message);
    }
}

}  // namespace

// Sixteen random bytes become 32 lowercase hex digits. When the source fails there is no fallback
// id, so the caller has to give up.
platform::Result<std::string> new_instance_id(RandomSource source) {
    std::array<unsigned char, 16> bytes{};
    if (!source(bytes.data(), bytes.size())) {
        return platform::fail(platform::ErrorKind::other,
                              "the system's random source gave no engine instance id");
    }
    return platform::hex_lower(bytes);
}


// Both are kept for the life of the process and never destroyed: a
// connection thread may still be answering `hello` while the process exits.
const std::optional<std::string>& process_executable_hash() {
    // The initialiser runs once even when several threads arrive together, and its result is kept
    // whatever it is. A failed read therefore stays none for the whole process, and replacing the
    // program file later does not change the answer.
    static const auto* const hash =
        new std::optional<std::string>([]() -> std::optional<std::string> {
            auto program = platform::current_executable();
            if (!program) return std::nullopt;
            auto digest = platform::file_sha256_hex(*program);
            if (!digest) return std::nullopt;
            return *digest;
        }());
    return *hash;
}

const std::string& build_id() { return telemetry::build_id(); }

// An explicit folder from the environment wins; otherwise the notes live under the application
// support folder.
std::filesystem::path notes_folder(const std::filesystem::path& app_support,
                                   const DaemonEnvironment& environment) {
    if (environment.notes_dir) return *environment.notes_dir;
    return app_support / "notes";
}

// ---------------------------------------------------------------------------

ControlServer::ControlServer(SharedRegistry registry, DaemonPaths paths,
                             DaemonEnvironment environment, std::string instance_id)
    : instance_id_(std::move(instance_id)),
      registry_(std::move(registry)),
      paths_(std::move(paths)),
      environment_(std::move(environment)),
      connections_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      background_requests_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      threads_(ThreadSet::make()),
      attach_hub_(AttachHub::create(threads_)),
      cli_versions_(cli_version::CliVersions::create(threads_, environment_.temporary_folder)),
      scheduler_(Scheduler::for_environment(environment_)) {
    // Members are initialised in the order the class declares them, not in the order of the list
    // above. threads_ must therefore be declared before attach_hub_ and cli_versions_, and
    // environment_ before cli_versions_ and scheduler_, since their initialisers read those
    // members.
    scheduler_->threads = threads_;
    computer::ComputerOptions computer;
    if (environment_.computer_driver) computer.driver = std::filesystem::path(*environment_.computer_driver);
    agent_tools_ = std::make_shared<const AgentTools>(
        std::move(computer), browser::SidecarSearch::of_process(environment_.path, environment_.browser_sidecar));
    // The observer owns a copy of the wake handle and does not capture the server, so a late call
    // from the hub does not reach into the server object. The lambda is mutable because the call
    // is made on that copy.
    attach_hub_->set_viewer_observer([wake = pr_wake_](const std::string& id) mutable {
        wake.wake_session(id);
    });
}

platform::Result<std::unique_ptr<ControlServer>> ControlServer::create(
    SharedRegistry registry, DaemonPaths paths, DaemonEnvironment environment) {
    // Before anything else, so that the first `hello` never pays for it.
    (void)process_executable_hash();
    // Without an id no server object is made, so on this path there is no destructor run that
    // would remove a socket file.
    auto instance_id = new_instance_id(platform::random_bytes);
    if (!instance_id) return std::unexpected(std::move(instance_id.error()));
    std::unique_ptr<ControlServer> server(new ControlServer(
        std::move(registry), std::move(paths), std::move(environment), std::move(*instance_id)));
    // The paths were moved into the server just above, so the folder has to be read back from
    // there and not from the parameter.
    enable_activity_log(server->events_, server->paths_.logs_dir);
    return server;
}

// Derives the paths from the socket's location and takes the environment from the running process,
// then follows the full overload.
platform::Result<std::unique_ptr<ControlServer>> ControlServer::create(
    SharedRegistry registry, std::filesystem::path socket_path) {
    return create(std::move(registry), DaemonPaths::beside_socket(socket_path),
                  DaemonEnvironment::capture());
}

// The error_code overload does not throw, which matters in a destructor. A socket file left behind
// after a failed removal is dealt with by the next bind.
ControlServer::~ControlServer() {
    std::error_code ignored;
    std::filesystem::remove(paths_.socket, ignored);
}

// Can be called again without starting a second thread. While one is joinable the call returns at
// once, so a new interval passed then has no effect.
void ControlServer::start_governor(std::optional<std::chrono::milliseconds> interval) {
    if (governor_thread_.joinable()) return;
    // Set before the thread is spawned, so the governor starts with the requested interval.
    if (interval) governor_.lock()->interval = *interval;
    governor_thread_ =
        governor::spawn_governor(governor::Services{registry_, events_, attach_hub_, &governor_, pr_wake_});
}

// Like the governor, a joinable thread means it was already started and the call does nothing. The
// stop handle is kept beside the thread in the same member.
void ControlServer::start_pr_monitor() {
    if (pr_monitor_.thread.joinable()) return;
    pr_monitor_.thread = pr_monitor::spawn_pr_monitor(registry_, events_, attach_hub_, pr_wake_,
                                                      pr_monitor_.stop, environment_.path);
}

ControlServer& ControlServer::with_logs_dir(std::filesystem::path folder) {
    paths_.logs_dir = std::move(folder);
    // create already opened the activity log beside the earlier folder, so it has to be enabled
    // again for the new one.
    enable_activity_log(events_, paths_.logs_dir);
    return *this;
}

ControlServer& ControlServer::with_config_dir(std::filesystem::path folder) {
    paths_.config_dir = std::move(folder);
    // A bad agents.json never stops the daemon: it runs on without the
    // stored preferences and leaves the file as it is.
    const std::string agents_file = (paths_.config_dir / "agents.json").string();
    // The file is opened before the catalogue lock is taken, so others do not wait on the disk. On
    // failure the catalogue becomes an empty one that still names the same path.
    auto store = agent::AgentCatalogStore::open(agents_file);
    if (!store) {
        platform::diagnostic_as_is("pemu-engine: Agent configuration unavailable: " +
                                   store.error().message);
    }
    auto guard = agent_catalog_.lock();
    *guard = store ? std::move(*store) : agent::AgentCatalogStore::empty(agents_file);
    // Released before the accounts lock is taken, so the two are not held together and no lock
    // order between them has to be kept.
    guard.unlock();
    *accounts_.lock() = accounts::AccountStore((paths_.config_dir / "accounts.json").string());
    // New sessions show the palette the user last configured.
    set_terminal_palette(screen_palette(terminal_settings(paths_.config_dir).palette));
    return *this;
}

// Gives callers with equal keys the same mutex, so they can serialise their work on that key. The
// table lock covers only the lookup, and the returned mutex is not locked yet: the caller does
// that, and its shared pointer keeps the mutex alive.
std::expected<std::shared_ptr<std::mutex>, proto::ControlError> ControlServer::keyed_lock(
    std::string_view key) {
    auto table = keyed_locks_.lock_unless_poisoned();
    if (!table) return std::unexpected(poisoned());
    // Indexing creates a null entry the first time a key is seen, and the next line fills it.
    // Entries are not removed here, so a later call finds the same mutex.
    auto& slot = (**table)[std::string(key)];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

ControlServer& ControlServer::with_notes_dir(std::filesystem::path folder) {
    notes_dir_ = std::move(folder);
    return *this;
}

// The reason for a failed open is dropped; callers learn only that there is no store.
std::optional<remote::RemoteBindingStore> remote_binding_store(
    const std::filesystem::path& folder) {
    auto store = remote::RemoteBindingStore::open((folder / "remote-bindings").string());
    if (!store) return std::nullopt;
    return std::move(*store);
}

ControlServer& ControlServer::with_remote_bindings_dir(const std::filesystem::path& folder) {
    // A folder that cannot be opened clears any store set earlier, so bindings from the previous
    // folder are not used by mistake.
    remote_bindings_ = remote_binding_store(folder);
    return *this;
}

ControlServer& ControlServer::with_remote(std::shared_ptr<const remote::RemoteManager> manager) {
    remote_manager_ = std::move(manager);
    return *this;
}

ControlServer& ControlServer::with_holder(HolderConfig holder) {
    holder_ = std::move(holder);
    return *this;
}

ControlServer& ControlServer::with_injection(inject::InjectionConfig injection) {
    // The same files serve every session of this run; a session launched
    // later finds whichever of them could be written and points its agent at
    // those, so a failure here only leaves that file's arguments out.
    (void)inject::write_claude_hooks_file(injection.folder);
    (void)inject::write_claude_mcp_file(injection.folder, injection.cli);
    (void)inject::write_claude_skills_plugin(injection.folder);
    // Without the scripts, shells simply start without marks.
    if (auto installed = inject::ShellIntegration::install(injection.folder)) {
        shell_integration_ = std::move(*installed);
    } else {
        platform::diagnostic_as_is("pemu-engine: shell integration unavailable: " +
                                   installed.error().message);
    }
    // Moved last because the steps above still read its folder and cli.
    injection_ = std::move(injection);
    return *this;
}

ControlServer& ControlServer::with_process_exit(ProcessExit exit) {
    process_exit_ = std::move(exit);
    return *this;
}

// Claims the socket path in a fixed order: check for a running server, clear a leftover file, make
// the folder, listen. The caller owns the returned descriptor.
platform::Result<platform::UniqueFd> ControlServer::bind() const {
    const std::string path = paths_.socket.string();
    if (platform::files::facts_no_follow(path)) {
        // The file alone does not prove that a server is running, since one that crashed leaves it
        // behind. An accepted connection means the path is in use; a failed one is taken as a
        // leftover, which must go because binding to an existing path fails.
        if (platform::stream_socket::connect(path)) {
            return platform::fail(platform::ErrorKind::address_in_use,
                                  "something is already serving " + path);
        }
        if (auto removed = platform::remove_file(path); !removed) {
            return std::unexpected(removed.error());
        }
    }
    // A bare file name has no parent to make, so the socket goes into the current folder.
    if (auto parent = parent_of(paths_.socket)) {
        if (auto made = platform::create_private_folders(parent->string()); !made) {
            return std::unexpected(made.error());
        }
    }
    return platform::stream_socket::listen_owner_only(path);
}

// ---------------------------------------------------------------------------

MethodResult ControlServer::dispatch(std::string_view method, std::optional<json::Value> params) {
    const json::Value* p = params ? &*params : nullptr;
    // Worked out before the call because p points into params, which is moved into dispatch_method
    // below. The session for telemetry is read early for the same reason.
    auto action = proto::announcement(method, p);
    MethodResult result;
    if (tm::is_enabled()) {
        auto session = telemetry::request_session(p);
        // A steady clock is used so that a change of the system time cannot distort the measured
        // duration.
        const auto start = std::chrono::steady_clock::now();
        result = dispatch_method(method, std::move(params));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        telemetry::record_rpc(method, elapsed, result ? nullptr : &result.error(), session);
        // Telemetry is checked again because the setting may have changed while the method ran.
        // Failed calls get the rpc record above but no rpc.op entry.
        if (result && telemetry::is_lifecycle_method(method) && tm::is_enabled()) {
            tm::record("rpc.op", tm::Level::info,
                       {{"method", tm::Value::text(tm::value::id(method))},
                        {"session",
                         session ? tm::Value::text(tm::value::id(*session)) : tm::Value::null()},
                        {"ms", tm::Value::f64(telemetry::rounded_ms(elapsed))}});
        }
    } else {
        result = dispatch_method(method, std::move(params));
    }
    // Published only after success, so listeners do not hear of an action that was refused. It
    // goes out before the caller gets its answer.
    if (result && action) {
        events_.publish_encoded(proto::agent_action_event_name, *action, action->session_id);
    }
    return result;
}

MethodResult hello(const HandlerContext& server, const std::optional<json::Value>& params) {
    // Stays 1 when the params are missing, are not an object, or hold a proto that is not an
    // unsigned integer. A client sending "proto": "2" as text is therefore treated as speaking 1.
    std::uint64_t proto_version = 1;
    const json::Value* build = nullptr;
    if (params) {
        if (const json::Object* object = params->if_object()) {
            if (const json::Value* v = object->find("proto")) {
                if (const json::Number* n = v->if_number(); n != nullptr && n->is_u64()) {
                    proto_version = n->u64();
                }
            }
            build = object->find("build");
        }
    }
    // The versions must be equal; there is no range of accepted ones, so an older and a newer
    // client are both refused.
    const bool ok = proto_version == proto::control_protocol_version;
    if (tm::is_enabled()) {
        // Recorded before the refusal, so mismatched clients show up as well, with ok false.
        tm::record("client.hello", tm::Level::info,
                   {{"proto", tm::Value::u64(proto_version)},
                    {"build", build != nullptr && build->is_string()
                                  ? tm::Value::text(tm::value::id(build->as_string()))
                                  : tm::Value::null()},
                    {"ok", tm::Value::boolean(ok)}});
    }
    if (!ok) {
        return std::unexpected(proto::ControlError(
            proto::ControlCode::version_mismatch,
            "client speaks protocol " + std::to_string(proto_version) + ", this engine speaks " +
                std::to_string(proto::control_protocol_version)));
    }
    // create computed this already, so it is a plain read here. A hash that could not be made is
    // sent as null, not left out.
    const auto& hash = process_executable_hash();
    json::Object answer{
        {"build", json::Value(build_id())},
        {"engineInstanceId", json::Value(server.instance_id())},
        {"engineKind", json::Value(proto::engine_kind)},
        {"executableHash", hash ? json::Value(*hash) : json::Value(nullptr)},
        {"pid", json::Value(static_cast<std::int64_t>(platform::files::own_pid()))},
        {"proto", json::Value(proto::control_protocol_version)},
    };
    return json::Value(std::move(answer));
}

namespace {

inline constexpr std::string_view read_aloud_instruction =
    "The developer has Pemu read each of your turns aloud and may be away from the screen. At "
    "the end of every turn, call Pemu's speak tool once with a spoken summary meant to be heard, "
    "not read, that lets the developer follow without the screen: what you did and the result, "
    "each option or decision you are offering (named briefly, one by one), and what you need "
    "from them. Usually three to eight sentences; fewer when there is little to say. No code, "
    "commands, file names, paths, links or Markdown. If the speak tool is unavailable, skip it; "
    "do not add the summary to your reply, and never speak it yourself (no `say` or other speech "
    "commands).";
// Pins the length in bytes: an edit that makes the text longer or shorter does not compile until
// this number is changed with it.
static_assert(read_aloud_instruction.size() == 641);

}  // namespace

std::string_view read_aloud_text() { return read_aloud_instruction; }

// Turns a hook call into a queued report. A report that names no session or cannot be parsed gets
// an empty object and not an error, so the calling hook does not fail over it.
MethodResult hook_report(const HandlerContext& server, const proto::HookReportParams& p) {
    const json::Value empty_answer{json::Object{}};
    if (!p.pemutal_session_id) return empty_answer;
    const std::string session = p.pemutal_session_id->value;

    std::optional<hooks::ParsedHook> parsed;
    // A claude-hook report without an event name is not parsed and ends in the empty answer below.
    // The same goes for an unknown kind.
    if (p.kind == "claude-hook" && p.event) {
        parsed = hooks::parse_claude_hook(*p.event, p.payload, proto::DateMillis::now());
    } else if (p.kind == "codex-notify") {
        parsed = hooks::parse_codex_notify(p.payload);
    }
    if (tm::is_enabled()) {
        tm::record(
            "hook.report", tm::Level::debug,
            {{"session", tm::Value::text(tm::value::id(session))},
             {"kind", tm::Value::text(tm::value::id(p.kind))},
             {"event", p.event ? tm::Value::text(tm::value::id(*p.event)) : tm::Value::null()},
             {"parsed", tm::Value::boolean(parsed.has_value())}});
    }
    if (!parsed) return empty_answer;

    HookReport report{session, std::move(*parsed), false};
    bool read_aloud = false;
    if (p.kind == "claude-hook") {
        // Reading the event is valid here because a claude-hook report gets past the parsed check
        // only when it has one.
        if (*p.event == "SessionEnd") report.agent_session_ended = true;
        if (*p.event == "UserPromptSubmit") {
            read_aloud = reads_session_aloud(server, session);
        }
    }
    // The report is submitted before the read-aloud text is returned, so a poisoned registry
    // answers with an error and without the instruction.
    if (server.hook_queue().submit(server.registry(), server.events(), std::move(report)) ==
        HookQueue::Outcome::poisoned) {
        return std::unexpected(poisoned());
    }
    if (!read_aloud) return empty_answer;
    // Sent only for UserPromptSubmit in a session that is read aloud, so the instruction comes
    // once with each such prompt.
    return json::Value(json::Object{{"additionalContext", json::Value(read_aloud_instruction)}});
}

}  // namespace pemu::engine::control
