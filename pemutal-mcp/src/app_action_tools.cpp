/*
 * Lists the actions a connected app window offers and runs one of them by name. Both tools fetch
 * the list afresh through the Bridge, so no state is kept here between calls. The listing filters
 * the actions and shrinks long schemas, and points the caller to a narrower query for the full
 * values. Running an action needs a fixed order: a policy is built from a session snapshot, the
 * name is looked up in the list, the action is authorized, and only then is the request sent.
 */
#include "pemu/mcp/app_action_tools.hpp"

#include <algorithm>
#include <chrono>

#include "pemu/json/json.hpp"
#include "pemu/proto/core/unicode.hpp"

namespace pemu::mcp::actions {

namespace {

using namespace std::chrono_literals;

// The longest list shown whole: 12 values stay as they are, 13 are cut to the examples.
constexpr std::size_t longest_enum = 12;
// Must stay no larger than longest_enum + 1, because the cut takes this many elements without
// checking the size again.
constexpr std::size_t enum_examples = 6;

// An empty part is found in any text, so an empty query that reaches the search matches every
// action.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// Success means only that the daemon answered. Callers must still check connected before they use
// the actions.
std::expected<proto::AppActionsListResult, std::string> app_actions(const Bridge& bridge) {
    return bridge.request_typed<proto::AppActionsListResult>("app.actions.list", json::Value(json::Object{}), 3s);
}

// Builds one row of the listing. With cut false the schema is copied whole; with cut true, enums
// over the limit are replaced by examples. The args key is left out when the schema has no
// properties.
json::Object compact(const proto::AppActionSpec& action, bool cut) {
    json::Object row{{"name", json::Value(action.name)}, {"title", json::Value(action.title)}};
    if (!action.description.empty() && action.description != action.title) {
        row.insert_or_assign("description", json::Value(action.description));
    }
    const json::Object* schema = action.args.if_object();
    const json::Value* properties = schema != nullptr ? schema->find("properties") : nullptr;
    if (properties != nullptr && properties->if_object() != nullptr && !properties->if_object()->empty()) {
        // The edit is made on a copy, as action is const. The pointers found above lead into the
        // original, so the properties are looked up again inside the copy.
        json::Value args = action.args;
        json::Object* copied = args.if_object();
        json::Value* copied_properties = copied != nullptr ? copied->find("properties") : nullptr;
        json::Object* fields_of = copied_properties != nullptr ? copied_properties->if_object() : nullptr;
        if (cut && fields_of != nullptr) {
            for (auto& [key, property] : *fields_of) {
                json::Object* fields = property.if_object();
                const json::Value* values = fields != nullptr ? fields->find("enum") : nullptr;
                const json::Array* all = values != nullptr ? values->if_array() : nullptr;
                if (fields == nullptr || all == nullptr || all->size() <= longest_enum) continue;
                // The count and the examples are taken before the erase below, which destroys the
                // array that all points to.
                const std::size_t count = all->size();
                json::Array examples(all->begin(), all->begin() + enum_examples);
                fields->erase("enum");
                fields->insert_or_assign("examples", json::Value(std::move(examples)));
                // Replaces any description the property had. The query it suggests is the action's
                // name, which list_actions looks up first as an exact match and answers uncut.
                fields->insert_or_assign("description",
                                         json::Value("one of " + std::to_string(count) +
                                                     " values; list_actions {\"query\":\"" + action.name +
                                                     "\"} lists them all"));
            }
        }
        row.insert_or_assign("args", std::move(args));
    }
    if (action.risk == proto::ActionRisk::destructive) row.insert_or_assign("destructive", json::Value(true));
    return row;
}

// Safe actions need the general AppAction permission. Any other risk takes the strict path: the
// action must accept a session, the arguments must name one, and the caller must be allowed to
// release it.
std::expected<void, std::string> authorize(const McpPolicy& policy, const proto::AppActionSpec& action,
                                           const json::Value& args) {
    if (action.risk == proto::ActionRisk::safe) {
        auto allowed = policy.authorize(action::AppAction{});
        if (!allowed) return std::unexpected(std::move(allowed.error()));
        return {};
    }
    if (!action.takes_session()) {
        return std::unexpected(action.name +
                               " closes or removes something for the whole window, so it is reserved for the "
                               "person; ask them to do it");
    }
    // Arguments that are not an object, a missing session_id, a non-string one and an empty one
    // all leave no usable id and get the same refusal.
    const json::Object* fields = args.if_object();
    const json::Value* session = fields != nullptr ? fields->find("session_id") : nullptr;
    const std::string* id = session != nullptr ? session->if_string() : nullptr;
    if (id == nullptr || id->empty()) {
        return std::unexpected(action.name +
                               " is destructive: pass args.session_id, a session you may manage (the same rule as "
                               "release_agent)");
    }
    // The same permission as releasing that session: {"session_id": "s1"} is checked as Release of
    // "s1".
    auto allowed = policy.authorize(action::Release{*id});
    if (!allowed) return std::unexpected(std::move(allowed.error()));
    return {};
}

// A missing window is an ordinary reply here, with an empty list and a note, whereas
// perform_action reports it as an error.
std::expected<json::Value, std::string> list_actions(const Bridge& bridge, const json::Value& arguments) {
    auto list = app_actions(bridge);
    if (!list) return std::unexpected(std::move(list.error()));
    if (!list->connected) {
        return json::Value(json::Object{
            {"actions", json::Value(json::Array{})},
            {"connected", json::Value(false)},
            {"note", json::Value("No Pemu window is connected, so no app actions can run now.")}});
    }
    std::optional<std::string> query;
    // A query that is not a string is ignored, which lists all actions.
    if (const json::Value* given = arguments.find("query"); given != nullptr && given->if_string() != nullptr) {
        query = proto::unicode::to_lower(*given->if_string());
    }
    json::Array rows;
    if (query) {
        // An exact name yields a single uncut row and skips the wider search, even if other
        // actions contain the same text.
        const auto exact = std::ranges::find(list->actions, *query, &proto::AppActionSpec::name);
        if (exact != list->actions.end()) rows.emplace_back(compact(*exact, false));
    }
    if (rows.empty()) {
        for (const proto::AppActionSpec& action : list->actions) {
            if (query && !contains(action.name, *query) &&
                !contains(proto::unicode::to_lower(action.title), *query) &&
                !contains(proto::unicode::to_lower(action.category), *query)) {
                // Dropped only when name, title and category all fail to match. If nothing
                // matches, the reply is an empty list with connected still true.
                continue;
            }
            rows.emplace_back(compact(action, true));
        }
    }
    return json::Value(json::Object{{"actions", json::Value(std::move(rows))}, {"connected", json::Value(true)}});
}

std::expected<json::Value, std::string> perform_action(const Bridge& bridge, const json::Value& arguments) {
    auto name = required_string(arguments, "action");
    if (!name) return std::unexpected(std::move(name.error()));
    const json::Value* given = arguments.find("args");
    // Missing args become an empty object; args that are given are passed on unchanged.
    const json::Value args = given != nullptr ? *given : json::Value(json::Object{});

    auto snapshot = bridge.snapshot();
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    // Sessions and projects come from one snapshot, so the policy judges them as of the same
    // moment.
    auto policy = McpPolicy::create(snapshot->sessions, snapshot->projects, bridge.caller);
    if (!policy) return std::unexpected(std::move(policy.error()));

    auto list = app_actions(bridge);
    if (!list) return std::unexpected(std::move(list.error()));
    if (!list->connected) {
        return std::unexpected(std::string("app_not_connected: no Pemu window is connected, so app actions cannot run now"));
    }
    const auto found = std::ranges::find(list->actions, *name, &proto::AppActionSpec::name);
    if (found == list->actions.end()) {
        // Writing the name as JSON text quotes it and escapes control characters.
        return std::unexpected("unknown_action: the app has no action " + json::to_text(json::Value(*name)) +
                               "; call list_actions");
    }
    if (auto allowed = authorize(*policy, *found, args); !allowed) return std::unexpected(std::move(allowed.error()));

    json::Object params{{"action", json::Value(*name)}, {"args", args}};
    auto limit = 15s;
    if (found->risk == proto::ActionRisk::destructive) {
        // The daemon is given 30000 ms while this side waits 35 seconds, leaving five seconds for
        // the answer to come back. Change the two together.
        params.insert_or_assign("timeoutMs", json::Value(std::uint64_t{30000}));
        limit = 35s;
    }
    auto reply = bridge.request("app.perform", json::Value(std::move(params)), limit);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // A reply without a result still counts as success and is reported as null.
    const json::Value* result = reply->find("result");
    return json::Value(json::Object{{"action", json::Value(*name)},
                                    {"ok", json::Value(true)},
                                    {"result", result != nullptr ? *result : json::Value()}});
}

}  // namespace pemu::mcp::actions
