#pragma once
// The completion model, built from the command table for every script: each
// visible command with all spellings of its path, the options that take a
// value, and every command path; and the quoting the scripts use.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/pemutal/command_table.hpp"

namespace pemu::pemutal::completion {

struct Node {
    const spec::Command* command = nullptr;
    // Every spelling of the command's path, aliases multiplying them; the
    // root's one form is empty.
    std::vector<std::string> forms;
};

struct Model {
    std::vector<Node> nodes;                 // the root first, then depth first
    std::vector<std::string> value_options;  // byte order, no repeats
    std::vector<std::string> command_paths;  // every non-empty form, in node order

    static Model build(const spec::Command& root);
};

// The text as a POSIX single-quoted word.
std::string quote(std::string_view text);
// The text as a fish single-quoted word.
std::string fish_quote(std::string_view text);
// The words quoted and joined with "|", for a case pattern.
std::string value_flag_case(const std::vector<std::string>& words);
std::string path_case(const std::vector<std::string>& words);
// The visible subcommands' words: each name, then its aliases.
std::vector<std::string> subcommands(const spec::Command& command);
// The script for "fish", "zsh" or "bash"; none for any other name.
std::optional<std::string> script(std::string_view shell, const spec::Command& root);

}  // namespace pemu::pemutal::completion
