#pragma once
// What `session.spawn` starts and how; also the `spawn` member of the
// tracked spawn and of a schedule, so it is written both as a value (keys
// sorted) and as text (field order), and read from a value and from
// buffered content.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/proto/core/wire.hpp"
#include "pemu/proto/session/agent_kind.hpp"
#include "pemu/proto/terminal/terminal_settings.hpp"
#include "pemu/record/describe.hpp"

namespace pemu::proto {

// Only `kind` and `cwd` are required. The positional form takes 13 to 18
// elements: `account_profile_id` (0), `worktree_base` (5) and the last five
// may be left off the end. Nothing here bounds or checks a value; the spawn
// method does.
struct SessionSpawnParams {
    // None: the target's configured default; empty: the CLI environment.
    // The two stay apart in every writer and reader.
    std::optional<std::string> account_profile_id;
    AgentKind kind;
    std::string cwd;
    std::optional<bool> new_worktree;
    std::optional<std::string> worktree_branch;
    std::optional<std::string> worktree_base;
    std::optional<std::string> title;
    std::optional<std::string> initial_prompt;
    std::optional<SessionId> parent;
    std::optional<std::int64_t> initial_cols;
    std::optional<std::int64_t> initial_rows;
    std::optional<std::string> host;
    std::optional<SessionId> same_repo_as;
    std::optional<std::string> start_directory;
    std::optional<std::string> note_id;
    std::optional<TerminalAppearance> appearance;
    std::optional<std::vector<std::string>> argv;
    std::optional<bool> keep_open;

    friend bool operator==(const SessionSpawnParams&, const SessionSpawnParams&) = default;
};
PEMU_RECORD(SessionSpawnParams);

// session.spawn_tracked: a spawn named by its sender's operation id. `spawn`
// stays raw: it is fingerprinted as given and read as SessionSpawnParams
// only by the handler. Unknown keys are refused.
struct SessionSpawnTrackedParams {
    std::string sender_id;
    std::string operation_id;
    json::Value spawn;  // required; any JSON value

    friend bool operator==(const SessionSpawnTrackedParams&,
                           const SessionSpawnTrackedParams&) = default;
};
PEMU_RECORD(SessionSpawnTrackedParams);

}  // namespace pemu::proto
