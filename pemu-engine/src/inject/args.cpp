// Launch arguments that point an agent at the injection files, and the small
// text forms the agents' own formats need.

#include <cstdio>

#include "inject/swap.hpp"
#include "pemu/engine/agent/launch.hpp"
#include "pemu/engine/inject/inject.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/hex.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/platform/uuid.hpp"

namespace pemu::engine::inject {

namespace {

bool exists(const std::string& path) { return platform::files::facts_following(path).has_value(); }

}  // namespace

// Returns the text with its surrounding quotes, ready to stand as a value in a TOML override.
std::string toml_string(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (char c : text) {
        // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up would compare as
        // negative and be escaped as control characters.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                // TOML allows a raw tab in a basic string, so it needs no escape.
                out.push_back(c);
                break;
            default:
                // TOML forbids the other control characters raw in a basic
                // string; the agent would reject the whole override.
                if (u < 0x20 || u == 0x7F) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04X", u);
                    out += escaped;
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string shell_single_quote(std::string_view text) { return agent::shell_quote(text); }

// Replaces every character other than an ASCII letter or digit with one dash, so "/Users/x/my.app"
// becomes "-Users-x-my-app". The mapping cannot be reversed: "/a/b" and "/a-b" give the same slug.
std::string claude_project_slug(std::string_view folder) {
    std::string out;
    out.reserve(folder.size());
    std::size_t at = 0;
    while (at < folder.size()) {
        const auto d = platform::utf8::decode(folder, at);
        const bool alnum =
            d.kind == platform::utf8::Decoded::Valid && d.scalar < 0x80 &&
            ((d.scalar >= 'a' && d.scalar <= 'z') || (d.scalar >= 'A' && d.scalar <= 'Z') ||
             (d.scalar >= '0' && d.scalar <= '9'));
        out.push_back(alnum ? static_cast<char>(d.scalar) : '-');
        // Always advances by at least one byte, so the loop ends even if a decode reports no
        // length.
        at += d.length == 0 ? 1 : d.length;
    }
    return out;
}

// Only builds the path; whether the transcript exists is for the caller to check.
std::string claude_transcript_path(const std::string& home, std::string_view cwd,
                                   std::string_view conversation_id) {
    return join(join(join(home, ".claude/projects"), claude_project_slug(cwd)),
                std::string(conversation_id) + ".jsonl");
}

platform::Result<std::string> uuid_v4() { return platform::uuid_v4(); }

// Builds flag and value pairs for the parts the spec asks for. The Claude files must have been
// written to the folder beforehand, since a missing one just drops its flag. The Cursor plugin, in
// contrast, is written to disk during this call.
InjectionArgs injection_args_full(const agent::InjectionSpec& spec, const std::string& folder,
                                  const std::string& cli, const InjectionSession& session,
                                  const std::optional<std::string>& endpoint_url) {
    InjectionArgs out;
    auto add = [&](std::string_view flag, const std::string& value) {
        out.args.emplace_back(flag);
        out.args.push_back(platform::utf8::lossy(value));
    };
    const std::string cli_text = platform::utf8::lossy(cli);

    if (spec.claude_hooks) {
        const std::string hooks = join(folder, "claude-hooks.json");
        if (exists(hooks)) add("--settings", hooks);
    }
    if (spec.claude_mcp) {
        const std::string http = join(folder, "claude-mcp-http.json");
        const std::string stdio = join(folder, "claude-mcp.json");
        std::optional<std::string> chosen;
        // HTTP needs both an endpoint and its file; otherwise the stdio file is used if present.
        // The token flag is set because the HTTP file refers to PEMUTAL_MCP_TOKEN, which the
        // agent's environment then has to supply.
        if (endpoint_url && exists(http)) {
            chosen = http;
            out.uses_mcp_token = true;
        } else if (exists(stdio)) {
            chosen = stdio;
        }
        if (chosen) {
            add("--mcp-config", *chosen);
            // The skills plugin goes along only with an MCP configuration, and its manifest is the
            // proof that the folder is there.
            const std::string plugin = join(folder, "claude-skills-plugin");
            if (exists(join(plugin, ".claude-plugin/plugin.json"))) add("--plugin-dir", plugin);
        }
    }
    if (spec.codex_notify) {
        // For a CLI at /opt/pemu the value reads notify=["/opt/pemu", "notify"].
        add("-c", "notify=[" + toml_string(cli_text) + ", " + toml_string("notify") + "]");
    }
    if (spec.codex_mcp) {
        if (endpoint_url) {
            // Passes the name of the token variable, not the token, which would otherwise show in
            // the process arguments.
            add("-c", "mcp_servers.pemutal.url=" + toml_string(*endpoint_url));
            add("-c",
                "mcp_servers.pemutal.bearer_token_env_var=" + toml_string("PEMUTAL_MCP_TOKEN"));
            out.uses_mcp_token = true;
        } else {
            // Without an endpoint the agent starts the server itself. The argument list is written
            // even when empty, as [].
            const McpLaunch launch = mcp_launch(cli);
            add("-c", "mcp_servers.pemutal.command=" + toml_string(launch.command));
            std::string args = "mcp_servers.pemutal.args=[";
            for (std::size_t i = 0; i < launch.args.size(); ++i) {
                if (i > 0) args.push_back(',');
                args += toml_string(launch.args[i]);
            }
            args.push_back(']');
            add("-c", args);
            // The session id and the socket are passed together or not at all.
            if (session.session_id) {
                add("-c", "mcp_servers.pemutal.env={PEMUTAL_SESSION_ID=" +
                              toml_string(*session.session_id) + ", PEMUTAL_SOCKET=" +
                              toml_string(platform::utf8::lossy(session.socket_path)) + "}");
            }
        }
    }
    // The plugin folder is named after the session, so there is none without a session id. A
    // failed write leaves the flag out, and the launch arguments are still returned.
    if ((spec.cursor_mcp || spec.cursor_hooks) && session.session_id) {
        if (auto plugin = write_cursor_plugin(folder, cli, *session.session_id, session.socket_path,
                                              spec.cursor_mcp, spec.cursor_hooks)) {
            add("--plugin-dir", *plugin);
        }
    }
    return out;
}

}  // namespace pemu::engine::inject
