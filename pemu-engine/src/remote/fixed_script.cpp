#include "pemu/engine/remote/fixed_script.hpp"

#include "pemu/platform/child_run.hpp"
#include "pemu/platform/system_tools.hpp"

namespace pemu::engine::remote {

LocalFixedScriptRunner::LocalFixedScriptRunner(std::optional<std::string> home)
    : home_(std::move(home)) {}

platform::Result<CommandOutput> LocalFixedScriptRunner::run_fixed_script(
    const proto::HostEntry& /*host*/, std::string_view script, std::string_view input,
    std::chrono::seconds time_limit, std::size_t stdout_cap) {
    platform::ChildCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", std::string(script)};
    // A group of its own, so that a time-out ends the script's children too.
    command.new_session = true;
    platform::EnvPairs env = platform::launch::local_environment();
    if (home_) {
        std::erase_if(env, [](const auto& entry) { return entry.first == "HOME"; });
        env.emplace_back("HOME", *home_);
    }
    command.env = std::move(env);
    // Over SSH a command starts in the account's home; so does this one.
    const std::optional<std::string> home = home_ ? home_ : platform::home_dir();
    if (home) command.cwd = *home;
    platform::ChildRunOptions options;
    options.input = input;
    options.stdout_cap = stdout_cap;
    options.stderr_cap = fixed_script_stderr_cap;
    options.time_limit = time_limit;
    auto ran = platform::run_child(std::move(command), options);
    if (!ran) {
        if (ran.error().kind == platform::ErrorKind::timed_out) {
            return platform::fail(platform::ErrorKind::timed_out, "script command timed out");
        }
        return std::unexpected(ran.error());
    }
    CommandOutput output;
    output.status = ran->exit_code();
    output.wait_status = ran->wait_status;
    output.out = std::move(ran->out);
    output.err = std::move(ran->err);
    output.out_dropped = ran->out_dropped;
    output.err_dropped = ran->err_dropped;
    return output;
}

}  // namespace pemu::engine::remote
