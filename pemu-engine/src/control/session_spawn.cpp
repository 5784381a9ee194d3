// session.spawn: the checks of a request, the local launch of agents,
// shells and commands, and what every launch is built from.

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "pemu/engine/accounts/binding.hpp"
#include "pemu/engine/agent/launch.hpp"
#include "pemu/engine/control/agent_launch_config.hpp"
#include "pemu/engine/control/host_methods.hpp"
#include "pemu/engine/git/git.hpp"
#include "pemu/engine/git/worktree.hpp"
#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/notes.hpp"
#include "pemu/engine/control/session_methods.hpp"
#include "pemu/engine/control/voice_methods.hpp"
#include "pemu/engine/control/workspace_methods.hpp"
#include "pemu/engine/control/write.hpp"
#include "pemu/engine/inject/inject.hpp"
#include "pemu/engine/mcp_http/endpoint.hpp"
#include "pemu/proto/session/naming.hpp"
#include "pemu/engine/registry/registered_session.hpp"
#include "pemu/engine/wsl/route.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/fatal.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/processes.hpp"
#include "pemu/engine/holder/paths.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/methods/session_spawn.hpp"
#include "pemu/proto/workspace/spawn_pane.hpp"
#include "pemu/engine/telemetry/session_spawn.hpp"
#include "pemu/engine/remote/fixed_script.hpp"
#include "pemu/engine/remote/manager.hpp"
#include "pemu/proto/hosts/hosts.hpp"

namespace pemu::engine::control {

namespace {

namespace fs = std::filesystem;
using proto::ControlError;
using steady = std::chrono::steady_clock;

// A value as it appears inside a refusal sentence: a JSON string.
std::string quoted_text(std::string_view text) { return json::to_text(json::Value(std::string(text))); }

bool trimmed_empty(const std::optional<std::string>& text) {
    if (!text) return true;
    return std::all_of(text->begin(), text->end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
}

// The `argv` key checked before the params are decoded; absent is empty.
std::expected<std::vector<std::string>, ControlError> checked_argv(const json::Value& params) {
    std::vector<std::string> argv;
    const json::Value* given = params.find("argv");
    if (given == nullptr) return argv;
    const json::Array* entries = given->if_array();
    if (entries == nullptr)
        return fail(proto::ControlCode::bad_request, "argv must be an array of strings");
    for (const json::Value& entry : *entries) {
        const std::string* text = entry.if_string();
        if (text == nullptr)
            return fail(proto::ControlCode::bad_request, "argv must be an array of strings");
        argv.push_back(*text);
    }
    if (argv.empty() || argv.size() > max_argv_entries) {
        return fail(proto::ControlCode::bad_request, "argv must contain 1..=512 entries");
    }
    const bool nul = std::any_of(argv.begin(), argv.end(), [](const std::string& arg) {
        return arg.find('\0') != std::string::npos;
    });
    if (argv.front().empty() || nul) {
        return fail(proto::ControlCode::bad_request,
                    "argv needs a nonempty executable and NUL-free arguments");
    }
    std::size_t bytes = 0;
    for (const auto& arg : argv) bytes += arg.size();
    if (bytes > max_argv_bytes)
        return fail(proto::ControlCode::bad_request, "argv exceeds the launch byte limit");
    return argv;
}

// What the common checks hand to the local launch.
struct SpawnRequest {
    proto::SessionSpawnParams params;
    std::vector<std::string> argv;
    std::optional<proto::CommandRun> command_run;
    std::optional<proto::SessionId> preset;
    std::optional<proto::ScheduledRunInfo> scheduled_run;
    std::optional<proto::AgentAccountProfile> profile;
};

bool is_command_session(const proto::SessionSpawnParams& params,
                        const std::vector<std::string>& argv) {
    const std::string& kind = params.kind.id;
    if (kind != "generic" && kind != "shell") return false;
    return !argv.empty() || !trimmed_empty(params.kind.command);
}

std::uint16_t clamp_side(std::int64_t value) { return clamp_terminal_side(value); }

// A Codex profile that is not the default but uses the Codex home itself
// would run on whatever login is active there, not its own.
bool shares_the_active_codex_home(const std::optional<proto::AgentAccountProfile>& profile,
                                  const std::optional<std::string>& home) {
    if (!profile || profile->agent != "codex" || profile->is_default) return false;
    if (profile->config_home == "~/.codex") return true;
    if (!home || !fs::path(*home).is_absolute()) return false;
    return fs::path(profile->config_home).lexically_normal() ==
           (fs::path(*home) / ".codex").lexically_normal();
}


// The arguments of a fresh conversation, with a new conversation id for an
// agent that is given one; `session_dir` is where the agent keeps its
// per-session files.
std::expected<agent::ConversationPlan, ControlError> fresh_conversation(const agent::AgentDescriptor& descriptor,
                                                                       std::string_view kind,
                                                                       const std::vector<std::string>& args,
                                                                       std::optional<std::string> session_dir) {
    agent::ConversationLaunch fresh;
    fresh.kind = agent::ConversationKind::fresh;
    if (descriptor.mints_conversation_id()) {
        auto minted = inject::uuid_v4();
        if (!minted) return fail(proto::ControlCode::internal, minted.error().message);
        fresh.conversation_id = std::move(*minted);
    }
    fresh.session_dir = std::move(session_dir);
    auto plan = descriptor.conversation_plan(args, fresh);
    if (!plan) {
        return fail(proto::ControlCode::bad_request,
                    "agent " + quoted_text(kind) + " has an incomplete fresh conversation grammar");
    }
    return std::move(*plan);
}

// The descriptor's own launch arguments, the ones agents.json configures for
// this machine, then what the daemon injects (its hooks, its MCP server, the
// developer instructions), appended to `args`. Answers the session's MCP
// bearer token when the agent got the HTTP form.
std::expected<std::optional<std::string>, ControlError> add_agent_args(
    const HandlerContext& server, std::string_view kind, const agent::AgentDescriptor& descriptor,
    std::string_view id, std::vector<std::string>& args) {
    args.insert(args.end(), descriptor.spawn_args.begin(), descriptor.spawn_args.end());
    auto configured = configured_launch_args(server, std::nullopt, kind);
    if (!configured) return std::unexpected(std::move(configured.error()));
    args.insert(args.end(), configured->begin(), configured->end());
    const auto& injection = server.injection();
    if (!injection) return std::nullopt;
    std::optional<std::string> mcp_token;
    // The HTTP endpoint only for programs known to speak it.
    auto endpoint = server.mcp_endpoint();
    if (endpoint && !mcp_http::http_allowed(descriptor, *server.cli_versions())) endpoint.reset();
    const inject::InjectionArgs injected = inject::injection_args_full(
        descriptor.injection, injection->folder, injection->cli,
        inject::InjectionSession{std::string(id), server.socket_path().string()},
        endpoint ? std::optional<std::string>(endpoint->url()) : std::nullopt);
    args.insert(args.end(), injected.args.begin(), injected.args.end());
    if (injected.uses_mcp_token && endpoint) mcp_token = endpoint->token(std::string(id));
    const auto developer =
        codex_developer_args(descriptor.injection.codex_notify, descriptor.injection.codex_mcp,
                             reads_session_aloud(server, id), server.session_naming_enabled());
    args.insert(args.end(), developer.begin(), developer.end());
    return mcp_token;
}

}  // namespace

// Makes sure the folder's project exists; a new one is announced.
void ensure_published_project(const HandlerContext& server, Registry& registry, const std::string& root,
                              const std::optional<std::string>& host) {
    const proto::ProjectId id = session_project_id(root, host);
    const bool known = std::any_of(registry.projects().begin(), registry.projects().end(),
                                   [&](const json::Value& project) {
                                       const json::Value* key = project.find("id");
                                       return key != nullptr && key->if_string() != nullptr &&
                                              *key->if_string() == id.value;
                                   });
    json::Value project = registry.ensure_session_project(root, host);
    if (!known) server.events().publish("project.updated", project, std::nullopt);
}

SessionSpec local_session_spec(const HandlerContext& server, std::string_view id,
                               std::string_view agent_id, const agent::AgentDescriptor& descriptor,
                               const pty::PtySpec& pty) {
    SessionSpec spec;
    spec.session_id = std::string(id);
    spec.argv = pty.argv;
    spec.env = pty.env;
    spec.cwd = pty.cwd;
    spec.cols = pty.cols;
    spec.rows = pty.rows;
    spec.agent_id = std::string(agent_id);
    spec.log_folder = server.logs_dir().string();
    spec.holder = server.holder();
    spec.deferred = true;
    spec.status_authority = static_cast<StatusAuthority>(
        descriptor.status_authority.value_or(agent::StatusAuthority::process));
    return spec;
}

namespace {

// A session takes descriptors in the daemon (its holder connection, its log,
// its wakes and timers, its attention store); a start that would leave the
// daemon without room for its clients is refused before anything starts.
constexpr std::uint64_t session_descriptors = 16;
constexpr std::uint64_t client_descriptors = 64;

// `who` ("the daemon", "the holder manager") names the process whose
// descriptors `use` counts.
std::expected<void, ControlError> room_in(const platform::processes::DescriptorUse& use,
                                          std::string_view who) {
    // Unreadable figures refuse nothing.
    if (use.limit == 0 || use.open == 0) return {};
    if (use.open + session_descriptors + client_descriptors <= use.limit) return {};
    return fail(proto::ControlCode::busy,
                "cannot start a session: " + std::string(who) + " has " + std::to_string(use.open) +
                    " of its " + std::to_string(use.limit) +
                    " file descriptors open; end some sessions, or raise the open-file limit "
                    "(ulimit -n) and restart the daemon");
}

std::expected<void, ControlError> descriptor_room() {
    return room_in(platform::processes::descriptor_use(), "the daemon");
}

// The holder manager hosts every held session in one process of the same
// limits; its room is checked too, as a held shell's launch is finished
// only after its id was answered.
std::expected<void, ControlError> holder_descriptor_room(const std::string& holders_folder) {
    const HolderManagerPaths paths(safe_directory(holders_folder));
    auto text = platform::read_file(paths.pid_file());
    if (!text) return {};
    pid_t pid = 0;
    const std::string_view digits = *text;
    const auto end = digits.find_first_not_of("0123456789");
    const std::string_view number = digits.substr(0, end);
    if (std::from_chars(number.data(), number.data() + number.size(), pid).ec != std::errc() || pid < 2) {
        return {};
    }
    return room_in(platform::processes::descriptor_use_of(pid), "the holder manager");
}

MethodResult local_launch(const HandlerContext& server, SpawnRequest request) {
    if (auto room = descriptor_room(); !room) return std::unexpected(std::move(room.error()));
    const proto::SessionSpawnParams& params = request.params;
    const std::string& kind = params.kind.id;

    // The command line, and whether this is a plain terminal.
    std::vector<std::string> launch_argv = request.argv;
    bool plain_terminal = false;
    if (launch_argv.empty()) {
        if (params.kind.command && !params.kind.command->empty()) {
            launch_argv = local_shell_argv(server.environment(), params.kind.command);
        } else if (kind == "shell") {
            launch_argv = local_terminal_argv(server.environment(), server.config_dir());
            plain_terminal = true;
        }
    }

    // A session that asks for a worktree runs in it; its project stays the
    // one of the folder it was asked for.
    std::string folder = params.cwd;
    std::optional<std::string> worktree_path;
    std::optional<std::string> git_branch;
    if (params.new_worktree.value_or(false)) {
        auto made = git::create_worktree(params.cwd, params.worktree_branch, params.worktree_base);
        if (!made) return std::unexpected(io_control_error(made.error()));
        folder = made->path;
        worktree_path = made->path;
        git_branch = made->branch;
    } else {
        git_branch = git::branch(folder);
    }
    if (!is_folder(folder)) {
        return fail(proto::ControlCode::cwd_missing,
                    "cwd " + quoted_text(folder) + " is not a directory");
    }

    // The registry lock is held until the record is read back, so the
    // launch is one step for every other registry user.
    auto guard = server.registry()->lock_unless_poisoned();
    if (!guard) return std::unexpected(poisoned());
    Registry& registry = **guard;

    const Manifests& manifests = registry.manifests();
    const detect::Manifest* manifest = manifests ? manifests->manifest(kind) : nullptr;
    if (manifest == nullptr)
        return fail(proto::ControlCode::not_found, "no manifest for agent " + quoted_text(kind));
    agent::AgentDescriptor descriptor = manifest->agent.value_or(agent::AgentDescriptor{});
    // The program the user configured for this agent, once it checks out.
    if (descriptor.binary) {
        auto program = resolve_local_agent_executable(server, kind, *descriptor.binary);
        if (!program) return std::unexpected(std::move(program.error()));
        descriptor.binary = std::move(*program);
    }

    const proto::SessionId id = request.preset.value_or(next_session_id());

    // Launch arguments; an agent program gets its fresh conversation plan.
    std::vector<std::string> args = launch_argv;
    std::optional<std::string> conversation_id;
    std::optional<std::string> mcp_token;
    if (descriptor.binary) {
        auto token = add_agent_args(server, kind, descriptor, id.value, args);
        if (!token) return std::unexpected(std::move(token.error()));
        mcp_token = std::move(*token);
        auto plan = fresh_conversation(descriptor, kind, args, registry.sessions_dir() + "/" + id.value + "/provider");
        if (!plan) return std::unexpected(std::move(plan.error()));
        args = std::move(plan->args);
        conversation_id = std::move(plan->conversation_id);
    }

    // The environment, the start folder and the terminal launch.
    platform::EnvPairs base = platform::launch::local_environment();
    std::string start_folder = folder;
    std::optional<std::string> terminal_cwd;
    if (kind == "shell" && params.start_directory && fs::path(*params.start_directory).is_absolute() &&
        is_folder(*params.start_directory)) {
        start_folder = *params.start_directory;
        terminal_cwd = start_folder;
    }
    std::optional<pty::PtySpec> pty_spec;
    if (descriptor.binary) {
        pty_spec = descriptor.spawn_spec(start_folder, base, args);
    } else if (args.empty()) {
        return fail(proto::ControlCode::bad_request,
                    "agent " + quoted_text(kind) + " declares no binary, so argv is required");
    } else {
        pty_spec.emplace(args, start_folder);
        pty_spec->env = local_terminal_environment(server, id.value, descriptor, std::move(base));
        if (plain_terminal) {
            if (const auto integration = server.terminal_shell_integration()) {
                integration->apply(*pty_spec);
            }
        }
    }
    if (!pty_spec) {
        return fail(proto::ControlCode::bad_request,
                    "agent " + quoted_text(kind) + " declares no binary, so argv is required");
    }
    std::optional<proto::AgentAccountProfile>& profile = request.profile;
    if (profile) {
        if (auto bound = accounts::bind_pty(*profile, *pty_spec); !bound) {
            return std::unexpected(std::move(bound.error()));
        }
    }

    proto::SessionRecord record = new_record(id, kind, folder);
    record.account_profile = profile;
    record.command_run = request.command_run;
    record.terminal_cwd = terminal_cwd;
    record.kind = params.kind;
    record.originating_prompt = params.initial_prompt;
    ensure_published_project(server, registry, params.cwd);
    record.project_id = session_project_id(params.cwd, std::nullopt);
    record.worktree_path = worktree_path;
    record.git_branch = git_branch;
    if (params.title) {
        record.title = *params.title;
        record.title_source = proto::TitleSource::named_for_user;
    }
    record.parent = params.parent;
    record.scheduled_run = request.scheduled_run;

    // The size the request gives, when it gives both sides.
    std::optional<std::pair<std::uint16_t, std::uint16_t>> size;
    if (params.initial_cols && params.initial_rows) {
        size = std::pair{clamp_side(*params.initial_cols), clamp_side(*params.initial_rows)};
        pty_spec->cols = size->first;
        pty_spec->rows = size->second;
    }

    if (descriptor.binary) {
        name_session(server, pty_spec->env, id.value, registry.sessions_dir() + "/" + id.value,
                     mcp_token);
        if (conversation_id) {
            record.agent_session_id = conversation_id;
            // Under a profile the transcript is in the profile's folder,
            // else under the home folder.
            const auto& home = server.environment().home;
            if (descriptor.injection.claude_hooks && home && fs::path(*home).is_absolute()) {
                const fs::path transcript =
                    profile ? fs::path(profile->config_home) / "projects" /
                                  inject::claude_project_slug(folder) / (*conversation_id + ".jsonl")
                            : fs::path(inject::claude_transcript_path(*home, folder, *conversation_id));
                record.transcript_path = platform::utf8::lossy(transcript.string());
            }
        }
    }

    SessionSpec spec = local_session_spec(server, id.value, kind, descriptor, *pty_spec);
    if (spec.holder) {
        if (auto room = holder_descriptor_room(spec.holder->holders_folder); !room) {
            return std::unexpected(std::move(room.error()));
        }
    }

    // The id is reserved while the session starts, so nothing else can
    // launch or adopt it in between.
    if (auto reserved = registry.reserve_launch(id.value, true); !reserved) {
        return std::unexpected(io_control_error(reserved.error()));
    }
    // A preset id is on disk before anything starts.
    if (request.preset) {
        registry.insert(record);
        if (auto written = registry.persist_now(); !written) {
            registry.end_launch(id.value);
            return std::unexpected(io_control_error(written.error()));
        }
    }

    const auto started = steady::now();
    auto spawned = registry.spawn(spec, record);
    registry.end_launch(id.value);
    if (!spawned) return fail(proto::ControlCode::internal, spawned.error().message);
    // A held launch waiting for its first size takes the request's.
    if (auto session = engine_session(registry.get(id.value)); size && session && session->deferred()) {
        (void)session->resize_pty(size->first, size->second);
    }

    std::optional<proto::SessionRecord> stored = registry.record(id.value);
    if (stored) {
        telemetry::record_session_spawn(*stored, telemetry::SpawnMode::fresh, steady::now() - started,
                                        registry.other_live_agent(id.value));
    }
    if (request.preset) {
        if (auto written = registry.persist_now(); !written) {
            return std::unexpected(io_control_error(written.error()));
        }
    } else {
        registry.persist();
    }
    if (stored) server.events().publish_encoded("session.updated", *stored, id.value);
    stored = registry.record(id.value);
    if (!stored) return fail(proto::ControlCode::internal, "the new session vanished");
    return encode(*stored);
}


// A session on a host of hosts.json. Every SSH step runs without the
// registry lock; the lock is taken only to read the manifest and, once the
// session runs, to announce it.
MethodResult session_spawn_remote(const HandlerContext& server, SpawnRequest request) {
    const proto::SessionSpawnParams& params = request.params;
    const auto& manager = server.remote_manager();
    const auto& bindings = server.remote_bindings();
    if (!bindings) return fail(proto::ControlCode::internal, "owner-only remote binding store is unavailable");
    if (!params.host) return fail(proto::ControlCode::bad_request, "remote host is required");
    const auto hosts = proto::HostsConfig::load((server.config_dir() / "hosts.json").string());
    const proto::HostEntry* found = hosts.host(*params.host);
    if (found == nullptr) {
        return fail(proto::ControlCode::bad_request,
                    "unknown host " + proto::debug_quoted(*params.host) + "; check hosts.json");
    }
    const proto::HostEntry host = *found;
    if (params.same_repo_as) {
        return fail(proto::ControlCode::bad_request, "sameRepoAs requires the structured remote workspace RPC");
    }
    auto helper = manager->ensure_helper(host);
    if (!helper) return std::unexpected(io_control_error(helper.error()));
    auto persistence = manager->probe_persistence(host, *helper);
    if (!persistence) return std::unexpected(io_control_error(persistence.error()));

    std::string folder = params.cwd;
    if (folder.find_first_not_of(" \t\r\n\f\v") == std::string::npos) folder = host.default_cwd.value_or("~");
    // A worktree asked for is made on the host first; the session runs in
    // it and belongs to its repository's project.
    std::optional<git::RemoteWorktree> worktree;
    if (params.new_worktree.value_or(false)) {
        HostScripts scripts(*manager);
        auto made = git::create_worktree_remote(scripts, host, folder, params.worktree_branch, params.worktree_base);
        if (!made) return std::unexpected(io_control_error(made.error()));
        folder = made->worktree.path;
        worktree = std::move(*made);
    }

    const std::string& kind = params.kind.id;
    agent::AgentDescriptor descriptor;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        const Manifests& manifests = (*guard)->manifests();
        const detect::Manifest* manifest = manifests ? manifests->manifest(kind) : nullptr;
        if (manifest == nullptr) {
            return fail(proto::ControlCode::not_found, "no manifest for agent " + quoted_text(kind));
        }
        descriptor = manifest->agent.value_or(agent::AgentDescriptor{});
    }
    // An agent's program is looked for on the host, in the login
    // environment it will run in; a terminal needs only that environment.
    proto::EnvironmentCaptureResult capture;
    if (descriptor.binary) {
        auto program = discover_remote_agent_for_launch(server, *manager, host, kind, *descriptor.binary, folder);
        if (!program) return std::unexpected(std::move(program.error()));
        descriptor.binary = std::move(program->program);
        capture = std::move(program->environment);
    } else {
        proto::EnvironmentCaptureRequest capture_request;
        capture_request.cwd = folder;
        capture_request.timeout_millis = 10000;
        auto captured = manager->capture_environment(*helper, capture_request);
        if (!captured) return std::unexpected(io_control_error(captured.error()));
        capture = std::move(*captured);
    }
    if (capture.cwd.empty() || capture.cwd.front() != '/') {
        return fail(proto::ControlCode::internal, "remote Helper returned a non-absolute cwd");
    }
    std::vector<std::pair<std::string, std::string>> environment;
    for (auto& variable : capture.environment) environment.emplace_back(variable.name, variable.value);

    const proto::SessionId id = request.preset.value_or(next_session_id());
    std::vector<std::string> args = request.argv;
    std::optional<std::string> conversation_id;
    std::optional<pty::PtySpec> pty_spec;
    if (descriptor.binary) {
        args.insert(args.end(), descriptor.spawn_args.begin(), descriptor.spawn_args.end());
        auto configured = configured_launch_args(server, host.id, kind);
        if (!configured) return std::unexpected(std::move(configured.error()));
        args.insert(args.end(), configured->begin(), configured->end());
        auto plan = fresh_conversation(descriptor, kind, args, remote_session_storage(capture.environment, id.value));
        if (!plan) return std::unexpected(std::move(plan.error()));
        conversation_id = std::move(plan->conversation_id);
        pty_spec = descriptor.remote_spawn_spec(capture.cwd, environment, plan->args);
        if (!pty_spec) return fail(proto::ControlCode::internal, "remote descriptor has no binary");
    } else {
        if (args.empty()) {
            if (params.kind.command && !params.kind.command->empty()) {
                args = {capture.shell, "-lc", *params.kind.command};
            } else if (kind == "shell") {
                args = {capture.shell, "-l"};
            } else {
                return fail(proto::ControlCode::bad_request,
                            "agent " + quoted_text(kind) + " declares no binary, so argv is required");
            }
        }
        pty_spec.emplace(args, capture.cwd);
        pty_spec->env = environment;
        agent::assert_color_environment(pty_spec->env);
    }
    if (params.initial_cols && params.initial_rows) {
        // Bounded before anything is sized from them: a negative side must
        // not wrap to 65,535 columns.
        pty_spec->cols = static_cast<std::uint16_t>(std::clamp<std::int64_t>(*params.initial_cols, 2, 65535));
        pty_spec->rows = static_cast<std::uint16_t>(std::clamp<std::int64_t>(*params.initial_rows, 2, 65535));
    }
    // The account's folder is expanded with the host's own HOME before the
    // folder is made there.
    std::optional<proto::AgentAccountProfile>& profile = request.profile;
    if (profile) {
        if (auto bound = accounts::bind_pty(*profile, *pty_spec); !bound) {
            return std::unexpected(std::move(bound.error()));
        }
        if (auto made = accounts::prepare_remote_directory(*profile, host, *manager); !made) {
            return std::unexpected(std::move(made.error()));
        }
    }
    auto token = random_session_token();
    if (!token) return std::unexpected(std::move(token.error()));

    proto::LaunchRequest launch;
    launch.session_id = id.value;
    launch.session_token = std::move(*token);
    launch.argv = pty_spec->argv;
    launch.cwd = pty_spec->cwd;
    for (const auto& [name, value] : pty_spec->env) launch.environment.push_back(proto::EnvironmentVariable{name, value});
    launch.cols = pty_spec->cols;
    launch.rows = pty_spec->rows;
    launch.persistence = *persistence;

    const std::string project_root = worktree ? worktree->root : capture.cwd;
    proto::SessionRecord record = new_record(id, kind, capture.cwd);
    if (worktree) {
        record.worktree_path = worktree->worktree.path;
        record.git_branch = worktree->worktree.branch;
    }
    record.kind = params.kind;
    record.host = host.id;
    record.remote_persistence = *persistence;
    record.project_id = session_project_id(project_root, host.id);
    record.originating_prompt = params.initial_prompt;
    record.command_run = request.command_run;
    record.parent = params.parent;
    record.scheduled_run = request.scheduled_run;
    record.account_profile = profile;
    // The conversation the agent was started with, so a resume on the host
    // finds it again.
    record.agent_session_id = conversation_id;
    if (params.title) {
        record.title = *params.title;
        record.title_source = proto::TitleSource::named_for_user;
    }

    SessionSpec spec = local_session_spec(server, id.value, kind, descriptor, *pty_spec);
    spec.holder.reset();
    spec.deferred = false;
    spec.remote = RemoteSessionSpec{host.id, *helper, std::move(launch), manager, bindings->folder()};
    const auto started = steady::now();
    if (auto spawned = spawn_session_with_intent(server, spec, record, request.preset.has_value()); !spawned) {
        return std::unexpected(std::move(spawned.error()));
    }

    auto guard = server.registry()->lock_unless_poisoned();
    if (!guard) return std::unexpected(poisoned());
    Registry& registry = **guard;
    std::optional<proto::SessionRecord> stored = registry.record(id.value);
    if (stored) {
        telemetry::record_session_spawn(*stored, telemetry::SpawnMode::fresh, steady::now() - started,
                                        registry.other_live_agent(id.value));
    }
    {
        const proto::ProjectId project = session_project_id(project_root, host.id);
        const bool known = std::any_of(registry.projects().begin(), registry.projects().end(),
                                       [&](const json::Value& p) {
                                           const json::Value* key = p.find("id");
                                           return key != nullptr && key->if_string() != nullptr &&
                                                  *key->if_string() == project.value;
                                       });
        json::Value published = registry.ensure_session_project(project_root, host.id);
        if (!known) server.events().publish("project.updated", published, std::nullopt);
    }
    if (request.preset) {
        if (auto written = registry.persist_now(); !written) return std::unexpected(io_control_error(written.error()));
    } else {
        registry.persist();
    }
    if (stored) server.events().publish_encoded("session.updated", *stored, id.value);
    stored = registry.record(id.value);
    if (!stored) return fail(proto::ControlCode::internal, "the new remote session vanished");
    return encode(*stored);
}

}  // namespace

std::vector<std::string> codex_developer_args(bool codex_notify, bool codex_mcp, bool read_aloud,
                                              bool naming) {
    static constexpr std::string_view naming_text =
        "Name this session: while handling the first request that shows the task (not a "
        "greeting), call Pemu's name_session tool unasked with 2-4 lowercase hyphenated words "
        "naming it, e.g. fix-login-redirect. Keep a name that still fits; rename when the task "
        "changes. If it fails, carry on.";
    std::vector<std::string> texts;
    if (codex_notify && read_aloud) texts.emplace_back(read_aloud_text());
    if (codex_mcp && naming) texts.emplace_back(naming_text);
    if (texts.empty()) return {};
    std::string joined;
    for (const auto& text : texts) {
        if (!joined.empty()) joined += "\n\n";
        joined += text;
    }
    return {"-c", "developer_instructions=" + inject::toml_string(joined)};
}

std::string_view conversation_mode_word(agent::ConversationKind mode) {
    switch (mode) {
        case agent::ConversationKind::resume:
            return "resume";
        case agent::ConversationKind::fork:
            return "fork";
        case agent::ConversationKind::fresh:
            break;
    }
    return "a fresh launch";
}

std::expected<SessionSpec, ControlError> local_conversation_spec(
    const HandlerContext& server, Registry& registry, std::string_view session_id,
    std::string_view agent_id, const std::string& cwd,
    const std::optional<std::string>& conversation, agent::ConversationKind mode) {
    const std::string agent(agent_id);
    const Manifests& manifests = registry.manifests();
    const detect::Manifest* manifest = manifests ? manifests->manifest(agent) : nullptr;
    if (manifest == nullptr)
        return fail(proto::ControlCode::not_found, "no manifest for agent " + agent);
    if (!manifest->agent || !manifest->agent->binary) {
        return fail(proto::ControlCode::bad_request, "agent " + agent + " declares no binary");
    }

    agent::AgentDescriptor descriptor = *manifest->agent;
    auto program = resolve_local_agent_executable(server, agent, *descriptor.binary);
    if (!program) return std::unexpected(std::move(program.error()));
    descriptor.binary = std::move(*program);

    std::vector<std::string> args;
    auto token = add_agent_args(server, agent, descriptor, session_id, args);
    if (!token) return std::unexpected(std::move(token.error()));
    const std::optional<std::string> mcp_token = std::move(*token);
    const std::string recovery_dir = registry.sessions_dir() + "/" + std::string(session_id);
    agent::ConversationLaunch request;
    request.kind = mode;
    request.conversation_id = conversation;
    request.session_dir = recovery_dir + "/provider";
    auto plan = descriptor.conversation_plan(args, request);
    if (!plan) {
        return fail(proto::ControlCode::bad_request, "agent " + agent + " does not support " +
                                                         std::string(conversation_mode_word(mode)));
    }
    auto pty_spec = descriptor.spawn_spec(cwd, platform::launch::local_environment(), plan->args);
    if (!pty_spec) return fail(proto::ControlCode::internal, "resume spec without a binary");
    name_session(server, pty_spec->env, session_id, recovery_dir, mcp_token);
    return local_session_spec(server, session_id, agent_id, descriptor, *pty_spec);
}

std::expected<proto::SessionToken, ControlError> random_session_token() {
    auto first = remote::random_hex();
    auto second = remote::random_hex();
    if (!first) return std::unexpected(io_control_error(first.error()));
    if (!second) return std::unexpected(io_control_error(second.error()));
    return proto::SessionToken(*first + *second);
}

std::uint16_t clamp_terminal_side(std::int64_t value) {
    return static_cast<std::uint16_t>(std::clamp<std::int64_t>(value, 2, 65535));
}

proto::SessionId next_session_id() {
    unsigned char bytes[6];
    if (!platform::random_bytes(bytes, sizeof bytes)) {
        // No id may be made without the random source.
        std::fputs("pemu-engine: the system's random source failed\n", stderr);
        platform::fatal_error();
    }
    char text[16];
    std::snprintf(text, sizeof text, "s_%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2],
                  bytes[3], bytes[4], bytes[5]);
    return proto::SessionId{text};
}

proto::SessionRecord new_record(const proto::SessionId& id, std::string_view kind,
                                const std::string& cwd) {
    proto::SessionRecord record;
    record.id = id;
    record.kind = proto::AgentKind(std::string(kind));
    record.cwd = cwd;
    record.project_id = session_project_id(cwd, std::nullopt);
    record.title = std::string(kind);
    record.title_source = proto::TitleSource::initial;
    record.status = proto::SessionStatus::starting();
    record.resumability = proto::Resumability::live;
    record.created_at = proto::DateMillis::now();
    record.updated_at = record.created_at;
    record.pinned = false;
    return record;
}

bool is_folder(const std::string& path) {
    auto facts = platform::files::facts_following(path);
    return facts && facts->directory;
}

bool usable_command_line(const std::vector<std::string>& argv) {
    if (argv.empty() || argv.size() > max_argv_entries || argv.front().empty()) return false;
    std::size_t bytes = 0;
    for (const auto& arg : argv) {
        if (arg.find('\0') != std::string::npos) return false;
        bytes += arg.size();
    }
    return bytes <= max_argv_bytes;
}

std::string login_shell(const DaemonEnvironment& environment) {
    if (environment.shell && platform::utf8::valid(*environment.shell)) return *environment.shell;
    return "/bin/zsh";
}

std::vector<std::string> local_shell_argv(const DaemonEnvironment& environment,
                                          const std::optional<std::string>& command_line) {
    if (!command_line) return {login_shell(environment), "-l"};
    return {login_shell(environment), "-lc", *command_line};
}

proto::TerminalConfigureParams terminal_settings(const fs::path& config_dir) {
    std::ifstream file(config_dir / "terminal.json", std::ios::binary);
    if (!file) return {};
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) return {};
    auto read = record::read_bytes<proto::TerminalConfigureParams>(text.str());
    if (!read) return {};
    return std::move(*read);
}

std::vector<std::string> local_terminal_argv(const DaemonEnvironment& environment,
                                             const fs::path& config_dir) {
    const proto::TerminalConfigureParams settings = terminal_settings(config_dir);
    if (settings.shell_command && usable_command_line(*settings.shell_command)) {
        return *settings.shell_command;
    }
    return local_shell_argv(environment, std::nullopt);
}

void name_session(const HandlerContext& server, platform::EnvPairs& env, std::string_view session_id,
                  const std::optional<std::string>& recovery_dir,
                  const std::optional<std::string>& mcp_token) {
    static constexpr std::string_view managed[] = {
        "PEMUTAL_SESSION_ID", "PEMUTAL_SOCKET",  "PEMUTAL_CLI", "PEMUTAL_MCP_TOKEN",
        "PEMUTAL_SESSION_RECOVERY_DIR", "PEMU_NOTES_DIR"};
    std::erase_if(env, [](const auto& pair) {
        return std::find(std::begin(managed), std::end(managed), pair.first) != std::end(managed);
    });
    const auto& injection = server.injection();
    if (!injection) return;
    env.emplace_back("PEMUTAL_SESSION_ID", std::string(session_id));
    env.emplace_back("PEMUTAL_SOCKET", platform::utf8::lossy(server.socket_path().string()));
    env.emplace_back("PEMUTAL_CLI", platform::utf8::lossy(injection->cli));
    if (mcp_token) env.emplace_back("PEMUTAL_MCP_TOKEN", *mcp_token);
    if (recovery_dir) env.emplace_back("PEMUTAL_SESSION_RECOVERY_DIR", *recovery_dir);
    if (server.notes_dir()) {
        env.emplace_back("PEMU_NOTES_DIR", platform::utf8::lossy(server.notes_dir()->string()));
    }
}

platform::EnvPairs local_terminal_environment(const HandlerContext& server,
                                              std::string_view session_id,
                                              const agent::AgentDescriptor& descriptor,
                                              platform::EnvPairs base) {
    std::erase_if(base, [&](const auto& pair) {
        return std::any_of(descriptor.env_scrub_prefixes.begin(),
                           descriptor.env_scrub_prefixes.end(),
                           [&](const std::string& prefix) { return pair.first.starts_with(prefix); });
    });
    agent::assert_color_environment(base);
    name_session(server, base, session_id, std::nullopt, std::nullopt);
    return base;
}

std::expected<void, ControlError> spawn_session_with_intent(
    const HandlerContext& server, const SessionSpec& spec, std::optional<proto::SessionRecord> record,
    bool persist_first) {
    Manifests manifests;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        Registry& registry = **guard;
        if (auto reserved = registry.reserve_launch(spec.session_id, record.has_value()); !reserved) {
            return std::unexpected(io_control_error(reserved.error()));
        }
        if (persist_first && record) {
            registry.insert(*record);
            if (auto written = registry.persist_now(); !written) {
                registry.end_launch(spec.session_id);
                return std::unexpected(io_control_error(written.error()));
            }
        }
        manifests = registry.manifests();
    }
    if (!manifests) manifests = std::make_shared<const detect::ManifestEngine>();
    // The program starts without the registry lock; the reservation keeps a
    // second launch of the same id out meanwhile.
    auto session = Session::spawn(spec, manifests);
    std::shared_ptr<LiveSession> refused;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        Registry& registry = **guard;
        registry.end_launch(spec.session_id);
        if (!session) return std::unexpected(io_control_error(session.error()));
        refused = registry.install_session(register_session(std::move(*session)), std::move(record));
    }
    if (refused) {
        (void)refused->terminate(std::chrono::milliseconds(500));
        return fail(proto::ControlCode::bad_request,
                    "Session changed while its remote launch was pending");
    }
    return {};
}

MethodResult session_spawn_unplaced(const HandlerContext& server, const std::optional<json::Value>& params,
                                    const std::optional<proto::SessionId>& preset,
                                    const std::optional<proto::ScheduledRunInfo>& scheduled_run) {
    if (!params || params->is_null())
        return fail(proto::ControlCode::bad_request, "params are required");
    auto argv = checked_argv(*params);
    if (!argv) return std::unexpected(std::move(argv.error()));
    auto decoded = decode<proto::SessionSpawnParams>(params);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // keepOpen only for commands.
    const bool command = is_command_session(*decoded, *argv);
    if (decoded->keep_open.value_or(false) && !command) {
        return fail(
            proto::ControlCode::bad_request,
            "keepOpen applies only to a command: an argv, or a generic kind's command line");
    }
    std::optional<proto::CommandRun> command_run;
    if (command) command_run = proto::CommandRun{decoded->keep_open.value_or(false), std::nullopt};
    // WSL share paths name the host of their distribution.
    const proto::HostsConfig hosts = wsl::catalog((server.config_dir() / "hosts.json").string());
    auto routed = wsl::route_unc(decoded->cwd, hosts.hosts);
    if (!routed) return fail(proto::ControlCode::not_found, "WSL distribution is not registered");
    if (*routed) {
        if (!decoded->host) {
            decoded->host = (*routed)->host_id;
            decoded->cwd = (*routed)->path;
        } else if (*decoded->host == (*routed)->host_id) {
            decoded->cwd = (*routed)->path;
        } else {
            return fail(proto::ControlCode::bad_request,
                        "The project path belongs to a different WSL distribution");
        }
    }
    if (decoded->kind.id == Registry::notes_agent) return session_spawn_note(server, *decoded, preset);
    std::optional<proto::AgentAccountProfile> profile;
    {
        auto store = server.accounts().lock_unless_poisoned();
        if (!store) return std::unexpected(poisoned());
        auto resolved = (*store)->resolve(decoded->account_profile_id, decoded->kind.id, decoded->host);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        profile = std::move(*resolved);
    }
    // Without a remote manager (no Helper to upload) no host can be used.
    if (decoded->host && !server.remote_manager()) {
        return fail(proto::ControlCode::remote_transport_unavailable,
                    "the remote PTY holder transport is not available in this build");
    }
    if (decoded->host) {
        const std::string kind = decoded->kind.id;
        const auto appearance = decoded->appearance;
        const std::optional<std::string> prompt = decoded->initial_prompt;
        auto launched = session_spawn_remote(server, SpawnRequest{std::move(*decoded), std::move(*argv),
                                                                  std::move(command_run), preset, scheduled_run,
                                                                  std::move(profile)});
        if (!launched) return launched;
        return deliver_spawn_prompt(server, std::move(*launched), kind, appearance, prompt);
    }
    if (shares_the_active_codex_home(profile, server.environment().home)) {
        return fail(proto::ControlCode::bad_request,
                    "Select this Codex account in the bottom-left menu before starting a "
                    "conversation. Shared-home profiles use the active login.");
    }
    const std::string kind = decoded->kind.id;
    const auto appearance = decoded->appearance;
    const std::optional<std::string> prompt = decoded->initial_prompt;
    auto launched = local_launch(server, SpawnRequest{std::move(*decoded), std::move(*argv),
                                                      std::move(command_run), preset,
                                                      scheduled_run, std::move(profile)});
    if (!launched) return launched;
    // The registry lock is released here: the delivery polls the screen.
    return deliver_spawn_prompt(server, std::move(*launched), kind, appearance, prompt);
}

MethodResult session_spawn_identified(const HandlerContext& server, const std::optional<json::Value>& params,
                                      const std::optional<proto::SessionId>& preset,
                                      const std::optional<proto::ScheduledRunInfo>& scheduled_run) {
    if (!params || params->is_null())
        return fail(proto::ControlCode::bad_request, "params are required");
    std::optional<proto::SpawnPane> placement;
    if (const json::Value* pane = params->find("pane")) {
        auto read = record::read_value<proto::SpawnPane>(*pane);
        if (!read) return fail(proto::ControlCode::bad_request, "pane is not a valid placement");
        placement = std::move(*read);
    }
    auto answer = session_spawn_unplaced(server, params, preset, scheduled_run);
    if (!answer) return answer;
    // A shell started from another session opens below it unless told
    // otherwise. The session runs whether or not it gets a pane.
    auto spawned = record::read_value<proto::SessionRecord>(*answer);
    if (!spawned) return answer;
    if (!placement && spawned->kind.id == "shell" && spawned->parent) {
        placement = proto::SpawnPane{proto::SpawnPane::BelowParent{}};
    }
    if (placement) place_spawned_session(server, spawned->id, spawned->parent, *placement);
    return answer;
}

}  // namespace pemu::engine::control
