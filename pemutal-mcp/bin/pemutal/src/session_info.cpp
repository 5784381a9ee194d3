// What the tool shows about sessions beyond their records: the process
// facts (`session process`), the listening ports, `session inspect`, the
// tab and pane tables; and `session rename`, which tells the daemon whether
// a person or an agent renames.

#include <cstdio>

#include "commands.hpp"
#include "pemu/json/json.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/pemutal/sessions.hpp"
#include "pemu/pemutal/verbs.hpp"
#include "pemu/proto/methods/session_lifecycle.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/process/process_facts.hpp"
#include "pemu/record/record.hpp"
#include "session_parts.hpp"

namespace pemu::pemutal {

namespace {

using namespace std::chrono_literals;

json::Value id_params(std::string_view id) {
    return json::Value(json::Object{{"sessionID", json::Value(id)}});
}

std::string json_string(std::string_view text) { return json::to_text(json::Value(text)); }

template <class T, class Show>
std::string fact(const proto::ProcessValue<T>& value, Show show) {
    if (const T* available = value.value()) return show(*available);
    const proto::UnavailableReason* reason = value.reason();
    const std::string_view name = reason != nullptr ? proto::name_of(*reason) : "unknown";
    return "unavailable (" + std::string(name) + ")";
}

// Left-aligned in the column's width; a longer value is never cut.
std::string padded(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

const proto::SessionRecord* listed(const std::vector<proto::SessionRecord>& list,
                                   std::string_view id) {
    for (const auto& record : list) {
        if (record.id.value == id) return &record;
    }
    return nullptr;
}

// Every pane under the node, in screen order: (pane id, session id).
void collect(const proto::LayoutNode& node,
             std::vector<std::pair<proto::PaneId, std::string>>& out) {
    const proto::LayoutNode* at = &node;
    while (const auto* split = at->if_split()) {
        collect(*split->first, out);
        at = &*split->second;
    }
    const auto* pane = at->if_pane();
    out.emplace_back(pane->id, pane->session_id.value);
}

}  // namespace

std::string format_process_info(const proto::SessionProcessInfo& info) {
    const proto::ProcessFacts& facts = info.process;
    const auto number = [](auto value) { return std::to_string(value); };
    std::string text = "Session: " + quote_literal(info.session_id.value) + "\n";
    text += "Host: " + (info.host ? quote_literal(*info.host) : std::string("local")) + "\n";
    text += "Child PID: " + std::to_string(facts.identity.pid) + "\n";
    text += "Process PGID: " + fact(facts.process_group, number) + "\n";
    text += "Foreground PGID: " +
            fact(facts.foreground_process_group,
                 [](const std::optional<std::uint32_t>& group) {
                     return group ? std::to_string(*group) : std::string("null");
                 }) +
            "\n";
    text += "Executable: " + fact(facts.executable, json_string) + "\n";
    text += "Working directory: " + fact(facts.working_directory, json_string) + "\n";
    text += "Real/effective UIDs: " +
            fact(facts.user_ids,
                 [](const proto::ProcessUserIds& ids) {
                     return "{\"real\":" + std::to_string(ids.real) +
                            ",\"effective\":" + std::to_string(ids.effective) + "}";
                 }) +
            "\n";
    text += "Effective account: " +
            fact(facts.account,
                 [](const proto::ProcessAccount& account) {
                     return "{\"uid\":" + std::to_string(account.uid) +
                            ",\"name\":" + json_string(account.name) +
                            ",\"homeDirectory\":" + json_string(account.home_directory) + "}";
                 }) +
            "\n";
    return text;
}

Outcome session_process(Args args) {
    const std::optional<std::string> id =
        args.empty() ? std::nullopt : std::optional<std::string>(args.front());
    if (!id || id->starts_with("-")) {
        return std::unexpected(CliError::failure("session process requires a session ID"));
    }
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] != "--json") {
            return std::unexpected(CliError::failure("usage: session process ID [--json]"));
        }
    }
    auto reply = request("session.process_info", id_params(*id), 3s);
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto info = record::read_value<proto::SessionProcessInfo>(*reply);
    if (!info) return std::unexpected(CliError::failure("invalid process inspection response"));
    if (auto valid = info->process.validate(); !valid) {
        return std::unexpected(CliError::failure(std::string(valid.error())));
    }
    if (args.size() > 1) {
        print_json(*reply);
    } else {
        print_text(format_process_info(*info));
    }
    return {};
}

namespace commands {

Outcome ports(std::string_view, Args rest) {
    auto list = sessions();
    if (!list) return std::unexpected(std::move(list.error()));
    json::Array entries;
    std::string table;
    for (const proto::SessionRecord& record : *list) {
        if (!record.listening_ports) continue;
        for (const proto::PortInfo& port : *record.listening_ports) {
            entries.push_back(json::Value(json::Object{{"port", json::Value(port.port)},
                                                       {"process", json::Value(port.process_name)},
                                                       {"session", json::Value(record.title)}}));
            table += std::to_string(port.port) + "  " + escape_controls(port.process_name) + "  " +
                     escape_controls(record.title) + "\n";
        }
    }
    if (has_flag(rest, "--json")) {
        print_json(json::Value(json::Object{{"ports", json::Value(std::move(entries))}}));
    } else if (entries.empty()) {
        print_text("No listening ports tracked.\n");
    } else {
        print_text("PORT  PROCESS  SESSION\n" + table);
    }
    return {};
}

}  // namespace commands

namespace verbs {

Outcome session_inspect(Args args) {
    static constexpr std::string_view path[] = {"session", "inspect"};
    auto parsed = parse(path, args);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (std::holds_alternative<HelpShown>(*parsed)) return {};
    const Parsed& p = std::get<Parsed>(*parsed);
    auto list = sessions();
    if (!list) return std::unexpected(std::move(list.error()));
    if (p.positionals.empty()) {
        return std::unexpected(CliError::failure("usage: pemutal session inspect TARGET"));
    }
    auto found = resolve_session(p.positionals.front(), *list);
    if (!found) return std::unexpected(std::move(found.error()));
    const proto::SessionRecord& record = **found;
    auto snapshot = workspace();
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    json::Array panes;
    json::Array tabs;
    std::vector<proto::TabId> seen;
    for (const mcp::Placement& shown : mcp::layout::placements(*snapshot, record.id.value)) {
        panes.push_back(json::Value(json::Object{{"paneId", json::Value(shown.pane)},
                                                 {"tabId", json::Value(shown.tab)},
                                                 {"workspaceId", json::Value(shown.workspace)}}));
        if (std::ranges::find(seen, shown.tab) != seen.end()) continue;
        seen.push_back(shown.tab);
        tabs.push_back(mcp::layout::tab_view(*snapshot, shown.tab, *list));
    }
    auto process = request("session.process_info", id_params(record.id.value), 3s);
    print_json(json::Value(json::Object{
        {"id", json::Value(record.id.value)},
        {"panes", json::Value(std::move(panes))},
        {"process", process ? std::move(*process) : json::Value()},
        {"session", record::write_value(record)},
        {"tabs", json::Value(std::move(tabs))},
    }));
    return {};
}

Outcome session_rename(Args args) {
    static constexpr std::string_view path[] = {"session", "rename"};
    constexpr std::string_view usage = "usage: pemutal session rename TARGET TITLE";
    auto parsed = parse(path, args);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (std::holds_alternative<HelpShown>(*parsed)) return {};
    const Parsed& p = std::get<Parsed>(*parsed);
    if (p.positionals.empty()) return std::unexpected(CliError::failure(std::string(usage)));
    std::string title;
    for (std::size_t i = 1; i < p.positionals.size(); ++i) {
        if (i > 1) title += ' ';
        title += p.positionals[i];
    }
    if (platform::utf8::trim_white_space(title).empty()) {
        return std::unexpected(CliError::failure(std::string(usage)));
    }
    auto list = sessions();
    if (!list) return std::unexpected(std::move(list.error()));
    auto found = resolve_session(p.positionals.front(), *list);
    if (!found) return std::unexpected(std::move(found.error()));
    const std::string id = (*found)->id.value;
    const mcp::Bridge bridge = default_bridge();
    auto caller = cli_caller(bridge);
    if (!caller) return std::unexpected(map_bridge_error(std::move(caller.error())));
    proto::SessionRenameParams params{proto::SessionId{id}, title, std::nullopt};
    if (*caller == CliCaller::agent) {
        params.by = p.has("--for-user") ? proto::RenameAuthor::agent_for_user
                                        : proto::RenameAuthor::agent;
    }
    auto reply = request("session.rename", record::write_value(params), 5s);
    if (!reply) return std::unexpected(std::move(reply.error()));
    const json::Value* applied = reply->find("applied");
    if (applied != nullptr && applied->if_bool() != nullptr && !applied->as_bool()) {
        const json::Value* reason = reply->find("reason");
        const std::string why = reason != nullptr && reason->is_string()
                                    ? reason->as_string()
                                    : std::string("the user or Pemu named it");
        return std::unexpected(CliError::failure(id + " keeps its title: " + why));
    }
    if (p.has("--json")) {
        print_json(json::Value(json::Object{{"id", json::Value(id)},
                                            {"ok", json::Value(true)},
                                            {"title", json::Value(title)}}));
    } else {
        print_text("renamed " + id + " to " + escape_controls(title) + "\n");
    }
    return {};
}

Outcome tab_list(bool as_json) {
    auto snapshot = workspace();
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    auto list = sessions();
    if (!list) return std::unexpected(std::move(list.error()));
    json::Array rows;
    std::string table;
    for (const auto& space : snapshot->workspaces) {
        for (const auto& tab : space.tabs) {
            json::Value row = mcp::layout::tab_view(*snapshot, tab.id, *list);
            json::Object& object = row.as_object();
            object.erase("layout");
            object.insert_or_assign("workspace_id", json::Value(space.id));
            const json::Value* focused = row.find("focused_session");
            std::string line =
                padded(tab.id, 19) + ' ' + padded(escape_controls(space.name), 17) + ' ' +
                padded(std::to_string(mcp::layout::pane_count(tab.layout)), 6) + ' ' +
                (focused != nullptr && focused->is_string() ? focused->as_string()
                                                            : std::string("-"));
            if (space.selected_tab == tab.id) line += "  (selected)";
            table += line + "\n";
            rows.push_back(std::move(row));
        }
    }
    if (as_json) {
        print_json(json::Value(json::Object{{"revision", json::Value(snapshot->revision)},
                                            {"tabs", json::Value(std::move(rows))}}));
    } else if (rows.empty()) {
        print_text("No tabs.\n");
    } else {
        print_text("TAB                 WORKSPACE         PANES  FOCUSED SESSION\n" + table);
    }
    return {};
}

Outcome pane_list(const std::optional<std::string>& target, bool as_json) {
    auto snapshot = workspace();
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    auto list = sessions();
    if (!list) return std::unexpected(std::move(list.error()));
    // The word names a tab of the layout (as `pane list TAB` does), else a
    // session whose tabs are listed.
    std::optional<std::string> filter;
    std::optional<std::string> only_tab;
    if (target) {
        const bool is_tab = std::ranges::any_of(snapshot->workspaces, [&](const auto& space) {
            return std::ranges::any_of(space.tabs,
                                       [&](const auto& tab) { return tab.id == *target; });
        });
        if (is_tab) {
            only_tab = *target;
        } else {
            auto found = resolve_session(*target, *list);
            if (!found) return std::unexpected(std::move(found.error()));
            filter = (*found)->id.value;
        }
    }
    json::Array rows;
    std::string table;
    for (const auto& space : snapshot->workspaces) {
        for (const auto& tab : space.tabs) {
            std::vector<std::pair<proto::PaneId, std::string>> panes;
            collect(tab.layout, panes);
            if (only_tab && tab.id != *only_tab) continue;
            if (filter && std::ranges::none_of(panes, [&](const auto& pane) {
                    return pane.second == *filter;
                })) {
                continue;
            }
            for (const auto& [pane_id, session_id] : panes) {
                const proto::SessionRecord* record = listed(*list, session_id);
                const bool focused = tab.focused_pane == pane_id;
                rows.push_back(json::Value(json::Object{
                    {"focused", json::Value(focused)},
                    {"pane_id", json::Value(pane_id)},
                    {"session_id", json::Value(session_id)},
                    {"status", record != nullptr ? json::Value(mcp::status_name(record->status))
                                                 : json::Value()},
                    {"tab_id", json::Value(tab.id)},
                    {"title", record != nullptr ? json::Value(record->title) : json::Value()},
                    {"workspace_id", json::Value(space.id)},
                    {"zoomed", json::Value(tab.zoomed_pane == pane_id)},
                }));
                std::string line = padded(pane_id, 19) + ' ' + padded(tab.id, 19) + ' ' +
                                   padded(session_id, 12) + ' ' +
                                   (record != nullptr ? escape_controls(record->title) : std::string());
                if (focused) line += "  (focused)";
                table += line + "\n";
            }
        }
    }
    if (as_json) {
        print_json(json::Value(json::Object{{"panes", json::Value(std::move(rows))},
                                            {"revision", json::Value(snapshot->revision)}}));
    } else if (rows.empty()) {
        print_text("No panes.\n");
    } else {
        print_text("PANE                TAB                 SESSION      TITLE\n" + table);
    }
    return {};
}

}  // namespace verbs

}  // namespace pemu::pemutal
