#pragma once
// Small builders for layouts in tests: P("a", "s1") is a pane, H/V splits.

#include <string>
#include <utility>

#include "pemu/proto/workspace/workspace.hpp"

namespace pemu::engine::workspace::layout_fixture {

using proto::LayoutAxis;
using proto::LayoutNode;
using proto::SessionId;
using proto::WorkspaceRecord;
using proto::WorkspaceSnapshot;
using proto::WorkspaceTab;

inline LayoutNode P(std::string id, std::string session) {
    return LayoutNode::pane(std::move(id), SessionId{std::move(session)});
}
inline LayoutNode H(std::string id, LayoutNode a, LayoutNode b, float fraction = 0.5f) {
    return LayoutNode::split(std::move(id), LayoutAxis::horizontal, fraction, std::move(a),
                             std::move(b));
}
inline LayoutNode V(std::string id, LayoutNode a, LayoutNode b, float fraction = 0.5f) {
    return LayoutNode::split(std::move(id), LayoutAxis::vertical, fraction, std::move(a),
                             std::move(b));
}
inline WorkspaceTab T(std::string id, LayoutNode layout, std::string focus) {
    return WorkspaceTab{std::move(id), std::nullopt, std::move(layout), std::move(focus),
                        std::nullopt};
}
inline WorkspaceRecord W(std::string id, std::vector<WorkspaceTab> tabs) {
    std::optional<std::string> selected;
    if (!tabs.empty()) selected = tabs.front().id;
    return WorkspaceRecord{std::nullopt, std::move(id), "Work", std::move(tabs), selected};
}

// Two workspaces: w1 with tabs t1 (panes a|b over s1, s2) and t2 (pane c,
// s3); w2 with tab t3 (pane d, s4).
inline WorkspaceSnapshot sample() {
    WorkspaceSnapshot s;
    s.revision = 5;
    s.workspaces.push_back(
        W("w1", {T("t1", H("x", P("a", "s1"), P("b", "s2")), "a"), T("t2", P("c", "s3"), "c")}));
    s.workspaces.push_back(W("w2", {T("t3", P("d", "s4"), "d")}));
    return s;
}

// A chain of `splits` nested splits, each holding a pane and the rest:
// splits + 1 panes, the deepest pane `splits` levels down.
inline LayoutNode chain(int splits, const std::string& prefix = "n") {
    LayoutNode node = P(prefix + "p" + std::to_string(splits), "s");
    for (int i = splits - 1; i >= 0; --i) {
        node = V(prefix + "x" + std::to_string(i), P(prefix + "p" + std::to_string(i), "s"),
                 std::move(node));
    }
    return node;
}

}  // namespace pemu::engine::workspace::layout_fixture
