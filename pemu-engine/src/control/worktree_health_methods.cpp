// worktree.scan (a page of the background scan, answered at once),
// worktree.overview (a fresh scan read to its end) and worktree.cleanup
// (the confirmed removal of one worktree offered for clean-up).

#include <chrono>
#include <map>
#include <thread>

#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/server.hpp"
#include "pemu/engine/control/worktree_methods.hpp"
#include "pemu/engine/control/write.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/engine/worktree_health/scan_store.hpp"
#include "pemu/engine/worktree_health/worktree_health.hpp"

namespace pemu::engine::control {

namespace {

// The scan of every project and local session the registry holds, from
// copies taken under its lock.
worktree_health::ScanStore::Job scan_job(SharedRegistry registry) {
    return [registry = std::move(registry)](
               bool measure_disk,
               const worktree_health::ScanStore::Progress& progress) -> std::optional<std::string> {
        std::vector<json::Value> projects;
        std::vector<proto::SessionRecord> records;
        {
            auto guard = registry->lock_unless_poisoned();
            if (!guard) return std::string("poisoned lock: another task failed inside");
            projects = (*guard)->projects();
            records = (*guard)->records();
        }
        return worktree_health::scan(
            projects, records, measure_disk,
            [&](std::optional<proto::WorktreeOverviewEntry> entry, int stage) {
                return progress(std::move(entry), stage == 1);
            });
    };
}

}  // namespace

MethodResult worktree_scan(const HandlerContext& server, const proto::WorktreeScanParams& params) {
    auto page = server.worktree_scans().request(params, scan_job(server.registry()));
    if (!page) return std::unexpected(std::move(page.error()));
    return encode(*page);
}

MethodResult worktree_overview(const HandlerContext& server) {
    proto::WorktreeScanParams ask{true, false, std::nullopt, 0};
    std::map<std::string, proto::WorktreeOverviewEntry> rows;
    std::optional<std::uint64_t> generation;
    for (;;) {
        auto page = server.worktree_scans().request(ask, scan_job(server.registry()));
        if (!page) return std::unexpected(std::move(page.error()));
        // A newer scan replaced the one being read: only its rows count.
        if (generation && *generation != page->generation) rows.clear();
        generation = page->generation;
        for (proto::WorktreeOverviewEntry& entry : page->entries) {
            std::string path = entry.path;
            rows.insert_or_assign(std::move(path), std::move(entry));
        }
        if (!page->running && !page->has_more) {
            if (page->error)
                return std::unexpected(
                    proto::ControlError(proto::ControlCode::internal, *page->error));
            proto::WorktreeOverviewResult result;
            for (auto& [path, entry] : rows) result.entries.push_back(std::move(entry));
            return encode(result);
        }
        if (!page->has_more) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ask = proto::WorktreeScanParams{false, false, page->generation, page->cursor};
    }
}

MethodResult worktree_cleanup(const HandlerContext& server,
                              const proto::WorktreeCleanupParams& params) {
    auto inspection = worktree_health::inspect_cleanup(params);
    if (!inspection) return std::unexpected(io_control_error(std::move(inspection.error())));
    {
        // Held through the removal, so no session can start in the
        // worktree between the check and git's removal.
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        auto removed = worktree_health::cleanup(params, *inspection, (*guard)->records());
        if (!removed) return std::unexpected(io_control_error(std::move(removed.error())));
    }
    server.events().publish("worktree.removed",
                            json::Object{{"path", json::Value(params.worktree_path)},
                                         {"repoPath", json::Value(params.repo_path)}},
                            std::nullopt);
    return json::Value(json::Object{});
}

}  // namespace pemu::engine::control
