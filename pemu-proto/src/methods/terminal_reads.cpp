// Descriptions of the read methods' records, and the transcript turn
// projection.

#include "pemu/proto/methods/terminal_reads.hpp"

namespace pemu::proto {

PEMU_RECORD(ReadScreenParams) {
    static const record::RecordDesc d =
        record::Record<ReadScreenParams>("ReadScreenParams")
            .field("sessionID", &ReadScreenParams::session_id)
            .field("unwrap", &ReadScreenParams::unwrap, record::defaulted)
            .field("ansi", &ReadScreenParams::ansi, record::defaulted)
            .field("scrollback", &ReadScreenParams::scrollback, record::defaulted);
    return d;
}

PEMU_RECORD(ReadScreenResult) {
    static const record::RecordDesc d = record::Record<ReadScreenResult>("ReadScreenResult")
                                            .field("text", &ReadScreenResult::text)
                                            .field("cols", &ReadScreenResult::cols)
                                            .field("rows", &ReadScreenResult::rows);
    return d;
}

PEMU_RECORD(SessionTerminalTitleResult) {
    static const record::RecordDesc d =
        record::Record<SessionTerminalTitleResult>("SessionTerminalTitleResult")
            .field("sessionID", &SessionTerminalTitleResult::session_id)
            .field("title", &SessionTerminalTitleResult::title, record::null_when_absent);
    return d;
}

PEMU_RECORD(SessionReadImageParams) {
    static const record::RecordDesc d =
        record::Record<SessionReadImageParams>("SessionReadImageParams")
            .field("sessionID", &SessionReadImageParams::session_id)
            .field("key", &SessionReadImageParams::key)
            .field("offset", &SessionReadImageParams::offset, record::defaulted);
    return d;
}

PEMU_RECORD(ReadTranscriptParams) {
    // A missing second element means no `turns`.
    static const record::RecordDesc d =
        record::Record<ReadTranscriptParams>("ReadTranscriptParams")
            .field("sessionID", &ReadTranscriptParams::session_id)
            .field("turns", &ReadTranscriptParams::turns, record::may_end);
    return d;
}

PEMU_RECORD(TranscriptTurnRecord) {
    static const record::RecordDesc d =
        record::Record<TranscriptTurnRecord>("TranscriptTurnRecord")
            .field("role", &TranscriptTurnRecord::role)
            .field("text", &TranscriptTurnRecord::text)
            .field("turn", &TranscriptTurnRecord::turn, record::may_end);
    return d;
}

PEMU_RECORD(ReadTranscriptResult) {
    // `reason` may be left off an array, which then fails on `turns`.
    static const record::RecordDesc d =
        record::Record<ReadTranscriptResult>("ReadTranscriptResult")
            .field("available", &ReadTranscriptResult::available)
            .field("reason", &ReadTranscriptResult::reason, record::may_end)
            .field("turns", &ReadTranscriptResult::turns);
    return d;
}

TranscriptTurnRecord project_transcript_turn(std::string_view speaker, std::string text) {
    return TranscriptTurnRecord{speaker == "You" ? "user" : "agent", std::move(text), std::nullopt};
}

PEMU_ENUM(SessionDiffBase) {
    static const record::EnumDesc d =
        record::case_enum("SessionDiffBase", {"defaultBranch", "head"});
    return d;
}

PEMU_RECORD(SessionReadDiffParams) {
    static const record::RecordDesc d =
        record::Record<SessionReadDiffParams>("SessionReadDiffParams")
            .field("sessionID", &SessionReadDiffParams::session_id)
            .field("base", &SessionReadDiffParams::base);
    return d;
}

PEMU_RECORD(SessionReadDiffResult) {
    static const record::RecordDesc d =
        record::Record<SessionReadDiffResult>("SessionReadDiffResult")
            .field("patch", &SessionReadDiffResult::patch, base64_bytes::codec())
            .field("repoRoot", &SessionReadDiffResult::repo_root)
            .field("truncated", &SessionReadDiffResult::truncated)
            .field("baseRef", &SessionReadDiffResult::base_ref);
    return d;
}

PEMU_RECORD(ListDirQuery) {
    static const record::RecordDesc d =
        record::Record<ListDirQuery>("ListDirQuery")
            .field("path", &ListDirQuery::path, record::defaulted)
            .field("includeFiles", &ListDirQuery::include_files, record::defaulted)
            .field("prefix", &ListDirQuery::prefix, record::defaulted)
            .field("limit", &ListDirQuery::limit, record::defaulted);
    return d;
}

PEMU_RECORD(SessionListDirParams) {
    static const record::RecordDesc d = record::Record<SessionListDirParams>("SessionListDirParams")
                                            .field("sessionID", &SessionListDirParams::session_id)
                                            .flatten(&SessionListDirParams::query);
    return d;
}

}  // namespace pemu::proto
