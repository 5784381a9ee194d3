// The browser tool through the real daemon: what it answers without a
// sidecar, the first request a stand-in sidecar receives, a script others
// may write, and no sidecar left after the daemon shuts down.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "daemon/daemon_fixture.hpp"
#include "pemu/json/json.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/paths.hpp"

namespace pemu::engine::browser_daemon_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using control::test::member;
using control::test::text_of;

const fs::path stand_in = fs::path(pemu::test::source_dir()) / "pemu-engine/tests/data/browser/server.js";

std::string code_of(const json::Value& answer) { return control::test::error_code(answer); }
std::string message_of(const json::Value& answer) { return control::test::error_message(answer); }

// The sidecar search climbs seven folders from the daemon's program and from
// its working folder: both lie seven folders deep inside the test's own
// folder, so that no sidecar/server.js around the build tree or in /tmp is
// found. The empty CMakeFiles keeps the copy a build tree's daemon, which
// leaves by itself should the test die.
class BrowserDaemon : public control::test::DaemonTest {
protected:
    BrowserDaemon() : DaemonTest("pemu-browser") {
        fs::create_directories(deep / "CMakeFiles");
        const fs::path program = deep / "pemutald-svc";
        std::error_code linked;
        fs::create_hard_link(control::test::daemon_program, program, linked);
        if (linked) fs::copy_file(control::test::daemon_program, program);
        daemon_binary = program.string();
    }
    void configure(pemu::test::DaemonRun::Options& options) override {
        DaemonTest::configure(options);
        options.cwd = deep;
        // The copy has no manifests beside it.
        options.env["PEMU_MANIFESTS_DIR"] = pemu::test::binary_dir() + "/bin/manifests";
    }
    const fs::path deep = root.path() / "1/2/3/4/5/6/7";
};

TEST_F(BrowserDaemon, WithoutASidecarTheToolSaysItIsNotAvailable) {
    const json::Value refused = call("browser.act", R"({"sessionID":"s","action":"open"})");
    EXPECT_EQ(code_of(refused), "browser_unavailable");
    EXPECT_EQ(message_of(refused).substr(0, 62), "The browser tool is not available in this build of Pemu: its P");
    const json::Value bare = call("test.run", std::nullopt);
    EXPECT_EQ(code_of(bare), "bad_request");
    EXPECT_EQ(message_of(bare), "params are required");
}

class BrowserDaemonWithSidecar : public BrowserDaemon {
protected:
    fs::path script = root.path() / "sidecar.js";
    void configure(pemu::test::DaemonRun::Options& options) override {
        BrowserDaemon::configure(options);
        fs::copy_file(stand_in, script, fs::copy_options::overwrite_existing);
        ::chmod(script.c_str(), 0644);
        options.env["PEMUTAL_SIDECAR"] = script.string();
    }
};

TEST_F(BrowserDaemonWithSidecar, TheFirstRunHasIdOneAndThePoolsFolderAndShutdownEndsTheSidecar) {
    const json::Value answer = ok("test.run", R"({"spec":"login.spec.ts","artifactDir":"/tmp/mine"})");
    const json::Value* received = member(answer, "received");
    ASSERT_NE(received, nullptr) << json::to_text(answer);
    EXPECT_EQ(json::to_text(*member(*received, "id")), "1");
    EXPECT_EQ(text_of(member(*received, "method")), "run");
    const std::string folder = text_of(member(*member(*received, "params"), "artifactDir"));
    EXPECT_TRUE(folder.ends_with("/logs/test-artifacts")) << folder;
    EXPECT_TRUE(fs::is_directory(folder));

    const json::Value failed = call("browser.act", R"({"sessionID":"s","mode":"string_error"})");
    EXPECT_EQ(code_of(failed), "browser_pool");
    EXPECT_EQ(message_of(failed), "page crashed");

    const auto pid = static_cast<pid_t>(control::test::int_of(member(answer, "pid")));
    ASSERT_GT(pid, 1);
    ok("daemon.shutdown", "{}");
    EXPECT_TRUE(pemu::test::eventually([&] { return ::kill(pid, 0) != 0; }, 10s)) << "sidecar left behind";
}

TEST_F(BrowserDaemonWithSidecar, AScriptOthersMayWriteIsNotRun) {
    ::chmod(script.c_str(), 0666);
    const json::Value refused = call("test.run", R"({"spec":"a"})");
    EXPECT_EQ(code_of(refused), "browser_unavailable") << json::to_text(refused);
    ::chmod(script.c_str(), 0600);
    EXPECT_NE(member(ok("test.run", R"({"spec":"a"})"), "received"), nullptr);
}

}  // namespace
}  // namespace pemu::engine::browser_daemon_test
