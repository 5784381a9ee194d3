/*
 * Keeps the workspace layout in a section of the state file and runs changes to it as durable
 * read, change and write steps. Most go through transact, which decodes the layout, lets a
 * callback edit it and, if the callback reports a change, has seal repair, validate, number and
 * store it. A refused change leaves through an error, so nothing is written. Adopting pane shells
 * has its own update, because it must also store a marker that stops it from running twice.
 */
#include "pemu/engine/workspace/store.hpp"

#include <limits>
#include <set>

#include "pemu/engine/workspace/tree.hpp"
#include "pemu/json/json.hpp"
#include "pemu/record/record.hpp"

namespace pemu::engine::workspace {

namespace {

constexpr std::uint64_t last_revision = std::numeric_limits<std::uint64_t>::max();

// Handed to the state file so that a refused change writes nothing.
platform::Error rejected(std::string_view why) {
    return platform::Error::make(platform::ErrorKind::other, std::string(why));
}

// A missing section becomes nullopt, which decode can tell apart from an empty text.
std::optional<std::string> section_text(const StateDocument& document, std::string_view key) {
    const auto& sections = document.sections();
    auto it = sections.find(key);
    if (it == sections.end()) return std::nullopt;
    return it->second;
}

// Repair, validate, raise the revision and store: the common end of every
// change that changed something.
Outcome<void> seal(proto::WorkspaceSnapshot& snapshot, StateDocument& document) {
    // Repair comes before validation, so the rules are tested on the layout that will be stored,
    // not on the raw result of an edit.
    tree::repair(snapshot);
    if (auto ok = validate(snapshot); !ok) return ok;
    // Raising the largest value would wrap to 0 and make a new layout look older than those
    // clients hold, so the change is refused instead.
    if (snapshot.revision == last_revision) return std::unexpected(errors::revision_exhausted());
    ++snapshot.revision;
    if (!document.insert(record::write_value(snapshot))) {
        return std::unexpected(proto::ControlError(proto::ControlCode::invalid_workspace,
                                                   "cannot encode workspace state"));
    }
    return {};
}

}  // namespace

// Ends in one of three results: a ControlError when the change was refused, Done with the snapshot
// when the update went through, NotRun when the state file failed.
WorkspaceStore::Result WorkspaceStore::transact(const Change& change) const {
    // Kept outside the callback because update_durable can pass back just a platform error, which
    // would lose the reason meant for the client.
    std::optional<proto::ControlError> refusal;
    std::optional<Done> done;
    auto written =
        state_file_.update_durable([&](StateDocument& document) -> platform::Result<void> {
            auto refuse = [&](proto::ControlError error) {
                refusal = std::move(error);
                return std::unexpected(rejected("workspace mutation rejected"));
            };
            auto snapshot = decode(section_text(document, layout_section));
            if (!snapshot) return refuse(std::move(snapshot.error()));
            auto changed = change(*snapshot);
            if (!changed) return refuse(std::move(changed.error()));
            // Without a change the document is left untouched and the revision stays, yet the
            // update still counts as done.
            if (*changed) {
                if (auto sealed = seal(*snapshot, document); !sealed) {
                    return refuse(std::move(sealed.error()));
                }
            }
            done = Done{std::move(*snapshot), *changed};
            return {};
        });
    // Tested first, because a refusal also makes written fail and would otherwise be taken for a
    // storage failure.
    if (refusal) return std::move(*refusal);
    if (!written || !done) return NotRun{};
    return std::move(*done);
}

Outcome<proto::WorkspaceSnapshot> WorkspaceStore::snapshot() const {
    auto text = state_file_.read_section(layout_section);
    if (!text) return std::unexpected(errors::storage_unavailable());
    return decode(*text);
}

Outcome<proto::WorkspaceSnapshot> WorkspaceStore::apply_with_project_agent(
    const proto::WorkspaceMutationParams& params, const SessionSet& sessions,
    const std::optional<ProjectAgentInventory>& inventory) const {
    Result result = transact([&](proto::WorkspaceSnapshot& snapshot) -> Outcome<bool> {
        // The client must have seen the current layout. An edit made against revision 6 is refused
        // when the stored one is 7, and as this runs inside the update, the revision compared is
        // the one being changed.
        if (snapshot.revision != params.expected_revision) {
            return std::unexpected(
                errors::revision_conflict(params.expected_revision, snapshot.revision));
        }
        if (auto ok = mutate(snapshot, params.mutation, sessions, inventory); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
        // Runs after the edit, so a tab just created counts towards the limit and can itself set
        // off the clean-up.
        reclaim_unavailable_tabs(snapshot.workspaces, sessions);
        // Every accepted edit is written, even one that changed nothing.
        return true;
    });
    if (auto* error = std::get_if<proto::ControlError>(&result)) return std::unexpected(*error);
    if (auto* done = std::get_if<Done>(&result)) return std::move(done->snapshot);
    return std::unexpected(errors::storage_unavailable());
}

namespace {
// Folds refusal, storage failure and no change into nullopt, for callers that need just a new
// layout to pass on.
std::optional<proto::WorkspaceSnapshot> changed_snapshot(WorkspaceStore::Result result) {
    auto* done = std::get_if<WorkspaceStore::Done>(&result);
    if (done == nullptr || !done->changed) return std::nullopt;
    return std::move(done->snapshot);
}
}  // namespace

std::optional<proto::WorkspaceSnapshot> WorkspaceStore::place_spawned(
    const proto::SessionId& session, const std::optional<proto::SessionId>& parent,
    const proto::SpawnPane& placement) const {
    return changed_snapshot(transact([&](proto::WorkspaceSnapshot& snapshot) -> Outcome<bool> {
        auto docked = place(snapshot, session, parent, placement);
        // A placement that cannot be made leaves the layout alone.
        return docked.value_or(false);
    }));
}

std::optional<proto::WorkspaceSnapshot> WorkspaceStore::prune_session(
    const proto::SessionId& session) const {
    return changed_snapshot(transact([&](proto::WorkspaceSnapshot& snapshot) -> Outcome<bool> {
        bool changed = false;
        // The prune call stands left of the || so that it runs for each tab. The other way round,
        // a session shown in tabs 1 and 3 would stay in 3, as the first hit would skip the later
        // calls.
        for (auto& w : snapshot.workspaces)
            for (auto& t : w.tabs) changed = tree::prune(t.layout, session) || changed;
        return changed;
    }));
}

// Docks each session below its parent, once in the life of the state file. Pairs hold the session
// first and its parent second, and their order decides which session a parent gets.
std::optional<proto::WorkspaceSnapshot> WorkspaceStore::adopt_pane_shells(
    const std::vector<std::pair<proto::SessionId, proto::SessionId>>& pairs) const {
    std::optional<proto::WorkspaceSnapshot> adopted;
    bool docked_any = false;
    auto written =
        state_file_.update_durable([&](StateDocument& document) -> platform::Result<void> {
            if (document.sections().contains(adoption_marker_section)) {
                return std::unexpected(rejected("already adopted"));
            }
            auto layout = decode(section_text(document, layout_section));
            // Without the marker, the next start-up tries again.
            if (!layout) return std::unexpected(rejected("corrupt"));
            // Parents that already received a shell. A parent is entered after a success, so with
            // pairs (s1, p) and (s2, p) the second is tried if s1 could not be placed and skipped
            // if it was.
            std::set<proto::SessionId> served;
            for (const auto& [session, parent] : pairs) {
                if (served.contains(parent)) continue;
                // Each pair works on a copy, so one that fails to dock or to validate is dropped
                // alone and the earlier ones stay.
                proto::WorkspaceSnapshot copy = *layout;
                auto docked =
                    place(copy, session, parent, proto::SpawnPane{proto::SpawnPane::BelowParent{}});
                if (!docked || !*docked) continue;
                tree::repair(copy);
                if (!validate(copy)) continue;
                *layout = std::move(copy);
                served.insert(parent);
                docked_any = true;
            }
            if (docked_any) {
                if (layout->revision == last_revision) return std::unexpected(rejected("revision"));
                // Raised once for the whole batch: three shells docked at revision 4 give revision
                // 5.
                ++layout->revision;
                if (!document.insert(record::write_value(*layout))) {
                    return std::unexpected(rejected("encode"));
                }
            }
            // Written even when no shell was docked, so an adoption that found nothing to do is
            // finished as well.
            document.insert_raw(adoption_marker_section, "1");
            adopted = std::move(*layout);
            return {};
        });
    // An update that stored just the marker returns nullopt, since the layout did not change.
    if (!written || !docked_any) return std::nullopt;
    return adopted;
}

}  // namespace pemu::engine::workspace
