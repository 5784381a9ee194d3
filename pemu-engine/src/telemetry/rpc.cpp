/*
 * Measures control calls and reports them to telemetry. Each recorded call feeds the counters and
 * timings, and slow or failed calls also leave an event of their own. The helpers find the session
 * a call is about, tell whether a method is in the lifecycle list, and round durations for the
 * events.
 */
#include "pemu/engine/telemetry/rpc.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "pemu/telemetry/metrics.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/telemetry/value.hpp"

namespace pemu::engine::telemetry {

namespace tm = pemu::telemetry;

std::optional<std::string> request_session(const json::Value* params) {
    if (params == nullptr || !params->is_object()) return std::nullopt;
    const json::Object& object = params->as_object();
    // The order is the precedence: with both "sessionId" and "id" present, the first is returned.
    // A key whose value is not a string is passed over and the next one tried.
    for (std::string_view key : {"sessionId", "sessionID", "session_id", "id"}) {
        const json::Value* v = object.find(key);
        if (v != nullptr && v->is_string()) return v->as_string();
    }
    return std::nullopt;
}

namespace {

// The size must equal the number of names: too small does not compile, and too large leaves empty
// entries at the end that an empty method name would match.
constexpr std::array<std::string_view, 39> lifecycle_methods{
    "session.spawn", "session.spawn_tracked", "session.kill", "session.fork", "session.wake",
    "session.remove", "session.resume", "session.resume_from_history", "session.archive",
    "session.unarchive", "session.migrate", "session.reconnect", "session.hibernate",
    "session.send_text", "session.reopen_last", "session.delete_note", "session.reset_terminal",
    "session.clear_scrollback", "session.reparent_worktree", "session.continue_with_account",
    "account.add", "account.adopt", "account.switch_all", "account.codex.login",
    "account.claude.login", "account.codex.capture", "account.claude.capture",
    "account.profiles.save", "account.profiles.remove", "project.add", "task.submit",
    "host.initialize", "worktree.create", "worktree.remove", "worktree.cleanup",
    "agent.configure", "daemon.shutdown", "daemon.prepare_shutdown", "daemon.shutdown_if_idle",
};

tm::Value optional_id(const std::optional<std::string>& text) {
    return text ? tm::Value::text(tm::value::id(*text)) : tm::Value::null();
}

}  // namespace

bool is_lifecycle_method(std::string_view method) noexcept {
    return std::find(lifecycle_methods.begin(), lifecycle_methods.end(), method) !=
           lifecycle_methods.end();
}

double rounded_ms(std::chrono::nanoseconds elapsed) noexcept {
    const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    // Keeps two decimals: 1,234,567 ns is 1.234567 ms, which scales to 123.4567, rounds to 123 and
    // gives 1.23.
    return std::round(ms * 100.0) / 100.0;
}

void record_rpc(std::string_view method, std::chrono::nanoseconds elapsed,
                const proto::ControlError* error, const std::optional<std::string>& session) {
    if (!tm::is_enabled()) return;
    tm::metrics::count("rpc.calls", 1);
    tm::metrics::observe("rpc", elapsed);
    if (method == "hook.report") tm::metrics::observe("rpc.hook_report", elapsed);
    const double ms = rounded_ms(elapsed);
    // The limit is tested on the exact duration, so 250 ms itself counts as slow. The two excluded
    // methods still feed the metrics above and can still report errors below.
    if (elapsed >= std::chrono::milliseconds(250) && method != "task.get" &&
        method != "events.wait") {
        tm::record("rpc.slow", tm::Level::warn,
                   {{"method", tm::Value::text(tm::value::id(method))},
                    {"ms", tm::Value::f64(ms)},
                    {"ok", tm::Value::boolean(error == nullptr)},
                    {"session", optional_id(session)}});
    }
    // Independent of the slow check, so a call that is both slow and failed leaves two events.
    if (error != nullptr) {
        tm::metrics::count("rpc.errors", 1);
        const bool mild = error->is(proto::ControlCode::terminal_not_retained) ||
                          error->is(proto::ControlCode::cwd_missing);
        tm::record("rpc.error", mild ? tm::Level::warn : tm::Level::error,
                   {{"method", tm::Value::text(tm::value::id(method))},
                    {"code", tm::Value::text(tm::value::id(error->code))},
                    {"ms", tm::Value::f64(ms)},
                    {"session", optional_id(session)}});
    }
}

}  // namespace pemu::engine::telemetry
