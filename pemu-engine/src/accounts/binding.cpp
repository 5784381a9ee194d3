#include "pemu/engine/accounts/binding.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>

#include "pemu/engine/remote/fixed_script.hpp"
#include "pemu/engine/remote/manager.hpp"
#include "pemu/platform/shell_words.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::engine::accounts {

using proto::AgentAccountProfile;
using proto::ControlCode;
using proto::ControlError;

namespace {

std::unexpected<ControlError> refuse(std::string_view message) {
    return std::unexpected(ControlError(ControlCode::bad_request, std::string(message)));
}

bool is_account_variable(std::string_view name) {
    return std::ranges::find(account_variables, name) != account_variables.end();
}

std::string single_quoted(std::string_view text) { return platform::shell_quote(text); }

}  // namespace

const std::string_view remote_directory_script =
    R"(sh -c 'IFS= read -r pemu_account_dir || exit 73; case "$pemu_account_dir" in /*) ;; *) exit 73;; esac; umask 077; [ ! -L "$pemu_account_dir" ] && mkdir -p "$pemu_account_dir" && [ -d "$pemu_account_dir" ] && [ -O "$pemu_account_dir" ]')";

std::vector<std::pair<std::string, std::string>> launch_assignments(const AgentAccountProfile& profile) {
    if (profile.agent == "codex") return {{"CODEX_HOME", profile.config_home}};
    if (profile.login_store) return {{"CLAUDE_SECURESTORAGE_CONFIG_DIR", *profile.login_store}};
    return {{"CLAUDE_CONFIG_DIR", profile.config_home}};
}

Answer<void> bind(AgentAccountProfile& profile, Environment& environment) {
    if (auto valid = validate(profile); !valid) return valid;
    if (profile.config_home.size() > 1 && profile.config_home.starts_with("~/")) {
        const auto home = std::find_if(environment.rbegin(), environment.rend(),
                                       [](const auto& entry) { return entry.first == "HOME"; });
        if (home == environment.rend() || !home->second.starts_with('/')) return refuse(text::no_home);
        profile.config_home = platform::utf8::lossy(
            (std::filesystem::path(home->second) / profile.config_home.substr(2)).string());
    }
    std::erase_if(environment, [](const auto& entry) { return is_account_variable(entry.first); });
    for (auto& assignment : launch_assignments(profile)) environment.push_back(std::move(assignment));
    return {};
}

Answer<void> bind_pty(AgentAccountProfile& profile, pty::PtySpec& spec) {
    if (auto bound = bind(profile, spec.env); !bound) return bound;
    if (profile.host) return {};
    // With a login store it is still the configuration folder that is made:
    // the store is the slot folder the account machinery keeps.
    if (!platform::security::private_dir_all(profile.config_home) ||
        !platform::security::validate_directory(profile.config_home, 0)) {
        return refuse(text::bad_folder);
    }
    if (spec.argv.size() == 5 && spec.argv[3] == "-c") {
        std::string command = "/usr/bin/env";
        for (const std::string_view name : account_variables) {
            command += " -u ";
            command += name;
        }
        for (const auto& [name, value] : launch_assignments(profile)) {
            command.push_back(' ');
            command += single_quoted(name + "=" + value);
        }
        command.push_back(' ');
        command += spec.argv[4];
        spec.argv[4] = std::move(command);
    }
    return {};
}

namespace {

using ScriptRun = std::function<platform::Result<remote::CommandOutput>(std::string_view input)>;

Answer<void> prepare_with(const AgentAccountProfile& profile, const proto::HostEntry& host,
                          const ScriptRun& run) {
    if (auto valid = validate(profile); !valid) return valid;
    if (!profile.host || *profile.host != host.id || !profile.config_home.starts_with('/')) {
        return refuse(text::not_this_host);
    }
    auto ran = run(profile.config_home + "\n");
    if (!ran || !ran->exited_with(0)) return refuse(text::remote_failed);
    return {};
}

constexpr std::chrono::seconds remote_script_limit{15};
constexpr std::size_t remote_script_output = 4096;

}  // namespace

Answer<void> prepare_remote_directory(const AgentAccountProfile& profile, const proto::HostEntry& host,
                                      const remote::RemoteManager& manager) {
    return prepare_with(profile, host, [&](std::string_view input) {
        return manager.run_fixed_script(host, remote_directory_script, input, remote_script_limit,
                                        remote_script_output);
    });
}

Answer<void> prepare_remote_directory(const AgentAccountProfile& profile, const proto::HostEntry& host,
                                      remote::FixedScriptRunner& runner) {
    return prepare_with(profile, host, [&](std::string_view input) {
        return runner.run_fixed_script(host, remote_directory_script, input, remote_script_limit,
                                       remote_script_output);
    });
}

}  // namespace pemu::engine::accounts

namespace pemu::engine::agent_workspace {

bool fold(std::optional<proto::AgentWorkspace>& record, const std::optional<std::string>& cwd,
          const std::optional<std::string>& edited, proto::DateMillis now) {
    if (!cwd && !edited) return false;
    if (!record) record.emplace();
    const proto::AgentWorkspace before = *record;
    if (cwd) record->fold_cwd(*cwd, now);
    if (edited) record->fold_edit(*edited, now);
    return *record != before;
}

}  // namespace pemu::engine::agent_workspace
