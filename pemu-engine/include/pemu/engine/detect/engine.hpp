#pragma once

// The loaded agent manifests and what they say: which agents exist, what a
// session's screen means for its agent right now, and which capabilities a
// session offers. Built once at start-up and then only read, by any number
// of threads at once, without a lock.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/engine/detect/manifest.hpp"
#include "pemu/engine/detect/regions.hpp"
#include "pemu/json/value.hpp"
#include "pemu/proto/session/session_record.hpp"

namespace pemu::engine::status {
struct ProgramReporters;
}

namespace pemu::engine::detect {

// The verdict of one screen snapshot: the first rule that matched.
struct ScreenObservation {
    std::string rule_id;
    ManifestState state = ManifestState::working;
    std::int64_t priority = 0;
    std::optional<std::string> detail;                // redacted, at most maxChars
    std::optional<std::vector<std::string>> options;  // blocked states only
    std::uint64_t content_generation = 0;
    bool stale_after_submit = false;
    bool turn_started = false;

    friend bool operator==(const ScreenObservation&, const ScreenObservation&) = default;
};

// The shared table of agents that report their own status
// (status/reducer.hpp), built from the manifests' agent blocks.
using status::ProgramReporters;

class ManifestEngine {
public:
    struct Loaded;

    // An engine from manifests; a later one replaces an earlier one with the
    // same id. No agent blocks.
    explicit ManifestEngine(std::vector<Manifest> manifests = {});

    // The manifests of one folder: the entries named "*.json" in byte order
    // of their names, each read whole. A file that cannot be read, is not a
    // manifest, or is not trusted (owned by the effective user or root and
    // not writable by group or others, in such a folder) contributes
    // nothing but its name among the failures. Only a folder that cannot be
    // listed fails the call.
    static std::expected<Loaded, std::string> load_dir(const std::string& folder);
    // The same over folders in order, skipping paths that are not folders;
    // a later folder's manifests replace same-id ones of earlier folders.
    static std::expected<Loaded, std::string> load_dirs(std::span<const std::string> folders);

    std::vector<std::string> ids() const;
    const Manifest* manifest(std::string_view id) const;
    // The raw `agent` value of each manifest file that had the key, by id.
    const std::map<std::string, json::Value, std::less<>>& agent_blocks() const { return agent_blocks_; }
    bool empty() const { return manifests_.empty(); }

    std::optional<ScreenObservation> evaluate(const ScreenSnapshot& snapshot,
                                              std::string_view agent_id) const;

    proto::SessionCapabilities session_capabilities(const proto::SessionRecord& record) const;

    // The set-once reporter table: the first caller's `build` fills it, and
    // every caller, concurrent ones included, gets that same table.
    std::shared_ptr<const ProgramReporters> program_reporters(
        const std::function<std::shared_ptr<const ProgramReporters>()>& build) const;

private:
    struct ReporterSlot {
        std::once_flag once;
        std::shared_ptr<const ProgramReporters> table;
    };

    std::map<std::string, Manifest, std::less<>> manifests_;
    std::map<std::string, json::Value, std::less<>> agent_blocks_;
    std::shared_ptr<ReporterSlot> reporters_ = std::make_shared<ReporterSlot>();
};

struct ManifestEngine::Loaded {
    ManifestEngine engine;
    std::vector<std::string> failed;  // file names, in the order met
};

}  // namespace pemu::engine::detect
