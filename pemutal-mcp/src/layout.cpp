// The layout tools: reading where sessions are shown and rearranging their
// panes. Edits are optimistic: each is computed from a freshly read snapshot
// and sent with that snapshot's revision, so the daemon refuses an edit
// computed from a layout someone else has changed meanwhile, and the edit is
// computed again from the new layout.

#include "pemu/mcp/layout.hpp"

#include <algorithm>
#include <source_location>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <variant>

#include "pemu/mcp/bridge.hpp"
#include "pemu/mcp/policy.hpp"
#include "pemu/platform/fatal.hpp"
#include "pemu/record/record.hpp"

namespace pemu::mcp {

namespace {

using Reply = std::expected<json::Value, std::string>;
using Mutation = proto::WorkspaceMutation;

// This bounds a single request, not a whole edit: mutate_layout reads and then sends on each
// attempt, so three refused attempts make six requests, each with its own three seconds.
constexpr std::chrono::seconds layout_request_limit{3};
// The first try is counted, so an edit is computed again at most twice.
constexpr int layout_attempts = 3;
constexpr std::string_view closed_note = "the pane closed; the session keeps running";
constexpr std::string_view not_docked_note =
    "the session started but was not docked (the tab already has 8 panes, or the target pane "
    "moved); place it with manage_layout split";

// A split always owns its two children; the check only spares the
// optimiser from guessing otherwise. A broken tree is the caller's: it is
// recorded at the caller's place and under its name (out of line, so that
// the fatal-error hook can leave this frame out).
__attribute__((noinline, noipa)) const proto::LayoutNode& child_node(
    const proto::LayoutChild& child, std::source_location where = std::source_location::current()) {
    // The arrow operator is called by name to get the plain pointer, which can be tested before
    // anything is read through it.
    const proto::LayoutNode* node = child.operator->();
    if (node == nullptr) platform::fatal_error_for(where, platform::reporter_address(&child_node));
    return *node;
}

// Both pointers lead into the snapshot given to find_tab, so they hold only while that snapshot
// stays alive and unchanged. They are set together or both null, so testing tab is enough.
struct FoundTab {
    const proto::WorkspaceRecord* workspace = nullptr;
    const proto::WorkspaceTab* tab = nullptr;
};

// The first tab with that id, walking workspaces and their tabs in order.
FoundTab find_tab(const proto::WorkspaceSnapshot& snapshot, std::string_view tab_id) {
    for (const proto::WorkspaceRecord& workspace : snapshot.workspaces) {
        for (const proto::WorkspaceTab& tab : workspace.tabs) {
            if (tab.id == tab_id) return {&workspace, &tab};
        }
    }
    return {};
}

// The result points into the given list. It is null when a pane shows a session that the list does
// not have, and view_node turns that into null fields.
const proto::SessionRecord* listed(const std::vector<proto::SessionRecord>& sessions,
                                   std::string_view id) {
    for (const proto::SessionRecord& record : sessions) {
        if (record.id.value == id) return &record;
    }
    return nullptr;
}

// An absent title becomes a JSON null, so the key is present in the reply either way.
json::Value optional_text(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

json::Value optional_session(const std::optional<proto::SessionId>& id) {
    return id ? json::Value(id->value) : json::Value(nullptr);
}

// Halves away from zero, two places: 0.125 is shown as 0.13.
double rounded_fraction(float fraction) {
    // The value is widened to double before the arithmetic, since a float holding 0.33 would show
    // as 0.3300000131. One third becomes 33.33, then 33, then 0.33.
    return std::round(static_cast<double>(fraction) * 100.0) / 100.0;
}

}  // namespace

namespace layout {

// The text names the way out as well as the problem, because the agent calling the tool is the one
// who reads it. locate returns it whenever a session has no pane.
std::string not_shown_text(std::string_view session_id) {
    return "session " + std::string(session_id) +
           " is not shown in any tab; open it in Pemu first, or move it beside a shown session "
           "with manage_layout split";
}

// Walks the tree depth first, first child before second, and appends each pane that shows the
// session. A session can have several panes, and out is added to, not cleared.
void panes_of(const proto::LayoutNode& node, std::string_view session_id,
              std::vector<proto::PaneId>& out) {
    if (const auto* pane = node.if_pane()) {
        if (pane->session_id.value == session_id) out.push_back(pane->id);
        return;
    }
    // A node that is not a pane must be a split here; std::get throws if it is neither.
    const auto& split = std::get<proto::LayoutNode::Split>(node.value);
    panes_of(child_node(split.first), session_id, out);
    panes_of(child_node(split.second), session_id, out);
}

// Counts the leaves, so a split whose first child is itself a split of two panes gives 2 + 1 = 3.
// unsplit relies on this to tell a lone pane, which counts 1, from a shared tab.
std::size_t pane_count(const proto::LayoutNode& node) {
    if (node.if_pane() != nullptr) return 1;
    const auto& split = std::get<proto::LayoutNode::Split>(node.value);
    return pane_count(child_node(split.first)) + pane_count(child_node(split.second));
}

// Translates a pane id, which is how a tab stores its focus and zoom, into the session shown
// there. Nothing is returned when the tree has no such pane; the second subtree is searched only
// if the first had no match.
std::optional<proto::SessionId> pane_session(const proto::LayoutNode& node,
                                             std::string_view pane_id) {
    if (const auto* pane = node.if_pane()) {
        if (pane->id == pane_id) return pane->session_id;
        return std::nullopt;
    }
    const auto& split = std::get<proto::LayoutNode::Split>(node.value);
    if (auto found = pane_session(child_node(split.first), pane_id)) return found;
    return pane_session(child_node(split.second), pane_id);
}

// Lists the panes of a session over all workspaces, those in selected tabs first. locate,
// split_mutation and spawned_layout take the front entry as the preferred one, so this order
// decides which pane an edit touches.
std::vector<Placement> placements(const proto::WorkspaceSnapshot& snapshot,
                                  std::string_view session_id) {
    std::vector<std::pair<bool, Placement>> found;
    for (const proto::WorkspaceRecord& workspace : snapshot.workspaces) {
        for (const proto::WorkspaceTab& tab : workspace.tabs) {
            // Selection is kept per workspace, so with two workspaces a session can have panes in
            // two selected tabs at once.
            const bool selected = workspace.selected_tab && *workspace.selected_tab == tab.id;
            std::vector<proto::PaneId> panes;
            panes_of(tab.layout, session_id, panes);
            for (proto::PaneId& pane : panes) {
                found.emplace_back(selected, Placement{workspace.id, tab.id, std::move(pane)});
            }
        }
    }
    // True sorts before false, which brings selected tabs to the front. The sort has to be stable
    // so that the rest keeps the order of the walk: panes in T1, T2 (selected) and T3 come out as
    // T2, T1, T3.
    std::ranges::stable_sort(found, [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Placement> out;
    out.reserve(found.size());
    for (auto& entry : found) out.push_back(std::move(entry.second));
    return out;
}

// Picks one pane when a session is shown more than once: the first in a selected tab, otherwise
// the first in workspace and tab order. Having no pane is an error here, while placements just
// returns an empty list.
std::expected<Placement, std::string> locate(const proto::WorkspaceSnapshot& snapshot,
                                             std::string_view session_id) {
    std::vector<Placement> all = placements(snapshot, session_id);
    if (all.empty()) return std::unexpected(not_shown_text(session_id));
    return std::move(all.front());
}

// Builds the nested view of a layout and, in the same walk, collects the session of each pane into
// shown. A session with two panes in the tab is collected twice.
json::Value view_node(const proto::LayoutNode& node, const proto::WorkspaceTab& tab,
                      const std::vector<proto::SessionRecord>& sessions,
                      std::vector<std::string>& shown) {
    if (const auto* split = node.if_split()) {
        // The first child is finished before the second starts, so shown follows the same order as
        // panes_of. Both views are built ahead of the object because its keys are not in that
        // order of work.
        json::Value first = view_node(child_node(split->first), tab, sessions, shown);
        json::Value second = view_node(child_node(split->second), tab, sessions, shown);
        return json::Object{
            {"first", std::move(first)},
            {"fraction", json::Value(rounded_fraction(split->fraction))},
            {"second", std::move(second)},
            {"split", json::Value(split->axis == proto::LayoutAxis::horizontal ? "side_by_side"
                                                                               : "stacked")},
        };
    }
    const auto& pane = std::get<proto::LayoutNode::Pane>(node.value);
    shown.push_back(pane.session_id.value);
    // The layout and the session list come from separate requests, so a pane may name a session
    // the list lacks. Its id is still shown, with kind, status and title as null.
    const proto::SessionRecord* record = listed(sessions, pane.session_id.value);
    return json::Object{
        {"focused", json::Value(tab.focused_pane == pane.id)},
        {"kind", record ? json::Value(record->kind.id) : json::Value(nullptr)},
        {"session_id", json::Value(pane.session_id.value)},
        {"status", record ? json::Value(status_name(record->status)) : json::Value(nullptr)},
        {"title", record ? json::Value(record->title) : json::Value(nullptr)},
        {"zoomed", json::Value(tab.zoomed_pane && *tab.zoomed_pane == pane.id)},
    };
}

// Gives null when the snapshot has no such tab. The close action can meet this, as it asks for the
// tab that held the pane before the removal.
json::Value tab_view(const proto::WorkspaceSnapshot& snapshot, std::string_view tab_id,
                     const std::vector<proto::SessionRecord>& sessions) {
    const FoundTab found = find_tab(snapshot, tab_id);
    if (found.tab == nullptr) return json::Value(nullptr);
    const proto::WorkspaceTab& tab = *found.tab;
    std::vector<std::string> shown;
    json::Value root = view_node(tab.layout, tab, sessions, shown);
    json::Array shown_ids;
    shown_ids.reserve(shown.size());
    for (std::string& id : shown) shown_ids.emplace_back(std::move(id));
    const bool selected = found.workspace->selected_tab && *found.workspace->selected_tab == tab.id;
    std::optional<proto::SessionId> zoomed;
    // A tab stores its zoom as a pane id, but the tools speak of sessions, so it is translated. No
    // zoom, or a zoomed pane that is not in the tree, leaves this empty and shows as null.
    if (tab.zoomed_pane) zoomed = pane_session(tab.layout, *tab.zoomed_pane);
    return json::Object{
        {"focused_session", optional_session(pane_session(tab.layout, tab.focused_pane))},
        {"layout", std::move(root)},
        {"pane_count", json::Value(static_cast<std::uint64_t>(pane_count(tab.layout)))},
        {"selected", json::Value(selected)},
        {"sessions", json::Value(std::move(shown_ids))},
        {"tab_id", json::Value(tab.id)},
        {"title", optional_text(tab.title)},
        {"workspace", json::Value(found.workspace->name)},
        {"zoomed_session", optional_session(zoomed)},
    };
}

// Maps the words of the tool to dock edges; down and up become bottom and top. The match is exact,
// so "Right" is refused.
std::expected<proto::DockEdge, std::string> edge(std::string_view side) {
    struct Side {
        std::string_view word;
        proto::DockEdge edge;
    };
    static constexpr Side sides[] = {
        {"right", proto::DockEdge::right},
        {"down", proto::DockEdge::bottom},
        {"left", proto::DockEdge::left},
        {"up", proto::DockEdge::top},
    };
    for (const Side& s : sides) {
        if (s.word == side) return s.edge;
    }
    return std::unexpected("split must be right, down, left, or up, not " + std::string(side));
}

// Chooses between two edits. A session with no pane yet is docked with SplitPane, and one already
// shown has its pane moved with MoveNode, so that it does not end up shown twice. The beside
// session must have a pane in either case, which is why it is looked up first.
std::expected<proto::WorkspaceMutation, std::string> split_mutation(
    const proto::WorkspaceSnapshot& snapshot, std::string_view session_id,
    std::string_view beside_id, proto::DockEdge edge) {
    auto beside = locate(snapshot, beside_id);
    if (!beside) return std::unexpected(std::move(beside.error()));
    const std::vector<Placement> shown = placements(snapshot, session_id);
    if (shown.empty()) {
        return Mutation{Mutation::SplitPane{beside->tab, beside->pane,
                                            proto::SessionId{std::string(session_id)}, edge}};
    }
    // A pane already in the beside session's tab moves within the tab rather
    // than a pane of another tab being taken away from it.
    auto chosen = std::ranges::find(shown, beside->tab, &Placement::tab);
    // With the session shown in T1 (selected) and T2, and the beside pane in T2, the pane in T2 is
    // moved although T1 comes first in the list. Only without a match does the front entry count.
    const Placement& moved = chosen != shown.end() ? *chosen : shown.front();
    return Mutation{Mutation::MoveNode{moved.tab, proto::LayoutNodeId::pane(moved.pane),
                                       beside->tab, beside->pane, edge}};
}

}  // namespace layout

// Reads the layout anew on each call. mutate_layout depends on that, since the revision it sends
// must belong to the layout it computed from.
std::expected<proto::WorkspaceSnapshot, std::string> Bridge::workspace_snapshot() const {
    return request_typed<proto::WorkspaceSnapshot>(
        "workspace.snapshot", json::Value(json::Object{}), layout_request_limit);
}

// Shows each tab that holds the session, or the calling session when none is named. A session
// without a pane is no error: placed is false and tabs is empty.
Reply Bridge::get_layout(const json::Value& arguments) const {
    std::optional<std::string> session = optional_string(arguments, "session_id");
    if (!session) session = caller;
    if (!session)
        return std::unexpected(std::string("session_id is required outside a Pemu session"));
    auto layout_now = workspace_snapshot();
    if (!layout_now) return std::unexpected(std::move(layout_now.error()));
    auto listed_now = snapshot();
    if (!listed_now) return std::unexpected(std::move(listed_now.error()));

    std::vector<proto::TabId> tabs;
    for (const Placement& placement : layout::placements(*layout_now, *session)) {
        // placements has one entry per pane, so a tab with two panes of the session would be shown
        // twice without this search. Keeping the first entry also keeps selected tabs in front.
        if (std::ranges::find(tabs, placement.tab) == tabs.end()) tabs.push_back(placement.tab);
    }
    json::Array views;
    for (const proto::TabId& tab : tabs) {
        views.push_back(layout::tab_view(*layout_now, tab, listed_now->sessions));
    }
    return json::Object{
        {"placed", json::Value(!tabs.empty())},
        {"session_id", json::Value(*session)},
        {"tabs", json::Value(std::move(views))},
    };
}

// Runs build on a fresh snapshot and sends the result, and does both again after a revision
// conflict. build can therefore run up to three times, so it must set anything it writes outside
// itself anew on each run. An error from build ends the edit with nothing sent in that attempt. On
// success the snapshot the daemon returned is handed back, so callers need not read the layout
// again.
std::expected<proto::WorkspaceSnapshot, std::string> Bridge::mutate_layout(
    const LayoutEdit& build) const {
    for (int attempt = 1;; ++attempt) {
        auto current = workspace_snapshot();
        if (!current) return std::unexpected(std::move(current.error()));
        auto mutation = build(*current);
        if (!mutation) return std::unexpected(std::move(mutation.error()));
        // The revision and the mutation have to come from the same snapshot; a newer revision with
        // an older mutation would get past the conflict check.
        const proto::WorkspaceMutationParams params{current->revision, std::move(*mutation)};
        auto applied =
            request_failure("workspace.mutate", record::write_value(params), layout_request_limit);
        if (applied) {
            // At this point the daemon has accepted the edit, so an unreadable answer is reported
            // as an error but not tried again.
            auto after = record::read_value<proto::WorkspaceSnapshot>(*applied);
            if (!after) {
                return std::unexpected("invalid workspace snapshot: " + after.error().display());
            }
            return std::move(*after);
        }
        const ControlFailure& failure = applied.error();
        // Only this refusal shows that the edit was not applied because the layout had moved on.
        // Other failures, such as a lost reply, may come after the edit took effect, so they are
        // returned at once.
        const bool conflict = failure.kind == ControlFailure::Kind::Remote &&
                              failure.remote.is(proto::ControlCode::workspace_revision_conflict);
        // Conflicts on attempts 1 and 2 go round again; the one on attempt 3 is returned to the
        // caller.
        if (!conflict || attempt >= layout_attempts) {
            return std::unexpected(render_failure(failure));
        }
    }
}

// Checks the caller and the policy first, then branches on the action: split, unsplit and close
// have their own code, and the remaining actions come from the table near the end. An unknown
// action word is noticed only there, after the policy has judged the target.
Reply Bridge::manage_layout(const json::Value& arguments) const {
    auto calling = require_caller();
    if (!calling) return std::unexpected(std::move(calling.error()));
    auto action = required_string(arguments, "action");
    if (!action) return std::unexpected(std::move(action.error()));
    // An agent that names no session acts on its own pane.
    const std::string target = optional_string(arguments, "session_id").value_or(*calling);

    auto listed_now = snapshot();
    if (!listed_now) return std::unexpected(std::move(listed_now.error()));
    auto policy = McpPolicy::create(listed_now->sessions, listed_now->projects, caller);
    if (!policy) return std::unexpected(std::move(policy.error()));
    if (auto allowed = policy->authorize(action::Layout{target, false}); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }

    // Every action ends the same way: the fresh session list and the view of
    // the reported tab in the snapshot the last edit returned. A failure here
    // leaves the applied edit in place.
    const auto reply = [&](const proto::WorkspaceSnapshot& after, std::string_view tab,
                           bool closed) -> Reply {
        auto fresh = sessions();
        if (!fresh) return std::unexpected(std::move(fresh.error()));
        json::Object out{
            {"ok", json::Value(true)},
            {"revision", json::Value(after.revision)},
            {"tab", layout::tab_view(after, tab, *fresh)},
        };
        // Added only for close, so that a vanished pane is not taken for a stopped session.
        if (closed) out.insert_or_assign("note", json::Value(closed_note));
        return json::Value(std::move(out));
    };

    if (*action == "split") {
        const std::string beside =
            optional_string(arguments, "beside_session_id").value_or(*calling);
        // Both ids default to the calling session, so a split that names neither ends here. At
        // least one of them has to be given.
        if (beside == target) {
            return std::unexpected(std::string(
                "split moves session_id beside beside_session_id; name two different sessions"));
        }
        // The beside session's tab is changed too, so it needs its own permission, asked with the
        // flag true where the moved session had false.
        if (auto allowed = policy->authorize(action::Layout{beside, true}); !allowed) {
            return std::unexpected(std::move(allowed.error()));
        }
        auto side = layout::edge(optional_string(arguments, "split").value_or("right"));
        if (!side) return std::unexpected(std::move(side.error()));
        auto after = mutate_layout([&](const proto::WorkspaceSnapshot& current) {
            return layout::split_mutation(current, target, beside, *side);
        });
        if (!after) return std::unexpected(std::move(after.error()));
        // The tab is looked up in the snapshot after the edit through the beside session, which is
        // the one that stayed in place.
        auto shown = layout::locate(*after, beside);
        if (!shown) return std::unexpected(std::move(shown.error()));
        return reply(*after, shown->tab, false);
    }

    // Two separate edits: the pane is removed from its tab, then a new tab is created for the
    // session. Each one has its own retries, and between them the session has no pane.
    if (*action == "unsplit") {
        std::optional<proto::WorkspaceId> workspace;
        auto removed = mutate_layout(
            [&](const proto::WorkspaceSnapshot& current) -> std::expected<Mutation, std::string> {
                // This may be a second run after a conflict, and a value from the refused attempt
                // must not survive into it.
                workspace.reset();
                auto shown = layout::locate(current, target);
                if (!shown) return std::unexpected(std::move(shown.error()));
                const FoundTab found = find_tab(current, shown->tab);
                if (found.tab == nullptr) return std::unexpected(std::string("tab vanished"));
                // A count of 1 means that the session already has the tab to itself, so the edit
                // stops before its pane is removed.
                if (layout::pane_count(found.tab->layout) < 2) {
                    return std::unexpected(target + " is already alone in its tab");
                }
                workspace = shown->workspace;
                return Mutation{Mutation::RemovePane{shown->tab, shown->pane}};
            });
        if (!removed) return std::unexpected(std::move(removed.error()));
        // Guards the dereference in the next edit, which needs the workspace the pane came from.
        if (!workspace) return std::unexpected(std::string("unsplit resolved no workspace"));
        // The new tab does not depend on the current layout, so the snapshot is ignored;
        // mutate_layout still supplies its revision.
        auto created = mutate_layout([&](const proto::WorkspaceSnapshot&) {
            return std::expected<Mutation, std::string>(Mutation{
                Mutation::CreateTab{false, *workspace, proto::SessionId{target}, std::nullopt}});
        });
        // The first edit has already been applied and is not undone, so the message says where the
        // session stands now and not just that the call failed.
        if (!created) {
            return std::unexpected(target + " left the split but could not get its own tab (" +
                                   created.error() +
                                   "); it keeps running and opens again from the sidebar");
        }
        auto shown = layout::locate(*created, target);
        if (!shown) return std::unexpected(std::move(shown.error()));
        return reply(*created, shown->tab, false);
    }

    // Removes one pane, the one locate prefers; further panes of the same session stay.
    if (*action == "close") {
        std::optional<proto::TabId> tab;
        auto after = mutate_layout(
            [&](const proto::WorkspaceSnapshot& current) -> std::expected<Mutation, std::string> {
                tab.reset();
                auto shown = layout::locate(current, target);
                if (!shown) return std::unexpected(std::move(shown.error()));
                // Remembered now because the session may have no pane left to look up after the
                // edit.
                tab = shown->tab;
                return Mutation{Mutation::RemovePane{shown->tab, shown->pane}};
            });
        if (!after) return std::unexpected(std::move(after.error()));
        if (!tab) return std::unexpected(std::string("close resolved no tab"));
        return reply(*after, *tab, true);
    }

    // For edits that need nothing but the placement of the target. The functions capture nothing,
    // so they can be plain pointers in a constexpr table. An action added here also belongs in the
    // error text below.
    struct TabEdit {
        std::string_view action;
        Mutation (*make)(const Placement&);
    };
    static constexpr TabEdit tab_edits[] = {
        {"focus",
         [](const Placement& p) {
             return Mutation{Mutation::FocusPane{p.tab, p.pane}};
         }},
        {"zoom",
         [](const Placement& p) {
             return Mutation{Mutation::ZoomPane{p.tab, p.pane}};
         }},
        {"unzoom",
         [](const Placement& p) {
             // Names no pane, so it clears the zoom of the tab whichever pane was zoomed.
             return Mutation{Mutation::ZoomPane{p.tab, std::nullopt}};
         }},
        {"equalize", [](const Placement& p) { return Mutation{Mutation::EqualizeTab{p.tab}}; }},
    };
    const auto edit = std::ranges::find(tab_edits, *action, &TabEdit::action);
    if (edit == std::end(tab_edits)) {
        return std::unexpected(
            "action must be split, unsplit, close, focus, zoom, unzoom, or equalize, not " +
            *action);
    }
    std::optional<proto::TabId> tab;
    auto after = mutate_layout(
        [&](const proto::WorkspaceSnapshot& current) -> std::expected<Mutation, std::string> {
            tab.reset();
            auto shown = layout::locate(current, target);
            if (!shown) return std::unexpected(std::move(shown.error()));
            tab = shown->tab;
            return edit->make(*shown);
        });
    if (!after) return std::unexpected(std::move(after.error()));
    if (!tab) return std::unexpected(std::string("layout resolved no tab"));
    return reply(*after, *tab, false);
}

// Describes where a newly started session ended up. It returns a plain value and no error, because
// the session is already running: an unreadable layout or a missing pane becomes placed false with
// a note.
json::Value Bridge::spawned_layout(const std::optional<std::string>& new_session_id,
                                   std::string_view beside_session_id) const {
    if (!new_session_id) return json::Object{{"placed", json::Value(false)}};
    auto current = workspace_snapshot();
    if (!current) {
        return json::Object{{"note", json::Value("the layout could not be read")},
                            {"placed", json::Value(false)}};
    }
    const std::vector<Placement> shown = layout::placements(*current, *new_session_id);
    if (shown.empty()) {
        return json::Object{{"note", json::Value(not_docked_note)}, {"placed", json::Value(false)}};
    }
    return json::Object{
        {"beside_session_id", json::Value(beside_session_id)},
        {"placed", json::Value(true)},
        {"tab_id", json::Value(shown.front().tab)},
    };
}

}  // namespace pemu::mcp
