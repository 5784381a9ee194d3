#pragma once

// The user's agent preferences per host ("agents.json": which program file
// to run, extra launch arguments, whether the agent is offered for quick
// creation) and the last readiness answer per host, kept for five minutes.
// The store has no lock of its own: the control server keeps it behind a
// mutex and every caller holds that mutex for the whole call.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pemu/platform/error.hpp"
#include "pemu/proto/agents/readiness.hpp"
#include "pemu/record/record.hpp"

namespace pemu::engine::agent {

// The key of this machine.
inline constexpr std::string_view local_host_key = "local";
inline constexpr std::chrono::seconds catalog_cache_lifetime{300};

struct AgentPreference {
    std::optional<std::string> executable_path;  // "executablePath"
    std::optional<bool> show_in_quick_create;    // "showInQuickCreate"
    std::vector<std::string> launch_args;        // "launchArgs"

    friend bool operator==(const AgentPreference&, const AgentPreference&) = default;
};
PEMU_RECORD(AgentPreference);

using AgentTargets = std::map<std::string, std::map<std::string, AgentPreference>>;

struct AgentConfigFile {
    std::uint32_t version = 1;
    AgentTargets targets;
};
PEMU_RECORD(AgentConfigFile);

// Where an agent's program is on this machine.
struct ExecutableResolution {
    std::optional<std::string> detected_path;
    std::optional<std::string> configured_path;   // the validated user path
    std::optional<std::string> configured_error;  // why the user path was refused
};

class AgentCatalogStore {
  public:
    using Clock = std::chrono::steady_clock;

    // Reads the file (owner-only, never through a link); a missing file is
    // an empty store of version 0.
    static platform::Result<AgentCatalogStore> open(std::string path);
    static AgentCatalogStore empty(std::string path);

    AgentPreference preference(const std::optional<std::string>& host,
                               std::string_view agent_id) const;
    void cache(const std::optional<std::string>& host, proto::AgentReadinessResult result,
               Clock::time_point now = Clock::now());
    // The host's result while it is at most five minutes old.
    std::optional<proto::AgentReadinessResult> cached(const std::optional<std::string>& host,
                                                      Clock::time_point now = Clock::now()) const;
    void invalidate(const std::optional<std::string>& host);
    // Checks the ids, the path's form and the arguments, stores the whole
    // preference and writes the file atomically (owner-only). A failure
    // leaves the file and the stored preferences as they were; success
    // drops the host's cached readiness.
    platform::Result<void> configure(const std::optional<std::string>& host,
                                     std::string_view agent_id, AgentPreference preference);

    std::uint32_t version() const { return version_; }
    const std::string& path() const { return path_; }

  private:
    struct CachedCatalog {
        proto::AgentReadinessResult result;
        Clock::time_point stored;
    };
    explicit AgentCatalogStore(std::string path) : path_(std::move(path)) {}

    std::string path_;
    std::unordered_map<std::string, CachedCatalog> cache_;
    AgentTargets targets_;
    std::uint32_t version_ = 0;
};

// An absolute or home-relative path without "." or ".." pieces.
platform::Result<void> validate_user_path(std::string_view path);
// The usable absolute path of an executable regular file.
platform::Result<std::string> validate_executable(std::string_view path);
// The program on the agents' search PATH, and the configured path checked.
ExecutableResolution resolve_local(std::string_view program,
                                   const std::optional<std::string>& configured);

}  // namespace pemu::engine::agent
