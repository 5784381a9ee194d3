#pragma once
// Parameters and answers of the read methods that need no terminal wire
// types: the screen as text, the terminal's title, image chunk requests,
// transcripts, diffs and directory listing requests. Byte members travel as
// Base64 (base64_bytes.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/proto/core/wire.hpp"
#include "pemu/proto/methods/base64_bytes.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {

// `session.read_screen`; the flags are the screen export's options.
struct ReadScreenParams {
    SessionId session_id;
    bool unwrap = false;
    bool ansi = false;
    bool scrollback = false;

    friend bool operator==(const ReadScreenParams&, const ReadScreenParams&) = default;
};
PEMU_RECORD(ReadScreenParams);

struct ReadScreenResult {
    std::string text;  // lines joined by line feeds, none at the end
    std::int64_t cols = 0;
    std::int64_t rows = 0;

    friend bool operator==(const ReadScreenResult&, const ReadScreenResult&) = default;
};
PEMU_RECORD(ReadScreenResult);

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

}  // namespace pemu::proto
