// From asking for a bash session to its first prompt on the screen: through
// the real daemon (session.spawn over its socket, then session.read_screen
// until the prompt shows), against `tmux new-session -d` of the same bash
// until `capture-pane` shows the prompt, in the same run. Both poll every
// millisecond; the session is asked for at 80 by 24, as tmux is, which also
// starts its held program at once instead of after the wait for a first
// size.

#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "pemu/json/json.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/test/daemon.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ss = pemu::platform::stream_socket;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

double pemu_ms = 0;
double tmux_ms = 0;

// One request on a fresh connection; the answer line, empty on failure.
std::string call(const std::string& socket, const std::string& line) {
    auto fd = ss::connect(socket);
    if (!fd || !ss::send_all(fd->get(), line + "\n")) return {};
    std::string got;
    const auto deadline = steady::now() + 30s;
    char buffer[65536];
    while (got.find('\n') == std::string::npos) {
        auto n = ss::receive_before(fd->get(), buffer, deadline);
        if (!n || !*n || **n == 0) return {};
        got.append(buffer, **n);
    }
    return got.substr(0, got.find('\n'));
}

// A prompt: the last line of the screen ends in "$" or "#".
bool shows_prompt(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return !text.empty() && (text.back() == '$' || text.back() == '#');
}

std::string member_text(const std::string& line, std::string_view outer, std::string_view key) {
    auto value = pemu::json::parse(line);
    if (!value) return {};
    const pemu::json::Value* ok = value->find(outer);
    const pemu::json::Value* inner = ok != nullptr ? ok->find(key) : nullptr;
    const std::string* text = inner != nullptr ? inner->if_string() : nullptr;
    return text != nullptr ? *text : std::string();
}

void BM_SpawnToPrompt_Pemu(benchmark::State& state) {
    pemu::test::TempDir root{"pemu-bench-spawn"};
    const fs::path home = root.path() / "home";
    const fs::path support = root.path() / "as";
    fs::create_directories(home);
    pemu::test::DaemonRun::Options options;
    options.env["SHELL"] = "/bin/bash";
    auto run = std::make_unique<pemu::test::DaemonRun>(
        pemu::test::binary_dir() + "/bin/pemutald-svc", home, support, options);
    if (!run->wait_serving()) {
        state.SkipWithError("the daemon did not start");
        return;
    }
    const std::string socket = (support / "daemon.sock").string();
    double total = 0;
    int id = 0;
    for (auto _ : state) {
        const auto start = steady::now();
        const std::string answer = call(socket, "{\"id\":" + std::to_string(++id) +
                                                    R"(,"method":"session.spawn","params":{"kind":"shell","cwd":"/","initialCols":80,"initialRows":24}})");
        const std::string session = member_text(answer, "ok", "id");
        if (session.empty()) {
            state.SkipWithError("spawn failed");
            break;
        }
        for (;;) {
            const std::string read = call(
                socket, "{\"id\":" + std::to_string(++id) +
                            R"(,"method":"session.read_screen","params":{"sessionID":")" + session + "\"}}");
            if (shows_prompt(member_text(read, "ok", "text"))) break;
            if (steady::now() - start > 30s) {
                state.SkipWithError("no prompt");
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        total += std::chrono::duration<double, std::milli>(steady::now() - start).count();
    }
    pemu_ms = state.iterations() ? total / static_cast<double>(state.iterations()) : 0;
    state.counters["ms"] = pemu_ms;
    run.reset();
    // The sessions' holders outlive the daemon by design; end them here.
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(support / "holders", ec)) {
        if (entry.path().extension() != ".pid") continue;
        std::ifstream in(entry.path());
        long pid = 0;
        if (in >> pid && pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

void BM_SpawnToPrompt_Tmux(benchmark::State& state) {
    pemu::test::TempDir root{"pemu-bench-spawn-tmux"};
    const fs::path home = root.path() / "home";
    fs::create_directories(home);
    const std::string out = root / "pane";
    double total = 0;
    int server = 0;
    for (auto _ : state) {
        // A server of its own each time: one that was just killed may still
        // hold its socket.
        const std::string tmux =
            "tmux -S '" + (root / ("tmux-" + std::to_string(++server) + ".sock")) + "' -f /dev/null";
        const auto start = steady::now();
        const std::string started = "HOME='" + home.string() + "' " + tmux +
                                    " new-session -d -x 80 -y 24 '/bin/bash -l'";
        if (std::system(started.c_str()) != 0) {
            state.SkipWithError("tmux did not start");
            break;
        }
        for (;;) {
            std::string pane;
            if (std::system((tmux + " capture-pane -p > '" + out + "' 2>/dev/null").c_str()) == 0) {
                std::ifstream in(out);
                std::ostringstream text;
                text << in.rdbuf();
                pane = text.str();
            }
            if (shows_prompt(pane)) break;
            if (steady::now() - start > 30s) {
                state.SkipWithError("no prompt");
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        total += std::chrono::duration<double, std::milli>(steady::now() - start).count();
        (void)std::system((tmux + " kill-server 2>/dev/null").c_str());
    }
    tmux_ms = state.iterations() ? total / static_cast<double>(state.iterations()) : 0;
    state.counters["ms"] = tmux_ms;
}

BENCHMARK(BM_SpawnToPrompt_Pemu)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SpawnToPrompt_Tmux)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (pemu_ms > 0 && tmux_ms > 0) {
        std::printf("spawn to first prompt: pemu %.1f ms, tmux %.1f ms, pemu/tmux %.2fx\n", pemu_ms,
                    tmux_ms, pemu_ms / tmux_ms);
    }
    return 0;
}
