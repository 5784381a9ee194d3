// Display names of outside agent programs, by their exact command name.

#include <array>
#include <utility>

#include "pemu/proto/session/agent_kind.hpp"

namespace pemu::proto {
namespace {

// The size is written out, so a new row means raising 17: one row too many does not compile, and
// one too few leaves an empty pair that an empty command name would match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kAgentNames = {{
    {"abacusai", "Abacus.AI"},
    {"auggie", "Auggie"},
    {"codebuddy", "CodeBuddy"},
    {"codebuff", "Codebuff"},
    {"coderabbit", "CodeRabbit"},
    {"command-code", "Command Code"},
    {"crush", "Crush"},
    {"goose", "Goose"},
    {"junie", "Junie"},
    {"mcode", "MCode"},
    {"muse", "Muse Code"},
    {"openclaw", "OpenClaw"},
    {"openhands", "OpenHands"},
    {"qwen", "Qwen Code"},
    {"traecli", "TRAE CLI"},
    {"vibe", "Mistral Vibe"},
    {"warp", "Warp"},
}};

}  // namespace

// A case-sensitive scan: "qwen" gives "Qwen Code", "Qwen" gives nullopt. The view points at a
// string literal, so it never dangles.
std::optional<std::string_view> recognized_agent_name(std::string_view command_name) {
    for (const auto& [command, name] : kAgentNames) {
        if (command == command_name) return name;
    }
    return std::nullopt;
}

}  // namespace pemu::proto
