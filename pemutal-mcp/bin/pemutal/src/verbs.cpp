// The verbs' argument parser, the help selector, version and the small
// commands of the entry.

#include "pemu/pemutal/verbs.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "commands.hpp"
#include "pemu/json/json.hpp"
#include "pemu/json/writer.hpp"
#include "pemu/pemutal/command_table.hpp"
#include "pemu/pemutal/sessions.hpp"
#include "pemu/platform/fatal.hpp"

namespace pemu::pemutal {

namespace verbs {

// The last occurrence wins when a flag is repeated. `flag` must be the canonical name, since
// `parse` files aliases and short forms under that.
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

// Besides the name itself this accepts the one-letter form and a few aliases: --timeout for --for,
// --split for --edge, and --name or --title for --label. An alias works only on a command whose
// table entry has the canonical flag.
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

// Reads `args` from left to right against the flags of the command that `path` names in the
// command table. HelpShown means the help text is already printed, and the caller should return
// success without doing its work. The first error ends the parse, so a bad option before --help is
// reported instead of the help.
std::expected<std::variant<Parsed, HelpShown>, CliError> parse(
    std::span<const std::string_view> path, Args args) {
    const spec::Command* command = &spec::root();
    std::vector<std::string> path_words;
    for (const std::string_view word : path) {
        command = spec::find_subcommand(*command, word);
        // The path comes from the calling verb, not from the user, so a word that is not in the
        // table is a programming error and ends the process rather than returning a message.
        if (command == nullptr) {
            std::fputs("pemutal: verb path is not in the command table\n", stderr);
            platform::fatal_error();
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
        // Everything after "--" is taken unread, dashes included. `trailing` is set even when
        // nothing follows, which keeps a bare "--" distinct from none at all.
        if (arg == "--") {
            parsed.trailing.emplace(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        // A lone "-" and an empty argument count as positionals, unlike in `positionals` of
        // shared.cpp, which drops "-". A negative number such as -5 is treated as an option.
        if (arg.size() < 2 || arg.front() != '-') {
            parsed.positionals.push_back(arg);
            continue;
        }
        std::string name = arg;
        std::optional<std::string> inline_value;
        if (arg.starts_with("--")) {
            // The search starts after the two dashes and stops at the first "=", so --label=a=b
            // gives the value "a=b". One-dash options are not split.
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
        // Checked after both ways of giving a value have met in `value`, so inline and separate
        // values obey the same list.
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
        // Filed under the canonical name, so "--timeout 5s" is found as --for. Repeats are
        // appended in order, which lets --until be given several times.
        parsed.flags[canonical].push_back(std::move(value));
    }
    return parsed;
}

// Accepts these six lowercase words exactly; the message names --focus, so another flag would need
// its own text.
std::expected<bool, CliError> parse_bool(std::string_view text) {
    if (text == "true" || text == "yes" || text == "1") return true;
    if (text == "false" || text == "no" || text == "0") return false;
    return std::unexpected(
        CliError::failure("--focus must be true or false, not " + quoted_text(text)));
}

// Several words lead to one edge: "up", "top" and "above" all mean top. The comparison is exact,
// so "Up" is refused.
std::expected<proto::DockEdge, CliError> parse_edge(std::string_view text) {
    struct EdgeWord {
        std::string_view word;
        proto::DockEdge edge;
    };
    static constexpr EdgeWord words[] = {
        {"left", proto::DockEdge::left},     {"right", proto::DockEdge::right},
        {"up", proto::DockEdge::top},        {"top", proto::DockEdge::top},
        {"above", proto::DockEdge::top},     {"down", proto::DockEdge::bottom},
        {"bottom", proto::DockEdge::bottom}, {"below", proto::DockEdge::bottom},
    };
    for (const EdgeWord& word : words) {
        if (word.word == text) return word.edge;
    }
    return std::unexpected(
        CliError::failure("edge must be right, left, up or down, not " + quoted_text(text)));
}

// Turns a percentage into a fraction: "30%" loses its sign, reads as 30 and returns 0.3. The
// bounds 10 and 90 are themselves allowed.
std::expected<float, CliError> parse_ratio(std::string_view text) {
    std::string_view number = text;
    while (number.ends_with('%')) number.remove_suffix(1);
    // from_chars does not accept a leading plus, so one is removed here. A second sign blanks the
    // number, which makes "+-20" fail as unreadable instead of being read as -20.
    if (number.starts_with('+')) {
        number.remove_prefix(1);
        if (number.starts_with('+') || number.starts_with('-')) number = {};
    }
    float value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value,
                                              std::chars_format::general);
    // The whole text must be consumed, so "30x" is refused. A number too large for a float still
    // counts as read, so that "1e99" gets the message about the range and not the one about the
    // format.
    const bool read = !number.empty() && end == number.data() + number.size() &&
                      (error == std::errc() || error == std::errc::result_out_of_range);
    if (!read) {
        return std::unexpected(
            CliError::failure("--ratio expects a percentage, not " + quoted_text(text)));
    }
    // Out of range either way is beyond 90 or below 10 (NaN fails too).
    if (error == std::errc() && value >= 10.0f && value <= 90.0f) return value / 100.0f;
    return std::unexpected(CliError::failure(
        "--ratio must be between 10 and 90: each side of a split keeps at least a tenth"));
}

// The way back from parse_ratio for display: 0.3 is held as slightly more than 0.3 and gives
// 30.0000012, which rounds to "30".
std::string ratio_percent(float ratio) {
    // nearbyint rounds halves to even in the default rounding mode.
    return std::to_string(static_cast<long long>(std::nearbyint(static_cast<double>(ratio) * 100.0)));
}

// Returns a copy of the record, so the result does not depend on `sessions` staying alive. A
// missing word gives the usage line of `move`; a word that matches nothing or too much gives the
// error of resolve_session.
std::expected<proto::SessionRecord, CliError> required_target(
    const std::vector<std::string>& positionals, std::size_t index,
    const std::vector<proto::SessionRecord>& sessions) {
    if (index >= positionals.size()) {
        return std::unexpected(CliError::failure(
            "usage: pemutal move TARGET EDGE ANCHOR [--ratio N] (for example: pemutal move logs "
            "down editor)"));
    }
    auto found = resolve_session(positionals[index], sessions);
    if (!found) return std::unexpected(std::move(found.error()));
    return **found;
}

// A session can have more than one placement; the first one listed is used. With none the exit
// code is no_such_target, although the session itself exists.
std::expected<mcp::Placement, CliError> locate(const proto::WorkspaceSnapshot& snapshot,
                                                       const proto::SessionRecord& record) {
    auto shown = mcp::layout::placements(snapshot, record.id.value);
    if (!shown.empty()) return std::move(shown.front());
    return std::unexpected(CliError{record.id.value + " (" + record.title +
                                        ") is not shown in any tab; open it in Pemu, or dock it "
                                        "with pemutal move " +
                                        record.id.value + " right ANCHOR",
                                    exit_code::no_such_target});
}

// Finds the split that directly holds the pane, and whether the pane is its first child. With
// split A holding pane p1 and split B, and B holding p2 and p3, looking for p3 gives B and false.
// A pane that is the root of the layout has no parent, so the result is empty, as it is for an
// unknown id.
std::optional<ParentSplit> parent_split(const proto::LayoutNode& node, std::string_view pane_id) {
    const auto* split = node.if_split();
    if (split == nullptr) return std::nullopt;
    const auto is_pane = [&](const proto::LayoutNode& child) {
        const auto* pane = child.if_pane();
        return pane != nullptr && pane->id == pane_id;
    };
    if (is_pane(*split->first)) return ParentSplit{split->id, true};
    if (is_pane(*split->second)) return ParentSplit{split->id, false};
    // Both direct children have been ruled out, so the search goes down the first side completely
    // before trying the second.
    if (auto found = parent_split(*split->first, pane_id)) return found;
    return parent_split(*split->second, pane_id);
}

// Asks the daemon for the session list on each call, because the tab view is built from the
// records as well as the snapshot. If that request fails, its error is returned in place of the
// result.
std::expected<json::Value, CliError> layout_result(const proto::WorkspaceSnapshot& snapshot,
                                                   std::string_view tab_id) {
    auto list = sessions();
    if (!list) return std::unexpected(std::move(list.error()));
    return json::Value(json::Object{{"ok", json::Value(true)},
                                    {"revision", json::Value(snapshot.revision)},
                                    {"tab", mcp::layout::tab_view(snapshot, tab_id, *list)}});
}

// Prints either the JSON or the sentence, not both, so output asked for as JSON stays parseable.
void print_layout(bool as_json, const json::Value& result, std::string_view sentence) {
    if (as_json) {
        print_json(result);
        return;
    }
    std::string line(sentence);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace verbs

// Recognizes "help X ...", "X --help" and "X Y --help" and returns the text without printing it.
// An empty result means the words are not a help request answered here, which includes a bare
// "help".
std::optional<std::string> help_for(Args words) {
    if (words.empty()) return std::nullopt;
    // Tested before the general form, which would look for "--markdown" as a subcommand.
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
    // These exceptions hold only for the form with --help at the end; "help session run" is still
    // looked up in the table.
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
        // These words were typed by the user, so an unknown one gives an empty result here,
        // whereas `parse` ends the process for a path it cannot find.
        if (command == nullptr) return std::nullopt;
    }
    return spec::help(path, *command);
}

// The limit of three seconds bounds how long `version` can hang on a daemon that does not answer.
std::expected<json::Value, CliError> engine_hello() {
    json::Value params(
        json::Object{{"build", json::Value(cli_build)}, {"proto", json::Value(std::uint64_t{1})}});
    return request("hello", std::move(params), std::chrono::seconds(3));
}

namespace commands {

namespace {

constexpr std::string_view forward_text =
    "companion TCP forwarding is not part of this engine; pemutal forward is not available";

// A missing member becomes null, so the JSON that `version` prints has the same keys whatever the
// daemon left out.
json::Value member_or_null(const json::Value& reply, std::string_view key) {
    const json::Value* found = reply.find(key);
    return found != nullptr ? *found : json::Value(nullptr);
}

}  // namespace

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

// These adapters give the verbs the common command signature. They drop the command word because
// each verb has its own function; `organization` serves several words and therefore passes it on.
Outcome wait(std::string_view, Args rest) { return verbs::wait(rest); }
Outcome split(std::string_view, Args rest) { return verbs::split(rest); }
Outcome focus(std::string_view, Args rest) { return verbs::focus(rest); }
Outcome zoom(std::string_view, Args rest) { return verbs::zoom(rest); }
Outcome move_pane(std::string_view, Args rest) { return verbs::move_pane(rest); }
Outcome swap(std::string_view, Args rest) { return verbs::swap(rest); }
Outcome resize(std::string_view, Args rest) { return verbs::resize(rest); }
Outcome organization(std::string_view word, Args rest) { return organization::run(word, rest); }
Outcome send_key(std::string_view, Args rest) { return verbs::send_key(rest); }
Outcome whoami(std::string_view, Args rest) { return verbs::whoami(rest); }
Outcome kill(std::string_view, Args rest) {
    static constexpr std::string_view path[] = {"kill"};
    return verbs::kill_as(path, rest);
}

// A daemon that cannot be reached is not an error here: both output forms say so and the command
// succeeds, since the version of the tool itself is still known.
Outcome version(std::string_view, Args rest) {
    static constexpr std::string_view path[] = {"version"};
    auto parsed = verbs::parse(path, rest);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (std::holds_alternative<verbs::HelpShown>(*parsed)) return {};
    const bool as_json = std::get<verbs::Parsed>(*parsed).has("--json");

    // Asked only after the arguments are accepted, so --help or a bad option costs no request.
    const auto hello = engine_hello();
    if (as_json) {
        // Stays null when the daemon did not answer, which lets a script tell that case from an
        // answer with missing members.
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
        // A build that is absent or not a string is shown as "unknown", while pid and protocol are
        // printed as JSON text and read "null" when absent.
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
