#pragma once

// What makes an agent program talk back to the engine: the hook and MCP files
// in the injection folder, the Codex overrides, the per-session Cursor
// plugin, and the launch arguments that point the program at them. The files
// name the session only through environment variables (PEMUTAL_CLI,
// PEMUTAL_SESSION_ID, PEMUTAL_SOCKET, PEMUTAL_MCP_TOKEN), so one copy serves
// every session and no secret is ever written to disk.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/engine/agent/descriptor.hpp"
#include "pemu/platform/error.hpp"

namespace pemu::engine::inject {

struct InjectionConfig {
    std::string folder;  // `inject` under the application-support root
    std::string cli;     // the `pemutal` the hooks and the MCP launch run
};

struct InjectionSession {
    std::optional<std::string> session_id;
    std::string socket_path;
};

struct McpLaunch {
    std::string command;
    std::vector<std::string> args;
    friend bool operator==(const McpLaunch&, const McpLaunch&) = default;
};

struct InjectionArgs {
    std::vector<std::string> args;
    // An argument points at the HTTP endpoint: the caller must put the
    // session's bearer token into PEMUTAL_MCP_TOKEN.
    bool uses_mcp_token = false;
};

platform::Result<void> write_claude_hooks_file(const std::string& folder);
platform::Result<void> write_claude_mcp_file(const std::string& folder, const std::string& cli);
platform::Result<void> write_claude_mcp_http_file(const std::string& folder,
                                                  const std::string& endpoint_url);
// The plugin folder's path.
platform::Result<std::string> write_claude_skills_plugin(const std::string& folder);
platform::Result<std::string> write_cursor_plugin(const std::string& folder, const std::string& cli,
                                                  const std::string& session_id,
                                                  const std::string& socket_path, bool mcp,
                                                  bool hooks);

// Never fails: what cannot be done is left out.
InjectionArgs injection_args_full(const agent::InjectionSpec& spec, const std::string& folder,
                                  const std::string& cli, const InjectionSession& session,
                                  const std::optional<std::string>& endpoint_url);

// The stdio MCP server: `pemutal-mcp` beside the tool when it is executable,
// else the tool itself with "mcp-stdio".
McpLaunch mcp_launch(const std::string& cli);

// Parent folders 0700, then the file 0600 through a temporary sibling named
// like the file with the extension "tmp".
platform::Result<void> write_atomic(const std::string& path, std::string_view bytes);

// A TOML basic string, control characters escaped (the tab stays raw).
std::string toml_string(std::string_view text);
std::string shell_single_quote(std::string_view text);

// The folder name Claude Code keeps a project's transcripts under: every
// character but an ASCII letter or digit becomes "-".
std::string claude_project_slug(std::string_view folder);
std::string claude_transcript_path(const std::string& home, std::string_view cwd,
                                   std::string_view conversation_id);

// A random version-4 UUID, lower-case 8-4-4-4-12; fails with "random" when
// the system's random source does.
platform::Result<std::string> uuid_v4();

}  // namespace pemu::engine::inject
