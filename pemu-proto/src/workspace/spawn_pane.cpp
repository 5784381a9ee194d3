// The placement of a spawned session's pane.

#include "pemu/proto/workspace/spawn_pane.hpp"

#include "pemu/record/tagged.hpp"

namespace pemu::proto {

// The one placement that names an exact spot. It uses the same `tabId`, `target` and `edge` keys
// as the splitPane edit.
PEMU_RECORD(SpawnPane::Beside) {
    using Beside = SpawnPane::Beside;
    static const record::RecordDesc d = record::Record<Beside>("SpawnPane::Beside")
                                            .variant()
                                            .field("tabId", &Beside::tab_id)
                                            .field("target", &Beside::target)
                                            .field("edge", &Beside::edge);
    return d;
}

// The two cases without fields ignore whatever keys stand beside the tag.
PEMU_RECORD(SpawnPane::BelowParent) {
    static const record::RecordDesc d =
        record::Record<SpawnPane::BelowParent>("SpawnPane::BelowParent").variant();
    return d;
}

// With no fields of its own, the whole message is `{"type":"detached"}`.
PEMU_RECORD(SpawnPane::Detached) {
    static const record::RecordDesc d =
        record::Record<SpawnPane::Detached>("SpawnPane::Detached").variant();
    return d;
}

// The tags pair with the alternatives of `value` by position, so a new placement goes at the same
// place in both lists.
PEMU_CODEC(SpawnPane) {
    static const record::Codec& c = record::internally_tagged<SpawnPane>(
        "SpawnPane", "type", {"beside", "belowParent", "detached"}, &SpawnPane::value);
    return c;
}

}  // namespace pemu::proto
