#pragma once
// The command table of `pemutal`: every command once, with its aliases,
// usage, summary, options, subcommands and, for the top-level words, the
// routine that runs it. Help texts, the Markdown cheat sheet and completion
// are derived from this one table; the entry dispatches through it.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pemu/pemutal/cli.hpp"

namespace pemu::pemutal::spec {

struct Flag {
    std::string_view name;  // the long form, "--cwd"
    std::span<const std::string_view> choices;
    std::string_view help;
    std::optional<std::string_view> value;  // the value's name; none for a switch
    std::optional<char> short_form;         // the short letter
};

enum class Positional : unsigned char { none = 0, target = 1, path = 2, shell = 3 };

// What a top-level command runs: the word the user typed (a name or an
// alias) and the words after it.
using Runner = Outcome (*)(std::string_view word, Args rest);

struct Command {
    std::string_view name;
    std::span<const std::string_view> aliases;
    std::string_view usage;
    std::string_view summary;
    std::span<const Flag> flags;
    std::span<const Command> subcommands;
    Positional positional = Positional::none;
    bool hidden = false;
    Runner run = nullptr;  // top-level commands only
};

// The root entry "pemutal" with the top-level commands as subcommands.
const Command& root();

// The direct subcommand named `word` (by name or alias), or none.
const Command* find_subcommand(const Command& parent, std::string_view word);

// The help of the command at the end of `path` (the words as typed).
std::string help(std::span<const std::string> path, const Command& command);
// The left column of an option: "-c, --cwd PATH", "--focus[=BOOL]".
std::string flag_usage(const Flag& flag);
// The Markdown table of every visible command (note commands left out),
// its last row without the line feed that the entry adds.
std::string cheat_sheet();

// The fixed texts the entry prints for help.
std::string_view usage_overview();
std::string_view verbs_section();

}  // namespace pemu::pemutal::spec
