// The holder launcher: its pure rules one by one, the launch lock, and the
// manager started for real through holder-probe (a process of its own, as
// the job-road flag is process-wide) with the real job runner and a test
// manager program standing in for the holder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pemu/engine/holder/launcher.hpp"
#include "pemu/engine/holder/paths.hpp"
#include "pemu/platform/procfs.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/environment.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/processes.hpp"
#include "pemu/test/temp_dir.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "scripted_peer.hpp"

namespace pemu::engine {
namespace {

namespace fs = std::filesystem;
namespace detail = launcher_detail;
using test::TempDir;

const std::string bin = pemu::test::binary_dir();
const std::string probe = bin + "/pemu-engine/probe/holder-probe";
const std::string test_manager = bin + "/pemu-engine/probe/holder-test-manager";
const std::string runner = bin + "/pemu-platform/jobrunner/pemu-launchctl";

// ---------------------------------------------------------------------------
// Pure rules.

TEST(HolderLauncherRules, BundleExecutableName) {
    struct Case {
        std::string plist;
        std::optional<std::string> name;
    };
    const std::string key = "<key>CFBundleExecutable</key>";
    const Case cases[] = {
        {key + "\n\t<string> Pemutal </string>", "Pemutal"},
        {"<dict>" + key + "<string>App</string><key>X</key></dict>", "App"},
        {key + "<string>a/b</string>", std::nullopt},
        {key + "<string>..</string>", std::nullopt},
        {key + "<string>.</string>", std::nullopt},
        {key + "<string>  </string>", std::nullopt},
        {key + "<integer>1</integer>", std::nullopt},
        {"<key>Other</key><string>App</string>", std::nullopt},
        // Without a closing tag the rest of the text is the name.
        {key + "<string>Tail", "Tail"},
        // The first key's value, up to the next occurrence of the key.
        {key + key + "<string>Second</string>", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(bundle_executable_name(c.plist), c.name) << c.plist;
}

TEST(HolderLauncherRules, LabelNumbersAndLabels) {
    EXPECT_EQ(detail::label_number("1a2b"), 0x1a2bU);
    EXPECT_EQ(detail::label_number("+ff"), 0xffU);
    EXPECT_EQ(detail::label_number("ffffffffffffffff"), 0xffffffffffffffffU);
    EXPECT_EQ(detail::label_number("10000000000000000"), 0U);
    EXPECT_EQ(detail::label_number("xyz"), 0U);
    EXPECT_EQ(detail::label_number(""), 0U);
    EXPECT_EQ(detail::label_number("-1"), 0U);
    EXPECT_EQ(detail::label(0x1a2b), "dev.pemutal.holders.1a2b");
    EXPECT_EQ(detail::label(0), "dev.pemutal.holders.0");
}

TEST(HolderLauncherRules, BackoffDoublesFrom200MicrosecondsUpTo20Milliseconds) {
    using std::chrono::microseconds;
    const microseconds expected[] = {microseconds(200),  microseconds(400),  microseconds(800),
                                     microseconds(1600), microseconds(3200), microseconds(6400),
                                     microseconds(12800), microseconds(20000), microseconds(20000)};
    for (unsigned i = 0; i < std::size(expected); ++i) EXPECT_EQ(detail::backoff_sleep(i), expected[i]);
    microseconds total{0};
    for (unsigned i = 0; i < detail::backoff_attempts; ++i) total += detail::backoff_sleep(i);
    // 25.4 ms for the first seven, then 243 sleeps of 20 ms.
    EXPECT_EQ(total, microseconds(25'400 + 243 * 20'000));
}

TEST(HolderLauncherRules, FingerprintIsSizeAndModificationTime) {
    TempDir dir;
    test::write_file(dir / "holder", "12345", 0755);
    const timespec times[2] = {{1'700'000'000, 5}, {1'700'000'001, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "holder").c_str(), times, 0), 0);
    EXPECT_EQ(detail::fingerprint(dir / "holder"), "5 1700000001 123456789");
    // Links are followed.
    fs::create_symlink(dir / "holder", dir / "link");
    EXPECT_EQ(detail::fingerprint(dir / "link"), "5 1700000001 123456789");
    EXPECT_EQ(detail::fingerprint(dir / "missing"), std::nullopt);
}

// An application bundle's layout: Contents/Resources/bin/daemon, the
// launcher in Contents/MacOS.
struct Bundle {
    TempDir dir;
    std::string contents = dir / "App.app/Contents";
    std::string daemon = contents + "/Resources/bin/pemutald-svc";
    Bundle(const std::string& executable_name, mode_t mode) {
        fs::create_directories(contents + "/Resources/bin");
        fs::create_directories(contents + "/MacOS");
        test::write_file(contents + "/Info.plist",
                         "<dict><key>CFBundleExecutable</key><string>" + executable_name +
                             "</string></dict>");
        test::write_file(contents + "/MacOS/Pemutal", "#!/bin/sh\n", mode);
    }
};

TEST(HolderLauncherRules, AgentLauncherFromVariableOrBundle) {
    const Bundle bundle("Pemutal", 0755);
    const Bundle not_executable("Pemutal", 0644);
    const Bundle escaping("../MacOS/Pemutal", 0755);
    const std::string launcher = bundle.contents + "/MacOS/Pemutal";
    using Opt = std::optional<std::string>;
    struct Case {
        Opt variable;
        Opt program;
        Opt expected;
    };
    const Case cases[] = {
        {std::nullopt, bundle.daemon, launcher},
        {std::nullopt, not_executable.daemon, std::nullopt},
        {std::nullopt, escaping.daemon, std::nullopt},
        // Not inside Contents/Resources/bin.
        {std::nullopt, bundle.contents + "/MacOS/pemutald-svc", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
        // The variable wins and the bundle is not consulted.
        {"", bundle.daemon, std::nullopt},
        {"0", bundle.daemon, std::nullopt},
        {"/nonexistent/launcher", bundle.daemon, std::nullopt},
        {bundle.contents + "/MacOS", bundle.daemon, std::nullopt},
        {launcher, "/usr/bin/pemutald-svc", launcher},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::agent_launcher_for(c.variable, c.program), c.expected)
            << c.variable.value_or("(unset)") << " " << c.program.value_or("(none)");
    }
}


TEST(HolderLauncherRules, DefaultExecutablePath) {
    TempDir dir;
    test::write_file(dir / "holder", "#!/bin/sh\n", 0755);
    test::write_file(dir / "plain", "x", 0644);
    fs::create_directory(dir / "folder");
    // The test program's folder has no pemu-holder: the path beside it anyway.
    const std::string beside = (fs::canonical("/proc/self/exe").parent_path() / "pemu-holder").string();
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, beside},
        {dir / "holder", dir / "holder"},
        {dir / "plain", beside},
        {dir / "folder", beside},
        {dir / "missing", beside},
    };
    for (const auto& [value, expected] : cases) {
        const test::EnvVar set("PEMUTAL_HOLDER_PATH", value);
        EXPECT_EQ(HolderLauncher::default_executable_path(), expected) << value.value_or("(unset)");
    }
}

TEST(HolderLauncherRules, JobEnvironmentPassesThreeVariablesInOrder) {
    const test::EnvVar a("PEMU_TELEMETRY_ENDPOINT", "https://e");
    const test::EnvVar b("PEMU_TELEMETRY", std::nullopt);
    const test::EnvVar c("PEMU_HOLDER_IDLE_SECONDS", "");
    using Env = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(detail::job_environment(),
              (Env{{"PEMU_HOLDER_IDLE_SECONDS", ""}, {"PEMU_TELEMETRY_ENDPOINT", "https://e"}}));
}

TEST(HolderLauncherRules, ManagerArgumentsNameTheFolderAndTheEngineInADevelopmentBuild) {
    // The tests run from the build tree, a development build.
    EXPECT_EQ(detail::manager_arguments("/h"),
              (std::vector<std::string>{"--manager", "/h", "--engine-pid",
                                        std::to_string(::getpid())}));
}

// ---------------------------------------------------------------------------
// The launch lock.

TEST(LaunchLock, EachCallHoldsItsOwnDescriptorSoThreadsExcludeEachOther) {
    TempDir dir;
    const test::Umask open_umask(0);
    const std::string path = dir / "manager-v2.lock";
    std::optional<LaunchLock> first;
    {
        auto acquired = LaunchLock::acquire(path);
        ASSERT_TRUE(acquired) << acquired.error().display();
        first.emplace(std::move(*acquired));
    }
    EXPECT_EQ(test::mode_of(path), 0600U);
    std::atomic<bool> second_held{false};
    std::thread second([&] {
        auto acquired = LaunchLock::acquire(path);
        EXPECT_TRUE(acquired);
        second_held = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(second_held.load());
    first.reset();
    EXPECT_TRUE(test::eventually([&] { return second_held.load(); }));
    second.join();
}

TEST(LaunchLock, ErrorsNameTheLockFile) {
    TempDir dir;
    const std::string path = dir / "missing/manager-v2.lock";
    auto acquired = LaunchLock::acquire(path);
    ASSERT_FALSE(acquired);
    EXPECT_EQ(acquired.error().kind(), HolderError::Kind::launch);
    EXPECT_TRUE(acquired.error().message().starts_with("open " + path + ": ")) << acquired.error().message();
}

// ---------------------------------------------------------------------------
// Real managers.

// The processes whose command line holds `needle` as one argument.
using test::processes_with_argument;

// What a process has open above its standard descriptors, as link targets;
// "0", "1" and "2" give the standard ones' targets first.
std::vector<std::string> open_descriptors(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    std::vector<std::pair<int, std::string>> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::error_code ec;
        const auto target = fs::read_symlink(entry.path(), ec);
        found.emplace_back(std::stoi(entry.path().filename().string()), ec ? "?" : target.string());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> targets;
    for (auto& [fd, target] : found) targets.push_back(std::move(target));
    return targets;
}

// No descriptor of the launcher reached the manager: its standard ones and
// its one listening socket.
void expect_only_its_own_descriptors(pid_t manager, bool null_stdio) {
    // The connection of the last request may not be closed quite yet.
    test::eventually([&] { return open_descriptors(manager).size() <= 4; });
    const auto targets = open_descriptors(manager);
    ASSERT_EQ(targets.size(), 4U) << ::testing::PrintToString(targets);
    if (null_stdio) {
        for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(targets[static_cast<std::size_t>(fd)], "/dev/null");
    }
    EXPECT_TRUE(targets[3].starts_with("socket:")) << targets[3];
}

std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string shell_quoted(const std::string& text) { return "'" + text + "'"; }

// A private world for the launcher: holders folder, job folder, runner and
// holder program (a script running the test manager with flags), all named
// through the environment the probes inherit. The test process becomes a
// subreaper so that managers and job supervisors that outlive their
// launcher come back to it; at the end every manager of the folder is
// killed, every job booted out and every child collected.
class LauncherWorld : public ::testing::Test {
  protected:
    void SetUp() override {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        fs::create_directory(jobs);
        fs::permissions(jobs, fs::perms::owner_all, fs::perm_options::replace);
        set("PEMU_JOB_DIR", jobs);
        set("PEMU_LAUNCHCTL", runner);
        set("PEMUTAL_HOLDER_PATH", holder);
        set("PEMU_HOLDER_IDLE_SECONDS", "120");
        set("PEMUTAL_AGENT_LAUNCHER", "0");
        write_holder("");
    }

    void TearDown() override {
        for (const pid_t pid : processes_with_argument(holders)) ::kill(pid, SIGKILL);
        for (const auto& entry : fs::directory_iterator(jobs)) {
            const std::string name = entry.path().filename();
            // The runner keeps one "<label>.job" record per job.
            if (!name.ends_with(".job")) continue;
            test::run_shell(runner + " bootout gui/" + std::to_string(::getuid()) + "/" +
                            name.substr(0, name.size() - 4) + " 2>/dev/null");
        }
        EXPECT_TRUE(test::eventually([&] { return processes_with_argument(holders).empty(); }));
        // Collect whatever came back to this process.
        test::eventually([] {
            int status = 0;
            while (::waitpid(-1, &status, WNOHANG) > 0) {
            }
            return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
        }, std::chrono::seconds(5));
        // Put back in the reverse order of setting.
        while (!saved_.empty()) saved_.pop_back();
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    void set(const std::string& name, const std::string& value) {
        saved_.push_back(std::make_unique<test::EnvVar>(name, value));
    }

    void write_holder(const std::string& flags) {
        test::write_file(holder, "#!/bin/sh\nexec " + test_manager + " " + flags + " \"$@\"\n",
                         0755);
    }

    // A runner that logs each call's arguments to `runner_log` first.
    void log_runner_calls() {
        test::write_file(logging_runner,
                         "#!/bin/sh\necho \"$@\" >> " + shell_quoted(runner_log) + "\nexec " + runner +
                             " \"$@\"\n",
                         0755);
        set("PEMU_LAUNCHCTL", logging_runner);
    }

    std::vector<std::string> runner_calls(const std::string& verb) const {
        std::vector<std::string> calls;
        for (auto& line : lines_of(runner_log)) {
            if (line.starts_with(verb + " ")) calls.push_back(line);
        }
        return calls;
    }

    // holder-probe launch with its standard error after its output.
    test::CommandRun launch(const std::string& session, bool with_telemetry = false) {
        return test::run_shell(probe + " launch " + shell_quoted(holders) + " " + session +
                               (with_telemetry ? " --telemetry " + shell_quoted(state) : "") + " 2>&1");
    }

    std::string ping() { return test::run_shell(probe + " ping " + shell_quoted(holders)).out; }

    std::vector<std::string> starts() const { return lines_of(holders + "/test-manager.starts"); }

    // The spool lines that record `event`.
    std::vector<std::string> recorded(const std::string& event) const {
        return recorded_in(state, event);
    }
    static std::vector<std::string> recorded_in(const std::string& state_dir,
                                                const std::string& event) {
        std::vector<std::string> found;
        const std::string spool = state_dir + "/telemetry/spool";
        if (!fs::exists(spool)) return found;
        for (const auto& entry : fs::directory_iterator(spool)) {
            for (auto& line : lines_of(entry.path())) {
                if (line.find("\"k\":\"" + event + "\"") != std::string::npos) found.push_back(line);
            }
        }
        return found;
    }

    TempDir dir{"pemu-launch"};
    std::string holders = dir / "h";
    std::string jobs = dir / "jobs";
    std::string state = dir / "state";
    std::string holder = dir / "holder";
    std::string logging_runner = dir / "runner";
    std::string runner_log = dir / "runner.log";

  private:
    std::vector<std::unique_ptr<test::EnvVar>> saved_;
};

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The last line with its line feed: a launch prints the pid after any message.
std::string last_line(const std::string& text) {
    if (text.size() < 2) return text;
    const auto before = text.rfind('\n', text.size() - 2);
    return before == std::string::npos ? text : text.substr(before + 1);
}

TEST_F(LauncherWorld, JobRoadStartsOneManagerThatLaterLaunchesReuse) {
    log_runner_calls();
    const auto first = launch("s1");
    ASSERT_EQ(first.status, 0) << first.out;
    const std::string pid = first_line(first.out);
    EXPECT_EQ(first_line(ping()), pid);
    const auto second = launch("s2");
    EXPECT_EQ(second.out, pid + "\n");
    EXPECT_EQ(lines_of(holders + "/test-manager.launches"), (std::vector<std::string>{"s1", "s2"}));
    ASSERT_EQ(starts().size(), 1U);
    EXPECT_EQ(starts()[0], pid + " --manager " + holders + " --engine-pid " +
                               starts()[0].substr(starts()[0].rfind(' ') + 1));
    // One submission, of the relay under label n, which submitted the
    // manager under n + 1.
    const auto bootstraps = runner_calls("bootstrap");
    ASSERT_EQ(bootstraps.size(), 2U);
    std::string list = test::run_shell(runner + " list").out;
    std::vector<std::string> labels;
    std::size_t at = 0;
    while ((at = list.find("dev.pemutal.holders.", at)) != std::string::npos) {
        const auto end = list.find('\n', at);
        labels.push_back(list.substr(at, end - at));
        at = end;
    }
    ASSERT_EQ(labels.size(), 2U) << list;
    const auto n = detail::label_number(labels[0].substr(20));
    EXPECT_EQ(labels[1], detail::label(n + 1));
    EXPECT_NE(list.find(pid + "\t0\t" + labels[1]), std::string::npos) << list;
    expect_only_its_own_descriptors(static_cast<pid_t>(std::stol(pid)), true);
    EXPECT_FALSE(fs::exists(holders + "/launchd-unavailable"));
}

// A session holder already alive for the session is reused; a pid file of 1
// or of no number is not.
TEST_F(LauncherWorld, ALiveSessionHolderIsReusedOnlyWithAPlausiblePid) {
    ASSERT_EQ(launch("warm").status, 0);
    const std::string manager_pid = first_line(ping());
    fs::create_directories(holders);
    struct Case {
        std::string pid_file;
        std::string expected;
    };
    const Case cases[] = {{" 4242\n", "4242"}, {"1", manager_pid}, {"forty", manager_pid}};
    int index = 0;
    for (const auto& c : cases) {
        const std::string session = "live" + std::to_string(index++);
        test::write_file(holders + "/" + session + ".pid", c.pid_file);
        const std::string socket_path = holders + "/" + session + ".sock";
        // A holder that says its child lives.
        const std::string script = "import socket,os,sys\n"
                                   "s=socket.socket(socket.AF_UNIX);s.bind(sys.argv[1]);s.listen(4)\n"
                                   "print('ready',flush=True)\n"
                                   "c,_=s.accept();c.recv(65536)\n"
                                   "c.sendall(b'{\"ok\":true,\"stat\":{\"childPID\":9,\"alive\":true,\"logOffset\":0}}\\n')\n";
        test::write_file(dir / "holder.py", script);
        FILE* peer = ::popen(("python3 " + shell_quoted(dir / "holder.py") + " " + shell_quoted(socket_path)).c_str(), "r");
        ASSERT_NE(peer, nullptr);
        char ready[16] = {};
        ASSERT_NE(std::fgets(ready, sizeof ready, peer), nullptr);
        EXPECT_EQ(launch(session).out, c.expected + "\n") << c.pid_file;
        ::pclose(peer);
    }
}

// The acceptance line: the launching process group killed with signal 9,
// the manager answers on; on both roads.
TEST_F(LauncherWorld, KillingTheLaunchersProcessGroupLeavesTheManagerAnswering) {
    for (const bool job_road : {true, false}) {
        SCOPED_TRACE(job_road ? "job road" : "direct road");
        fs::remove_all(holders);
        if (!job_road) {
            test::write_file(dir / "refusing", "#!/bin/sh\nexit 1\n", 0755);
            set("PEMU_LAUNCHCTL", dir / "refusing");
        }
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::setpgid(0, 0);
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::execl(probe.c_str(), probe.c_str(), "launch", holders.c_str(), "s1",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::setpgid(child, child);
        ::close(out[1]);
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out[0]);
        ASSERT_FALSE(line.empty());
        const pid_t manager = static_cast<pid_t>(std::stol(line));
        // The manager is in no group of the launcher's.
        auto stat = platform::ProcFs().stat(manager);
        ASSERT_TRUE(stat);
        EXPECT_NE(stat->pgrp, child);
        EXPECT_NE(stat->session, ::getsid(child));
        ::killpg(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_EQ(first_line(ping()), line);
        // A later launcher reuses it.
        EXPECT_EQ(launch("s2").out, line + "\n");
        EXPECT_EQ(starts().size(), 1U);
        ::kill(manager, SIGKILL);
        ASSERT_TRUE(test::eventually([&] { return processes_with_argument(holders).empty(); }));
    }
}

TEST_F(LauncherWorld, TwoLaunchersAtOnceLeaveExactlyOneManager) {
    for (const std::string road : {"job", "direct"}) {
        SCOPED_TRACE(road);
        fs::remove_all(holders);
        if (road == "direct") {
            test::write_file(dir / "refusing", "#!/bin/sh\nexit 1\n", 0755);
            set("PEMU_LAUNCHCTL", dir / "refusing");
        }
        std::vector<test::CommandRun> runs(4);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            threads.emplace_back([&, i] { runs[i] = launch("s" + std::to_string(i)); });
        }
        for (auto& t : threads) t.join();
        const std::string pid = last_line(runs[0].out);
        for (const auto& run : runs) {
            EXPECT_EQ(run.status, 0) << run.out;
            EXPECT_EQ(last_line(run.out), pid);
        }
        EXPECT_EQ(starts().size(), 1U);
        // A manager that lost the race may still be on its way out.
        EXPECT_TRUE(test::eventually([&] { return processes_with_argument(holders).size() == 1U; }))
            << processes_with_argument(holders).size();
        EXPECT_EQ(lines_of(holders + "/test-manager.launches").size(), runs.size());
        for (const pid_t p : processes_with_argument(holders)) ::kill(p, SIGKILL);
        ASSERT_TRUE(test::eventually([&] { return processes_with_argument(holders).empty(); }));
    }
}

TEST_F(LauncherWorld, ARefusingRunnerFallsBackToTheDirectStartWithMessageAndEvent) {
    test::write_file(dir / "refusing", "#!/bin/sh\necho 'no jobs here' >&2\nexit 3\n", 0755);
    set("PEMU_LAUNCHCTL", dir / "refusing");
    const auto run = launch("s1", true);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("pemu-engine: launchd holder manager unavailable, spawning it: "
                           "launchctl bootstrap: exit status: 3 no jobs here\n"),
              std::string::npos)
        << run.out;
    const std::string pid = last_line(run.out);
    EXPECT_EQ(ping(), pid);
    const auto events = recorded("holder.manager_launchd_unavailable");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_NE(events[0].find("\"s\":\"incident\""), std::string::npos) << events[0];
    EXPECT_NE(events[0].find("\"f\":{\"io\":{\"kind\":"), std::string::npos) << events[0];
    // The manager records into the same spool, and a refusal is no verdict on
    // this build: no marker.
    ASSERT_EQ(starts().size(), 1U);
    EXPECT_NE(starts()[0].find("--telemetry-state-dir " + state), std::string::npos);
    EXPECT_FALSE(fs::exists(holders + "/launchd-unavailable"));
}

TEST_F(LauncherWorld, AJobThatEndsWithoutAnsweringIsCaughtEarlyAndReplacedByADirectStart) {
    write_holder("--exit-first");
    log_runner_calls();
    const auto run = launch("s1", true);
    ASSERT_EQ(run.status, 0) << run.out;
    const auto bootstraps = runner_calls("bootstrap");
    ASSERT_EQ(bootstraps.size(), 2U);
    // The manager's label is the second submission's.
    const auto manager_prints = runner_calls("print");
    ASSERT_FALSE(manager_prints.empty());
    const std::string manager_label =
        manager_prints[0].substr(manager_prints[0].rfind('/') + 1);
    EXPECT_NE(run.out.find("pemu-engine: launchd holder manager " + manager_label +
                           " never answered (known=true state=not_running runs=1 last_exit=0); "
                           "spawning it\n"),
              std::string::npos)
        << run.out;
    // Caught by a check at a 25th poll: all 250 would have asked ten times
    // before the last look.
    EXPECT_GE(manager_prints.size(), 2U);
    EXPECT_LT(manager_prints.size(), 10U);
    // Both jobs are gone, the job road is off for this build.
    EXPECT_EQ(runner_calls("bootout").size(), 2U);
    EXPECT_EQ(test::file_bytes(holders + "/launchd-unavailable"), *detail::fingerprint(holder));
    EXPECT_EQ(test::mode_of(holders + "/launchd-unavailable"), 0600U);
    const auto events = recorded("holder.manager_launchd_stuck");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_NE(events[0].find("\"f\":{\"known\":true,\"state\":\"not_running\",\"runs\":1,"
                             "\"last_exit\":0,\"bootout_ok\":true}"),
              std::string::npos)
        << events[0];
    ASSERT_EQ(starts().size(), 2U);
    const std::string pid = last_line(run.out);
    EXPECT_EQ(ping(), pid);
}

TEST_F(LauncherWorld, TheMarkerCountsOnlyForTheHolderBuildItNames) {
    log_runner_calls();
    fs::create_directories(holders);
    fs::permissions(holders, fs::perms::owner_all, fs::perm_options::replace);
    // A marker with the current fingerprint: straight to the direct start.
    test::write_file(holders + "/launchd-unavailable", *detail::fingerprint(holder) + "\n");
    ASSERT_EQ(launch("s1").status, 0);
    EXPECT_TRUE(runner_calls("bootstrap").empty());
    for (const pid_t p : processes_with_argument(holders)) ::kill(p, SIGKILL);
    ASSERT_TRUE(test::eventually([&] { return processes_with_argument(holders).empty(); }));

    // A rebuilt holder (another size): the job road again.
    std::ofstream(holder, std::ios::app) << "# rebuilt\n";
    ASSERT_EQ(launch("s2").status, 0);
    EXPECT_EQ(runner_calls("bootstrap").size(), 2U);
}

// ---------------------------------------------------------------------------
// In this process: the reaper, and a manager that refuses or dies mid-launch.
// A runner that refuses keeps the job-road flag of this process down.

// Standard error into a file for one scope.
class StderrCapture {
  public:
    explicit StderrCapture(const std::string& path) : path_(path) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    std::string text() const { return test::file_bytes(path_); }

  private:
    std::string path_;
    int saved_ = -1;
};

// The recorder of this test process, under a folder that lasts as long.
std::string process_telemetry() {
    static TempDir folder{"pemu-launch-telemetry"};
    pemu::telemetry::init(pemu::telemetry::ProcessKind::engine, folder.path().string());
    return pemu::telemetry::recording_state_dir().value_or("");
}

class InProcessLauncher : public LauncherWorld {
  protected:
    void SetUp() override {
        LauncherWorld::SetUp();
        test::write_file(dir / "refusing", "#!/bin/sh\nexit 1\n", 0755);
        set("PEMU_LAUNCHCTL", dir / "refusing");
        fs::create_directories(holders);
        fs::permissions(holders, fs::perms::owner_all, fs::perm_options::replace);
    }

    HolderLaunchSpec spec(const std::string& session) const {
        HolderLaunchSpec s;
        s.session_id = session;
        s.argv = {"/bin/sh"};
        return s;
    }
};

TEST_F(InProcessLauncher, TheReaperReportsOnlyAnUnexpectedEnd) {
    const std::string telemetry_dir = process_telemetry();
    ASSERT_FALSE(telemetry_dir.empty());
    const StderrCapture captured(dir / "stderr");
    const HolderManagerClient manager(HolderManagerPaths(holders).socket());

    // Ended in order (idle, asked to go): status 0, nothing said.
    ASSERT_TRUE(start_manager(holder, holders, manager));
    auto first = manager.shutdown_if_idle();
    ASSERT_TRUE(first);
    ASSERT_TRUE(test::eventually([&] { return ::kill(*first, 0) != 0; }));

    // Killed: said and recorded.
    ASSERT_TRUE(start_manager(holder, holders, manager));
    auto second = manager.ping();
    ASSERT_TRUE(second);
    ::kill(*second, SIGKILL);
    const std::string message = "pemu-engine: holder manager " + std::to_string(*second) +
                                " exited unexpectedly: signal: 9 (SIGKILL)\n";
    EXPECT_TRUE(test::eventually([&] { return captured.text().find(message) != std::string::npos; }))
        << captured.text();
    pemu::telemetry::flush(std::chrono::seconds(2));
    EXPECT_EQ(captured.text().find("holder manager " + std::to_string(*first)), std::string::npos)
        << captured.text();
    std::vector<std::string> died;
    for (const auto& line : recorded_in(telemetry_dir, "holder.manager_died")) {
        if (line.find("\"pid\":" + std::to_string(*first)) != std::string::npos) {
            ADD_FAILURE() << "an orderly end was recorded: " << line;
        }
        if (line.find("\"pid\":" + std::to_string(*second)) != std::string::npos) died.push_back(line);
    }
    ASSERT_EQ(died.size(), 1U);
    EXPECT_NE(died[0].find("\"f\":{\"pid\":" + std::to_string(*second) +
                           ",\"code\":null,\"signal\":9}"),
              std::string::npos)
        << died[0];
}

TEST_F(InProcessLauncher, AManagerThatAnswersAndRefusesGivesItsRefusal) {
    test::ScriptedPeer manager(HolderManagerPaths(holders).socket(), [&](std::size_t, test::PeerConnection& c) {
        const std::string line = c.read_line();
        if (line.find("\"op\":\"launch\"") != std::string::npos) {
            c.send("{\"ok\":false,\"error\":\"holder rejected: no room\"}\n");
        } else {
            c.send("{\"ok\":true,\"managerPID\":4321}\n");
        }
    });
    auto pid = HolderLauncher::launch(holder, HolderPaths(holders, "s1"), spec("s1"));
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error(), HolderError::rejected("no room"));
    // Nothing was started.
    EXPECT_TRUE(starts().empty());
}

TEST_F(InProcessLauncher, AManagerThatDiesMidLaunchIsReplaced) {
    const std::string socket_path = HolderManagerPaths(holders).socket();
    test::ScriptedPeer dying(socket_path, [&](std::size_t, test::PeerConnection& c) {
        const std::string line = c.read_line();
        if (line.find("\"op\":\"launch\"") != std::string::npos) {
            // Gone before it answers: no reply and no socket.
            ::unlink(socket_path.c_str());
            c.close();
            return;
        }
        c.send("{\"ok\":true,\"managerPID\":4321}\n");
    });
    auto pid = HolderLauncher::launch(holder, HolderPaths(holders, "s1"), spec("s1"));
    ASSERT_TRUE(pid) << pid.error().display();
    ASSERT_EQ(starts().size(), 1U);
    EXPECT_EQ(starts()[0].substr(0, starts()[0].find(' ')), std::to_string(*pid));
    EXPECT_EQ(lines_of(holders + "/test-manager.launches"), std::vector<std::string>{"s1"});
    // Started while this process held the launch lock and much else.
    expect_only_its_own_descriptors(*pid, true);
}

// A launch that takes the job road also sweeps finished holder jobs older
// than two minutes, and only those.
TEST_F(InProcessLauncher, TheJobRoadSweepsOldFinishedHolderJobs) {
    set("PEMU_LAUNCHCTL", runner);
    const std::string domain = "gui/" + std::to_string(::getuid());
    // Label suffix 1: created one millisecond after the epoch.
    const std::string old_label = "dev.pemutal.holders.1";
    const std::string other_label = "other.prefix.1";
    for (const auto& label : {old_label, other_label}) {
        const auto plist = test::run_shell(probe + " job-plist " + label + " -- /bin/true");
        test::write_file(dir / "old.plist", plist.out);
        ASSERT_EQ(test::run_shell(runner + " bootstrap " + domain + " " + (dir / "old.plist")).status, 0);
        ASSERT_TRUE(test::eventually([&] {
            return test::run_shell(runner + " print " + domain + "/" + label).out.find(
                       "state = not running") != std::string::npos;
        }));
    }
    auto pid = HolderLauncher::launch(holder, HolderPaths(holders, "s1"), spec("s1"));
    ASSERT_TRUE(pid) << pid.error().display();
    EXPECT_TRUE(test::eventually([&] {
        return test::run_shell(runner + " list").out.find("\t" + old_label + "\n") == std::string::npos;
    }));
    const std::string list = test::run_shell(runner + " list").out;
    EXPECT_NE(list.find("\t" + other_label + "\n"), std::string::npos) << list;
    // The two fresh jobs of this launch stay.
    EXPECT_NE(list.find(std::to_string(*pid) + "\t0\tdev.pemutal.holders."), std::string::npos) << list;
}

}  // namespace
}  // namespace pemu::engine
