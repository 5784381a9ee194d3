// `pemutal worktree` (list, create, remove through the daemon's worktree
// methods) and `pemutal artifacts` (what the daemon collected about a
// session: links, listening ports and, in JSON, pull requests).

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "commands.hpp"
#include "pemu/json/json.hpp"
#include "pemu/pemutal/sessions.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/record/record.hpp"

namespace pemu::pemutal::commands {

namespace {

using namespace std::chrono_literals;

// Turns command words into daemon requests for worktrees, and prints what the session list already
// holds for artifacts. Worktree calls first settle the action, then the repository, then send one
// request with a time limit of its own, here 30, 120 or 60 seconds. The artifacts command sends no
// request of its own beyond fetching the sessions and picks one record from them. Both print
// either JSON for programs or lines in which free text is passed through escape_controls.
constexpr auto list_limit = 30s;
constexpr auto create_limit = 120s;
constexpr auto remove_limit = 60s;

// Takes the text by value so the newline goes onto its own copy, and flushes so each line is out
// before the next step.
void write_line(std::string text) {
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The fallback covers both a missing key and a value that is not a string; an empty string is kept
// as it is.
std::string string_or(const json::Value& entry, std::string_view key, std::string_view fallback) {
    const json::Value* value = entry.find(key);
    return value != nullptr && value->is_string() ? value->as_string() : std::string(fallback);
}

bool is_true(const json::Value& entry, std::string_view key) {
    const json::Value* value = entry.find(key);
    return value != nullptr && value->is_bool() && value->as_bool();
}

// An option that was not given is sent as an explicit null, so the key is present in the request
// either way.
json::Value text_or_null(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

// "{branch}  {path}" and, when any is set, "  [bare,detached,prunable]".
std::string worktree_line(const json::Value& entry) {
    std::string line = escape_controls(string_or(entry, "branch", "-")) + "  " +
                       escape_controls(string_or(entry, "path", ""));
    std::string flags;
    // The flags keep this order whatever the order in the entry: isPrunable and isBare both true
    // give "  [bare,prunable]".
    for (const auto& [key, name] :
         {std::pair{"isBare", "bare"}, {"isDetached", "detached"}, {"isPrunable", "prunable"}}) {
        if (!is_true(entry, key)) continue;
        if (!flags.empty()) flags += ',';
        flags += name;
    }
    if (!flags.empty()) line += "  [" + flags + "]";
    return line;
}

// An absent list and an empty one both become [], so readers of the JSON need no null case. It is
// a template because links, ports and pull requests are different record types.
template <class T>
json::Value list_value(const std::optional<std::vector<T>>& items) {
    json::Array out;
    if (items) {
        for (const T& item : *items) out.push_back(record::write_value(item));
    }
    return out;
}

}  // namespace

Outcome worktree(std::string_view, Args rest) {
    std::string action = "list";
    Args args = rest;
    // A first word without a leading dash is always taken as the action. So "worktree --json"
    // lists the current repository, but "worktree /repo" fails as an unknown action; a path needs
    // "list" in front of it.
    if (!rest.empty() && !rest.front().starts_with('-')) {
        action = rest.front();
        args = rest.subspan(1);
    }
    std::string repo;
    if (auto given = positional(args, 0)) {
        auto absolute = user_path(std::move(*given));
        if (!absolute) return std::unexpected(CliError::failure("could not determine repository path"));
        repo = std::move(*absolute);
    } else {
        // The error_code form reports a deleted or unreadable current directory as a value instead
        // of throwing, so it ends in the same message as a bad path.
        std::error_code error;
        const auto here = std::filesystem::current_path(error);
        if (error) return std::unexpected(CliError::failure("could not determine repository path"));
        repo = platform::utf8::lossy(here.native());
    }
    const bool as_json = has_flag(args, "--json");

    if (action == "list") {
        auto reply =
            request("worktree.list", json::Object{{"repoPath", json::Value(repo)}}, list_limit);
        if (!reply) return std::unexpected(std::move(reply.error()));
        if (as_json) {
            print_json(json::Object{{"repo", json::Value(repo)}, {"worktrees", std::move(*reply)}});
            return {};
        }
        const json::Array* entries = reply->if_array();
        if (entries == nullptr) return {};
        // Without this line an empty list would print nothing at all.
        if (entries->empty()) write_line("No worktrees for " + escape_controls(repo) + ".");
        for (const json::Value& entry : *entries) write_line(worktree_line(entry));
        return {};
    }
    if (action == "create") {
        // Branch and base are both optional here; when left out they reach the daemon as null.
        json::Value params(json::Object{{"repoPath", json::Value(repo)},
                                        {"branch", text_or_null(option_value(args, "--branch"))},
                                        {"base", text_or_null(option_value(args, "--base"))}});
        auto reply = request("worktree.create", std::move(params), create_limit);
        if (!reply) return std::unexpected(std::move(reply.error()));
        if (as_json) {
            print_json(*reply);
        } else {
            write_line(escape_controls(string_or(*reply, "branch", "-")) + "  " +
                       escape_controls(string_or(*reply, "path", "")));
        }
        return {};
    }
    if (action == "remove") {
        // The repository is position 0 and the worktree position 1, so the current directory
        // cannot stand in for the repository: "worktree remove /a" takes /a as the repository and
        // is refused for lack of a path.
        auto path = positional(args, 1);
        if (!path)
            return std::unexpected(CliError::failure("worktree remove requires <repo> <path>"));
        // The resolved path goes to the daemon, while both output forms repeat the path as it was
        // typed.
        auto worktree_path = user_path(*path);
        if (!worktree_path) return std::unexpected(std::move(worktree_path.error()));
        json::Value params(json::Object{{"repoPath", json::Value(repo)},
                                        {"worktreePath", json::Value(*worktree_path)},
                                        {"force", json::Value(has_flag(args, "--force"))}});
        auto reply = request("worktree.remove", std::move(params), remove_limit);
        if (!reply) return std::unexpected(std::move(reply.error()));
        if (as_json) {
            print_json(json::Object{{"ok", json::Value(true)}, {"path", json::Value(*path)}});
        } else {
            write_line("removed " + escape_controls(*path));
        }
        return {};
    }
    return std::unexpected(CliError::failure("unknown worktree action: " + action));
}

Outcome artifacts(std::string_view, Args rest) {
    auto target = positional(rest, 0);
    if (!target) return std::unexpected(CliError::failure("artifacts requires a session"));
    auto list = sessions();
    if (!list) return std::unexpected(std::move(list.error()));
    auto found = resolve_session(*target, *list);
    if (!found) return std::unexpected(std::move(found.error()));
    // A reference rather than a copy, so list and found must stay in scope until the last print.
    const proto::SessionRecord& session = **found;

    if (has_flag(rest, "--json")) {
        // JSON carries all three lists, empty ones included. The text form below leaves out pull
        // requests, so a session that has only those prints "No artifacts" there.
        print_json(json::Object{{"artifacts", list_value(session.artifacts)},
                                {"id", json::Value(session.id.value)},
                                {"listeningPorts", list_value(session.listening_ports)},
                                {"pullRequests", list_value(session.pull_requests)}});
        return {};
    }
    const bool has_artifacts = session.artifacts && !session.artifacts->empty();
    const bool has_ports = session.listening_ports && !session.listening_ports->empty();
    if (!has_artifacts && !has_ports) {
        write_line("No artifacts for " + session.id.value + ".");
        return {};
    }
    auto padded = [](std::string text) {
        // Pads to 12 bytes and leaves longer words whole, since a bare resize would cut them.
        // "port" gains 8 spaces, and with the two-space separator the next column starts after 14.
        if (text.size() < 12) text.resize(12, ' ');
        return text;
    };
    if (session.artifacts) {
        for (const proto::SessionArtifact& artifact : *session.artifacts) {
            // The kind is read from the record's JSON form, which yields its written name; "link"
            // is used when that form has no string under the key.
            write_line(padded(string_or(record::write_value(artifact), "kind", "link")) + "  " +
                       escape_controls(artifact.url));
        }
    }
    if (session.listening_ports) {
        for (const proto::PortInfo& port : *session.listening_ports) {
            write_line(padded("port") + "  localhost:" + std::to_string(port.port) + "  (" +
                       escape_controls(port.process_name) + ")");
        }
    }
    return {};
}

}  // namespace pemu::pemutal::commands
