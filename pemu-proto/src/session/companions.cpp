// Descriptions of the session record's companion records.

#include "pemu/proto/session/companions.hpp"

namespace pemu::proto {

namespace rec = pemu::record;

// The order of the field calls is the slot order of a positional array, here and in the records
// below, so a field inserted in the middle shifts the ones after it. The quoted names are the keys
// on the wire; renaming a C++ member leaves them alone.
PEMU_RECORD(HibernationInfo) {
    using H = HibernationInfo;
    // Built on the first call and shared by later ones, as in each record below.
    static const rec::RecordDesc d =
        rec::Record<H>("HibernationInfo")
            .field("since", &H::since)
            .field("reason", &H::reason)
            .field("treePids", &H::tree_pids)
            .field("treeStartTimes", &H::tree_start_times, int_keyed_map(), rec::may_end);
    return d;
}

// Both fields may be left off a positional array. To set "ranMs" there, the "keepOpen" slot before
// it has to be filled as well.
PEMU_RECORD(CommandRun) {
    static const rec::RecordDesc d =
        rec::Record<CommandRun>("CommandRun")
            .field("keepOpen", &CommandRun::keep_open, rec::defaulted | rec::when_true)
            .field("ranMs", &CommandRun::ran_ms, rec::may_end);
    return d;
}

// No field here carries a flag, so a positional array needs all five slots, the three booleans
// included.
PEMU_RECORD(WorktreeInfo) {
    using W = WorktreeInfo;
    static const rec::RecordDesc d = rec::Record<W>("WorktreeInfo")
                                         .field("path", &W::path)
                                         .field("branch", &W::branch)
                                         .field("isBare", &W::is_bare)
                                         .field("isDetached", &W::is_detached)
                                         .field("isPrunable", &W::is_prunable);
    return d;
}

// Two plain slots, port first: [3000, "node"] is the positional form.
PEMU_RECORD(PortInfo) {
    static const rec::RecordDesc d = rec::Record<PortInfo>("PortInfo")
                                         .field("port", &PortInfo::port)
                                         .field("processName", &PortInfo::process_name);
    return d;
}

PEMU_RECORD(AgentPlace) {
    static const rec::RecordDesc d = rec::Record<AgentPlace>("AgentPlace")
                                         .field("path", &AgentPlace::path)
                                         .field("at", &AgentPlace::at);
    return d;
}

// Either field may be left off the end of a positional array. "edits" is the second slot, so an
// array that carries it must also give "cwd" its place.
PEMU_RECORD(AgentWorkspace) {
    static const rec::RecordDesc d =
        rec::Record<AgentWorkspace>("AgentWorkspace")
            .field("cwd", &AgentWorkspace::cwd, rec::may_end)
            .field("edits", &AgentWorkspace::edits, rec::defaulted | rec::when_non_empty);
    return d;
}

// "fork" is defaulted but sits second, ahead of four fields without a flag. A positional array
// therefore still needs its slot; the default can only help where members are found by key.
PEMU_RECORD(SessionCapabilities) {
    using C = SessionCapabilities;
    static const rec::RecordDesc d = rec::Record<C>("SessionCapabilities")
                                         .field("resume", &C::resume)
                                         .field("fork", &C::fork, rec::defaulted)
                                         .field("archive", &C::archive)
                                         .field("sendText", &C::send_text)
                                         .field("quickApprove", &C::quick_approve)
                                         .field("reliableCompletion", &C::reliable_completion);
    return d;
}

PEMU_RECORD(SessionArtifact) {
    using A = SessionArtifact;
    static const rec::RecordDesc d = rec::Record<A>("SessionArtifact")
                                         .field("kind", &A::kind)
                                         .field("url", &A::url)
                                         .field("firstSeenAt", &A::first_seen_at);
    return d;
}

// The key spellings are not uniform: "sessionID" and "projectID" end in capitals, "agentId" does
// not. Keep them exactly so, since they are what stored and sent entries use. Only "host", the
// last slot, may be left off a positional array.
PEMU_RECORD(ActivityEntry) {
    using A = ActivityEntry;
    static const rec::RecordDesc d = rec::Record<A>("ActivityEntry")
                                         .field("id", &A::id)
                                         .field("sessionID", &A::session_id)
                                         .field("kind", &A::kind)
                                         .field("at", &A::at)
                                         .field("title", &A::title)
                                         .field("agentId", &A::agent_id)
                                         .field("projectID", &A::project_id)
                                         .field("cwd", &A::cwd)
                                         .field("host", &A::host, rec::may_end);
    return d;
}

}  // namespace pemu::proto
