// Opening a session for an agent. A spawn made on behalf of a parent is
// tracked: it goes to the daemon under an operation identity derived from
// the arguments (or given by the agent), so a retried call reaches the same
// operation and never launches a second session; a first prompt asked for
// as a task is submitted under an identity derived from that one, so it is
// never assigned twice either.

#include <chrono>
#include <string>
#include <utility>

#include "pemu/json/json.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/mcp/policy.hpp"
#include "pemu/proto/agents/readiness.hpp"
#include "pemu/proto/core/wire.hpp"
#include "pemu/proto/methods/session_spawn.hpp"
#include "pemu/record/record.hpp"

namespace pemu::mcp {

namespace {

using Reply = std::expected<json::Value, std::string>;
using namespace std::chrono_literals;

constexpr auto launch_limit = 300s;

bool is_true(const json::Value& arguments, std::string_view key) {
    const json::Value* value = arguments.find(key);
    return value != nullptr && value->if_bool() != nullptr && *value->if_bool();
}

const std::string* string_at(const json::Value& value, std::string_view key) {
    const json::Value* member = value.find(key);
    return member != nullptr ? member->if_string() : nullptr;
}

json::Value no_task(std::string error) {
    return json::Value(
        json::Object{{"ok", json::Value(false)}, {"error", json::Value(std::move(error))}});
}

}  // namespace

std::string spawn_operation_identity(const json::Value& arguments) {
    if (auto given = optional_string(arguments, "operation_id")) return *given;
    json::Value keyed = arguments;
    if (json::Object* object = keyed.if_object()) object->erase("operation_id");
    return auto_identity(keyed);
}

Reply Bridge::spawn_session(const json::Value& arguments,
                            const std::optional<std::string>& parent) const {
    const bool as_task = is_true(arguments, "task");
    const std::optional<std::string> prompt = optional_string(arguments, "prompt");
    if (as_task && (!parent || !prompt)) {
        return std::unexpected(
            std::string("task:true requires a prompt and must run inside a Pemu session"));
    }
    if (!as_task && arguments.find("result_schema") != nullptr) {
        return std::unexpected(std::string("result_schema requires task:true"));
    }
    const double since_ms = proto::DateMillis::now().millis;

    auto kind = required_string(arguments, "kind");
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto readiness = request_typed<proto::AgentReadinessResult>(
        "agent.readiness", json::Value(json::Object{}), std::chrono::seconds(3));
    if (!readiness) return std::unexpected(std::move(readiness.error()));

    // PLACEMENT GAP: docking the new pane beside a shown session needs the
    // workspace's layout views, which this bridge does not carry yet; such
    // a call is refused before anything is launched.
    if (optional_string(arguments, "split") || optional_string(arguments, "beside_session_id")) {
        return std::unexpected(std::string(
            "placing a new session beside a pane (split, beside_session_id) is not available in "
            "this build; nothing was launched. Spawn without split and beside_session_id"));
    }

    auto cwd = required_string(arguments, "cwd");
    if (!cwd) return std::unexpected(std::move(cwd.error()));

    proto::SessionSpawnParams spawn;
    spawn.kind = resolve_agent_kind(readiness->agents, *kind);
    spawn.cwd = std::move(*cwd);
    if (const json::Value* worktree = arguments.find("worktree");
        worktree != nullptr && worktree->if_bool() != nullptr) {
        spawn.new_worktree = *worktree->if_bool();
    }
    spawn.worktree_branch = optional_string(arguments, "branch");
    spawn.worktree_base = optional_string(arguments, "base");
    spawn.title = optional_string(arguments, "name");
    if (!as_task) spawn.initial_prompt = prompt;
    if (parent) spawn.parent = proto::SessionId{*parent};
    spawn.host = optional_string(arguments, "host");
    json::Value params = record::write_value(spawn);

    if (!parent) return request("session.spawn", std::move(params), launch_limit);

    const std::string identity = spawn_operation_identity(arguments);
    auto sender = require_caller();
    if (!sender) return std::unexpected(std::move(sender.error()));
    json::Value tracked(json::Object{{"senderID", json::Value(std::move(*sender))},
                                     {"operationID", json::Value(identity)},
                                     {"spawn", std::move(params)}});
    auto result = request("session.spawn_tracked", std::move(tracked), launch_limit);
    if (!result) {
        return std::unexpected(result.error() + ". Spawn identity: " + identity +
                               ". Retry only the same arguments and operation_id; never launch a "
                               "fresh copy after a lost response.");
    }
    json::Object* reply = result->if_object();
    if (reply == nullptr) return result;
    reply->insert_or_assign("since_ms", json::Value(since_ms));

    if (as_task) {
        const json::Value* receipt = result->find("spawn_receipt");
        const std::string* session = receipt != nullptr ? string_at(*receipt, "session_id") : nullptr;
        if (session == nullptr) session = string_at(*result, "id");
        const json::Value* ok = result->find("ok");
        const bool started = ok != nullptr && ok->if_bool() != nullptr && *ok->if_bool();
        json::Value task;
        if (session == nullptr || !started) {
            task = no_task("the session did not start; no task was submitted");
        } else {
            json::Value submission(json::Object{{"session_id", json::Value(*session)},
                                                {"text", json::Value(*prompt)},
                                                {"request_id", json::Value("spawn:" + identity)}});
            if (const json::Value* schema = arguments.find("result_schema")) {
                submission.as_object().insert_or_assign("result_schema", *schema);
            }
            auto submitted = submit_task(submission);
            task = submitted ? std::move(*submitted) : no_task(std::move(submitted.error()));
        }
        result->as_object().insert_or_assign("task", std::move(task));
    }
    return result;
}

Reply Bridge::spawn_agent(const json::Value& arguments) const {
    auto listed = snapshot();
    if (!listed) return std::unexpected(std::move(listed.error()));
    auto policy = McpPolicy::create(listed->sessions, listed->projects, caller);
    if (!policy) return std::unexpected(std::move(policy.error()));
    if (auto allowed = policy->authorize(action::Spawn{1}); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    return spawn_session(arguments, caller);
}

}  // namespace pemu::mcp
