// Descriptions of the read methods' records, and the transcript turn
// projection.

#include "pemu/proto/methods/terminal_reads.hpp"

namespace pemu::proto {

// Built on the first call and initialised once even if threads race, so the returned reference
// stays good until the program exits. The quoted names are the wire spelling: a C++ member can be
// renamed freely, but changing a string changes what peers must send.
PEMU_RECORD(ReadScreenParams) {
    // Five of the six fields are marked defaulted, so a request that names only the session can be
    // read, with the others at their default values.
    static const record::RecordDesc d =
        record::Record<ReadScreenParams>("ReadScreenParams")
            .field("sessionID", &ReadScreenParams::session_id)
            .field("unwrap", &ReadScreenParams::unwrap, record::defaulted)
            .field("ansi", &ReadScreenParams::ansi, record::defaulted)
            .field("scrollback", &ReadScreenParams::scrollback, record::defaulted)
            .field("fromRow", &ReadScreenParams::from_row, record::defaulted)
            .field("lastLines", &ReadScreenParams::last_lines, record::defaulted);
    return d;
}

PEMU_RECORD(ReadScreenResult) {
    // The two row numbers are defaulted, so a reply that lacks them can still be read.
    static const record::RecordDesc d = record::Record<ReadScreenResult>("ReadScreenResult")
                                            .field("text", &ReadScreenResult::text)
                                            .field("cols", &ReadScreenResult::cols)
                                            .field("rows", &ReadScreenResult::rows)
                                            .field("firstRow", &ReadScreenResult::first_row, record::defaulted)
                                            .field("nextRow", &ReadScreenResult::next_row, record::defaulted);
    return d;
}

PEMU_RECORD(ReadScrollbackParams) {
    static const record::RecordDesc d = record::Record<ReadScrollbackParams>("ReadScrollbackParams")
                                            .field("sessionID", &ReadScrollbackParams::session_id)
                                            .field("lastLines", &ReadScrollbackParams::last_lines, record::defaulted);
    return d;
}

PEMU_RECORD(ReadScrollbackResult) {
    using R = ReadScrollbackResult;
    // JSON object keys are strings, so the integer-keyed `textCells` map needs a codec that turns
    // keys into usize numbers and back. Its two rules belong together: an empty map is left out
    // when writing, so reading has to accept the missing key.
    static const record::RecordDesc d =
        record::Record<R>("ReadScrollbackResult")
            .field("lines", &R::lines)
            .field("textCells", &R::text_cells,
                   record::int_map_codec<decltype(R::text_cells), record::IntKind::usize>(),
                   record::defaulted | record::when_non_empty)
            .field("firstRow", &R::first_row)
            .field("visibleStartRow", &R::visible_start_row)
            .field("cols", &R::cols)
            .field("rows", &R::rows)
            .field("contentSeq", &R::content_seq)
            .field("isAltScreen", &R::is_alt_screen);
    return d;
}

PEMU_RECORD(ReadScrollbackCellsParams) {
    using P = ReadScrollbackCellsParams;
    // `.describe` belongs to the field just before it, while `.description` covers the whole
    // record. A field inserted between `styles` and its text would take the text over.
    static const record::RecordDesc d = record::Record<P>("ReadScrollbackCellsParams")
                                            .field("sessionID", &P::session_id)
                                            .field("firstRow", &P::first_row)
                                            .field("maxRows", &P::max_rows)
                                            .field("styles", &P::styles, record::defaulted)
                                            .describe("The caller decodes `terminal-styles-v1` decoration spans in row\n"
                                                      "metadata; an older caller rejects them and omits this.");
    return d;
}

PEMU_RECORD(ReadScrollbackCellsResult) {
    using R = ReadScrollbackCellsResult;
    // JSON strings cannot hold arbitrary bytes, so `payload` travels as base64, which turns every
    // 3 bytes into 4 characters: 3,000 bytes become 4,000 characters. Allow for that growth when
    // sizing replies.
    static const record::RecordDesc d =
        record::Record<R>("ReadScrollbackCellsResult")
            .field("metadata", &R::metadata, record::defaulted | record::when_non_empty)
            .field("payload", &R::payload, base64_bytes::codec())
            .field("firstRow", &R::first_row)
            .field("rowCount", &R::row_count)
            .field("totalRows", &R::total_rows)
            .field("liveStartRow", &R::live_start_row)
            .field("cols", &R::cols)
            .field("contentSeq", &R::content_seq);
    return d;
}

PEMU_RECORD(CaptureFindResult) {
    using R = CaptureFindResult;
    // The key here is `sessionId`, not the `sessionID` used by the other records in this group.
    // Both spellings are part of the wire format, so they must not be made alike.
    static const record::RecordDesc d =
        record::Record<R>("CaptureFindResult")
            .field("owner", &R::owner)
            .field("captureRevision", &R::capture_revision)
            .field("sessionId", &R::session_id)
            .field("isAltScreen", &R::is_alt_screen)
            .field("visibleRows", &R::visible_rows, record::int_codec(record::IntKind::usize))
            .field("partial", &R::partial)
            .field("cells", &R::cells)
            .field("historyOrigin", &R::history_origin);
    return d;
}

PEMU_RECORD(SessionReadImageResult) {
    using R = SessionReadImageResult;
    // `compressed` is written only when true and is defaulted on reading, so a missing key stands
    // for uncompressed data.
    static const record::RecordDesc d =
        record::Record<R>("SessionReadImageResult")
            .field("format", &R::format)
            .field("compressed", &R::compressed, record::defaulted | record::when_true)
            .field("width", &R::width)
            .field("height", &R::height)
            .field("total", &R::total)
            .field("offset", &R::offset)
            .field("data", &R::data, base64_bytes::codec());
    return d;
}

PEMU_RECORD(SessionTerminalTitleResult) {
    // A session without a title is written with `"title": null` instead of losing the key, and a
    // missing key reads the same way.
    static const record::RecordDesc d =
        record::Record<SessionTerminalTitleResult>("SessionTerminalTitleResult")
            .field("sessionID", &SessionTerminalTitleResult::session_id)
            .field("title", &SessionTerminalTitleResult::title, record::null_when_absent);
    return d;
}

PEMU_RECORD(SessionReadImageParams) {
    // Leaving out `offset` gives its default; the description text belongs to `key`, so it has to
    // stay ahead of `offset`.
    static const record::RecordDesc d =
        record::Record<SessionReadImageParams>("SessionReadImageParams")
            .field("sessionID", &SessionReadImageParams::session_id)
            .field("key", &SessionReadImageParams::key)
            .describe("The key of an [`ImageAnchor`].")
            .field("offset", &SessionReadImageParams::offset, record::defaulted);
    return d;
}

// The fields can also arrive as an array and are then matched by position, so the order of the
// `.field` calls is part of the format: `["s1", 20]` gives the session and then the turns, and
// `["s1"]` may stop early because of `may_end`. The range in the `turns` text is documentation;
// this description does not apply it.
PEMU_RECORD(ReadTranscriptParams) {
    // A missing second element means no `turns`.
    static const record::RecordDesc d =
        record::Record<ReadTranscriptParams>("ReadTranscriptParams")
            .description("Bounded projection of a local Agent transcript: text turns only, never\n"
                         "tool payloads. `available` is false for kinds or hosts without one.")
            .field("sessionID", &ReadTranscriptParams::session_id)
            .field("turns", &ReadTranscriptParams::turns, record::may_end)
            .describe("Most recent turns to return; the Engine clamps it to 1–100.");
    return d;
}

PEMU_RECORD(TranscriptTurnRecord) {
    // `turn` comes last and may be left off, so a two-element array of role and text is complete.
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

// Only the exact speaker "You" becomes `user`; "you", an empty string or any other label becomes
// `agent`. The text is taken by value and moved into the record, and `turn` is left unset.
TranscriptTurnRecord project_transcript_turn(std::string_view speaker, std::string text) {
    return TranscriptTurnRecord{speaker == "You" ? "user" : "agent", std::move(text), std::nullopt};
}

// The names are passed without their enumerators, so position is the only link between them. A new
// name must go at the same place as its enumerator.
PEMU_ENUM(SessionDiffBase) {
    static const record::EnumDesc d =
        record::named_type(record::case_enum("SessionDiffBase", {"defaultBranch", "head"}));
    return d;
}

PEMU_RECORD(SessionReadDiffParams) {
    static const record::RecordDesc d =
        record::Record<SessionReadDiffParams>("SessionReadDiffParams")
            .field("sessionID", &SessionReadDiffParams::session_id)
            .field("base", &SessionReadDiffParams::base)
            .describe("Missing for older clients, and therefore defaults to the repository's\n"
                      "primary branch rather than only the worktree delta from HEAD.");
    return d;
}

PEMU_RECORD(SessionReadDiffResult) {
    // A patch may hold bytes that are not valid UTF-8, which JSON text must be, so it is sent as
    // base64.
    static const record::RecordDesc d =
        record::Record<SessionReadDiffResult>("SessionReadDiffResult")
            .field("patch", &SessionReadDiffResult::patch, base64_bytes::codec())
            .field("repoRoot", &SessionReadDiffResult::repo_root)
            .field("truncated", &SessionReadDiffResult::truncated)
            .field("baseRef", &SessionReadDiffResult::base_ref);
    return d;
}

PEMU_RECORD(ListDirQuery) {
    // All four fields are defaulted, so an empty object is a readable query.
    // `.no_schema_default()` applies to `prefix`, the field before it. The path rules in the text
    // are for callers; nothing here expands `~` or joins paths.
    static const record::RecordDesc d =
        record::Record<ListDirQuery>("ListDirQuery")
            .description(
                "What to list for `session.list_dir`: like a shell argument, empty is the\n"
                "child's working directory, `~/…` the account home, relative paths are\n"
                "joined to the working directory.")
            .field("path", &ListDirQuery::path, record::defaulted)
            .field("includeFiles", &ListDirQuery::include_files, record::defaulted)
            .field("prefix", &ListDirQuery::prefix, record::defaulted)
            .no_schema_default()
            .field("limit", &ListDirQuery::limit, record::defaulted);
    return d;
}

PEMU_RECORD(SessionListDirParams) {
    // Flattening puts the query's keys beside `sessionID` in one object, as in `{"sessionID":
    // "s1", "path": "src", "limit": 50}`, with no nested `query`. A field added to ListDirQuery
    // must therefore not reuse the name `sessionID`.
    static const record::RecordDesc d = record::Record<SessionListDirParams>("SessionListDirParams")
                                            .field("sessionID", &SessionListDirParams::session_id)
                                            .flatten(&SessionListDirParams::query);
    return d;
}

PEMU_RECORD(SessionListDirResult) {
    using R = SessionListDirResult;
    static const record::RecordDesc d = record::Record<R>("SessionListDirResult")
                                            .field("sessionID", &R::session_id)
                                            .field("host", &R::host)
                                            .field("cwd", &R::cwd)
                                            .field("path", &R::path)
                                            .field("entries", &R::entries)
                                            .field("truncated", &R::truncated)
                                            .field("failure", &R::failure);
    return d;
}

}  // namespace pemu::proto
