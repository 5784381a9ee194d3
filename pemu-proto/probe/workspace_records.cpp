// The saved workspace's records known to proto-probe, and its one command:
//
//   proto-probe layout   a LayoutNode value on standard input; prints its
//                        horizontal span, its vertical span and its balanced
//                        fraction as written for an f32 (or "none"),
//                        separated by blanks
//
// Reached through pemu::probe::workspace::run(argc, argv), which answers
// nothing for any other command.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/json/json.hpp"
#include "pemu/proto/workspace/layout.hpp"
#include "pemu/proto/workspace/spawn_pane.hpp"
#include "pemu/proto/workspace/workspace.hpp"
#include "pemu/proto/workspace/workspace_mutation.hpp"
#include "probe_registry.hpp"
#include "stdin_text.hpp"

PEMU_PROBE_RECORD(WorkspaceSnapshot);
PEMU_PROBE_RECORD(WorkspaceRecord);
PEMU_PROBE_RECORD(WorkspaceTab);
PEMU_PROBE_RECORD(LayoutNode);
PEMU_PROBE_RECORD(LayoutNodeId);
PEMU_PROBE_RECORD(LayoutAxis);
PEMU_PROBE_RECORD(DockEdge);
PEMU_PROBE_RECORD(SpawnPane);
PEMU_PROBE_RECORD(WorkspaceMutation);
PEMU_PROBE_RECORD(WorkspaceMutationParams);

namespace pemu::probe::workspace {

std::optional<int> run(int argc, char** argv) {
    if (argc != 2 || std::string_view(argv[1]) != "layout") return std::nullopt;
    auto value = json::parse(read_all_stdin());
    if (!value) {
        std::printf("%s\n", value.error().display().c_str());
        return 1;
    }
    auto node = record::read_value<proto::LayoutNode>(*value);
    if (!node) {
        std::printf("%s\n", node.error().display().c_str());
        return 1;
    }
    const std::optional<float> balanced = node->balanced_fraction();
    std::printf("%u %u %s\n", node->span(proto::LayoutAxis::horizontal),
                node->span(proto::LayoutAxis::vertical),
                balanced ? record::write_text(*balanced).c_str() : "none");
    return 0;
}

}  // namespace pemu::probe::workspace
