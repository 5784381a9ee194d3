// The verbs' argument parser, the help selector, version and the small
// commands of the entry.

#include "pemu/pemutal/verbs.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "commands.hpp"
#include "pemu/json/json.hpp"
#include "pemu/json/writer.hpp"
#include "pemu/pemutal/command_table.hpp"

namespace pemu::pemutal {

namespace verbs {

std::optional<std::string> Parsed::value(std::string_view flag) const {
    const auto found = flags.find(flag);
    if (found == flags.end() || found->second.empty()) return std::nullopt;
    return found->second.back();
}

namespace {

std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    json::append_escaped(out, text);
    out += '"';
    return out;
}

bool flag_matches(const spec::Flag& flag, std::string_view name) {
    if (flag.name == name) return true;
    if (flag.short_form && name.size() == 2 && name[0] == '-' && name[1] == *flag.short_form) {
        return true;
    }
    if (flag.name == "--for" && name == "--timeout") return true;
    if (flag.name == "--edge" && name == "--split") return true;
    return flag.name == "--label" && (name == "--name" || name == "--title");
}

}  // namespace

std::expected<std::variant<Parsed, HelpShown>, CliError> parse(
    std::span<const std::string_view> path, Args args) {
    const spec::Command* command = &spec::root();
    std::vector<std::string> path_words;
    for (const std::string_view word : path) {
        command = spec::find_subcommand(*command, word);
        if (command == nullptr) {
            std::fputs("pemutal: verb path is not in the command table\n", stderr);
            std::abort();
        }
        path_words.emplace_back(word);
    }
    std::string display = "pemutal";
    for (const std::string& word : path_words) display += ' ' + word;

    Parsed parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            const std::string text = spec::help(path_words, *command) + "\n";
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
            return HelpShown{};
        }
        if (arg == "--") {
            parsed.trailing.emplace(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        if (arg.size() < 2 || arg.front() != '-') {
            parsed.positionals.push_back(arg);
            continue;
        }
        std::string name = arg;
        std::optional<std::string> inline_value;
        if (arg.starts_with("--")) {
            if (const auto eq = arg.find('=', 2); eq != std::string::npos) {
                name = arg.substr(0, eq);
                inline_value = arg.substr(eq + 1);
            }
        }
        const spec::Flag* flag = nullptr;
        for (const spec::Flag& candidate : command->flags) {
            if (flag_matches(candidate, name)) {
                flag = &candidate;
                break;
            }
        }
        if (flag == nullptr) {
            return std::unexpected(CliError::failure("unknown option " + name + " for " + display +
                                                     "; see " + display + " --help"));
        }
        const std::string canonical(flag->name);
        std::string value;
        if (flag->value) {
            if (inline_value) {
                value = *inline_value;
            } else if (flag->name == "--focus") {
                value = "true";
            } else if (i + 1 < args.size() && !args[i + 1].empty()) {
                value = args[++i];
            } else {
                return std::unexpected(CliError::failure(canonical + " needs a value (" +
                                                         std::string(*flag->value) + ")"));
            }
        } else if (inline_value) {
            return std::unexpected(CliError::failure(canonical + " takes no value"));
        }
        if (!flag->choices.empty() &&
            std::ranges::find(flag->choices, std::string_view(value)) == flag->choices.end()) {
            std::string choices;
            for (std::size_t c = 0; c < flag->choices.size(); ++c) {
                if (c > 0) choices += ", ";
                choices += flag->choices[c];
            }
            return std::unexpected(CliError::failure(canonical + " must be one of " + choices +
                                                     ", not " + quoted_text(value)));
        }
        parsed.flags[canonical].push_back(std::move(value));
    }
    return parsed;
}

}  // namespace verbs

std::optional<std::string> help_for(Args words) {
    if (words.empty()) return std::nullopt;
    if (words.size() == 2 && words[0] == "help" && words[1] == "--markdown") {
        return spec::cheat_sheet();
    }
    std::vector<std::string> path;
    const bool introduced = words[0] == "help";
    const auto is_help = [](const std::string& word) { return word == "-h" || word == "--help"; };
    if (introduced) {
        if (words.size() == 1) return std::nullopt;
        path.assign(words.begin() + 1, words.end());
    } else if (words.size() == 2 && is_help(words[1])) {
        path.assign(words.begin(), words.begin() + 1);
    } else if (words.size() == 3 && is_help(words[2])) {
        path.assign(words.begin(), words.begin() + 2);
    } else {
        return std::nullopt;
    }
    if (!introduced) {
        if (path[0] == "note" || path[0] == "notes") return std::nullopt;
        if (path.size() == 2 && path[0] == "session" &&
            (path[1] == "run" || path[1] == "reset-terminal" || path[1] == "terminal-title" ||
             path[1] == "spawn")) {
            return std::nullopt;
        }
    }
    const spec::Command* command = &spec::root();
    for (const std::string& word : path) {
        command = spec::find_subcommand(*command, word);
        if (command == nullptr) return std::nullopt;
    }
    return spec::help(path, *command);
}

std::expected<json::Value, CliError> engine_hello() {
    json::Value params(
        json::Object{{"build", json::Value(cli_build)}, {"proto", json::Value(std::uint64_t{1})}});
    return request("hello", std::move(params), std::chrono::seconds(3));
}

namespace commands {

namespace {

constexpr std::string_view forward_text =
    "companion TCP forwarding is not part of this engine; pemutal forward is not available";

json::Value member_or_null(const json::Value& reply, std::string_view key) {
    const json::Value* found = reply.find(key);
    return found != nullptr ? *found : json::Value(nullptr);
}

}  // namespace

Outcome later(std::string_view word, Args) {
    return std::unexpected(CliError::failure(std::string(word) + " is not built yet"));
}

Outcome full_help(std::string_view, Args) {
    std::string text(spec::usage_overview());
    text += '\n';
    text += spec::verbs_section();
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return {};
}

Outcome forward(std::string_view, Args) {
    return std::unexpected(CliError::failure(std::string(forward_text)));
}

Outcome version(std::string_view, Args rest) {
    static constexpr std::string_view path[] = {"version"};
    auto parsed = verbs::parse(path, rest);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (std::holds_alternative<verbs::HelpShown>(*parsed)) return {};
    const bool as_json = std::get<verbs::Parsed>(*parsed).has("--json");

    const auto hello = engine_hello();
    if (as_json) {
        json::Value engine(nullptr);
        if (hello) {
            engine = json::Value(json::Object{{"build", member_or_null(*hello, "build")},
                                              {"kind", member_or_null(*hello, "engineKind")},
                                              {"pid", member_or_null(*hello, "pid")},
                                              {"proto", member_or_null(*hello, "proto")}});
        }
        print_json(json::Value(json::Object{{"cli", json::Value(cli_version)},
                                            {"engine", std::move(engine)},
                                            {"proto", json::Value(std::uint64_t{1})}}));
        return {};
    }
    std::string text = "pemutal " + std::string(cli_version) + "\n";
    if (hello) {
        const json::Value* build = hello->find("build");
        const std::string* build_text = build != nullptr ? build->if_string() : nullptr;
        text += "Engine " + (build_text != nullptr ? *build_text : std::string("unknown")) +
                " (pid " + json::to_text(member_or_null(*hello, "pid")) + ", protocol " +
                json::to_text(member_or_null(*hello, "proto")) + ")\n";
    } else {
        text += "Engine unreachable at " + default_socket_path().string() + "\n";
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return {};
}

}  // namespace commands

}  // namespace pemu::pemutal
