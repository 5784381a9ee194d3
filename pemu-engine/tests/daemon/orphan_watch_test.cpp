// The orphan watch over a real control server in a child probe: the probe
// leaves with status 0 and its one line once nothing needs it, with
// state.json written first, and stays while something does.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "control/control_fixture.hpp"
#include "pemu/engine/control/accept_loop.hpp"
#include "pemu/engine/control/server.hpp"
#include "pemu/json/json.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One row of the table: how the probe is set up and whether it must leave. The name becomes the
// test's suffix, so it may hold only letters, digits and underscores.
struct Case {
    const char* name;
    bool strict;
    bool live_session;
    bool client;
    bool leaves;
};

// The probe: a control server of its own, serving its socket, whose exit
// ends the probe, with the watch at a 1 s limit and a 100 ms interval.
[[noreturn]] void run_probe(const fs::path& root, const Case& c) {
    const fs::path err = root / "stderr";
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The copy on descriptor 2 lacks the close-on-exec flag and sends the probe's errors to a file
    // the parent reads afterwards. Each setup failure from here on has its own exit status, 89 to
    // 94, which tells the failed step apart from the expected 0.
    if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(90);
    const std::string catalog = pemu::test::source_dir() + "/pemu-engine/manifests";
    auto loaded = detect::ManifestEngine::load_dirs(std::span<const std::string>(&catalog, 1));
    if (!loaded) ::_exit(89);
    auto registry =
        make_registry((root / "state.json").string(),
                      std::make_shared<const detect::ManifestEngine>(std::move(loaded->engine)));
    auto built = ControlServer::create(registry, root / "daemon.sock");
    if (!built) ::_exit(91);
    (*built)->with_logs_dir(root / "logs").with_process_exit([](int status) {
        // _exit does not flush stdio buffers, so output still held there would be lost without
        // this.
        std::fflush(nullptr);
        ::_exit(status);
    });
    SharedServer server(std::move(*built));
    auto listener = server->bind();
    if (!listener) ::_exit(92);
    // Static storage lets the detached thread's lambda use the listener without capturing it.
    static platform::UniqueFd kept;
    kept = std::move(*listener);
    std::thread([server] { run_accept_loop(server, kept); }).detach();
    if (c.live_session) {
        // The sleep of 6 s outlasts the parent's 4 s wait, so the session does not end by itself
        // while the probe is being watched.
        const auto spawned = server->dispatch(
            "session.spawn",
            *json::parse(R"({"kind":"generic","cwd":"/","argv":["/bin/sleep","6"]})"));
        if (!spawned) {
            std::fprintf(stderr, "spawn: %s\n", spawned.error().message.c_str());
            std::fflush(nullptr);
            ::_exit(93);
        }
    }
    // Declared outside the branch so that the connection stays open while the probe pauses below.
    std::optional<test::Client> client;
    if (c.client) {
        client.emplace(server->socket_path().string());
        client->send_line(R"({"id":1,"method":"session.list"})");
        // A reply shows that the server has taken the connection before the watch starts.
        if (!client->read_line()) ::_exit(94);
    }
    // Started last, so that the session or client of the case already exists when the watch
    // begins.
    ControlServer::spawn_orphan_watch(server, 1s, 100ms, c.strict);
    for (;;) ::pause();
}

class OrphanWatch : public ::testing::TestWithParam<Case> {};

TEST_P(OrphanWatch, LeavesOnlyWhenNothingNeedsTheEngine) {
    const Case& c = GetParam();
    pemu::test::TempDir root{"pemu-orphan"};
    const pid_t probe = ::fork();
    ASSERT_GE(probe, 0);
    // run_probe never returns, so the child cannot go on into the parent's checks or the remaining
    // tests.
    if (probe == 0) run_probe(root.path(), c);

    int status = 0;
    pid_t ended = 0;
    const auto start = std::chrono::steady_clock::now();
    // 4 s leaves ample room beyond the 1 s limit and 100 ms interval, so a probe still running at
    // the end counts as staying.
    while (ended == 0 && std::chrono::steady_clock::now() - start < 4s) {
        std::this_thread::sleep_for(20ms);
        // WNOHANG gives 0 while the probe runs and its pid once it has ended.
        ended = ::waitpid(probe, &status, WNOHANG);
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    // A probe that stayed is killed and reaped here; `ended` keeps its 0, which the checks below
    // rely on.
    if (ended == 0) {
        ::kill(probe, SIGKILL);
        ::waitpid(probe, &status, 0);
    }
    std::ifstream in(root.path() / "stderr");
    const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string line = "pemutald-svc: no session or client for 1s; exiting\n";
    if (c.leaves) {
        ASSERT_EQ(ended, probe) << "the probe stayed; its errors: " << err;
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << err;
        EXPECT_NE(err.find(line), std::string::npos) << err;
        EXPECT_GE(waited, 1s);
        EXPECT_TRUE(fs::exists(root.path() / "state.json"));
        EXPECT_FALSE(fs::exists(root.path() / "daemon.sock"));
    } else {
        EXPECT_EQ(ended, 0) << "exit status " << status << "; its errors: " << err;
        EXPECT_EQ(err.find("no session or client"), std::string::npos) << err;
    }
}

// The two rows with a live session differ only in `strict`: without it the probe leaves although
// the session still runs, with it the probe stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, OrphanWatch,
    ::testing::Values(Case{"nothing", false, false, false, true},
                      Case{"only_connections_count_unless_strict", false, true, false, true},
                      Case{"strict_nothing", true, false, false, true},
                      Case{"strict_live_session", true, true, false, false},
                      Case{"connected_client", false, false, true, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace pemu::engine::control
