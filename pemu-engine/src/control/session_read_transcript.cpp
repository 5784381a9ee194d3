// session.read_transcript: the last turns of a session's agent conversation,
// read from the agent's own transcript without the registry lock. A
// transcript that cannot be read is an answer, not an error.

#include <algorithm>

#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/session_methods.hpp"
#include "pemu/engine/control/worktree_methods.hpp"
#include "pemu/engine/transcript/transcript.hpp"
#include "pemu/proto/methods/terminal_reads.hpp"

namespace pemu::engine::control {

// Gives either the turns or a sentence saying why there are none, which session_read_transcript
// passes on as the result's reason. The record is checked first, so the file is opened only when
// its path, the conversation id and the home folder are all known.
std::expected<std::vector<proto::TranscriptTurnRecord>, std::string> transcript_turns(
    const proto::SessionRecord& record, const std::optional<std::string>& home) {
    if (record.host) return std::unexpected("remote session transcripts are not readable locally");
    // The agent in the foreground decides the format, ahead of the session's own kind: a "shell"
    // session with "codex" in front is read as "codex".
    const std::string& kind = record.foreground_agent ? record.foreground_agent->id : record.kind.id;
    if (kind != "claude-code" && kind != "codex") {
        return std::unexpected(kind + " sessions have no readable transcript");
    }
    if (!record.transcript_path) return std::unexpected("this session has not reported a transcript yet");
    if (!record.agent_session_id) {
        return std::unexpected("this session has no provider conversation identity yet");
    }
    if (!home) return std::unexpected("HOME is unset");
    auto loaded = transcript::load(*home, *record.transcript_path, kind, *record.agent_session_id,
                                   record.cwd, std::nullopt);
    if (!loaded) return std::unexpected("transcript unavailable: " + loaded.error().message);
    // A load can succeed and still hold something other than turns; that too is answered as
    // unavailable.
    const auto* turns = std::get_if<transcript::Loaded>(&*loaded);
    if (turns == nullptr) return std::unexpected("transcript unavailable");
    std::vector<proto::TranscriptTurnRecord> out;
    out.reserve(turns->turns.size());
    for (const transcript::TranscriptTurn& turn : turns->turns) {
        out.push_back(proto::project_transcript_turn(turn.role, turn.text));
    }
    return out;
}

// Copies the turn from the attention state onto the last entry, so that a reader can match the
// two. Nothing is marked while the agent is working or when the last entry is not the agent's,
// since the state would then not belong to that entry.
void mark_finished_turn(std::vector<proto::TranscriptTurnRecord>& turns,
                        const std::optional<proto::AttentionState>& attention) {
    if (!attention || turns.empty() || attention->working || turns.back().role != "agent") return;
    turns.back().turn = attention->turn;
}

MethodResult session_read_transcript(const HandlerContext& server,
                                     const proto::ReadTranscriptParams& params) {
    auto record = record_for(server.registry(), params.session_id.value);
    if (!record) return std::unexpected(std::move(record.error()));
    // A missing count or 0 becomes 1, and 500 becomes 100, so at least one turn is always wanted.
    const std::size_t wanted = std::clamp<std::uint32_t>(params.turns.value_or(1), 1, 100);
    proto::ReadTranscriptResult result;
    auto turns = transcript_turns(*record, server.environment().home);
    if (!turns) {
        result.reason = std::move(turns.error());
    } else {
        mark_finished_turn(*turns, record->attention_state);
        // Cuts from the front: of 250 turns with 100 wanted, the first 150 go. The last entry
        // survives every cut, so the mark set above is kept.
        if (turns->size() > wanted) turns->erase(turns->begin(), turns->end() - static_cast<std::ptrdiff_t>(wanted));
        result.available = true;
        result.turns = std::move(*turns);
    }
    return encode(result);
}

}  // namespace pemu::engine::control
