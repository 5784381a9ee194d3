// Computer use through the real daemon: the status on a machine without a
// driver, the setup reminder, and with the stand-in driver the catalog,
// app leases between two sessions, focus refusals, an oversized screenshot,
// a driver that dies mid-call and no driver left after shutdown.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "daemon/daemon_fixture.hpp"
#include "pemu/json/json.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/paths.hpp"

namespace pemu::engine::computer_daemon_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using control::test::member;
using control::test::quoted;
using control::test::text_of;

const std::string fake_driver = pemu::test::binary_dir() + "/pemu-engine/probe/fake-cua-driver";

std::string code_of(const json::Value& answer) { return control::test::error_code(answer); }
std::string message_of(const json::Value& answer) { return control::test::error_message(answer); }

class ComputerDaemon : public control::test::DaemonTest {
protected:
    ComputerDaemon() : DaemonTest("pemu-cua") {}

    json::Value act(const std::string& session, const std::string& tool, const std::string& args) {
        return call("computer.act", "{\"sessionID\":" + quoted(session) + ",\"tool\":" + quoted(tool) +
                                        ",\"args\":" + args + "}");
    }
};

TEST_F(ComputerDaemon, WithoutADriverTheStatusSaysWhyAndTheReminderComesOnce) {
    EXPECT_EQ(json::to_text(ok("computer.status", "{}")),
              R"({"installError":"computer use needs its driver, which is not available on Linux",)"
              R"("installing":false,"outdated":false,"supported":true,"testedVersion":"0.38.4"})");
    EXPECT_EQ(json::to_text(ok("computer.setup", R"({"action":"install"})")),
              json::to_text(ok("computer.status", R"({"probe":true})")));
    EXPECT_EQ(code_of(call("computer.status", R"({"probe":null})")), "bad_request");

    const std::string id = spawn_shell();
    control::test::Client subscriber(socket);
    control::test::subscribe(subscriber, "computer.setup_needed");
    for (int i = 0; i < 2; ++i) {
        const json::Value refused = act(id, "click", R"({"pid":1})");
        EXPECT_EQ(code_of(refused), "computer_unavailable");
        EXPECT_EQ(message_of(refused), "computer use needs its driver, which is not available on Linux");
    }
    auto event = control::test::next_event(subscriber, [](const json::Value&) { return true; });
    ASSERT_TRUE(event);
    const json::Value* params = member(*event, "params");
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(text_of(member(*params, "sessionID")), id);
    EXPECT_FALSE(text_of(member(*params, "badge")).empty());
    // The second refusal published nothing: a later event is the next one.
    EXPECT_FALSE(subscriber.read_line(std::chrono::milliseconds(500)).has_value());

    EXPECT_EQ(message_of(act("nope", "click", "{}")), "no session nope");
}

class ComputerDaemonWithDriver : public ComputerDaemon {
protected:
    fs::path log = root.path() / "driver.log";
    void configure(pemu::test::DaemonRun::Options& options) override {
        ComputerDaemon::configure(options);
        options.env["PEMU_COMPUTER_DRIVER"] = fake_driver;
        options.env["FAKE_DRIVER_LOG"] = log.string();
    }
    std::vector<pid_t> driver_pids() {
        std::vector<pid_t> out;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("pid ")) out.push_back(static_cast<pid_t>(std::stol(line.substr(4))));
        }
        return out;
    }
    bool driver_saw(const std::string& text) {
        std::ifstream in(log);
        const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return all.find(text) != std::string::npos;
    }
};

TEST_F(ComputerDaemonWithDriver, CatalogLeasesAndFocus) {
    EXPECT_EQ(json::to_text(ok("computer.status", "{}")),
              R"({"installing":false,"outdated":false,"supported":true,"testedVersion":"0.38.4"})");
    const std::string a = spawn_shell();
    const std::string b = spawn_shell();
    ok("session.rename", "{\"sessionID\":" + quoted(a) + ",\"title\":\"alpha\"}");

    const json::Value tools = ok("computer.act", "{\"sessionID\":" + quoted(a) + ",\"tool\":\"tools\"}");
    const std::string listed = json::to_text(tools);
    EXPECT_NE(listed.find(R"({"name":"click","summary":"Click an element"})"), std::string::npos) << listed;
    for (const char* managed : {"start_session", "set_config", "end_session"}) {
        EXPECT_EQ(listed.find(managed), std::string::npos) << managed;
    }
    const json::Value click = ok("computer.act", "{\"sessionID\":" + quoted(a) +
                                                     R"(,"tool":"tools","args":{"name":"click"}})");
    EXPECT_EQ(json::to_text(*member(click, "args")), R"({"properties":{"pid":{"type":"integer"}},"type":"object"})");

    ASSERT_NE(member(ok("computer.act", "{\"sessionID\":" + quoted(a) + R"(,"tool":"click","args":{"pid":500}})"),
                     "mcpToolResult"),
              nullptr);
    const json::Value busy = act(b, "click", R"({"pid":500})");
    EXPECT_EQ(code_of(busy), "computer_app_busy");
    EXPECT_NE(message_of(busy).find("pid 500 is being driven by \""), std::string::npos);
    EXPECT_NE(message_of(busy).find("alpha\" (free in at most "), std::string::npos) << message_of(busy);

    const json::Value front = act(b, "activate_app", R"({"pid":600})");
    EXPECT_EQ(code_of(front), "computer_foreground_denied");
    EXPECT_FALSE(driver_saw("\"activate_app\""));
}

TEST_F(ComputerDaemonWithDriver, ABigScreenshotAndADyingDriver) {
    const std::string a = spawn_shell();
    const json::Value shot = ok("computer.act", "{\"sessionID\":" + quoted(a) +
                                                    R"(,"tool":"get_window_state","args":{"image_bytes":6000000}})");
    const std::string text = json::to_text(shot);
    EXPECT_LT(text.size(), 100000u);
    EXPECT_NE(text.find("The screenshot was too large to relay and was dropped"), std::string::npos);
    EXPECT_NE(text.find("window tree"), std::string::npos);

    auto waiting = std::async(std::launch::async, [&] { return act(a, "hang", "{}"); });
    ASSERT_TRUE(pemu::test::eventually([&] { return driver_saw("\"hang\""); }, 10s));
    ASSERT_EQ(driver_pids().size(), 1u);
    ::kill(driver_pids().front(), SIGKILL);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    const json::Value died = waiting.get();
    EXPECT_EQ(code_of(died), "computer_driver");
    EXPECT_EQ(message_of(died), "Cua Driver exited");
    EXPECT_NE(member(ok("computer.act", "{\"sessionID\":" + quoted(a) + R"(,"tool":"list_apps"})"), "mcpToolResult"),
              nullptr);
    ASSERT_EQ(driver_pids().size(), 2u);

    const pid_t second = driver_pids().back();
    ok("daemon.shutdown", "{}");
    EXPECT_TRUE(pemu::test::eventually([&] { return ::kill(second, 0) != 0; }, 10s)) << "driver left behind";
}

}  // namespace
}  // namespace pemu::engine::computer_daemon_test
