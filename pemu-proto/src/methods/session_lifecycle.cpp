// Descriptions of the lifecycle records other than the spawn parameters.

#include "pemu/proto/methods/session_lifecycle.hpp"

#include "pemu/record/record.hpp"

namespace pemu::proto {

namespace rec = pemu::record;

PEMU_RECORD(SessionForkParams) {
    static const rec::RecordDesc d = rec::Record<SessionForkParams>("SessionForkParams")
                                         .field("sessionID", &SessionForkParams::session_id)
                                         .field("parent", &SessionForkParams::parent, rec::may_end);
    return d;
}

PEMU_RECORD(SessionMigrateParams) {
    static const rec::RecordDesc d = rec::Record<SessionMigrateParams>("SessionMigrateParams")
                                         .field("sessionID", &SessionMigrateParams::session_id)
                                         .field("targetHost", &SessionMigrateParams::target_host);
    return d;
}

PEMU_RECORD(SessionMigrateResult) {
    static const rec::RecordDesc d =
        rec::Record<SessionMigrateResult>("SessionMigrateResult")
            .field("session", &SessionMigrateResult::session)
            .field("transcriptMigrated", &SessionMigrateResult::transcript_migrated)
            .field("warning", &SessionMigrateResult::warning);
    return d;
}

PEMU_ENUM(RenameAuthor) {
    static const rec::EnumDesc d = rec::named_type(rec::case_enum("RenameAuthor", {"agent", "agentForUser"}));
    return d;
}

PEMU_RECORD(SessionRenameParams) {
    static const rec::RecordDesc d = rec::Record<SessionRenameParams>("SessionRenameParams")
                                         .field("sessionID", &SessionRenameParams::session_id)
                                         .field("title", &SessionRenameParams::title)
                                         .field("by", &SessionRenameParams::by, rec::may_end);
    return d;
}

PEMU_RECORD(AgentRenameResult) {
    static const rec::RecordDesc d = rec::Record<AgentRenameResult>("AgentRenameResult")
                                         .field("applied", &AgentRenameResult::applied)
                                         .field("title", &AgentRenameResult::title)
                                         .field("reason", &AgentRenameResult::reason);
    return d;
}

PEMU_RECORD(SessionReparentWorktreeParams) {
    using P = SessionReparentWorktreeParams;
    static const rec::RecordDesc d = rec::Record<P>("SessionReparentWorktreeParams")
                                         .field("sessionID", &P::session_id)
                                         .field("projectRoot", &P::project_root)
                                         .field("worktreePath", &P::worktree_path);
    return d;
}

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

PEMU_RECORD(SessionReconnectResult) {
    using R = SessionReconnectResult;
    static const rec::RecordDesc d =
        rec::Record<R>("SessionReconnectResult")
            .field("session", &R::session)
            .field("started", &R::started)
            .field("uncertainInputDiscarded", &R::uncertain_input_discarded);
    return d;
}

PEMU_RECORD(ContinueAccountParams) {
    static const rec::RecordDesc d =
        rec::Record<ContinueAccountParams>("ContinueAccountParams")
            .field("sessionID", &ContinueAccountParams::session_id)
            .field("accountProfileId", &ContinueAccountParams::account_profile_id);
    return d;
}

}  // namespace pemu::proto
