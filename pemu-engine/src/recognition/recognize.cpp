/*
 * Maps the name of a running process to the canonical name of a known command-line agent. A fixed
 * table is searched from top to bottom and the first hit wins. Names too general to trust alone
 * also need the npm package of the process, which is looked up through a callback only when such a
 * name turns up. The shorter overload supplies that callback from the proc file system.
 */
#include "pemu/engine/recognition/recognize.hpp"


#include "pemu/pty/foreground.hpp"

namespace pemu::engine::recognition {

namespace {

using K = Matcher::Kind;

// The array size must match the number of rows. A npm_package matcher holds the process name first
// and the required package second.
constexpr std::array<Row, 23> rows = {{
        {"aider", {{K::exact, "aider-chat"}}},
        {"grok", {{K::exact, "grok-build"}}},
        {"kilo", {{K::exact, "kilocode"}}},
        {"kimi", {{K::exact, "kimi-cli"}, {K::exact, "kimi-code"}}},
        {"kiro", {{K::exact, "kiro-cli-chat"}}},
        {"qoder", {{K::npm_package, "qoder", "@qoder-ai/qodercli"}}},
        {"openclaw", {{K::exact, "openclaw"}}},
        {"goose", {{K::exact, "goose"}}},
        {"qwen", {{K::exact, "qwen"}}},
        {"crush", {{K::exact, "crush"}}},
        {"vibe", {{K::exact, "vibe"}}},
        {"openhands", {{K::exact, "openhands"}}},
        {"auggie", {{K::exact, "auggie"}}},
        {"codebuff", {{K::exact, "codebuff"}, {K::npm_package, "cb", "codebuff"}}},
        {"command-code",
         {{K::exact, "command-code"},
          {K::exact, "commandcode"},
          {K::npm_package, "cmd", "command-code"},
          {K::npm_package, "cmdc", "command-code"}}},
        {"coderabbit", {{K::exact, "coderabbit"}}},
        {"muse", {{K::exact, "muse"}, {K::prefix, "muse-bin-"}}},
        {"junie", {{K::exact, "junie"}}},
        {"codebuddy",
         {{K::exact, "codebuddy"},
          {K::exact, "codebuddy-code"},
          {K::npm_package, "cbc", "@tencent-ai/codebuddy-code"}}},
        {"warp", {{K::exact, "oz-preview"}, {K::exact, "warp-cli"}}},
        {"abacusai", {{K::exact, "abacusai"}}},
        {"mcode", {{K::exact, "mcode"}}},
        {"traecli", {{K::exact, "traecli"}}},
}};

}  // namespace

// The returned view points at the table's string literals, so it stays valid for the life of the
// program.
std::optional<std::string_view> recognize(std::string_view process_name, std::optional<pid_t> pid,
                                          const PackageLookup& package_of) {
    // The package is asked for at most once per call, even if several matchers need it; a failed
    // lookup is remembered too.
    bool asked = false;
    std::optional<std::string> package;
    for (const auto& row : rows) {
        for (const auto& m : row.matchers) {
            // An empty name ends this row's matchers; the search goes on with the next row.
            if (m.name.empty()) break;
            bool hit = false;
            switch (m.kind) {
                case K::exact:
                    hit = process_name == m.name;
                    break;
                case K::prefix:
                    // Something must follow the prefix: "muse-bin-x" matches, "muse-bin-" does
                    // not.
                    hit = process_name.size() > m.name.size() && process_name.starts_with(m.name);
                    break;
                case K::npm_package:
                    // A process called "cb" counts only if its package is "codebuff". Without a
                    // pid the package stays empty and nothing matches.
                    if (process_name != m.name) break;
                    if (!asked) {
                        asked = true;
                        if (pid) package = package_of(*pid);
                    }
                    hit = package && *package == m.package;
                    break;
            }
            if (hit) return row.canonical;
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> recognize(std::string_view process_name, std::optional<pid_t> pid) {
    const platform::ProcFs procfs;
    return recognize(process_name, pid, [&](pid_t p) -> std::optional<std::string> {
        auto package = pty::foreground::npm_package(p, procfs);
        if (!package) return std::nullopt;
        return *package;
    });
}

}  // namespace pemu::engine::recognition
