#include "pemu/remote/dispatch.hpp"

#include <array>
#include <functional>

#include "pemu/platform/files.hpp"
#include "pemu/proto/remote_pty/host_requests.hpp"
#include "pemu/remote/account.hpp"
#include "pemu/remote/bridge.hpp"
#include "pemu/remote/build.hpp"
#include "pemu/remote/command.hpp"
#include "pemu/remote/environment.hpp"
#include "pemu/remote/executables.hpp"
#include "pemu/remote/holder.hpp"
#include "pemu/remote/json_io.hpp"
#include "pemu/remote/launch.hpp"
#include "pemu/remote/list_dir.hpp"
#include "pemu/remote/persistence.hpp"
#include "pemu/remote/probe.hpp"
#include "pemu/remote/process_guard.hpp"
#include "pemu/remote/session_auth.hpp"
#include "pemu/remote/sessions.hpp"
#include "pemu/remote/stop.hpp"
#include "pemu/remote/usage.hpp"

namespace pemu::remote {
namespace {

struct Context {
    const RemoteCommand& command;
    const std::string& own_path;
    int in_fd;
    int out_fd;        // only the attach bridge writes to it directly
    std::string& out;  // the result, written once the handler succeeded
};

using Handler = CommandResult<> (*)(Context&);

// A verb without a handler row.
CommandResult<> not_available(const Context& ctx) {
    return std::unexpected(
        Error::make(ErrorKind::unsupported,
                    std::string(verb_name(ctx.command.verb)) + " is not available in this build"));
}

CommandResult<> unavailable(Context& ctx) { return not_available(ctx); }

CommandResult<> help(Context& ctx) {
    ctx.out += help_text;
    return {};
}

CommandResult<> version(Context& ctx) {
    ctx.out += "pemu-remote ";
    ctx.out += build_id;
    ctx.out += '\n';
    return {};
}

CommandResult<> probe(Context& ctx) {
    auto record = probe_record(ctx.own_path);
    if (!record) return std::unexpected(record.error());
    if (ctx.command.json) {
        write_json_line(ctx.out, *record);
    } else {
        ctx.out += pretty_probe(*record);
    }
    return {};
}

CommandResult<> activate_command(Context& ctx) {
    auto record = activate(ctx.own_path);
    if (!record) return std::unexpected(record.error());
    write_json_line(ctx.out, *record);
    return {};
}

CommandResult<> account_facts(Context& ctx) {
    auto reply = account_facts_reply(ctx.command.uid);
    if (!reply) return std::unexpected(reply.error());
    ctx.out += *reply;  // the requester reads the whole output: no line feed
    return {};
}

CommandResult<> process_guard(Context& ctx) {
    auto guarded = holder::run_process_guard(ctx.in_fd, ctx.command.pid);
    if (!guarded) return std::unexpected(guarded.error());
    return {};
}

CommandResult<> launch(Context& ctx) {
    auto request = read_json_request<proto::LaunchRequest>(ctx.in_fd, launch_request_limit);
    if (!request) return std::unexpected(request.error());
    auto result = holder::launch(*request, ctx.own_path);
    if (!result) return std::unexpected(result.error());
    write_json_line(ctx.out, *result);
    return {};
}

CommandResult<> inspect(Context& ctx) {
    auto result = inspect_command(ctx.in_fd, ctx.own_path);
    if (!result) return std::unexpected(result.error());
    write_json_line(ctx.out, *result);
    return {};
}

CommandResult<> kill(Context& ctx) {
    auto result = stop::kill_command(ctx.in_fd, ctx.own_path);
    if (!result) return std::unexpected(result.error());
    write_json_line(ctx.out, *result);
    return {};
}

CommandResult<> environment_command(Context& ctx) {
    auto request = read_json_request<proto::EnvironmentCaptureRequest>(ctx.in_fd,
                                                                       environment_request_limit);
    if (!request) return std::unexpected(request.error());
    auto result = environment::capture_login_environment(*request, ctx.own_path);
    if (!result) return std::unexpected(result.error());
    write_json_line(ctx.out, *result);
    return {};
}

CommandResult<> executables_command(Context& ctx) {
    auto request = read_json_request<proto::ExecutableDiscoveryRequest>(ctx.in_fd,
                                                                        executables_request_limit);
    if (!request) return std::unexpected(request.error());
    auto result = executables::discover_executables(*request, ctx.own_path);
    if (!result) return std::unexpected(result.error());
    write_json_line(ctx.out, *result);
    return {};
}

CommandResult<> list_dir(Context& ctx) {
    auto request = read_json_request<proto::ListDirRequest>(ctx.in_fd, list_dir_request_limit);
    if (!request) return std::unexpected(request.error());
    auto result = list_dir_command(*request);
    if (!result) return std::unexpected(result.error());
    write_json_line(ctx.out, *result);
    return {};
}

CommandResult<> directories(Context& ctx) {
    auto request =
        read_json_request<proto::DirectoryListRequest>(ctx.in_fd, directories_request_limit);
    if (!request) return std::unexpected(request.error());
    auto result = list_directories(*request);
    if (!result) return std::unexpected(result.error());
    write_json_line(ctx.out, *result);
    return {};
}

CommandResult<> usage_command(Context& ctx) {
    auto request = read_json_request<proto::TranscriptUsageRequest>(ctx.in_fd, usage_request_limit);
    if (!request) return std::unexpected(request.error());
    auto result = usage::run(ctx.own_path, *request);
    if (!result) return std::unexpected(result.error());
    if (auto written = usage::write_response(ctx.out, *result); !written) return std::unexpected(written.error());
    return {};
}

CommandResult<> persistence_command(Context& ctx) {
    auto request =
        read_json_request<proto::PersistenceProbeRequest>(ctx.in_fd, persistence_request_limit);
    if (!request) return std::unexpected(request.error());
    auto alive = persistence::persistence_step(*request, ctx.own_path);
    if (!alive) return std::unexpected(alive.error());
    write_json_line(ctx.out, proto::PersistenceProbeResult{*alive});
    return {};
}

CommandResult<> witness(Context& ctx) {
    if (auto ok = persistence::witness_from_stdin(ctx.in_fd); !ok) return std::unexpected(ok.error());
    return {};
}

CommandResult<> witness_arg(Context& ctx) {
    if (auto ok = persistence::run_witness(ctx.command.identifier, ctx.command.state_root); !ok) {
        return std::unexpected(ok.error());
    }
    return {};
}

CommandResult<> list(Context& ctx) {
    auto sessions = list_command();
    if (!sessions) return std::unexpected(sessions.error());
    write_session_list(ctx.out, *sessions);
    return {};
}

CommandResult<> gc(Context& ctx) {
    auto report = gc_command();
    if (!report) return std::unexpected(report.error());
    write_json_line(ctx.out, *report);
    return {};
}

// Writes straight to standard output: the dump is the whole output.
CommandResult<> dump_environment(Context& ctx) {
    if (auto ok = environment::dump_environment(ctx.out_fd); !ok) return std::unexpected(ok.error());
    return {};
}

CommandResult<> attach(Context& ctx) {
    if (auto ok = bridge::attach(ctx.in_fd, ctx.out_fd); !ok) return std::unexpected(ok.error());
    return {};
}

CommandResult<> holder_stdin(Context& ctx) {
    if (auto ok = holder::run_from_stdin(ctx.in_fd); !ok) return std::unexpected(ok.error());
    return {};
}

CommandResult<> holder_file(Context& ctx) {
    if (auto ok = holder::run_from_start_file(ctx.command.identifier, ctx.command.state_root);
        !ok) {
        return std::unexpected(ok.error());
    }
    return {};
}

struct HandlerRow {
    Verb verb;
    Handler handler;
};

constexpr std::array<HandlerRow, 23> handlers{{
    {Verb::help, &help},
    {Verb::version, &version},
    {Verb::probe, &probe},
    {Verb::launch, &launch},
    {Verb::attach, &attach},
    {Verb::inspect, &inspect},
    {Verb::list, &list},
    {Verb::kill, &kill},
    {Verb::gc, &gc},
    {Verb::environment, &environment_command},
    {Verb::directories, &directories},
    {Verb::list_dir, &list_dir},
    {Verb::usage, &usage_command},
    {Verb::executables, &executables_command},
    {Verb::persistence, &persistence_command},
    {Verb::activate, &activate_command},
    {Verb::holder, &holder_stdin},
    {Verb::holder_file, &holder_file},
    {Verb::process_guard, &process_guard},
    {Verb::dump_environment, &dump_environment},
    {Verb::account_facts, &account_facts},
    {Verb::persistence_witness, &witness},
    {Verb::persistence_witness_arg, &witness_arg},
}};

Handler handler_of(Verb verb) {
    for (const auto& row : handlers) {
        if (row.verb == verb) return row.handler;
    }
    return &unavailable;
}

void error_line(int err_fd, std::string_view message) {
    std::string line = "pemu-remote: ";
    line += message;
    line += '\n';
    (void)platform::write_all(err_fd, line);
}

}  // namespace

int run(std::span<const std::string> args, const std::string& own_path, int in_fd, int out_fd,
        int err_fd) {
    const auto command = parse_command(args);
    if (!command) {
        error_line(err_fd, command.error().message);
        return 2;
    }
    std::string out;
    Context ctx{*command, own_path, in_fd, out_fd, out};
    CommandResult<> result = handler_of(command->verb)(ctx);
    if (result && !out.empty()) {
        if (auto written = platform::write_all(out_fd, out); !written)
            result = std::unexpected(written.error());
    }
    if (result) return 0;
    return report_failure(result.error(), out_fd, err_fd);
}

int report_failure(const CommandError& error, int out_fd, int err_fd) {
    if (error.failure) (void)platform::write_all(out_fd, failure_line(*error.failure));
    error_line(err_fd, error.message());
    return 1;
}

}  // namespace pemu::remote
