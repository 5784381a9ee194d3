#pragma once
// Parameters and answers of the read methods: the screen as text, the
// history as text and as cells, the find bar's capture, image chunks, the
// terminal's title, transcripts, diffs and directory listings. Byte members
// travel as Base64 (base64_bytes.hpp); cells, images and listing entries are
// the wire codecs' types.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/proto/core/wire.hpp"
#include "pemu/proto/methods/base64_bytes.hpp"
#include "pemu/record/record.hpp"
#include "pemu/wire/grid.hpp"
#include "pemu/wire/inline_image.hpp"
#include "pemu/wire/list_dir.hpp"

namespace pemu::proto {

// `session.read_screen`; the flags are the screen export's options.
struct ReadScreenParams {
    SessionId session_id;
    bool unwrap = false;
    bool ansi = false;
    bool scrollback = false;
    // Paging, so that no answer outgrows a frame: from a stable row (history
    // origin plus retained row) one page of lines, or only the last lines.
    std::optional<std::uint64_t> from_row;
    std::optional<std::uint64_t> last_lines;

    friend bool operator==(const ReadScreenParams&, const ReadScreenParams&) = default;
};
PEMU_RECORD(ReadScreenParams);

struct ReadScreenResult {
    std::string text;  // lines joined by line feeds, none at the end
    std::int64_t cols = 0;
    std::int64_t rows = 0;
    // A paged read: the stable row of its first line and, unless it reached
    // the last row, where the next page starts.
    std::optional<std::uint64_t> first_row;
    std::optional<std::uint64_t> next_row;

    friend bool operator==(const ReadScreenResult&, const ReadScreenResult&) = default;
};
PEMU_RECORD(ReadScreenResult);

// `session.read_scrollback`: history and screen as text lines, or only the
// last `lastLines` of them.
struct ReadScrollbackParams {
    SessionId session_id;
    std::optional<std::uint64_t> last_lines;

    friend bool operator==(const ReadScrollbackParams&, const ReadScrollbackParams&) = default;
};
PEMU_RECORD(ReadScrollbackParams);

// `session.read_scrollback`: history and screen as text lines.
struct ReadScrollbackResult {
    // [first column, column after] of the cell a character came from.
    using CellSpan = std::array<std::uint16_t, 2>;

    std::vector<std::string> lines;  // trailing blanks removed
    // One span per character, only for the lines whose characters do not
    // sit one per column (wide and combining characters); an object keyed by
    // the line index in decimal on the wire.
    std::map<std::uint64_t, std::vector<CellSpan>> text_cells;
    std::int64_t first_row = 0;
    std::int64_t visible_start_row = 0;
    std::int64_t cols = 0;
    std::int64_t rows = 0;
    std::uint64_t content_seq = 0;
    bool is_alt_screen = false;

    friend bool operator==(const ReadScrollbackResult&, const ReadScrollbackResult&) = default;
};
PEMU_RECORD(ReadScrollbackResult);

// `session.read_scrollback_cells`: a window of rows with their cells.
struct ReadScrollbackCellsParams {
    SessionId session_id;
    std::int64_t first_row = 0;
    std::int64_t max_rows = 0;
    bool styles = false;  // the caller decodes style spans in row metadata

    friend bool operator==(const ReadScrollbackCellsParams&,
                           const ReadScrollbackCellsParams&) = default;
};
PEMU_RECORD(ReadScrollbackCellsParams);

// The rows of a window in the grid-row encoding. Also the `cells` of a find
// capture, and the result of the remote side's scrollback response, which
// carries it as compact text and reads it back from text.
struct ReadScrollbackCellsResult {
    std::vector<RowMetadata> metadata;  // of the rows in `payload`
    base64_bytes::Bytes payload;
    std::int64_t first_row = 0;
    std::int64_t row_count = 0;
    std::int64_t total_rows = 0;
    std::int64_t live_start_row = 0;
    std::int64_t cols = 0;
    std::uint64_t content_seq = 0;

    friend bool operator==(const ReadScrollbackCellsResult&,
                           const ReadScrollbackCellsResult&) = default;
};
PEMU_RECORD(ReadScrollbackCellsResult);

// `session.capture_find`: screen and history captured for searching. Its
// session key is spelled `sessionId`, unlike the other answers.
struct CaptureFindResult {
    std::string owner;
    std::uint64_t capture_revision = 0;
    SessionId session_id;
    bool is_alt_screen = false;
    std::uint64_t visible_rows = 0;
    bool partial = false;
    ReadScrollbackCellsResult cells;
    std::optional<std::int64_t> history_origin;  // when known

    friend bool operator==(const CaptureFindResult&, const CaptureFindResult&) = default;
};
PEMU_RECORD(CaptureFindResult);

// `session.terminal_title`: `title` is written as null when there is none.
struct SessionTerminalTitleResult {
    SessionId session_id;
    std::optional<std::string> title;

    friend bool operator==(const SessionTerminalTitleResult&,
                           const SessionTerminalTitleResult&) = default;
};
PEMU_RECORD(SessionTerminalTitleResult);

// `session.read_image`: one chunk of an inline image, from `offset`.
struct SessionReadImageParams {
    SessionId session_id;
    std::string key;
    std::uint64_t offset = 0;

    friend bool operator==(const SessionReadImageParams&, const SessionReadImageParams&) = default;
};
PEMU_RECORD(SessionReadImageParams);

// `session.read_transcript`: the method clamps `turns` to 1..100 (absent
// or 0 meaning 1); the reader does not.
struct ReadTranscriptParams {
    SessionId session_id;
    std::optional<std::uint32_t> turns;

    friend bool operator==(const ReadTranscriptParams&, const ReadTranscriptParams&) = default;
};
PEMU_RECORD(ReadTranscriptParams);

// One chunk of an inline image; `compressed` is written only when true.
struct SessionReadImageResult {
    InlineImageFormat format = InlineImageFormat::png;
    bool compressed = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t total = 0;   // the image's size in bytes
    std::uint64_t offset = 0;  // where this chunk starts
    base64_bytes::Bytes data;

    friend bool operator==(const SessionReadImageResult&, const SessionReadImageResult&) = default;
};
PEMU_RECORD(SessionReadImageResult);

struct TranscriptTurnRecord {
    std::string role;  // "user" or "agent"
    std::string text;
    std::optional<std::uint64_t> turn;  // the agent's finished turn, on the last record only

    friend bool operator==(const TranscriptTurnRecord&, const TranscriptTurnRecord&) = default;
};
PEMU_RECORD(TranscriptTurnRecord);

// One turn of the engine's transcript as clients see it: the speaker "You"
// (exactly) is the user, any other speaker the agent.
TranscriptTurnRecord project_transcript_turn(std::string_view speaker, std::string text);

struct ReadTranscriptResult {
    bool available = false;
    std::optional<std::string> reason;        // why not, when unavailable
    std::vector<TranscriptTurnRecord> turns;  // oldest first

    friend bool operator==(const ReadTranscriptResult&, const ReadTranscriptResult&) = default;
};
PEMU_RECORD(ReadTranscriptResult);

// What a diff is taken against.
enum class SessionDiffBase : std::uint8_t { default_branch, head };
PEMU_ENUM(SessionDiffBase);

// `session.read_diff`: no `base` means the default branch (older clients).
struct SessionReadDiffParams {
    SessionId session_id;
    std::optional<SessionDiffBase> base;

    SessionDiffBase base_or_default() const {
        return base.value_or(SessionDiffBase::default_branch);
    }
    friend bool operator==(const SessionReadDiffParams&, const SessionReadDiffParams&) = default;
};
PEMU_RECORD(SessionReadDiffParams);

struct SessionReadDiffResult {
    base64_bytes::Bytes patch;  // git's bytes, which need not be UTF-8
    std::string repo_root;
    bool truncated = false;
    std::optional<std::string> base_ref;

    friend bool operator==(const SessionReadDiffResult&, const SessionReadDiffResult&) = default;
};
PEMU_RECORD(SessionReadDiffResult);

// What `session.list_dir` lists, taken like a shell argument by the method:
// empty is the process's working directory, "~/…" the account's home.
struct ListDirQuery {
    std::string path;
    bool include_files = false;
    std::string prefix;
    std::uint32_t limit = 2000;

    friend bool operator==(const ListDirQuery&, const ListDirQuery&) = default;
};
PEMU_RECORD(ListDirQuery);

// `sessionID` with the query's keys beside it; an object only.
struct SessionListDirParams {
    SessionId session_id;
    ListDirQuery query;

    friend bool operator==(const SessionListDirParams&, const SessionListDirParams&) = default;
};
PEMU_RECORD(SessionListDirParams);

// `session.list_dir`'s answer: the session and, for a remote session, its
// host, then the listing's members at the same level.
struct SessionListDirResult {
    SessionId session_id;
    std::optional<std::string> host;
    std::string cwd;   // the working directory of the session's process
    std::string path;  // the directory that was listed
    std::vector<ListDirEntry> entries;
    bool truncated = false;  // entries were left out because of `limit`
    std::optional<ListDirFailure> failure;

    friend bool operator==(const SessionListDirResult&, const SessionListDirResult&) = default;
};
PEMU_RECORD(SessionListDirResult);

}  // namespace pemu::proto
