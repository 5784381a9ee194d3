#pragma once
// The verbs' shared argument parser, driven by the command table: options
// are matched against the command's flags, "--help" prints its help.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/mcp/layout.hpp"
#include "pemu/pemutal/cli.hpp"
#include "pemu/proto/methods/terminal_input.hpp"
#include "pemu/proto/session/session_record.hpp"
#include "pemu/proto/workspace/workspace.hpp"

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

// "true", "yes", "1" / "false", "no", "0"; the --focus option's values.
std::expected<bool, CliError> parse_bool(std::string_view text);
// left, right, up/top/above, down/bottom/below.
std::expected<proto::DockEdge, CliError> parse_edge(std::string_view text);
// A percentage from 10 to 90 ("30", "30%") as a fraction.
std::expected<float, CliError> parse_ratio(std::string_view text);

// Seconds ("90", "1e3", "0.5") or parts with units h, m, s, ms ("1m30s").
std::expected<std::chrono::nanoseconds, CliError> parse_duration(std::string_view text);
// What a wait without --until waits for: a command or shell until it
// exits, an agent (also one in a shell's foreground) until its turn ends.
std::vector<std::string> default_until(const proto::SessionRecord& record);

// One KEY word of send-key: "ctrl+c", "C-c", "shift+tab", "keypad:5", "a".
struct Chord {
    proto::Key key;
    proto::Modifiers modifiers;

    friend bool operator==(const Chord&, const Chord&) = default;
};
std::expected<Chord, CliError> parse_chord(std::string_view word);

// The record the positional at `index` names; the move verb's usage when
// there is none.
std::expected<proto::SessionRecord, CliError> required_target(
    const std::vector<std::string>& positionals, std::size_t index,
    const std::vector<proto::SessionRecord>& sessions);
// The pane that shows the session, those in a selected tab first; exit 3
// when it is shown nowhere.
std::expected<mcp::Placement, CliError> locate(const proto::WorkspaceSnapshot& snapshot,
                                                       const proto::SessionRecord& record);
// A ratio as a whole percentage, halves to even: 0.125 gives "12".
std::string ratio_percent(float ratio);

// The split whose direct child is the pane, and whether it is the first.
struct ParentSplit {
    proto::SplitId id;
    bool first = false;

    friend bool operator==(const ParentSplit&, const ParentSplit&) = default;
};
std::optional<ParentSplit> parent_split(const proto::LayoutNode& node, std::string_view pane_id);

// {"ok": true, "revision": …, "tab": the tab's view or null}.
std::expected<json::Value, CliError> layout_result(const proto::WorkspaceSnapshot& snapshot,
                                                   std::string_view tab_id);
// The value as one JSON line with --json, else the sentence.
void print_layout(bool as_json, const json::Value& result, std::string_view sentence);

// The verbs themselves: the words after the verb's path.
Outcome wait(Args args);
Outcome send_key(Args args);
// `kill` with the path {"kill"}, `session close` with {"session", "close"}.
Outcome kill_as(std::span<const std::string_view> path, Args args);
Outcome whoami(Args args);

}  // namespace pemu::pemutal::verbs
