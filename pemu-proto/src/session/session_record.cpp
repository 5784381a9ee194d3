// Descriptions of the session record and the records it carries or keys:
// the schedule run, the persistence capability, the title source and the
// completed-run key.

#include "pemu/proto/session/session_record.hpp"

#include "pemu/json/writer.hpp"

namespace pemu::proto {

namespace rec = pemu::record;

namespace {

// A JSON integer within signed 64 bits; 0 to 7 name their case, any other
// integer is `unknown`, written back as -1.
class TitleSourceCodec final : public rec::TypedCodec<TitleSource> {
  public:
    // The three readers differ only in their input form. Each reads a signed 64-bit integer first
    // and then maps it through title_source_from_integer, so the range rule lives in one place.
    // When the integer read fails, out is left untouched and the error comes from the integer
    // codec.
    bool read_text(json::TextReader& r, TitleSource& out, json::Error& err) const override {
        std::int64_t v = 0;
        if (!integer().read_text_raw(r, &v, err)) return false;
        out = title_source_from_integer(v);
        return true;
    }
    bool read_value(const json::Value& in, TitleSource& out, json::Error& err) const override {
        std::int64_t v = 0;
        if (!integer().read_value_raw(in, &v, err)) return false;
        out = title_source_from_integer(v);
        return true;
    }
    bool read_content(const json::Content& in, TitleSource& out, json::Error& err) const override {
        std::int64_t v = 0;
        if (!integer().read_content_raw(in, &v, err)) return false;
        out = title_source_from_integer(v);
        return true;
    }
    // Writes the enumerator's own number, so those numbers are part of the stored format and must
    // not be reassigned. A source read as 9 has already become unknown, and the 9 is not kept for
    // writing.
    void write(json::Writer& w, const TitleSource& in) const override {
        w.i64(static_cast<std::int64_t>(in));
    }
    // The schema is that of a plain 64-bit integer. It does not narrow the range to 0 to 7, which
    // agrees with readers that accept any other integer as unknown.
    json::Value schema(rec::SchemaBuilder& b) const override { return integer().schema(b); }

  private:
    // The raw calls above are handed the address of a std::int64_t. The kind chosen here and the
    // type of those locals must change together.
    static const rec::Codec& integer() { return rec::int_codec(rec::IntKind::i64); }
};

}  // namespace

PEMU_CODEC(TitleSource) {
    static const TitleSourceCodec c;
    return c;
}

// The names stand without their enumerators, so they pair up by position and must follow the order
// of the enum. No fallback case is given here, unlike the string enumerations of the session
// status.
PEMU_ENUM(PersistenceCapability) {
    static const rec::EnumDesc d = rec::case_enum(
        "PersistenceCapability", {"native-detach", "user-supervisor", "non-persistent"});
    return d;
}

// The two flags at the end are defaulted, so a positional array may stop after "dueAt"; the first
// three slots are needed.
PEMU_RECORD(ScheduledRunInfo) {
    using S = ScheduledRunInfo;
    static const rec::RecordDesc d = rec::Record<S>("ScheduledRunInfo")
                                         .field("scheduleId", &S::schedule_id)
                                         .field("title", &S::title)
                                         .field("dueAt", &S::due_at)
                                         .field("wakeMac", &S::wake_mac, rec::defaulted)
                                         .field("wokeMac", &S::woke_mac, rec::defaulted);
    return d;
}

// The only record in this group that refuses unknown members: a key with an extra member fails to
// read. Adding a field to it therefore makes new keys unreadable to a reader that still has the
// old list.
PEMU_RECORD(CompletedRunKey) {
    using K = CompletedRunKey;
    static const rec::RecordDesc d = rec::Record<K>("CompletedRunKey")
                                         .field("sessionId", &K::session_id)
                                         .field("recordCreatedAt", &K::record_created_at)
                                         .field("child", &K::child)
                                         .field("epochOffset", &K::epoch_offset)
                                         .refuse_unknown();
    return d;
}

// Optional fields marked `may_end` may be left off the end of a positional
// array (only the trailing run from "foregroundProgram" on ever can be);
// every other optional needs its slot, null allowed.
PEMU_RECORD(SessionRecord) {
    using S = SessionRecord;
    // The first two fields carry may_end yet come before required ones, so a positional array
    // still needs their slots. Counting from one, "foregroundAgent" is slot 34 and "forkedFrom"
    // slot 43: an array may hold 34 to 43 items. A new field belongs at the end and needs may_end
    // too; without it, the nine optional slots before it could no longer be left off, and shorter
    // arrays would stop reading.
    static const rec::RecordDesc d =
        rec::Record<S>("SessionRecord")
            .field("attentionState", &S::attention_state, rec::may_end)
            .field("accountProfile", &S::account_profile, rec::may_end)
            .field("id", &S::id)
            .field("kind", &S::kind)
            .field("cwd", &S::cwd)
            .field("projectID", &S::project_id)
            .field("worktreePath", &S::worktree_path)
            .field("gitBranch", &S::git_branch)
            .field("title", &S::title)
            .field("titleSource", &S::title_source)
            .field("originatingPrompt", &S::originating_prompt, rec::may_end)
            .field("agentSessionID", &S::agent_session_id)
            .field("transcriptPath", &S::transcript_path)
            .field("status", &S::status)
            .field("statusEvidence", &S::status_evidence, rec::may_end)
            .field("needsInput", &S::needs_input)
            .field("resumability", &S::resumability)
            .field("capabilities", &S::capabilities, rec::may_end)
            .field("parent", &S::parent)
            .field("createdAt", &S::created_at)
            .field("updatedAt", &S::updated_at)
            .field("lastTurnCompletedAt", &S::last_turn_completed_at)
            .field("lastSeenAt", &S::last_seen_at)
            .field("pinned", &S::pinned)
            .field("archivedAt", &S::archived_at)
            .field("host", &S::host)
            .field("remotePersistence", &S::remote_persistence)
            .field("remoteConnection", &S::remote_connection, rec::may_end)
            .field("hibernation", &S::hibernation)
            .field("memoryBytes", &S::memory_bytes)
            .field("artifacts", &S::artifacts)
            .field("pullRequests", &S::pull_requests)
            .field("listeningPorts", &S::listening_ports)
            .field("foregroundAgent", &S::foreground_agent)
            .field("foregroundProgram", &S::foreground_program, rec::may_end)
            .field("terminalCwd", &S::terminal_cwd, rec::may_end)
            .field("agentWorkspace", &S::agent_workspace, rec::may_end)
            .field("noteId", &S::note_id, rec::may_end)
            .field("foregroundPorts", &S::foreground_ports, rec::may_end)
            .field("terminalProgress", &S::terminal_progress, rec::may_end)
            .field("scheduledRun", &S::scheduled_run, rec::may_end)
            .field("commandRun", &S::command_run, rec::may_end)
            .field("forkedFrom", &S::forked_from, rec::may_end);
    return d;
}

// Reads the array through the codec for a vector of records, so each record follows the
// description above. The caller gets either a vector or an error, never some records along with an
// error.
std::expected<std::vector<SessionRecord>, json::Error> read_session_records(
    const json::Value& array) {
    return rec::read_value<std::vector<SessionRecord>>(array);
}

}  // namespace pemu::proto
