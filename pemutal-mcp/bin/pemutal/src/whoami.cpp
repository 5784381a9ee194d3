// `pemutal whoami`: the session this terminal belongs to, where the app
// shows it, and which daemon answers.

#include <cstdlib>

#include "commands.hpp"
#include "pemu/json/json.hpp"
#include "pemu/mcp/layout.hpp"
#include "pemu/pemutal/sessions.hpp"
#include "pemu/pemutal/verbs.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::pemutal::verbs {

namespace {

// Joins three sources to place the calling terminal: the daemon's hello for build and pid, the
// session list searched for the id in PEMUTAL_SESSION_ID, and the workspace layout searched for
// that session's panes. The hello and the session list must succeed, or the command ends with
// their error; a missing layout only leaves the pane list empty. All values are gathered before
// anything is printed, and then either the JSON or the text form is written from them.
json::Value or_null(const json::Value* value) {
    return value != nullptr ? *value : json::Value(nullptr);
}

// Both forms of one placement are built side by side, so the JSON and the text come from the same
// lookups; whoami then uses just one of them.
struct PaneLine {
    json::Value object;
    std::string text;
};

// Gives one entry per placement, so a session shown in two panes yields two lines, and one shown
// nowhere yields an empty vector.
std::vector<PaneLine> pane_lines(const proto::WorkspaceSnapshot& layout, std::string_view id) {
    std::vector<PaneLine> out;
    for (const mcp::Placement& placement : mcp::layout::placements(layout, id)) {
        // Stays null when the snapshot has no workspace with the placement's id. The name then
        // becomes null in JSON and "?" in text, while the ids are still reported.
        const proto::WorkspaceRecord* workspace = nullptr;
        for (const proto::WorkspaceRecord& candidate : layout.workspaces) {
            if (candidate.id == placement.workspace) {
                workspace = &candidate;
                break;
            }
        }
        const proto::WorkspaceTab* tab = nullptr;
        bool selected = false;
        // The tab is looked for in every workspace, not just the one the placement names. The null
        // check makes the first match win, since the loops run on after it.
        for (const proto::WorkspaceRecord& holder : layout.workspaces) {
            for (const proto::WorkspaceTab& candidate : holder.tabs) {
                if (tab == nullptr && candidate.id == placement.tab) {
                    tab = &candidate;
                    // Selection belongs to the workspace that holds the tab, and that workspace
                    // may have no selected tab at all, hence the test before the dereference.
                    selected = holder.selected_tab && *holder.selected_tab == candidate.id;
                }
            }
        }
        // Focus is relative to the tab: a pane can be the focused one of a tab that is not
        // selected, giving focusedPane true with selectedTab false.
        const bool focused = tab != nullptr && tab->focused_pane == placement.pane;
        PaneLine line;
        line.object = json::Value(
            json::Object{{"focusedPane", json::Value(focused)},
                         {"paneId", json::Value(placement.pane)},
                         {"selectedTab", json::Value(selected)},
                         {"tabId", json::Value(placement.tab)},
                         {"workspace", workspace != nullptr ? json::Value(workspace->name)
                                                            : json::Value(nullptr)},
                         {"workspaceId", json::Value(placement.workspace)}});
        line.text = "pane     " + placement.pane + " in tab " + placement.tab + " of " +
                    (workspace != nullptr ? escape_controls(workspace->name) : std::string("?")) +
                    (focused ? " (focused)" : "") + "\n";
        out.push_back(std::move(line));
    }
    return out;
}

}  // namespace

Outcome whoami(Args args) {
    static constexpr std::string_view path[] = {"whoami"};
    auto parsed_or = parse(path, args);
    if (!parsed_or) return std::unexpected(std::move(parsed_or.error()));
    if (std::holds_alternative<HelpShown>(*parsed_or)) return {};
    const bool as_json = std::get<Parsed>(*parsed_or).has("--json");

    auto hello = engine_hello();
    if (!hello) return std::unexpected(std::move(hello.error()));
    std::optional<std::string> caller;
    // An unset, empty or non-UTF-8 value counts as no caller, so the value can go into JSON text
    // below without further checks.
    if (const char* value = std::getenv("PEMUTAL_SESSION_ID");
        value != nullptr && *value != '\0' && platform::utf8::valid(value)) {
        caller = value;
    }
    auto list = sessions();
    if (!list) return std::unexpected(std::move(list.error()));
    // Points into list, so list has to stay alive and unchanged until the output is built.
    const proto::SessionRecord* record = nullptr;
    if (caller) {
        for (const proto::SessionRecord& candidate : *list) {
            if (candidate.id.value == *caller) {
                record = &candidate;
                break;
            }
        }
    }
    std::vector<PaneLine> panes;
    if (record != nullptr) {
        // Without a layout the session is simply shown nowhere.
        if (auto layout = default_bridge().workspace_snapshot()) {
            panes = pane_lines(*layout, record->id.value);
        }
    }
    // A socket path may hold bytes that are not UTF-8; the lossy form can be put into JSON and on
    // the terminal.
    const std::string socket = platform::utf8::lossy(default_socket_path().string());
    const json::Value* build = hello->find("build");
    const std::string* build_text = build != nullptr ? build->if_string() : nullptr;

    if (as_json) {
        json::Value session(nullptr);
        if (record != nullptr) {
            // An agent running in the foreground takes precedence over the kind of the session
            // itself; the text form makes the same choice.
            const std::string kind =
                record->foreground_agent ? record->foreground_agent->id : record->kind.id;
            session = json::Value(json::Object{
                {"cwd", json::Value(record->cwd)},
                {"host", record->host ? json::Value(*record->host) : json::Value(nullptr)},
                {"id", json::Value(record->id.value)},
                {"kind", json::Value(kind)},
                {"parent",
                 record->parent ? json::Value(record->parent->value) : json::Value(nullptr)},
                {"status", json::Value(mcp::status_name(record->status))},
                {"title", json::Value(record->title)}});
        }
        json::Array pane_objects;
        for (PaneLine& pane : panes) pane_objects.push_back(std::move(pane.object));
        // At most one of sessionId and staleSessionId is set: the first for a live session, the
        // second when the variable names an id that is not in the list. Both are null when there
        // is no caller.
        print_json(json::Value(json::Object{
            {"engine", json::Value(json::Object{{"build", or_null(build)},
                                                {"pid", or_null(hello->find("pid"))},
                                                {"socket", json::Value(socket)}})},
            {"panes", json::Value(std::move(pane_objects))},
            {"session", std::move(session)},
            {"sessionId", record != nullptr ? json::Value(record->id.value) : json::Value(nullptr)},
            {"staleSessionId",
             caller && record == nullptr ? json::Value(*caller) : json::Value(nullptr)}}));
        return {};
    }
    std::string text;
    if (record != nullptr) {
        const std::string kind =
            record->foreground_agent ? record->foreground_agent->id : record->kind.id;
        text += "session  " + record->id.value + "  " + escape_controls(record->title) + " (" +
                escape_controls(kind) + ", " +
                mcp::status_name(record->status) + ")\n";
        if (panes.empty()) text += "pane     not shown in any tab\n";
        for (const PaneLine& pane : panes) text += pane.text;
    } else if (!caller) {
        text += "session  none (not running inside a Pemu terminal)\n";
    } else {
        text += "session  " + *caller + " from PEMUTAL_SESSION_ID is not a live session\n";
    }
    // The pid is printed as JSON text, so a hello without one reads "pid null" here.
    text += "engine   " + (build_text != nullptr ? *build_text : std::string("unknown")) +
            " (pid " + json::to_text(or_null(hello->find("pid"))) + ") at " + socket + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return {};
}

}  // namespace pemu::pemutal::verbs
