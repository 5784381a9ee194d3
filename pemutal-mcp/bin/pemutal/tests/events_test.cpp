// The event commands through the real program and daemon: a subscription
// prints each event as it arrives, stops at its count, and ends quietly at
// its time limit, while a wait's time limit is a failure a script can see.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/pemutal/cli.hpp"
#include "pemu/test/conditions.hpp"
#include "pemutal_run.hpp"

namespace pemu::pemutal {
namespace events_test {
namespace {

using namespace std::chrono_literals;
using pemu::test::eventually;

// A session that sleeps, titled `title`.
std::string start(const test::Cli& cli, const std::string& title) {
    return test::start_session(cli, {"--title", title, "--", "sleep", "120"});
}

// Archiving and unarchiving each announce the session as updated.
void touch(const test::Cli& cli, const std::string& id, bool& archived) {
    (void)cli.run({"session", "archive", id, archived ? "--undo" : "--json"});
    archived = !archived;
}

TEST(Events, SubscriptionStopsAtItsCount) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    const std::string id = start(cli, "watched");
    ASSERT_FALSE(id.empty());

    std::atomic<bool> done{false};
    pemu::test::SplitRun printed;
    std::jthread subscriber([&] {
        printed = cli.run({"events", "--kind", "session.updated", "--count", "1", "-s", "watched",
                           "--timeout", "120"});
        done = true;
    });
    // The subscription is made some time after the program starts; changes
    // before it are not seen, so keep changing until one is.
    bool archived = false;
    EXPECT_TRUE(eventually(
        [&] {
            touch(cli, id, archived);
            return eventually([&] { return done.load(); }, 500ms);
        },
        60s));
    subscriber.join();
    EXPECT_EQ(printed.status, 0) << printed.err;
    const std::regex line("[0-9]+ session\\.updated \\{.*\"id\":\"" + id + "\".*\\}\n");
    EXPECT_TRUE(std::regex_match(printed.out, line)) << printed.out;
}

// Each event is written out the moment it arrives, not when the program
// ends: the subscriber below never ends by itself during the test.
TEST(Events, EachEventIsFlushedAsItArrives) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    const std::string id = start(cli, "flushed");
    ASSERT_FALSE(id.empty());
    bool archived = false;
    touch(cli, id, archived);  // retained, so a replay from 0 holds it

    const pemu::test::TempDir dir("pemutal-events");
    const std::string out = (dir.path() / "out").string();
    const std::string pid_file = (dir.path() / "pid").string();
    // Ends the subscriber however the test ends; its own limit is the
    // last resort.
    long pid = 0;
    struct Stop {
        long& pid;
        ~Stop() {
            if (pid > 1) (void)::kill(static_cast<pid_t>(pid), SIGTERM);
        }
    };
    std::jthread subscriber([&] {
        (void)pemu::test::run_shell(cli.line({"events", "subscribe", "--since-seq", "0", "--json",
                                              "--timeout", "300", "--kind", "session.updated"}) +
                                    " > " + out + " & echo $! > " + pid_file + "; wait");
    });
    const Stop stop{pid};
    ASSERT_TRUE(eventually([&] {
        std::ifstream in(pid_file);
        return static_cast<bool>(in >> pid) && pid > 1;
    }));
    const auto first_line = [&] {
        std::ifstream in(out);
        std::string line;
        return std::getline(in, line) ? line : std::string();
    };
    EXPECT_TRUE(eventually([&] { return !first_line().empty(); }, 90s)) << "the subscriber wrote nothing";
    // Still running: the line came from a flush, not from the exit.
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);
    const auto event = json::parse(first_line());
    ASSERT_TRUE(event) << first_line();
    EXPECT_EQ(*event->find("event"), json::Value("session.updated"));
    EXPECT_TRUE(event->find("seq")->as_number().is_u64());
    EXPECT_EQ(*event->find("params")->find("id"), json::Value(id));
}

TEST(Events, TimeLimitsEndSubscriptionsQuietlyAndWaitsWithStatusTwo) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();

    const auto quiet = cli.run({"events", "subscribe", "--timeout", "0.5", "--kind", "nothing.ever"});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");

    const auto timed_out = cli.run({"events", "wait", "--kind", "session.removed", "--timeout", "0.5"});
    EXPECT_EQ(timed_out.status, exit_code::timed_out);
    EXPECT_EQ(timed_out.out, "timed out\n");
    EXPECT_EQ(timed_out.err, "pemutal: event wait timed out\n");

    const auto as_json =
        cli.run({"events", "wait", "--kind", "session.removed", "--timeout", "0.5", "--json"});
    EXPECT_EQ(as_json.status, exit_code::timed_out);
    EXPECT_EQ(as_json.out, "");

    const auto unknown = cli.run({"events", "-s", "nobody", "--timeout", "0"});
    EXPECT_EQ(unknown.status, exit_code::no_such_target);
    EXPECT_EQ(unknown.err, "pemutal: no session matches \"nobody\"\n");
}

TEST(Events, KindWaitPrintsTheFirstMatch) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    const std::string id = start(cli, "removed soon");
    ASSERT_FALSE(id.empty());

    std::atomic<bool> done{false};
    pemu::test::SplitRun printed;
    std::jthread waiter([&] {
        printed = cli.run({"events", "wait", "--kind", "session.updated", "--session", id,
                           "--json", "--timeout", "60"});
        done = true;
    });
    bool archived = false;
    EXPECT_TRUE(eventually(
        [&] {
            touch(cli, id, archived);
            return eventually([&] { return done.load(); }, 500ms);
        },
        60s));
    waiter.join();
    EXPECT_EQ(printed.status, 0) << printed.err;
    const auto event = json::parse(printed.out);
    ASSERT_TRUE(event) << printed.out;
    EXPECT_EQ(*event->find("event"), json::Value("session.updated"));
    EXPECT_EQ(*event->find("timedOut"), json::Value(false));
}

// A daemon that stops answering: the wait gives up at its own limit, with
// the status a script reads as "timed out".
TEST(Events, StoppedDaemonEndsTheWaitAtItsLimit) {
    test::Daemon daemon;
    daemon.stop();
    const auto run = daemon.cli().run({"events", "wait", "--kind", "session.removed", "--timeout", "1"});
    daemon.resume();
    EXPECT_EQ(run.status, exit_code::timed_out) << run.err;
    EXPECT_EQ(run.out, "timed out\n");
}

TEST(Events, UnreachableDaemon) {
    const pemu::test::TempDir dir("pemutal-events-gone");
    test::Cli cli;
    cli.env["PEMUTAL_SOCKET"] = (dir.path() / "missing.sock").string();
    const auto run = cli.run({"events", "wait", "--kind", "x", "--timeout", "1"});
    EXPECT_EQ(run.status, exit_code::unreachable) << run.err;
    EXPECT_TRUE(run.err.starts_with("pemutal: ")) << run.err;
}

}  // namespace
}  // namespace events_test
}  // namespace pemu::pemutal
