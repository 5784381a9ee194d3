// The health scan over every repository the projects and local sessions
// live in: every worktree reported at once with placeholders, then again
// once it is checked. Each repository is listed once.

#include <algorithm>
#include <filesystem>
#include <set>

#include "pemu/engine/worktree_health/worktree_health.hpp"
#include "pemu/platform/files.hpp"

namespace pemu::engine::worktree_health {

namespace {

namespace fs = std::filesystem;

// Builds the row sent before a worktree is checked: path, branch, head, age and session are real,
// the rest are placeholders. A worktree without a session in the index keeps the session fields at
// their defaults.
proto::WorktreeOverviewEntry discovery_row(const std::string& repo, const Tree& tree,
                                           const SessionIndex& index) {
    proto::WorktreeOverviewEntry entry;
    entry.path = tree.path;
    entry.branch = tree.branch;
    entry.project_root = repo;
    if (auto found = index.find(tree.path); found != index.end()) {
        entry.session_id = found->second.id;
        entry.session_status = found->second.status;
    }
    // Nothing has been examined yet, so the row counts as dirty instead of claiming a clean
    // worktree.
    entry.dirty = true;
    entry.health.head = tree.head;
    entry.health.pr_state = checking_text;
    entry.health.protection = std::string(checking_text);
    entry.age_days = age_days(tree.path);
    return entry;
}

}  // namespace

// Two passes: the first finds repositories and sends a discovery row per worktree, the second
// inspects the same worktrees in the same order. A false from sink ends the scan with a paused
// text; nullopt means it ran to the end.
std::optional<std::string> scan(const std::vector<json::Value>& projects,
                                const std::vector<proto::SessionRecord>& sessions,
                                bool measure_disk, const Sink& sink) {
    const SessionIndex index = session_index(sessions);

    std::vector<fs::path> starts;
    for (const json::Value& project : projects) {
        const json::Value* host = project.find("host");
        const json::Value* root = project.find("root");
        // A missing or null host marks a local project; a folder on another host cannot be walked
        // here.
        if ((host == nullptr || host->is_null()) && root != nullptr && root->is_string()) {
            starts.emplace_back(root->as_string());
        }
    }
    for (const proto::SessionRecord& record : sessions) {
        if (!record.host) starts.emplace_back(record.cwd);
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());

    std::set<std::string, std::less<>> visited;
    std::vector<std::pair<std::string, std::vector<Tree>>> found;
    for (const fs::path& start : starts) {
        if (!sink(std::nullopt, 0)) return std::string(paused_leaving_text);
        auto canonical = platform::canonical_path(start.string());
        const std::string folder = canonical ? *canonical : start.string();
        bool seen = false;
        // Climbs from the folder until it meets a known worktree, a .git entry or the root. With
        // /w/app visited, /w/app/src climbs once and is skipped, while /w/app/lib with its own
        // .git stops there and is listed. The visited test comes first because a known worktree
        // has a .git too.
        for (fs::path at(folder);; at = at.parent_path()) {
            if (visited.contains(at.string())) {
                seen = true;
                break;
            }
            std::error_code ec;
            if (fs::exists(at / ".git", ec) || !at.has_relative_path()) break;
        }
        if (seen) continue;
        auto listed = trees(folder);
        if (!listed || listed->empty()) continue;
        // The climb can miss a repository already listed, for instance when entered through
        // another path, so its worktrees are compared as well.
        if (!visited.empty() && std::all_of(listed->begin(), listed->end(), [&](const Tree& t) {
                return visited.contains(t.path);
            })) {
            continue;
        }
        // Copied, because the list is moved into found below while every row still needs this path
        // as its project root.
        const std::string repo = listed->front().path;
        for (const Tree& tree : *listed) {
            visited.insert(tree.path);
            if (!sink(discovery_row(repo, tree, index), 0)) return std::string(paused_text);
        }
        found.emplace_back(repo, std::move(*listed));
    }

    for (const auto& [repo, listed] : found) {
        if (!sink(std::nullopt, 0)) return std::string(paused_text);
        const RepoFacts facts = RepoFacts::make(repo, prs(repo), index);
        for (const Tree& tree : listed) {
            if (!sink(std::nullopt, 0)) return std::string(paused_text);
            if (!sink(inspect_cached(repo, tree, facts, measure_disk), 1))
                return std::string(paused_text);
        }
    }
    return std::nullopt;
}

}  // namespace pemu::engine::worktree_health
