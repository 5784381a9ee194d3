// The real daemon binary in a temporary home: its start-up lines, its
// folders and lock, the single instance, the manifest and state-file
// failures, the socket it binds and the accept loop's back-off.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "control/control_fixture.hpp"
#include "pemu/engine/daemon/startup.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/daemon.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::daemon {
namespace daemon_start_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pemu::test::DaemonRun;
using pemu::test::file_bytes;
using pemu::test::mode_of;
using pemu::test::write_file;

const std::string daemon_program = pemu::test::binary_dir() + "/bin/pemutald-svc";

class Daemon : public ::testing::Test {
protected:
    pemu::test::TempDir root{"pemu-d"};
    fs::path home = root.path() / "home";
    fs::path support = root.path() / "as";
    std::string socket = (support / "daemon.sock").string();

    void SetUp() override { fs::create_directories(home); }

    std::unique_ptr<DaemonRun> start(DaemonRun::Options options = {},
                                     const std::string& program = daemon_program) {
        return std::make_unique<DaemonRun>(program, home, support, std::move(options));
    }

    static DaemonRun::Options with_env(const std::string& name, std::optional<std::string> value) {
        DaemonRun::Options options;
        options.env[name] = std::move(value);
        return options;
    }

    static std::vector<std::string> lines_with(const DaemonRun& run, std::string_view text) {
        std::vector<std::string> out;
        for (auto& line : run.lines()) {
            if (line.find(text) != std::string::npos) out.push_back(line);
        }
        return out;
    }

    bool answers_hello() const {
        control::test::Client client(socket);
        const auto answer = client.call(R"({"id":7,"method":"hello"})");
        return control::test::answer_id(answer) == 7 && control::test::member(answer, "ok") != nullptr;
    }

    // The same without a word when the socket does not answer (for waits).
    bool hello_answered_quietly() const {
        auto fd = platform::stream_socket::connect(socket);
        if (!fd || !platform::stream_socket::send_all(fd->get(), "{\"id\":7,\"method\":\"hello\"}\n")) return false;
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        char buffer[4096];
        while (got.find('\n') == std::string::npos) {
            auto n = platform::stream_socket::receive_before(fd->get(), buffer, deadline);
            if (!n || !*n || **n == 0) return false;
            got.append(buffer, **n);
        }
        return got.starts_with("{\"id\":7,\"ok\":{");
    }

    // A copy of the daemon outside the build tree (an installed build), in
    // a folder with nothing beside it.
    std::string release_copy() {
        const fs::path folder = root.path() / "release";
        fs::create_directories(folder);
        fs::copy_file(daemon_program, folder / "pemutald-svc");
        return (folder / "pemutald-svc").string();
    }
};

TEST_F(Daemon, StartsInOrderWithPrivateFoldersAndServesTheSocket) {
    // An existing root that is too open is tightened too.
    fs::create_directories(support);
    ::chmod(support.c_str(), 0755);
    auto run = start();
    ASSERT_TRUE(run->wait_serving()) << run->err();
    // The sweep thread runs beside the last start-up step; with no records
    // it only says so.
    ASSERT_TRUE(run->wait_for("pemutald-svc: orphan sweep skipped (no loaded records)")) << run->err();

    // Lines of the background threads (the sweep, the pull-request monitor)
    // come in any order beside start-up's own.
    std::vector<std::string> lines;
    for (auto& line : run->lines()) {
        if (line.find("orphan sweep") == std::string::npos && line.find("owner-only in") == std::string::npos &&
            line.find("pull-request monitor") == std::string::npos) {
            lines.push_back(line);
        }
    }
    ASSERT_GE(lines.size(), 3U);
    EXPECT_EQ(lines.front(),
              "pemutald-svc: process start pid=" + std::to_string(run->pid()) + " build=pemu-engine-0.1.0");
    EXPECT_TRUE(lines[1].starts_with("pemutald-svc: file descriptor limit soft=")) << lines[1];
    EXPECT_EQ(lines_with(*run, "adopted").size(), 1U);
    EXPECT_EQ(lines_with(*run, "adopted").front(), "pemutald-svc: adopted 0 live holder session(s): []");
    EXPECT_EQ(lines.back(), "pemutald-svc: serving " + socket);
    for (const auto& line : lines) EXPECT_TRUE(line.starts_with("pemutald-svc: ")) << line;

    for (const char* folder : {"", "logs", "holders", "inject", "bin", "manifests/overrides", "remote-bindings"}) {
        EXPECT_EQ(mode_of(support / folder) & 07777, 0700U) << folder;
    }
    EXPECT_EQ(mode_of(support / "daemon.lock") & 07777, 0600U);
    EXPECT_EQ(mode_of(socket) & 0777, 0600U);
    EXPECT_TRUE(answers_hello());

    // From a shell, the way a user tries it.
    const auto shell = pemu::test::run_shell(
        "printf '{\"id\":1,\"method\":\"hello\"}\\n{\"id\":2,\"method\":\"session.list\"}\\n' | "
        "socat -t5 - UNIX-CONNECT:" + socket);
    EXPECT_TRUE(shell.out.starts_with("{\"id\":1,\"ok\":{")) << shell.out;
    EXPECT_NE(shell.out.find("\n{\"id\":2,\"ok\":{"), std::string::npos) << shell.out;
    EXPECT_NE(shell.out.find("\"pid\":" + std::to_string(run->pid()) + ","), std::string::npos) << shell.out;
}

TEST_F(Daemon, ClosedStandardDescriptorsAreReopenedOnTheNullDevice) {
    // Started with all three closed, the daemon's own files must not take
    // their numbers, or its lines would land in them.
    const auto started = pemu::test::run_shell(
        "HOME=" + home.string() + " PEMUTAL_APP_SUPPORT=" + support.string() + " PEMU_TELEMETRY=off setsid " +
        daemon_program + " 0<&- 1>&- 2>&- & echo $!");
    const pid_t pid = std::stoi(started.out);
    EXPECT_TRUE(pemu::test::eventually([&] { return hello_answered_quietly(); }, 60s));
    for (const char* fd : {"0", "1", "2"}) {
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + fd), "/dev/null") << fd;
    }
    EXPECT_EQ(file_bytes(support / "daemon.lock"), "");
    ::kill(pid, SIGKILL);
}

TEST_F(Daemon, SecondDaemonLeavesEverythingToTheFirst) {
    fs::create_directories(support);
    write_file(support / "state.json", R"({"sessions":[]})");
    auto first = start();
    ASSERT_TRUE(first->wait_serving()) << first->err();
    // The first daemon marks the file once: its shells joined the layout.
    EXPECT_EQ(file_bytes(support / "state.json"), R"({"sessions":[],"workspacePaneShells":1})");
    const auto state_time = fs::last_write_time(support / "state.json");
    struct stat socket_before{};
    ASSERT_EQ(::stat(socket.c_str(), &socket_before), 0);

    auto second = start();
    EXPECT_EQ(second->wait_exit(), another_daemon_serves);
    EXPECT_EQ(lines_with(*second, "lock").size(), 1U);
    EXPECT_EQ(second->lines().back(), "pemutald-svc: another daemon owns the lock \u2014 exiting");
    EXPECT_TRUE(lines_with(*second, "serving").empty());

    struct stat socket_after{};
    ASSERT_EQ(::stat(socket.c_str(), &socket_after), 0);
    EXPECT_EQ(socket_after.st_ino, socket_before.st_ino);
    EXPECT_EQ(file_bytes(support / "state.json"), R"({"sessions":[],"workspacePaneShells":1})");
    EXPECT_EQ(fs::last_write_time(support / "state.json"), state_time);
    EXPECT_TRUE(answers_hello());
    EXPECT_NE(pemu::test::run_shell("flock -n " + (support / "daemon.lock").string() + " true").status, 0);
}

TEST_F(Daemon, RestartAfterKillReusesTheLockFileAndServes) {
    auto first = start();
    ASSERT_TRUE(first->wait_serving()) << first->err();
    struct stat lock_before{};
    ASSERT_EQ(::stat((support / "daemon.lock").c_str(), &lock_before), 0);
    first->kill_hard();

    // The socket file of the dead daemon is still there, with no listener.
    ASSERT_TRUE(fs::exists(socket));
    auto second = start();
    ASSERT_TRUE(second->wait_serving()) << second->err();
    struct stat lock_after{};
    ASSERT_EQ(::stat((support / "daemon.lock").c_str(), &lock_after), 0);
    EXPECT_EQ(lock_after.st_ino, lock_before.st_ino);
    EXPECT_TRUE(answers_hello());
}

TEST_F(Daemon, ForeignListenerOnTheSocketEndsStartUpWithItsStatus) {
    fs::create_directories(support);
    auto foreign = platform::stream_socket::listen_owner_only(socket);
    ASSERT_TRUE(foreign);
    auto run = start();
    EXPECT_EQ(run->wait_exit(), another_daemon_serves);
    EXPECT_EQ(run->lines().back(), "pemutald-svc: bind: something is already serving " + socket);
}

// A process that holds the lock `for_seconds` and then ends, as a killed
// daemon holds it while the system tears it down.
pid_t hold_lock(const fs::path& lock, int for_seconds) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        ::sleep(static_cast<unsigned>(for_seconds));
        ::_exit(0);
    }
    return pid;
}

TEST_F(Daemon, LockOfAnEndingProcessIsWaitedForAndALastingOneRefused) {
    fs::create_directories(support);
    const fs::path lock = support / "daemon.lock";
    const pid_t brief = hold_lock(lock, 2);
    ASSERT_TRUE(pemu::test::eventually(
        [&] { return pemu::test::run_shell("flock -n " + lock.string() + " true").status != 0; }, 10s));
    auto taker = start();
    ASSERT_TRUE(taker->wait_serving()) << taker->err();
    EXPECT_TRUE(lines_with(*taker, "another daemon").empty()) << taker->err();
    ::waitpid(brief, nullptr, 0);
    taker->stop();

    // Nothing serves, and the lock stays held past the wait: the start gives
    // up with the status that says another daemon has it.
    const pid_t lasting = hold_lock(lock, 30);
    ASSERT_TRUE(pemu::test::eventually(
        [&] { return pemu::test::run_shell("flock -n " + lock.string() + " true").status != 0; }, 10s));
    auto refused = start();
    EXPECT_EQ(refused->wait_exit(), another_daemon_serves);
    EXPECT_EQ(refused->lines().back(), "pemutald-svc: another daemon owns the lock \u2014 exiting");
    ::kill(lasting, SIGKILL);
    ::waitpid(lasting, nullptr, 0);
}

// Under a low descriptor limit every start either gives a session that
// runs or is refused, before an id, with a message that names the limit;
// the daemon keeps answering.
TEST_F(Daemon, StartsUnderALowDescriptorLimitRunOrAreRefused) {
    DaemonRun::Options options;
    options.args = {"--nofile=320:320", daemon_program};
    auto run = start(std::move(options), "/usr/bin/prlimit");
    ASSERT_TRUE(run->wait_serving()) << run->err();
    control::test::Client client(socket);
    (void)client.call(R"({"id":1,"method":"hello"})");
    std::vector<std::string> started;
    std::size_t refused = 0;
    for (int i = 0; i < 60 && refused < 3; ++i) {
        const json::Value answer = client.call(R"({"id":2,"method":"session.spawn","params":{"kind":"shell","cwd":")" +
                                               home.string() + R"(","initialCols":80,"initialRows":24}})");
        if (const json::Value* ok = control::test::member(answer, "ok")) {
            const json::Value* id = control::test::member(*ok, "id");
            ASSERT_NE(id, nullptr);
            started.push_back(id->as_string());
            continue;
        }
        ++refused;
        EXPECT_EQ(control::test::error_code(answer), "busy");
        EXPECT_NE(control::test::error_message(answer).find("file descriptors open"), std::string::npos)
            << control::test::error_message(answer);
    }
    EXPECT_EQ(refused, 3U);
    EXPECT_FALSE(started.empty());
    // Every session that was started runs.
    auto idle = [&] {
        const json::Value got = client.call(R"({"id":3,"method":"session.list"})");
        const json::Value* ok = control::test::member(got, "ok");
        const json::Value* sessions = ok ? control::test::member(*ok, "sessions") : nullptr;
        if (sessions == nullptr || sessions->if_array() == nullptr) return false;
        std::size_t running = 0;
        for (const json::Value& record : sessions->as_array()) {
            const json::Value* status = control::test::member(record, "status");
            if (status != nullptr && control::test::member(*status, "idle") != nullptr) ++running;
        }
        return running == started.size() && sessions->as_array().size() == started.size();
    };
    EXPECT_TRUE(pemu::test::eventually(idle, 60s))
        << json::to_text(client.call(R"({"id":4,"method":"session.list"})"));
    EXPECT_TRUE(answers_hello());
}

TEST_F(Daemon, ManifestFolderChoice) {
    // A file named by the variable is passed over for the folder beside the program.
    write_file(root.path() / "not-a-folder", "");
    const std::string named = (root.path() / "not-a-folder").string();
    auto fallback = start(with_env("PEMU_MANIFESTS_DIR", named));
    ASSERT_TRUE(fallback->wait_serving()) << fallback->err();
    EXPECT_EQ(lines_with(*fallback, "PEMU_MANIFESTS_DIR"),
              std::vector<std::string>{"pemutald-svc: PEMU_MANIFESTS_DIR=" + named +
                                       " is not a directory; using the built-in catalog"});
    fallback->stop();

    // An installed copy with no manifests anywhere refuses to start.
    const std::string release = release_copy();
    auto bare = start(with_env("PEMU_MANIFESTS_DIR", std::nullopt), release);
    EXPECT_EQ(bare->wait_exit(), 1);
    EXPECT_EQ(bare->lines().back(), "pemutald-svc: no agent manifests found \u2014 refusing to start");

    // The same copy serves with a manifest folder named.
    auto named_folder =
        start(with_env("PEMU_MANIFESTS_DIR", pemu::test::binary_dir() + "/bin/manifests"), release);
    EXPECT_TRUE(named_folder->wait_serving()) << named_folder->err();
}

TEST_F(Daemon, ADevelopmentCopyReadsTheManifestsOfTheSourceItsBuildTreeNames) {
    // A build tree of its own, whose cache names a source folder that is not
    // the one this daemon was built from.
    const fs::path tree = root.path() / "tree";
    const fs::path source = root.path() / "source";
    fs::create_directories(tree / "CMakeFiles");
    fs::create_directories(tree / "bin");
    fs::create_directories(source / "pemu-engine");
    write_file(tree / "CMakeCache.txt",
               "# This is the CMakeCache file.\nCMAKE_HOME_DIRECTORY:INTERNAL=" + source.string() + "\n");
    const fs::path copy = tree / "bin/pemutald-svc";
    fs::copy_file(daemon_program, copy);

    // That source holds no manifests yet, and the real source tree's are not
    // taken in their place.
    auto bare = start(with_env("PEMU_MANIFESTS_DIR", std::nullopt), copy.string());
    EXPECT_EQ(bare->wait_exit(), 1);
    EXPECT_EQ(bare->lines().back(), "pemutald-svc: no agent manifests found \u2014 refusing to start");

    fs::copy(pemu::test::source_dir() + "/pemu-engine/manifests", source / "pemu-engine/manifests",
             fs::copy_options::recursive);
    auto served = start(with_env("PEMU_MANIFESTS_DIR", std::nullopt), copy.string());
    EXPECT_TRUE(served->wait_serving()) << served->err();
}

TEST_F(Daemon, CorruptStateIsSetAsideAndTheSweepIsTold) {
    fs::create_directories(support);
    write_file(support / "state.json", "{\"sessions\": [");
    auto run = start();
    ASSERT_TRUE(run->wait_serving()) << run->err();
    const auto load = lines_with(*run, "state load:");
    ASSERT_EQ(load.size(), 1U);
    EXPECT_TRUE(load.front().starts_with("pemutald-svc: state load: state file did not parse (")) << load.front();
    EXPECT_TRUE(load.front().ends_with("); quarantined at " + (support / "state.json.corrupt").string()));
    EXPECT_EQ(file_bytes(support / "state.json.corrupt"), "{\"sessions\": [");
    EXPECT_TRUE(run->wait_for("pemutald-svc: orphan sweep skipped (no loaded records)"));
}

TEST_F(Daemon, UnreadableStateIsTriedSixTimesThenStartUpStops) {
    // Unreadable even for root: a folder where the file should be.
    fs::create_directories(support / "state.json");
    auto run = start();
    EXPECT_EQ(run->wait_exit(), 1);
    EXPECT_EQ(lines_with(*run, "; retrying").size(), 5U) << run->err();
    const auto last = run->lines().back();
    EXPECT_TRUE(last.starts_with("pemutald-svc: state load: ")) << last;
    EXPECT_TRUE(last.ends_with("; refusing to start over unread state")) << last;
    EXPECT_TRUE(lines_with(*run, "serving").empty());
    EXPECT_TRUE(fs::is_directory(support / "state.json"));
}

TEST_F(Daemon, FilesItCannotPrepareEndStartUpWithStatusOne) {
    // The root is a file: no folder can be made in it.
    write_file(support, "");
    auto no_folder = start();
    EXPECT_EQ(no_folder->wait_exit(), 1);
    const auto folder_line = no_folder->lines().back();
    EXPECT_TRUE(folder_line.starts_with("pemutald-svc: cannot create " + support.string() + ": ")) << folder_line;
    fs::remove(support);

    // The lock file is a folder: it cannot be opened.
    fs::create_directories(support / "daemon.lock");
    auto no_lock = start();
    EXPECT_EQ(no_lock->wait_exit(), 1);
    EXPECT_EQ(no_lock->lines().back(),
              "pemutald-svc: cannot open " + (support / "daemon.lock").string() + ": Is a directory (os error 21)");
    EXPECT_FALSE(fs::exists(socket));
}

// The names of a process's threads, as the kernel keeps them.
std::set<std::string> thread_names(pid_t pid) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::string name = file_bytes(task.path() / "comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        names.insert(name);
    }
    return names;
}

TEST_F(Daemon, AcceptBacksOffWhileDescriptorsAreExhaustedAndResumes) {
    auto run = start();
    ASSERT_TRUE(run->wait_serving()) << run->err();
    // One connection served first. The accept that is waiting when the limit
    // drops took its descriptor number before, so it succeeds and its
    // connection thread starts with no descriptor to spare. UBSan checks a
    // dynamic type it has not seen by copying the vtable through a pipe, and
    // with no descriptor for the pipe it calls the object invalid; a served
    // connection has shown it every type that thread uses.
    ASSERT_TRUE(hello_answered_quietly());
    // The one-shot sweeps and that connection hold descriptors while their
    // threads run; they must be closed before the free ones are counted.
    ASSERT_TRUE(pemu::test::eventually([&] {
        const auto names = thread_names(run->pid());
        return !names.contains("pemu-orphan-swe") && !names.contains("pemu-frozen-orp") &&
               !names.contains("pemutald-connec");
    }));
    // The schedule threads read the schedule store once when they start;
    // wait until both reads are over (the store is there and no descriptor
    // points into it, twice in a row).
    int quiet_reads = 0;
    ASSERT_TRUE(pemu::test::eventually([&] {
        bool reading = !fs::exists(support / "schedules-v1.sqlite");
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(run->pid()) + "/fd", ec)) {
            const auto target = fs::read_symlink(entry.path(), ec);
            if (target.string().find("schedules-v1") != std::string::npos) reading = true;
        }
        quiet_reads = reading ? 0 : quiet_reads + 1;
        return quiet_reads >= 2;
    }));
    // No connection yet, so no descriptor is about to be freed. A soft limit
    // at the lowest free descriptor number makes the next accept fail.
    std::set<int> open;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(run->pid()) + "/fd")) {
        open.insert(std::stoi(entry.path().filename().string()));
    }
    int lowest_free = 0;
    while (open.contains(lowest_free)) ++lowest_free;
    const auto set_limit = [&](const std::string& limit) {
        return pemu::test::run_shell("prlimit --pid " + std::to_string(run->pid()) + " --nofile=" + limit + ":")
            .status;
    };
    ASSERT_EQ(set_limit(std::to_string(lowest_free)), 0);

    auto waiting = platform::stream_socket::connect(socket);
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(run->wait_for("retrying in 100ms")) << run->err();
    const auto failures = lines_with(*run, "pemutald-svc: accept: ");
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures.front(), "pemutald-svc: accept: Too many open files (os error 24); retrying in 100ms");
    // Every failure is printed: the loop keeps trying while it waits.
    EXPECT_TRUE(pemu::test::eventually([&] { return lines_with(*run, "pemutald-svc: accept: ").size() >= 3; }));

    // Descriptors to spare again: the daemon serves. (The connection that
    // waited may be taken while the limit is still being raised, and then
    // closed for want of a second descriptor; the client sees it end.)
    ASSERT_EQ(set_limit("4096"), 0);
    EXPECT_TRUE(pemu::test::eventually([&] { return hello_answered_quietly(); }, 30s));
}

}  // namespace
}  // namespace daemon_start_test
}  // namespace pemu::engine::daemon
