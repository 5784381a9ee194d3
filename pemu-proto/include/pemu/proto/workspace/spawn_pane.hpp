#pragma once
// Where the pane of a newly spawned session goes: docked beside a named
// pane, below the pane of the spawn's parent session, or nowhere. A
// placement is a request; the session runs whether or not it is docked.
// Read from the "pane" parameter of a spawn (a parsed value); tagged by
// "type" anywhere among the keys.

#include <variant>

#include "pemu/proto/workspace/layout.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {

struct SpawnPane {
    struct Beside {
        TabId tab_id;
        PaneId target;
        DockEdge edge;  // no initializer: the variant below needs Beside default-constructible
        friend bool operator==(const Beside&, const Beside&) = default;
    };
    struct BelowParent {
        friend bool operator==(const BelowParent&, const BelowParent&) = default;
    };
    struct Detached {
        friend bool operator==(const Detached&, const Detached&) = default;
    };

    std::variant<Beside, BelowParent, Detached> value;

    friend bool operator==(const SpawnPane&, const SpawnPane&) = default;
};
PEMU_RECORD(SpawnPane::Beside);
PEMU_RECORD(SpawnPane::BelowParent);
PEMU_RECORD(SpawnPane::Detached);
PEMU_CODEC(SpawnPane);

}  // namespace pemu::proto
