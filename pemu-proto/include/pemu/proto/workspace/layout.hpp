#pragma once
// A tab's split-pane layout: a binary tree whose leaves are panes showing
// sessions and whose inner nodes split their area between two children.
// A pane is only a view; removing one never stops its session.
//
// Nodes travel tagged by "type" ("pane" or "split"), the tag anywhere among
// the node's keys. The node is taken in whole before its keys are read, so
// a fault inside it is reported at or after its end; a child's tag may be
// given as its index (0 pane, 1 split), a top-level node's may not.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "pemu/proto/core/wire.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {

// Panes and splits draw their ids from one id space.
using PaneId = std::string;
using SplitId = PaneId;
using TabId = std::string;
using WorkspaceId = std::string;

// How a split arranges its children: horizontal puts `first` on the left,
// vertical puts `first` above.
enum class LayoutAxis : std::uint8_t { horizontal, vertical };
PEMU_ENUM(LayoutAxis);

// The side of an existing pane on which another pane is docked.
enum class DockEdge : std::uint8_t { left, right, top, bottom };
PEMU_ENUM(DockEdge);

struct LayoutNode;

// A split's child: owned by the split alone; copies are deep.
class LayoutChild {
  public:
    LayoutChild();  // a pane with empty ids
    LayoutChild(LayoutNode node);
    LayoutChild(const LayoutChild& other);
    LayoutChild(LayoutChild&& other) noexcept = default;
    LayoutChild& operator=(const LayoutChild& other);
    LayoutChild& operator=(LayoutChild&& other) noexcept;
    ~LayoutChild();

    const LayoutNode& operator*() const { return *node_; }
    LayoutNode& operator*() { return *node_; }
    const LayoutNode* operator->() const { return node_.get(); }
    LayoutNode* operator->() { return node_.get(); }

    friend bool operator==(const LayoutChild& a, const LayoutChild& b);

  private:
    std::unique_ptr<LayoutNode> node_;
};
PEMU_CODEC(LayoutChild);

struct LayoutNode {
    struct Pane {
        PaneId id;
        SessionId session_id;
        friend bool operator==(const Pane&, const Pane&) = default;
    };
    struct Split {
        SplitId id;
        LayoutAxis axis = LayoutAxis::horizontal;
        float fraction = 0.5f;  // the share of `first` along the axis
        LayoutChild first;
        LayoutChild second;
        friend bool operator==(const Split&, const Split&) = default;
    };

    std::variant<Pane, Split> value;

    static LayoutNode pane(PaneId id, SessionId session);
    static LayoutNode split(SplitId id, LayoutAxis axis, float fraction, LayoutNode first,
                            LayoutNode second);

    const Pane* if_pane() const { return std::get_if<Pane>(&value); }
    const Split* if_split() const { return std::get_if<Split>(&value); }

    // How many panes lie one after another along `axis` in this subtree.
    std::uint32_t span(LayoutAxis axis) const;
    // For a split, the fraction that gives every pane along its axis an
    // equal share, computed in 32-bit floats and kept within 0.1 to 0.9;
    // nothing for a pane.
    std::optional<float> balanced_fraction() const;

    friend bool operator==(const LayoutNode&, const LayoutNode&) = default;
};
PEMU_RECORD(LayoutNode::Pane);
PEMU_RECORD(LayoutNode::Split);
PEMU_CODEC(LayoutNode);

// Names one node of a tree by its kind and id, for layout edits. Travels
// adjacently tagged: {"type": "pane" | "split", "id": …}.
struct LayoutNodeId {
    std::variant<PaneId, SplitId> value;  // 0: a pane's id, 1: a split's id

    static LayoutNodeId pane(PaneId id) {
        return {std::variant<PaneId, SplitId>(std::in_place_index<0>, std::move(id))};
    }
    static LayoutNodeId split(SplitId id) {
        return {std::variant<PaneId, SplitId>(std::in_place_index<1>, std::move(id))};
    }
    bool is_pane() const { return value.index() == 0; }
    const PaneId& id() const { return is_pane() ? std::get<0>(value) : std::get<1>(value); }

    friend bool operator==(const LayoutNodeId&, const LayoutNodeId&) = default;
};
PEMU_CODEC(LayoutNodeId);

}  // namespace pemu::proto
