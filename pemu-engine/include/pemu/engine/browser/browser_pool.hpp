#pragma once
// The browser tool and test runner: one Node.js sidecar shared by every
// session, started on the first call, spoken to with one JSON object per
// line, replies matched to callers by id, recycled when idle and stopped
// with the daemon. The pool owns the sidecar's process group and the two
// threads that serve it ("pemu-browser-sidecar", "pemu-browser-idle").
//
// Lock: one mutex per pool, a leaf; it is held while the sidecar starts and
// a request line is written, and while a stopped sidecar's group is ended
// (up to about 500 ms), never while a caller waits for its reply.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/json/value.hpp"

namespace pemu::engine::browser {

// What the two searches read of the daemon's environment and process.
struct SidecarSearch {
    std::optional<std::string> path;     // PATH
    std::optional<std::string> sidecar;  // PEMUTAL_SIDECAR
    // The daemon's own program and current folder; none: those candidates
    // are skipped.
    std::optional<std::filesystem::path> executable;
    std::optional<std::filesystem::path> current_folder;

    // The running process's program and folder, with the given variables.
    static SidecarSearch of_process(std::optional<std::string> path, std::optional<std::string> sidecar);
};

// The pool's time limits; tests shorten them.
struct PoolLimits {
    std::chrono::milliseconds request{std::chrono::seconds(300)};
    std::chrono::milliseconds idle{std::chrono::seconds(180)};
    std::chrono::milliseconds idle_check{std::chrono::seconds(30)};
};

// "node" in the first PATH entry that holds a regular file of that name (an
// empty entry is the current folder); execute permission is not checked.
std::optional<std::filesystem::path> resolve_node(const std::optional<std::string>& path);
// The sidecar script: PEMUTAL_SIDECAR when it names a file, else
// "sidecar/server.js" in the app's resources, beside the program or in one
// of its six parents, or in the current folder or one of its six parents.
// The script is code the daemon runs, and the last candidates may lie in a
// shared folder, so a file is taken only when it is regular, owned by the
// effective user or root and writable by neither group nor others.
std::optional<std::filesystem::path> locate_sidecar(const SidecarSearch& search);
// Sets params."artifactDir" to the folder (replacing the caller's) when
// params is an object; anything else is left alone.
void inject_artifact_dir(json::Value& params, const std::filesystem::path& dir);

struct PoolShared;

// A cheap handle; copies share one sidecar. When the last copy goes, the
// sidecar is stopped.
class BrowserPool {
public:
    // `dir`: the logs folder; the artifacts go to its "test-artifacts".
    BrowserPool(const std::filesystem::path& dir, SidecarSearch search, PoolLimits limits = {});

    const std::filesystem::path& artifact_dir() const;
    // Why the browser tool cannot work here, searched afresh each time.
    std::optional<std::string> unavailable_reason() const;
    // One browser step; "open" and "close" of a session are counted, and
    // an open page keeps the sidecar from being recycled.
    std::expected<json::Value, std::string> browse(json::Value params) const;
    // One sidecar call of any kind, waited for up to the request limit.
    std::expected<json::Value, std::string> request(std::string_view kind, json::Value params) const;
    // Stops the sidecar ("browser sidecar stopped"); the next call starts
    // a new one.
    void shutdown() const;

private:
    std::shared_ptr<PoolShared> shared_;
};

}  // namespace pemu::engine::browser
