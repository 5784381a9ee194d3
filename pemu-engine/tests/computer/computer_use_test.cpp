// The computer-use service against the stand-in driver: the handshake, ids
// across driver restarts, the tool list, driver-side sessions, a driver
// that dies or hangs mid-call, and the checks of `act`.

#include "pemu/engine/computer/computer_use.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/environment.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::computer {
namespace computer_use_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path fake_driver = fs::path(pemu::test::binary_dir()) / "pemu-engine/probe/fake-cua-driver";

json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : json::Value();
}

const LivePredicate everyone_live = [](std::string_view) { return true; };

class ComputerUseTest : public ::testing::Test {
protected:
    pemu::test::TempDir root{"pemu-computer"};
    fs::path log = root.path() / "driver.log";
    pemu::test::EnvVar log_var{"FAKE_DRIVER_LOG", std::optional<std::string>(log.string())};

    ComputerOptions options() {
        ComputerOptions o;
        o.driver = fake_driver;
        o.keyboard_idle = [] { return std::optional<double>(); };
        return o;
    }

    // The lines the driver received, parsed; the "pid N" lines left out.
    std::vector<json::Value> received() {
        std::vector<json::Value> out;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("pid ")) continue;
            if (auto v = json::parse(line)) out.push_back(std::move(*v));
        }
        return out;
    }
    std::vector<pid_t> driver_pids() {
        std::vector<pid_t> out;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("pid ")) out.push_back(static_cast<pid_t>(std::stol(line.substr(4))));
        }
        return out;
    }
    std::vector<json::Value> calls_of(std::string_view tool) {
        std::vector<json::Value> out;
        for (const json::Value& line : received()) {
            const json::Value* params = line.find("params");
            const json::Value* name = params != nullptr ? params->find("name") : nullptr;
            if (name != nullptr && name->is_string() && name->as_string() == tool) out.push_back(*params);
        }
        return out;
    }
};

TEST_F(ComputerUseTest, HandshakeThenIdsFromOneThatContinueAcrossDrivers) {
    ComputerUse service(options());
    auto listed = service.request("tools/list", json::Value(json::Object{}), 5s);
    ASSERT_TRUE(listed) << listed.error();
    std::vector<json::Value> lines = received();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(json::to_text(lines[0]),
              R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":)"
              R"({"name":"pemu","version":"0.1.0"},"protocolVersion":"2025-06-18"}})");
    EXPECT_EQ(json::to_text(lines[1]), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(json::to_text(*lines[2].find("id")), "2");

    service.shutdown();
    ASSERT_TRUE(service.request("tools/list", json::Value(json::Object{}), 5s));
    lines = received();
    EXPECT_EQ(json::to_text(*lines[3].find("id")), "3");  // the new driver's initialize
    EXPECT_EQ(json::to_text(*lines.back().find("id")), "4");
    EXPECT_EQ(driver_pids().size(), 2u);
}

TEST_F(ComputerUseTest, ADriverKilledMidCallFailsItAtOnceAndTheNextCallWorks) {
    ComputerUse service(options());
    ASSERT_TRUE(service.act({"A", "Claude"}, "list_apps", json::Value(), everyone_live));
    auto waiting = std::async(std::launch::async, [&] {
        return service.act({"A", "Claude"}, "hang", json::Value(), everyone_live);
    });
    ASSERT_TRUE(pemu::test::eventually([&] { return !calls_of("hang").empty(); }, 10s));
    ::kill(driver_pids().at(0), SIGKILL);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    auto failed = waiting.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "computer_driver");
    EXPECT_EQ(failed.error().message, "Cua Driver exited");

    auto next = service.act({"A", "Claude"}, "click", parse(R"({"pid":5})"), everyone_live);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(driver_pids().size(), 2u);
    // A new driver gets a new driver-side session for the agent.
    EXPECT_EQ(calls_of("start_session").size(), 2u);
}

TEST_F(ComputerUseTest, ReplyShapesAndTimeLimits) {
    ComputerOptions o = options();
    o.limits.tool = 300ms;
    ComputerUse service(o);
    // A tool that never answers times out; the driver keeps running.
    auto hung = service.request("tools/call", parse(R"({"name":"hang","arguments":{}})"), 300ms);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error(), "Cua Driver did not answer within 0s");
    // An error without a message is its compact text.
    auto unknown = service.request("resources/list", json::Value(json::Object{}), 5s);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), R"({"code":-32601})");
    EXPECT_EQ(driver_pids().size(), 1u);
}

TEST_F(ComputerUseTest, AHandshakeRefusedOrUnansweredIsReported) {
    struct Case {
        const char* init;
        const char* want;
    };
    const Case cases[] = {
        {"refuse", "Cua Driver refused to initialize: not today"},
        {"hang", "Cua Driver did not answer initialize"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.init);
        pemu::test::EnvVar init("FAKE_DRIVER_INIT", std::optional<std::string>(c.init));
        ComputerOptions o = options();
        o.limits.initialize = 300ms;
        ComputerUse service(o);
        auto answer = service.request("tools/list", json::Value(json::Object{}), 1s);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.want);
    }
    ComputerUse none(ComputerOptions{});
    auto missing = none.request("tools/list", json::Value(json::Object{}), 1s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Cua Driver is not installed");
}

TEST_F(ComputerUseTest, ADriverSessionIsTriedFourTimesAndTheAgentsSessionArgumentReplaced) {
    pemu::test::EnvVar unavailable("FAKE_DRIVER_UNAVAILABLE", std::optional<std::string>("9"));
    ComputerUse service(options());
    auto clicked = service.act({"A", "Claude"}, "click", parse(R"({"pid":5,"session":"someone else's"})"),
                               everyone_live);
    ASSERT_TRUE(clicked) << clicked.error().message;
    const std::vector<json::Value> starts = calls_of("start_session");
    ASSERT_EQ(starts.size(), 4u);
    const std::string last = starts.back().find("arguments")->find("session")->as_string();
    EXPECT_TRUE(last.starts_with("Claude"));
    EXPECT_EQ(last.size(), std::string("Claude").size() + 4 * 3);  // four invisible characters
    EXPECT_EQ(json::to_text(*starts[0].find("arguments")->find("cursor_motion")),
              R"({"dwell_after_click_ms":0,"glide_duration_ms":100})");
    const std::vector<json::Value> clicks = calls_of("click");
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0].find("arguments")->find("session")->as_string(), last);
}

TEST_F(ComputerUseTest, ActRefusesBeforeAnythingReachesTheDriver) {
    ComputerUse service(options());
    struct Case {
        const char* tool;
        const char* args;
        const char* code;
        const char* message_start;
    };
    const Case cases[] = {
        {"set_config", "{}", "computer_unknown_tool", "set_config is managed by Pemu and not available to Agents"},
        {"click", "[1,2]", "computer_unknown_tool", "args must be an object of the tool's arguments"},
        {"activate_app", "{}", "computer_foreground_denied", "activate_app would take the person's focus"},
        {"click", R"({"opts":{"delivery_mode":"foreground"}})", "computer_foreground_denied",
         "delivery_mode \"foreground\" would take"},
        {"no_such_tool", "{}", "computer_unknown_tool",
         "no computer tool named no_such_tool; call tool \"tools\" for the list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        auto refused = service.act({"A", "Claude"}, c.tool, parse(c.args), everyone_live);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, c.code);
        EXPECT_EQ(refused.error().message.substr(0, std::string_view(c.message_start).size()), c.message_start);
    }
    std::string steps = "[";
    for (int i = 0; i < 21; ++i) steps += std::string(i ? "," : "") + R"({"tool":"type_text"})";
    steps += "]";
    auto batch = service.act({"A", "Claude"}, "run_steps", parse(R"({"steps":)" + steps + "}"), everyone_live);
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().code, "computer_batch_too_long");
    EXPECT_EQ(batch.error().message.substr(0, 57), "run_steps takes at most 20 steps per call (21 given): oth");
    // An observation tool is not checked for focus.
    EXPECT_TRUE(service.act({"A", "Claude"}, "get_window_state", parse(R"({"delivery_mode":"foreground"})"),
                            everyone_live));
    EXPECT_TRUE(calls_of("activate_app").empty());
    EXPECT_TRUE(calls_of("set_config").empty());
}

TEST_F(ComputerUseTest, LeasesAcrossSessionsAndTheLaunchedApp) {
    ComputerUse service(options());
    ASSERT_TRUE(service.act({"A", "Claude"}, "click", parse(R"({"pid":500})"), everyone_live));
    auto busy = service.act({"B", "Codex"}, "click", parse(R"({"pid":500})"), everyone_live);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, "computer_app_busy");
    EXPECT_EQ(busy.error().message.substr(0, 35), "pid 500 is being driven by \"Claude\"");
    // An ended holder does not block.
    EXPECT_TRUE(service.act({"B", "Codex"}, "click", parse(R"({"pid":500})"),
                            [](std::string_view id) { return id != "A"; }));
    // A launched app goes to its launcher even when another session held it.
    ASSERT_TRUE(service.act({"A", "Claude"}, "launch_app", parse(R"({"pid_out":500})"), everyone_live));
    auto after = service.act({"B", "Codex"}, "click", parse(R"({"pid":500})"), everyone_live);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().code, "computer_app_busy");
    // A permission problem releases the caller's leases on the call's pids.
    auto denied = service.act({"A", "Claude"}, "deny", parse(R"({"pid":500})"), everyone_live);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().code, "computer_permissions");
    EXPECT_TRUE(service.act({"B", "Codex"}, "click", parse(R"({"pid":500})"), everyone_live));
}

TEST_F(ComputerUseTest, ThePointerWaitsForATypingPause) {
    ComputerOptions o = options();
    int readings = 0;
    double slept = 0;
    o.keyboard_idle = [&readings] { return std::optional<double>(readings++ == 0 ? 0.1 : 1.0); };
    o.sleep = [&slept](std::chrono::duration<double> d) { slept += d.count(); };
    ComputerUse service(o);
    ASSERT_TRUE(service.act({"A", "Claude"}, "type_text", parse(R"({"text":"x"})"), everyone_live));
    EXPECT_EQ(readings, 0);  // typing does not move the pointer
    ASSERT_TRUE(service.act({"A", "Claude"}, "click", parse(R"({"pid":1})"), everyone_live));
    EXPECT_EQ(readings, 2);
    EXPECT_NEAR(slept, 0.3, 1e-9);
}

TEST_F(ComputerUseTest, AnIdleDriverIsClosedUnlessACallWaitsAndItsLeasesForgotten) {
    ComputerOptions o = options();
    o.limits.idle = 200ms;
    o.limits.idle_check = 50ms;
    o.limits.tool = 1500ms;
    ComputerUse service(o);
    ASSERT_TRUE(service.act({"A", "Claude"}, "click", parse(R"({"pid":500})"), everyone_live));
    const pid_t first = driver_pids().at(0);
    // A call that waits keeps the driver, however old its last use.
    auto waiting = std::async(std::launch::async, [&] {
        return service.act({"A", "Claude"}, "hang", json::Value(), everyone_live);
    });
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(::kill(first, 0), 0) << "closed under a waiting call";
    auto timed_out = waiting.get();
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().message, "Cua Driver did not answer within 1s");
    EXPECT_TRUE(pemu::test::eventually([&] { return ::kill(first, 0) != 0; }, 5s)) << "never closed";
    // The idle close forgets the leases: B may take A's app at once.
    EXPECT_TRUE(service.act({"B", "Codex"}, "click", parse(R"({"pid":500})"), everyone_live));
    EXPECT_EQ(driver_pids().size(), 2u);
}

TEST_F(ComputerUseTest, OnlyAnExecutableRegularFileIsADriver) {
    const fs::path plain = root.path() / "driver";
    std::ofstream(plain) << "#!/bin/sh\n";
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    for (const std::optional<fs::path>& driver : {std::optional<fs::path>(plain),
                                                  std::optional<fs::path>(root.path()),
                                                  std::optional<fs::path>(root.path() / "missing")}) {
        SCOPED_TRACE(driver->string());
        ComputerOptions o;
        o.driver = driver;
        ComputerUse service(o);
        EXPECT_FALSE(service.binary());
        EXPECT_EQ(service.status(false).install_error,
                  "computer use needs its driver, which is not available on Linux");
        auto refused = service.act({"A", ""}, "tools", json::Value(), everyone_live);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, "computer_unavailable");
    }
    fs::permissions(plain, fs::perms::owner_exec, fs::perm_options::add);
    ComputerOptions o;
    o.driver = plain;
    EXPECT_EQ(ComputerUse(o).binary(), plain);
    EXPECT_FALSE(ComputerUse(o).status(true).install_error);
}

TEST_F(ComputerUseTest, NudgesAreRateLimitedPerSession) {
    Clock::time_point now = Clock::now();
    ComputerOptions o = options();
    o.now = [&now] { return now; };
    ComputerUse service(o);
    EXPECT_TRUE(service.should_nudge("A"));
    now += 60s;
    EXPECT_FALSE(service.should_nudge("A"));
    EXPECT_TRUE(service.should_nudge("B"));
    now += 540s;
    EXPECT_TRUE(service.should_nudge("A"));
}

}  // namespace
}  // namespace computer_use_test
}  // namespace pemu::engine::computer
