/*
 * Builds the command line and environment an agent is started with on a pseudo-terminal. Local and
 * remote launches share base_spec; only the local one gets a search PATH and then either looks up
 * the program or wraps it in a script that ends in the user's login shell. The environment has to
 * be finished first, because spawn_spec reads SHELL and PATH from it. What the script can report
 * depends on the shell: the capture table knows how each one saves an exit status.
 */
#include "pemu/engine/agent/launch.hpp"

#include <algorithm>
#include <array>

#include "pemu/engine/agent/descriptor.hpp"
#include "pemu/engine/local_path/search_path.hpp"
#include "pemu/platform/shell_words.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::engine::agent {

namespace {

// The capture holds the assignment that saves the status and the joiner that chains tests. With no
// joiner the exit message is left out, but the status is still reported.
struct CaptureRow {
    std::string_view shell;
    StatusCapture capture;
};

// Each command replaces "$?", so the script puts this assignment directly behind the agent; even
// the printf that follows would overwrite the value.
constexpr std::string_view posix_assignment = "__pemu_agent_status=$?";
constexpr std::string_view csh_assignment = "set __pemu_agent_status=$status";
constexpr std::string_view fish_assignment = "set __pemu_agent_status $status";

const std::array<CaptureRow, 11> capture_rows{{
    {"sh", {posix_assignment, " && "}},
    {"zsh", {posix_assignment, " && "}},
    {"ksh", {posix_assignment, " && "}},
    {"ash", {posix_assignment, " && "}},
    {"bash", {posix_assignment, " && "}},
    {"dash", {posix_assignment, " && "}},
    {"mksh", {posix_assignment, " && "}},
    {"yash", {posix_assignment, " && "}},
    {"csh", {csh_assignment, std::nullopt}},
    {"tcsh", {csh_assignment, std::nullopt}},
    {"fish", {fish_assignment, "; and "}},
}};

// The names a terminal emulator or the user's shell set for the terminal the
// daemon happened to start from; an agent on our terminal must not see them.
constexpr std::array<std::string_view, 17> terminal_identity{
    "TERM",
    "NO_COLOR",
    "CLICOLOR",
    "COLORTERM",
    "FORCE_COLOR",
    "TERM_PROGRAM",
    "CLICOLOR_FORCE",
    "TERM_SESSION_ID",
    "KITTY_WINDOW_ID",
    "TERM_PROGRAM_VERSION",
    "WT_SESSION",
    "LC_TERMINAL",
    "ITERM_PROFILE",
    "ITERM_SESSION_ID",
    "LC_TERMINAL_VERSION",
    "WEZTERM_PANE",
    "__CFBundleIdentifier",
};

// Undoes whatever terminal modes the agent left switched on before the
// shell's prompt appears (the backslash sequences are for printf).
constexpr std::string_view reset_text =
    R"(\033[?2026l\033[?1000l\033[?1002l\033[?1003l\033[?1005l\033[?1006l\033[?1015l)"
    R"(\033[?1004l\033[?2031l\033[?2004l\033[>4;0m\033[<99u\033[=0;1u\033[?1l\033>)"
    R"(\033[0m\033[?25h\033[?1049l)";
// Pins the length so that a slip in this unreadable text stops the build; change text and number
// together. The text is used as a printf format inside single quotes, so it must not contain "%"
// or "'".
static_assert(reset_text.size() == 179);

// The three places are filled, in order, with the program's file name, the exit code and the
// shell's name, as login_shell_script appends them.
constexpr std::string_view exit_message =
    R"(\n\033[2m%s exited with code %s. This tab is now a %s shell.\033[0m\n)";
static_assert(exit_message.size() == 69);

constexpr std::string_view status_variable = "\"$__pemu_agent_status\"";

// The file name of a path: what follows the last "/" (empty for "/x/").
std::string_view file_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// csh and tcsh take "-l" only as their single flag: "-i -l -c" makes them
// refuse to start at all, so they run the script with "-c" alone and become
// a login shell (interactive on the terminal) with "-l" alone.
bool login_flag_alone(std::string_view shell_path);

// The shell's name without the login dash; none when it has no usable name.
std::optional<std::string_view> shell_name(std::string_view shell_path) {
    std::string_view name = file_name(shell_path);
    if (name.empty() || name == "." || name == ".." || !platform::utf8::valid(name)) {
        return std::nullopt;
    }
    while (!name.empty() && name.front() == '-') name.remove_prefix(1);
    return name;
}

bool login_flag_alone(std::string_view shell_path) {
    const auto name = shell_name(shell_path);
    return name && (*name == "csh" || *name == "tcsh");
}

bool begins_with_any(std::string_view name, const std::vector<std::string>& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const std::string& p) { return name.starts_with(p); });
}

// Removes every pair of that name, since an inherited list may hold it more than once.
void remove_named(EnvPairs& env, std::string_view name) {
    std::erase_if(env, [&](const auto& pair) { return pair.first == name; });
}

// The last pair of a name wins. With non_empty set, empty values are passed over, so an earlier
// usable one can still be found. The pointer refers into env and is valid only until the list
// changes.
const std::string* last_value(const EnvPairs& env, std::string_view name, bool non_empty = false) {
    const std::string* found = nullptr;
    for (const auto& [n, v] : env) {
        if (n == name && (!non_empty || !v.empty())) found = &v;
    }
    return found;
}

// Steps shared by both launches: the inherited pairs the scrub keeps, then
// (local only) one search PATH, the colour settings, the descriptor's own
// variables by name.
EnvPairs launch_environment(const AgentDescriptor& d, const EnvPairs& base, bool local) {
    EnvPairs env;
    env.reserve(base.size() + d.env.size() + 4);
    for (const auto& pair : base) {
        // An empty prefix matches every name and would drop the whole inherited environment.
        if (!begins_with_any(pair.first, d.env_scrub_prefixes)) env.push_back(pair);
    }
    if (local) {
        // The inherited PATH must still be in env for this call; it is removed only once the new
        // value exists.
        std::string path = local_path::search_path(std::nullopt, env);
        remove_named(env, "PATH");
        env.emplace_back("PATH", std::move(path));
    }
    assert_color_environment(env);
    for (const auto& [name, value] : d.env) {
        remove_named(env, name);
        env.emplace_back(name, value);
    }
    return env;
}

// The program as written, its arguments and the launch environment.
pty::PtySpec base_spec(const AgentDescriptor& d, const std::string& cwd, const EnvPairs& base_env,
                       const std::vector<std::string>& args, bool local) {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    // Requires a binary; both callers check for it before they get here.
    argv.push_back(*d.binary);
    argv.insert(argv.end(), args.begin(), args.end());
    pty::PtySpec spec(std::move(argv), cwd);
    spec.env = launch_environment(d, base_env, local);
    return spec;
}

}  // namespace

std::string shell_quote(std::string_view text) { return platform::shell_quote(text); }

// Returns the first match in list order. Empty entries are skipped, although a shell would read
// them as the current folder.
std::optional<std::string> resolve_on_path(std::string_view program, std::string_view path_list) {
    std::size_t start = 0;
    // After the last entry start is one past the size, which ends the loop; "<=" still lets it
    // visit the empty entry behind a trailing colon.
    while (start <= path_list.size()) {
        auto end = path_list.find(':', start);
        if (end == std::string_view::npos) end = path_list.size();
        const std::string_view entry = path_list.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) continue;
        std::string candidate(entry);
        if (candidate.back() != '/') candidate.push_back('/');
        candidate.append(program);
        const auto facts = platform::files::facts_following(candidate);
        // Any execute bit is enough; whether this user may run the file is not tested.
        if (facts && facts->regular && (facts->mode & 0111) != 0) {
            return platform::utf8::lossy(candidate);
        }
    }
    return std::nullopt;
}

// The name must match a row exactly. For another shell there is no capture, and the script neither
// reports nor prints an exit code.
std::optional<StatusCapture> exit_status_capture(std::string_view shell_path) {
    const auto name = shell_name(shell_path);
    if (!name) return std::nullopt;
    for (const auto& row : capture_rows) {
        if (row.shell == *name) return row.capture;
    }
    return std::nullopt;
}

// The old names are removed before TERM and COLORTERM are added, so each appears once. The Cargo
// setting is only a default: an inherited value, even an empty one, stays.
void assert_color_environment(EnvPairs& env) {
    std::erase_if(env, [](const auto& pair) {
        return std::find(terminal_identity.begin(), terminal_identity.end(), pair.first) !=
               terminal_identity.end();
    });
    env.emplace_back("TERM", "xterm-256color");
    env.emplace_back("COLORTERM", "truecolor");
    if (last_value(env, "CARGO_TERM_PROGRESS_TERM_INTEGRATION") == nullptr) {
        env.emplace_back("CARGO_TERM_PROGRESS_TERM_INTEGRATION", "true");
    }
}

// Writes one line that runs the agent, saves and reports its exit status, resets the terminal, may
// print a message and then becomes the login shell. The parts are joined by ";", so the later ones
// run even when the agent fails.
std::string login_shell_script(const std::vector<std::string>& argv, std::string_view shell) {
    std::string script;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i > 0) script.push_back(' ');
        script += shell_quote(argv[i]);
    }
    const auto capture = exit_status_capture(shell);
    if (capture) {
        script += "; ";
        script += capture->assignment;
        script += R"(; printf '\033]6973;agent-exit;%s\007' )";
        script += status_variable;
    }
    script += "; printf '";
    script += reset_text;
    script += "'";
    // The message is for codes 1 to 128. Zero is a normal end, and shells report death by a signal
    // as 128 plus its number, so Ctrl-C (130) prints nothing.
    if (capture && capture->joiner) {
        const std::string_view label = argv.empty() ? std::string_view{} : file_name(argv.front());
        script += "; [ ";
        script += status_variable;
        script += " -ge 1 ]";
        script += *capture->joiner;
        script += "[ ";
        script += status_variable;
        script += " -le 128 ]";
        script += *capture->joiner;
        script += "printf '";
        script += exit_message;
        script += "' ";
        script += shell_quote(label);
        script += ' ';
        script += status_variable;
        script += ' ';
        script += shell_quote(shell_name(shell).value_or("login"));
    }
    // "exec" replaces the shell that ran the script, so no extra process waits behind the prompt.
    script += "; exec ";
    script += shell_quote(shell);
    script += login_flag_alone(shell) ? " -l" : " -i -l";
    return script;
}

std::optional<pty::PtySpec> AgentDescriptor::spawn_spec(
    const std::string& cwd, const EnvPairs& base_env, const std::vector<std::string>& args) const {
    if (!binary) return std::nullopt;
    pty::PtySpec spec = base_spec(*this, cwd, base_env, args, true);

    if (return_to_login_shell) {
        // An empty SHELL counts as unset. The value comes from the finished environment, so the
        // descriptor can choose the shell.
        const std::string* shell_value = last_value(spec.env, "SHELL", true);
        const std::string shell = shell_value ? *shell_value : std::string("/bin/sh");
        std::string script = login_shell_script(spec.argv, shell);
        if (login_flag_alone(shell)) {
            spec.argv = {shell, "-c", std::move(script)};
        } else {
            spec.argv = {shell, "-i", "-l", "-c", std::move(script)};
        }
        return spec;
    }
    // Only a bare name is looked up, and in the PATH the agent will get. If nothing is found the
    // name stays as written. The script above needs no lookup, as the shell does its own.
    if (spec.argv.front().find('/') == std::string::npos) {
        if (const std::string* path = last_value(spec.env, "PATH")) {
            if (auto found = resolve_on_path(spec.argv.front(), *path)) {
                spec.argv.front() = std::move(*found);
            }
        }
    }
    return spec;
}

// Adds no search PATH and resolves no name, because the folders of this machine say nothing about
// the host.
std::optional<pty::PtySpec> AgentDescriptor::remote_spawn_spec(
    const std::string& cwd, const EnvPairs& base_env, const std::vector<std::string>& args) const {
    if (!binary) return std::nullopt;
    return base_spec(*this, cwd, base_env, args, false);
}

}  // namespace pemu::engine::agent
