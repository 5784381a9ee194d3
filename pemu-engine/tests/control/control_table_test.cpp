// The method table: every catalog name, exact matching, and every admission
// refusal, through the dispatcher of a real server.

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "control_fixture.hpp"
#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/server.hpp"
#include "pemu/json/json.hpp"
#include "pemu/proto/control/method_catalog.hpp"
#include "pemu/proto/methods/api_catalog.hpp"
#include "pemu/proto/methods/engine_params.hpp"
#include "pemu/proto/session/companions.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/environment.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::control {
namespace {

using namespace std::chrono_literals;

// Exercises request admission and dispatch by feeding JSON text straight into a server's dispatch
// calls and checking the value or error that comes back. The fixture builds a registry and a
// server in a temporary directory, and a test has to build them before it inserts records or calls
// a method. Tests of concurrent admission replace the real handlers with ones that block on a
// gate, so a call can be caught in progress while others are tried against it. The remaining tests
// need no running request and compare the static tables with one another row by row.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::Value();
}

// Sets just the id and the kind and leaves every other field at its default. The kind decides how
// admission treats the session: "note" is refused by the methods that need a terminal.
proto::SessionRecord record_of(std::string id, std::string kind) {
    proto::SessionRecord r;
    r.id.value = std::move(id);
    r.kind = proto::AgentKind(std::move(kind));
    return r;
}

using test::HeldHandlers;
using Gate = HeldHandlers;

// Shares one registry between the test and the server, so a record inserted or a lock poisoned
// here is what the next dispatched call meets.
class ControlTable : public ::testing::Test {
protected:
    // Has to run first in each test, because registry and server are null until then. An empty
    // override leaves the real handlers in place; a given one is installed before any call is
    // made.
    void make(ControlServer::HandlerOverride override = {}) {
        registry = make_registry((root.path() / "state.json").string());
        server = ControlServer::create(registry, root.path() / "daemon.sock").value();
        if (override) server->set_handler_override_for_test(std::move(override));
    }
    // The lock is a temporary that lives to the end of this statement, so it is released before
    // the test dispatches anything that needs the registry.
    void insert(proto::SessionRecord r) { registry->lock()->insert(std::move(r)); }
    // Keeps two cases apart that a test may want to compare: nullopt means the request had no
    // params at all, while the text "null" gives params that are present and hold a JSON null.
    MethodResult call(std::string_view method, std::optional<std::string_view> params) {
        std::optional<json::Value> p;
        if (params) p = parse(*params);
        return server->dispatch_method(method, std::move(p));
    }
    // Runs a call on another thread (it may wait in a held handler).
    std::future<MethodResult> call_async(std::string method, std::optional<std::string> params) {
        // The async policy is needed: a deferred task would not start until get(), so a test
        // waiting for the handler to be entered would wait for a call nobody had begun. Method and
        // params are captured as owned strings, and the view is made inside the lambda from that
        // copy, because the caller's arguments may be gone by the time the thread runs.
        return std::async(std::launch::async, [this, method, params] {
            return call(method, params ? std::optional<std::string_view>(*params) : std::nullopt);
        });
    }

    // Declared first so that it is destroyed last: members go in reverse order, so the server and
    // then this reference to the registry are released before the directory that holds their
    // socket and state paths.
    pemu::test::TempDir root{"pemu-control-table"};
    SharedRegistry registry;
    std::unique_ptr<ControlServer> server;
};

// The assertion on the first line guards the reads of error() below it. It ends just this helper,
// not the calling test, so a loop that uses it goes on to its next entry and reports each
// mismatch.
void expect_error(const MethodResult& r, std::string_view code, std::string_view message) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, code);
    EXPECT_EQ(r.error().message, message);
}

// Puts the name between the quotes as it is, so it fits only names that need no escaping. A name
// with a quote, a backslash or a line break must have its expected text written out by the test.
std::string not_implemented(std::string_view name) {
    return "method \"" + std::string(name) + "\" is not implemented by this engine yet";
}

// Sends an empty object to each catalog name and sorts the answers three ways: a fixed list that
// must succeed, a table of exact refusals, and not_found for the rest. A refusal such as a missing
// first field proves that the handler was reached, and it also pins which field is decoded first,
// so reordering a handler's required fields changes the expected text here.
TEST_F(ControlTable, EveryCatalogNameIsAnsweredByItsHandlerOrNotFound) {
    make();
    // Two methods share this answer, and it is compared in full, so a change to the wording in the
    // engine must be made here too.
    const std::string_view no_sidecar =
        "The browser tool is not available in this build of Pemu: its Playwright sidecar is not installed with "
        "the app. Retrying will not help; check the page another way (for example curl, or ask the person to "
        "look).";
    // What the landed handlers answer to `{}`.
    const std::map<std::string_view, std::pair<std::string_view, std::string_view>> landed = {
        {"hook.report", {"bad_request", "missing field `kind`"}},
        {"events.subscribe", {"bad_request", "events.subscribe is answered per connection, not dispatched"}},
        {"app.actions.publish", {"bad_request", "app.actions.publish is answered per connection, not dispatched"}},
        {"app.reply", {"bad_request", "app.reply is answered per connection, not dispatched"}},
        {"app.perform", {"bad_request", "missing field `action`"}},
        {"task.submit", {"bad_request", "missing field `caller_id`"}},
        {"task.answer", {"bad_request", "missing field `caller_id`"}},
        {"task.cancel", {"bad_request", "missing field `caller_id`"}},
        {"task.report", {"bad_request", "missing field `caller_id`"}},
        {"task.get", {"bad_request", "missing field `caller_id`"}},
        {"task.list", {"bad_request", "missing field `caller_id`"}},
        {"session.spawn", {"bad_request", "missing field `kind`"}},
        {"session.read_screen", {"bad_request", "missing field `sessionID`"}},
        {"session.read_scrollback", {"bad_request", "missing field `sessionID`"}},
        {"session.read_scrollback_cells", {"bad_request", "missing field `sessionID`"}},
        {"session.capture_find", {"bad_request", "missing field `sessionID`"}},
        {"session.find_history", {"bad_request", "missing field `sessionID`"}},
        {"session.send_text", {"bad_request", "missing field `sessionID`"}},
        {"session.send_key", {"bad_request", "missing field `sessionID`"}},
        {"session.resize", {"bad_request", "missing field `sessionID`"}},
        {"session.reset_terminal", {"bad_request", "missing field `sessionID`"}},
        {"session.clear_scrollback", {"bad_request", "missing field `sessionID`"}},
        {"session.rename", {"bad_request", "missing field `sessionID`"}},
        {"session.mark_seen", {"bad_request", "missing field `sessionID`"}},
        {"session.mark_unread", {"bad_request", "missing field `sessionID`"}},
        {"session.reveal", {"bad_request", "missing field `sessionID`"}},
        {"session.terminal_title", {"bad_request", "missing field `sessionID`"}},
        {"session.kill", {"bad_request", "missing field `sessionID`"}},
        {"session.remove", {"bad_request", "missing field `sessionID`"}},
        {"session.delete_note", {"bad_request", "missing field `sessionID`"}},
        {"session.archive", {"bad_request", "missing field `sessionID`"}},
        {"session.unarchive", {"bad_request", "missing field `sessionID`"}},
        {"session.resume", {"bad_request", "missing field `sessionID`"}},
        {"session.reconnect", {"bad_request", "missing field `sessionID`"}},
        {"session.hibernate", {"bad_request", "missing field `sessionID`"}},
        {"session.wake", {"bad_request", "missing field `sessionID`"}},
        {"session.deliver_message", {"bad_request", "missing field `sessionID`"}},
        {"session.spawn_tracked", {"bad_request", "missing field `senderID`"}},
        {"terminal.configure", {"bad_request", "missing field `shellIntegration`"}},
        {"governor.configure", {"bad_request", "missing field `idleThresholdSeconds`"}},
        {"session.reopen_last", {"bad_request", "no recently closed session"}},
        {"session.process_info", {"bad_request", "missing field `sessionID`"}},
        {"session.list_dir", {"bad_request", "missing field `sessionID`"}},
        {"workspace.mutate", {"bad_request", "missing field `expectedRevision`"}},
        {"search.global", {"bad_request", "missing field `query`"}},
        {"events.wait", {"bad_request", "missing field `sessionID`"}},
        {"schedule.create", {"bad_request", "missing field `title`"}},
        {"schedule.update", {"bad_request", "missing field `id`"}},
        {"schedule.delete", {"bad_request", "missing field `id`"}},
        {"schedule.run_now", {"bad_request", "missing field `id`"}},
        {"worktree.list", {"bad_request", "missing field `repoPath`"}},
        {"worktree.create", {"bad_request", "missing field `repoPath`"}},
        {"worktree.remove", {"bad_request", "missing field `repoPath`"}},
        {"worktree.integrate", {"bad_request", "missing field `sourceSessionID`"}},
        {"project.add", {"bad_request", "missing field `root`"}},
        {"session.reparent_worktree", {"bad_request", "missing field `sessionID`"}},
        {"session.read_diff", {"bad_request", "missing field `sessionID`"}},
        {"session.read_image", {"bad_request", "missing field `sessionID`"}},
        {"worktree.cleanup", {"bad_request", "missing field `repoPath`"}},
        {"host.sync_prefs", {"bad_request", "missing field `host`"}},
        {"host.initialize", {"bad_request", "missing field `host`"}},
        {"host.usage", {"bad_request", "missing field `host`"}},
        {"host.list_directories", {"bad_request", "missing field `path`"}},
        {"client.set_active", {"bad_request", "missing field `active`"}},
        {"session.fork", {"bad_request", "missing field `sessionID`"}},
        {"session.migrate", {"bad_request", "missing field `sessionID`"}},
        {"session.read_transcript", {"bad_request", "missing field `sessionID`"}},
        {"session.resume_from_history", {"bad_request", "missing field `entry`"}},
        {"api.describe", {"bad_request", "missing field `name`"}},
        {"session.open_api_request", {"bad_request", "missing field `sessionID`"}},
        {"computer.act", {"bad_request", "missing field `sessionID`"}},
        {"computer.setup", {"bad_request", "missing field `action`"}},
        {"browser.act", {"browser_unavailable", no_sidecar}},
        {"test.run", {"browser_unavailable", no_sidecar}},
        {"account.codex.login", {"bad_request", "missing field `id`"}},
        {"account.codex.capture", {"bad_request", "missing field `id`"}},
        {"account.claude.login", {"bad_request", "missing field `id`"}},
        {"account.claude.capture", {"bad_request", "missing field `id`"}},
        {"account.add", {"bad_request", "missing field `agent`"}},
        {"account.adopt", {"bad_request", "missing field `agent`"}},
        {"account.switch_all", {"bad_request", "missing field `accountProfileId`"}},
        {"session.continue_with_account", {"bad_request", "missing field `sessionID`"}},
        {"account.profiles.save", {"bad_request", "missing field `id`"}},
        {"account.profiles.remove", {"bad_request", "missing field `id`"}},
        {"agent.configure", {"bad_request", "missing field `kind`"}},
        {"voice.speak", {"bad_request", "missing field `sessionID`"}},
        {"voice.spoken", {"bad_request", "missing field `sessionID`"}},
        {"voice.latest_spoken", {"bad_request", "missing field `sessionID`"}},
        {"session.migrate", {"bad_request", "missing field `sessionID`"}},
    };
    // Counts successes only. It catches a name that is in the success list but no longer in the
    // catalog, which the loop alone would pass over in silence.
    std::size_t answered = 0;
    for (const auto& entry : proto::method_catalog) {
        SCOPED_TRACE(std::string(entry.name));
        // One server takes the whole loop, so whatever an earlier method changed is still in force
        // for the later ones. That includes the shutdown methods, which must answer without
        // stopping dispatch for names that follow them.
        auto result = call(entry.name, "{}");
        if (entry.name == "hello" || entry.name == "host.list" || entry.name == "activity.list" ||
            entry.name == "session.list" || entry.name == "state.snapshot" ||
            entry.name == "agent.readiness" || entry.name == "daemon.prepare_shutdown" ||
            entry.name == "daemon.shutdown" || entry.name == "daemon.shutdown_if_idle" ||
            entry.name == "workspace.snapshot" || entry.name == "schedule.list" ||
            entry.name == "worktree.scan" || entry.name == "worktree.overview" ||
            entry.name == "host.locate_repo" || entry.name == "session.history" ||
            entry.name == "api.list" || entry.name == "api.llms" || entry.name == "app.actions.list" ||
            entry.name == "computer.status" || entry.name == "telemetry.upload_now" ||
            entry.name == "account.overview" || entry.name == "account.profiles.list" ||
            entry.name == "voice.state" || entry.name == "voice.phone_reader") {
            EXPECT_TRUE(result.has_value());
            ++answered;
        } else if (auto it = landed.find(entry.name); it != landed.end()) {
            // An empty object is enough to get past admission for all of these: with no session id
            // in it, neither the note check nor the per-session guard finds anything to refuse.
            expect_error(result, it->second.first, it->second.second);
        } else {
            expect_error(result, "not_found", not_implemented(entry.name));
        }
    }
    // The 24 successes and the 88 distinct names in the refusal table add up to the 112 catalog
    // entries, so the not_found branch has no name left to serve. A new method changes the total
    // and one of the two parts.
    EXPECT_EQ(answered, 24U);
    EXPECT_EQ(proto::method_catalog.size(), 112U);
}

// The catalog's methods that no handler answers yet. A method leaves this
// table when its handler lands; every other name of the catalog must reach
// one.
const std::set<std::string_view> not_built_yet = {};

// Checks the set of unbuilt names in both directions. A method without a handler must be listed,
// and a listed method that starts to answer must be taken out; while the set is empty, any catalog
// name that falls through to the default answer fails.
TEST_F(ControlTable, EveryCatalogMethodReachesAHandlerButTheOnesNotBuiltYet) {
    make();
    std::set<std::string_view> seen;
    for (const auto& entry : proto::method_catalog) {
        SCOPED_TRACE(std::string(entry.name));
        seen.insert(entry.name);
        auto result = call(entry.name, "{}");
        // The code alone would not do, because a handler may answer not_found for its own reasons,
        // such as an unknown session id. Only the code together with the default message shows
        // that no handler was reached.
        const bool unanswered = !result.has_value() && result.error().code == "not_found" &&
                                result.error().message == not_implemented(entry.name);
        EXPECT_EQ(unanswered, not_built_yet.contains(entry.name))
            << (unanswered ? "no handler, and not in the table of methods not built yet"
                           : "answered, so it leaves the table of methods not built yet");
    }
    // A name in the table that the catalog lacks is a misspelling.
    for (std::string_view name : not_built_yet) EXPECT_TRUE(seen.contains(name)) << name;
}

// Covers the near misses that a lenient lookup would let through: different case, a trailing
// space, an empty name and a mere prefix of a real one.
TEST_F(ControlTable, NamesMatchExactly) {
    make();
    expect_error(call("Session.list", "{}"), "not_found", not_implemented("Session.list"));
    expect_error(call("session.list ", "{}"), "not_found", not_implemented("session.list "));
    expect_error(call("", std::nullopt), "not_found", R"(method "" is not implemented by this engine yet)");
    // The expected text is a raw string, so its backslashes are literal. A name made of hel, a
    // quote, lo, a backslash and a line break comes back with those three characters escaped,
    // which keeps the message on one line; the helper that quotes names unescaped cannot build it.
    expect_error(call("hel\"lo\\\n", std::nullopt), "not_found",
                 R"(method "hel\"lo\\\n" is not implemented by this engine yet)");
    expect_error(call("hell", std::nullopt), "not_found", not_implemented("hell"));
    for (const auto& entry : proto::method_catalog) {
        // The entry is a reference into the catalog's contiguous storage, so subtracting the
        // address of the first element gives its index. Lookup must return that same index, since
        // callers use it to subscript the catalog.
        EXPECT_EQ(proto::find_method(entry.name), static_cast<std::size_t>(&entry - proto::method_catalog.data()));
    }
}

// For these methods, absent params and a JSON null are refused alike, before any field is looked
// at. An empty object counts as given and gets as far as the method's own answer.
TEST_F(ControlTable, ParamsThatAreRequiredAreRefusedWhenAbsent) {
    make();
    for (std::string_view method : {"session.spawn", "browser.act", "test.run"}) {
        expect_error(call(method, std::nullopt), "bad_request", "params are required");
        expect_error(call(method, "null"), "bad_request", "params are required");
        if (method == "session.spawn") {
            expect_error(call(method, "{}"), "bad_request", "missing field `kind`");
        } else {
            // Params given: the browser tool answers, here that it has no sidecar.
            const MethodResult answer = call(method, "{}");
            // Stops the test here on an unexpected success, because error() may be read only when
            // the result holds no value.
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error().code, "browser_unavailable");
        }
    }
}

// The counterpart of the required case: for these methods the three forms must be
// indistinguishable. One method with a required field and one without are both tried, so the forms
// agree in refusal as well as in success.
TEST_F(ControlTable, AbsentNullAndEmptyParamsDecodeAlike) {
    make();
    for (auto params : {std::optional<std::string_view>(), std::optional<std::string_view>("null"),
                        std::optional<std::string_view>("{}")}) {
        expect_error(call("hook.report", params), "bad_request", "missing field `kind`");
        auto hello = call("hello", params);
        ASSERT_TRUE(hello.has_value());
        EXPECT_EQ(hello->as_object().at("proto"), json::Value(1));
    }
    // Decoding is also checked directly, without dispatch. A record with no fields accepts absent
    // params, whereas params of the wrong JSON type, here a string where an object is expected,
    // give bad_request.
    EXPECT_EQ(decode<proto::EmptyParams>(std::nullopt).has_value(), true);
    auto wrong = decode<proto::SessionIdParams>(json::Value("text"));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().code, "bad_request");
}

// No hosts file has been written to the temporary directory, and that must read as an empty list,
// not as an error.
TEST_F(ControlTable, HostListReadsHostsJsonAfresh) {
    make();
    auto empty = call("host.list", std::nullopt);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(json::to_text(*empty), R"({"hosts":[]})");
}

TEST_F(ControlTable, ActivityListClampsItsLimitAndAnswersNewestFirst) {
    make();
    // Without the log: an empty list, whatever the limit.
    auto none = call("activity.list", std::nullopt);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(json::to_text(*none), R"({"entries":[]})");

    std::string lines;
    // 150 is chosen to exceed the default limit of 100, so the default visibly cuts the list,
    // while a larger limit can still return everything.
    for (int i = 0; i < 150; ++i) {
        proto::ActivityEntry entry;
        entry.id = "a_" + std::to_string(i);
        entry.session_id.value = "s_" + std::to_string(i);
        entry.kind = proto::ActivityKind::finished;
        // Each entry is one millisecond later than the one before, so the order is strict: entry 0
        // is the oldest and entry 149 the newest.
        entry.at = proto::DateMillis(1.7e12 + i);
        lines += proto::activity_log_line(entry);
    }
    pemu::test::write_file(root.path() / "activity-log.jsonl", lines);
    // The lines are on disk before the log is enabled, and the entries counted below are those
    // 150. The same server answered an empty list just before, so the log can be attached while it
    // is in use.
    ASSERT_TRUE(server->events().enable_activity_log((root.path() / "activity-log.jsonl").string()));

    // Gives 0 when the call fails, so a refusal shows up as a wrong count and the remaining limits
    // are still tried.
    const auto count = [&](std::optional<std::string_view> params) -> std::size_t {
        auto result = call("activity.list", params);
        EXPECT_TRUE(result.has_value());
        return result ? result->as_object().at("entries").as_array().size() : 0;
    };
    EXPECT_EQ(count(std::nullopt), 100U);
    EXPECT_EQ(count("{}"), 100U);
    // Zero is raised to 1 and not refused or taken as "no limit". At the other end, 1000 returns
    // all 150 entries, so the upper bound does not cut in at this size.
    EXPECT_EQ(count(R"({"limit":0})"), 1U);
    EXPECT_EQ(count(R"({"limit":7})"), 7U);
    EXPECT_EQ(count(R"({"limit":1000})"), 150U);
    auto newest = call("activity.list", std::string_view(R"({"limit":1})"));
    ASSERT_TRUE(newest.has_value());
    // With a limit of 1, the single entry must be the last one written. This shows that the limit
    // is applied from the newest end; cutting the file's own order would give s_0.
    EXPECT_EQ(newest->as_object().at("entries").as_array().at(0).as_object().at("sessionID"),
              json::Value("s_149"));
    // These are refused and not clamped: a negative number, 65536 (one past the largest unsigned
    // 16-bit value), a fraction, and a number given as a string. Clamping applies only to values
    // that decode.
    for (const std::string_view bad : {R"({"limit":-1})", R"({"limit":65536})", R"({"limit":1.5})",
                                       R"({"limit":"3"})"}) {
        auto refused = call("activity.list", bad);
        ASSERT_FALSE(refused.has_value()) << bad;
        EXPECT_EQ(refused.error().code, "bad_request");
    }
}

// The switch is a callback that is set twice on one server, so the second rename must see the new
// answer without a restart.
TEST_F(ControlTable, AnAgentsRenameFollowsTheServersNamingSwitch) {
    make();
    insert(record_of("s_agent0000001", "claude"));
    // The title is pasted into the JSON text without escaping, so it must contain no quotes or
    // backslashes. The "by" field marks the rename as an agent's, which is the kind of rename this
    // switch is tested on.
    const auto rename = [&](std::string_view title) {
        return call("session.rename", R"({"sessionID":"s_agent0000001","title":")" + std::string(title) +
                                          R"(","by":"agent"})");
    };
    server->set_session_naming_enabled([] { return false; });
    auto off = rename("fix-the-build");
    ASSERT_TRUE(off.has_value()) << off.error().message;
    // A rename that is switched off is still a successful call: it reports applied as false with a
    // reason, and the title is the session's current one, empty here because the record was made
    // without one. The reason is left out once the rename applies.
    EXPECT_EQ(json::to_text(*off), R"({"applied":false,"reason":"namingOff","title":""})");

    server->set_session_naming_enabled([] { return true; });
    auto on = rename("fix-the-build");
    ASSERT_TRUE(on.has_value()) << on.error().message;
    EXPECT_EQ(json::to_text(*on), R"({"applied":true,"title":"fix-the-build"})");
}

TEST_F(ControlTable, NotesHaveNoTerminal) {
    make();
    insert(record_of("s_note00000001", "note"));
    insert(record_of("s_agent0000001", "claude"));
    // Every key the session may come under, in the order they are looked at.
    const std::pair<std::string_view, std::string_view> refused[] = {
        {"session.read_screen", R"({"sessionID":"s_note00000001"})"},
        {"session.read_screen", R"({"id":"s_note00000001"})"},
        {"session.send_text", R"({"sessionId":"s_note00000001"})"},
        {"task.submit", R"({"session_id":"s_note00000001"})"},
        {"session.read_screen", R"({"sessionID":5,"id":"s_note00000001"})"},
    };
    // In the last row sessionID holds a number, so the lookup must pass over it and take the id
    // from the next key. Stopping at the first key present would let that note through to the
    // handler.
    for (const auto& [method, params] : refused) {
        SCOPED_TRACE(std::string(params));
        expect_error(call(method, params), "session_has_no_terminal",
                     "s_note00000001 is a note, which has no terminal; " + std::string(method) +
                         " applies only to agents and terminals");
    }
    // Unknown ids, agents and unchecked methods pass to their handlers.
    expect_error(call("session.read_screen", R"({"sessionID":"s_unknown"})"), "not_found",
                 "s_unknown");
    // An agent passes the note check, and then the handler fails because the record has no live
    // terminal behind it. The answer looks the same as for an unknown id: not_found, with the bare
    // id as the message.
    expect_error(call("session.read_screen", R"({"sessionID":"s_agent0000001"})"), "not_found",
                 "s_agent0000001");
    // Renaming needs no terminal, so a note reaches the handler, and the complaint is about the
    // missing title and not about the kind of session.
    expect_error(call("session.rename", R"({"sessionID":"s_note00000001"})"), "bad_request",
                 "missing field `title`");
}

// The note is inserted while the lock still works, so without the poisoning this call would get
// the note refusal. The second attempt shows that the refusal does not clear the poisoned state.
TEST_F(ControlTable, APoisonedRegistryRefusesEveryTimeAndTheServerGoesOn) {
    make();
    insert(record_of("s_note00000001", "note"));
    test::poison(registry);
    ASSERT_TRUE(registry->poisoned());
    for (int attempt = 0; attempt < 2; ++attempt) {
        expect_error(call("session.read_screen", R"({"sessionID":"s_note00000001"})"), "internal",
                     "engine state is poisoned");
    }
    // A method that answers without the registry must still work, so one poisoned lock does not
    // take the whole server down.
    EXPECT_TRUE(call("hello", std::nullopt).has_value());
}

// Spawns act as readers and account changes as writers of one gate: readers may overlap, a writer
// needs it to itself, and whoever cannot enter is refused at once instead of waiting. Each refusal
// names the side that was turned away, so a blocked writer and a blocked reader get different
// messages.
TEST_F(ControlTable, AccountSwitchesRunAloneAndSpawnsSideBySide) {
    Gate gate;
    make(gate.override_for({"session.spawn", "account.add"}));
    auto first = call_async("session.spawn", "{}");
    auto second = call_async("session.spawn", "{}");
    // Waiting until both are inside is what makes the next line certain. Without it the writer
    // could arrive before either reader and be admitted.
    ASSERT_TRUE(gate.wait_entered(2));  // two readers inside at once
    expect_error(call("account.switch_all", "{}"), "bad_request", account_writer_refusal);
    gate.open();
    EXPECT_TRUE(first.get().has_value());
    EXPECT_TRUE(second.get().has_value());

    Gate writer_gate;
    // The override is replaced only after both earlier calls have been collected, so no call is
    // still inside the first gate's handlers.
    server->set_handler_override_for_test(writer_gate.override_for({"account.add"}));
    auto adding = call_async("account.add", "{}");
    // The writer now holds the gate, so the reader and the second writer below are each refused
    // with their own message.
    ASSERT_TRUE(writer_gate.wait_entered(1));
    expect_error(call("session.spawn", "{}"), "bad_request", account_reader_refusal);
    expect_error(call("account.adopt", "{}"), "bad_request", account_writer_refusal);
    // A note is refused before the gate is even tried.
    insert(record_of("s_note00000001", "note"));
    expect_error(call("session.resume", R"({"sessionID":"s_note00000001"})"), "session_has_no_terminal",
                 "s_note00000001 is a note, which has no terminal; session.resume applies only to agents "
                 "and terminals");
    writer_gate.open();
    EXPECT_TRUE(adding.get().has_value());
    // Everything was released: the gate admits again.
    EXPECT_TRUE(call("account.switch_all", "{}").has_value());
    // Both calls succeed on an empty object because the override also answers methods it does not
    // hold. What they test is admission: a share or an exclusive hold left behind would refuse one
    // of them.
    EXPECT_TRUE(call("session.spawn", "{}").has_value());
}

// The guard is keyed by session id and shared between methods, so while s_a is being killed it can
// be neither killed again nor removed.
TEST_F(ControlTable, OneOperationAtATimePerSession) {
    Gate gate;
    make(gate.override_for({"session.kill"}));
    auto first = call_async("session.kill", R"({"sessionID":"s_a"})");
    ASSERT_TRUE(gate.wait_entered(1));
    expect_error(call("session.kill", R"({"sessionID":"s_a"})"), "bad_request", session_busy_refusal);
    expect_error(call("session.remove", R"({"sessionID":"s_a"})"), "bad_request", session_busy_refusal);
    // Another session, an unguarded method and an id under another key pass.
    auto other = call_async("session.kill", R"({"sessionID":"s_b"})");
    ASSERT_TRUE(gate.wait_entered(2));
    EXPECT_TRUE(call("session.rename", R"({"sessionID":"s_a"})").has_value());
    auto unkeyed = call_async("session.kill", R"({"id":"s_a"})");
    // Four have entered by now: the kills of s_a and s_b, the rename, and the kill that gives its
    // id under another key. The two refused calls are not counted, because they were turned away
    // before reaching a handler.
    ASSERT_TRUE(gate.wait_entered(4));
    gate.open();
    EXPECT_TRUE(first.get().has_value());
    EXPECT_TRUE(other.get().has_value());
    EXPECT_TRUE(unkeyed.get().has_value());
    // The same call that was refused above is admitted once the first has finished, so completing
    // an operation frees its session.
    EXPECT_TRUE(call("session.kill", R"({"sessionID":"s_a"})").has_value());
}

TEST_F(ControlTable, ARefusedRequestLeavesNothingTaken) {
    Gate gate;
    // Holds no method, yet still replaces the real handlers, so any call that is admitted succeeds
    // and a failure can only come from admission.
    make(gate.override_for({}));
    insert(record_of("s_note00000001", "note"));
    // Refused by the note check after nothing, by the guard after the gate.
    for (int i = 0; i < 3; ++i) {
        (void)call("session.wake", R"({"sessionID":"s_note00000001"})");
    }
    // Kept in a local so that the reservation is still in force when the next call asks for the
    // same session.
    auto busy = SessionOperation::reserve(*server, std::string("s_x"));
    ASSERT_TRUE(busy.has_value());
    // This method takes its reader share before it tries the session guard, so the refusal comes
    // with a share already in hand. If the early exit did not give it back, the writer below would
    // be refused.
    expect_error(call("session.wake", R"({"sessionID":"s_x"})"), "bad_request", session_busy_refusal);
    // The share the refused wake took is back: a writer is admitted.
    EXPECT_TRUE(call("account.add", "{}").has_value());
}

TEST(ControlMethodSets, BackgroundMethodsAndTheHostRule) {
    std::size_t background = 0;
    // The flag is added as 0 or 1, so the sum is the number of methods that run in the background
    // whatever their params are.
    for (const auto& entry : proto::method_catalog) background += gates_of(entry.name).background;
    EXPECT_EQ(background, 37U);
    const auto runs = [](std::string_view method, std::optional<std::string_view> params) {
        std::optional<json::Value> p;
        if (params) p = *json::parse(*params);
        // Passes a null pointer when there are no params, which the rule must accept and treat as
        // no host given.
        return runs_in_background(method, p ? &*p : nullptr);
    };
    EXPECT_TRUE(runs("session.kill", std::nullopt));
    // For the agent methods the params decide: a host that is a string sends the call to the
    // background, while a missing host or a number does not. An empty string still counts as a
    // host, as the case with "" shows.
    EXPECT_TRUE(runs("agent.readiness", R"({"host":"box"})"));
    EXPECT_FALSE(runs("agent.readiness", R"({})"));
    EXPECT_FALSE(runs("agent.readiness", R"({"host":3})"));
    EXPECT_FALSE(runs("agent.configure", std::nullopt));
    EXPECT_TRUE(runs("agent.configure", R"({"host":""})"));
    EXPECT_FALSE(runs("session.list", std::nullopt));
    EXPECT_FALSE(runs("hello", std::nullopt));
}

}  // namespace
}  // namespace pemu::engine::control

namespace pemu::engine::control {
namespace {

// Announcement belongs to dispatch and not to the handler: the override below publishes nothing
// itself, yet its success produces an event.
TEST(ControlDispatch, ASuccessfulAgentActionIsAnnouncedAndAFailedOneIsNot) {
    pemu::test::TempDir root("pemu-control-dispatch");
    auto server = ControlServer::create(make_registry(), root.path() / "daemon.sock").value();
    // Subscribes before the first call, so an event wrongly sent for the failed action would be in
    // the stream and show up as one too many at the end.
    auto stream = server->events().subscribe(std::nullopt, Filter());
    // session.reveal has not landed: it fails and announces nothing.
    EXPECT_FALSE(server->dispatch("session.reveal", *json::parse(R"({"sessionID":"s_2","actor":"s_1"})")));
    // Answers this one method with success and returns nullopt for the others, which leaves them
    // to their real handlers.
    server->set_handler_override_for_test(
        [](std::string_view method, const std::optional<json::Value>&) -> std::optional<MethodResult> {
            if (method == "session.reveal") return MethodResult(json::Value(nullptr));
            return std::nullopt;
        });
    EXPECT_TRUE(server->dispatch("session.reveal", *json::parse(R"({"sessionID":"s_2","actor":"s_1"})")));
    // Without a sender nothing is announced either.
    EXPECT_TRUE(server->dispatch("session.reveal", *json::parse(R"({"sessionID":"s_2"})")));
    auto event = stream.recv(std::chrono::seconds(5));
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->name, "agent.action");
    // The sessionID in the event is the actor, s_1, and not the session that was shown. The
    // payload does not mention s_2 at all.
    EXPECT_EQ(*event->payload, R"({"sessionID":"s_1","action":"show_tab"})");
    // Three calls must give one event. Proving that no second one comes takes a real wait, so this
    // pause is spent on every passing run, unlike the five seconds above, which are only an upper
    // limit.
    EXPECT_FALSE(stream.recv(std::chrono::milliseconds(300)).has_value());
}

}  // namespace
}  // namespace pemu::engine::control

namespace pemu::engine::control {
namespace {

// Sets the variable in three ways and captures the environment while each setting is in force.
// Unset and empty both fall back to the notes folder under the given root; a non-empty value is
// used as it is, with nothing appended.
TEST(ControlNotesFolder, TheEnvironmentDecidesBeforeTheApplicationSupportRoot) {
    {
        pemu::test::EnvVar unset("PEMU_NOTES_DIR", std::optional<std::string>());
        EXPECT_EQ(notes_folder("/home/u/app", DaemonEnvironment::capture()),
                  std::filesystem::path("/home/u/app/notes"));
    }
    {
        // An empty value must not be taken as a path, or the notes folder would become an empty
        // path.
        pemu::test::EnvVar empty("PEMU_NOTES_DIR", std::optional<std::string>(""));
        EXPECT_EQ(notes_folder("/home/u/app", DaemonEnvironment::capture()),
                  std::filesystem::path("/home/u/app/notes"));
    }
    pemu::test::EnvVar set("PEMU_NOTES_DIR", std::optional<std::string>("/data/notes"));
    EXPECT_EQ(notes_folder("/home/u/app", DaemonEnvironment::capture()),
              std::filesystem::path("/data/notes"));
}

// A row is either answered by the connection itself or has a handler (one
// that may answer "not implemented"), never both and never neither.
TEST(MethodRows, EachRowIsAnsweredByItsConnectionOrByAHandler) {
    for (const MethodSpec& row : method_specs()) {
        // Comparing two booleans for inequality is an exclusive or, so a row fails both when it
        // has a handler and a connection answer and when it has neither.
        EXPECT_NE(row.per_connection(), row.binding.handler != nullptr) << row.name;
    }
}

// The method rows against the protocol's published method table: every
// method once, in the published order, each with the admission steps it
// is named for (N note check, W account writer, R account reader, O session
// operation guard, C answered by the connection itself).
TEST(MethodRows, FollowThePublishedTableWithTheirGates) {
    struct Row {
        std::string_view name;
        std::string_view gates;
    };
    const Row published[] = {
        {"workspace.snapshot", ""},
        {"workspace.mutate", ""},
        {"hello", ""},
        {"session.spawn_tracked", ""},
        {"task.submit", "N"},
        {"task.get", ""},
        {"task.report", ""},
        {"task.answer", ""},
        {"task.cancel", ""},
        {"task.list", ""},
        {"schedule.create", ""},
        {"schedule.update", ""},
        {"schedule.delete", ""},
        {"schedule.list", ""},
        {"schedule.run_now", ""},
        {"session.spawn", "R"},
        {"session.list", ""},
        {"session.kill", "O"},
        {"session.remove", "O"},
        {"session.rename", ""},
        {"session.process_info", ""},
        {"session.reconnect", "NO"},
        {"session.resume", "NRO"},
        {"session.fork", "NRO"},
        {"session.deliver_message", "N"},
        {"session.send_key", "N"},
        {"session.send_text", "N"},
        {"session.resize", "N"},
        {"session.read_screen", "N"},
        {"session.terminal_title", "N"},
        {"session.reset_terminal", "N"},
        {"session.clear_scrollback", "N"},
        {"session.list_dir", ""},
        {"session.capture_find", "N"},
        {"session.find_history", "N"},
        {"search.global", ""},
        {"session.read_scrollback", "N"},
        {"session.read_scrollback_cells", "N"},
        {"session.read_diff", ""},
        {"session.read_image", ""},
        {"session.read_transcript", "N"},
        {"session.mark_seen", ""},
        {"session.mark_unread", ""},
        {"session.hibernate", "NRO"},
        {"session.wake", "NRO"},
        {"session.archive", "O"},
        {"session.unarchive", "O"},
        {"session.reopen_last", ""},
        {"session.delete_note", ""},
        {"session.reveal", ""},
        {"session.open_api_request", ""},
        {"computer.act", ""},
        {"computer.status", ""},
        {"computer.setup", ""},
        {"session.migrate", "NRO"},
        {"session.reparent_worktree", "O"},
        {"host.sync_prefs", ""},
        {"host.locate_repo", ""},
        {"host.initialize", ""},
        {"host.usage", ""},
        {"host.list_directories", ""},
        {"host.list", ""},
        {"session.history", ""},
        {"activity.list", ""},
        {"session.resume_from_history", "R"},
        {"worktree.create", ""},
        {"worktree.list", ""},
        {"worktree.cleanup", ""},
        {"worktree.remove", ""},
        {"worktree.scan", ""},
        {"worktree.overview", ""},
        {"worktree.integrate", ""},
        {"project.add", ""},
        {"client.set_active", ""},
        {"governor.configure", ""},
        {"terminal.configure", ""},
        {"agent.readiness", ""},
        {"agent.configure", ""},
        {"account.profiles.list", ""},
        {"account.profiles.save", "R"},
        {"account.profiles.remove", "R"},
        {"account.codex.login", "W"},
        {"account.codex.capture", "W"},
        {"account.claude.login", "W"},
        {"account.claude.capture", "W"},
        {"account.switch_all", "W"},
        {"account.overview", ""},
        {"account.adopt", "W"},
        {"account.add", "W"},
        {"session.continue_with_account", "NRO"},
        {"events.subscribe", "C"},
        {"events.wait", ""},
        {"hook.report", ""},
        {"voice.state", ""},
        {"voice.speak", ""},
        {"voice.spoken", ""},
        {"voice.latest_spoken", ""},
        {"voice.phone_reader", ""},
        {"test.run", ""},
        {"browser.act", ""},
        {"state.snapshot", ""},
        {"daemon.prepare_shutdown", ""},
        {"daemon.shutdown_if_idle", ""},
        {"daemon.shutdown", ""},
        {"telemetry.upload_now", ""},
        {"app.actions.publish", "C"},
        {"app.actions.list", ""},
        {"app.perform", ""},
        {"app.reply", "C"},
        {"api.list", ""},
        {"api.describe", ""},
        {"api.llms", ""},
    };
    // Both sizes are asserted before the loop, because it uses the index into this table to read
    // the published order as well. With equal sizes and no repeated name, each method is covered
    // exactly once.
    ASSERT_EQ(std::size(published), proto::method_count);
    ASSERT_EQ(method_specs().size(), proto::method_count);
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < std::size(published); ++i) {
        const Row& row = published[i];
        SCOPED_TRACE(std::string(row.name));
        EXPECT_EQ(proto::api_catalog::method_order[i], row.name);
        EXPECT_TRUE(seen.insert(row.name).second);
        const MethodSpec* spec = find_spec(row.name);
        // Has to stop the test, since the lines below read through this pointer.
        ASSERT_NE(spec, nullptr);
        EXPECT_EQ(spec->name, row.name);
        // The letters are appended in the fixed order N, W, R, O, C, so a row in the table must
        // spell its gates in that order: a method with the note check, a reader share and the
        // session guard is "NRO", and "RNO" would fail.
        std::string gates;
        if (spec->has(gate::note)) gates += 'N';
        if (spec->has(gate::writer)) gates += 'W';
        if (spec->has(gate::reader)) gates += 'R';
        if (spec->has(gate::operation)) gates += 'O';
        if (spec->per_connection()) gates += 'C';
        EXPECT_EQ(gates, row.gates);
        // The row reads its params as the record the catalog names.
        EXPECT_EQ(spec->params(), proto::method_catalog[proto::find_method(row.name)].params);
    }
}

}  // namespace
}  // namespace pemu::engine::control
