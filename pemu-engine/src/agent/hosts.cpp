/*
 * Runs commands on this machine, in a WSL distribution or over ssh, and uses them to find the
 * checkout of a git origin and to copy tool preferences to a host. run_shell picks the transport
 * and, like the direct calls, ends in run_argv. An absent result there means the child gave none,
 * while a failed command still returns its output with success unset, so callers check both.
 * Origins are compared only after normalize_git_url has reduced both sides to the same form.
 */
#include "pemu/engine/agent/hosts.hpp"

#include <algorithm>

#include "pemu/engine/agent/launch.hpp"
#include "pemu/platform/child_run.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/core/unicode.hpp"

namespace pemu::engine::hosts {
namespace {

// Output with a single invalid byte is dropped whole rather than repaired, so callers see it as
// empty.
std::string utf8_or_empty(std::string bytes) {
    return platform::utf8::valid(bytes) ? std::move(bytes) : std::string();
}

std::string trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto start = text.find_first_not_of(blanks);
    if (start == std::string_view::npos) return {};
    return std::string(text.substr(start, text.find_last_not_of(blanks) - start + 1));
}

// Only the text is lowered, so the prefix must be given in lower case. Letters outside ASCII are
// compared as they are.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char a = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (a != prefix[i]) return false;
    }
    return true;
}

std::string label_of(const proto::HostEntry& host) { return host.name ? *host.name : host.id; }

std::string ssh_command_line() {
    std::string line = "ssh";
    for (auto option : ssh_options) {
        line += ' ';
        line += option;
    }
    return line;
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

// The remote folder is relative to the home on the host. The names in files may be folders as well
// as plain files.
struct ToolSpec {
    std::string local_folder;
    std::string tool;
    std::string remote_folder;
    std::vector<std::string> files;
};

PrefsSyncToolReport failure(const std::string& tool, std::string error) {
    return PrefsSyncToolReport{tool, false, {}, std::move(error)};
}

// Sends those of the listed files that exist here, after making the target folder. Each failure
// ends the work for this tool with a message for the user, so a report names files only when the
// whole copy succeeded.
PrefsSyncToolReport sync_tool(const proto::HostEntry& host, const ToolSpec& spec) {
    std::vector<std::string> present;
    for (const auto& name : spec.files) {
        if (platform::files::facts_following(joined(spec.local_folder, name))) present.push_back(name);
    }
    // Having nothing to send counts as success, and the host is not contacted at all.
    if (present.empty()) return PrefsSyncToolReport{spec.tool, true, {}, std::nullopt};
    const std::string label = label_of(host);
    // Under "~" rather than relative to wherever the login leaves the shell:
    // an account whose login folder is not its HOME still gets the files in
    // its home.
    auto made = run_shell(&host, "mkdir -p " + shell_quote_path("~/" + spec.remote_folder), mkdir_limit);
    if (!made) return failure(spec.tool, "ssh to " + label + " timed out");
    if (!made->success) {
        std::string detail = trimmed(made->stderr_text);
        if (detail.empty()) detail = "exit " + std::to_string(made->code);
        return failure(spec.tool, "ssh to " + label + " failed: " + detail);
    }
    // "-a" copies folders such as "commands" with their contents, and without a delete option
    // extra files on the host stay. "-e" takes the remote shell as one string, which is why the
    // ssh options are joined into a line.
    std::vector<std::string> args{"-a", "--timeout=60", "-e", ssh_command_line()};
    for (const auto& name : present) args.push_back(platform::utf8::lossy(joined(spec.local_folder, name)));
    args.push_back(host.ssh + ":~/" + spec.remote_folder + "/");
    auto copied = run_argv("rsync", args, rsync_limit);
    if (!copied) return failure(spec.tool, "rsync to " + label + " timed out");
    if (copied->success) return PrefsSyncToolReport{spec.tool, true, present, std::nullopt};
    // The lowered copy is only for finding the message in any letter case; the final report quotes
    // the original text. Code 127 is what a shell returns for a command it can't find.
    std::string lowered = trimmed(copied->stderr_text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (lowered.find("command not found") != std::string::npos ||
        lowered.find("rsync: not found") != std::string::npos || copied->code == 127) {
        return failure(spec.tool, "rsync is not installed on " + label +
                                      " \u2014 install it there (e.g. apt install rsync) and retry");
    }
    return failure(spec.tool, "rsync failed (exit " + std::to_string(copied->code) +
                                  "): " + trimmed(copied->stderr_text));
}

}  // namespace

std::optional<HostOutput> run_argv(const std::string& program, const std::vector<std::string>& args,
                                   std::chrono::milliseconds limit) {
    platform::ChildCommand command;
    command.program = program;
    command.args = args;
    // Its own group, so at the limit everything it started goes with it and
    // no grandchild keeps the pipes open.
    command.new_session = true;
    platform::ChildRunOptions options;
    options.time_limit = limit;
    auto ran = platform::run_child(std::move(command), options);
    // Callers that report to the user describe this absent result as a time-out, unlike a command
    // that ran and failed.
    if (!ran) return std::nullopt;
    HostOutput out;
    out.code = ran->exit_code();
    out.success = ran->succeeded();
    out.stdout_text = utf8_or_empty(std::move(ran->out));
    out.stderr_text = utf8_or_empty(std::move(ran->err));
    return out;
}

// A null host means this machine. The command is shell text on each route, so paths in it must
// already be quoted by the caller.
std::optional<HostOutput> run_shell(const proto::HostEntry* host, const std::string& command,
                                    std::chrono::milliseconds limit) {
    if (host == nullptr) return run_argv("/bin/sh", {"-c", command}, limit);
    if (const auto* wsl = std::get_if<proto::HostTransport::Wsl>(&host->transport.value)) {
        // "--exec" starts /bin/sh without the distribution's default shell in between, so the
        // command is parsed once.
        return run_argv("wsl.exe", {"--distribution", wsl->distribution, "--exec", "/bin/sh", "-c", command}, limit);
    }
    std::vector<std::string> args(std::begin(ssh_options), std::end(ssh_options));
    args.push_back(host->ssh);
    // ssh goes on reading options after the host name; this keeps a command that begins with "-"
    // from being taken for one.
    args.emplace_back("--");
    args.push_back(command);
    return run_argv("ssh", args, limit);
}

// The shell expands "~" only outside quotes, so just the rest is quoted. A form like "~name/x" is
// quoted whole and stays literal.
std::string shell_quote_path(std::string_view path) {
    if (path == "~") return "~";
    if (path.starts_with("~/")) return "~/" + agent::shell_quote(path.substr(2));
    return agent::shell_quote(path);
}

std::string normalize_git_url(std::string_view url) {
    std::string text = trimmed(url);
    bool had_scheme = false;
    for (std::string_view scheme : {"ssh://", "git://", "https://", "http://"}) {
        if (starts_with_nocase(text, scheme)) {
            text.erase(0, scheme.size());
            had_scheme = true;
        }
    }
    if (starts_with_nocase(text, "file://")) {
        text.erase(0, 7);
    } else if (!had_scheme) {
        // Without a scheme, a colon before the first slash separates host and path. With a scheme
        // it starts a port, which is cut further down, so it must not become a slash.
        const auto colon = text.find(':');
        if (colon != std::string::npos && text.substr(0, colon).find('/') == std::string::npos) {
            text[colon] = '/';
        }
    }
    if (const auto at = text.find('@'); at != std::string::npos && text.substr(0, at).find('/') == std::string::npos) {
        text.erase(0, at + 1);
    }
    // A slash in first place means a local path, which has no host part to cut a port from.
    if (const auto slash = text.find('/'); slash != std::string::npos && slash != 0) {
        std::string host_part = text.substr(0, slash);
        if (const auto colon = host_part.find(':'); colon != std::string::npos) host_part.resize(colon);
        text = host_part + text.substr(slash);
    }
    while (!text.empty() && text.back() == '/') text.pop_back();
    // The trailing slashes are already gone here, so "repo.git/" loses its suffix too.
    if (text.size() >= 4) {
        std::string tail = text.substr(text.size() - 4);
        if (starts_with_nocase(tail, ".git")) text.resize(text.size() - 4);
    }
    return proto::unicode::to_lower(text);
}

// On a host the folder passes through a shell, so a leading "~" is expanded there. Locally git
// gets it directly, and it must be a real path. A folder without an origin gives nothing, like a
// failed run.
std::optional<std::string> origin_of_cwd(const std::string& folder, const proto::HostEntry* host) {
    const auto ran = host != nullptr
                         ? run_shell(host, "cd " + shell_quote_path(folder) + " && git remote get-url origin",
                                     origin_limit)
                         : run_argv("git", {"-C", folder, "remote", "get-url", "origin"}, origin_limit);
    if (!ran || !ran->success) return std::nullopt;
    std::string url = trimmed(ran->stdout_text);
    if (url.empty()) return std::nullopt;
    return url;
}

// On a host it searches the folders directly below the default folder, or below "~", and returns
// the path the host printed. Locally the roots themselves are the candidates, not their
// subfolders. The first match wins.
std::optional<std::string> locate(const std::string& origin_url, const proto::HostEntry* host,
                                  const std::vector<std::string>& local_roots) {
    const std::string target = normalize_git_url(origin_url);
    if (host != nullptr) {
        const std::string root = host->default_cwd ? *host->default_cwd : std::string("~");
        // Prints one line per checkout: path, tab, origin. The test is "-e" because ".git" is a
        // file in linked worktrees and submodules. Where git finds no origin the second field is
        // empty and the line is skipped below.
        const std::string line = "for d in " + shell_quote_path(root) +
                                 "/*/; do [ -e \"$d/.git\" ] || continue; printf '%s\\t%s\\n' \"$(cd \"$d\" && "
                                 "pwd)\" \"$(git -C \"$d\" remote get-url origin 2>/dev/null)\"; done";
        const auto ran = run_shell(host, line, origin_limit);
        if (!ran || !ran->success) return std::nullopt;
        std::string_view rest = ran->stdout_text;
        while (!rest.empty()) {
            // The last line may lack its newline: the end is then the size of the rest, and the
            // second minimum keeps remove_prefix within the text.
            const auto end = std::min(rest.find('\n'), rest.size());
            std::string_view entry = rest.substr(0, end);
            rest.remove_prefix(std::min(end + 1, rest.size()));
            if (entry.ends_with('\r')) entry.remove_suffix(1);
            const auto tab = entry.find('\t');
            if (tab == std::string_view::npos) continue;
            const std::string_view url = entry.substr(tab + 1);
            if (url.empty()) continue;
            if (normalize_git_url(url) == target) return std::string(entry.substr(0, tab));
        }
        return std::nullopt;
    }
    for (const auto& root : local_roots) {
        if (!platform::files::facts_following(root)) continue;
        const auto origin = origin_of_cwd(root, nullptr);
        if (origin && normalize_git_url(*origin) == target) return root;
    }
    return std::nullopt;
}

// The tools are handled one after the other, and a failure of the first does not stop the second.
// The reports come in the same order.
std::vector<PrefsSyncToolReport> sync_prefs(const proto::HostEntry& host, const std::string& home) {
    const ToolSpec claude{joined(home, ".claude"), "claude", ".claude",
                          {"CLAUDE.md", "settings.json", "keybindings.json", "commands", "skills", "agents"}};
    const ToolSpec codex{joined(home, ".codex"), "codex", ".codex", {"config.toml", "AGENTS.md", "prompts"}};
    return {sync_tool(host, claude), sync_tool(host, codex)};
}

}  // namespace pemu::engine::hosts
