// The holder manager run for real: pemu-holder --manager started as a job of
// the real job runner (never a child of the test), a sleep standing in for the
// daemon whose pid it watches, and real programs in its sessions.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "holder_run.hpp"
#include "pemu/engine/holder/client.hpp"
#include "pemu/engine/holder/manager_client.hpp"
#include "pemu/engine/holder/manager_server.hpp"
#include "pemu/engine/holder/output_stream.hpp"
#include "pemu/engine/holder/paths.hpp"
#include "pemu/engine/log/output_log.hpp"
#include "pemu/platform/child.hpp"
#include "pemu/platform/jobs.hpp"
#include "pemu/platform/procfs.hpp"
#include "pemu/pty/detached.hpp"
#include "pemu/record/record.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/sleeper.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::holder {
namespace manager_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine::HolderLaunchSpec;
using engine::HolderManagerOperation;
using engine::HolderManagerRequest;

// Drives a real manager over its socket and judges it by what can be seen from outside: answers,
// pid and socket files, session logs, child records and /proc. The fixture starts the manager as a
// job in a temporary folder, builds requests and sends them with ask; start has to succeed before
// the other helpers mean anything. Session results are read from files in that folder, so they can
// still be checked once the manager has gone. Processes end and files appear in their own time, so
// most checks poll.
const std::string runner = pemu::test::binary_dir() + "/pemu-platform/jobrunner/pemu-launchctl";
using Env = std::vector<std::pair<std::string, std::string>>;

// A zombie counts as gone: it has ended and just waits for its parent to collect it, although its
// pid still exists. A pid whose stat cannot be read counts as gone too.
bool gone(pid_t pid) {
    auto stat = platform::ProcFs().stat(pid);
    return !stat || stat->state == 'Z';
}

// A process standing in for the daemon: only its pid and its end matter.
struct StandIn {
    // A test may end the process early with die and the destructor then calls it again, which does
    // nothing for a process that has exited. die waits after the kill, so the process has really
    // ended when it returns.
    platform::ChildProcess process;
    StandIn() : process(test::start_sleeper(false)) { EXPECT_GT(process.pid(), 0); }
    ~StandIn() { die(); }
    std::int32_t pid() const { return process.pid(); }
    void die() {
        if (process.exited()) return;
        (void)process.kill(SIGKILL);
        (void)process.wait();
    }
};

class Manager : public ::testing::Test {
  protected:
    // Set in the test's own environment, replacing inherited values, so that jobs are started by
    // the runner from the build tree and kept in this test's folder.
    void SetUp() override {
        ::setenv(std::string(platform::jobs::runner_variable).c_str(), runner.c_str(), 1);
        ::setenv(std::string(platform::jobs::folder_variable).c_str(), (dir_ / "jobs").c_str(), 1);
    }
    // The results are ignored because many tests have already made their manager end.
    void TearDown() override {
        for (const auto& label : labels_) (void)pty::detached::bootout_job(label);
    }

    // Starts the manager as a job; true once it answers.
    bool start(std::optional<std::int32_t> engine_pid, const Env& env,
               const std::vector<std::string>& extra = {}) {
        // In process 4242 the first label is t.holders.m4242.0. It is stored before the job is
        // started, so TearDown removes the job even when the start fails or the manager does not
        // answer.
        labels_.push_back("t.holders.m" + std::to_string(::getpid()) + "." +
                          std::to_string(labels_.size()));
        std::vector<std::string> args{holder_test::holder_program, "--manager", folder_};
        // Without an engine pid the option is left out altogether, which starts a manager with no
        // daemon to watch.
        if (engine_pid) {
            args.push_back("--engine-pid");
            args.push_back(std::to_string(*engine_pid));
        }
        args.insert(args.end(), extra.begin(), extra.end());
        if (!pty::detached::bootstrap_job(labels_.back(), args, env, dir_.path())) return false;
        // The pid file is awaited as well as the answer, so a test can call manager_pid straight
        // after a successful start.
        return test::eventually([&] { return fs::exists(paths_.pid_file()) && ask(ping()).ok; });
    }

    // Gives 0 when the file is missing or does not begin with a number.
    pid_t manager_pid() const {
        std::ifstream file(paths_.pid_file());
        pid_t pid = 0;
        file >> pid;
        return pid;
    }

    // One request as it is, and its answer.
    engine::HolderManagerResponse ask(const HolderManagerRequest& request) const {
        // An error from the client becomes ok = false with its text, so the call can be polled
        // while the manager is still starting or is refusing.
        engine::HolderManagerResponse response;
        auto pid = engine::HolderManagerClient(paths_.socket()).request(request);
        response.ok = pid.has_value();
        if (pid) {
            response.manager_pid = *pid;
        } else {
            // The manager's own text, as it came over the wire (a refusal's
            // prefix is the error's kind, shown by display()).
            response.error = pid.error().message();
        }
        return response;
    }

    // A ping can also carry the pid of a daemon, which is how a new daemon takes over the watch
    // from one that died.
    static HolderManagerRequest ping(std::optional<std::int32_t> engine = std::nullopt) {
        HolderManagerRequest request;
        request.op = HolderManagerOperation::ping;
        request.engine_pid = engine;
        return request;
    }

    // All three paths lie directly in the manager's folder, because a launch with control paths
    // elsewhere is refused. Tests of that refusal change one path afterwards.
    HolderLaunchSpec spec(const std::string& id, std::vector<std::string> argv) const {
        HolderLaunchSpec spec;
        spec.session_id = id;
        spec.socket_path = folder_ + "/" + id + ".sock";
        spec.pid_file_path = folder_ + "/" + id + ".pid";
        spec.log_file_path = folder_ + "/" + id + ".bin";
        spec.argv = std::move(argv);
        spec.cwd = "/";
        spec.environment = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
        spec.cols = 80;
        spec.rows = 24;
        return spec;
    }

    HolderManagerRequest launch(HolderLaunchSpec spec,
                                std::optional<std::int32_t> engine = std::nullopt) const {
        HolderManagerRequest request;
        request.op = HolderManagerOperation::launch;
        request.spec = std::move(spec);
        request.engine_pid = engine;
        return request;
    }

    // Reads at most 64 MiB of the log, exit marker included. A log that cannot be opened yet gives
    // an empty string, so callers can poll from the moment of the launch.
    std::string output_of(const std::string& id) const {
        auto log = engine::OutputLog::view(folder_, id, 0,
                                           engine::OutputLog::holder_default_file_capacity, true);
        if (!log.open_or_recover()) return {};
        return log.read(0, 64 << 20).bytes;
    }

    // Empty until the end of the program has been recorded in the log. drain works on the string
    // it is given, hence the local copy.
    std::optional<engine::HolderExitStatus> marker_of(const std::string& id) const {
        std::string bytes = output_of(id);
        return engine::HolderExitMarker::drain(bytes).status;
    }

    // Asks the session's own socket, not the manager. No answer counts as not alive.
    bool alive(const std::string& id) const {
        auto stat = engine::HolderClient(folder_ + "/" + id + ".sock").stat();
        return stat && stat->alive;
    }

    // Waits for the child record and returns 0 if none comes, so callers check the pid before they
    // signal it: kill with pid 0 would hit the test's own process group.
    pid_t child_of(const std::string& id) const {
        pid_t pid = 0;
        test::eventually([&] {
            auto record = engine::HolderChildRecord::read(folder_ + "/" + id + ".child");
            if (record) pid = record->child_pid;
            return pid > 0;
        });
        return pid;
    }

    // The order of these members matters: folder_ is built from dir_ and paths_ from folder_, and
    // members are initialised in the order they are declared.
    test::TempDir dir_{"hm"};
    std::string folder_ = dir_ / "h";
    engine::HolderManagerPaths paths_{folder_};
    std::vector<std::string> labels_;
};

TEST_F(Manager, AnswersAndRefusals) {
    ASSERT_TRUE(start(std::nullopt, {}));
    const pid_t pid = manager_pid();
    EXPECT_EQ(ask(ping()).manager_pid, pid);
    EXPECT_EQ(test::mode_of(paths_.pid_file()) & 0777, 0600u);
    EXPECT_EQ(test::mode_of(paths_.socket()) & 0777, 0600u);

    struct Case {
        HolderManagerRequest request;
        std::string error;
    };
    // Each request below is wrong in one point, so its error text shows which check refused it.
    HolderManagerRequest old_protocol = ping();
    old_protocol.version = 1;
    HolderManagerRequest no_spec;
    no_spec.op = HolderManagerOperation::launch;
    HolderLaunchSpec elsewhere = spec("s1", {"true"});
    elsewhere.socket_path = dir_ / "s1.sock";
    HolderLaunchSpec pid_elsewhere = spec("s1", {"true"});
    // This path begins with the manager's folder as text but leads out of it, so a plain
    // comparison of prefixes would let it through.
    pid_elsewhere.pid_file_path = folder_ + "/../s1.pid";
    const Case cases[] = {
        {old_protocol, "holder request: manager protocol 1 is unsupported"},
        {no_spec, "holder request: manager launch requires a spec"},
        {launch(spec("", {"true"})), "holder request: session id is empty"},
        {launch(elsewhere), "holder request: session control paths are outside the manager directory"},
        {launch(pid_elsewhere),
         "holder request: session control paths are outside the manager directory"},
    };
    for (const auto& c : cases) {
        const auto response = ask(c.request);
        EXPECT_FALSE(response.ok);
        EXPECT_EQ(response.error.value_or(""), c.error);
    }

    // The wire answer, byte for byte.
    const auto exact = test::run_shell("printf '{\"version\":2,\"op\":\"ping\"}\\n' | "
                                       "python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX);"
                                       " s.connect(sys.argv[1]); s.sendall(sys.stdin.buffer.read());"
                                       " print(s.makefile().readline(), end=\"\")' " +
                                       paths_.socket());
    EXPECT_EQ(exact.out, "{\"ok\":true,\"managerPID\":" + std::to_string(pid) + "}\n");

    // A live session keeps the manager; launching the same id again starts nothing.
    ASSERT_TRUE(ask(launch(spec("s1", {"sleep", "1000"}))).ok);
    // Kept to be compared after the second launch: a second program would have put another pid in
    // the child record.
    const pid_t child = child_of("s1");
    ASSERT_GT(child, 0);
    EXPECT_TRUE(ask(launch(spec("s1", {"sleep", "1000"}))).ok);
    HolderManagerRequest shutdown;
    shutdown.op = HolderManagerOperation::shutdown_if_idle;
    // The refusal's text reads once, its kind's prefix not repeated.
    auto refused = engine::HolderManagerClient(paths_.socket()).request(shutdown);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), engine::HolderError::Kind::rejected);
    EXPECT_EQ(refused.error().display(), "holder rejected: holder manager still owns live sessions");
    EXPECT_EQ(child_of("s1"), child);

    ::kill(child, SIGKILL);
    ASSERT_TRUE(test::eventually([&] { return marker_of("s1").has_value(); }));
    // The marker can be in the log before the manager has let go of the session, so the shutdown
    // is asked again until it is accepted.
    ASSERT_TRUE(test::eventually([&] { return ask(shutdown).ok; }));
    EXPECT_TRUE(test::eventually([&] { return gone(pid); }));
    EXPECT_FALSE(fs::exists(paths_.socket()));
    EXPECT_FALSE(fs::exists(paths_.pid_file()));
}

TEST_F(Manager, AnIdleManagerStopsAndRemovesItsFiles) {
    // No session is launched, so the manager is idle from the start and has to end by itself after
    // half a second.
    ASSERT_TRUE(start(std::nullopt, {{"PEMU_HOLDER_IDLE_SECONDS", "0.5"}}));
    const pid_t pid = manager_pid();
    EXPECT_TRUE(test::eventually([&] { return gone(pid); }, 5s));
    EXPECT_FALSE(fs::exists(paths_.socket()));
    EXPECT_FALSE(fs::exists(paths_.pid_file()));
}

TEST_F(Manager, ANewerManagersFilesStay) {
    ASSERT_TRUE(start(std::nullopt, {}));
    const pid_t pid = manager_pid();
    // Pid 1 plays a newer manager that has taken over the folder. The running one still answers on
    // the socket, but when it ends it has to see that the pid file is no longer its own and leave
    // both files alone.
    test::write_file(paths_.pid_file(), "1\n");
    HolderManagerRequest shutdown;
    shutdown.op = HolderManagerOperation::shutdown_if_idle;
    EXPECT_TRUE(ask(shutdown).ok);
    EXPECT_TRUE(test::eventually([&] { return gone(pid); }));
    EXPECT_TRUE(fs::exists(paths_.socket()));
    EXPECT_EQ(test::file_bytes(paths_.pid_file()), "1\n");
}

TEST_F(Manager, AbandonedSessionsEndAndTheManagerGoes) {
    StandIn daemon;
    // Two periods follow each other here: sessions are ended 2 seconds after the daemon's death,
    // and the manager, then without sessions, goes after another half second.
    ASSERT_TRUE(start(daemon.pid(), {{"PEMU_HOLDER_ABANDON_SECONDS", "2"},
                                     {"PEMU_HOLDER_IDLE_SECONDS", "0.5"}}));
    const pid_t pid = manager_pid();
    ASSERT_TRUE(ask(launch(spec("s1", {"sleep", "1000"}), daemon.pid())).ok);
    const pid_t child = child_of("s1");
    ASSERT_GT(child, 0);
    daemon.die();
    // Not before the abandon period.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(alive("s1"));
    ASSERT_TRUE(test::eventually([&] { return marker_of("s1").has_value(); }));
    // The program would have slept on, so an end by signal shows that the manager stopped it.
    EXPECT_TRUE(record::write_text(*marker_of("s1")).starts_with(R"({"reason":"signaled",)"));
    EXPECT_TRUE(gone(child));
    EXPECT_TRUE(test::eventually([&] { return gone(pid); }, 5s));
    EXPECT_FALSE(fs::exists(paths_.socket()));
    EXPECT_FALSE(fs::exists(paths_.pid_file()));
    // The child record outlasts both the session and the manager, unlike the socket and the pid
    // file.
    EXPECT_TRUE(fs::exists(folder_ + "/s1.child"));
}

// The numbers a counter printed, one per line; false when one is missing or
// repeated.
bool counts_on(const std::string& output, int& last) {
    // Starting from -1 makes 0 the first number expected. "0\r\n1\r\n2" gives true with last = 1,
    // because the unfinished 2 could still become 23; "0\r\n2\r\n" gives false with last = 0.
    last = -1;
    std::size_t at = 0;
    while (true) {
        const auto end = output.find("\r\n", at);
        if (end == std::string::npos) return true;
        int value = 0;
        const auto line = output.substr(at, end - at);
        auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
        // The number has to fill the whole line: "12x" parses as 12 but stops short of the end and
        // is refused, as is an empty line.
        if (ec != std::errc() || ptr != line.data() + line.size() || value != last + 1) return false;
        last = value;
        at = end + 2;
    }
}

TEST_F(Manager, ANewDaemonWithinTheAbandonPeriodKeepsEverySession) {
    StandIn first;
    ASSERT_TRUE(start(first.pid(), {{"PEMU_HOLDER_ABANDON_SECONDS", "2"}}));
    ASSERT_TRUE(ask(launch(spec("c1", {"sh", "-c", "i=0; while :; do echo $i; i=$((i+1)); sleep 0.1; done"}),
                           first.pid()))
                    .ok);
    int last = -1;
    ASSERT_TRUE(test::eventually([&] { return counts_on(output_of("c1"), last) && last >= 3; }));
    // What the dying daemon had read: the log up to its end at that moment.
    auto stat = engine::HolderClient(folder_ + "/c1.sock").stat();
    ASSERT_TRUE(stat);
    // The log is read after the offset was taken and may have grown since. Cutting it at the
    // offset makes this part and the resumed stream meet exactly, with no number twice.
    const std::string seen = output_of("c1").substr(0, stat->log_offset);
    first.die();
    StandIn second;
    std::this_thread::sleep_for(500ms);
    // Half a second after the first daemon's death, well inside the 2 seconds, this ping gives the
    // manager a new pid to watch.
    ASSERT_TRUE(ask(ping(second.pid())).ok);
    // Well past the abandon period of the first daemon.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(alive("c1"));
    EXPECT_FALSE(marker_of("c1"));

    // The new daemon resumes where the old one stopped: no number is
    // missing or repeated across the two.
    auto opened = engine::HolderOutputStream::open(folder_ + "/c1.sock", stat->log_offset);
    ASSERT_TRUE(opened && *opened);
    EXPECT_EQ((*opened)->start_offset(), stat->log_offset);
    std::string resumed;
    std::string run;
    // With before = 3 the count has to reach 34. At a tenth of a second or more per number that is
    // over 3 seconds of output, so the stream is shown to go on past the time when the first
    // daemon's sessions would have ended.
    const int before = last;
    ASSERT_TRUE(test::eventually([&] {
        auto offset = (*opened)->next_run_into(100ms, 1 << 20, run);
        // An empty offset means that no output came within the 100 ms; run is then not added, and
        // the next round tries again.
        if (offset && *offset) resumed += run;
        return counts_on(seen + resumed, last) && last > before + 30;
    }));
}

TEST_F(Manager, KillingTheManagerLetsTheGuardEndItsSessions) {
    ASSERT_TRUE(start(std::nullopt, {}));
    const pid_t pid = manager_pid();
    ASSERT_TRUE(ask(launch(spec("s1", {"sleep", "1000"}))).ok);
    const pid_t child = child_of("s1");
    ASSERT_GT(child, 0);
    // The guard: the manager's child running the same program.
    pid_t guard = 0;
    // The guard has to be found while the manager lives, because it is recognised by its parent's
    // pid and gets another parent once the manager is dead.
    ASSERT_TRUE(test::eventually([&] {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            int candidate = 0;
            const auto name = entry.path().filename().string();
            // Skips entries of /proc that are not processes, such as "self".
            if (std::from_chars(name.data(), name.data() + name.size(), candidate).ec != std::errc()) continue;
            auto stat = platform::ProcFs().stat(candidate);
            if (stat && stat->ppid == pid && stat->comm == "pemu-holder") guard = candidate;
        }
        return guard > 0;
    }));
    // SIGKILL cannot be caught, so the manager has no chance to end its sessions itself and the
    // child's end must come from the guard.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(test::eventually([&] { return gone(child); }, 1s));
    EXPECT_TRUE(test::eventually([&] { return gone(guard); }, 1s));
}

TEST_F(Manager, SessionsRunThroughTheManagersAgentLauncher) {
    const std::string launcher = pemu::test::binary_dir() + "/pemu-pty/pemu-test-agent-launcher";
    // The manager reaches the job runner the way the tests do.
    const Env env{{std::string(platform::jobs::runner_variable), runner},
                  {std::string(platform::jobs::folder_variable), dir_ / "jobs"}};
    ASSERT_TRUE(start(std::nullopt, env, {"--agent-launcher", launcher}));
    const pid_t pid = manager_pid();
    ASSERT_TRUE(ask(launch(spec("s1", {"sleep", "1000"}))).ok);
    ASSERT_TRUE(test::eventually([&] { return child_of("s1") > 0; }));
    const pid_t child = child_of("s1");
    // Started by the job runner for the launcher, so not the manager's child.
    auto stat = platform::ProcFs().stat(child);
    ASSERT_TRUE(stat);
    EXPECT_NE(stat->ppid, pid);
    EXPECT_EQ(stat->comm, "sleep");
    ::kill(child, SIGKILL);
    // The manager cannot wait for a process that is not its child, so this shows that the end of a
    // launched session reaches it, and the log, by another way.
    EXPECT_TRUE(test::eventually([&] { return marker_of("s1").has_value(); }));
}

// Only the manager's own user may ask it anything: a launch runs any program.
TEST(ManagerPeers, AnotherUsersRequestIsClosedWithoutAnAnswer) {
    const auto as_user = holder_test::as_ordinary_user();
    if (!as_user) {
        if (as_user.error().failure) FAIL() << as_user.error().why;
        GTEST_SKIP() << as_user.error().why;
    }
    if (test::run_shell("command -v socat >/dev/null").status != 0) FAIL() << "socat is missing: run scripts/setup";
    test::TempDir dir{"hm"};
    // The manager runs as user 65534 and needs to be able to create its folder in here.
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    const std::string folder = dir / "h";
    const engine::HolderManagerPaths paths{folder};
    // Started the way the daemon's fallback starts it: in a session of its own.
    ASSERT_EQ(test::run_shell("setsid -f " + as_user->prefix + as_user->holder + " --manager " +
                              folder + " </dev/null >/dev/null 2>&1")
                  .status,
              0);
    // The shell command returns while the manager is still starting, so its pid is taken from the
    // pid file once a whole number above 1 can be read.
    pid_t manager = 0;
    ASSERT_TRUE(test::eventually([&] {
        std::ifstream file(paths.pid_file());
        return static_cast<bool>(file >> manager) && manager > 1;
    }));

    // The test is root here, and root is not held back by the socket's file mode. The connection
    // therefore succeeds, and the refusal has to come from the manager looking at who is calling.
    auto fd = platform::stream_socket::connect(paths.socket());
    ASSERT_TRUE(fd);
    // The manager may close the connection before the request is even sent:
    // a failed send is the same refusal.
    (void)platform::stream_socket::send_all(fd->get(), R"({"version":2,"op":"ping"})" "\n");
    const auto said = holder_test::until_closed(fd->get(), 30s);
    ASSERT_TRUE(said.has_value()) << "the manager kept the connection open";
    EXPECT_EQ(*said, "");
    // Its own user is answered.
    const auto own =
        test::run_shell("printf '{\"version\":2,\"op\":\"ping\"}\\n' | " + as_user->prefix +
                        "socat -t5 - UNIX-CONNECT:" + paths.socket());
    // The same request gets a full answer, so the silence before was due to the user and not to
    // the request, and the refused connection did not stop the manager.
    EXPECT_EQ(own.out, "{\"ok\":true,\"managerPID\":" + std::to_string(manager) + "}\n");
    // This manager is neither a job of the fixture nor a child of the test, so it has to be ended
    // by hand.
    ASSERT_EQ(::kill(manager, SIGKILL), 0);
    EXPECT_TRUE(test::eventually([&] { return gone(manager); }));
}

}  // namespace
}  // namespace manager_test
}  // namespace pemu::holder
