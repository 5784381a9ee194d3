#include "pemu/engine/holder/manager_client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "pemu/engine/holder/paths.hpp"
#include "pemu/record/record.hpp"
#include "scripted_peer.hpp"

namespace manager_client_test {

using namespace pemu::engine;
using namespace std::chrono_literals;
using pemu::test::HoldersFolder;
using pemu::test::PeerConnection;
using pemu::test::OneReply;
using pemu::test::ScriptedPeer;

namespace {

std::string engine_pid() { return std::to_string(::getpid()); }

}  // namespace

TEST(HolderManagerClientTest, RequestsCarryVersionTwoAndTheEnginePid) {
    HoldersFolder folder;
    HolderManagerPaths paths(folder.path());
    OneReply manager("{\"ok\":true,\"managerPID\":4242}\n");
    ScriptedPeer peer(paths.socket(), manager.script());
    HolderManagerClient client(paths.socket());

    auto pid = client.ping();
    ASSERT_TRUE(pid) << pid.error().display();
    EXPECT_EQ(*pid, 4242);
    EXPECT_EQ(manager.last(), R"({"version":2,"op":"ping","enginePID":)" + engine_pid() + "}");
    EXPECT_TRUE(client.is_alive());

    ASSERT_TRUE(client.shutdown_if_idle());
    EXPECT_EQ(manager.last(),
              R"({"version":2,"op":"shutdown-if-idle","enginePID":)" + engine_pid() + "}");

    HolderLaunchSpec spec{"s_1", folder.socket("s_1"), folder.path() + "/s_1.pid", "/l/s_1.log",
                          {"/bin/sh", "-l"}, "/", {{"TERM", "xterm-256color"}}, 80, 24, -1};
    ASSERT_TRUE(client.launch(spec));
    auto sent = pemu::record::read_bytes<HolderManagerRequest>(manager.last());
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->version, 2u);
    EXPECT_EQ(sent->op, HolderManagerOperation::launch);
    EXPECT_EQ(sent->spec, spec);
    EXPECT_EQ(sent->engine_pid, ::getpid());
    for (std::string_view key : {"sessionID", "socketPath", "pidFilePath", "logFilePath", "argv", "cwd",
                                 "environment", "cols", "rows", "diskCapacity"}) {
        EXPECT_NE(manager.last().find("\"" + std::string(key) + "\":"), std::string::npos) << key;
    }
}

TEST(HolderManagerClientTest, RepliesAndTheirErrors) {
    const std::string garbage = "not json at all";
    struct Case {
        std::string reply;
        std::string display;
        bool prefix_only = false;
    };
    const std::vector<Case> cases = {
        {"{\"ok\":true,\"managerPID\":1}\n", "holder transport: manager response omitted pid"},
        {"{\"ok\":true,\"managerPID\":0}\n", "holder transport: manager response omitted pid"},
        {"{\"ok\":true}\n", "holder transport: manager response omitted pid"},
        {"{\"ok\":false}\n", "holder rejected: unknown manager error"},
        {"{\"ok\":false,\"error\":\"holder rejected: holder manager still owns live sessions\"}\n",
         "holder rejected: holder manager still owns live sessions"},
        // Another kind's text is carried whole: the refusal is still ours to name.
        {"{\"ok\":false,\"error\":\"holder request: session id is empty\"}\n",
         "holder rejected: holder request: session id is empty"},
        {"{\"ok\":false,\"error\":\"busy\"}\n", "holder rejected: busy"},
        {garbage + "\n", "holder request: decode: expected ident at line 1 column 2 in " + garbage},
        {"", "holder request: decode: EOF while parsing a value at line 1 column 0 in "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        HoldersFolder folder;
        HolderManagerPaths paths(folder.path());
        OneReply manager(c.reply);
        ScriptedPeer peer(paths.socket(), manager.script());
        auto pid = HolderManagerClient(paths.socket()).ping();
        ASSERT_FALSE(pid);
        EXPECT_EQ(pid.error().display(), c.display);
    }
}

TEST(HolderManagerClientTest, NoManagerIsNotAlive) {
    HoldersFolder folder;
    HolderManagerClient client(HolderManagerPaths(folder.path()).socket());
    EXPECT_FALSE(client.is_alive());
    auto pid = client.ping();
    ASSERT_FALSE(pid);
    EXPECT_TRUE(pid.error().display().starts_with("holder transport: connect: ")) << pid.error().display();
}

TEST(HolderManagerClientTest, SilentManagerTimesOut) {
    HoldersFolder folder;
    HolderManagerPaths paths(folder.path());
    std::atomic<bool> release{false};
    ScriptedPeer peer(paths.socket(), [&](std::size_t, PeerConnection& c) {
        c.read_line();
        while (!release) std::this_thread::sleep_for(1ms);
    });
    HolderManagerClient client(paths.socket(), {100ms, 100ms});
    auto pid = client.ping();
    release = true;
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().display(), "holder transport: manager request timed out");
    EXPECT_FALSE(client.is_alive());
    release = false;
    HolderLaunchSpec spec;
    auto launched = client.launch(spec);
    release = true;
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().display(), "holder transport: manager request timed out");
}

}  // namespace manager_client_test
