// Descriptions of the lifecycle records other than the spawn parameters.

#include "pemu/proto/methods/session_lifecycle.hpp"

#include "pemu/record/record.hpp"
#include "pemu/record/schema.hpp"

namespace pemu::proto {

namespace rec = pemu::record;

// The quoted key and the member pointer are independent: renaming the C++ member leaves the key
// `sessionID` as it is, while editing the text changes what the other side must send.
PEMU_RECORD(SessionForkParams) {
    // A function-local static is initialised on the first call, exactly once even when threads
    // race for it, so the chain of calls does not run again later. The other descriptions here are
    // built in the same way.
    static const rec::RecordDesc d = rec::Record<SessionForkParams>("SessionForkParams")
                                         .description("Forks a conversation. `parent` defaults to the source session; an\n"
                                                      "orchestrator passes itself so the fork joins its own lineage.")
                                         .field("sessionID", &SessionForkParams::session_id)
                                         .field("parent", &SessionForkParams::parent, rec::may_end);
    return d;
}

// Two kinds of text meet in this chain. `description` speaks of the whole record, although it
// stands after the first field here, while `describe` explains the field added just before it.
// When `targetHost` moves, its `describe` must move along with it.
PEMU_RECORD(SessionMigrateParams) {
    static const rec::RecordDesc d = rec::Record<SessionMigrateParams>("SessionMigrateParams")
                                         .field("sessionID", &SessionMigrateParams::session_id)
                                         .description(
                                             "`session.migrate`: one-click handoff of a live Claude session between local\n"
                                             "and a remote host, preserving conversation context (`claude --resume`) and\n"
                                             "code state — committed work by push + hard-sync of the target checkout,\n"
                                             "uncommitted work re-applied to the target tree as uncommitted state, so a\n"
                                             "session round-trips losslessly and origin only ever sees real commits.")
                                         .field("targetHost", &SessionMigrateParams::target_host)
                                         .describe("Target `HostEntry.id`; absent ⇒ migrate back to local.");
    return d;
}

// None of the three fields carries an option, in contrast to the optional tail that some of the
// parameter records have.
PEMU_RECORD(SessionMigrateResult) {
    static const rec::RecordDesc d =
        rec::Record<SessionMigrateResult>("SessionMigrateResult")
            .field("session", &SessionMigrateResult::session)
            .field("transcriptMigrated", &SessionMigrateResult::transcript_migrated)
            .field("warning", &SessionMigrateResult::warning);
    return d;
}

// The user has no name in this enum. A rename by the user is expressed by leaving out `by` in
// SessionRenameParams, so these two names cover only renames that come through an Agent.
PEMU_ENUM(RenameAuthor) {
    static const rec::EnumDesc d = rec::named_type(rec::case_enum("RenameAuthor", {"agent", "agentForUser"}));
    // The texts are attached by a call whose result is kept in a static, so it happens once. It
    // needs `d` and must stay below it. Each key repeats a name passed to `case_enum`, so a
    // renamed case has to change in both lists.
    static const bool texts = rec::enum_texts(
        d, {"Who asked for a [`SessionRenameParams`] rename besides the user.",
            {{"agent", "The session's own Agent naming it after its task. Refused over a\n"
                       "name the user or Pemu gave, and while the setting is off."},
             {"agentForUser", "The Agent passing on a name the user asked it for: lands like an\n"
                              "explicit name, so later Agent names never replace it."}}});
    (void)texts;
    // The cast to void above only keeps the compiler from warning about an unused variable;
    // `texts` exists for the effect of its initialiser.
    return d;
}

// `by` stands last and is the one field with `rec::may_end`, since older clients send a rename
// without it. A new required field placed after it would break that arrangement.
PEMU_RECORD(SessionRenameParams) {
    static const rec::RecordDesc d = rec::Record<SessionRenameParams>("SessionRenameParams")
                                         .field("sessionID", &SessionRenameParams::session_id)
                                         .field("title", &SessionRenameParams::title)
                                         .field("by", &SessionRenameParams::by, rec::may_end)
                                         .describe("Who is naming the session. Absent is the user (every older client),\n"
                                                   "whose name always lands and is never replaced by an Agent.");
    return d;
}

// Tells the outcome through `applied` rather than through an error alone, which fits the rule in
// RenameAuthor that an Agent's own rename can be refused.
PEMU_RECORD(AgentRenameResult) {
    static const rec::RecordDesc d = rec::Record<AgentRenameResult>("AgentRenameResult")
                                         .field("applied", &AgentRenameResult::applied)
                                         .field("title", &AgentRenameResult::title)
                                         .field("reason", &AgentRenameResult::reason);
    return d;
}

// The alias only shortens the member pointers; the name given to the record is still the full
// text.
PEMU_RECORD(SessionReparentWorktreeParams) {
    using P = SessionReparentWorktreeParams;
    static const rec::RecordDesc d = rec::Record<P>("SessionReparentWorktreeParams")
                                         .field("sessionID", &P::session_id)
                                         .field("projectRoot", &P::project_root)
                                         .field("worktreePath", &P::worktree_path);
    return d;
}

// The order of these calls is the order of the fields, so inserting one in the middle shifts every
// field after it, while adding at the end leaves the earlier positions alone.
PEMU_RECORD(HistoryEntry) {
    static const rec::RecordDesc d = rec::Record<HistoryEntry>("HistoryEntry")
                                         .field("id", &HistoryEntry::id)
                                         .field("kind", &HistoryEntry::kind)
                                         .field("cwd", &HistoryEntry::cwd)
                                         .field("title", &HistoryEntry::title)
                                         .field("transcriptPath", &HistoryEntry::transcript_path)
                                         .field("lastActiveAt", &HistoryEntry::last_active_at)
                                         .field("createdAt", &HistoryEntry::created_at)
                                         .field("cwdExists", &HistoryEntry::cwd_exists);
    return d;
}

// `entry` has no option and `initialPrompt` may be left off, so a history entry by itself is
// enough to ask for a resume.
PEMU_RECORD(ResumeFromHistoryParams) {
    using P = ResumeFromHistoryParams;
    static const rec::RecordDesc d = rec::Record<P>("ResumeFromHistoryParams")
                                         .field("entry", &P::entry)
                                         .field("initialPrompt", &P::initial_prompt, rec::may_end);
    return d;
}

PEMU_RECORD(SessionHistoryResult) {
    static const rec::RecordDesc d = rec::Record<SessionHistoryResult>("SessionHistoryResult")
                                         .field("entries", &SessionHistoryResult::entries);
    return d;
}

// Separates firm answers from a missing one: `discarded` says that nothing arrived, `unknown` says
// that nobody can tell. If ten bytes were in doubt and the first four arrived, the answer is
// `partlyDelivered`; with all ten it is `delivered`, with none `discarded`.
PEMU_ENUM(UncertainInput) {
    static const rec::EnumDesc d = rec::named_type(
        rec::case_enum("UncertainInput", {"delivered", "partlyDelivered", "discarded", "unknown"}));
    static const bool texts = rec::enum_texts(
        d, {"What became of input that a cut channel left in doubt, as the session's Holder counted it.",
            {{"delivered", "All of it reached the program on the host."},
             {"partlyDelivered", "Its first part reached the program; the rest never will."},
             {"discarded", "None of it reached the program, and none of it will."},
             {"unknown", "The host could not say; it was not sent again."}}});
    (void)texts;
    return d;
}

// Reports doubtful input under two keys, `uncertainInputDiscarded` and the finer `uncertainInput`.
// Only the second has `rec::may_end`, so a reader has to cope with its absence. The options on
// `inputLineCleared` are flags joined with `|`, and both apply to that one field.
PEMU_RECORD(SessionReconnectResult) {
    using R = SessionReconnectResult;
    static const rec::RecordDesc d =
        rec::Record<R>("SessionReconnectResult")
            .field("session", &R::session)
            .field("started", &R::started)
            .field("uncertainInputDiscarded", &R::uncertain_input_discarded)
            .field("uncertainInput", &R::uncertain_input, rec::may_end)
            .field("inputLineCleared", &R::input_line_cleared, rec::defaulted | rec::when_true);
    return d;
}

// The two keys end differently, `sessionID` but `accountProfileId`. SessionSpawnParams spells the
// account key in the same way, so evening out the spelling would change the key itself.
PEMU_RECORD(ContinueAccountParams) {
    static const rec::RecordDesc d =
        rec::Record<ContinueAccountParams>("ContinueAccountParams")
            .field("sessionID", &ContinueAccountParams::session_id)
            .field("accountProfileId", &ContinueAccountParams::account_profile_id);
    return d;
}

}  // namespace pemu::proto
