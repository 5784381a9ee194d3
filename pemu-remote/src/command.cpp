#include "pemu/remote/command.hpp"

#include <array>
#include <optional>

#include "pemu/pty/account_lookup.hpp"
#include "pemu/remote/state.hpp"

namespace pemu::remote {
namespace {

// What follows a verb.
enum class Shape : std::uint8_t {
    none,             // nothing
    probe_format,     // nothing, "--format=json", or "--format" "json"
    identifier_root,  // an identifier and an absolute state root
    guard_pid,        // one pid, at least 2
    account_uid,      // one decimal uid
};

struct VerbRow {
    std::string_view spelling;
    Verb verb;
    Shape shape;
};

constexpr std::array<VerbRow, 27> grammar{{
    {"help", Verb::help, Shape::none},
    {"-h", Verb::help, Shape::none},
    {"--help", Verb::help, Shape::none},
    {"version", Verb::version, Shape::none},
    {"-V", Verb::version, Shape::none},
    {"--version", Verb::version, Shape::none},
    {"probe", Verb::probe, Shape::probe_format},
    {"launch", Verb::launch, Shape::none},
    {"attach", Verb::attach, Shape::none},
    {"inspect", Verb::inspect, Shape::none},
    {"list", Verb::list, Shape::none},
    {"kill", Verb::kill, Shape::none},
    {"gc", Verb::gc, Shape::none},
    {"environment", Verb::environment, Shape::none},
    {"directories", Verb::directories, Shape::none},
    {"list-dir", Verb::list_dir, Shape::none},
    {"usage", Verb::usage, Shape::none},
    {"executables", Verb::executables, Shape::none},
    {"persistence", Verb::persistence, Shape::none},
    {"activate", Verb::activate, Shape::none},
    {"__holder", Verb::holder, Shape::none},
    {"__holder-file", Verb::holder_file, Shape::identifier_root},
    {"__process-guard", Verb::process_guard, Shape::guard_pid},
    {"__dump-environment", Verb::dump_environment, Shape::none},
    {"--account-facts", Verb::account_facts, Shape::account_uid},
    {"__persistence-witness", Verb::persistence_witness, Shape::none},
    {"__persistence-witness-arg", Verb::persistence_witness_arg, Shape::identifier_root},
}};

std::unexpected<UsageError> usage(std::string message) {
    return std::unexpected(UsageError{std::move(message)});
}

// An unsigned 32-bit decimal with an optional leading '+', nothing else.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xffffffffULL) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

ParseResult parse_identifier_root(std::span<const std::string> rest, RemoteCommand command) {
    if (rest.empty()) return usage("an internal identifier is required");
    if (!is_identifier(rest[0])) return usage("the internal identifier is invalid");
    command.identifier = rest[0];
    if (rest.size() < 2) return usage("an internal state root is required");
    if (!rest[1].starts_with('/')) return usage("the internal state root must be absolute");
    command.state_root = rest[1];
    return reject_extra_args(rest.subspan(2), std::move(command));
}

}  // namespace

const std::string_view help_text =
    "pemu-remote <command>\n"
    "\n"
    "Commands:\n"
    "  probe [--format=json]  Report platform, build, and protocol metadata\n"
    "  launch                 Read a structured launch request from stdin\n"
    "  attach                 Bridge a binary protocol stream to one Holder\n"
    "  inspect                Read an authenticated session selector from stdin\n"
    "  list                   List local Holder session facts\n"
    "  kill                   Stop an authenticated Holder and its process tree\n"
    "  gc                     Remove dead, unreferenced session state\n"
    "  environment            Capture the remote login/cwd environment\n"
    "  directories            List one bounded directory level\n"
    "  list-dir               List one level relative to a session's working directory\n"
    "  usage                  Report bounded transcript token summaries\n"
    "  executables            Resolve a bounded Agent executable batch\n"
    "  persistence            Run a persistence capability probe step\n"
    "  activate               Atomically activate this uploaded Helper build\n";

std::string_view verb_name(Verb verb) {
    for (const auto& row : grammar) {
        // The first spelling of each verb is its own name.
        if (row.verb == verb) return row.spelling;
    }
    return "help";
}

ParseResult reject_extra_args(std::span<const std::string> rest, RemoteCommand command) {
    if (!rest.empty()) return usage("unexpected argument " + rest[0]);
    return command;
}

ParseResult parse_command(std::span<const std::string> args) {
    if (args.empty()) return usage("a command is required; use --help");
    const std::string& word = args[0];
    const VerbRow* found = nullptr;
    for (const auto& row : grammar) {
        if (row.spelling == word) {
            found = &row;
            break;
        }
    }
    if (found == nullptr) return usage("unknown command " + word + "; use --help");
    RemoteCommand command;
    command.verb = found->verb;
    const auto rest = args.subspan(1);
    switch (found->shape) {
        case Shape::none:
            return reject_extra_args(rest, std::move(command));
        case Shape::probe_format:
            if (rest.empty()) return command;
            if ((rest.size() == 1 && rest[0] == "--format=json") ||
                (rest.size() == 2 && rest[0] == "--format" && rest[1] == "json")) {
                command.json = true;
                return command;
            }
            return usage("probe accepts only --format=json");
        case Shape::identifier_root:
            return parse_identifier_root(rest, std::move(command));
        case Shape::guard_pid: {
            if (rest.size() != 1) return usage("__process-guard requires one process pid");
            const auto pid = parse_pid(rest[0]);
            if (!pid || *pid < 2) return usage("__process-guard pid is invalid");
            command.pid = *pid;
            return command;
        }
        case Shape::account_uid: {
            if (rest.size() != 1) return usage("account worker expects one UID");
            auto uid = pty::process_facts::account::parse_uid(rest[0]);
            if (!uid) return usage(uid.error().message);
            command.uid = *uid;
            return command;
        }
    }
    return usage("unknown command " + word + "; use --help");
}

}  // namespace pemu::remote
