/*
 * Describes the agent descriptor, its nested blocks and its enums to the record layer, which ties
 * the written keys to the C++ members. Each function builds its description in a local static on
 * the first call and returns that same one afterwards. The key strings belong to the data format:
 * a member can be renamed freely, but changing a string changes which written descriptors are
 * understood. The order of the fields counts as well, because records also have a positional form.
 */
#include "pemu/engine/agent/descriptor.hpp"

#include "pemu/record/describe.hpp"

namespace pemu::engine::agent {

using record::defaulted;

// The words are listed without their enumerators, so only their order links them to the cases of
// the enum; reorder both together.
PEMU_ENUM(StatusAuthority) {
    static const record::EnumDesc d =
        record::case_enum("StatusAuthority", {"hooks", "screen", "process"});
    return d;
}

// The words choose what strip() in conversation.cpp removes: "none" the token alone, "any" the
// token and whatever follows, "nonoption" the follower only if it is empty or does not start with
// "-".
PEMU_ENUM(StripValue) {
    static const record::EnumDesc d = record::case_enum("StripValue", {"none", "any", "nonoption"});
    return d;
}

// Every key but the two named required ones may be missing, in the object
// form and at the end of the positional form; keys that say "or null" are
// optionals, whose null reads as absent, while null for a list, a flag, the
// injection or the environment fails the block.
PEMU_RECORD(InjectionSpec) {
    // In the positional form a value is known by its place, so a new key belongs at the end; put
    // in the middle, it would shift the values behind it.
    static const record::RecordDesc d =
        record::Record<InjectionSpec>("InjectionSpec")
            .field("claudeHooks", &InjectionSpec::claude_hooks, defaulted)
            .field("claudeMCP", &InjectionSpec::claude_mcp, defaulted)
            .field("codexNotify", &InjectionSpec::codex_notify, defaulted)
            .field("codexMCP", &InjectionSpec::codex_mcp, defaulted)
            .field("cursorMCP", &InjectionSpec::cursor_mcp, defaulted)
            .field("cursorHooks", &InjectionSpec::cursor_hooks, defaulted);
    return d;
}

// The style is not checked against a list of words here. legacy_resume_args acts on "flag" and
// "sessionIDFlag" and gives no arguments for another word, nor for a block without a token.
PEMU_RECORD(ResumeSpec) {
    static const record::RecordDesc d = record::Record<ResumeSpec>("ResumeSpec")
                                            .field("style", &ResumeSpec::style)
                                            .field("token", &ResumeSpec::token, defaulted);
    return d;
}

// A block with both lists missing can be read but yields no plan from command_args. With only the
// latest arguments present, they serve a request with a known id as well.
PEMU_RECORD(ConversationCommandSpec) {
    static const record::RecordDesc d =
        record::Record<ConversationCommandSpec>("ConversationCommandSpec")
            .field("exactArgs", &ConversationCommandSpec::exact_args, defaulted)
            .field("latestArgs", &ConversationCommandSpec::latest_args, defaulted);
    return d;
}

// The token is required because an entry has nothing to match without it. The value may be left
// out, and the member then keeps its default.
PEMU_RECORD(ConversationStripSpec) {
    static const record::RecordDesc d =
        record::Record<ConversationStripSpec>("ConversationStripSpec")
            .field("token", &ConversationStripSpec::token)
            .field("value", &ConversationStripSpec::value, defaulted);
    return d;
}

// Once this block is present, conversation_plan no longer uses the older resume block. The parts
// fail differently when missing: without resume or fork that request has no plan, while without
// fresh arguments a fresh start still gets one, made of the stripped launch arguments.
PEMU_RECORD(ConversationSpec) {
    static const record::RecordDesc d =
        record::Record<ConversationSpec>("ConversationSpec")
            .field("freshArgs", &ConversationSpec::fresh_args, defaulted)
            .field("resume", &ConversationSpec::resume, defaulted)
            .field("fork", &ConversationSpec::fork, defaulted)
            .field("stripArgs", &ConversationSpec::strip_args, defaulted);
    return d;
}

PEMU_RECORD(ApproveSpec) {
    static const record::RecordDesc d = record::Record<ApproveSpec>("ApproveSpec")
                                            .field("text", &ApproveSpec::text, defaulted)
                                            .field("submit", &ApproveSpec::submit, defaulted);
    return d;
}

PEMU_RECORD(SetupSpec) {
    static const record::RecordDesc d =
        record::Record<SetupSpec>("SetupSpec")
            .field("url", &SetupSpec::url, defaulted)
            .field("installHint", &SetupSpec::install_hint, defaulted)
            .field("signInHint", &SetupSpec::sign_in_hint, defaulted)
            .field("installCommand", &SetupSpec::install_command, defaulted)
            .field("installRequirement", &SetupSpec::install_requirement, defaulted);
    return d;
}

PEMU_RECORD(ProgramStatusSpec) {
    static const record::RecordDesc d =
        record::Record<ProgramStatusSpec>("ProgramStatusSpec")
            .field("app", &ProgramStatusSpec::app, defaulted)
            .field("idleEndsTurn", &ProgramStatusSpec::idle_ends_turn, defaulted);
    return d;
}

// Even an empty block can be read, since no key is required here. The checks come at use: without
// a binary, spawn_spec and remote_spawn_spec return nothing. Some keys work together: the
// environment entries are applied after the scrub prefixes, so a descriptor can set a name it
// scrubs, and the session id flag counts for stripping old arguments even when a conversation
// block exists.
PEMU_RECORD(AgentDescriptor) {
    static const record::RecordDesc d =
        record::Record<AgentDescriptor>("AgentDescriptor")
            .field("displayName", &AgentDescriptor::display_name, defaulted)
            .field("shortLabel", &AgentDescriptor::short_label, defaulted)
            .field("aliases", &AgentDescriptor::aliases, defaulted)
            .field("firstClass", &AgentDescriptor::first_class, defaulted)
            .field("catalogOrder", &AgentDescriptor::catalog_order, defaulted)
            .field("statusAuthority", &AgentDescriptor::status_authority, defaulted)
            .field("binary", &AgentDescriptor::binary, defaulted)
            .field("returnToLoginShell", &AgentDescriptor::return_to_login_shell, defaulted)
            .field("relaunchNotice", &AgentDescriptor::relaunch_notice, defaulted)
            .field("sessionIDFlag", &AgentDescriptor::session_id_flag, defaulted)
            .field("spawnArgs", &AgentDescriptor::spawn_args, defaulted)
            .field("injection", &AgentDescriptor::injection, defaulted)
            .field("resume", &AgentDescriptor::resume, defaulted)
            .field("conversation", &AgentDescriptor::conversation, defaulted)
            .field("env", &AgentDescriptor::env, defaulted)
            .field("envScrubPrefixes", &AgentDescriptor::env_scrub_prefixes, defaulted)
            .field("approve", &AgentDescriptor::approve, defaulted)
            .field("setup", &AgentDescriptor::setup, defaulted)
            .field("programStatus", &AgentDescriptor::program_status, defaulted);
    return d;
}

}  // namespace pemu::engine::agent
