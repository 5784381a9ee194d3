#pragma once
// The store reads of the periodic refreshes: the titles Codex keeps for the
// conversations of live sessions, and the Cursor conversation (with its
// turn state) behind each live Cursor session. Pure reads over the history
// readers, within their bounds; they hold no lock, so the registry builds
// the requests under its lock, lets go, scans, and applies the results
// under the lock again after checking that each record is still the one
// asked about.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pemu/engine/history/codex_titles.hpp"
#include "pemu/engine/history/cursor.hpp"
#include "pemu/proto/core/wire.hpp"
#include "pemu/proto/session/session_record.hpp"

namespace pemu::engine::history {

struct NativeTitleRefreshRequest {
    std::string session_id;
    std::string cwd;
    std::string conversation_id;
    std::optional<proto::AgentAccountProfile> account_profile;
    proto::AgentKind kind;
    std::optional<std::string> transcript_path;
    friend bool operator==(const NativeTitleRefreshRequest&, const NativeTitleRefreshRequest&) = default;
};

struct NativeTitleRefreshResult {
    NativeTitleRefreshRequest request;
    std::optional<ProviderTitle> title;
};

// One result per request, in order (empty without a home folder); only
// plain Codex requests are looked up, one store read per account home.
std::vector<NativeTitleRefreshResult> scan_native_title_refreshes(
    const std::vector<NativeTitleRefreshRequest>& requests, const std::optional<std::filesystem::path>& home);

struct CursorRefreshRequest {
    std::string session_id;
    std::string cwd;
    std::optional<std::string> agent_session_id;
    std::set<std::string> claimed;  // conversation ids other sessions hold
    proto::DateMillis created_at;
    proto::DateMillis updated_at;
    friend bool operator==(const CursorRefreshRequest&, const CursorRefreshRequest&) = default;
};

enum class CursorTurnState : std::uint8_t { working = 0, turn_ended = 1, unknown = 2 };

struct CursorRefreshResult {
    CursorRefreshRequest request;
    std::optional<CursorConversation> conversation;
    CursorTurnState turn = CursorTurnState::unknown;
    std::uint64_t transcript_size = 0;  // 0 while the turn state is unknown
};

// One result per request, in order (empty without a home folder).
std::vector<CursorRefreshResult> scan_cursor_refreshes(const std::vector<CursorRefreshRequest>& requests,
                                                       const std::optional<std::filesystem::path>& home);

}  // namespace pemu::engine::history
