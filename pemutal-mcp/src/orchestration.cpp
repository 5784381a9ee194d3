// Opening a session for an agent. A spawn made on behalf of a parent is
// tracked: it goes to the daemon under an operation identity derived from
// the arguments (or given by the agent), so a retried call reaches the same
// operation and never launches a second session; a first prompt asked for
// as a task is submitted under an identity derived from that one, so it is
// never assigned twice either. A spawn may ask to open beside a shown
// session's pane; where the pane should go is settled, and refused, before
// anything is launched, and the reply says where the pane landed.

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/mcp/layout.hpp"
#include "pemu/mcp/policy.hpp"
#include "pemu/proto/agents/readiness.hpp"
#include "pemu/proto/core/wire.hpp"
#include "pemu/proto/methods/session_spawn.hpp"
#include "pemu/proto/workspace/spawn_pane.hpp"
#include "pemu/record/record.hpp"

namespace pemu::mcp {

namespace {

using Reply = std::expected<json::Value, std::string>;
using namespace std::chrono_literals;

// Upper wait for the requests that start a session: spawn, tracked spawn and fork. The quick
// readiness query passes its own three seconds instead.
constexpr auto launch_limit = 300s;

// The returned pointer reaches into `value`, so it must be copied before anything is inserted into
// the object that holds it. A missing key and a member that is not a string both give null.
const std::string* string_at(const json::Value& value, std::string_view key) {
    const json::Value* member = value.find(key);
    return member != nullptr ? member->if_string() : nullptr;
}

// Stands in for a task or receipt when that later step fails. The session exists by then or is
// reported separately, so the failure goes inside the reply instead of replacing it.
json::Value no_task(std::string error) {
    return json::Value(
        json::Object{{"ok", json::Value(false)}, {"error", json::Value(std::move(error))}});
}

// Where a new session's pane is asked to go: beside the pane that shows
// `beside`.
struct BesidePlacement {
    // Session id kept on this side, so that the reply can say where the new pane landed relative
    // to it. The daemon is sent only `pane`.
    std::string beside;
    proto::SpawnPane pane;
};

// The placement a spawn asks for, checked against the caller's layout
// rights and the current layout; none when the spawn asks for no placement.
std::expected<std::optional<BesidePlacement>, std::string> spawn_placement(
    const Bridge& bridge, const json::Value& arguments, const std::optional<std::string>& parent) {
    // There are three outcomes: an error, an empty optional when neither argument is given, or a
    // settled placement. Callers therefore test the outer value for failure first and the inner
    // one for presence.
    const std::optional<std::string> split = optional_string(arguments, "split");
    std::optional<std::string> beside = optional_string(arguments, "beside_session_id");
    if (!split && !beside) return std::nullopt;
    // Naming only a neighbour opens the pane on its right. An unknown edge is refused here, before
    // any snapshot is requested.
    auto edge = layout::edge(split.value_or("right"));
    if (!edge) return std::unexpected(std::move(edge.error()));
    // A split without a neighbour means beside the caller's own pane. With no caller either, there
    // is nothing to split, and the spawn is refused.
    if (!beside) beside = bridge.caller;
    if (!beside) {
        return std::unexpected(std::string("split needs beside_session_id outside a Pemu session"));
    }
    // A person's own spawn arranges their own window; an agent's is held to
    // the panes it may arrange, its parent's included.
    if (parent) {
        auto listed = bridge.snapshot();
        if (!listed) return std::unexpected(std::move(listed.error()));
        auto policy = McpPolicy::create(listed->sessions, listed->projects, bridge.caller);
        if (!policy) return std::unexpected(std::move(policy.error()));
        if (auto allowed = policy->authorize(action::Layout{*beside, true}); !allowed) {
            return std::unexpected(std::move(allowed.error()));
        }
    }
    auto current = bridge.workspace_snapshot();
    if (!current) return std::unexpected(std::move(current.error()));
    // Being allowed to arrange the neighbour is not enough: it must also be found in the current
    // layout, since the tab and pane sent to the daemon come from there.
    auto shown = layout::locate(*current, *beside);
    if (!shown) return std::unexpected(std::move(shown.error()));
    return BesidePlacement{std::move(*beside),
                           proto::SpawnPane{proto::SpawnPane::Beside{
                               std::move(shown->tab), std::move(shown->pane), *edge}}};
}

}  // namespace

// An `operation_id` from the agent is used as it stands. Otherwise the identity comes from the
// arguments alone, so two calls with equal arguments name the same operation; an agent wanting a
// second, identical session has to give each its own `operation_id`.
std::string spawn_operation_identity(const json::Value& arguments) {
    if (auto given = optional_string(arguments, "operation_id")) return *given;
    json::Value keyed = arguments;
    // Reached only when no usable id was given. Dropping the key keeps a leftover member of that
    // name from changing the derived identity.
    if (json::Object* object = keyed.if_object()) object->erase("operation_id");
    return auto_identity(keyed);
}

// Shared by single and batch spawns. It checks layout rights for a placement but not the spawn
// limits, so callers acting for an agent must authorize the spawn first. Everything that can be
// refused locally is refused before the launch request; with a parent the launch is tracked,
// without one it is a plain request.
Reply Bridge::spawn_session(const json::Value& arguments,
                            const std::optional<std::string>& parent) const {
    const bool as_task = is_true(arguments, "task");
    const std::optional<std::string> prompt = optional_string(arguments, "prompt");
    // A task needs text to submit, and a caller to submit it for. Checking here keeps a session
    // from being launched for a task that could never be assigned.
    if (as_task && (!parent || !prompt)) {
        return std::unexpected(
            std::string("task:true requires a prompt and must run inside a Pemu session"));
    }
    if (!as_task && arguments.find("result_schema") != nullptr) {
        return std::unexpected(std::string("result_schema requires task:true"));
    }
    // Taken before the launch, so whatever the new session does, even while this call is still
    // waiting, falls at or after this time.
    const double since_ms = proto::DateMillis::now().millis;

    auto kind = required_string(arguments, "kind");
    if (!kind) return std::unexpected(std::move(kind.error()));
    // The answer lists the agents that `resolve_agent_kind` matches the requested kind against, so
    // it must arrive before the spawn parameters are filled in.
    auto readiness = request_typed<proto::AgentReadinessResult>(
        "agent.readiness", json::Value(json::Object{}), std::chrono::seconds(3));
    if (!readiness) return std::unexpected(std::move(readiness.error()));

    // Settled ahead of the launch: a bad edge, a forbidden neighbour or one that is not shown ends
    // the call with no session started.
    auto placement = spawn_placement(*this, arguments, parent);
    if (!placement) return std::unexpected(std::move(placement.error()));

    auto cwd = required_string(arguments, "cwd");
    if (!cwd) return std::unexpected(std::move(cwd.error()));

    proto::SessionSpawnParams spawn;
    spawn.kind = resolve_agent_kind(readiness->agents, *kind);
    spawn.cwd = std::move(*cwd);
    // Only a real boolean is taken over. A value of another type leaves the field at its default
    // rather than failing the spawn.
    if (const json::Value* worktree = arguments.find("worktree");
        worktree != nullptr && worktree->if_bool() != nullptr) {
        spawn.new_worktree = *worktree->if_bool();
    }
    spawn.worktree_branch = optional_string(arguments, "branch");
    spawn.worktree_base = optional_string(arguments, "base");
    spawn.title = optional_string(arguments, "name");
    // With a task the prompt is left out here, because it is submitted after the launch. Sending
    // it in both places would hand the agent the same work twice.
    if (!as_task) spawn.initial_prompt = prompt;
    if (parent) spawn.parent = proto::SessionId{*parent};
    spawn.host = optional_string(arguments, "host");
    json::Value params = record::write_value(spawn);
    // `placement` is known to hold a value by now; the inner optional tells whether a pane was
    // asked for. The member is added to the written JSON, so a spawn without a placement carries
    // no `pane` at all.
    if (*placement) {
        params.as_object().insert_or_assign("pane", record::write_value((*placement)->pane));
    }

    // Without a parent the daemon's reply is passed on, with only `layout` added when a placement
    // was asked for. No identity, `since_ms` or task is involved.
    if (!parent) {
        auto result = request("session.spawn", std::move(params), launch_limit);
        if (result && *placement && result->is_object()) {
            std::optional<std::string> session;
            if (const std::string* id = string_at(*result, "id")) session = *id;
            result->as_object().insert_or_assign("layout",
                                                 spawned_layout(session, (*placement)->beside));
        }
        return result;
    }

    // Derived from the arguments as they came in, not from `spawn` or `since_ms`. The start time
    // differs on each call, and including it would turn a retry into a new operation.
    const std::string identity = spawn_operation_identity(arguments);
    auto sender = require_caller();
    if (!sender) return std::unexpected(std::move(sender.error()));
    json::Value tracked(json::Object{{"senderID", json::Value(std::move(*sender))},
                                     {"operationID", json::Value(identity)},
                                     {"spawn", std::move(params)}});
    auto result = request("session.spawn_tracked", std::move(tracked), launch_limit);
    // A failed request does not prove that nothing was launched, since the reply itself may have
    // been lost. The message therefore carries the identity, and a retry with it reaches the same
    // operation.
    if (!result) {
        return std::unexpected(result.error() + ". Spawn identity: " + identity +
                               ". Retry only the same arguments and operation_id; never launch a "
                               "fresh copy after a lost response.");
    }
    json::Object* reply = result->if_object();
    // A reply that is not an object has no room for extra members and is returned untouched, which
    // also means no task is submitted.
    if (reply == nullptr) return result;
    reply->insert_or_assign("since_ms", json::Value(since_ms));

    // Copies: the members added below may move what these would point into.
    std::optional<std::string> received;
    if (const json::Value* receipt = result->find("spawn_receipt")) {
        if (const std::string* id = string_at(*receipt, "session_id")) received = *id;
    }
    // A receipt can name a session even though the spawn did not succeed, so the id alone is not
    // taken as proof of a start.
    const bool started = is_true(*result, "ok");
    if (*placement) {
        reply->insert_or_assign(
            "layout", spawned_layout(started ? received : std::nullopt, (*placement)->beside));
    }

    if (as_task) {
        // The receipt's session id wins; the plain `id` member serves only when the receipt gave
        // none.
        std::optional<std::string> session = received;
        if (const std::string* id = string_at(*result, "id"); !session && id != nullptr) {
            session = *id;
        }
        json::Value task;
        if (!session || !started) {
            task = no_task("the session did not start; no task was submitted");
        } else {
            // The request id is built on the spawn identity: identity `abc` gives `spawn:abc`. A
            // repeated call that finds the session already launched submits under the same id, so
            // the prompt is not assigned again.
            json::Value submission(json::Object{{"session_id", json::Value(*session)},
                                                {"text", json::Value(*prompt)},
                                                {"request_id", json::Value("spawn:" + identity)}});
            if (const json::Value* schema = arguments.find("result_schema")) {
                submission.as_object().insert_or_assign("result_schema", *schema);
            }
            auto submitted = submit_task(submission);
            // A refused submission is reported under `task` only. The spawn's own `ok` stays as it
            // was, because the session is running.
            task = submitted ? std::move(*submitted) : no_task(std::move(submitted.error()));
        }
        result->as_object().insert_or_assign("task", std::move(task));
    }
    return result;
}

// Checks the caller's right to one more session, then hands over to `spawn_session`, which does
// not judge that limit itself. The caller becomes the parent, so a known caller gets a tracked
// spawn.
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

// Forks a session and, if a prompt is given, passes it on as a task or as a message. Arguments and
// rights are all checked before the fork request, because after it a refusal would leave a session
// behind.
Reply Bridge::fork_agent(const json::Value& arguments) const {
    auto source = required_string(arguments, "session_id");
    if (!source) return std::unexpected(std::move(source.error()));
    const bool as_task = is_true(arguments, "task");
    const std::optional<std::string> prompt = optional_string(arguments, "prompt");
    if (as_task && !prompt) return std::unexpected(std::string("task:true requires a prompt"));
    auto parent = require_caller();
    if (!parent) return std::unexpected(std::move(parent.error()));
    auto listed = snapshot();
    if (!listed) return std::unexpected(std::move(listed.error()));
    auto policy = McpPolicy::create(listed->sessions, listed->projects, caller);
    if (!policy) return std::unexpected(std::move(policy.error()));
    // Two rights are needed: room for one more session, and the right to manage the session being
    // copied.
    if (auto allowed = policy->authorize(action::Spawn{1}); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    if (auto allowed = policy->authorize(action::Manage{*source}); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }

    const double since_ms = proto::DateMillis::now().millis;
    auto result = request("session.fork",
                          json::Value(json::Object{{"sessionID", json::Value(*source)},
                                                   {"parent", json::Value(*parent)}}),
                          launch_limit);
    if (!result) return std::unexpected(std::move(result.error()));
    json::Object* reply = result->if_object();
    if (reply == nullptr) return result;
    reply->insert_or_assign("since_ms", json::Value(since_ms));
    // Looked up after `since_ms` was inserted and copied before the next insertion, since adding
    // members may move the string it points to.
    const std::string* id = string_at(*result, "id");
    if (id == nullptr || !prompt) return result;
    const std::string fork = *id;
    if (as_task) {
        // The fork's own id is the base here: session `s1` gives `fork:s1`. It is known only once
        // the fork has succeeded, so the submission has to come second.
        json::Value submission(json::Object{{"session_id", json::Value(fork)},
                                            {"text", json::Value(*prompt)},
                                            {"request_id", json::Value("fork:" + fork)}});
        if (const json::Value* schema = arguments.find("result_schema")) {
            submission.as_object().insert_or_assign("result_schema", *schema);
        }
        auto submitted = submit_task(submission);
        result->as_object().insert_or_assign(
            "task", submitted ? std::move(*submitted) : no_task(std::move(submitted.error())));
        return result;
    }
    // The message identity is always the derived one: the arguments' own
    // message_id is not looked at.
    const json::Value identity(
        json::Array{json::Value("fork_agent"), json::Value(fork), json::Value(*prompt)});
    // A failed delivery goes under `receipt` while the reply as a whole still succeeds, so the
    // agent learns the id of the fork that now exists.
    auto receipt = deliver_message(json::Value(json::Object{}), fork, *prompt, true, identity);
    result->as_object().insert_or_assign(
        "receipt", receipt ? std::move(*receipt) : no_task(std::move(receipt.error())));
    return result;
}

}  // namespace pemu::mcp

namespace pemu::mcp {

namespace {

// Also the limit on threads, since `spawn_agents` starts one for each entry. The number is
// repeated in the text below, and both must change together.
constexpr std::size_t max_batch = 8;
// The literal is split before the 8 because a hex escape takes every hex digit that follows;
// joined, `\x93` and `8` would be read as one oversized escape.
constexpr std::string_view batch_size_text = "agents must contain 1\xe2\x80\x93" "8 entries";
// An exception leaves it unknown whether the session was launched, so the text sends the agent to
// look before trying again.
constexpr std::string_view crashed_entry_text =
    "spawn failed unexpectedly; inspect list_children before retrying";

// Gives a failed entry the same `ok` member a reply has, so the loop that gathers the results
// needs no separate case for it.
json::Value failed_entry(std::string error) {
    return json::Value(
        json::Object{{"ok", json::Value(false)}, {"error", json::Value(std::move(error))}});
}

// Follows the keys one level at a time and gives null at the first one missing. The result points
// into `value` and lasts only as long as that stays unchanged.
const json::Value* path_at(const json::Value& value, std::initializer_list<std::string_view> keys) {
    const json::Value* at = &value;
    for (std::string_view key : keys) {
        at = at->find(key);
        if (at == nullptr) return nullptr;
    }
    return at;
}

}  // namespace

// Launches the entries in parallel and answers with one combined reply. Once the batch is
// accepted, a failing entry is recorded in its own place and does not stop the others.
Reply Bridge::spawn_agents(const json::Value& arguments) const {
    const json::Value* agents = arguments.find("agents");
    if (agents == nullptr || !agents->is_array() || agents->as_array().empty() ||
        agents->as_array().size() > max_batch) {
        return std::unexpected(std::string(batch_size_text));
    }
    const json::Array& entries = agents->as_array();
    // The limits are judged for the whole batch before anything starts.
    if (auto allowed = authorize_on_snapshot(*this, action::Spawn{entries.size()}); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }

    // Sized up front and never resized while the workers run. Each worker writes only its own
    // slot, so no lock is needed and the results keep the order of the entries. Declared outside
    // the scope so that it outlives the threads.
    std::vector<json::Value> results(entries.size());
    {
        // All workers start before the first is joined; the scope joins them.
        std::vector<std::jthread> workers;
        workers.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // The index is captured by value because the loop changes it; the references stay
            // valid because the threads are joined before this scope is left.
            workers.emplace_back([this, &entries, &results, i] {
                try {
                    auto spawned = spawn_session(entries[i], caller);
                    results[i] = spawned ? std::move(*spawned) : failed_entry(std::move(spawned.error()));
                } catch (...) {
                    // An exception leaving a thread's function would end the whole process, so it
                    // becomes a failed entry here.
                    results[i] = failed_entry(std::string(crashed_entry_text));
                }
            });
        }
    }

    bool all_ok = true;
    json::Array session_ids;
    json::Array task_ids;
    std::optional<double> since_ms;
    json::Array out;
    for (json::Value& result : results) {
        const bool ok = is_true(result, "ok");
        all_ok = all_ok && ok;
        // An id counts only when its entry succeeded, as a failed spawn may still carry a receipt.
        if (const json::Value* id = path_at(result, {"spawn_receipt", "session_id"});
            ok && id != nullptr && id->is_string()) {
            session_ids.push_back(*id);
        }
        // The outer `task` is the submission's reply and the inner one the task itself. A failed
        // submission has no inner `task`, so it adds no id.
        if (const json::Value* id = path_at(result, {"task", "task", "task_id"});
            id != nullptr && id->is_string()) {
            task_ids.push_back(*id);
        }
        if (const json::Value* since = result.find("since_ms")) {
            if (const json::Number* number = since->if_number()) {
                const double at = number->to_f64();
                // The earliest start is kept so that one value covers the batch: starts at 1005,
                // 1002 and 1009 give 1002. Failed entries carry no time, and if none does the
                // field is left empty.
                since_ms = since_ms ? std::min(*since_ms, at) : at;
            }
        }
        // Moved last, because the ids and times above are read through pointers into `result`.
        out.push_back(std::move(result));
    }
    return json::Value(json::Object{{"ok", json::Value(all_ok)},
                                    {"session_ids", json::Value(std::move(session_ids))},
                                    {"task_ids", json::Value(std::move(task_ids))},
                                    {"since_ms", since_ms ? json::Value(*since_ms) : json::Value()},
                                    {"results", json::Value(std::move(out))}});
}

}  // namespace pemu::mcp
