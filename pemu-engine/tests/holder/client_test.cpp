/*
 * Checks HolderClient against a scripted peer on a Unix socket: the exact request lines it writes,
 * how it reads replies, and which errors it reports. In most tests a OneReply supplies the peer's
 * script and remembers the last request, so one object gives the answer and shows what was sent.
 * Two ways of asking are compared: stat, whose errors are a HolderError with a display text, and
 * stat_until, which takes a deadline and reports platform error kinds.
 */
#include "pemu/engine/holder/client.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>

#include "pemu/engine/holder/socket.hpp"
#include "scripted_peer.hpp"

namespace client_test {

using namespace pemu::engine;
using namespace std::chrono_literals;
using pemu::test::HoldersFolder;
using pemu::test::PeerConnection;
using pemu::test::OneReply;
using pemu::test::ScriptedPeer;
namespace platform = pemu::platform;

namespace {

// Has no line end on purpose: tests append one where a complete line is wanted, and one case
// leaves it out.
constexpr std::string_view stat_reply = R"({"ok":true,"stat":{"childPID":42,"alive":true,"logOffset":7}})";

}  // namespace

TEST(HolderClientTest, StatSendsItsRequestAndReadsTheReply) {
    HoldersFolder folder;
    OneReply holder(std::string(stat_reply) + "\n");
    ScriptedPeer peer(folder.socket("s_1"), holder.script());
    HolderClient client(folder.socket("s_1"));

    auto stat = client.stat();
    ASSERT_TRUE(stat) << stat.error().display();
    EXPECT_EQ(stat->child_pid, 42);
    EXPECT_EQ(stat->log_offset, 7u);
    EXPECT_EQ(holder.last(), R"({"op":"stat"})");

    // The plain request above leaves lineProbe out altogether instead of sending it as false.
    ASSERT_TRUE(client.stat_with_line_probe());
    EXPECT_EQ(holder.last(), R"({"op":"stat","lineProbe":true})");

    // Only op is set, and the line holds nothing else, so unset fields are not written. The
    // enumerator's underscore becomes a hyphen on the wire.
    HolderRequest kill;
    kill.op = HolderOperation::kill_tree;
    ASSERT_TRUE(client.request(kill));
    EXPECT_EQ(holder.last(), R"({"op":"kill-tree"})");
}

TEST(HolderClientTest, RepliesAndTheirErrors) {
    struct Case {
        const char* name;
        std::string reply;
        std::string display;  // empty: the stat is read
        // Set where only the start of the message is fixed and the rest is left open.
        bool prefix_only = false;
    };
    // Longer than the 200 bytes an error quotes, so the expected text shows the cut.
    const std::string garbage(300, 'x');
    // A close with no bytes at all is reported as a failed parse of an empty line, with nothing
    // quoted after "in ". If bytes did arrive, the close ends the line just as a newline would,
    // and the stat is read.
    const std::vector<Case> cases = {
        {"closed without answering", "", "holder request: decode: EOF while parsing a value at line 1 column 0 in "},
        {"no newline before close", std::string(stat_reply), ""},
        {"two lines: the first counts", std::string(stat_reply) + "\n{\"ok\":false}\n", ""},
        {"refused without error", "{\"ok\":false}\n", "holder rejected: unknown error"},
        {"refused with error", "{\"ok\":false,\"error\":\"boom\"}\n", "holder rejected: boom"},
        {"ok without stat", "{\"ok\":true}\n", "holder transport: stat response omitted stat"},
        {"not JSON, quoted to 200 bytes", garbage + "\n",
         "holder request: decode: expected value at line 1 column 1 in " + garbage.substr(0, 200)},
        {"wrong type", "{\"ok\":true,\"stat\":[]}\n", "holder request: decode: invalid length 0, expected struct HolderStat", true},
    };
    // Folder, holder and peer are made anew for each case, so no connection or reply carries over
    // to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HoldersFolder folder;
        OneReply holder(c.reply);
        ScriptedPeer peer(folder.socket("s_1"), holder.script());
        auto stat = HolderClient(folder.socket("s_1")).stat();
        if (c.display.empty()) {
            ASSERT_TRUE(stat) << stat.error().display();
            EXPECT_EQ(stat->child_pid, 42);
        } else {
            ASSERT_FALSE(stat);
            if (c.prefix_only) {
                EXPECT_TRUE(stat.error().display().starts_with(c.display)) << stat.error().display();
            } else {
                EXPECT_EQ(stat.error().display(), c.display);
            }
        }
    }
}

TEST(HolderClientTest, ReplyLineReachingSixteenMebibytesFails) {
    HoldersFolder folder;
    ScriptedPeer peer(folder.socket("s_1"), [](std::size_t, PeerConnection& c) {
        c.read_line();
        // No newline is sent, so the client cannot finish a line and must give up at the limit
        // instead of collecting more.
        c.send(std::string(socket::max_line_bytes + 4096, 'x'));
    });
    auto stat = HolderClient(folder.socket("s_1")).stat();
    ASSERT_FALSE(stat);
    EXPECT_EQ(stat.error().display(), "holder transport: NDJSON line exceeds 16777216 bytes");
}

TEST(HolderClientTest, GoneHolderFailsAtOnceWithTransportError) {
    HoldersFolder folder;
    // No peer listens under this name, so the connection itself fails.
    HolderClient client(folder.socket("s_gone"));
    auto stat = client.stat();
    ASSERT_FALSE(stat);
    EXPECT_EQ(stat.error().kind(), HolderError::Kind::transport);
    EXPECT_TRUE(stat.error().display().starts_with("holder transport: connect: ")) << stat.error().display();
    auto until = client.stat_until(platform::Clock::now() + 10s);
    ASSERT_FALSE(until);
    // The same failure seen through stat_until: the missing socket file keeps its own kind,
    // not_found, where stat reports the general transport kind.
    EXPECT_EQ(until.error().kind, platform::ErrorKind::not_found);
}

TEST(HolderClientTest, StatUntilHasItsOwnErrorKinds) {
    struct Case {
        const char* name;
        std::string reply;
        platform::ErrorKind kind;
        std::string message;  // empty: the stat is read
    };
    // The kind in the first row is not checked, since an empty message means success. The 20000
    // spaces are far below the 16 MiB that stat allows, so stat_until has a much smaller bound of
    // its own.
    const std::vector<Case> cases = {
        {"stat", std::string(stat_reply) + "\n", platform::ErrorKind::other, ""},
        {"omitted", "{\"ok\":true}\n", platform::ErrorKind::invalid_data, "Holder omitted stat"},
        {"rejected", "{\"ok\":false}\n", platform::ErrorKind::not_connected, "Holder rejected stat"},
        {"garbage", "nope\n", platform::ErrorKind::invalid_data, "invalid Holder stat reply"},
        {"over bound", std::string(20000, ' ') + "\n", platform::ErrorKind::invalid_data,
         "local reply exceeds bound"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HoldersFolder folder;
        OneReply holder(c.reply);
        ScriptedPeer peer(folder.socket("s_1"), holder.script());
        // Ten seconds is ample for a local reply, so the reply decides the result and not the
        // deadline.
        auto stat = HolderClient(folder.socket("s_1")).stat_until(platform::Clock::now() + 10s);
        if (c.message.empty()) {
            ASSERT_TRUE(stat) << stat.error().message;
            EXPECT_EQ(stat->child_pid, 42);
            EXPECT_EQ(holder.last(), R"({"op":"stat"})");
        } else {
            ASSERT_FALSE(stat);
            EXPECT_EQ(stat.error().kind, c.kind);
            EXPECT_EQ(stat.error().message, c.message);
        }
    }
}

TEST(HolderClientTest, StatUntilNeverWaitsPastItsDeadline) {
    HoldersFolder folder;
    // Declared before the peer because its script holds a reference to this flag; locals are
    // destroyed in reverse order, so the flag outlives the peer.
    std::atomic<bool> release{false};
    // Takes the request and then keeps the connection open in silence. Returning early could end
    // the connection, and the client would see a close instead of a timeout.
    ScriptedPeer peer(folder.socket("s_1"), [&](std::size_t, PeerConnection& c) {
        c.read_line();
        while (!release) std::this_thread::sleep_for(1ms);
    });
    HolderClient client(folder.socket("s_1"));
    // A deadline already past is refused before connecting, which the count of zero connections
    // confirms.
    auto past = client.stat_until(platform::Clock::now() - 1ms);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message, "local request deadline expired");
    EXPECT_EQ(peer.connections(), 0u);

    auto silent = client.stat_until(platform::Clock::now() + 50ms);
    // Set before the assertion: if that failed first, the test would return with the script still
    // waiting in its loop.
    release = true;
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().kind, platform::ErrorKind::timed_out);
}

TEST(HolderClientTest, SignalsTravelAsWireNumbers) {
    HoldersFolder folder;
    OneReply holder("{\"ok\":true}\n");
    ScriptedPeer peer(folder.socket("s_1"), holder.script());
    HolderClient client(folder.socket("s_1"));

    // On common Linux machines SIGSTOP is 19 and SIGCONT is 18, but the wire uses the BSD numbers
    // 17 and 19. A raw SIGSTOP would therefore arrive as a continue. SIGTERM is 15 in both.
    auto none = client.signal(SIGSTOP);
    ASSERT_TRUE(none) << none.error().display();
    // A reply without a tree is a success with an empty list, not an error.
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(holder.last(), R"({"op":"signal","sig":17})");
    ASSERT_TRUE(client.signal(SIGCONT));
    EXPECT_EQ(holder.last(), R"({"op":"signal","sig":19})");
    ASSERT_TRUE(client.signal(SIGTERM));
    EXPECT_EQ(holder.last(), R"({"op":"signal","sig":15})");

    // Replaces the reply for the running peer. Each process comes with its start second as well as
    // its pid, and both must be read in the order sent.
    holder.set_reply(R"({"ok":true,"tree":[{"pid":5,"startSec":100},{"pid":6,"startSec":101}]})" "\n");
    auto tree = client.signal(SIGKILL);
    ASSERT_TRUE(tree);
    EXPECT_EQ(*tree, (std::vector<HolderProcessSample>{{5, 100}, {6, 101}}));

    // A real-time signal has no number on the wire, so it is reported as an invalid request and
    // not as a transport failure.
    auto unnamed = client.signal(SIGRTMIN);
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error().kind(), HolderError::Kind::invalid_request);
}

}  // namespace client_test
