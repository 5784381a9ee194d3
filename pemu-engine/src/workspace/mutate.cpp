// The layout edits, one function per kind, each making its checks in the
// order clients rely on (the first failing check names the broken rule).

#include <algorithm>
#include <iterator>
#include <utility>

#include "pemu/engine/workspace/tree.hpp"
#include "pemu/engine/workspace/workspace.hpp"

namespace pemu::engine::workspace {

namespace {

using M = proto::WorkspaceMutation;
using proto::ControlError;

// An unexpected without a value type converts to any Outcome, so one helper serves both the void
// edits and remove_tab, which returns a tab.
std::unexpected<ControlError> fail(ControlError error) { return std::unexpected(std::move(error)); }

ControlError out_of_range(std::string message) {
    return ControlError(proto::ControlCode::invalid_workspace, std::move(message));
}

// Where a tab sits: its workspace and position.
struct TabPlace {
    proto::WorkspaceRecord* workspace = nullptr;
    std::size_t index = 0;
};
// Takes the first tab with this id in any workspace, so the lookup relies on tab ids being unique
// across the whole snapshot. The returned pointer and index hold until a workspace or tab list is
// next changed.
std::optional<TabPlace> locate_tab(std::vector<proto::WorkspaceRecord>& workspaces,
                                   std::string_view id) {
    for (auto& w : workspaces)
        for (std::size_t i = 0; i < w.tabs.size(); ++i)
            if (w.tabs[i].id == id) return TabPlace{&w, i};
    return std::nullopt;
}

// One overload per mutation kind, picked by std::visit in mutate. The overloads edit the snapshot
// in place and may fail after a first step has already changed it, so on an error the caller must
// drop the snapshot. WorkspaceStore::transact does this by not storing it.
struct Apply {
    proto::WorkspaceSnapshot& snapshot;
    const SessionSet& sessions;
    const std::optional<ProjectAgentInventory>& inventory;

    std::vector<proto::WorkspaceRecord>& all() { return snapshot.workspaces; }
    bool known(const proto::SessionId& s) const { return sessions.contains(s); }

    Outcome<void> operator()(const M::OpenProjectAgent& m) {
        if (!known(m.session_id)) return fail(errors::session_unavailable());
        // The inventory must have been gathered for this very agent. One made for another session
        // would sort the tabs by the wrong project, so it counts as having none.
        if (!inventory || inventory->agent != m.session_id) {
            return fail(errors::project_unavailable());
        }
        return open_project_agent(all(), m.session_id, m.preferred_workspace, *inventory);
    }

    Outcome<void> operator()(const M::CreateWorkspace& m) {
        if (auto ok = name(m.name); !ok) return ok;
        auto id = new_id("workspace");
        if (!id) return fail(std::move(id.error()));
        // The first field is the project, left empty here. open_project_agent may later bind such
        // a workspace to a project, once its tabs show that project's sessions.
        all().push_back(proto::WorkspaceRecord{std::nullopt, *id, m.name, {}, std::nullopt});
        return {};
    }

    Outcome<void> operator()(const M::RenameWorkspace& m) {
        if (auto ok = name(m.name); !ok) return ok;
        auto w = workspace(all(), m.workspace_id);
        if (!w) return fail(std::move(w.error()));
        (*w)->name = m.name;
        return {};
    }

    Outcome<void> operator()(const M::RemoveWorkspace& m) {
        auto w = workspace(all(), m.workspace_id);
        if (!w) return fail(std::move(w.error()));
        // The lookup gives a pointer into the vector, and subtracting data() turns it into the
        // index that erase needs.
        all().erase(all().begin() + (*w - all().data()));
        return {};
    }

    Outcome<void> operator()(const M::MoveWorkspace& m) {
        auto w = workspace(all(), m.workspace_id);
        if (!w) return fail(std::move(w.error()));
        // The index is the final position, counted once the workspace has been lifted out, so the
        // size itself is refused. With A, B, C, moving A to 2 erases it, leaving B, C, and inserts
        // at the end: B, C, A. Index 3 would lie past the end of the shortened list.
        if (m.index >= all().size())
            return fail(out_of_range("workspace destination is out of range"));
        const auto from = all().begin() + (*w - all().data());
        proto::WorkspaceRecord moving = std::move(*from);
        all().erase(from);
        all().insert(all().begin() + static_cast<std::ptrdiff_t>(m.index), std::move(moving));
        return {};
    }

    // The session is checked before the workspace, so a request with both wrong reports the
    // session. The new tab holds a single pane, which is also its focused one.
    Outcome<void> operator()(const M::CreateTab& m) {
        if (!known(m.session_id)) return fail(errors::session_unavailable());
        auto pane_id = new_id("pane");
        if (!pane_id) return fail(std::move(pane_id.error()));
        auto tab_id = new_id("tab");
        if (!tab_id) return fail(std::move(tab_id.error()));
        auto w = workspace(all(), m.workspace_id);
        if (!w) return fail(std::move(w.error()));
        (*w)->tabs.push_back(proto::WorkspaceTab{*tab_id, m.title,
                                                 proto::LayoutNode::pane(*pane_id, m.session_id),
                                                 *pane_id, std::nullopt});
        // The first tab of a workspace without a selection gets selected even when the client did
        // not ask for it.
        if (m.select || !(*w)->selected_tab) (*w)->selected_tab = *tab_id;
        return {};
    }

    Outcome<void> operator()(const M::RenameTab& m) {
        auto t = tab(all(), m.tab_id);
        if (!t) return fail(std::move(t.error()));
        (*t)->title = m.title;
        return {};
    }

    Outcome<void> operator()(const M::RemoveTab& m) {
        auto removed = remove_tab(all(), m.tab_id);
        if (!removed) return fail(std::move(removed.error()));
        return {};
    }

    Outcome<void> operator()(const M::MoveTab& m) {
        // The tab is taken out before the destination is checked, so both later failures leave the
        // snapshot without it. That is harmless only because a failed edit is not stored.
        auto moving = remove_tab(all(), m.tab_id);
        if (!moving) return fail(std::move(moving.error()));
        auto w = workspace(all(), m.workspace_id);
        if (!w) return fail(std::move(w.error()));
        auto& tabs = (*w)->tabs;
        // Positions are counted after the removal, and the size itself means append. Within one
        // workspace holding A, B, C, moving A to 2 gives B, C, A and 3 is refused; in another
        // workspace with three tabs, 3 is accepted.
        if (m.index > tabs.size()) return fail(out_of_range("tab destination is out of range"));
        tabs.insert(tabs.begin() + static_cast<std::ptrdiff_t>(m.index), std::move(*moving));
        return {};
    }

    Outcome<void> operator()(const M::SelectTab& m) {
        auto w = workspace(all(), m.workspace_id);
        if (!w) return fail(std::move(w.error()));
        const auto& tabs = (*w)->tabs;
        // The tab must sit in the named workspace. An id that exists in another workspace is
        // refused, since selected_tab is looked up among the workspace's own tabs.
        if (std::none_of(tabs.begin(), tabs.end(),
                         [&](const auto& t) { return t.id == m.tab_id; })) {
            return fail(errors::not_found());
        }
        (*w)->selected_tab = m.tab_id;
        return {};
    }

    Outcome<void> operator()(const M::SplitPane& m) {
        if (!known(m.session_id)) return fail(errors::session_unavailable());
        auto pane_id = new_id("pane");
        if (!pane_id) return fail(std::move(pane_id.error()));
        auto t = tab(all(), m.tab_id);
        if (!t) return fail(std::move(t.error()));
        auto split_id = new_id("split");
        if (!split_id) return fail(std::move(split_id.error()));
        // Docking wraps the target and the new pane in a split named split_id. It fails when the
        // tab does not hold the target, and focus moves to the new pane only after it has worked.
        if (!tree::dock((*t)->layout, m.target, proto::LayoutNode::pane(*pane_id, m.session_id),
                        m.edge, *split_id)) {
            return fail(errors::not_found());
        }
        (*t)->focused_pane = *pane_id;
        return {};
    }

    Outcome<void> operator()(const M::RemovePane& m) {
        auto t = tab(all(), m.tab_id);
        if (!t) return fail(std::move(t.error()));
        // Checked first, so that an empty remainder below can only mean that the pane was the
        // tab's whole layout, not that the pane was missing.
        if (auto ok = require_pane(**t, m.pane_id); !ok) return ok;
        tree::Taken taken = tree::take((*t)->layout, proto::LayoutNodeId::pane(m.pane_id));
        // A layout cannot be empty, so removing the last pane removes the tab too. The pointer t
        // is dead once remove_tab has erased the element.
        if (!taken.remaining) {
            auto removed = remove_tab(all(), m.tab_id);
            if (!removed) return fail(std::move(removed.error()));
            return {};
        }
        (*t)->layout = std::move(*taken.remaining);
        return {};
    }

    // Moves a pane or a whole split, within a tab or between tabs. The steps are copy, take out,
    // look up the destination, dock; the order matters because taking out may delete the source
    // tab and shift its neighbours.
    Outcome<void> operator()(const M::MoveNode& m) {
        auto source = tab(all(), m.source_tab);
        if (!source) return fail(std::move(source.error()));
        const proto::LayoutNode* found = tree::find(std::as_const((*source)->layout), m.node);
        if (found == nullptr) return fail(errors::not_found());
        // Copied because the pointer leads into the layout that take is about to rework.
        const proto::LayoutNode moving = *found;
        // Within one tab the target could lie inside the moved subtree and would vanish with it.
        // For a split holding p1 and p2, docking beside p2 is refused, while docking beside p3
        // elsewhere in the tab goes on.
        if (m.source_tab == m.destination_tab) {
            const auto inside = tree::panes(moving);
            if (std::find(inside.begin(), inside.end(), m.target) != inside.end()) {
                return fail(ControlError(proto::ControlCode::invalid_workspace,
                                         "cannot dock a subtree into itself"));
            }
        }
        tree::Taken taken = tree::take((*source)->layout, m.node);
        // The moved node was the entire layout, so its tab goes away. If that tab was also the
        // destination, the lookup below reports not found.
        if (!taken.remaining) {
            auto removed = remove_tab(all(), m.source_tab);
            if (!removed) return fail(std::move(removed.error()));
        } else {
            (*source)->layout = std::move(*taken.remaining);
        }
        // Looked up again: removing the source tab may have moved the tabs.
        auto destination = tab(all(), m.destination_tab);
        if (!destination) return fail(std::move(destination.error()));
        auto split_id = new_id("split");
        if (!split_id) return fail(std::move(split_id.error()));
        // The target is checked here, after the node has left its source, so a wrong target fails
        // with the snapshot half changed. On success focus goes to the first pane of the moved
        // subtree and any zoom in the destination is cleared.
        if (!tree::dock((*destination)->layout, m.target, moving, m.edge, *split_id)) {
            return fail(errors::not_found());
        }
        (*destination)->focused_pane = tree::panes(moving).front();
        (*destination)->zoomed_pane.reset();
        return {};
    }

    Outcome<void> operator()(const M::SwapPanes& m) {
        auto first_tab = tab(all(), m.first_tab);
        if (!first_tab) return fail(std::move(first_tab.error()));
        const auto* a =
            tree::find(std::as_const((*first_tab)->layout), proto::LayoutNodeId::pane(m.first));
        if (a == nullptr) return fail(errors::not_found());
        // Both panes are copied by value before any swap, because the swaps rewrite the layouts
        // that a and b point into.
        const proto::LayoutNode first = *a;
        auto second_tab = tab(all(), m.second_tab);
        if (!second_tab) return fail(std::move(second_tab.error()));
        const auto* b =
            tree::find(std::as_const((*second_tab)->layout), proto::LayoutNodeId::pane(m.second));
        if (b == nullptr) return fail(errors::not_found());
        const proto::LayoutNode second = *b;
        tree::swap((*first_tab)->layout, first, second);
        // Across two tabs each layout holds one of the panes and needs its own call. Within one
        // tab the first call has exchanged both, and a second would exchange them again.
        if (m.second_tab != m.first_tab) tree::swap((*second_tab)->layout, first, second);
        return {};
    }

    Outcome<void> operator()(const M::ResizeSplit& m) {
        // Tested before the lookup, so a bad fraction is reported even when the tab does not
        // exist.
        if (!fraction_in_range(m.fraction)) return fail(errors::bad_fraction());
        auto t = tab(all(), m.tab_id);
        if (!t) return fail(std::move(t.error()));
        if (!tree::resize((*t)->layout, m.split_id, m.fraction)) return fail(errors::not_found());
        return {};
    }

    Outcome<void> operator()(const M::FocusPane& m) {
        auto t = tab(all(), m.tab_id);
        if (!t) return fail(std::move(t.error()));
        if (auto ok = require_pane(**t, m.pane_id); !ok) return ok;
        (*t)->focused_pane = m.pane_id;
        return {};
    }

    Outcome<void> operator()(const M::ZoomPane& m) {
        auto t = tab(all(), m.tab_id);
        if (!t) return fail(std::move(t.error()));
        // No pane id means leave zoom; the focus stays where it was.
        if (!m.pane_id) {
            (*t)->zoomed_pane.reset();
            return {};
        }
        // Zooming also focuses the pane, so the two fields agree afterwards.
        if (auto ok = require_pane(**t, *m.pane_id); !ok) return ok;
        (*t)->focused_pane = *m.pane_id;
        (*t)->zoomed_pane = *m.pane_id;
        return {};
    }

    Outcome<void> operator()(const M::EqualizeTab& m) {
        auto t = tab(all(), m.tab_id);
        if (!t) return fail(std::move(t.error()));
        tree::equalize((*t)->layout);
        return {};
    }

    // Turns one pane of a split tab into a tab of its own, right after the old one, and selects
    // it. The pane keeps its id and session.
    Outcome<void> operator()(const M::BreakPane& m) {
        auto where = locate_tab(all(), m.tab_id);
        if (!where) return fail(errors::not_found());
        proto::WorkspaceTab& old = where->workspace->tabs[where->index];
        const auto* found =
            tree::find(std::as_const(old.layout), proto::LayoutNodeId::pane(m.pane_id));
        if (found == nullptr) return fail(errors::not_found());
        // The copy outlives the take, which removes the original from the layout.
        const proto::LayoutNode pane = *found;
        tree::Taken taken = tree::take(old.layout, proto::LayoutNodeId::pane(m.pane_id));
        // A tab with one pane has nothing to break away from, so this is refused instead of
        // replacing the tab by an equal one.
        if (!taken.remaining) {
            return fail(ControlError(proto::ControlCode::invalid_workspace,
                                     "a tab's only pane is already its own tab"));
        }
        old.layout = std::move(*taken.remaining);
        // The old tab no longer holds this pane and must not stay zoomed on it. A zoom on another
        // pane is kept.
        if (old.zoomed_pane && *old.zoomed_pane == m.pane_id) old.zoomed_pane.reset();
        auto tab_id = new_id("tab");
        if (!tab_id) return fail(std::move(tab_id.error()));
        auto& tabs = where->workspace->tabs;
        // A tab at index 1 gets the new one at 2. The insertion may move the stored tabs, so the
        // reference old must not be used from here on.
        tabs.insert(tabs.begin() + static_cast<std::ptrdiff_t>(where->index + 1),
                    proto::WorkspaceTab{*tab_id, std::nullopt, pane, m.pane_id, std::nullopt});
        where->workspace->selected_tab = *tab_id;
        return {};
    }
};

}  // namespace

// Hands the removed tab to the caller, which lets MoveTab insert it again elsewhere. It leaves
// selected_tab and emptied workspaces as they are, and pointers to this tab or later ones in the
// same list become invalid.
Outcome<proto::WorkspaceTab> remove_tab(std::vector<proto::WorkspaceRecord>& workspaces,
                                        std::string_view id) {
    auto where = locate_tab(workspaces, id);
    if (!where) return fail(errors::not_found());
    auto& tabs = where->workspace->tabs;
    proto::WorkspaceTab out = std::move(tabs[where->index]);
    tabs.erase(tabs.begin() + static_cast<std::ptrdiff_t>(where->index));
    return out;
}

Outcome<void> require_pane(const proto::WorkspaceTab& tab, const proto::PaneId& pane) {
    if (tree::find(tab.layout, proto::LayoutNodeId::pane(pane)) == nullptr) {
        return fail(errors::not_found());
    }
    return {};
}

// Runs one edit on the caller's snapshot without repairing, validating or raising the revision;
// the store does those when it seals the change.
Outcome<void> mutate(proto::WorkspaceSnapshot& snapshot, const proto::WorkspaceMutation& mutation,
                     const SessionSet& sessions,
                     const std::optional<ProjectAgentInventory>& inventory) {
    Apply apply{snapshot, sessions, inventory};
    return std::visit(apply, mutation.value);
}

}  // namespace pemu::engine::workspace
