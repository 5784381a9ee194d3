// Who the calling agent is and what the others are doing: whoami,
// get_status, list_agents and get_artifacts read one session snapshot;
// name_session asks the daemon to rename the calling session.

#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "pemu/json/json.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/mcp/policy.hpp"
#include "pemu/record/record.hpp"

namespace pemu::mcp {

namespace {

using Reply = std::expected<json::Value, std::string>;

// Sent word for word by whoami. The defaults 3 and 16 are written into the prose rather than read
// from a setting, so a change to the rules or caps has to be repeated here.
constexpr std::string_view write_policy_text =
    "Reads are open across all sessions. Root agents may write within their project and message "
    "direct children on any host; delegated agents may write only to their parent and direct "
    "children. Every write requires a live Pemu session identity. Cross-lineage messages are "
    "attributed. Agents cannot target themselves. Agents may delete only notes they or their "
    "sub-agents created. Root agents may release, hibernate, wake, resume, fork, or integrate "
    "sessions in their project and their direct children on any project or host; delegated "
    "agents only their direct children. Split-pane layout follows the same reach, plus the "
    "caller's own pane and splitting beside its parent. Delegation depth and live children per "
    "session are capped (PEMUTAL_MAX_SPAWN_DEPTH, default 3; PEMUTAL_MAX_LIVE_CHILDREN, default "
    "16).";

// Sources without a case of their own, including enumerators added later, are reported as
// "automatic".
std::string_view name_set_by(proto::TitleSource source) {
    switch (source) {
        case proto::TitleSource::named_for_user:
            return "pemu";
        case proto::TitleSource::user:
            return "user";
        case proto::TitleSource::agent:
            return "agent";
        default:
            return "automatic";
    }
}

// Keeps the order of the records and labels them all with the one relation, so a caller must not
// mix relations in a list. The pointers must not be null.
json::Value views(const std::vector<const proto::SessionRecord*>& records, Relation relation) {
    json::Array out;
    for (const proto::SessionRecord* record : records) out.push_back(detailed(*record, relation));
    return json::Value(std::move(out));
}

// The listed record named by the `session_id` argument, in `listed`.
std::expected<const proto::SessionRecord*, std::string> named_session(
    const Bridge& bridge, const json::Value& arguments,
    std::optional<std::vector<proto::SessionRecord>>& listed) {
    // The argument is checked first, so a missing id fails without fetching the session list.
    auto id = required_string(arguments, "session_id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto sessions = bridge.sessions();
    if (!sessions) return std::unexpected(std::move(sessions.error()));
    // The list moves into the caller's variable before the search, because the returned pointer
    // refers to a record inside it. A local list would leave that pointer dangling.
    listed = std::move(*sessions);
    return find_session(*listed, *id);
}

}  // namespace

// Works from a single snapshot, so the session, its parent, children and ancestors all describe
// the same moment. Without an identity the answer is still a success, with hosted false and a
// note.
Reply Bridge::whoami(const json::Value&) const {
    // The daemon is asked first even without an identity, so a missing
    // daemon shows as such.
    auto listed = snapshot();
    if (!listed) return std::unexpected(std::move(listed.error()));
    if (!caller) {
        return json::Value(json::Object{
            {"hosted", json::Value(false)},
            {"note", json::Value("PEMUTAL_SESSION_ID is unset; lineage tools are unavailable.")}});
    }
    const Lineage lineage(listed->sessions, caller);
    const proto::SessionRecord* self = lineage.record(*caller);
    // An identity the daemon does not list is an error, unlike having no identity at all.
    if (self == nullptr) return std::unexpected("the daemon has no session " + *caller);

    json::Object reply{
        {"hosted", json::Value(true)},
        {"session", detailed(*self, Relation::self)},
        {"name_set_by", json::Value(name_set_by(self->title_source))},
        {"children", views(lineage.children(*caller), Relation::child)},
        {"descendant_count",
         json::Value(static_cast<std::uint64_t>(lineage.descendants(*caller).size()))},
        {"write_policy", json::Value(write_policy_text)},
    };
    // A parent can be recorded on the session and yet be absent from the snapshot; the "parent"
    // key is then left out.
    if (self->parent) {
        if (const proto::SessionRecord* parent = lineage.record(self->parent->value)) {
            reply.insert_or_assign("parent", detailed(*parent, Relation::parent));
        }
    }
    const auto ancestors = lineage.ancestors(*caller);
    // Only the first note in the order given by lineage.ancestors becomes the origin: for agent,
    // note A, note B the reply names A.
    for (const proto::SessionRecord* ancestor : ancestors) {
        if (ancestor->kind.id != "note") continue;
        reply.insert_or_assign(
            "origin_note",
            json::Value(json::Object{
                {"session_id", json::Value(ancestor->id.value)},
                {"note_id", ancestor->note_id ? json::Value(*ancestor->note_id) : json::Value()},
                {"title", json::Value(ancestor->title)},
                {"read_with", json::Value(R"(read_note {"note":"origin"})")},
            }));
        break;
    }
    // The key is omitted when there are no ancestors, whereas "children" is present even as an
    // empty array.
    if (!ancestors.empty()) reply.insert_or_assign("ancestors", views(ancestors, Relation::ancestor));
    return json::Value(std::move(reply));
}

// The list is declared here so that it outlives the pointer named_session returns. The double
// dereference goes through the expected and then through that pointer.
Reply Bridge::get_status(const json::Value& arguments) const {
    std::optional<std::vector<proto::SessionRecord>> listed;
    auto found = named_session(*this, arguments, listed);
    if (!found) return std::unexpected(std::move(found.error()));
    return compact(**found);
}

// Needs no caller identity. Each record gets the same compact form as in get_status, and an empty
// list gives an empty array.
Reply Bridge::list_agents(const json::Value&) const {
    auto listed = sessions();
    if (!listed) return std::unexpected(std::move(listed.error()));
    json::Array agents;
    for (const proto::SessionRecord& record : *listed) agents.push_back(compact(record));
    return json::Value(json::Object{{"agents", json::Value(std::move(agents))}});
}

// Joins two lists of the record by address: an artifact whose url equals that of a pull request
// carries it under "pr". A pull request that matches no artifact does not appear in the reply.
Reply Bridge::get_artifacts(const json::Value& arguments) const {
    std::optional<std::vector<proto::SessionRecord>> listed;
    auto found = named_session(*this, arguments, listed);
    if (!found) return std::unexpected(std::move(found.error()));
    const proto::SessionRecord& record = **found;

    // A later pull request of the same address replaces an earlier one.
    std::map<std::string, json::Value> pulls;
    // An absent list counts as empty. value_or yields a separate vector, which lives until the
    // loop ends.
    for (const proto::PullRequestStatus& pull : record.pull_requests.value_or(std::vector<proto::PullRequestStatus>{})) {
        pulls.insert_or_assign(pull.url, record::write_value(pull));
    }
    json::Array artifacts;
    for (const proto::SessionArtifact& artifact : record.artifacts.value_or(std::vector<proto::SessionArtifact>{})) {
        json::Value item = record::write_value(artifact);
        // The pull request is copied, not moved, so several artifacts with the same url each
        // receive it. An item that is not a JSON object passes through unchanged.
        if (auto pull = pulls.find(artifact.url); pull != pulls.end() && item.if_object()) {
            item.as_object().insert_or_assign("pr", pull->second);
        }
        artifacts.push_back(std::move(item));
    }
    // "listeningPorts" is in the reply even when the record has none; it then holds a
    // default-constructed value.
    json::Value ports;
    if (record.listening_ports) ports = record::write_value(*record.listening_ports);
    return json::Value(json::Object{{"artifacts", json::Value(std::move(artifacts))},
                                    {"listeningPorts", std::move(ports)}});
}

// Checks the identity, then the name, and only then asks the daemon, so a bad call sends no
// request. user_requested decides whether the rename is marked "agentForUser" or "agent".
Reply Bridge::name_session(const json::Value& arguments) const {
    auto self = require_caller();
    if (!self) return std::unexpected(std::move(self.error()));
    const bool for_user = is_true(arguments, "user_requested");
    auto name = required_string(arguments, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    json::Value params(json::Object{{"sessionID", json::Value(std::move(*self))},
                                    {"title", json::Value(std::move(*name))},
                                    {"by", json::Value(for_user ? "agentForUser" : "agent")}});
    auto renamed = request("session.rename", std::move(params), std::chrono::seconds(3));
    // A failed request is passed on as it is; below, a successful reply is extended in place and
    // otherwise kept whole.
    if (!renamed) return renamed;
    json::Object* object = renamed->if_object();
    const json::Value* reason = object != nullptr ? renamed->find("reason") : nullptr;
    // Only a reply that is an object with a string reason gets a note. For example, "namingOff"
    // adds the text about names being turned off, and a reply without a reason goes back
    // untouched.
    if (reason != nullptr && reason->if_string() != nullptr) {
        const std::string& why = *reason->if_string();
        // Reasons other than the two tested here get the last text, so a new reason with another
        // meaning needs its own branch. The note is chosen before the insert below, as why refers
        // to a string inside the object being changed.
        const char* note = why == "userNamed"   ? "The user or Pemu named this session; keep their name."
                           : why == "namingOff" ? "The user turned off agent session names; only "
                                                  "names they ask for are used."
                                                : "The session already has this name.";
        object->insert_or_assign("note", json::Value(note));
    }
    return renamed;
}

}  // namespace pemu::mcp
