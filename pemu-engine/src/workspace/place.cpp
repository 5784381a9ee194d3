// Where sessions land without being placed pane by pane: new spawns below
// their parent or beside a named pane, agents in their project's
// workspace, and the tab budget reclaimed from tabs nothing shows any more.

#include <algorithm>

#include "pemu/engine/workspace/tree.hpp"
#include "pemu/engine/workspace/workspace.hpp"

namespace pemu::engine::workspace {

using tree::node_of;

namespace {

// A place to dock at. The tab pointer leads into the snapshot, so no tab may be added or removed
// between finding the spot and docking.
struct Spot {
    proto::WorkspaceTab* tab = nullptr;
    proto::PaneId target;
    proto::DockEdge edge = proto::DockEdge::bottom;
};

bool shown_anywhere(const proto::WorkspaceSnapshot& snapshot, const proto::SessionId& session) {
    for (const auto& w : snapshot.workspaces)
        for (const auto& t : w.tabs)
            if (!tree::panes_of(t.layout, session).empty()) return true;
    return false;
}

// The parent's first pane, preferring a tab that is its workspace's selected
// one; none when no tab shows the parent.
std::optional<Spot> below_parent(proto::WorkspaceSnapshot& snapshot,
                                 const proto::SessionId& parent) {
    // Fallback for when the parent is in no selected tab. If it shows in an unselected tab of the
    // first workspace and in the selected tab of the second, the second wins although it comes
    // later.
    std::optional<Spot> first;
    for (auto& w : snapshot.workspaces) {
        for (auto& t : w.tabs) {
            const auto showing = tree::panes_of(t.layout, parent);
            if (showing.empty()) continue;
            Spot spot{&t, showing.front(), proto::DockEdge::bottom};
            if (w.selected_tab && *w.selected_tab == t.id) return spot;
            if (!first) first = spot;
        }
    }
    return first;
}

}  // namespace

// True means that a pane was docked, false that the layout was left as it was. An error means that
// the named tab does not exist or that no id could be made, and it too comes before any change.
Outcome<bool> place(proto::WorkspaceSnapshot& snapshot, const proto::SessionId& session,
                    const std::optional<proto::SessionId>& parent,
                    const proto::SpawnPane& placement) {
    // Keeps a session from gaining a second pane when it is placed again, whatever placement was
    // asked for.
    if (shown_anywhere(snapshot, session)) return false;
    std::optional<Spot> spot;
    if (std::holds_alternative<proto::SpawnPane::Detached>(placement.value)) return false;
    if (std::holds_alternative<proto::SpawnPane::BelowParent>(placement.value)) {
        if (!parent) return false;
        spot = below_parent(snapshot, *parent);
        if (!spot) return false;
    } else {
        const auto& beside = std::get<proto::SpawnPane::Beside>(placement.value);
        auto found = tab(snapshot.workspaces, beside.tab_id);
        if (!found) return std::unexpected(std::move(found.error()));
        spot = Spot{*found, beside.target, beside.edge};
    }
    proto::WorkspaceTab& target_tab = *spot->tab;
    // Counted before docking, so a tab one below the limit still takes a pane and then is full.
    if (tree::panes(target_tab.layout).size() >= max_panes_per_tab) return false;
    auto pane_id = new_id("pane");
    if (!pane_id) return std::unexpected(std::move(pane_id.error()));
    auto split_id = new_id("split");
    if (!split_id) return std::unexpected(std::move(split_id.error()));
    // For a pane placed beside another, just the tab has been looked up so far. A target that is
    // not in it shows up here and counts as not placed, not as an error.
    if (!tree::dock(target_tab.layout, spot->target, proto::LayoutNode::pane(*pane_id, session),
                    spot->edge, *split_id)) {
        return false;
    }
    target_tab.focused_pane = *pane_id;
    // An existing zoom would name another pane than the one just focused.
    target_tab.zoomed_pane.reset();
    return true;
}

// Prefers the focused pane, so that opening an agent already in focus does not jump. With the
// agent in p1 and p3, focus on p3 gives p3 and focus on p2 gives p1.
std::optional<proto::PaneId> matching_pane(const proto::WorkspaceTab& tab,
                                           const proto::SessionId& session) {
    const auto showing = tree::panes_of(tab.layout, session);
    if (showing.empty()) return std::nullopt;
    if (std::find(showing.begin(), showing.end(), tab.focused_pane) != showing.end()) {
        return tab.focused_pane;
    }
    return showing.front();
}

// Brings the agent forward within one workspace: tab selected, pane focused. The selected tab is
// tried first, then the rest in order; false means that nothing was changed, since all writes come
// after the search.
bool select_agent(proto::WorkspaceRecord& workspace, const proto::SessionId& agent) {
    if (workspace.tabs.empty()) return false;
    proto::WorkspaceTab* chosen = nullptr;
    std::optional<proto::PaneId> pane;
    if (workspace.selected_tab) {
        for (auto& t : workspace.tabs) {
            if (t.id != *workspace.selected_tab) continue;
            // The assignment inside the condition is meant: pane and chosen are set together, so a
            // chosen tab has a pane to focus below.
            if ((pane = matching_pane(t, agent))) chosen = &t;
            break;
        }
    }
    if (chosen == nullptr) {
        for (auto& t : workspace.tabs) {
            if ((pane = matching_pane(t, agent))) {
                chosen = &t;
                break;
            }
        }
    }
    if (chosen == nullptr) return false;
    chosen->focused_pane = *pane;
    // A zoom on another pane has to end for the agent to be seen; a zoom on the agent's own pane
    // stays.
    if (chosen->zoomed_pane && *chosen->zoomed_pane != *pane) chosen->zoomed_pane.reset();
    workspace.selected_tab = chosen->id;
    return true;
}

// Holds when every pane of the tree runs a session listed under the inventory's project. A session
// the inventory does not list counts as foreign, so one such pane rules out the whole tab.
bool belongs_to_project(const proto::LayoutNode& node, const ProjectAgentInventory& inventory) {
    if (const auto* split = node.if_split()) {
        return belongs_to_project(node_of(split->first), inventory) &&
               belongs_to_project(node_of(split->second), inventory);
    }
    auto it =
        inventory.session_projects.find(std::get<proto::LayoutNode::Pane>(node.value).session_id);
    return it != inventory.session_projects.end() && it->second == inventory.project.id;
}

// Looks for a workspace in a fixed order: the preferred one if it shows the agent, the one bound
// to the project, a single unbound one that already looks like the project's, and last a new one.
// The agent's pane is then selected there, or added in a new tab.
Outcome<void> open_project_agent(std::vector<proto::WorkspaceRecord>& workspaces,
                                 const proto::SessionId& agent,
                                 const std::optional<proto::WorkspaceId>& preferred,
                                 const ProjectAgentInventory& inventory) {
    if (preferred) {
        // A preferred workspace that is missing or does not show the agent is no error; the search
        // simply goes on. Its project is not compared.
        if (auto found = workspace(workspaces, *preferred); found && select_agent(**found, agent)) {
            return {};
        }
    }
    const proto::ProjectId& project = inventory.project.id;
    proto::WorkspaceRecord* picked = nullptr;
    for (auto& w : workspaces) {
        if (w.project_id && *w.project_id == project) {
            picked = &w;
            break;
        }
    }
    if (picked == nullptr) {
        proto::WorkspaceRecord* lookalike = nullptr;
        std::size_t lookalikes = 0;
        for (auto& w : workspaces) {
            if (w.project_id) continue;
            // An empty tab list passes all_of, so it is this test that keeps an empty workspace
            // from being taken for the project's.
            const bool shows_agent = std::any_of(w.tabs.begin(), w.tabs.end(), [&](const auto& t) {
                return matching_pane(t, agent).has_value();
            });
            const bool all_project = std::all_of(w.tabs.begin(), w.tabs.end(), [&](const auto& t) {
                return belongs_to_project(t.layout, inventory);
            });
            if (shows_agent && all_project) {
                lookalike = &w;
                ++lookalikes;
            }
        }
        // With two or more candidates the choice would be arbitrary, so none is bound and a new
        // workspace is made.
        if (lookalikes == 1) {
            picked = lookalike;
            // Binding it lets the first loop find it directly next time, even after other sessions
            // have joined it.
            picked->project_id = project;
        }
    }
    if (picked == nullptr) {
        if (auto ok = name(inventory.project.name); !ok) return ok;
        auto id = new_id("workspace");
        if (!id) return std::unexpected(std::move(id.error()));
        workspaces.push_back(
            proto::WorkspaceRecord{project, *id, inventory.project.name, {}, std::nullopt});
        // Taken after push_back, which may have moved the records and made earlier pointers
        // invalid.
        picked = &workspaces.back();
    }
    // Fails for a workspace made just above, as it has no tabs, and for a bound one that does not
    // show the agent. Both get a new tab below.
    if (select_agent(*picked, agent)) return {};
    auto pane_id = new_id("pane");
    if (!pane_id) return std::unexpected(std::move(pane_id.error()));
    auto tab_id = new_id("tab");
    if (!tab_id) return std::unexpected(std::move(tab_id.error()));
    picked->tabs.push_back(proto::WorkspaceTab{
        *tab_id, std::nullopt, proto::LayoutNode::pane(*pane_id, agent), *pane_id, std::nullopt});
    picked->selected_tab = *tab_id;
    return {};
}

// One live session anywhere in the tree is enough to keep the tab.
bool available(const proto::LayoutNode& node, const SessionSet& sessions) {
    if (const auto* split = node.if_split()) {
        return available(node_of(split->first), sessions) ||
               available(node_of(split->second), sessions);
    }
    return sessions.contains(std::get<proto::LayoutNode::Pane>(node.value).session_id);
}

// Does nothing up to and including max_tabs. Above it, every tab without a live session goes, not
// just the surplus: one tab over the limit with five dead ones drops all five. Workspaces stay
// even when emptied, and live tabs are kept even if the total is still too high.
void reclaim_unavailable_tabs(std::vector<proto::WorkspaceRecord>& workspaces,
                              const SessionSet& sessions) {
    std::size_t total = 0;
    for (const auto& w : workspaces) total += w.tabs.size();
    if (total <= max_tabs) return;
    for (auto& w : workspaces) {
        std::erase_if(w.tabs, [&](const auto& t) { return !available(t.layout, sessions); });
    }
}

}  // namespace pemu::engine::workspace
