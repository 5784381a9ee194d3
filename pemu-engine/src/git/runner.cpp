/*
 * Runs git as a child process in two settings and reads a few repository files directly. One
 * setting uses a git from fixed system folders and a small environment built from nothing; the
 * other keeps the user's environment and replaces a handful of variables so that git does not wait
 * for input. The functions at the end find the git directory and the current branch without
 * starting git, and report failure as an empty value rather than an error.
 */
#include <cerrno>
#include <system_error>

#include "pemu/engine/git/git.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/system_tools.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::engine::git {
namespace {

namespace fs = std::filesystem;
using platform::EnvPairs;
using platform::Error;
using platform::ErrorKind;

// Fixed values of the clean environment; HOME is added per call.
constexpr std::pair<std::string_view, std::string_view> clean_environment[] = {
    {"PATH", "/usr/bin:/bin"},
    {"GIT_CONFIG_GLOBAL", "/dev/null"},
    {"LC_ALL", "C"},
    {"LANG", "C"},
    {"LANGUAGE", "C"},
    {"GIT_TERMINAL_PROMPT", "0"},
    {"GIT_CONFIG_NOSYSTEM", "1"},
    {"GIT_OPTIONAL_LOCKS", "0"},
};

// Set over the user's environment so that history commands never stop for an
// editor or a password and always speak English.
constexpr std::pair<std::string_view, std::string_view> user_overrides[] = {
    {"LC_ALL", "C"},        {"LANG", "C"},
    {"LANGUAGE", "C"},      {"GIT_TERMINAL_PROMPT", "0"},
    {"GIT_EDITOR", "true"}, {"GIT_MERGE_AUTOEDIT", "no"},
};

// git from the fixed PATH, looked up here because the system's spawn searches
// the caller's PATH, not the child's.
platform::Result<std::string> fixed_git_program() {
    // Same folders in the same order as PATH in clean_environment; the two have to be changed
    // together.
    for (const char* folder : {"/usr/bin", "/bin"}) {
        std::string candidate = std::string(folder) + "/git";
        if (platform::launch::is_executable(candidate)) return candidate;
    }
    // The same error a system call gives for a file that does not exist.
    return std::unexpected(Error::from_errno(ENOENT));
}

std::string trimmed_text(std::string_view bytes) {
    return std::string(platform::utf8::trim_white_space(platform::utf8::lossy(bytes)));
}

// For messages only: nothing is quoted, so {"commit", "-m", "a b"} reads "commit -m a b" and must
// not be run again as a command.
std::string joined(const Args& args) {
    std::string text;
    for (const auto& arg : args) {
        if (!text.empty()) text.push_back(' ');
        text += arg;
    }
    return text;
}

std::optional<std::string> read_text_file(const fs::path& path) {
    auto text = platform::read_file(path.string());
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace

// Runs git apart from the user's settings, with the working folder standing in as HOME. Output is
// returned untrimmed, unlike user_git's, so trailing newlines are the caller's to handle.
platform::Result<std::string> run(const Args& args, const std::string& folder) {
    auto program = fixed_git_program();
    if (!program) return std::unexpected(program.error());
    platform::ChildCommand command;
    command.program = *program;
    command.args = args;
    command.cwd = folder;
    // Starts from an empty list, so the child's environment holds just the fixed values and HOME.
    command.env.emplace();
    for (const auto& [name, value] : clean_environment) {
        command.env->emplace_back(std::string(name), std::string(value));
    }
    command.env->emplace_back("HOME", folder);
    auto ran = platform::run_child(std::move(command));
    if (!ran) return std::unexpected(ran.error());
    if (!ran->succeeded()) {
        return std::unexpected(Error::make(
            ErrorKind::other, "git " + joined(args) + " failed: " + trimmed_text(ran->err)));
    }
    return platform::utf8::lossy(ran->out);
}

// Runs git with the user's own environment. A non-zero exit is not an error here: it comes back in
// the captured run, and the caller has to check succeeded().
platform::Result<CapturedRun> run_as_user(const Args& args, const std::string& folder) {
    platform::ChildCommand command;
    command.program = "git";
    command.args = args;
    command.cwd = folder;
    EnvPairs env = platform::launch::local_environment();
    for (const auto& [name, value] : user_overrides) {
        // Removed before being added, so each name appears once; with duplicates, which value wins
        // would depend on the program reading them.
        std::erase_if(env, [&](const auto& entry) { return entry.first == name; });
        env.emplace_back(std::string(name), std::string(value));
    }
    command.env = std::move(env);
    return platform::run_child(std::move(command));
}

// Turns a non-zero exit into an error and trims the output at both ends. That suits single values
// and emptiness checks, but a first status line such as " M f" loses its leading space, so columns
// must not be parsed from it.
platform::Result<std::string> user_git(const Args& args, const std::string& folder) {
    auto ran = run_as_user(args, folder);
    if (!ran) return std::unexpected(ran.error());
    if (!ran->succeeded()) {
        // Names just the subcommand, which keeps long arguments such as commit messages out of the
        // error.
        const std::string subcommand = args.empty() ? std::string() : args.front();
        return std::unexpected(Error::make(
            ErrorKind::other, "git " + subcommand + " failed: " + trimmed_text(ran->err)));
    }
    return trimmed_text(ran->out);
}

// Climbs from the path towards the root until an entry named .git turns up: for /w/a/b in a
// repository at /w, it tries /w/a/b/.git, /w/a/.git and then /w/.git.
std::optional<fs::path> git_dir(const fs::path& path) {
    fs::path current = path;
    for (;;) {
        const fs::path entry = current / ".git";
        std::error_code ec;
        const fs::file_status status = fs::status(entry, ec);
        // An entry that cannot be examined counts as absent, and the climb goes on.
        if (!ec && fs::exists(status)) {
            if (fs::is_directory(status)) return entry;
            // In linked worktrees and submodules .git is a file whose first line names the real
            // directory. If it cannot be read or has another form, the search ends here instead of
            // settling on an outer repository.
            auto text = read_text_file(entry);
            if (!text || !platform::utf8::valid(*text)) return std::nullopt;
            std::string_view line(*text);
            line = line.substr(0, line.find('\n'));
            if (line.ends_with('\r')) line.remove_suffix(1);
            constexpr std::string_view prefix = "gitdir: ";
            if (!line.starts_with(prefix)) return std::nullopt;
            const fs::path target(
                std::string(platform::utf8::trim_white_space(line.substr(prefix.size()))));
            // A relative target is resolved against the folder holding the .git file, not the path
            // the search began from: "../m" found in /w/sub gives /w/sub/../m.
            return target.is_absolute() ? target : current / target;
        }
        // Ends the climb at the root. A relative path stops once its parent is empty, so it is
        // never followed above its first component.
        if (!current.has_relative_path()) return std::nullopt;
        fs::path parent = current.parent_path();
        if (parent == current || parent.empty()) return std::nullopt;
        current = std::move(parent);
    }
}

// Reads the branch from HEAD itself, so a branch without commits still has a name.
std::optional<std::string> branch(const fs::path& path) {
    const auto folder = git_dir(path);
    if (!folder) return std::nullopt;
    auto text = read_text_file(*folder / "HEAD");
    if (!text || !platform::utf8::valid(*text)) return std::nullopt;
    const std::string_view head = platform::utf8::trim_white_space(*text);
    constexpr std::string_view ref = "ref: ";
    if (head.starts_with(ref)) {
        const std::string_view target = head.substr(ref.size());
        constexpr std::string_view heads = "refs/heads/";
        // Keeps slashes within the name: "ref: refs/heads/feat/x" gives "feat/x". A ref outside
        // refs/heads/ is cut to its last component by the lines below.
        if (const auto at = target.find(heads); at != std::string_view::npos) {
            return std::string(target.substr(at + heads.size()));
        }
        const auto slash = target.rfind('/');
        return std::string(slash == std::string_view::npos ? target : target.substr(slash + 1));
    }
    // A detached HEAD: the commit's short form. The cut counts characters.
    std::size_t end = 0;
    // Stops early when HEAD is shorter than eight characters, so an empty file gives an empty name
    // rather than no value.
    for (int taken = 0; taken < 8 && end < head.size(); ++taken) {
        end += platform::utf8::decode(head, end).length;
    }
    return std::string(head.substr(0, end));
}

// Shared by the local and remote diff. When git wrote nothing to standard error, a fixed sentence
// keeps the message from being blank.
Error diff_failure(std::string_view stderr_bytes) {
    std::string message = trimmed_text(stderr_bytes);
    if (message.empty()) message = "session cwd is not inside a Git repository";
    return Error::make(ErrorKind::other, std::move(message));
}

}  // namespace pemu::engine::git
