/*
 * Serves the workspace layout: reads it, changes it, and keeps it in step with sessions that are
 * spawned or removed. What is needed from the registry is copied under its lock, and the lock is
 * let go before the workspace store does its work on the state file. Changes made by a request, a
 * spawn or a removal are announced with an event once the store has returned the new snapshot.
 */
#include "pemu/engine/control/workspace_methods.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "pemu/engine/control/method_table.hpp"
#include "pemu/record/record.hpp"

namespace pemu::engine::control {

namespace {

// Sends only the revision, so a listener that wants the layout has to fetch the snapshot itself.
void publish_updated(const HandlerContext& server, const proto::WorkspaceSnapshot& snapshot) {
    server.events().publish("workspace.updated",
                            json::Value(json::Object{{"revision", json::Value(snapshot.revision)}}),
                            std::nullopt);
}

// What `workspace.mutate` needs of the registry, read under its lock.
struct Inventory {
    workspace::SessionSet sessions;
    std::optional<workspace::ProjectAgentInventory> agent;
    std::optional<JsonStateFile> state_file;
};

// Copies everything in one hold of the lock, so the session ids, the agent and its project all
// belong to the same moment.
std::expected<Inventory, proto::ControlError> gather(const HandlerContext& server,
                                                     const proto::WorkspaceMutation& mutation) {
    auto guard = server.registry()->lock_unless_poisoned();
    if (!guard) return std::unexpected(poisoned());
    const Registry& registry = **guard;
    Inventory out;
    out.state_file = registry.state_file();
    const std::vector<proto::SessionRecord> records = registry.records();
    for (const auto& record : records) out.sessions.insert(record.id);
    const auto* open = std::get_if<proto::WorkspaceMutation::OpenProjectAgent>(&mutation.value);
    // Only opening a project agent needs the lookups below; other mutations get the session ids
    // and the state file.
    if (open == nullptr) return out;

    auto agent = std::find_if(records.begin(), records.end(),
                              [&](const auto& r) { return r.id == open->session_id; });
    if (agent == records.end()) return std::unexpected(workspace::errors::session_unavailable());
    std::optional<proto::Project> project;
    for (const json::Value& entry : registry.projects()) {
        // An entry that cannot be read is skipped, so one bad project does not block the others.
        // If it was the agent's own, the result is the project error below.
        auto read = record::read_value<proto::Project>(entry);
        if (read && read->id == agent->project_id) {
            project = std::move(*read);
            break;
        }
    }
    if (!project) return std::unexpected(workspace::errors::project_unavailable());
    workspace::ProjectAgentInventory inventory{std::move(*project), agent->id, {}};
    for (const auto& record : records) inventory.session_projects[record.id] = record.project_id;
    out.agent = std::move(inventory);
    return out;
}

}  // namespace

// Makes a store for each call and returns it after the registry lock is released. Nothing comes
// back when the registry is poisoned or has no state file.
std::optional<workspace::WorkspaceStore> workspace_store(const HandlerContext& server) {
    auto guard = server.registry()->lock_unless_poisoned();
    if (!guard) return std::nullopt;
    const auto& file = (*guard)->state_file();
    if (!file) return std::nullopt;
    return workspace::WorkspaceStore(*file);
}

MethodResult workspace_snapshot(const HandlerContext& server) {
    auto store = workspace_store(server);
    if (!store) return std::unexpected(workspace::errors::storage_unavailable());
    auto snapshot = store->snapshot();
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    return encode(*snapshot);
}

MethodResult workspace_mutate(const HandlerContext& server,
                              const proto::WorkspaceMutationParams& request) {
    auto inventory = gather(server, request.mutation);
    if (!inventory) return std::unexpected(std::move(inventory.error()));
    if (!inventory->state_file) return std::unexpected(workspace::errors::storage_unavailable());
    // The registry's lock is released here: the transaction waits on the
    // state file's lock, which the registry's writers take too.
    const workspace::WorkspaceStore store(*inventory->state_file);
    auto snapshot = store.apply_with_project_agent(request, inventory->sessions, inventory->agent);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    // Reached only after the change went through, so a refused mutation announces nothing.
    publish_updated(server, *snapshot);
    return encode(*snapshot);
}

// Placing a pane is an extra to the spawn: a missing store or a failed placement is passed over in
// silence and the caller learns nothing of it.
void place_spawned_session(const HandlerContext& server, const proto::SessionId& session,
                           const std::optional<proto::SessionId>& parent,
                           const proto::SpawnPane& placement) {
    auto store = workspace_store(server);
    if (!store) return;
    if (auto snapshot = store->place_spawned(session, parent, placement)) {
        publish_updated(server, *snapshot);
    }
}

void prune_removed_session(const HandlerContext& server, const proto::SessionId& session) {
    auto store = workspace_store(server);
    if (!store) return;
    if (auto snapshot = store->prune_session(session)) publish_updated(server, *snapshot);
}

// Hands the store the shells that belong to a parent session and are still live, each paired with
// that parent. The result is ignored and no event is sent.
void adopt_pane_shells(const HandlerContext& server) {
    std::vector<proto::SessionRecord> shells;
    std::optional<JsonStateFile> file;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return;
        file = (*guard)->state_file();
        for (auto& record : (*guard)->records()) {
            // Requiring a parent here is what makes it valid to read the parent without a check
            // when the pairs are built.
            if (record.kind.id != "shell" || !record.parent || record.archived_at ||
                record.status.which == proto::SessionStatus::Case::exited) {
                continue;
            }
            shells.push_back(std::move(record));
        }
    }
    // Checked after the lock is gone; without a state file there is no layout to adopt the shells
    // into.
    if (!file) return;
    // Newest first; equal times keep the registry's order.
    std::stable_sort(shells.begin(), shells.end(), [](const auto& a, const auto& b) {
        return a.created_at.millis > b.created_at.millis;
    });
    std::vector<std::pair<proto::SessionId, proto::SessionId>> pairs;
    pairs.reserve(shells.size());
    // The order inside a pair is shell first, then parent, and the list keeps the newest-first
    // order.
    for (const auto& record : shells) pairs.emplace_back(record.id, *record.parent);
    (void)workspace::WorkspaceStore(*file).adopt_pane_shells(pairs);
}

}  // namespace pemu::engine::control
