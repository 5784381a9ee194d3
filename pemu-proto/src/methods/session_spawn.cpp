// The spawn parameters' description: field order is the text writer's and
// the positional form's.

#include "pemu/proto/methods/session_spawn.hpp"

#include "pemu/record/record.hpp"

namespace pemu::proto {

namespace rec = pemu::record;

PEMU_RECORD(SessionSpawnParams) {
    using P = SessionSpawnParams;
    static const rec::RecordDesc d =
        rec::Record<P>("SessionSpawnParams")
            .field("accountProfileId", &P::account_profile_id, rec::may_end)
            .field("kind", &P::kind)
            .field("cwd", &P::cwd)
            .field("newWorktree", &P::new_worktree)
            .field("worktreeBranch", &P::worktree_branch)
            .field("worktreeBase", &P::worktree_base, rec::may_end)
            .field("title", &P::title)
            .field("initialPrompt", &P::initial_prompt)
            .field("parent", &P::parent)
            .field("initialCols", &P::initial_cols)
            .field("initialRows", &P::initial_rows)
            .field("host", &P::host)
            .field("sameRepoAs", &P::same_repo_as)
            .field("startDirectory", &P::start_directory, rec::may_end)
            .field("noteId", &P::note_id, rec::may_end)
            .field("appearance", &P::appearance, rec::may_end)
            .field("argv", &P::argv, rec::may_end)
            .field("keepOpen", &P::keep_open, rec::may_end);
    return d;
}

PEMU_RECORD(SessionSpawnTrackedParams) {
    using P = SessionSpawnTrackedParams;
    static const rec::RecordDesc d = rec::Record<P>("SessionSpawnTrackedParams")
                                         .field("senderID", &P::sender_id)
                                         .field("operationID", &P::operation_id)
                                         .field("spawn", &P::spawn)
                                         .refuse_unknown();
    return d;
}

}  // namespace pemu::proto
