#pragma once
// One real daemon for a test suite, with real bash sessions on real
// terminals, reached through the bridge the tools use. Each test makes its
// own sessions (and workspaces), so tests of one suite do not see each
// other's state.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "pemu/json/json.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/test/daemon.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::mcp {

class LiveDaemon : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        root_ = new pemu::test::TempDir("pemu-mcp-live");
        const std::filesystem::path home = root_->path() / "home";
        support_ = root_->path() / "as";
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(support_);
        pemu::test::DaemonRun::Options options;
        options.env["SHELL"] = "/bin/bash";
        daemon_ = new pemu::test::DaemonRun(pemu::test::binary_dir() + "/bin/pemutald-svc", home,
                                            support_, options);
        socket_ = (support_ / "daemon.sock").string();
        ASSERT_TRUE(daemon_->wait_serving()) << daemon_->err();
    }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
        // Holders outlive the daemon by design; end the ones it started.
        std::error_code ec;
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(support_ / "holders", ec)) {
            if (entry.path().extension() != ".pid") continue;
            std::ifstream in(entry.path());
            long pid = 0;
            if (in >> pid && pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
        delete root_;
        root_ = nullptr;
    }

    static Bridge bridge(std::optional<std::string> caller = std::nullopt) {
        return Bridge{socket_, std::move(caller), std::nullopt, Cancellation()};
    }

    // A control method's answer; a failure fails the test.
    static json::Value ok(std::string_view method, std::string_view params) {
        auto parsed = json::parse(params);
        EXPECT_TRUE(parsed) << params;
        auto answer =
            bridge().request(method, parsed ? *parsed : json::Value(), std::chrono::seconds(30));
        EXPECT_TRUE(answer) << method << ": " << answer.error();
        return answer ? std::move(*answer) : json::Value();
    }

    // A bash session at "/", optionally a child of `parent`.
    static std::string spawn_shell(const std::optional<std::string>& parent = std::nullopt) {
        std::string params = R"({"kind":"shell","cwd":"/")";
        if (parent) params += ",\"parent\":" + json::to_text(json::Value(*parent));
        const json::Value record = ok("session.spawn", params + "}");
        const json::Value* id = record.find("id");
        EXPECT_TRUE(id != nullptr && id->is_string()) << json::to_text(record);
        return id != nullptr && id->is_string() ? id->as_string() : std::string();
    }

    // One word for the shell, whatever it holds.
    static std::string shell_quote(const std::string& text) {
        std::string out = "'";
        for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }

    static void type(const std::string& session, const std::string& line) {
        ok("session.send_text", "{\"sessionID\":" + json::to_text(json::Value(session)) +
                                    ",\"text\":" + json::to_text(json::Value(line)) +
                                    ",\"submit\":true}");
    }

    static inline pemu::test::TempDir* root_ = nullptr;
    static inline pemu::test::DaemonRun* daemon_ = nullptr;
    static inline std::filesystem::path support_;
    static inline std::string socket_;
};

}  // namespace pemu::mcp
