// The files agents read to report hooks and reach the MCP tools. Each comes
// into place by rename, so an agent starting meanwhile reads the old or the
// new file, never half of one.

#include "pemu/platform/files.hpp"

#include <unistd.h>

#include <array>
#include <map>

#include "inject/swap.hpp"
#include "pemu/engine/inject/inject.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/files/skills.hpp"
#include "pemu/record/describe.hpp"

namespace pemu::engine::inject {

using platform::Result;

// The shapes of the agents' own configuration files.
namespace file {

// The Claude hooks writer sets only the command, so these defaults for timeout and type go into
// every entry it writes.
struct HookCommand {
    std::string command;
    std::uint64_t timeout = 10;
    std::string type = "command";
};
PEMU_RECORD(HookCommand);

struct HookGroup {
    std::vector<HookCommand> hooks;
};
PEMU_RECORD(HookGroup);

struct ClaudeHooks {
    std::map<std::string, std::vector<HookGroup>> hooks;
};
PEMU_RECORD(ClaudeHooks);

// Serves both transports: stdio entries fill command, args and sometimes env, while HTTP entries
// fill url and headers.
struct McpServer {
    std::optional<std::vector<std::string>> args;
    std::optional<std::string> command;
    std::optional<std::map<std::string, std::string>> env;
    std::optional<std::map<std::string, std::string>> headers;
    std::string type;
    std::optional<std::string> url;
};
PEMU_RECORD(McpServer);

struct McpFile {
    std::map<std::string, McpServer> mcp_servers;
};
PEMU_RECORD(McpFile);

struct PluginAuthor {
    std::string name;
};
PEMU_RECORD(PluginAuthor);

struct PluginManifest {
    std::optional<PluginAuthor> author;
    std::string description;
    std::string name;
    std::string version;
};
PEMU_RECORD(PluginManifest);

struct CursorHook {
    std::string command;
};
PEMU_RECORD(CursorHook);

// The version default is written as it stands, since the plugin writer sets only the hooks.
struct CursorHooks {
    std::map<std::string, std::vector<CursorHook>> hooks;
    std::uint64_t version = 1;
};
PEMU_RECORD(CursorHooks);

// These definitions tie each member to the JSON key the agents read. A member can be renamed
// freely, but changing a quoted key changes the file format. Each description is built once, on
// first use.
PEMU_RECORD(HookCommand) {
    static const record::RecordDesc d = record::Record<HookCommand>("HookCommand")
                                            .field("command", &HookCommand::command)
                                            .field("timeout", &HookCommand::timeout)
                                            .field("type", &HookCommand::type);
    return d;
}
PEMU_RECORD(HookGroup) {
    static const record::RecordDesc d =
        record::Record<HookGroup>("HookGroup").field("hooks", &HookGroup::hooks);
    return d;
}
PEMU_RECORD(ClaudeHooks) {
    static const record::RecordDesc d =
        record::Record<ClaudeHooks>("ClaudeHooks").field("hooks", &ClaudeHooks::hooks);
    return d;
}
PEMU_RECORD(McpServer) {
    static const record::RecordDesc d = record::Record<McpServer>("McpServer")
                                            .field("args", &McpServer::args)
                                            .field("command", &McpServer::command)
                                            .field("env", &McpServer::env)
                                            .field("headers", &McpServer::headers)
                                            .field("type", &McpServer::type)
                                            .field("url", &McpServer::url);
    return d;
}
PEMU_RECORD(McpFile) {
    // The one record whose key differs from its member name: the agents expect "mcpServers".
    static const record::RecordDesc d =
        record::Record<McpFile>("McpFile").field("mcpServers", &McpFile::mcp_servers);
    return d;
}
PEMU_RECORD(PluginAuthor) {
    static const record::RecordDesc d =
        record::Record<PluginAuthor>("PluginAuthor").field("name", &PluginAuthor::name);
    return d;
}
PEMU_RECORD(PluginManifest) {
    static const record::RecordDesc d = record::Record<PluginManifest>("PluginManifest")
                                            .field("author", &PluginManifest::author)
                                            .field("description", &PluginManifest::description)
                                            .field("name", &PluginManifest::name)
                                            .field("version", &PluginManifest::version);
    return d;
}
PEMU_RECORD(CursorHook) {
    static const record::RecordDesc d =
        record::Record<CursorHook>("CursorHook").field("command", &CursorHook::command);
    return d;
}
PEMU_RECORD(CursorHooks) {
    static const record::RecordDesc d = record::Record<CursorHooks>("CursorHooks")
                                            .field("hooks", &CursorHooks::hooks)
                                            .field("version", &CursorHooks::version);
    return d;
}

}  // namespace file

namespace {

// Each name serves twice, as the key in the hooks file and as the argument to the CLI's hook
// command, so the spelling must match on both sides. Adding an event also means raising the array
// size.
constexpr std::array<std::string_view, 11> claude_hook_events{
    "SessionStart",       "UserPromptSubmit",  "PreToolUse",   "PostToolUse",
    "PostToolUseFailure", "PermissionRequest", "Notification", "Stop",
    "SubagentStart",      "SubagentStop",      "SessionEnd",
};

// Agent programs read these files with ordinary JSON parsers; keys come out
// in byte order whatever order the records list them in.
template <class T>
std::string pretty(const T& x) {
    return json::to_pretty(record::write_value(x));
}

// "/a/b" gives "/a", "/a" gives "/", and a bare name gives ".".
std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The name with its extension replaced by "tmp" (or given one).
std::string temporary_for(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    const auto dot = path.rfind('.');
    // The dot must come after the first character of the file name. Thus "/x/plugin.json" gives
    // "/x/plugin.tmp", but "/x/.env" gives "/x/.env.tmp" and the dot in "/a.b/c" is ignored. Two
    // files in one folder that differ only in extension share a temporary name.
    if (dot != std::string::npos && dot > name_at) return path.substr(0, dot) + ".tmp";
    return path + ".tmp";
}

// Drops the result because callers use it to clear leftovers, which often do not exist.
void remove_tree(const std::string& path) { (void)platform::remove_tree(path); }

Result<void> make_folder(const std::string& path) {
    return platform::private_files::create_dir_all(path);
}

// A session id names a folder of its own inside `cursor-plugin`; anything
// that would climb out of it or name another entry is refused.
bool plain_folder_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

// Creates the parent folders first, so callers can write straight to nested paths. The temporary
// file lies beside the target, which keeps the rename within one file system.
Result<void> write_atomic(const std::string& path, std::string_view bytes) {
    if (auto made = make_folder(parent_of(path)); !made) return made;
    return platform::private_files::replace_via(temporary_for(path), path, bytes);
}

// Prefers a separate server program beside the CLI: for /opt/p/pemu it looks for
// /opt/p/pemutal-mcp. If that is unusable, the CLI itself is started with the argument
// "mcp-stdio".
McpLaunch mcp_launch(const std::string& cli) {
    const std::string candidate = join(parent_of(cli), "pemutal-mcp");
    const auto facts = platform::files::facts_following(candidate);
    // Links are followed, and the target must be a regular file with at least one execute bit; a
    // folder of that name does not count.
    if (facts && facts->regular && (facts->mode & 0111) != 0) {
        return McpLaunch{platform::utf8::lossy(candidate), {}};
    }
    return McpLaunch{platform::utf8::lossy(cli), {"mcp-stdio"}};
}

Result<void> write_claude_hooks_file(const std::string& folder) {
    file::ClaudeHooks hooks;
    for (const auto event : claude_hook_events) {
        file::HookCommand command;
        // The shell expands the variable when the hook runs, so the file holds no path and does
        // not depend on where the CLI is installed. The quotes keep a path with spaces in one
        // piece.
        command.command = "\"$PEMUTAL_CLI\" hook " + std::string(event);
        // One group with one command for each event.
        hooks.hooks[std::string(event)] = {file::HookGroup{{command}}};
    }
    // Compact: Claude Code takes this file with --settings as given.
    return write_atomic(join(folder, "claude-hooks.json"),
                        json::to_text(record::write_value(hooks)));
}

// The launch choice is fixed when the file is written: a server program added beside the CLI later
// is used only after another write.
Result<void> write_claude_mcp_file(const std::string& folder, const std::string& cli) {
    McpLaunch launch = mcp_launch(cli);
    file::McpServer server;
    server.args = std::move(launch.args);
    server.command = std::move(launch.command);
    server.type = "stdio";
    file::McpFile mcp;
    mcp.mcp_servers["pemutal"] = std::move(server);
    return write_atomic(join(folder, "claude-mcp.json"), pretty(mcp));
}

// The URL is stored in the file, so a changed endpoint requires writing it again.
Result<void> write_claude_mcp_http_file(const std::string& folder,
                                        const std::string& endpoint_url) {
    file::McpServer server;
    // Only the variable's name: the token lives in the agent's environment.
    server.headers =
        std::map<std::string, std::string>{{"Authorization", "Bearer ${PEMUTAL_MCP_TOKEN}"}};
    server.type = "http";
    server.url = endpoint_url;
    file::McpFile mcp;
    mcp.mcp_servers["pemutal"] = std::move(server);
    return write_atomic(join(folder, "claude-mcp-http.json"), pretty(mcp));
}

// Puts a fully built folder in place of the current one. A rename cannot replace a folder that has
// entries, so the current one is first moved to the old name. All three paths must be on one file
// system. On success neither the staging nor the old folder is meant to remain, and the final path
// is returned.
Result<std::string> swap_folder(const std::string& final_folder, const std::string& staging,
                                const std::string& old) {
    // A leftover under this name would block the move below.
    remove_tree(old);
    // Looks at the entry itself without following links, so even a dangling link is moved aside.
    const bool had_final = platform::files::facts_no_follow(final_folder).has_value();
    if (had_final) {
        if (auto moved = platform::rename_file(final_folder, old); !moved)
            return std::unexpected(moved.error());
    }
    if (auto placed = platform::rename_file(staging, final_folder); !placed) {
        // The new folder could not be placed: discard it and put the previous one back if it was
        // moved. The caller gets the error of the failed placement, not that of the restoring
        // rename.
        remove_tree(staging);
        if (platform::files::facts_no_follow(old).has_value()) {
            (void)platform::rename_file(old, final_folder);
        }
        return std::unexpected(placed.error());
    }
    // The previous folder is deleted only now, because until the new one is in place it is the
    // only copy to return to.
    remove_tree(old);
    return final_folder;
}

// Builds the whole plugin in a staging folder and swaps it in at the end, so a failed write leaves
// the current plugin untouched.
Result<std::string> write_claude_skills_plugin(const std::string& folder) {
    // The process id keeps two processes writing to the same folder from using each other's
    // staging. For process 42 the name is ".claude-skills-plugin.42.tmp".
    const std::string pid = std::to_string(platform::files::own_pid());
    const std::string staging = join(folder, ".claude-skills-plugin." + pid + ".tmp");
    const std::string old = join(folder, ".claude-skills-plugin." + pid + ".old");
    // An earlier run with the same process id may have left files here, and they would otherwise
    // end up in the new plugin.
    remove_tree(staging);
    if (auto made = make_folder(join(staging, ".claude-plugin")); !made)
        return std::unexpected(made.error());
    file::PluginManifest manifest;
    manifest.author = file::PluginAuthor{"Pemu"};
    manifest.description =
        "How to use Pemu from inside a Pemu session: scheduling, notes, and coordinating other "
        "agents.";
    manifest.name = "pemu";
    manifest.version = "0.1.0";
    // This is the manifest that the launch arguments test for. Since the folder arrives by one
    // rename, finding it means the skills are there as well.
    if (auto w = write_atomic(join(staging, ".claude-plugin/plugin.json"), pretty(manifest)); !w) {
        return std::unexpected(w.error());
    }
    for (const auto& skill : proto::skills::all()) {
        // Each skill gets skills/<name>/SKILL.md; the write creates the folder.
        const std::string skill_folder = join(join(staging, "skills"), skill.name);
        if (auto w = write_atomic(join(skill_folder, "SKILL.md"), proto::skills::skill_md(skill));
            !w) {
            return std::unexpected(w.error());
        }
    }
    return swap_folder(join(folder, "claude-skills-plugin"), staging, old);
}

// Each session has its own plugin folder because the MCP file carries that session's id and
// socket. The returned path is the value for --plugin-dir. With neither MCP nor hooks asked for,
// the plugin holds only its manifest.
Result<std::string> write_cursor_plugin(const std::string& folder, const std::string& cli,
                                        const std::string& session_id,
                                        const std::string& socket_path, bool mcp, bool hooks) {
    // Must come before any path is built from the id, since those paths are later deleted and
    // renamed. An id such as "a/b" is refused, "a-b" is accepted.
    if (!plain_folder_name(session_id)) {
        return std::unexpected(platform::Error::invalid_input(
            "session id cannot name a plugin folder: " + platform::utf8::lossy(session_id)));
    }
    const std::string plugins = join(folder, "cursor-plugin");
    if (auto made = make_folder(plugins); !made) return std::unexpected(made.error());
    const std::string pid = std::to_string(platform::files::own_pid());
    const std::string final_folder = join(plugins, session_id);
    // Staging and old folders sit beside the final one, so swapping them is a plain rename.
    // Session "s1" in process 42 gives ".s1.42.tmp".
    const std::string staging = join(plugins, "." + session_id + "." + pid + ".tmp");
    const std::string old = join(plugins, "." + session_id + "." + pid + ".old");

    remove_tree(staging);
    if (auto made = make_folder(join(staging, ".cursor-plugin")); !made)
        return std::unexpected(made.error());
    file::PluginManifest manifest;
    manifest.description = "Pemu agent orchestration for Cursor sessions";
    manifest.name = "pemutal";
    manifest.version = "0.1.0";
    if (auto w = write_atomic(join(staging, ".cursor-plugin/plugin.json"), pretty(manifest)); !w) {
        return std::unexpected(w.error());
    }
    const std::string cli_text = platform::utf8::lossy(cli);
    if (mcp) {
        McpLaunch launch = mcp_launch(cli);
        file::McpServer server;
        // The command is env, so the real program moves to the front of the arguments. The list is
        // the server program alone, or the CLI followed by "mcp-stdio".
        std::vector<std::string> args{launch.command};
        args.insert(args.end(), launch.args.begin(), launch.args.end());
        server.args = std::move(args);
        server.command = "/usr/bin/env";
        // The values are written out in the file, so the server does not rely on inheriting them
        // from Cursor.
        server.env = std::map<std::string, std::string>{
            {"PEMUTAL_CLI", cli_text},
            {"PEMUTAL_SESSION_ID", session_id},
            {"PEMUTAL_SOCKET", platform::utf8::lossy(socket_path)},
        };
        server.type = "stdio";
        file::McpFile file;
        file.mcp_servers["pemutal"] = std::move(server);
        if (auto w = write_atomic(join(staging, "mcp.json"), pretty(file)); !w)
            return std::unexpected(w.error());
    }
    if (hooks) {
        // Cursor's hook commands are shell text, so the path is quoted once here and used in both.
        // Unlike the Claude hooks, they contain the path itself and not a variable.
        const std::string quoted = shell_single_quote(cli_text);
        // The variable hides the namespace of the same name, but file::CursorHook below still
        // compiles: before "::" only namespaces and types are considered.
        file::CursorHooks file;
        // The keys are Cursor's event names, while the arguments are the names used for Claude, so
        // the CLI's hook command gets one vocabulary from both agents.
        file.hooks["beforeSubmitPrompt"] = {file::CursorHook{quoted + " hook UserPromptSubmit"}};
        file.hooks["stop"] = {file::CursorHook{quoted + " hook Stop"}};
        if (auto w = write_atomic(join(staging, "hooks/hooks.json"), pretty(file)); !w) {
            return std::unexpected(w.error());
        }
    }
    // Reached only when every requested file was written; an earlier failure returns with the
    // session's current folder unchanged.
    return swap_folder(final_folder, staging, old);
}

}  // namespace pemu::engine::inject
