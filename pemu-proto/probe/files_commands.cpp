// Records of the recovery folder and the agent-action event known to
// proto-probe, and the commands of the file side of the core model:
//
//   proto-probe paths <home>                  the layout for that home folder
//   proto-probe packaged-resources <program>  the resources folder beside it
//   proto-probe atomic-write <folder> <name>  JSON on standard input, written atomically
//   proto-probe include-add <path> <pattern>...
//   proto-probe include-store <path>          text on standard input
//   proto-probe include-load <path>
//   proto-probe name-user | name-agent        text on standard input
//
// A failure prints its message on standard output with exit status 1. The
// commands are reached through pemu::probe::files::run(argc, argv), which
// answers nothing for a command that is not one of these.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/proto/control/announcements.hpp"
#include "pemu/proto/files/atomic_write.hpp"
#include "pemu/proto/files/include_file.hpp"
#include "pemu/proto/session/naming.hpp"
#include "pemu/proto/files/paths.hpp"
#include "pemu/proto/files/recovery.hpp"
#include "pemu/platform/files.hpp"
#include "probe_registry.hpp"

PEMU_PROBE_RECORD(SessionRecoveryCapsule);
PEMU_PROBE_RECORD(HookActivitySeed);
PEMU_PROBE_RECORD(AgentActionEvent);

namespace pemu::probe::files {

namespace {

// Everything on standard input; nothing when it cannot be read.
std::string read_stdin() {
    auto bytes = pemu::platform::read_all(STDIN_FILENO);
    return bytes ? std::move(*bytes) : std::string();
}

int fail(const std::string& message) {
    std::printf("%s\n", message.c_str());
    return 1;
}

}  // namespace

namespace {

int paths_command(const std::vector<std::string>& args) {
    if (args.size() != 1) return 2;
    namespace p = proto::paths;
    const std::filesystem::path home = args[0];
    const auto layout = p::layout(home);
    std::printf("app_support: %s\n", layout.app_support.c_str());
    std::printf("state_dir: %s\n", layout.state_dir.c_str());
    std::printf("config_dir: %s\n", layout.config_dir.c_str());
    std::printf("runtime_dir: %s\n", layout.runtime_dir.c_str());
    std::printf("cache_dir: %s\n", layout.cache_dir.c_str());
    std::printf("socket: %s\n", p::socket(home).c_str());
    std::printf("state_file: %s\n", p::state_file(home).c_str());
    std::printf("prefs_file: %s\n", p::prefs_file(home).c_str());
    std::printf("pemu_include_file: %s\n", p::pemu_include_file(home).c_str());
    return 0;
}

int packaged_resources_command(const std::vector<std::string>& args) {
    if (args.size() != 1) return 2;
    std::printf("%s\n", proto::paths::packaged_resources(args[0]).c_str());
    return 0;
}

int atomic_write_command(const std::vector<std::string>& args) {
    if (args.size() != 2) return 2;
    auto value = json::parse(read_stdin());
    if (!value) return fail(value.error().display());
    auto written = proto::write_json_atomic(args[0], args[1], *value);
    if (!written) return fail(written.error().message);
    std::printf("ok\n");
    return 0;
}

int include_add_command(const std::vector<std::string>& args) {
    if (args.empty()) return 2;
    auto update = proto::include::add_patterns(args[0], {args.begin() + 1, args.end()});
    if (!update) return fail(update.error().message);
    for (const auto& added : update->added) std::printf("added: %s\n", added.c_str());
    for (const auto& pattern : update->patterns) std::printf("pattern: %s\n", pattern.c_str());
    return 0;
}

int include_store_command(const std::vector<std::string>& args) {
    if (args.size() != 1) return 2;
    auto stored = proto::include::store(args[0], read_stdin());
    if (!stored) return fail(stored.error().message);
    std::printf("ok\n");
    return 0;
}

int include_load_command(const std::vector<std::string>& args) {
    if (args.size() != 1) return 2;
    const std::string text = proto::include::load(args[0]);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

int name_command(bool agent) {
    const std::string input = read_stdin();
    auto title = agent ? proto::naming::normalize_agent_name(input)
                       : proto::naming::normalize_user_name(input);
    if (!title) return fail(std::string(proto::naming::message(title.error())));
    std::printf("%s\n", title->c_str());
    return 0;
}

struct Command {
    std::string_view name;
    int (*run)(const std::vector<std::string>& args);
};

constexpr Command commands[] = {
    {"paths", paths_command},
    {"packaged-resources", packaged_resources_command},
    {"atomic-write", atomic_write_command},
    {"include-add", include_add_command},
    {"include-store", include_store_command},
    {"include-load", include_load_command},
    {"name-user",
     [](const std::vector<std::string>& args) { return args.empty() ? name_command(false) : 2; }},
    {"name-agent",
     [](const std::vector<std::string>& args) { return args.empty() ? name_command(true) : 2; }},
};

}  // namespace

// The exit status of one of these commands, or nothing for another command.
// Wrong arguments give status 2.
std::optional<int> run(int argc, char** argv) {
    if (argc < 2) return std::nullopt;
    for (const auto& command : commands) {
        if (command.name != argv[1]) continue;
        const std::vector<std::string> args(argv + 2, argv + argc);
        const int status = command.run(args);
        if (status == 2) std::fprintf(stderr, "proto-probe: wrong arguments for %s\n", argv[1]);
        return status;
    }
    return std::nullopt;
}

}  // namespace pemu::probe::files
