// The layout verbs: new panes beside a session (`split`, the placement of
// `run`), and `focus`, `zoom`, `swap`, `move` and `resize`. Every edit is
// built against the revision it was read from; the bridge rebuilds it when
// somebody else changed the layout in between.

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "pemu/json/json.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/pemutal/sessions.hpp"
#include "pemu/pemutal/verbs.hpp"
#include "pemu/proto/workspace/spawn_pane.hpp"
#include "pemu/record/record.hpp"

namespace pemu::pemutal::verbs {

namespace {

using namespace std::chrono_literals;
using Mutation = proto::WorkspaceMutation;

CliError failure(std::string text) { return CliError::failure(std::move(text)); }

CliError usage(std::string_view synopsis) {
    return failure("usage: pemutal " + std::string(synopsis));
}

// The verb's parse, or none when help was shown.
std::expected<std::optional<Parsed>, CliError> parse_verb(std::span<const std::string_view> path,
                                                          Args args) {
    auto parsed = parse(path, args);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // An empty optional tells the verb that help has been printed; each verb then returns success
    // at once.
    if (std::holds_alternative<HelpShown>(*parsed)) return std::optional<Parsed>();
    return std::optional<Parsed>(std::get<Parsed>(std::move(*parsed)));
}

// None when the bridge knows of no calling session. split and Placement::apply then insist on an
// explicit target.
std::optional<std::string> caller_id() {
    const mcp::Bridge bridge = default_bridge();
    return bridge.caller;
}

// Returns a copy of the record, so callers can hold and move it independently of the list it was
// found in.
std::expected<proto::SessionRecord, CliError> resolve(std::string_view target,
                                                      const std::vector<proto::SessionRecord>& list) {
    auto found = resolve_session(target, list);
    if (!found) return std::unexpected(std::move(found.error()));
    return **found;
}

// The result points into the snapshot and is valid only as long as that snapshot. Null means that
// no workspace has a tab with this id.
const proto::WorkspaceTab* find_tab(const proto::WorkspaceSnapshot& snapshot,
                                    std::string_view tab_id) {
    for (const auto& space : snapshot.workspaces) {
        for (const auto& tab : space.tabs) {
            if (tab.id == tab_id) return &tab;
        }
    }
    return nullptr;
}

// The callback can run more than once, each time with a newer snapshot. It therefore has to look
// up tabs and panes in the snapshot it is given, and overwrite, not add to, any result it leaves
// in captured variables.
std::expected<proto::WorkspaceSnapshot, CliError> mutate(const mcp::Bridge::LayoutEdit& build) {
    auto after = default_bridge().mutate_layout(build);
    if (!after) return std::unexpected(map_bridge_error(std::move(after.error())));
    return std::move(*after);
}

}  // namespace

// Asks the bridge afresh on each call, so a snapshot taken after an edit or a spawn can show its
// effect.
std::expected<proto::WorkspaceSnapshot, CliError> workspace() {
    auto snapshot = default_bridge().workspace_snapshot();
    if (!snapshot) return std::unexpected(map_bridge_error(std::move(snapshot.error())));
    return std::move(*snapshot);
}

// ---- placement ----

std::expected<Placement, CliError> Placement::take(std::vector<std::string>& args) {
    Placement out;
    bool split_given = false;
    // Arguments that are not placement options are collected here in their old order, for the
    // verb's own parser.
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string name = arg;
        std::optional<std::string> inline_value;
        if (arg.starts_with("--")) {
            // `--ratio=30` is split into the name "--ratio" and the value "30". The search starts
            // after the two dashes. An option that is not ours is later kept in its full original
            // form, value included.
            if (const auto eq = arg.find('=', 2); eq != std::string::npos) {
                name = arg.substr(0, eq);
                inline_value = arg.substr(eq + 1);
            }
        }
        if (name != "--split" && name != "--ratio" && name != "--beside" && name != "--focus") {
            kept.push_back(arg);
            continue;
        }
        if (name == "--focus") {
            // --focus never takes the next word as its value: alone it means true, and any value
            // has to be attached, as in --focus=false.
            if (!inline_value) {
                out.focus = true;
            } else {
                auto value = parse_bool(*inline_value);
                if (!value) return std::unexpected(std::move(value.error()));
                out.focus = *value;
            }
            continue;
        }
        std::string value;
        if (inline_value) {
            value = *inline_value;
        } else if (i + 1 < args.size()) {
            // Advancing the index consumes the next word, whatever it looks like, so it is not
            // read again as an option.
            value = args[++i];
        }
        // Catches an option at the end of the line, an attached but empty value and an empty next
        // word alike.
        if (value.empty()) return std::unexpected(failure(name + " needs a value"));
        if (name == "--split") {
            auto edge = parse_edge(value);
            if (!edge) return std::unexpected(std::move(edge.error()));
            out.edge = *edge;
            split_given = true;
        } else if (name == "--ratio") {
            auto ratio = parse_ratio(value);
            if (!ratio) return std::unexpected(std::move(ratio.error()));
            out.ratio = *ratio;
        } else {
            out.beside = value;
        }
    }
    // Checked after the loop, so the order of the options does not matter. Both options only have
    // a meaning relative to a new split.
    if (!split_given && (out.beside || out.ratio)) {
        return std::unexpected(failure("--beside and --ratio need --split EDGE"));
    }
    // The caller's list is replaced only once everything was accepted; after an error it is
    // unchanged.
    args = std::move(kept);
    return out;
}

// The step before a spawn: it finds the pane to split and puts its place into the request's
// "pane". The returned record has to be handed to finish afterwards. Without --split the request
// is left alone and no record is returned.
std::expected<std::optional<proto::SessionRecord>, CliError> Placement::apply(
    json::Object& params) const {
    if (!edge) return std::optional<proto::SessionRecord>();
    auto list = sessions();
    if (!list) return std::unexpected(std::move(list.error()));
    std::optional<std::string> selector = beside;
    // An explicit --beside wins; the caller's own session is only the fallback.
    if (!selector) selector = caller_id();
    if (!selector) {
        return std::unexpected(failure(
            "--split needs --beside TARGET outside a Pemu terminal (inside one it splits your own "
            "pane)"));
    }
    auto anchor = resolve(*selector, *list);
    if (!anchor) return std::unexpected(std::move(anchor.error()));
    auto snapshot = workspace();
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    // The request names a tab and a pane, so a session that is not shown anywhere cannot serve as
    // an anchor.
    auto shown = locate(*snapshot, *anchor);
    if (!shown) return std::unexpected(std::move(shown.error()));
    const proto::SpawnPane pane{proto::SpawnPane::Beside{shown->tab, shown->pane, *edge}};
    params.insert_or_assign("pane", record::write_value(pane));
    return std::optional<proto::SessionRecord>(std::move(*anchor));
}

// The step after a spawn: it checks whether the new session was docked, then applies the ratio and
// the focus. The session already runs by now, and an error returned here does not stop it. Without
// an anchor the report is null.
std::expected<json::Value, CliError> Placement::finish(
    std::string_view id, const std::optional<proto::SessionRecord>& anchor) const {
    json::Value report(nullptr);
    if (anchor) {
        auto snapshot = workspace();
        if (!snapshot) return std::unexpected(std::move(snapshot.error()));
        const auto shown = mcp::layout::placements(*snapshot, id);
        // A session that was not docked is still running, so this gives a warning and "placed":
        // false instead of an error.
        if (shown.empty()) {
            const std::string warning = "pemutal: " + std::string(id) +
                                        " started but was not docked beside " + anchor->id.value +
                                        " (the tab may already hold 8 panes); dock it with "
                                        "pemutal move\n";
            // Flushing first keeps the warning behind anything already printed.
            std::fflush(stdout);
            std::fwrite(warning.data(), 1, warning.size(), stderr);
            std::fflush(stderr);
            report = json::Value(json::Object{{"besideSessionId", json::Value(anchor->id.value)},
                                              {"placed", json::Value(false)}});
        } else {
            // The spawn request carries only the edge, so the ratio needs an edit of its own, once
            // the split exists.
            if (ratio) {
                if (auto resized = resize_to(id, *ratio); !resized) {
                    return std::unexpected(std::move(resized.error()));
                }
            }
            report = json::Value(json::Object{{"besideSessionId", json::Value(anchor->id.value)},
                                              {"paneId", json::Value(shown.front().pane)},
                                              {"placed", json::Value(true)},
                                              {"tabId", json::Value(shown.front().tab)}});
        }
    }
    // Applies to a spawn without a split too, and to one that was not docked: focus_session can
    // handle a session that has no pane.
    if (focus) {
        if (auto focused = focus_session(id); !focused) {
            return std::unexpected(std::move(focused.error()));
        }
    }
    return report;
}

// ---- the shared edits ----

std::expected<std::optional<proto::TabId>, CliError> focus_session(std::string_view id) {
    auto snapshot = workspace();
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    std::optional<proto::TabId> tab;
    // A session shown in no tab has no pane to focus. The edit is skipped, the session is still
    // revealed, and the returned tab is empty.
    if (mcp::layout::locate(*snapshot, id)) {
        auto after = mutate([&](const proto::WorkspaceSnapshot& current)
                                -> std::expected<Mutation, std::string> {
            auto shown = mcp::layout::locate(current, id);
            if (!shown) return std::unexpected(std::move(shown.error()));
            // Set anew on each run of the callback, so it matches the edit that finally went
            // through.
            tab = shown->tab;
            return Mutation{Mutation::FocusPane{shown->tab, shown->pane}};
        });
        if (!after) return std::unexpected(std::move(after.error()));
    }
    // The reveal follows the focus edit, so a failed edit returns before anything is revealed.
    auto revealed =
        request("session.reveal", json::Value(json::Object{{"sessionID", json::Value(id)}}), 5s);
    if (!revealed) return std::unexpected(std::move(revealed.error()));
    return tab;
}

// The ratio is the share that the session's own pane should get of the split directly around it,
// as a fraction: 0.3 for 30 percent.
std::expected<proto::WorkspaceSnapshot, CliError> resize_to(std::string_view id, float ratio) {
    return mutate([&](const proto::WorkspaceSnapshot& current)
                      -> std::expected<Mutation, std::string> {
        auto shown = mcp::layout::locate(current, id);
        if (!shown) return std::unexpected(std::move(shown.error()));
        const proto::WorkspaceTab* tab = find_tab(current, shown->tab);
        if (tab == nullptr) return std::unexpected(std::string("tab vanished"));
        const auto parent = parent_split(tab->layout, shown->pane);
        // A pane without a parent split fills its tab, so there is no border to move.
        if (!parent) {
            return std::unexpected(std::string(id) +
                                   " is alone in its tab; there is no split to resize");
        }
        // The edit takes the share of the split's first side. For a ratio of 0.3, a pane on the
        // first side sends 0.3 and one on the second side sends 1 - 0.3 = 0.7.
        const float fraction = parent->first ? ratio : 1.0f - ratio;
        return Mutation{Mutation::ResizeSplit{tab->id, parent->id, fraction}};
    });
}

// ---- split ----

Outcome split(Args args) {
    static constexpr std::string_view path[] = {"split"};
    auto parsed = parse_verb(path, args);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (!*parsed) return {};
    const Parsed& p = **parsed;

    auto list = sessions();
    if (!list) return std::unexpected(std::move(list.error()));
    std::optional<proto::SessionRecord> anchor;
    // The new pane goes beside the named session or, without a name, beside the caller's own.
    if (!p.positionals.empty()) {
        auto found = resolve(p.positionals.front(), *list);
        if (!found) return std::unexpected(std::move(found.error()));
        anchor = std::move(*found);
    } else if (auto own = caller_id()) {
        auto found = resolve(*own, *list);
        if (!found) return std::unexpected(std::move(found.error()));
        anchor = std::move(*found);
    } else {
        return std::unexpected(failure(
            "split needs a TARGET outside a Pemu terminal (inside one it defaults to "
            "$PEMUTAL_SESSION_ID)"));
    }
    // More than one plain word is refused, since a program written without -- would otherwise be
    // mistaken for targets.
    if (p.positionals.size() >= 2) {
        return std::unexpected(
            usage("split [TARGET] [OPTIONS] [-- PROGRAM ARG...]; put the program after --"));
    }
    auto edge = parse_edge(p.value("--edge").value_or("right"));
    if (!edge) return std::unexpected(std::move(edge.error()));
    // Carries the id already resolved, so apply splits beside this very session and does not fall
    // back to the caller.
    Placement placement{anchor->id.value, *edge, std::nullopt, false};
    if (auto ratio = p.value("--ratio")) {
        auto read = parse_ratio(*ratio);
        if (!read) return std::unexpected(std::move(read.error()));
        placement.ratio = *read;
    }
    if (auto focus = p.value("--focus")) {
        auto read = parse_bool(*focus);
        if (!read) return std::unexpected(std::move(read.error()));
        placement.focus = *read;
    }

    std::string cwd;
    // When the anchor has a host, the path is passed on as typed. Otherwise user_path turns it
    // into a full path first, because it is meant relative to this command's surroundings.
    if (auto given = p.value("--cwd"); given && anchor->host) {
        cwd = *given;
    } else if (given) {
        auto absolute = user_path(*given);
        if (!absolute) return std::unexpected(std::move(absolute.error()));
        cwd = std::move(*absolute);
    } else if (!anchor->host && anchor->terminal_cwd) {
        std::error_code error;
        // The terminal's last known directory is preferred while it still exists; otherwise the
        // session's own directory is used. The error_code form makes a failed check count as "not
        // a directory" instead of throwing.
        cwd = std::filesystem::is_directory(*anchor->terminal_cwd, error) ? *anchor->terminal_cwd
                                                                         : anchor->cwd;
    } else {
        cwd = anchor->cwd;
    }
    json::Object params;
    const bool keep_open = p.has("--keep-open");
    // A bare -- with nothing behind it is treated like no program at all and opens a shell.
    if (p.trailing && !p.trailing->empty()) {
        if (p.trailing->front().empty()) {
            return std::unexpected(failure("the program after -- must not be empty"));
        }
        params.insert_or_assign("kind", record::write_value(proto::AgentKind("generic", "")));
        json::Array argv;
        for (const std::string& word : *p.trailing) argv.emplace_back(word);
        params.insert_or_assign("argv", json::Value(std::move(argv)));
    } else {
        if (keep_open) {
            return std::unexpected(
                failure("--keep-open applies to a command after --; a shell pane already stays"));
        }
        params.insert_or_assign("kind", record::write_value(proto::AgentKind("shell")));
    }
    params.insert_or_assign("cwd", json::Value(cwd));
    // The new session inherits the anchor's host, so both panes run in the same place.
    if (anchor->host) params.insert_or_assign("host", json::Value(*anchor->host));
    if (auto label = p.value("--label")) params.insert_or_assign("title", json::Value(*label));
    if (keep_open) params.insert_or_assign("keepOpen", json::Value(true));

    // Must come before the spawn, because it adds the pane to the parameters that are then moved
    // into the request.
    auto placed_beside = placement.apply(params);
    if (!placed_beside) return std::unexpected(std::move(placed_beside.error()));
    auto reply = request("session.spawn", json::Value(std::move(params)), 120s);
    if (!reply) return std::unexpected(std::move(reply.error()));
    const json::Value* id = reply->find("id");
    // Without an id the new session can be neither docked nor named to the user, so the whole
    // reply is shown in the error.
    if (id == nullptr || !id->is_string()) {
        return std::unexpected(
            failure("spawn returned no session id: " + json::to_text(*reply)));
    }
    // A copy, because the pointer leads into the reply, which is moved into the JSON output below.
    const std::string new_id = id->as_string();
    auto report = placement.finish(new_id, *placed_beside);
    // An error here concerns only placement or focus; the session was already started by the
    // request above.
    if (!report) return std::unexpected(std::move(report.error()));
    if (p.has("--json")) {
        print_json(json::Value(json::Object{{"id", json::Value(new_id)},
                                            {"layout", std::move(*report)},
                                            {"session", std::move(*reply)}}));
    } else {
        print_text(new_id + "\n");
    }
    return {};
}

// ---- focus, zoom, swap, move, resize ----

Outcome focus(Args args) {
    static constexpr std::string_view path[] = {"focus"};
    auto parsed = parse_verb(path, args);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (!*parsed) return {};
    auto list = sessions();
    if (!list) return std::unexpected(std::move(list.error()));
    if ((*parsed)->positionals.empty()) return std::unexpected(usage("focus TARGET"));
    auto record = resolve((*parsed)->positionals.front(), *list);
    if (!record) return std::unexpected(std::move(record.error()));
    auto tab = focus_session(record->id.value);
    if (!tab) return std::unexpected(std::move(tab.error()));
    // The answer for a session that was revealed but is shown in no tab: "tab" stays null. A tab's
    // layout replaces the whole object below.
    json::Value result(json::Object{{"ok", json::Value(true)}, {"tab", json::Value()}});
    if (*tab) {
        // focus_session returns only the tab's id, so the layout to print is read again.
        auto snapshot = workspace();
        if (!snapshot) return std::unexpected(std::move(snapshot.error()));
        auto made = layout_result(*snapshot, **tab);
        if (!made) return std::unexpected(std::move(made.error()));
        result = std::move(*made);
    }
    print_layout((*parsed)->has("--json"), result, "focused " + record->id.value);
    return {};
}

Outcome zoom(Args args) {
    static constexpr std::string_view path[] = {"zoom"};
    auto parsed = parse_verb(path, args);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (!*parsed) return {};
    const Parsed& p = **parsed;
    // A contradiction in the options is refused before the session list is asked for.
    if (p.has("--on") && p.has("--off")) {
        return std::unexpected(failure("choose one of --on and --off"));
    }
    auto list = sessions();
    if (!list) return std::unexpected(std::move(list.error()));
    if (p.positionals.empty()) return std::unexpected(usage("zoom TARGET [--on|--off]"));
    auto record = resolve(p.positionals.front(), *list);
    if (!record) return std::unexpected(std::move(record.error()));
    const std::string& id = record->id.value;
    // This and tab_id are filled in by the callback and read after mutate returns, so they
    // describe the last snapshot it was run on.
    bool zoomed = false;
    proto::TabId tab_id;
    auto after = mutate([&](const proto::WorkspaceSnapshot& current)
                            -> std::expected<Mutation, std::string> {
        auto shown = mcp::layout::locate(current, id);
        if (!shown) return std::unexpected(id + " is not shown in any tab");
        const proto::WorkspaceTab* tab = find_tab(current, shown->tab);
        if (tab == nullptr) return std::unexpected(std::string("tab vanished"));
        // A layout that is a single pane already fills the tab.
        if (tab->layout.if_pane() != nullptr) {
            return std::unexpected(id + " is alone in its tab; there is nothing to zoom");
        }
        // Without an option the command toggles. A pane that is already zoomed is unzoomed; if
        // another pane of the tab is zoomed, the values differ and the zoom moves to this one.
        // --on and --off override the result.
        zoomed = tab->zoomed_pane != shown->pane;
        if (p.has("--on")) {
            zoomed = true;
        } else if (p.has("--off")) {
            zoomed = false;
        }
        tab_id = tab->id;
        std::optional<proto::PaneId> pane;
        // An empty pane asks for no zoom in the tab, so --off ends it even when a different pane
        // is the zoomed one.
        if (zoomed) pane = shown->pane;
        return Mutation{Mutation::ZoomPane{tab->id, pane}};
    });
    if (!after) return std::unexpected(std::move(after.error()));
    auto result = layout_result(*after, tab_id);
    if (!result) return std::unexpected(std::move(result.error()));
    // The layout does not say which way the toggle went, so the outcome is added for scripts.
    result->as_object().insert_or_assign("zoomed", json::Value(zoomed));
    print_layout(p.has("--json"), *result, (zoomed ? "zoomed " : "unzoomed ") + id);
    return {};
}

Outcome swap(Args args) {
    static constexpr std::string_view path[] = {"swap"};
    auto parsed = parse_verb(path, args);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (!*parsed) return {};
    const Parsed& p = **parsed;
    if (p.positionals.size() != 2) return std::unexpected(usage("swap TARGET OTHER"));
    auto list = sessions();
    if (!list) return std::unexpected(std::move(list.error()));
    auto first = resolve(p.positionals[0], *list);
    if (!first) return std::unexpected(std::move(first.error()));
    auto second = resolve(p.positionals[1], *list);
    if (!second) return std::unexpected(std::move(second.error()));
    // Compared by id after resolving, so two different names for one session are caught as well.
    if (first->id == second->id) return std::unexpected(failure("swap two different sessions"));
    auto snapshot = workspace();
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    // Both sessions are checked before the edit, so one that is not shown fails with locate's own
    // error and not as a bridge error. The callback still looks them up again, because the layout
    // may change in between.
    if (auto shown = locate(*snapshot, *first); !shown) return std::unexpected(shown.error());
    if (auto shown = locate(*snapshot, *second); !shown) return std::unexpected(shown.error());
    auto after = mutate([&](const proto::WorkspaceSnapshot& current)
                            -> std::expected<Mutation, std::string> {
        auto a = mcp::layout::locate(current, first->id.value);
        if (!a) return std::unexpected(std::move(a.error()));
        auto b = mcp::layout::locate(current, second->id.value);
        if (!b) return std::unexpected(std::move(b.error()));
        return Mutation{Mutation::SwapPanes{a->tab, a->pane, b->tab, b->pane}};
    });
    if (!after) return std::unexpected(std::move(after.error()));
    // The list is fetched again after the edit, so the printed tabs describe the sessions as they
    // are now.
    auto fresh = sessions();
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    std::vector<proto::TabId> tabs;
    for (const proto::SessionRecord* record : {&*first, &*second}) {
        auto shown = locate(*after, *record);
        if (!shown) return std::unexpected(std::move(shown.error()));
        // Each tab is listed once. Two panes swapped within one tab give one view, panes from two
        // tabs give two.
        if (std::ranges::find(tabs, shown->tab) == tabs.end()) tabs.push_back(shown->tab);
    }
    json::Array views;
    for (const proto::TabId& tab : tabs) views.push_back(mcp::layout::tab_view(*after, tab, *fresh));
    const json::Value result(json::Object{{"ok", json::Value(true)},
                                          {"revision", json::Value(after->revision)},
                                          {"tabs", json::Value(std::move(views))}});
    print_layout(p.has("--json"), result,
                 "swapped " + first->id.value + " and " + second->id.value);
    return {};
}

Outcome move_pane(Args args) {
    static constexpr std::string_view path[] = {"move"};
    auto parsed = parse_verb(path, args);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (!*parsed) return {};
    const Parsed& p = **parsed;
    // The words have fixed places: in `move logs down editor`, logs is moved, down is the edge and
    // editor is the anchor.
    if (p.positionals.size() != 3) {
        return std::unexpected(usage(
            "move TARGET EDGE ANCHOR [--ratio N] (for example: pemutal move logs down editor)"));
    }
    auto edge = parse_edge(p.positionals[1]);
    if (!edge) return std::unexpected(std::move(edge.error()));
    std::optional<float> ratio;
    if (auto text = p.value("--ratio")) {
        auto read = parse_ratio(*text);
        if (!read) return std::unexpected(std::move(read.error()));
        ratio = *read;
    }
    auto list = sessions();
    if (!list) return std::unexpected(std::move(list.error()));
    auto target = required_target(p.positionals, 0, *list);
    if (!target) return std::unexpected(std::move(target.error()));
    auto anchor = required_target(p.positionals, 2, *list);
    if (!anchor) return std::unexpected(std::move(anchor.error()));
    // Compared by id, since a pane cannot be placed beside itself, whatever names were used.
    if (target->id == anchor->id) {
        return std::unexpected(failure("move a session beside a different one"));
    }
    // Calls the bridge directly and not through mutate, because the plain error text is needed
    // below before it is mapped.
    auto moved = default_bridge().mutate_layout([&](const proto::WorkspaceSnapshot& current) {
        return mcp::layout::split_mutation(current, target->id.value, anchor->id.value, *edge);
    });
    if (!moved) {
        // This depends on the words "not shown" in the error text. If that wording changes, the
        // failure falls through to the general mapping and loses the no_such_target exit code.
        if (moved.error().find("not shown") != std::string::npos) {
            return std::unexpected(CliError{anchor->id.value + " is not shown in any tab",
                                            exit_code::no_such_target});
        }
        return std::unexpected(map_bridge_error(std::move(moved.error())));
    }
    proto::WorkspaceSnapshot after = std::move(*moved);
    // The ratio is a second edit, possible only once the pane has its new split. If it fails, the
    // move itself remains done.
    if (ratio) {
        auto resized = resize_to(target->id.value, *ratio);
        if (!resized) return std::unexpected(std::move(resized.error()));
        // The later snapshot replaces the first, so the printed layout includes the new ratio.
        after = std::move(*resized);
    }
    // The tab is looked up in the final snapshot, because the move may have taken the session to
    // another one.
    auto shown = locate(after, *target);
    if (!shown) return std::unexpected(std::move(shown.error()));
    auto result = layout_result(after, shown->tab);
    if (!result) return std::unexpected(std::move(result.error()));
    print_layout(p.has("--json"), *result,
                 "moved " + target->id.value + " beside " + anchor->id.value);
    return {};
}

Outcome resize(Args args) {
    static constexpr std::string_view path[] = {"resize"};
    auto parsed = parse_verb(path, args);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (!*parsed) return {};
    const Parsed& p = **parsed;
    const auto text = p.value("--ratio");
    // A missing or unreadable ratio is reported before the daemon is asked for anything.
    if (!text) return std::unexpected(usage("resize TARGET --ratio PERCENT"));
    auto ratio = parse_ratio(*text);
    if (!ratio) return std::unexpected(std::move(ratio.error()));
    auto list = sessions();
    if (!list) return std::unexpected(std::move(list.error()));
    if (p.positionals.empty()) return std::unexpected(usage("resize TARGET --ratio PERCENT"));
    auto record = resolve(p.positionals.front(), *list);
    if (!record) return std::unexpected(std::move(record.error()));
    auto snapshot = workspace();
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    // Checked beforehand so that a session shown in no tab gets locate's error. One that is alone
    // in its tab passes here and is refused by resize_to.
    if (auto shown = locate(*snapshot, *record); !shown) return std::unexpected(shown.error());
    auto after = resize_to(record->id.value, *ratio);
    if (!after) return std::unexpected(std::move(after.error()));
    // Looked up again in the snapshot the edit returned, so the printed tab belongs to the same
    // layout.
    auto shown = locate(*after, *record);
    if (!shown) return std::unexpected(std::move(shown.error()));
    auto result = layout_result(*after, shown->tab);
    if (!result) return std::unexpected(std::move(result.error()));
    // The percentage is the one that was asked for, not one read back from the layout.
    print_layout(p.has("--json"), *result,
                 record->id.value + " now has " + ratio_percent(*ratio) + "% of its split");
    return {};
}

}  // namespace pemu::pemutal::verbs
