// The entry: help first, then the first word chooses the command.

#include <cstdio>
#include <string>

#include "commands.hpp"
#include "pemu/pemutal/api.hpp"
#include "pemu/pemutal/cli.hpp"
#include "pemu/pemutal/command_table.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::pemutal {

namespace {

// The first words that have no entry in the command table.
struct ExtraWord {
    std::string_view word;
    spec::Runner run;
};
constexpr ExtraWord extra_words[] = {
    {"-h", commands::full_help},    {"--help", commands::full_help},
    {"-V", commands::version},      {"--version", commands::version},
    {"api", api::run},       {"do", api::perform},
    {"actions", api::actions},   {"__complete", commands::complete},
    {"forward", commands::forward},
};

// The command table is searched before the extra words, so a word found in both runs the table's
// command. Null means that neither knows the word, and dispatch turns that into an error.
spec::Runner runner_for(std::string_view word) {
    if (const spec::Command* command = spec::find_subcommand(spec::root(), word)) {
        return command->run;
    }
    for (const ExtraWord& extra : extra_words) {
        if (extra.word == word) return extra.run;
    }
    return nullptr;
}

// Expects at least one argument, because it reads args.front(); run has already answered the empty
// list.
Outcome dispatch(Args args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!platform::utf8::valid(args[i])) {
            // The position counts from one and includes the command word, so a bad args[0] is
            // reported as argument 1.
            return std::unexpected(CliError::failure("argument " + std::to_string(i + 1) +
                                                     " is not valid UTF-8 text"));
        }
    }
    const std::string& word = args.front();
    const spec::Runner run = runner_for(word);
    if (run == nullptr) return std::unexpected(CliError::failure("unknown command: " + word));
    return run(word, args.subspan(1));
}

}  // namespace

int run(std::span<const std::string> args) {
    if (args.empty()) {
        print_text(spec::usage_overview());
        return exit_code::ok;
    }
    bool valid = true;
    // Help is looked up only when every argument is valid UTF-8. Otherwise the lookup is skipped
    // and dispatch reports which argument is bad.
    for (const std::string& arg : args) valid = valid && platform::utf8::valid(arg);
    if (valid) {
        if (auto text = help_for(args)) {
            print_text(*text + "\n");
            return exit_code::ok;
        }
    }
    const Outcome outcome = dispatch(args);
    if (outcome) return exit_code::ok;
    const std::string line = "pemutal: " + outcome.error().message + "\n";
    // Whatever the command has already printed goes out before the error line, so the two keep
    // their order when both streams reach the same terminal.
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return outcome.error().code;
}

}  // namespace pemu::pemutal
