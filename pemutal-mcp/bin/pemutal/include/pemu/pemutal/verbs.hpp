#pragma once
// The verbs' shared argument parser, driven by the command table: options
// are matched against the command's flags, "--help" prints its help.

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pemu/pemutal/cli.hpp"

namespace pemu::pemutal::verbs {

struct Parsed {
    std::vector<std::string> positionals;
    // Canonical flag name to the values given, in order ("" for a switch).
    std::map<std::string, std::vector<std::string>, std::less<>> flags;
    std::optional<std::vector<std::string>> trailing;  // after the first "--"

    bool has(std::string_view flag) const { return flags.contains(flag); }
    std::optional<std::string> value(std::string_view flag) const;
};

// Help was printed; the verb ends successfully.
struct HelpShown {};

std::expected<std::variant<Parsed, HelpShown>, CliError> parse(
    std::span<const std::string_view> path, Args args);

}  // namespace pemu::pemutal::verbs
