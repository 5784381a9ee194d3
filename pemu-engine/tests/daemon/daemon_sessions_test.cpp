// The real daemon with real holders: held sessions that outlive a daemon
// killed with SIGKILL are adopted by the next one, a holder nothing knows is
// named and left running, and the start-up sweep clears what earlier runs
// left behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/control_fixture.hpp"
#include "daemon/daemon_fixture.hpp"
#include "pemu/engine/holder/client.hpp"
#include "pemu/engine/holder/protocol.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/json/json.hpp"
#include "pemu/record/record.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/daemon.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

extern char** environ;

namespace pemu::engine::daemon {
namespace daemon_sessions_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pemu::test::DaemonRun;

using control::test::daemon_program;
using control::test::member;
using control::test::text_of;
using control::test::with_session;
const std::string holder_program = pemu::test::binary_dir() + "/bin/pemu-holder";

// One holder started the way the manager starts them, outside any daemon;
// it and its shell are killed at the end.
class Holder {
  public:
    Holder(const fs::path& support, std::string id) : id_(std::move(id)) {
        const fs::path holders = support / "holders";
        HolderLaunchSpec spec;
        spec.session_id = id_;
        spec.socket_path = holders / (id_ + ".sock");
        spec.pid_file_path = holders / (id_ + ".pid");
        spec.log_file_path = support / "logs" / (id_ + ".bin");
        spec.argv = {"/bin/bash", "--norc", "--noprofile", "-c",
                     "echo started-as=$$; PS1='$ ' exec bash --norc --noprofile"};
        spec.cwd = "/";
        spec.environment = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}, {"TERM", "xterm-256color"}};
        spec.cols = 80;
        spec.rows = 24;
        socket_ = spec.socket_path;
        const std::string spec_path = (support / (id_ + ".launch.json")).string();
        test::write_file(spec_path, record::write_text(spec));
        std::vector<std::string> args{holder_program, "--spec", spec_path};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, holder_program.c_str(), nullptr, nullptr, argv.data(), environ) !=
            0)
            pid_ = -1;
    }
    ~Holder() {
        if (pid_ <= 0) return;
        if (auto stat = client().stat(); stat && stat->child_pid > 0)
            ::kill(-stat->child_pid, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    HolderClient client() const { return HolderClient(socket_); }
    bool alive() const {
        auto stat = client().stat();
        return stat && stat->alive;
    }
    bool wait_ready() const {
        return test::eventually([&] { return alive(); }, 20s);
    }

  private:
    std::string id_;
    std::string socket_;
    pid_t pid_ = -1;
};

proto::SessionRecord record_of(std::string id, std::string kind, proto::SessionStatus status) {
    proto::SessionRecord record;
    record.id = proto::SessionId{std::move(id)};
    record.kind.id = std::move(kind);
    record.cwd = "/";
    record.title = record.id.value;
    record.status = status;
    record.created_at = proto::DateMillis::now();
    record.updated_at = proto::DateMillis::now();
    return record;
}

class DaemonSessions : public control::test::DaemonTest {
  protected:
    DaemonSessions() : DaemonTest("pemu-ds") {}

    // The daemons are started by each test, on the same folders.
    void SetUp() override {
        fs::create_directories(home);
        for (const char* folder : {"holders", "logs"}) {
            fs::create_directories(support / folder);
            ::chmod((support / folder).c_str(), 0700);
        }
        ::chmod(support.c_str(), 0700);
    }

    std::unique_ptr<DaemonRun> start() {
        return std::make_unique<DaemonRun>(daemon_program, home, support);
    }

    // The kept daemons go first, as a test's own would at its end.
    void TearDown() override {
        kept_daemons_.clear();
        DaemonTest::TearDown();
    }

    // Starts a daemon on the same folders and keeps it to the end of the
    // test: letting one go ends its process group, and with it the holder
    // manager it may have started.
    DaemonRun* keep_daemon(const DaemonRun::Options& options) {
        kept_daemons_.push_back(std::make_unique<DaemonRun>(daemon_program, home, support, options));
        return kept_daemons_.back().get();
    }

    void write_state(const std::vector<proto::SessionRecord>& records) {
        Registry writer((support / "state.json").string());
        for (const auto& record : records) writer.insert(record);
        ASSERT_TRUE(writer.persist_now());
    }

    static std::vector<std::string> lines_with(const DaemonRun& run, std::string_view text) {
        std::vector<std::string> out;
        for (auto& line : run.lines()) {
            if (line.find(text) != std::string::npos) out.push_back(line);
        }
        return out;
    }

    std::string screen(const std::string& id) { return screen_text(id); }

    // Types a line once the session takes input (a daemon that just started
    // may still be taking it up); false when it never does.
    bool typed_when_taken(const std::string& id, const std::string& text) {
        return test::eventually([&] {
            const json::Value answer =
                call("session.send_text", with_session(id, ",\"text\":" + control::test::quoted(text) +
                                                               ",\"submit\":true"));
            return control::test::member(answer, "ok") != nullptr;
        });
    }

  private:
    std::vector<std::unique_ptr<DaemonRun>> kept_daemons_;
};

TEST_F(DaemonSessions, HeldSessionsOutliveAKilledDaemonAndAreAdoptedByTheNext) {
    const std::string held = "s_0000000000a1";
    const std::string unknown = "s_0000000000d4";
    write_state({record_of(held, "shell", proto::SessionStatus::idle()),
                 record_of("s_0000000000b2", "shell", proto::SessionStatus::working()),
                 record_of("s_0000000000c3", "note", proto::SessionStatus::working())});
    Holder session(support, held);
    Holder stray(support, unknown);
    ASSERT_TRUE(session.wait_ready());
    ASSERT_TRUE(stray.wait_ready());

    auto first = start();
    ASSERT_TRUE(first->wait_serving()) << first->err();
    EXPECT_EQ(lines_with(*first, "adopted "),
              std::vector<std::string>{"pemutald-svc: adopted 1 live holder session(s): [\"" +
                                       held + "\"]"});
    EXPECT_EQ(
        lines_with(*first, "holder recovery"),
        std::vector<std::string>{"pemu-engine: holder recovery " + unknown +
                                 ": no session record or usable recovery capsule; left running"});
    // The record nothing runs any more was ended by the restart and written;
    // the note was not.
    ASSERT_TRUE(test::eventually([&] {
        Registry reader((support / "state.json").string());
        if (!reader.load()) return false;
        const auto lost = reader.record("s_0000000000b2");
        return lost && lost->status.which == proto::SessionStatus::Case::exited &&
               lost->status.exit.reason == proto::ExitReason::daemon_restart &&
               reader.record("s_0000000000c3")->status.which == proto::SessionStatus::Case::working;
    }));
    first->kill_hard();

    EXPECT_TRUE(session.alive());
    EXPECT_TRUE(stray.alive());
    auto second = start();
    ASSERT_TRUE(second->wait_serving()) << second->err();
    EXPECT_EQ(lines_with(*second, "adopted "),
              std::vector<std::string>{"pemutald-svc: adopted 1 live holder session(s): [\"" +
                                       held + "\"]"});
    EXPECT_TRUE(session.alive());
    EXPECT_TRUE(stray.alive());
}

// A shell started through one daemon's socket answers through the next
// one's after the first was killed, with the same process.
TEST_F(DaemonSessions, ASpawnedSessionIsServedByTheNextDaemonAfterKillMinusNine) {
    DaemonRun::Options options;
    options.env["SHELL"] = "/bin/bash";
    auto first = std::make_unique<DaemonRun>(daemon_program, home, support, options);
    ASSERT_TRUE(first->wait_serving()) << first->err();
    const std::string id = spawn_shell();
    ASSERT_FALSE(id.empty());
    const std::string pid = shell_pid(id, "first-as");
    ASSERT_FALSE(pid.empty()) << screen(id);
    first->kill_hard();

    auto second = std::make_unique<DaemonRun>(daemon_program, home, support, options);
    ASSERT_TRUE(second->wait_serving()) << second->err();
    EXPECT_EQ(lines_with(*second, "adopted "),
              std::vector<std::string>{"pemutald-svc: adopted 1 live holder session(s): [\"" + id +
                                       "\"]"});
    // The adopted screen is rebuilt from the log before input is taken.
    ASSERT_TRUE(test::eventually(
        [&] { return screen(id).find("first-as=" + pid) != std::string::npos; }, 60s))
        << screen(id);
    ASSERT_TRUE(typed_when_taken(id, "echo again-as=$$"));
    EXPECT_TRUE(test::eventually(
        [&] { return screen(id).find("again-as=" + pid) != std::string::npos; }, 60s))
        << screen(id);
}

// A spawn is answered before its held program starts (the launch waits a
// moment for the first window size). A daemon killed in that moment leaves
// the launch to the next one, which starts it: a session the client was told
// about always runs.
TEST_F(DaemonSessions, AnAnsweredSpawnRunsAfterTheDaemonDiesBeforeItsProgramStarted) {
    DaemonRun::Options options;
    options.env["SHELL"] = "/bin/bash";
    DaemonRun* daemon = keep_daemon(options);
    ASSERT_TRUE(daemon->wait_serving()) << daemon->err();
    std::vector<std::string> ids;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string id = spawn_shell();
        const auto answered = std::chrono::steady_clock::now();
        ASSERT_FALSE(id.empty());
        const auto killed_after = std::chrono::steady_clock::now() - answered;
        daemon->kill_hard();
        ASSERT_LT(killed_after, 50ms);
        ids.push_back(id);

        daemon = keep_daemon(options);
        ASSERT_TRUE(daemon->wait_serving()) << daemon->err();
        // The earlier ones were taken up again; the newest one is started.
        for (const std::string& each : ids) {
            const auto record = listed(each);
            ASSERT_TRUE(record) << each;
            EXPECT_EQ(json::to_text(*member(*record, "status")).find("exited"), std::string::npos)
                << each << ": " << json::to_text(*record);
        }
        ASSERT_TRUE(typed_when_taken(id, "echo ok")) << daemon->err();
        EXPECT_TRUE(test::eventually(
            [&] { return std::regex_search(screen(id), std::regex("(^|\n)ok")); }, 60s))
            << screen(id) << "\n"
            << daemon->err();
    }
    for (const std::string& each : ids) {
        SCOPED_TRACE(each);
        ASSERT_TRUE(typed_when_taken(each, "echo again")) << daemon->err();
        EXPECT_TRUE(test::eventually(
            [&] { return std::regex_search(screen(each), std::regex("(^|\n)again")); }, 60s))
            << screen(each);
    }
    EXPECT_TRUE(lines_with(*daemon, "holder recovery").empty()) << daemon->err();
}

// A session killed before its program started was told that it ended, and a
// restart keeps it so: whether the daemon that ended it dies at once or stops
// cleanly and its state file is lost, no later daemon starts its program.
TEST_F(DaemonSessions, ASessionKilledBeforeItsProgramStartedStaysEndedAcrossRestarts) {
    DaemonRun::Options options;
    options.env["SHELL"] = "/bin/bash";
    // Every daemon is kept to the end, so that a program started by mistake
    // is still there to be found.
    DaemonRun* daemon = keep_daemon(options);
    ASSERT_TRUE(daemon->wait_serving()) << daemon->err();
    const auto holder_runs = [&](const std::string& id) {
        auto stat = HolderClient((support / "holders" / (id + ".sock")).string()).stat();
        return stat.has_value() && stat->alive;
    };
    const auto ended = [&](const std::string& id) {
        const auto record = listed(id);
        return record &&
               json::to_text(*member(*record, "status")).find("exited") != std::string::npos;
    };

    std::vector<std::string> ids;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string id = spawn_shell();
        ASSERT_FALSE(id.empty());
        ok("session.kill", with_session(id));
        daemon->kill_hard();
        ids.push_back(id);

        daemon = keep_daemon(options);
        ASSERT_TRUE(daemon->wait_serving()) << daemon->err();
        for (const std::string& each : ids) {
            EXPECT_TRUE(ended(each))
                << each << ": " << json::to_text(listed(each).value_or(json::Value()));
        }
    }

    // A clean stop, then a lost state file: what is left on disk must not
    // bring any of them back either, nor the ones killed just before it.
    std::vector<std::string> before_stop;
    for (int round = 0; round < 5; ++round) {
        const std::string id = spawn_shell();
        ASSERT_FALSE(id.empty());
        ok("session.kill", with_session(id));
        before_stop.push_back(id);
    }
    for (const std::string& id : before_stop) EXPECT_TRUE(ended(id)) << id;
    daemon->stop();
    fs::remove(support / "state.json");
    daemon = keep_daemon(options);
    ASSERT_TRUE(daemon->wait_serving()) << daemon->err();
    ids.insert(ids.end(), before_stop.begin(), before_stop.end());
    for (const std::string& id : ids) {
        const auto record = listed(id);
        EXPECT_TRUE(!record || ended(id)) << id << ": " << json::to_text(*record);
    }

    // A launch that was wrongly started would have come up by now: a fresh
    // spawn through the same daemon runs its shell.
    const std::string fresh = spawn_shell();
    ASSERT_FALSE(shell_pid(fresh, "fresh-as").empty()) << screen(fresh);
    for (const std::string& id : ids) EXPECT_FALSE(holder_runs(id)) << id;
}

// A session killed at any point of its start, its program started or not,
// keeps the exit its kill answered when the daemon dies at once afterwards:
// the next daemon never records it as ended by the restart.
TEST_F(DaemonSessions, AKilledSessionKeepsTheExitItsKillAnsweredWhenTheDaemonDiesAtOnce) {
    DaemonRun::Options options;
    options.env["SHELL"] = "/bin/bash";
    DaemonRun* daemon = keep_daemon(options);
    ASSERT_TRUE(daemon->wait_serving()) << daemon->err();

    // Each delay lands the kill at another point after the spawn's own
    // writes: before the program starts, while its first state is still
    // owed to the file, and after.
    const std::chrono::milliseconds delays[] = {0ms, 250ms, 450ms, 650ms, 1000ms};
    std::vector<std::pair<std::string, std::string>> answered;  // id, its exit
    for (const auto delay : delays) {
        SCOPED_TRACE("killed " + std::to_string(delay.count()) + " ms after its spawn");
        const std::string id = spawn_shell();
        ASSERT_FALSE(id.empty());
        std::this_thread::sleep_for(delay);
        ok("session.kill", with_session(id));
        const auto killed = listed(id);
        ASSERT_TRUE(killed);
        const std::string exit = json::to_text(*member(*killed, "status"));
        daemon->kill_hard();
        EXPECT_EQ(exit.find("daemonRestart"), std::string::npos) << exit;
        answered.emplace_back(id, exit);

        daemon = keep_daemon(options);
        ASSERT_TRUE(daemon->wait_serving()) << daemon->err();
        for (const auto& [each, its_exit] : answered) {
            const auto record = listed(each);
            ASSERT_TRUE(record) << each;
            EXPECT_EQ(json::to_text(*member(*record, "status")), its_exit) << each;
        }
    }
}

// A lost state file does not lose a held session: the next daemon finds its
// holder, rebuilds the record from the session's recovery capsule and serves
// the same shell.
TEST_F(DaemonSessions, AHeldSessionOutlivesACorruptStateFile) {
    DaemonRun::Options options;
    options.env["SHELL"] = "/bin/bash";
    auto first = std::make_unique<DaemonRun>(daemon_program, home, support, options);
    ASSERT_TRUE(first->wait_serving()) << first->err();
    const std::string id = spawn_shell();
    const std::string pid = shell_pid(id, "first-as");
    ASSERT_FALSE(pid.empty()) << screen(id);
    first->kill_hard();
    test::write_file(support / "state.json", "{bad");

    auto second = std::make_unique<DaemonRun>(daemon_program, home, support, options);
    ASSERT_TRUE(second->wait_serving()) << second->err();
    EXPECT_TRUE(fs::exists(support / "state.json.corrupt"));
    EXPECT_EQ(lines_with(*second, "adopted "),
              std::vector<std::string>{"pemutald-svc: adopted 1 live holder session(s): [\"" + id +
                                       "\"]"});
    ASSERT_TRUE(listed(id)) << second->err();
    ASSERT_TRUE(typed_when_taken(id, "echo again-as=$$"));
    EXPECT_TRUE(test::eventually(
        [&] { return screen(id).find("again-as=" + pid) != std::string::npos; }, 60s))
        << screen(id);
}

// A shell that keeps printing while its daemon is killed and another one
// takes over: every numbered line is read back once, in order, and the
// shell is the same process.
TEST_F(DaemonSessions, NumberedLinesPrintedAcrossAKilledDaemonAreAllReadBackInOrder) {
    DaemonRun::Options options;
    options.env["SHELL"] = "/bin/bash";
    auto first = std::make_unique<DaemonRun>(daemon_program, home, support, options);
    ASSERT_TRUE(first->wait_serving()) << first->err();
    const std::string id = spawn_shell();
    ASSERT_FALSE(id.empty());
    const std::string pid = shell_pid(id, "first-as");
    ASSERT_FALSE(pid.empty()) << screen(id);

    constexpr int count = 400;
    type(id, "for i in $(seq 1 " + std::to_string(count) +
                 "); do echo n-$i; sleep 0.01; done; echo numbers-done");
    ASSERT_TRUE(test::eventually([&] { return screen(id).find("n-20\n") != std::string::npos; },
                                 60s))
        << screen(id);
    first->kill_hard();

    auto second = std::make_unique<DaemonRun>(daemon_program, home, support, options);
    ASSERT_TRUE(second->wait_serving()) << second->err();
    ASSERT_TRUE(test::eventually(
        [&] { return screen(id).find("numbers-done\n") != std::string::npos; }, 120s))
        << screen(id);

    const json::Value history = ok("session.read_scrollback", with_session(id, ""));
    const json::Value* lines = control::test::member(history, "lines");
    ASSERT_TRUE(lines != nullptr && lines->if_array() != nullptr) << json::to_text(history);
    std::vector<int> numbers;
    const std::regex numbered("n-([0-9]+)");
    for (const auto& line : *lines->if_array()) {
        std::smatch found;
        const std::string text = text_of(&line);
        if (std::regex_match(text, found, numbered)) numbers.push_back(std::stoi(found[1]));
    }
    std::vector<int> expected(count);
    for (int i = 0; i < count; ++i) expected[static_cast<std::size_t>(i)] = i + 1;
    EXPECT_EQ(numbers, expected);

    ASSERT_TRUE(typed_when_taken(id, "echo again-as=$$"));
    EXPECT_TRUE(test::eventually(
        [&] { return screen(id).find("again-as=" + pid) != std::string::npos; }, 60s))
        << screen(id);
}

TEST_F(DaemonSessions, TheStartUpSweepClearsWhatEarlierRunsLeft) {
    write_state({record_of("s_0000000000aa", "shell", proto::SessionStatus::exited({}))});
    // A swap folder of a daemon process that no longer runs.
    pid_t gone = 0;
    {
        char arg0[] = "/bin/true";
        char* argv[] = {arg0, nullptr};
        ASSERT_EQ(::posix_spawn(&gone, "/bin/true", nullptr, nullptr, argv, environ), 0);
        int status = 0;
        ::waitpid(gone, &status, 0);
    }
    const fs::path swap =
        support / "logs" / "history-swap" / (std::to_string(gone) + "-00000000000000ab");
    fs::create_directories(swap);
    test::write_file(swap / "00000000000000cd.swap", "12345");
    // Files of a session no record names, old enough to be taken for
    // orphans, beside the files of the recorded one.
    test::write_file(support / "logs" / "s_0000000000ff.bin", "orphaned");
    test::write_file(support / "logs" / "s_0000000000aa.bin", "kept");
    const auto old = fs::file_time_type::clock::now() - 2h;
    fs::last_write_time(support / "logs" / "s_0000000000ff.bin", old);
    fs::last_write_time(support / "logs" / "s_0000000000aa.bin", old);
    // An entry others could read.
    test::write_file(support / "notes.txt", "private");
    ::chmod((support / "notes.txt").c_str(), 0644);

    run = start();
    ASSERT_TRUE(run->wait_serving()) << run->err();
    ASSERT_TRUE(run->wait_for("pemutald-svc: orphan sweep removed ")) << run->err();
    EXPECT_TRUE(run->wait_for("pemutald-svc: made ")) << run->err();
    EXPECT_EQ(lines_with(*run, "stale history swap"),
              std::vector<std::string>{
                  "pemutald-svc: removed 1 stale history swap dir(s), 1 file(s), 5 bytes"});
    const auto swept = lines_with(*run, "orphan sweep removed ");
    ASSERT_EQ(swept.size(), 1U);
    EXPECT_TRUE(swept.front().starts_with(
        "pemutald-svc: orphan sweep removed 1 file(s) (8 bytes) and 0 recovery dir(s); kept "))
        << swept.front();
    EXPECT_TRUE(swept.front().find("; 0 failed; ") != std::string::npos) << swept.front();
    EXPECT_FALSE(fs::exists(swap));
    EXPECT_FALSE(fs::exists(support / "logs" / "s_0000000000ff.bin"));
    EXPECT_TRUE(fs::exists(support / "logs" / "s_0000000000aa.bin"));
    const auto tightened = lines_with(*run, "state entries owner-only in ");
    ASSERT_EQ(tightened.size(), 1U);
    EXPECT_TRUE(tightened.front().starts_with("pemutald-svc: made ")) << tightened.front();
    EXPECT_EQ(test::mode_of(support / "notes.txt") & 0777, 0600U);
}

// A process whose starter has ended, with the two variables a session's
// agent carries; stopped when asked, once init has taken it (a group that
// is orphaned while a member is stopped is continued by the kernel). Killed
// at the end if still there.
class Orphan {
  public:
    Orphan(const std::string& socket, const std::string& session, bool stopped) {
        const auto started =
            pemu::test::run_shell("PEMUTAL_SOCKET='" + socket + "' PEMUTAL_SESSION_ID=" + session +
                                  " sleep 1000 </dev/null >/dev/null 2>&1 & echo $!");
        pid_ = std::stoi(started.out);
        if (stopped && test::eventually([&] { return adopted_by_init(); })) ::kill(pid_, SIGSTOP);
    }
    ~Orphan() { ::kill(pid_, SIGKILL); }
    Orphan(const Orphan&) = delete;
    Orphan& operator=(const Orphan&) = delete;

    // Killed: no longer there, or a zombie that init has yet to reap.
    bool gone() const { return ::kill(pid_, 0) != 0 || state() == 'Z' || state() == '?'; }
    char state() const {
        const std::string stat = test::file_bytes("/proc/" + std::to_string(pid_) + "/stat");
        const auto close = stat.rfind(')');
        return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
    }
    bool adopted_by_init() const {
        const std::string status = test::file_bytes("/proc/" + std::to_string(pid_) + "/status");
        return status.find("\nPPid:\t1\n") != std::string::npos;
    }

  private:
    pid_t pid_ = -1;
};

TEST_F(DaemonSessions, StoppedOrphansOfEndedSessionsAreKilledAtStart) {
    Orphan ours(socket, "s_0000000000e5", true);
    Orphan elsewhere(socket + ".other", "s_0000000000e6", true);
    Orphan running(socket, "s_0000000000e7", false);
    if (!ours.adopted_by_init()) GTEST_SKIP() << "orphans are not adopted by process 1 here";
    ASSERT_TRUE(test::eventually([&] { return ours.state() == 'T' && elsewhere.state() == 'T'; }));

    run = start();
    ASSERT_TRUE(run->wait_serving()) << run->err();
    ASSERT_TRUE(run->wait_for("pemu-engine: killed 1 stopped orphan(s) of ended sessions"))
        << run->err();
    EXPECT_TRUE(test::eventually([&] { return ours.gone(); }));
    EXPECT_FALSE(elsewhere.gone());
    EXPECT_FALSE(running.gone());
}

}  // namespace
}  // namespace daemon_sessions_test
}  // namespace pemu::engine::daemon
