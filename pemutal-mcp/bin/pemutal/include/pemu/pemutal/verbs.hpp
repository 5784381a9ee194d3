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

// Where a new session's pane goes: beside a session (the caller's own when
// none is named), on an edge, with a share of the split; and whether the new
// session is brought forward afterwards.
struct Placement {
    std::optional<std::string> beside;
    std::optional<proto::DockEdge> edge;
    std::optional<float> ratio;
    bool focus = false;

    // Removes "--split", "--beside", "--ratio" and "--focus" from the list.
    static std::expected<Placement, CliError> take(std::vector<std::string>& args);
    // Adds the beside pane request to the spawn parameters; the anchor's
    // record when there is a placement.
    std::expected<std::optional<proto::SessionRecord>, CliError> apply(json::Object& params) const;
    // After the spawn: where the pane landed (null without an anchor), with
    // the ratio and focus applied.
    std::expected<json::Value, CliError> finish(
        std::string_view id, const std::optional<proto::SessionRecord>& anchor) const;
};

// Shows the session in the app and focuses its pane; the tab of that pane,
// none when no tab shows it.
std::expected<std::optional<proto::TabId>, CliError> focus_session(std::string_view id);
// Gives the session's pane that share of its parent split.
std::expected<proto::WorkspaceSnapshot, CliError> resize_to(std::string_view id, float ratio);

// The workspace layout through a fresh default bridge, failures mapped.
std::expected<proto::WorkspaceSnapshot, CliError> workspace();

// The verbs themselves: the words after the verb's path.
Outcome split(Args args);
Outcome focus(Args args);
Outcome zoom(Args args);
Outcome swap(Args args);
Outcome move_pane(Args args);
Outcome resize(Args args);
Outcome tab_list(bool as_json);
Outcome pane_list(const std::optional<std::string>& target, bool as_json);
Outcome session_inspect(Args args);
Outcome session_rename(Args args);
Outcome wait(Args args);
Outcome send_key(Args args);
// `kill` with the path {"kill"}, `session close` with {"session", "close"}.
Outcome kill_as(std::span<const std::string_view> path, Args args);
Outcome whoami(Args args);

}  // namespace pemu::pemutal::verbs
