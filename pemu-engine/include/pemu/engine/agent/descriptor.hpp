#pragma once

// The agent block of a manifest: how the engine starts an agent's program,
// continues and forks its conversations, which integration files it takes
// and which signal source decides its status. Read when the manifests load;
// read-only afterwards (a launch takes its own copy).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pemu/platform/system_tools.hpp"
#include "pemu/pty/pty.hpp"
#include "pemu/record/record.hpp"

namespace pemu::engine::agent {

using platform::EnvPairs;

enum class StatusAuthority : std::uint8_t { hooks, screen, process };
PEMU_ENUM(StatusAuthority);

enum class StripValue : std::uint8_t { none, any, nonoption };
PEMU_ENUM(StripValue);

struct InjectionSpec {
    bool claude_hooks = false;
    bool claude_mcp = false;
    bool codex_notify = false;
    bool codex_mcp = false;
    bool cursor_mcp = false;
    bool cursor_hooks = false;
    friend bool operator==(const InjectionSpec&, const InjectionSpec&) = default;
};
PEMU_RECORD(InjectionSpec);

struct ResumeSpec {
    std::string style;
    std::optional<std::string> token;
    friend bool operator==(const ResumeSpec&, const ResumeSpec&) = default;
};
PEMU_RECORD(ResumeSpec);

struct ConversationCommandSpec {
    std::vector<std::string> exact_args;
    std::vector<std::string> latest_args;
    friend bool operator==(const ConversationCommandSpec&,
                           const ConversationCommandSpec&) = default;
};
PEMU_RECORD(ConversationCommandSpec);

struct ConversationStripSpec {
    std::string token;
    StripValue value = StripValue::none;
    friend bool operator==(const ConversationStripSpec&, const ConversationStripSpec&) = default;
};
PEMU_RECORD(ConversationStripSpec);

struct ConversationSpec {
    std::vector<std::string> fresh_args;
    std::optional<ConversationCommandSpec> resume;
    std::optional<ConversationCommandSpec> fork;
    std::vector<ConversationStripSpec> strip_args;
    friend bool operator==(const ConversationSpec&, const ConversationSpec&) = default;
};
PEMU_RECORD(ConversationSpec);

struct ApproveSpec {
    std::optional<std::string> text;
    bool submit = false;
    friend bool operator==(const ApproveSpec&, const ApproveSpec&) = default;
};
PEMU_RECORD(ApproveSpec);

struct SetupSpec {
    std::optional<std::string> url;
    std::optional<std::string> install_hint;
    std::optional<std::string> sign_in_hint;
    std::optional<std::string> install_command;
    std::optional<std::string> install_requirement;
    friend bool operator==(const SetupSpec&, const SetupSpec&) = default;
};
PEMU_RECORD(SetupSpec);

struct ProgramStatusSpec {
    std::optional<std::string> app;
    bool idle_ends_turn = false;
    friend bool operator==(const ProgramStatusSpec&, const ProgramStatusSpec&) = default;
};
PEMU_RECORD(ProgramStatusSpec);

enum class ConversationKind : std::uint8_t { fresh, resume, fork };

// What a launch asks of the agent's conversations. `conversation_id` is the
// minted id of a fresh conversation, or the conversation to resume or copy
// (none: the most recent one).
struct ConversationLaunch {
    ConversationKind kind = ConversationKind::fresh;
    std::optional<std::string> conversation_id;
    std::optional<std::string> session_dir;
};

struct ConversationPlan {
    std::vector<std::string> args;
    // Never known for a fork: the agent names the copy itself.
    std::optional<std::string> conversation_id;
    friend bool operator==(const ConversationPlan&, const ConversationPlan&) = default;
};

// The default value is what an empty object reads to; an agent whose
// manifest has no agent block launches with it. A plain value: a launch
// copies it out of the shared manifests and works on the copy.
struct AgentDescriptor {
    std::optional<std::string> display_name;
    std::optional<std::string> short_label;
    std::vector<std::string> aliases;
    bool first_class = false;
    std::optional<std::uint16_t> catalog_order;
    std::optional<StatusAuthority> status_authority;
    std::optional<std::string> binary;
    bool return_to_login_shell = false;
    std::optional<std::string> relaunch_notice;
    std::optional<std::string> session_id_flag;
    std::vector<std::string> spawn_args;
    InjectionSpec injection;
    std::optional<ResumeSpec> resume;
    std::optional<ConversationSpec> conversation;
    std::map<std::string, std::string> env;
    std::vector<std::string> env_scrub_prefixes;
    std::optional<ApproveSpec> approve;
    std::optional<SetupSpec> setup;
    std::optional<ProgramStatusSpec> program_status;
    friend bool operator==(const AgentDescriptor&, const AgentDescriptor&) = default;

    // The launch on this machine: `args` follow the program and are already
    // planned. None exactly when there is no "binary".
    std::optional<pty::PtySpec> spawn_spec(const std::string& cwd, const EnvPairs& base_env,
                                           const std::vector<std::string>& args) const;
    // The launch on a remote host: no PATH search and no login-shell wrapper;
    // the remote side resolves the program.
    std::optional<pty::PtySpec> remote_spawn_spec(const std::string& cwd, const EnvPairs& base_env,
                                                  const std::vector<std::string>& args) const;

    // The launch arguments with every option the conversation arguments set
    // removed, then the conversation arguments. None: the agent cannot do
    // what the request asks.
    std::optional<ConversationPlan> conversation_plan(const std::vector<std::string>& launch_args,
                                                      const ConversationLaunch& request) const;
    // The engine chooses the id of a new conversation itself.
    bool mints_conversation_id() const;
    // The arguments of the older "resume" block.
    std::optional<std::vector<std::string>> legacy_resume_args(
        const std::optional<std::string>& conversation_id) const;
    // The "stripArgs" of the "conversation" block, in order.
    std::vector<std::pair<std::string, StripValue>> strip_conversation_args() const;
};
PEMU_RECORD(AgentDescriptor);

// Placeholders are replaced only as whole elements; none when a placeholder
// in the template has no value.
std::optional<std::vector<std::string>> render_tokens(
    const std::vector<std::string>& tmpl, const std::optional<std::string>& id,
    const std::optional<std::string>& new_id, const std::optional<std::string>& session_dir);

}  // namespace pemu::engine::agent
