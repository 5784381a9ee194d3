// The session verbs through the real program and the real daemon: waiting
// for a session, pressing keys (compared byte for byte with what tmux sends
// for the same keys), stopping and removing sessions, and telling a
// terminal which session it belongs to.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/mcp/control.hpp"
#include "pemu/platform/local_socket.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/proto/control/method_catalog.hpp"
#include "pemu/record/record.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"
#include "pemutal_run.hpp"
#include "session_parts.hpp"

namespace pemu::pemutal {
namespace verbs_daemon_test {
namespace {

using namespace std::chrono_literals;
using pemu::test::eventually;


// A session's status is an object whose key is the status name, so the name is read as the first
// key rather than as a value. Output that does not parse, or that has no status object, comes back
// as no name at all instead of failing the test here.
std::string status_of(const test::Cli& cli, const std::string& id) {
    const auto got = json::parse(cli.run({"session", "get", id, "--json"}).out);
    if (!got || got->find("status") == nullptr || !got->find("status")->is_object()) return "";
    const auto& object = got->find("status")->as_object();
    return object.empty() ? "" : object.begin()->first;
}

// Shared by the exact comparisons and by one std::regex below. It goes into the regex unescaped,
// which works only while it holds no character that is special there.
const std::string timeout_tail = "; a timeout says nothing about how it will end\n";

TEST(WaitVerb, ExitsTimeOutsAndJson) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    // The second of sleep lets the first wait begin while the command is still running. Exit
    // status 3 differs from the 0 that wait itself must return, so the two cannot be mixed up.
    const std::string quick = test::start_session(cli, {"--", "sh", "-c", "sleep 1; exit 3"});
    const std::string slow = test::start_session(cli, {"--title", "slow one", "--", "sleep", "120"});
    ASSERT_FALSE(quick.empty());
    ASSERT_FALSE(slow.empty());

    // A command waits for its exit by default and reports its status
    // without passing it on.
    const auto waited = cli.run({"wait", quick, "--for", "10m"});
    EXPECT_EQ(waited.status, 0) << waited.err;
    EXPECT_EQ(waited.out, quick + " exited 3\n");
    // Waiting again on a session that has already ended must give the same result, this time as an
    // object. The exit code and the signal are both present, with null for the one that does not
    // apply.
    const auto again = json::parse(cli.run({"wait", quick, "--json"}).out);
    ASSERT_TRUE(again);
    EXPECT_EQ(json::to_text(*again->find("exitCode")), "3");
    EXPECT_EQ(json::to_text(*again->find("signal")), "null");
    // This is the default for a plain command when no --until is given. The agent session of the
    // peer tests further down gets done and needsInput instead.
    EXPECT_EQ(json::to_text(*again->find("until")), R"(["exited"])");
    EXPECT_EQ(*again->find("timedOut"), json::Value(false));
    EXPECT_EQ(*again->find("session")->find("id"), json::Value(quick));

    // Nothing to wait for any more: no time at all is needed.
    const auto zero_done = cli.run({"wait", quick, "--for", "0"});
    EXPECT_EQ(zero_done.status, 0) << zero_done.err;
    EXPECT_EQ(zero_done.out, quick + " exited 3\n");

    // --for 0 on a running session gives up at once, with the text as typed.
    const auto zero = cli.run({"wait", "SLOW", "--timeout", "0"});
    // The target was typed as "SLOW" while the title is "slow one", so matching ignores case and
    // takes part of a title. --timeout acts here as another spelling of --for.
    EXPECT_EQ(zero.status, exit_code::timed_out);
    EXPECT_EQ(zero.out, "");
    std::smatch found;
    // The status word is captured instead of fixed, because a session started moments ago may not
    // have settled on one status yet. The whole error must match, including the duration.
    ASSERT_TRUE(std::regex_match(
        zero.err, found,
        std::regex("pemutal: " + slow + " is still ([a-zA-Z]+) after 0" + timeout_tail)))
        << zero.err;
    EXPECT_NE(found[1].str(), "exited");

    // The object comes first, then the time-out error.
    const auto as_json = cli.run({"wait", slow, "--for", "0.2s", "--until", "exited", "--json"});
    // A time-out under --json fills both streams: the object is on stdout and the message on
    // stderr, so a script can parse the first and still see the exit status.
    EXPECT_EQ(as_json.status, exit_code::timed_out);
    const auto object = json::parse(as_json.out);
    ASSERT_TRUE(object) << as_json.out;
    EXPECT_EQ(*object->find("timedOut"), json::Value(true));
    EXPECT_EQ(json::to_text(*object->find("exitCode")), "null");
    // The limit is repeated as it was typed, 0.2s, and is not turned into another unit such as
    // 200ms.
    EXPECT_TRUE(as_json.err.ends_with(" after 0.2s" + timeout_tail)) << as_json.err;

    // Any of several statuses ends the wait.
    const auto either =
        cli.run({"wait", quick, "--until", "working", "--until", "exited", "--for", "60s"});
    // The session ended long before this call, so the second --until is the one that matches. The
    // order of the options does not matter.
    EXPECT_EQ(either.status, 0) << either.err;
    EXPECT_EQ(either.out, quick + " exited 3\n");

    // A session ended by a signal says so.
    const std::string killed = test::start_session(cli, {"--", "sh", "-c", "kill -9 $$"});
    const auto by_signal = cli.run({"wait", killed, "--for", "10m"});
    EXPECT_EQ(by_signal.status, 0) << by_signal.err;
    // Both forms are right for the same death. 137 is 128 + 9, the way a shell reports a child
    // killed by signal 9, so the text depends on whether the signal or such a status was recorded.
    EXPECT_TRUE(by_signal.out == killed + " exited by signal 9\n" ||
                by_signal.out == killed + " exited 137\n")
        << by_signal.out;

    // One refused command line. The err field holds the text between the "pemutal: " prefix and
    // the final newline; the loop adds both and compares the whole of stderr, so extra output
    // fails too.
    struct Failure {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // Status 1 marks a command line that is wrong in itself, 3 a target that matches nothing.
    // "1m30" is refused because a number after a unit needs its own unit, although a bare number
    // alone counts as seconds. "--forever" must not be taken for --for.
    const std::vector<Failure> failures = {
        {{"wait"}, 1, "usage: pemutal wait TARGET [--for 30s] [--until STATUS]"},
        {{"wait", "--json"}, 1, "usage: pemutal wait TARGET [--for 30s] [--until STATUS]"},
        {{"wait", "nosuchtitle"}, 3, "no session matches \"nosuchtitle\""},
        {{"wait", slow, "--for", "1m30"},
         1,
         "invalid duration \"1m30\"; use seconds or 500ms, 30s, 2m, 1h, 1m30s"},
        {{"wait", slow, "--until", "finished"},
         1,
         "--until must be one of done, idle, working, needsInput, blocked, exited, starting, "
         "unknown, not \"finished\""},
        {{"wait", slow, "--for"}, 1, "--for needs a value (DURATION)"},
        {{"wait", slow, "--forever"},
         1,
         "unknown option --forever for pemutal wait; see pemutal wait --help"},
    };
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.err);
        const auto run = cli.run(failure.args);
        EXPECT_EQ(run.status, failure.status);
        EXPECT_EQ(run.err, "pemutal: " + failure.err + "\n");
        EXPECT_EQ(run.out, "");
    }
    EXPECT_TRUE(cli.run({"wait", "--help"}).out.starts_with("Wait until a session exits"));
}

// Nothing ever listens on the socket path, so a command that tries to connect ends as unreachable.
// Getting status 1 for the bad duration therefore proves that it was rejected before any
// connection was tried.
TEST(WaitVerb, ChecksTheDurationBeforeAskingAndNeedsTheDaemonForTheRest) {
    const pemu::test::TempDir dir("pemutal-wait");
    test::Cli cli;
    cli.env["PEMUTAL_SOCKET"] = (dir.path() / "missing.sock").string();
    const auto bad = cli.run({"wait", "s_1", "--for", "5x"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err,
              "pemutal: invalid duration \"5x\"; use seconds or 500ms, 30s, 2m, 1h, 1m30s\n");
    // The session list comes before the target is looked at.
    EXPECT_EQ(cli.run({"wait"}).status, exit_code::unreachable);
    // With a well-formed duration the command gets as far as connecting. The call above it has no
    // target at all, which is a usage error while a daemon runs, but here the failed connection is
    // reported first.
    EXPECT_EQ(cli.run({"wait", "s_1", "--for", "1s"}).status, exit_code::unreachable);
}

// A stand-in for the daemon that answers every events.wait with a time-out
// a number of times, so the slices of a long wait can be seen.
class WaitPeer {
  public:
    // `honest`: each time-out comes only after the time asked for, as the
    // daemon's does.
    explicit WaitPeer(int timeouts, bool honest = false) : timeouts_(timeouts), honest_(honest) {
        // The one session this peer knows. The tests reach it by its title "agent" and by the id
        // prefix "s_0123", and the command must turn either into the full id before it waits.
        record_.id.value = "s_0123456789ab";
        // An agent kind rather than a plain command, which is what makes the command fall back to
        // waiting for done or needsInput.
        record_.kind = proto::AgentKind("claude-code");
        record_.title = "agent";
        record_.cwd = "/";
        // Listening starts in the constructor itself, not in the thread, so a client that runs
        // right after construction finds the socket already there.
        auto listener = platform::stream_socket::listen(path());
        EXPECT_TRUE(listener.has_value());
        listener_ = std::move(*listener);
        // The thread starts last because serve() reads the listener and the record as soon as it
        // runs.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters. With the flag set first, the accept woken by the connection sees it and
    // returns. Set afterwards, the thread could already be back in accept with nobody left to wake
    // it, and join would never return. Joining here also ends the thread before the members it
    // uses are destroyed.
    ~WaitPeer() {
        stop_ = true;
        // Wake the accept with one last connection of our own.
        (void)platform::stream_socket::connect(path());
        thread_.join();
    }
    std::string path() const { return (dir_.path() / "d.sock").string(); }
    // Returns a copy taken under the lock, since the serving thread may still be appending while a
    // test looks at the calls.
    std::vector<std::string> waits() const {
        const std::lock_guard lock(mutex_);
        return waits_;
    }

  private:
    // Reads one request, waiting at most 30 seconds and taking at most 1 MiB. A failed read gives
    // an empty string, which does not parse as JSON, and that is how serve() learns that a
    // connection is over. The socket is set to blocking before the reply is written.
    std::string line(platform::UniqueFd& conn) {
        auto read = platform::unix_socket::read_line_until(conn.get(), platform::Clock::now() + 30s,
                                                           1 << 20);
        (void)platform::poll::set_nonblocking(conn, false);
        return read ? *read : std::string();
    }
    // A reply is one line of JSON that repeats the request's id next to the result. The outcome of
    // sending is ignored: if the client has gone, the next read fails and ends the connection.
    void answer(platform::UniqueFd& conn, const json::Value& request, json::Value ok) {
        const std::string text = json::to_text(json::Value(json::Object{{"id", *request.find("id")},
                                                                        {"ok", std::move(ok)}})) +
                                 "\n";
        (void)platform::stream_socket::send_all(conn.get(), text);
    }
    // Serves one connection at a time, with as many requests on it as the client sends. A second
    // client is accepted only once the first has closed or has been silent for the length of the
    // read deadline. A method not listed here gets no reply, so a command that starts using a new
    // one needs a branch here.
    void serve() {
        while (!stop_) {
            auto conn = platform::stream_socket::accept(listener_.get());
            if (!conn || stop_) return;
            while (true) {
                const auto request = json::parse(line(*conn));
                if (!request) break;
                const std::string method = request->find("method")->as_string();
                if (method == "hello") {
                    answer(*conn, *request,
                           json::Value(json::Object{{"engineKind", json::Value(proto::engine_kind)},
                                                    {"proto", json::Value(1)}}));
                } else if (method == "session.list") {
                    // The command looks its target up in this list, so it must hold the same
                    // record that the wait replies are built from.
                    answer(
                        *conn, *request,
                        json::Value(json::Object{
                            {"projects", json::Value(json::Array{})},
                            {"sessions", json::Value(json::Array{record::write_value(record_)})}}));
                } else if (method == "events.wait") {
                    bool timed_out = false;
                    {
                        // The lock covers only the append and the count. It is released before the
                        // sleep below, so waits() is never held up for the length of a simulated
                        // wait.
                        const std::lock_guard lock(mutex_);
                        waits_.push_back(json::to_text(*request->find("params")));
                        // The call has already been counted at this point. With timeouts_ at 3,
                        // calls one to three give sizes 1, 2 and 3 and time out, and the fourth
                        // gives 4 and succeeds.
                        timed_out = static_cast<int>(waits_.size()) <= timeouts_;
                    }
                    const auto asked =
                        request->find("params")->find("timeoutMs")->as_number().u64();
                    if (timed_out && honest_)
                        std::this_thread::sleep_for(std::chrono::milliseconds(asked));
                    // The status is changed on a copy, so the record shown by session.list stays
                    // as the constructor made it.
                    proto::SessionRecord now = record_;
                    now.status =
                        timed_out ? proto::SessionStatus::working() : proto::SessionStatus::idle();
                    answer(*conn, *request,
                           json::Value(json::Object{{"session", record::write_value(now)},
                                                    {"timedOut", json::Value(timed_out)}}));
                }
            }
        }
    }

    // Declared first, so it is there when the constructor builds the socket path and is destroyed
    // last, after the listener inside it has been closed.
    pemu::test::TempDir dir_{"pemutal-peer"};
    platform::UniqueFd listener_;
    proto::SessionRecord record_;
    int timeouts_;
    bool honest_;
    std::atomic<bool> stop_{false};
    // Guards waits_ alone. It is mutable so that the const waits() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> waits_;
    std::thread thread_;
};

// Three time-outs and one success make four calls. The peer answers each time-out at once, so the
// test covers half an hour of waiting without spending it.
TEST(WaitVerb, WithoutALimitItWaitsInTenMinuteCalls) {
    const WaitPeer peer(3);
    test::Cli cli;
    cli.env["PEMUTAL_SOCKET"] = peer.path();
    const auto run = cli.run({"wait", "agent"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "s_0123456789ab idle\n");
    // 600000 ms is ten minutes. The text is compared whole, so it also shows that the title was
    // replaced by the id and which statuses are waited for by default.
    const std::string call =
        R"({"sessionID":"s_0123456789ab","timeoutMs":600000,"until":["done","needsInput"]})";
    EXPECT_EQ(peer.waits(), std::vector<std::string>(4, call));
}

TEST(WaitVerb, ALimitBoundsTheCallsAndTheObjectComesBeforeTheError) {
    // The peer has to be honest here. If it answered at once, almost no time would pass between
    // calls, the command would ask for nearly the full limit again each time, and the sum checked
    // below would go past 1500. A hundred time-outs are far more than the limit leaves room for,
    // so the peer never reports success.
    const WaitPeer peer(100, true);
    test::Cli cli;
    cli.env["PEMUTAL_SOCKET"] = peer.path();
    const auto run = cli.run({"wait", "s_0123", "--for", "1500ms", "--until", "idle", "--json"});
    EXPECT_EQ(run.status, exit_code::timed_out);
    // The prefix given as target is replaced by the full id in the message, while the duration
    // stays as typed. The status comes from the last reply, where a time-out is paired with
    // working.
    EXPECT_EQ(run.err, "pemutal: s_0123456789ab is still working after 1500ms" + timeout_tail);
    const auto object = json::parse(run.out);
    ASSERT_TRUE(object) << run.out;
    EXPECT_EQ(*object->find("timedOut"), json::Value(true));
    EXPECT_EQ(*object->find("status"), json::Value("working"));
    // Every call asks for no more than the time left, and together they
    // never ask for more than the limit.
    const auto waits = peer.waits();
    ASSERT_FALSE(waits.empty());
    // The sum can be bounded because each requested time is really slept. A first call for 1500
    // leaves nothing to ask for, and a shorter first call leaves at most the rest.
    std::uint64_t asked = 0;
    for (const std::string& call : waits) {
        asked += json::parse(call)->find("timeoutMs")->as_number().u64();
    }
    EXPECT_LE(asked, 1500u);
    // Without this, a command that asked only for zero would meet the upper bound without having
    // waited at all.
    EXPECT_GT(json::parse(waits.front())->find("timeoutMs")->as_number().u64(), 0u);
}

// Every byte the program reads, as two hex digits.
const std::string recorder_script =
    "stty raw -echo; echo ready; "
    "while :; do printf '%s' \"$(dd bs=1 count=1 2>/dev/null | od -An -tx1)\"; done";

// The hex after the "ready" line of a screen, blanks dropped.
std::string hex_after_ready(const std::string& screen) {
    // "?" means the recorder has not started yet, which the tests must tell apart from a recorder
    // that is ready and has received nothing.
    const auto ready = screen.find("ready");
    if (ready == std::string::npos) return "?";
    std::string out;
    // The 5 is the length of "ready". Dropping everything that is not a hex digit also joins rows
    // the terminal has wrapped, so screens laid out differently can be compared.
    for (const char ch : screen.substr(ready + 5)) {
        // The cast is needed because isxdigit is undefined for negative values, which a plain char
        // can hold when the screen has non-ASCII bytes.
        if (std::isxdigit(static_cast<unsigned char>(ch))) out += ch;
    }
    return out;
}

// Goes through the program's own read verb, so what is compared with tmux is the screen a user
// would get.
std::string pemu_screen(const test::Cli& cli, const std::string& id) {
    return cli.run({"session", "read", id}).out;
}

// The same recorder under a tmux server of its own.
class Tmux {
  public:
    Tmux() {
        // The script is quoted twice because two shells take it apart: the outer quoting is for
        // the shell that runs the tmux command line, the inner one for the command that tmux then
        // starts.
        run("new-session -d -s rec -x 120 -y 30 " +
            test::shell_quote("sh -c " + test::shell_quote(recorder_script)));
    }
    // Ends only the server on this object's own socket. The directory is a member and so still
    // exists while this body runs.
    ~Tmux() { (void)run("kill-server"); }
    // TMUX is removed from the environment so that the tests also work when started inside a tmux
    // session, and -S keeps them away from any server the user already has.
    pemu::test::SplitRun run(const std::string& args) const {
        return pemu::test::run_shell_split("env -u TMUX tmux -S " +
                                           test::shell_quote((dir_.path() / "tmux.sock").string()) +
                                           " " + args);
    }
    std::string screen() const { return run("capture-pane -p -t rec").out; }

  private:
    pemu::test::TempDir dir_{"pemutal-tmux"};
};

// Presses the same keys in two recorders, one in a daemon session and one under tmux, and compares
// what the programs inside received. Refused command lines come afterwards, against the same
// session, so that anything they typed by mistake would show in the running total.
TEST(SendKeyVerb, SameBytesAsTmuxAndTyposSendNothing) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    const std::string id = test::start_session(cli, {"--", "sh", "-c", recorder_script});
    ASSERT_FALSE(id.empty());
    // "ready" is printed after the terminal is put into raw mode without echo. Keys pressed
    // earlier could be echoed or altered, so both sides are awaited before the first one.
    ASSERT_TRUE(eventually([&] { return hex_after_ready(pemu_screen(cli, id)) == ""; }, 30s))
        << pemu_screen(cli, id);
    const Tmux tmux;
    ASSERT_TRUE(eventually([&] { return hex_after_ready(tmux.screen()) == ""; }, 30s))
        << tmux.screen();

    // The two spellings of a case must name the same keys in the same order. The second case also
    // uses tmux's own names, such as C-a and M-x, which the verb accepts as well.
    const struct {
        std::vector<std::string> chords;
        std::string tmux_keys;
    } cases[] = {
        {{"ctrl+c", "shift+tab", "alt+left", "f5"}, "C-c BTab M-Left F5"},
        {{"enter", "tab", "escape", "bspace", "up", "C-a", "M-x"},
         "Enter Tab Escape BSpace Up C-a M-x"},
        {{"pgup", "pgdn", "delete", "insert", "f1", "f12"}, "PPage NPage DC IC F1 F12"},
    };
    // Each group ends with "z" (7a) on both sides, so a group has arrived
    // whole once that byte is last.
    std::string pemu_total;
    // The recorders never clear their screens, so each comparison is made on all bytes so far and
    // these totals carry over from case to case.
    std::string tmux_total;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tmux_keys);
        std::vector<std::string> args = {"send-key", id};
        args.insert(args.end(), c.chords.begin(), c.chords.end());
        args.push_back("z");
        const auto sent = cli.run(args);
        EXPECT_EQ(sent.status, 0) << sent.err;
        EXPECT_EQ(sent.out, "");
        EXPECT_EQ(tmux.run("send-keys -t rec " + c.tmux_keys + " z").status, 0);
        // The hex must have grown, because the previous case already ended in 7a. The length must
        // be even so that the final 7a is a whole byte: in an odd "17a" it would straddle two.
        const auto arrived = [&](const std::string& hex, const std::string& before) {
            return hex.size() > before.size() && hex.size() % 2 == 0 && hex.ends_with("7a");
        };
        ASSERT_TRUE(
            eventually([&] { return arrived(hex_after_ready(tmux.screen()), tmux_total); }, 30s))
            << hex_after_ready(tmux.screen());
        // tmux is read first and serves as the expected value; the session's screen must then
        // match it exactly, not merely end alike.
        tmux_total = hex_after_ready(tmux.screen());
        ASSERT_TRUE(eventually(
            [&] { return arrived(hex_after_ready(pemu_screen(cli, id)), pemu_total); }, 30s))
            << hex_after_ready(pemu_screen(cli, id));
        pemu_total = hex_after_ready(pemu_screen(cli, id));
        EXPECT_EQ(pemu_total, tmux_total);
    }
    // Fixes the first case as literal text, from 03 for ctrl+c to 7a for the closing z, so the
    // test does not rest only on the two sides agreeing.
    EXPECT_TRUE(tmux_total.starts_with("031b5b5a1b5b313b33441b5b31357e7a")) << tmux_total;

    // A typo anywhere, or a bad count, and nothing at all is pressed.
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"send-key", id, "ab"},
         "unknown key \"ab\"; use a name such as enter, tab, escape, up, f5, ctrl+c or shift+tab "
         "(pemutal send types text)"},
        {{"send-key", id, "enter", "ctrl+shift+hello"},
         "unknown key \"ctrl+shift+hello\"; use a name such as enter, tab, escape, up, f5, ctrl+c "
         "or shift+tab (pemutal send types text)"},
        {{"send-key", id, "enter", "--repeat", "0"}, "--repeat expects 1 to 100"},
        {{"send-key", id, "enter", "--repeat", "101"}, "--repeat expects 1 to 100"},
        {{"send-key", id, "enter", "--repeat", "-1"}, "--repeat expects 1 to 100"},
        {{"send-key", id, "enter", "--repeat="}, "--repeat expects 1 to 100"},
        {{"send-key", id},
         "usage: pemutal send-key TARGET KEY... (for example: pemutal send-key "
         "\"$id\" ctrl+c)"},
    };
    // The session is live, so each refusal comes from the arguments alone. Two rows put a valid
    // enter before the bad part, which shows that the whole line is checked before the first key
    // goes out.
    for (const auto& [args, message] : refused) {
        SCOPED_TRACE(message);
        const auto run = cli.run(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "pemutal: " + message + "\n");
    }
    // Each key pressed N times in order; the exact total shows that none of
    // the refused lines typed anything.
    const auto repeated = cli.run({"send-key", id, "x", "enter", "--repeat", "+2", "--json"});
    EXPECT_EQ(repeated.status, 0) << repeated.err;
    // Two keys pressed twice make 4 key presses, and since x and enter are one byte each, also 4
    // bytes. A leading plus in the count is accepted.
    EXPECT_EQ(repeated.out, "{\"bytes\":4,\"id\":\"" + id + "\",\"keys\":4,\"ok\":true}\n");
    // Each key is repeated before the next one starts: x, x, enter, enter. Repeating the sequence
    // as a whole would give 780d780d.
    pemu_total += "78780d0d";
    EXPECT_TRUE(
        eventually([&] { return hex_after_ready(pemu_screen(cli, id)) == pemu_total; }, 30s))
        << hex_after_ready(pemu_screen(cli, id)) << " wanted " << pemu_total;

    EXPECT_EQ(cli.run({"send-key", "nosuchtitle", "enter"}).status, exit_code::no_such_target);
}

// No daemon listens on this path, so status 1 can only come from checks made before connecting.
// The last line is well formed and is the one that gets as far as the socket.
TEST(SendKeyVerb, KeysAreCheckedBeforeTheDaemonIsAsked) {
    const pemu::test::TempDir dir("pemutal-sendkey");
    test::Cli cli;
    cli.env["PEMUTAL_SOCKET"] = (dir.path() / "missing.sock").string();
    EXPECT_EQ(cli.run({"send-key", "s_1", "enter", "ab"}).status, 1);
    EXPECT_EQ(cli.run({"send-key", "s_1", "enter", "--repeat", "500"}).status, 1);
    EXPECT_EQ(cli.run({"send-key", "s_1", "enter"}).status, exit_code::unreachable);
}

TEST(KillVerb, StopsRemovesOrKeepsWithinTheReleaseRule) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    const std::string first = test::start_session(cli, {"--title", "first", "--", "sleep", "120"});
    const std::string second = test::start_session(cli, {"--title", "second", "--", "sleep", "120"});
    const std::string third = test::start_session(cli, {"--title", "third", "--", "sleep", "120"});
    ASSERT_FALSE(third.empty());

    // An agent the daemon does not know stops nothing.
    test::Cli stranger = cli;
    // The variable names the session that is asking, and here that session does not exist. Acting
    // for an unknown caller is refused, which has an exit code of its own, apart from usage errors
    // and missing targets.
    stranger.env["PEMUTAL_SESSION_ID"] = "s_000000000000";
    const auto refused = stranger.run({"kill", first});
    EXPECT_EQ(refused.status, exit_code::release_refused);
    EXPECT_EQ(refused.err,
              "pemutal: MCP writes are disabled because calling session s_000000000000 is not "
              "live. Agents get the same reach as MCP release_agent: root agents their project, "
              "delegated agents their direct children\n");
    // The refusal must also have had no effect; the next step needs this session still running.
    EXPECT_NE(status_of(cli, first), "exited");

    // The same target without the unknown caller. By default kill both stops the session and
    // removes its record, so a later get no longer finds it.
    const auto killed = cli.run({"kill", first, "--json"});
    EXPECT_EQ(killed.status, 0) << killed.err;
    EXPECT_EQ(killed.out, "{\"id\":\"" + first + "\",\"ok\":true,\"removed\":true}\n");
    EXPECT_EQ(cli.run({"session", "get", first}).status, exit_code::no_such_target);

    // With --keep the stopped session's record stays.
    const auto kept = cli.run({"kill", "SECOND", "--keep", "--json"});
    EXPECT_EQ(kept.out, "{\"id\":\"" + second + "\",\"ok\":true,\"removed\":false}\n");
    // Polled, because the record may reach exited a little after kill has returned.
    EXPECT_TRUE(eventually([&] { return status_of(cli, second) == "exited"; }, 30s));
    // An exited session can still be closed, whatever the daemon says to
    // stopping it again.
    const auto closed = cli.run({"session", "close", second});
    EXPECT_EQ(closed.status, 0) << closed.err;
    // Without --json the close verb prints one line in words, the same for a session that had
    // already exited.
    EXPECT_EQ(closed.out, "killed " + second + "\n");
    EXPECT_EQ(cli.run({"session", "get", second}).status, exit_code::no_such_target);

    // A person at a plain command session may stop any session.
    test::Cli person = cli;
    person.env["PEMUTAL_SESSION_ID"] = third;
    const std::string fourth = test::start_session(cli, {"--", "sleep", "120"});
    EXPECT_EQ(person.run({"session", "close", fourth, "--json"}).out,
              "{\"id\":\"" + fourth + "\",\"ok\":true,\"removed\":true}\n");

    // The two verbs share their work but not their options: --keep belongs to kill only, and it is
    // a plain switch that refuses a value. Each message names the verb that was typed.
    const std::vector<std::pair<std::vector<std::string>, std::string>> failures = {
        {{"kill"}, "usage: pemutal kill TARGET"},
        {{"session", "close"}, "usage: pemutal session close TARGET"},
        {{"session", "close", third, "--keep"},
         "unknown option --keep for pemutal session close; see pemutal session close --help"},
        {{"kill", third, "--keep=yes"}, "--keep takes no value"},
    };
    for (const auto& [args, message] : failures) {
        SCOPED_TRACE(message);
        const auto run = cli.run(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "pemutal: " + message + "\n");
    }
    // Two of the refused lines named this session, so it must still be running.
    EXPECT_NE(status_of(cli, third), "exited");
    EXPECT_EQ(cli.run({"kill", "nosuchtitle"}).status, exit_code::no_such_target);
}

// A release check the daemon did not answer in time is a time-out (exit
// 2), never a refusal (exit 6).
TEST(KillVerb, UnansweredReleaseCheckIsATimeOut) {
    test::Daemon daemon;
    // authorize_release runs inside this process and not in a started program, so the socket and
    // the caller's id have to go into the test's own environment instead of a Cli's.
    setenv("PEMUTAL_SOCKET", daemon.socket().c_str(), 1);
    setenv("PEMUTAL_SESSION_ID", "s_000000000001", 1);
    proto::SessionRecord target;
    target.id.value = "s_000000000002";
    // Stopped only for the one call. The expected code is timed_out and not unreachable, so the
    // daemon has to be silent here rather than gone.
    daemon.stop();
    const Outcome outcome = authorize_release(target);
    // The daemon is resumed and the variables are cleared before any check, because a failing
    // ASSERT returns at once and would leave them set for later tests in this process.
    daemon.resume();
    unsetenv("PEMUTAL_SESSION_ID");
    unsetenv("PEMUTAL_SOCKET");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, exit_code::timed_out) << outcome.error().message;
}

TEST(WhoamiVerb, OutsideStaleAndShownInTabs) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    // The build and the process id differ from run to run, so the expected engine line is put
    // together from what the version verb reports for the same daemon.
    const auto hello = json::parse(cli.run({"version", "--json"}).out);
    ASSERT_TRUE(hello);
    const json::Value& engine = *hello->find("engine");
    const std::string engine_line = "engine   " + engine.find("build")->as_string() + " (pid " +
                                    json::to_text(*engine.find("pid")) + ") at " +
                                    daemon.socket().string() + "\n";

    const std::string outside =
        "session  none (not running inside a Pemu terminal)\n" + engine_line;
    EXPECT_EQ(cli.run({"whoami"}).out, outside);
    test::Cli empty = cli;
    empty.env["PEMUTAL_SESSION_ID"] = "";
    EXPECT_EQ(empty.run({"whoami"}).out, outside);
    const auto outside_json = json::parse(cli.run({"whoami", "--json"}).out);
    ASSERT_TRUE(outside_json);
    // Compared as whole text, so absent values must appear as null or an empty list and may not be
    // left out.
    EXPECT_EQ(json::to_text(*outside_json),
              "{\"engine\":{\"build\":" + json::to_text(*engine.find("build")) +
                  ",\"pid\":" + json::to_text(*engine.find("pid")) +
                  ",\"socket\":" + json::to_text(json::Value(daemon.socket().string())) +
                  "},\"panes\":[],\"session\":null,\"sessionId\":null,\"staleSessionId\":null}");

    // An id the daemon does not know is not an error for whoami. It is reported as stale, and
    // sessionId stays null so that a script cannot take it for a live session.
    test::Cli stale = cli;
    stale.env["PEMUTAL_SESSION_ID"] = "s_000000000000";
    EXPECT_EQ(
        stale.run({"whoami"}).out,
        "session  s_000000000000 from PEMUTAL_SESSION_ID is not a live session\n" + engine_line);
    const auto stale_json = json::parse(stale.run({"whoami", "--json"}).out);
    ASSERT_TRUE(stale_json);
    EXPECT_EQ(*stale_json->find("staleSessionId"), json::Value("s_000000000000"));
    EXPECT_EQ(*stale_json->find("sessionId"), json::Value(nullptr));

    // The title and the directory "/" are given here because the JSON checks further down look for
    // exactly these.
    const std::string id = test::start_session(cli, {"--title", "mine", "-C", "/", "--", "sleep", "120"});
    const std::string other = test::start_session(cli, {"--title", "other", "--", "sleep", "120"});
    ASSERT_FALSE(other.empty());
    test::Cli inside = cli;
    inside.env["PEMUTAL_SESSION_ID"] = id;
    const auto plain = inside.run({"whoami"});
    // Only the beginning and the end of the text are fixed; what follows the kind inside the
    // parentheses is left open.
    EXPECT_TRUE(plain.out.starts_with("session  " + id + "  mine (generic, ")) << plain.out;
    EXPECT_TRUE(plain.out.ends_with(")\npane     not shown in any tab\n" + engine_line))
        << plain.out;

    // Show the session in a tab that is not selected, then in a selected
    // tab of another workspace: the selected one comes first.
    mcp::Bridge bridge;
    bridge.socket_path = daemon.socket();
    // Each change has to name the revision it builds on, and every change may move it on, so a
    // fresh snapshot is fetched first each time. The reply is itself a snapshot, which the callers
    // use to find the new workspace's id. A failed change is recorded and gives null.
    const auto mutate = [&](const std::string& mutation) -> json::Value {
        const auto snapshot =
            bridge.request("workspace.snapshot", json::Value(json::Object{}), 10s);
        EXPECT_TRUE(snapshot);
        const auto revision = snapshot->find("revision")->as_number().u64();
        auto params = json::parse("{\"expectedRevision\":" + std::to_string(revision) +
                                  ",\"mutation\":" + mutation + "}");
        auto done = bridge.request("workspace.mutate", std::move(*params), 10s);
        EXPECT_TRUE(done) << done.error();
        return done ? *done : json::Value(nullptr);
    };
    // Finds a workspace by position, which works because this daemon begins without any and new
    // ones are added at the end: Main is 0 and Side is 1.
    const auto workspace_id = [](const json::Value& snapshot, std::size_t index) {
        return snapshot.find("workspaces")->as_array()[index].find("id")->as_string();
    };
    json::Value snapshot = mutate(R"({"type":"createWorkspace","name":"Main"})");
    const std::string main_id = workspace_id(snapshot, 0);
    // The other session takes the selected tab in Main, so the tab made next for the session under
    // test stays in the background.
    mutate(R"({"type":"createTab","select":true,"workspaceId":")" + main_id + R"(","sessionId":")" +
           other + "\"}");
    mutate(R"({"type":"createTab","select":false,"workspaceId":")" + main_id +
           R"(","sessionId":")" + id + "\"}");
    snapshot = mutate(R"({"type":"createWorkspace","name":"Side"})");
    const std::string side_id = workspace_id(snapshot, 1);
    snapshot = mutate(R"({"type":"createTab","select":true,"workspaceId":")" + side_id +
                      R"(","sessionId":")" + id + "\"}");

    const auto shown = json::parse(inside.run({"whoami", "--json"}).out);
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown->find("sessionId"), json::Value(id));
    EXPECT_EQ(*shown->find("staleSessionId"), json::Value(nullptr));
    const json::Value& session = *shown->find("session");
    EXPECT_EQ(*session.find("title"), json::Value("mine"));
    EXPECT_EQ(*session.find("kind"), json::Value("generic"));
    EXPECT_EQ(*session.find("cwd"), json::Value("/"));
    EXPECT_EQ(*session.find("host"), json::Value(nullptr));
    EXPECT_EQ(*session.find("parent"), json::Value(nullptr));
    const auto& panes = shown->find("panes")->as_array();
    // An ASSERT, because the lines below index both entries.
    ASSERT_EQ(panes.size(), 2u) << json::to_text(*shown);
    EXPECT_EQ(*panes[0].find("workspace"), json::Value("Side"));
    EXPECT_EQ(*panes[0].find("selectedTab"), json::Value(true));
    EXPECT_EQ(*panes[0].find("focusedPane"), json::Value(true));
    EXPECT_EQ(*panes[1].find("workspace"), json::Value("Main"));
    EXPECT_EQ(*panes[1].find("selectedTab"), json::Value(false));
    EXPECT_EQ(*panes[1].find("workspaceId"), json::Value(main_id));

    const auto text = inside.run({"whoami"});
    const std::string first_pane = "pane     " + panes[0].find("paneId")->as_string() + " in tab " +
                                   panes[0].find("tabId")->as_string() + " of Side (focused)\n";
    // "(focused)" speaks of the pane within its own tab. Main's tab is not the selected one, and
    // its pane still counts as focused.
    const std::string second_pane = "pane     " + panes[1].find("paneId")->as_string() +
                                    " in tab " + panes[1].find("tabId")->as_string() +
                                    " of Main (focused)\n";
    // Searching for the joined lines checks their order and that nothing stands between them and
    // the engine line. The leading newline makes the match start at the beginning of a line.
    EXPECT_NE(text.out.find("\n" + first_pane + second_pane + engine_line), std::string::npos)
        << text.out;
}

// Even though the session id comes from the environment, whoami needs the daemon to say whether it
// is live. Without one it prints nothing to stdout instead of half an answer.
TEST(WhoamiVerb, NeedsTheDaemon) {
    const pemu::test::TempDir dir("pemutal-whoami");
    test::Cli cli;
    cli.env["PEMUTAL_SOCKET"] = (dir.path() / "missing.sock").string();
    const auto run = cli.run({"whoami"});
    EXPECT_EQ(run.status, exit_code::unreachable);
    EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace verbs_daemon_test
}  // namespace pemu::pemutal
