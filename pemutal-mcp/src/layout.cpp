// The layout views and the bridge's read of the workspace snapshot.

#include "pemu/mcp/layout.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include "pemu/mcp/bridge.hpp"
#include "pemu/record/record.hpp"

namespace pemu::mcp {

std::expected<proto::WorkspaceSnapshot, std::string> Bridge::workspace_snapshot() const {
    return request_typed<proto::WorkspaceSnapshot>(
        "workspace.snapshot", json::Value(json::Object{}), std::chrono::seconds(3));
}

namespace layout {

namespace {

json::Value optional_text(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

json::Value session_text(const std::optional<proto::SessionId>& id) {
    return id ? json::Value(id->value) : json::Value(nullptr);
}

const proto::SessionRecord* listed(const std::vector<proto::SessionRecord>& sessions,
                                   std::string_view id) {
    for (const proto::SessionRecord& record : sessions) {
        if (record.id.value == id) return &record;
    }
    return nullptr;
}

}  // namespace

json::Value view_node(const proto::LayoutNode& node, const proto::WorkspaceTab& tab,
                      const std::vector<proto::SessionRecord>& sessions,
                      std::vector<std::string>& shown) {
    if (const auto* split = node.if_split()) {
        // Two decimals, halves away from zero, from the float widened first.
        const double fraction = std::round(static_cast<double>(split->fraction) * 100.0) / 100.0;
        json::Value first = view_node(*split->first, tab, sessions, shown);
        json::Value second = view_node(*split->second, tab, sessions, shown);
        return json::Value(json::Object{
            {"first", std::move(first)},
            {"fraction", json::Value(fraction)},
            {"second", std::move(second)},
            {"split", json::Value(split->axis == proto::LayoutAxis::horizontal ? "side_by_side"
                                                                               : "stacked")}});
    }
    const auto& pane = std::get<proto::LayoutNode::Pane>(node.value);
    shown.push_back(pane.session_id.value);
    const proto::SessionRecord* record = listed(sessions, pane.session_id.value);
    json::Value title(nullptr);
    json::Value kind(nullptr);
    json::Value status(nullptr);
    if (record != nullptr) {
        title = json::Value(record->title);
        kind = json::Value(record->kind.id);
        status = json::Value(status_name(record->status));
    }
    const bool zoomed = tab.zoomed_pane && *tab.zoomed_pane == pane.id;
    return json::Value(json::Object{{"focused", json::Value(tab.focused_pane == pane.id)},
                                    {"kind", std::move(kind)},
                                    {"session_id", json::Value(pane.session_id.value)},
                                    {"status", std::move(status)},
                                    {"title", std::move(title)},
                                    {"zoomed", json::Value(zoomed)}});
}

std::string not_shown_text(std::string_view session_id) {
    return "session " + std::string(session_id) +
           " is not shown in any tab; open it in Pemu first, or move it beside a shown session "
           "with manage_layout split";
}

void panes_of(const proto::LayoutNode& node, std::string_view session_id,
              std::vector<proto::PaneId>& out) {
    if (const auto* split = node.if_split()) {
        panes_of(*split->first, session_id, out);
        panes_of(*split->second, session_id, out);
        return;
    }
    const auto& pane = std::get<proto::LayoutNode::Pane>(node.value);
    if (pane.session_id.value == session_id) out.push_back(pane.id);
}

std::size_t pane_count(const proto::LayoutNode& node) {
    if (const auto* split = node.if_split()) {
        return pane_count(*split->first) + pane_count(*split->second);
    }
    return 1;
}

std::optional<proto::SessionId> pane_session(const proto::LayoutNode& node,
                                             std::string_view pane_id) {
    if (const auto* split = node.if_split()) {
        if (auto found = pane_session(*split->first, pane_id)) return found;
        return pane_session(*split->second, pane_id);
    }
    const auto& pane = std::get<proto::LayoutNode::Pane>(node.value);
    if (pane.id == pane_id) return pane.session_id;
    return std::nullopt;
}

std::vector<Placement> placements(const proto::WorkspaceSnapshot& snapshot,
                                  std::string_view session_id) {
    std::vector<std::pair<bool, Placement>> found;
    for (const proto::WorkspaceRecord& workspace : snapshot.workspaces) {
        for (const proto::WorkspaceTab& tab : workspace.tabs) {
            std::vector<proto::PaneId> panes;
            panes_of(tab.layout, session_id, panes);
            const bool selected = workspace.selected_tab && *workspace.selected_tab == tab.id;
            for (proto::PaneId& pane : panes) {
                found.emplace_back(selected, Placement{workspace.id, tab.id, std::move(pane)});
            }
        }
    }
    std::ranges::stable_sort(found,
                             [](const auto& a, const auto& b) { return a.first && !b.first; });
    std::vector<Placement> out;
    out.reserve(found.size());
    for (auto& [selected, placement] : found) out.push_back(std::move(placement));
    return out;
}

std::expected<Placement, std::string> locate(const proto::WorkspaceSnapshot& snapshot,
                                             std::string_view session_id) {
    auto shown = placements(snapshot, session_id);
    if (shown.empty()) return std::unexpected(not_shown_text(session_id));
    return std::move(shown.front());
}

json::Value tab_view(const proto::WorkspaceSnapshot& snapshot, std::string_view tab_id,
                     const std::vector<proto::SessionRecord>& sessions) {
    for (const proto::WorkspaceRecord& workspace : snapshot.workspaces) {
        for (const proto::WorkspaceTab& tab : workspace.tabs) {
            if (tab.id != tab_id) continue;
            std::vector<std::string> shown;
            json::Value view = view_node(tab.layout, tab, sessions, shown);
            json::Array shown_ids;
            for (std::string& id : shown) shown_ids.emplace_back(std::move(id));
            json::Value zoomed(nullptr);
            if (tab.zoomed_pane) zoomed = session_text(pane_session(tab.layout, *tab.zoomed_pane));
            const bool selected = workspace.selected_tab && *workspace.selected_tab == tab.id;
            return json::Value(json::Object{
                {"focused_session", session_text(pane_session(tab.layout, tab.focused_pane))},
                {"layout", std::move(view)},
                {"pane_count", json::Value(static_cast<std::uint64_t>(pane_count(tab.layout)))},
                {"selected", json::Value(selected)},
                {"sessions", json::Value(std::move(shown_ids))},
                {"tab_id", json::Value(tab.id)},
                {"title", optional_text(tab.title)},
                {"workspace", json::Value(workspace.name)},
                {"zoomed_session", std::move(zoomed)}});
        }
    }
    return json::Value(nullptr);
}

}  // namespace layout

}  // namespace pemu::mcp
