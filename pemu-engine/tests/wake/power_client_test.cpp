// The daemon's side of the wake helper: one exchange per connection with a
// scripted peer on a socket in a test folder, and the keep-awake program.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "pemu/engine/wake/wake.hpp"
#include "pemu/platform/fd.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::wake {
namespace {

namespace fs = std::filesystem;

// Listens at `path`; for one connection reads the request line into
// `received` and writes `reply` (nothing with `hang`), then closes.
class Peer {
  public:
    // Binds and listens on the caller's thread, before the serving thread starts, so a client can
    // connect as soon as the constructor returns.
    Peer(const std::string& path, std::string reply, bool hang = false) {
        listener_ = platform::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zeroed and at most its size less one is copied, so the path always ends
        // with a NUL.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_.get(), 4), 0);
        thread_ = std::thread([this, reply = std::move(reply), hang] {
            platform::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) return;
            char byte = 0;
            while (::read(connection.get(), &byte, 1) == 1 && byte != '\n') received += byte;
            // Holds the connection open without a reply until the client closes its end, so that
            // the client runs into its own time limit and not into an end of stream.
            if (hang) {
                char rest[16];
                while (::read(connection.get(), rest, sizeof rest) > 0) {
                }
                return;
            }
            // The connection closes when the thread's function ends, so a reply without a line
            // feed reaches the client as text cut short by the end of the stream.
            if (::write(connection.get(), reply.data(), reply.size()) < 0) return;
        });
    }
    // Waits for the one connection to be served. A test that makes a Peer has to connect to it, or
    // this join never returns.
    ~Peer() { thread_.join(); }

    // Holds the request without its line feed. It is complete before the reply is written, so a
    // test that has the answer can read it.
    std::string received;

  private:
    platform::UniqueFd listener_;
    std::thread thread_;
};

TEST(PowerClient, OneExchangeGivesTheReplyOrItsErrorText) {
    // A refusal passes on the helper's own error text, or a general one when there is none. A
    // reply without ok, or with ok twice, is a bad reply even if the rest can be read, and one
    // without a line feed is an incomplete frame.
    const struct {
        const char* reply;
        bool ok;
        const char* error;
    } cases[] = {
        {"{\"ok\":true,\"wakesMs\":[5000]}\n", true, ""},
        {"{\"ok\":false}\n", false, "the wake helper refused"},
        {"{\"ok\":false,\"error\":\"at most 64 wake times\"}\n", false, "at most 64 wake times"},
        {"{\"error\":\"x\"}\n", false, "the wake helper sent a bad reply"},
        {"{\"ok\":true,\"ok\":true}\n", false, "the wake helper sent a bad reply"},
        {"{\"ok\":true", false, "incomplete wake frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        pemu::test::TempDir dir("pemu-power");
        const std::string path = (dir.path() / "wake.sock").string();
        PowerConfig config;
        config.socket = path;
        std::expected<Response, std::string> answer;
        {
            // The inner scope ends the peer, joining its thread, before the answer is checked.
            Peer peer(path, c.reply);
            answer = config.call(Request{SetWakes{{1000, 2000}}});
            EXPECT_EQ(peer.received.empty(), false);
        }
        EXPECT_EQ(answer.has_value(), c.ok);
        if (answer) {
            EXPECT_EQ(answer->wakes_ms, (std::vector<std::int64_t>{5000}));
        } else {
            EXPECT_EQ(answer.error(), c.error);
        }
    }
}

TEST(PowerClient, SendsOneCompactLineAndReadsAnOversizedReplyAsTooLarge) {
    pemu::test::TempDir dir("pemu-power");
    const std::string path = (dir.path() / "wake.sock").string();
    PowerConfig config;
    config.socket = path;
    std::string sent;
    std::expected<Response, std::string> answer;
    {
        // The 70,000 spaces alone pass the frame limit of 65,536 bytes, so the valid object after
        // them is never reached.
        Peer peer(path, std::string(70'000, ' ') + "{\"ok\":true}\n");
        answer = config.call(Request{SleepIfIdle{60, std::nullopt}});
        sent = peer.received;
    }
    // The absent idle start is left out of the line, not written as null.
    EXPECT_EQ(sent, "{\"op\":\"sleepIfIdle\",\"minIdleSecs\":60}");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "wake frame too large");
}

TEST(PowerClient, AMissingHelperAndASilentOneAreErrors) {
    pemu::test::TempDir dir("pemu-power");
    PowerConfig config;
    config.socket = (dir.path() / "absent.sock").string();
    auto missing = config.call(Request{Status{}});
    ASSERT_FALSE(missing);
    // The system's reason stands in the parentheses and may vary, so only the text around it is
    // compared.
    EXPECT_TRUE(missing.error().starts_with("the wake helper isn't available (")) << missing.error();
    EXPECT_TRUE(missing.error().ends_with(")"));

    config.socket = (dir.path() / "silent.sock").string();
    // The peer waits until the client hangs up, so the call has to close its connection when it
    // gives up; otherwise the peer's destructor would wait for ever at the end of the test.
    Peer peer(config.socket, "", true);
    auto silent = config.call(Request{Status{}});
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), "wake request timed out");
}

TEST(PowerClient, TheKeepAwakeProgramStartsOnlyWhenOneIsSet) {
    PowerConfig none = PowerConfig::defaults();
    EXPECT_FALSE(none.caffeinate);
    // Without a program set, command starts nothing and gives an empty result, not an error to
    // handle.
    EXPECT_FALSE(none.command({"-i"}));

    pemu::test::TempDir dir("pemu-power");
    const fs::path record = dir.path() / "args";
    const fs::path script = dir.path() / "keep-awake";
    // The script records its arguments joined by spaces. Its stream is closed at the end of the
    // statement, as a file still open for writing can't be executed.
    std::ofstream(script) << "#!/bin/sh\necho \"$*\" > " << record.string() << "\n";
    // A newly written file has no execute permission, and starting it would fail without this.
    fs::permissions(script, fs::perms::owner_all, fs::perm_options::replace);
    PowerConfig config;
    config.caffeinate = script.string();
    auto child = config.command({"-u", "-t", "5"});
    ASSERT_TRUE(child);
    // The record is complete only once the script has ended, so it is read after the wait.
    ASSERT_TRUE(child->wait());
    std::ifstream in(record);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "-u -t 5");
}

}  // namespace
}  // namespace pemu::engine::wake
