#pragma once
// The command line of the remote agent: one verb, matched exactly, and the
// few arguments some verbs take. A usage error never reaches a handler.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace pemu::remote {

enum class Verb : std::uint8_t {
    help,
    version,
    probe,
    launch,
    attach,
    inspect,
    list,
    kill,
    gc,
    environment,
    directories,
    list_dir,
    usage,
    executables,
    persistence,
    activate,
    holder,
    holder_file,
    process_guard,
    dump_environment,
    account_facts,
    persistence_witness,
    persistence_witness_arg,
};

struct RemoteCommand {
    Verb verb = Verb::help;
    bool json = false;       // probe: the compact form was asked for
    std::string identifier;  // holder_file, persistence_witness_arg
    std::string state_root;  // holder_file, persistence_witness_arg (absolute)
    std::uint32_t pid = 0;   // process_guard (at least 2)
    std::uint32_t uid = 0;   // account_facts
    friend bool operator==(const RemoteCommand&, const RemoteCommand&) = default;
};

// The message of a usage error (printed after "pemu-remote: ").
struct UsageError {
    std::string message;
    friend bool operator==(const UsageError&, const UsageError&) = default;
};

using ParseResult = std::expected<RemoteCommand, UsageError>;

// The arguments after the program name.
ParseResult parse_command(std::span<const std::string> args);
// The command unchanged, or "unexpected argument <first of rest>".
ParseResult reject_extra_args(std::span<const std::string> rest, RemoteCommand command);

// The name a verb is written with on the command line.
std::string_view verb_name(Verb verb);

// The text of `help`, exactly.
extern const std::string_view help_text;

}  // namespace pemu::remote
