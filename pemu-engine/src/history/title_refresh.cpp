/*
 * Answers batches of refresh requests by reading what the agents keep under the home folder. Title
 * requests for Codex are grouped so that each account home is read once, then the answers are put
 * back in request order; Cursor requests are looked up one by one. Both functions return nothing
 * at all without a home, and otherwise one result per request, including those for which nothing
 * was found.
 */
#include "pemu/engine/history/title_refresh.hpp"

#include <map>

namespace pemu::engine::history {

namespace {

// A kind that carries its own command does not count as plain, even when its id matches.
bool plain(const proto::AgentKind& kind, std::string_view id) { return kind.id == id && !kind.command; }

}  // namespace

std::vector<NativeTitleRefreshResult> scan_native_title_refreshes(
    const std::vector<NativeTitleRefreshRequest>& requests, const std::optional<std::filesystem::path>& home) {
    std::vector<NativeTitleRefreshResult> results;
    if (!home) return results;
    // The Codex requests by account home: one store read per profile.
    std::map<std::string, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (!plain(requests[i].kind, "codex")) continue;
        const auto& profile = requests[i].account_profile;
        // Indexes are stored instead of requests, so answers can later be put back at their
        // places. Requests without a profile share one group.
        groups[profile ? profile->config_home : std::string()].push_back(i);
    }
    // Runs parallel to requests; the slots of other agents and of conversations without a title
    // stay empty.
    std::vector<std::optional<ProviderTitle>> titles(requests.size());
    for (const auto& [config_home, members] : groups) {
        std::vector<std::string> ids;
        ids.reserve(members.size());
        for (std::size_t i : members) ids.push_back(requests[i].conversation_id);
        // Members of a group share a config home, so the first one's profile serves for all. The
        // pointer passed on refers into requests.
        const auto& first = requests[members.front()].account_profile;
        const auto found = profile_codex_title_details(first ? &*first : nullptr, *home, ids);
        // Going over members rather than over the titles found gives two requests for the same
        // conversation the same title.
        for (std::size_t i : members) {
            if (auto it = found.find(requests[i].conversation_id); it != found.end()) titles[i] = it->second;
        }
    }
    results.reserve(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) results.push_back({requests[i], std::move(titles[i])});
    return results;
}

std::vector<CursorRefreshResult> scan_cursor_refreshes(const std::vector<CursorRefreshRequest>& requests,
                                                       const std::optional<std::filesystem::path>& home) {
    std::vector<CursorRefreshResult> results;
    if (!home) return results;
    results.reserve(requests.size());
    for (const CursorRefreshRequest& request : requests) {
        // These defaults stand when no conversation, no transcript path or no readable turn is
        // found, so unknown is kept apart from working.
        CursorRefreshResult result{request, std::nullopt, CursorTurnState::unknown, 0};
        result.conversation =
            cursor_conversation(*home, request.cwd, request.agent_session_id, request.created_at.millis, request.claimed);
        if (result.conversation && result.conversation->transcript_path) {
            if (auto turn = cursor_transcript_turn(*result.conversation->transcript_path)) {
                // The first half of the pair tells whether the turn has ended, the second is the
                // transcript size.
                result.turn = turn->first ? CursorTurnState::turn_ended : CursorTurnState::working;
                result.transcript_size = turn->second;
            }
        }
        results.push_back(std::move(result));
    }
    return results;
}

}  // namespace pemu::engine::history
