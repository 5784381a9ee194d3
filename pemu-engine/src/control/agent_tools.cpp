/*
 * Carries out the computer and browser tool calls that agents make. Computer calls collect what
 * they need from the session registry under its lock, release it, and then hand the call to the
 * computer service. Browser calls and test runs share one path to a single browser pool, which
 * AgentTools creates on first use and shuts down in stop.
 */
#include "pemu/engine/control/agent_tools.hpp"

#include <set>
#include <string>

#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/server.hpp"
#include "pemu/engine/detect/engine.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/control/control_code.hpp"

namespace pemu::engine::control {

namespace {

// Only the service's own codes ever come back from it.
proto::ControlError control_error_of(const computer::ComputerError& error) {
    // A code that does not parse becomes internal, while the message is kept.
    const std::optional<proto::ControlCode> code = proto::parse_control_code(error.code);
    return proto::ControlError(code.value_or(proto::ControlCode::internal), error.message);
}

// Folds only ASCII A to Z; other bytes, such as those of multi-byte UTF-8 characters, must match
// exactly.
bool starts_with_folded(std::string_view text, std::string_view prefix) {
    if (prefix.size() > text.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(text[i]) != lower(prefix[i])) return false;
    }
    return true;
}

// The badge the agent acts under: its agent's name, its title, or both.
std::string cursor_badge(const Registry& registry, const proto::SessionRecord& record) {
    // The id is the fallback when there is no manifest, no agent block, or no display name with
    // text in it.
    std::string name = record.kind.id;
    if (const auto& manifests = registry.manifests()) {
        if (const detect::Manifest* manifest = manifests->manifest(record.kind.id);
            manifest != nullptr && manifest->agent && manifest->agent->display_name &&
            !manifest->agent->display_name->empty()) {
            name = *manifest->agent->display_name;
        }
    }
    const std::string title(platform::utf8::trim_white_space(record.title));
    if (title.empty()) return name;
    const std::string_view first_word = name.substr(0, name.find_first_of(" \t\n\r\f\v"));
    if (starts_with_folded(title, name) || starts_with_folded(title, first_word)) return title;
    return name + " \u00b7 " + title;
}

browser::BrowserPool pool_of(const HandlerContext& server) {
    // With no logs directory set, logs go beside the socket: /run/x/engine.sock gives /run/x/logs.
    // The path matters only on the call that creates the pool.
    std::filesystem::path logs = server.logs_dir();
    if (logs.empty()) logs = server.socket_path().parent_path() / "logs";
    return server.agent_tools().browser(logs);
}

MethodResult browser_call(const HandlerContext& server, std::string_view kind,
                          const std::optional<json::Value>& params) {
    if (!params) return fail(proto::ControlCode::bad_request, "params are required");
    const browser::BrowserPool pool = pool_of(server);
    // Checked before anything is sent, so a browser that cannot be used gets its own code, apart
    // from the browser_pool code for a request that failed.
    if (auto reason = pool.unavailable_reason()) return fail(proto::ControlCode::browser_unavailable, *reason);
    // A copy, because the params are const and a run has the artifact directory added to them.
    json::Value sent = *params;
    std::expected<json::Value, std::string> reply;
    // Only "run" is sent under its own name; any other kind goes to browse.
    if (kind == "run") {
        browser::inject_artifact_dir(sent, pool.artifact_dir());
        reply = pool.request("run", std::move(sent));
    } else {
        reply = pool.browse(std::move(sent));
    }
    if (!reply) return fail(proto::ControlCode::browser_pool, std::move(reply.error()));
    return std::move(*reply);
}

}  // namespace

AgentTools::AgentTools(computer::ComputerOptions computer, browser::SidecarSearch search)
    : computer_(std::move(computer)), search_(std::move(search)) {}

// The first call fixes the logs directory and later values are ignored. The pool is returned by
// value, so callers use it without holding the lock.
browser::BrowserPool AgentTools::browser(const std::filesystem::path& logs) const {
    const std::lock_guard guard(browser_lock_);
    if (!browser_) browser_.emplace(logs, search_);
    return *browser_;
}

// Copies the pool under the lock and shuts it down outside, so a slow shutdown does not block
// browser(). If no browser was ever asked for, none is created just to be stopped.
void AgentTools::stop() const {
    std::optional<browser::BrowserPool> pool;
    {
        const std::lock_guard guard(browser_lock_);
        pool = browser_;
    }
    if (pool) pool->shutdown();
    computer_.shutdown();
}

// Acts for one session, which must exist and not be archived. The badge and the set of live
// sessions are both taken under one registry lock, so they describe the same moment.
MethodResult computer_act(const HandlerContext& server, const proto::ComputerActParams& params) {
    std::string badge;
    std::set<std::string, std::less<>> live;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        const Registry& registry = **guard;
        const std::string& id = params.session_id.value;
        const std::optional<proto::SessionRecord> record = registry.record(id);
        if (!record || record->archived_at) {
            return fail(proto::ControlCode::not_found, "no session " + id);
        }
        badge = cursor_badge(registry, *record);
        for (const std::string& other_id : registry.live_ids()) {
            // A live id may lack a record or belong to an archived session; neither counts as live
            // for the service.
            const std::optional<proto::SessionRecord> other = registry.record(other_id);
            if (other && !other->archived_at) live.insert(other_id);
        }
    }
    const computer::ComputerUse& service = server.agent_tools().computer();
    // The check reads the set gathered above, so the service can call it without the registry
    // lock.
    auto done = service.act(computer::Caller{params.session_id.value, badge}, params.tool, params.args,
                            [&live](std::string_view id) { return live.contains(id); });
    if (done) return std::move(*done);
    // should_nudge is asked only for these two codes, so other errors do not touch its time limit.
    if ((done.error().code == "computer_unavailable" || done.error().code == "computer_permissions") &&
        service.should_nudge(params.session_id.value)) {
        // The app asks the person to finish setup; at most once per 600 s.
        server.events().publish_encoded("computer.setup_needed",
                                        proto::ComputerSetupNeededEvent{params.session_id, badge},
                                        params.session_id.value);
    }
    // The caller gets the error whether or not the event was sent.
    return std::unexpected(control_error_of(done.error()));
}

MethodResult computer_status(const HandlerContext& server, const proto::ComputerStatusParams& params) {
    return encode(server.agent_tools().computer().status(params.probe));
}

// Any action other than restart is passed on as false.
MethodResult computer_setup(const HandlerContext& server, const proto::ComputerSetupParams& params) {
    return encode(server.agent_tools().computer().setup(params.action == proto::ComputerSetupAction::restart));
}

MethodResult browser_act(const HandlerContext& server, const std::optional<json::Value>& params) {
    return browser_call(server, "browser", params);
}

MethodResult test_run(const HandlerContext& server, const std::optional<json::Value>& params) {
    return browser_call(server, "run", params);
}

}  // namespace pemu::engine::control
