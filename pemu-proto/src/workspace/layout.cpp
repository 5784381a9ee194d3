// The split-pane tree: its records, its codecs and the arithmetic the store
// uses to equalize splits.

#include "pemu/proto/workspace/layout.hpp"

#include <algorithm>

#include "pemu/record/schema.hpp"
#include "pemu/record/tagged.hpp"

namespace pemu::proto {

// --- the owned child ---------------------------------------------------------

LayoutChild::LayoutChild() : node_(std::make_unique<LayoutNode>()) {}
// Takes the node by value and moves it into its own heap allocation. The pointer is what lets a
// split hold children that are themselves whole nodes, which a plain member could not do.
LayoutChild::LayoutChild(LayoutNode node) : node_(std::make_unique<LayoutNode>(std::move(node))) {}
// Copies the whole subtree, not the pointer, so two trees never share a node. A child emptied by a
// move is copied as empty.
LayoutChild::LayoutChild(const LayoutChild& other)
    : node_(other.node_ ? std::make_unique<LayoutNode>(*other.node_) : nullptr) {}
LayoutChild& LayoutChild::operator=(const LayoutChild& other) {
    // The new copy is complete before the old node is released, so assigning from a child deeper
    // in the same tree works, and a failed allocation leaves the old node in place.
    if (this != &other) node_ = other.node_ ? std::make_unique<LayoutNode>(*other.node_) : nullptr;
    return *this;
}
// Moving hands over the pointer and leaves the source without a node until it is assigned again.
LayoutChild& LayoutChild::operator=(LayoutChild&& other) noexcept = default;
LayoutChild::~LayoutChild() = default;

bool operator==(const LayoutChild& a, const LayoutChild& b) {
    // If either side is empty, comparing the pointers gives true just when both are empty. Past
    // this line both can be dereferenced.
    if (!a.node_ || !b.node_) return a.node_ == b.node_;
    return *a.node_ == *b.node_;
}

namespace {

// A child is a whole node read where it stands; the node's codec does the
// work, so a child's tag may be an index (it is always read buffered).
class ChildCodec final : public record::TypedCodec<LayoutChild> {
  public:
    bool read_text(json::TextReader& r, LayoutChild& out, json::Error& err) const override {
        return node().read_text_raw(r, &fresh(out), err);
    }
    bool read_value(const json::Value& v, LayoutChild& out, json::Error& err) const override {
        return node().read_value_raw(v, &fresh(out), err);
    }
    bool read_content(const json::Content& c, LayoutChild& out, json::Error& err) const override {
        return node().read_content_raw(c, &fresh(out), err);
    }
    void write(json::Writer& w, const LayoutChild& in) const override { node().write_raw(w, &*in); }
    // A child is a whole node: the node is described once and referred to,
    // so the tree's schema ends where it nests itself.
    json::Value schema(record::SchemaBuilder& b) const override {
        return b.named("LayoutNode", +[](record::SchemaBuilder& inner) { return node().schema(inner); });
    }

  private:
    // Fetched at each use instead of being held as a member: LayoutNode's description leads
    // through Split back to this codec, so asking for it during construction would run in a
    // circle.
    static const record::Codec& node() { return record::codec_of<LayoutNode>(); }
    // Gives the reader a new default node, so nothing of the earlier tree mixes with the incoming
    // one and even an emptied child has a node to fill. The old subtree is gone by then, also when
    // the read fails.
    static LayoutNode& fresh(LayoutChild& child) {
        child = LayoutChild(LayoutNode{});
        return *child;
    }
};

}  // namespace

PEMU_CODEC(LayoutChild) {
    static const ChildCodec c;
    return c;
}

// --- descriptions ------------------------------------------------------------

PEMU_ENUM(LayoutAxis) {
    static const record::EnumDesc d = record::case_enum("LayoutAxis", {"horizontal", "vertical"});
    return d;
}

PEMU_ENUM(DockEdge) {
    static const record::EnumDesc d =
        record::named_type(record::case_enum("DockEdge", {"left", "right", "top", "bottom"}));
    return d;
}

PEMU_RECORD(LayoutNode::Pane) {
    using Pane = LayoutNode::Pane;
    static const record::RecordDesc d = record::Record<Pane>("LayoutNode::Pane")
                                            .variant()
                                            .field("id", &Pane::id)
                                            .field("sessionId", &Pane::session_id);
    return d;
}

PEMU_RECORD(LayoutNode::Split) {
    using Split = LayoutNode::Split;
    static const record::RecordDesc d = record::Record<Split>("LayoutNode::Split")
                                            .variant()
                                            .field("id", &Split::id)
                                            .field("axis", &Split::axis)
                                            .field("fraction", &Split::fraction)
                                            .field("first", &Split::first)
                                            .field("second", &Split::second);
    return d;
}

PEMU_CODEC(LayoutNode) {
    // The tag sits among the node's own fields, as in `{"type":"pane","id":…,"sessionId":…}`. The
    // two tags follow the order of the alternatives in `value`.
    static const record::Codec& c = record::internally_tagged<LayoutNode>(
        "LayoutNode", "type", {"pane", "split"}, &LayoutNode::value);
    return c;
}

PEMU_CODEC(LayoutNodeId) {
    // Here the tag and the value have separate keys, `type` for the kind and `id` for the id
    // itself, because a bare id has no fields to put a tag beside.
    static const record::Codec& c = record::adjacently_tagged<LayoutNodeId>(
        "LayoutNodeId", "type", "id", {"pane", "split"}, &LayoutNodeId::value).named();
    return c;
}

// --- the tree ----------------------------------------------------------------

LayoutNode LayoutNode::pane(PaneId id, SessionId session) {
    return LayoutNode{Pane{std::move(id), std::move(session)}};
}

LayoutNode LayoutNode::split(SplitId id, LayoutAxis axis, float fraction, LayoutNode first,
                             LayoutNode second) {
    return LayoutNode{Split{std::move(id), axis, fraction, LayoutChild(std::move(first)),
                            LayoutChild(std::move(second))}};
}

// Counts how many panes stand in line along an axis, and is at least 1. For a pane beside a
// horizontal split of two panes, the horizontal span is 1 + 2 = 3 and the vertical span is max(1,
// 1) = 1.
std::uint32_t LayoutNode::span(LayoutAxis axis) const {
    const Split* s = if_split();
    if (!s) return 1;
    const std::uint32_t a = s->first->span(axis);
    const std::uint32_t b = s->second->span(axis);
    // Along the split's own axis the children follow each other; across it
    // they lie side by side.
    return s->axis == axis ? a + b : std::max(a, b);
}

// Gives the first child's share when panes in line are to be equal, or nothing for a pane. One
// pane beside a row of two gives 1/3, and that inner row gives 1/2, so all three match.
std::optional<float> LayoutNode::balanced_fraction() const {
    const Split* s = if_split();
    if (!s) return std::nullopt;
    // Both sides are measured along this split's own axis, so two panes stacked across it count as
    // one. Each span is at least 1, which keeps the total above zero.
    const std::uint32_t a = s->first->span(s->axis);
    const std::uint32_t b = s->second->span(s->axis);
    const std::uint32_t total = a + b;
    const float share = static_cast<float>(a) / static_cast<float>(total);
    // Keeps either side from shrinking below a tenth: 1 pane against 11 would be 1/12, about
    // 0.083, and becomes 0.1.
    return std::min(std::max(share, 0.1f), 0.9f);
}

}  // namespace pemu::proto
