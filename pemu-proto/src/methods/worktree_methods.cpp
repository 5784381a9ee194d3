// Descriptions of the worktree, host and project records.

#include "pemu/proto/methods/worktree_methods.hpp"

#include "pemu/record/record.hpp"

namespace pemu::proto {

namespace rec = pemu::record;

namespace {
// One helper for the cursor and the counters, so the `cursor` of a scan request and that of its
// reply keep the same integer form.
const rec::Codec& index_codec() { return rec::int_codec(rec::IntKind::usize); }
}  // namespace

PEMU_RECORD(WorktreeCreateParams) {
    using P = WorktreeCreateParams;
    static const rec::RecordDesc d = rec::Record<P>("WorktreeCreateParams")
                                         .field("repoPath", &P::repo_path)
                                         .field("branch", &P::branch)
                                         .field("base", &P::base);
    return d;
}

PEMU_RECORD(WorktreeListParams) {
    static const rec::RecordDesc d = rec::Record<WorktreeListParams>("WorktreeListParams")
                                         .field("repoPath", &WorktreeListParams::repo_path);
    return d;
}

PEMU_RECORD(WorktreeRemoveParams) {
    using P = WorktreeRemoveParams;
    // `force` is marked required, so a request that forgets it is refused instead of quietly
    // taking a default for a removal.
    static const rec::RecordDesc d = rec::Record<P>("WorktreeRemoveParams")
                                         .field("repoPath", &P::repo_path)
                                         .field("worktreePath", &P::worktree_path)
                                         .field("force", &P::force, rec::required);
    return d;
}

PEMU_RECORD(WorktreeCleanupParams) {
    using P = WorktreeCleanupParams;
    // Unlike WorktreeRemoveParams this request has no `force`; it carries `expectedHead` instead,
    // which is only described here and not compared with anything.
    static const rec::RecordDesc d =
        rec::Record<P>("WorktreeCleanupParams")
            .description("Confirmed Settings cleanup. An older engine rejects the unknown method.")
            .field("repoPath", &P::repo_path)
            .field("worktreePath", &P::worktree_path)
            .field("expectedHead", &P::expected_head);
    return d;
}

PEMU_RECORD(WorktreeScanParams) {
    using P = WorktreeScanParams;
    // A first request can leave out `refresh`, `measureDisk` and `cursor`. On later requests the
    // cursor has to go with the generation it came from: a cursor of 40 handed out for one
    // generation says nothing about position 40 in another.
    static const rec::RecordDesc d =
        rec::Record<P>("WorktreeScanParams")
            .description("Incremental, shared on-demand scan. Cursors belong to one generation.")
            .field("refresh", &P::refresh, rec::defaulted)
            .field("measureDisk", &P::measure_disk, rec::defaulted)
            .field("generation", &P::generation)
            .field("cursor", &P::cursor, index_codec(), rec::defaulted);
    return d;
}

PEMU_RECORD(WorktreeHealth) {
    using H = WorktreeHealth;
    // Five of the six fields are written as null when they have no value, so a peer can tell "not
    // known" from a real zero: an unmeasured size is `"diskBytes": null`, not 0. `prState` has no
    // such rule and must not be assumed to behave like its neighbours.
    static const rec::RecordDesc d =
        rec::Record<H>("WorktreeHealth")
            .field("head", &H::head, rec::null_when_absent)
            .field("diskBytes", &H::disk_bytes, rec::null_when_absent)
            .field("prNumber", &H::pr_number, rec::null_when_absent)
            .field("prUrl", &H::pr_url, rec::null_when_absent)
            .field("prState", &H::pr_state)
            .field("protection", &H::protection, rec::null_when_absent);
    return d;
}

PEMU_RECORD(WorktreeOverviewEntry) {
    using E = WorktreeOverviewEntry;
    static const rec::RecordDesc d = rec::Record<E>("WorktreeOverviewEntry")
                                         .field("path", &E::path)
                                         .field("branch", &E::branch)
                                         .field("projectRoot", &E::project_root)
                                         .field("sessionID", &E::session_id)
                                         .field("sessionStatus", &E::session_status)
                                         .field("dirty", &E::dirty)
                                         .field("merged", &E::merged)
                                         .field("ageDays", &E::age_days)
                                         .field("staleSuggestion", &E::stale_suggestion)
                                         .field("health", &E::health);
    return d;
}

PEMU_RECORD(WorktreeOverviewResult) {
    static const rec::RecordDesc d = rec::Record<WorktreeOverviewResult>("WorktreeOverviewResult")
                                         .field("entries", &WorktreeOverviewResult::entries);
    return d;
}

PEMU_RECORD(WorktreeScanResult) {
    using R = WorktreeScanResult;
    // `cursor`, `total` and `checked` share the usize codec with the request's cursor. `error` is
    // written as null when there is none, so the key is there in successful replies too.
    static const rec::RecordDesc d = rec::Record<R>("WorktreeScanResult")
                                         .field("generation", &R::generation)
                                         .field("cursor", &R::cursor, index_codec())
                                         .field("entries", &R::entries)
                                         .field("total", &R::total, index_codec())
                                         .field("checked", &R::checked, index_codec())
                                         .field("running", &R::running)
                                         .field("hasMore", &R::has_more)
                                         .field("error", &R::error, rec::null_when_absent);
    return d;
}

// These strings are the wire form, including the underscore in `cherry_pick`. They are tied to the
// enumerators by position alone, so reordering one list without the other would swap strategies
// without any error.
PEMU_ENUM(IntegrateStrategy) {
    static const rec::EnumDesc d =
        rec::named_type(rec::case_enum("IntegrateStrategy", {"merge", "squash", "cherry_pick"}));
    return d;
}

PEMU_RECORD(WorktreeIntegrateParams) {
    using P = WorktreeIntegrateParams;
    // `strategy` falls back to its default when it is missing. `message` is last and may be left
    // off, so the array form can stop after the strategy; a new field placed before `message`
    // would shift its position for callers that send arrays.
    static const rec::RecordDesc d =
        rec::Record<P>("WorktreeIntegrateParams")
            .description(
                "Brings a source session's committed branch into the target session's\n"
                "checkout. The target must be clean; conflicts abort and are reported.")
            .field("sourceSessionID", &P::source_session_id)
            .field("targetSessionID", &P::target_session_id)
            .field("strategy", &P::strategy, rec::defaulted)
            .field("message", &P::message, rec::may_end);
    return d;
}

PEMU_RECORD(WorktreeIntegrateResult) {
    using R = WorktreeIntegrateResult;
    // An empty `conflicts` list is not written, and `defaulted` lets the missing key read back as
    // an empty list. Removing either rule alone is not harmless: without `defaulted`, a reply
    // without conflicts could no longer be read.
    static const rec::RecordDesc d =
        rec::Record<R>("WorktreeIntegrateResult")
            .field("integrated", &R::integrated)
            .field("sourceBranch", &R::source_branch)
            .field("targetCwd", &R::target_cwd)
            .field("head", &R::head)
            .field("commits", &R::commits)
            .field("conflicts", &R::conflicts, rec::defaulted | rec::when_non_empty)
            .field("note", &R::note);
    return d;
}

PEMU_RECORD(HostUsageParams) {
    // A single value is still wrapped in a record, so the wire form is an object with a `host` key
    // and not a bare value.
    static const rec::RecordDesc d =
        rec::Record<HostUsageParams>("HostUsageParams").field("host", &HostUsageParams::host);
    return d;
}

PEMU_RECORD(ProjectAddParams) {
    static const rec::RecordDesc d =
        rec::Record<ProjectAddParams>("ProjectAddParams").field("root", &ProjectAddParams::root);
    return d;
}

}  // namespace pemu::proto
