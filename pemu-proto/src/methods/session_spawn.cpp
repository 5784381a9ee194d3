// The spawn parameters' description: field order is the text writer's and
// the positional form's.

#include "pemu/proto/methods/session_spawn.hpp"

#include "pemu/record/record.hpp"

namespace pemu::proto {

namespace rec = pemu::record;

// Because order counts, new fields belong at the end. The tail from `startDirectory` to `keepOpen`
// carries `rec::may_end` throughout, and an addition there should follow suit. `accountProfileId`
// and `worktreeBase` have the option too, although fields without it come after them, so the
// option by itself does not mark where the tail begins.
PEMU_RECORD(SessionSpawnParams) {
    using P = SessionSpawnParams;
    // Each `describe` belongs to the field right above it, so the two move as a pair. Rules that
    // join several fields, such as `noteId` going with kind `note` or `keepOpen` needing a
    // command, exist here only as text. This description does not enforce them, so a change to
    // such a rule has to be made in the code that acts on the spawn as well as in the wording.
    static const rec::RecordDesc d =
        rec::Record<P>("SessionSpawnParams")
            .field("accountProfileId", &P::account_profile_id, rec::may_end)
            .describe("None uses the target's configured default; an empty id uses the CLI environment.")
            .field("kind", &P::kind)
            .field("cwd", &P::cwd)
            .field("newWorktree", &P::new_worktree)
            .field("worktreeBranch", &P::worktree_branch)
            .field("worktreeBase", &P::worktree_base, rec::may_end)
            .describe("Explicit starting ref for a new worktree. Absent preserves HEAD semantics.")
            .field("title", &P::title)
            .field("initialPrompt", &P::initial_prompt)
            .field("parent", &P::parent)
            .field("initialCols", &P::initial_cols)
            .field("initialRows", &P::initial_rows)
            .field("host", &P::host)
            .describe("`HostEntry.id` from `hosts.json` — spawn through the remote PTY Holder\n"
                      "transport instead of locally. Absent means local.")
            .field("sameRepoAs", &P::same_repo_as)
            .describe("Repo-preserving spawn: open in the checkout of the SAME repository as\n"
                      "this session (matched by origin URL) on the target host. Falls back to\n"
                      "`cwd` / the host's defaultCwd when the repo isn't cloned there.")
            .field("startDirectory", &P::start_directory, rec::may_end)
            .describe("Where a local terminal's shell starts, when that is not `cwd`: the\n"
                      "directory another terminal had `cd`'d to. `cwd` still decides the\n"
                      "Session's project, so following a terminal into a subdirectory does\n"
                      "not open a new project. Ignored for Agents and remote hosts.")
            .field("noteId", &P::note_id, rec::may_end)
            .describe("For kind `note`: adopt this existing notes file instead of creating\n"
                      "one. Idempotent per note id: the note's live Session is returned when\n"
                      "it already has one. The file keeps its id and created date.")
            .field("appearance", &P::appearance, rec::may_end)
            .describe("Whether the window the Session opens in is light or dark. An Agent's\n"
                      "first-run \"pick a text style\" question is answered from this, since\n"
                      "Pemu's terminal cannot report its background color itself. Absent\n"
                      "leaves that question to the user.")
            .field("argv", &P::argv, rec::may_end)
            .describe("What a binary-free kind (a `shell` terminal) runs instead of the login\n"
                      "shell: one structured argv, exec'd directly in the PTY, never joined\n"
                      "into a shell command. The Engine validates it before any side effect.\n"
                      "Absent keeps the manifest's launch.")
            .field("keepOpen", &P::keep_open, rec::may_end)
            .describe("For a command (an `argv`, or a `generic` kind's command line): keep its\n"
                      "tab after any exit, a clean one included. Without it a command's tab\n"
                      "closes on success and stays when it failed or was killed within\n"
                      "[`QUICK_EXIT_MILLIS`]. Rejected for Agents and login shells,\n"
                      "whose tabs already outlive their programs.");
    return d;
}

// Keeps the two identifiers beside the spawn, under keys of their own, instead of mixing them into
// its fields. All three fields are without options.
PEMU_RECORD(SessionSpawnTrackedParams) {
    using P = SessionSpawnTrackedParams;
    // `refuse_unknown` is asked for on this outer record, so a key other than these three is
    // turned down, for instance a misspelt `operationID`. SessionSpawnParams makes no such call,
    // so the strictness here should not be taken as a promise about the keys inside `spawn`.
    static const rec::RecordDesc d = rec::Record<P>("SessionSpawnTrackedParams")
                                         .field("senderID", &P::sender_id)
                                         .field("operationID", &P::operation_id)
                                         .field("spawn", &P::spawn)
                                         .refuse_unknown();
    return d;
}

}  // namespace pemu::proto
