// What idle shells cost: the real daemon (and the holder manager it starts)
// with 100 idle bash sessions from `session.spawn`, beside a tmux server
// with 100 idle bash windows. Prints the daemon's threads, the growth of
// the daemon's and the manager's proportional set size per session
// (smaps_rollup, from one session to all of them), their CPU time over 30 s
// of idleness, and how long a byte typed into a parked session takes to
// change its screen (p50, p99); then the daemon's size after refused huge
// requests and the holder manager's after huge output lines.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/daemon_bench.hpp"
#include "pemu/test/daemon.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pemu::bench::steady;
namespace b = pemu::bench;

// Both can be given on the command line for a quick look: count, seconds.
int session_count = 100;
std::chrono::seconds idle_span = 30s;

// Request ids for all connections of the main thread, raised before each use, so the first is 1.
// The burst clients run in their own threads and send a fixed id instead, which keeps this free of
// races.
int next_id = 0;

// One request and reply per call, so a loop over it can notice a change no sooner than the next
// round trip.
std::string screen(b::LineConnection& conn, const std::string& session) {
    return b::member_text(conn.call(b::read_screen_line(++next_id, session)), "ok", "text");
}

// A new shell at its first prompt; empty when it did not get there.
std::string spawn_shell(b::LineConnection& conn) {
    // An empty id covers a refused spawn; a shell without a prompt after 60 s also comes back as
    // empty, although its session exists by then.
    const std::string session = b::member_text(conn.call(b::spawn_line(++next_id)), "ok", "id");
    if (session.empty()) return {};
    const auto limit = steady::now() + 60s;
    while (!b::shows_prompt(screen(conn, session))) {
        if (steady::now() > limit) return {};
        std::this_thread::sleep_for(2ms);
    }
    return session;
}

// A parked session is recognised by having no thread of its own, so this counts threads by name.
// Linux keeps at most 15 characters of a thread name, and the 12 of this prefix fit.
int session_threads(pid_t daemon) {
    int found = 0;
    for (const auto& name : b::thread_names(daemon)) found += name.starts_with("pemu-session") ? 1 : 0;
    return found;
}

// Waits until every session is parked, then a little longer for the
// daemon's own settling (checkpoints, the state file).
void settle(pid_t daemon) {
    // After 60 s it goes on without an error; the thread count that run_pemu takes later shows
    // whether sessions were still active.
    const auto limit = steady::now() + 60s;
    while (session_threads(daemon) > 0 && steady::now() < limit) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(3s);
}

struct Figures {
    int threads = 0;
    long daemon_kb = 0;
    long manager_kb = 0;
    long daemon_anonymous_kb = 0;
};

// The values follow the order of the members in Figures. Three of them are of type long, so
// swapping two would still compile. A manager pid of 0 or below means it is not known, and its
// size is then 0.
Figures measure(pid_t daemon, pid_t manager) {
    return Figures{static_cast<int>(b::thread_names(daemon).size()), b::pss_kb(daemon),
                   manager > 0 ? b::pss_kb(manager) : 0, b::anonymous_kb(daemon)};
}

// The burst and manager sizes come in threes: before the load, right after it, and after a pause.
// The peak fields hold that single middle reading, not a maximum tracked during the load. The -1
// marks a thread count not yet taken.
struct PemuResult {
    Figures one;
    Figures all;
    int manager_threads = 0;
    int parked_threads = -1;
    double daemon_cpu = 0;
    double manager_cpu = 0;
    std::vector<double> wake_us;
    int sessions = 0;
    long before_burst_kb = 0;
    long peak_burst_kb = 0;
    long after_burst_kb = 0;
    long manager_before_kb = 0;
    long manager_peak_kb = 0;
    long manager_after_kb = 0;
};

// False only when the daemon or the first shell does not start. When a later shell fails, the run
// goes on with the sessions it has. The order matters: memory and idle CPU are taken first, since
// typing and the bursts disturb both.
bool run_pemu(PemuResult& out) {
    pemu::test::TempDir root{"pemu-bench-idle"};
    const fs::path home = root.path() / "home";
    const fs::path support = root.path() / "as";
    fs::create_directories(home);
    pemu::test::DaemonRun::Options options;
    options.env["SHELL"] = "/bin/bash";
    // Held by pointer so that the daemon can be ended before the holders and before the temporary
    // folder goes.
    auto run = std::make_unique<pemu::test::DaemonRun>(pemu::test::binary_dir() + "/bin/pemutald-svc", home,
                                                       support, options);
    if (!run->wait_serving()) {
        std::fprintf(stderr, "the daemon did not start:\n%s\n", run->err().c_str());
        return false;
    }
    const pid_t daemon = run->pid();
    const std::string socket = (support / "daemon.sock").string();
    b::LineConnection conn(socket);
    std::vector<std::string> sessions;
    if (auto first = spawn_shell(conn); !first.empty()) sessions.push_back(first);
    if (sessions.empty()) {
        std::fprintf(stderr, "the first shell did not start\n");
        return false;
    }
    const pid_t manager = b::pid_in(support / "holders" / "manager-v2.pid");
    settle(daemon);
    // The baseline already contains one session, so the growth from here leaves out what the
    // daemon needs just to run.
    out.one = measure(daemon, manager);
    while (static_cast<int>(sessions.size()) < session_count) {
        const std::string id = spawn_shell(conn);
        if (id.empty()) {
            std::fprintf(stderr, "shell %zu did not start\n", sessions.size() + 1);
            break;
        }
        sessions.push_back(id);
    }
    // The number actually reached, which per_session divides by, not the number asked for.
    out.sessions = static_cast<int>(sessions.size());
    settle(daemon);
    out.all = measure(daemon, manager);
    out.parked_threads = session_threads(daemon);
    out.manager_threads = manager > 0 ? static_cast<int>(b::thread_names(manager).size()) : 0;

    // The counters run from the start of each process, so idle use is the difference across the
    // sleep. No request is sent in between.
    const double daemon_cpu = b::cpu_seconds(daemon);
    const double manager_cpu = manager > 0 ? b::cpu_seconds(manager) : 0;
    std::this_thread::sleep_for(idle_span);
    out.daemon_cpu = b::cpu_seconds(daemon) - daemon_cpu;
    out.manager_cpu = manager > 0 ? b::cpu_seconds(manager) - manager_cpu : 0;

    // One byte into each parked shell, timed until its screen shows it.
    b::LineConnection reader(socket);
    // Each shell is used once, so every sample meets a session that has been left alone since it
    // was set up.
    for (const auto& id : sessions) {
        const std::string before = screen(reader, id);
        // The time covers the whole send_text exchange and at least one screen read, so it is an
        // upper bound for the wake itself.
        const auto start = steady::now();
        // Without submit the `x` just stays on the prompt line and no command runs.
        const std::string typed = conn.call("{\"id\":" + std::to_string(++next_id) +
                                            R"(,"method":"session.send_text","params":{"sessionID":")" + id +
                                            R"(","text":"x","submit":false}})");
        if (typed.find("\"ok\"") == std::string::npos) {
            std::fprintf(stderr, "send_text: %s\n", typed.c_str());
            continue;
        }
        // Polls without a pause, since a sleep would be added to the sample. A screen that has not
        // changed after 5 s still gives a sample, of about 5,000,000 us, which shows up in the
        // p99.
        while (screen(reader, id) == before) {
            if (steady::now() - start > 5s) break;
        }
        out.wake_us.push_back(std::chrono::duration<double, std::micro>(steady::now() - start).count());
    }
    // Bursts: request lines of 4 to 6 MB, over the limit and refused, from
    // four clients at once, three rounds; then the daemon's size once they
    // are gone, against its size before.
    std::this_thread::sleep_for(2s);
    out.before_burst_kb = b::pss_kb(daemon);
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> clients;
        for (int client = 0; client < 4; ++client) {
            // `client` is copied because the loop changes it while the threads run. The socket
            // path can be a reference, as the threads are joined within the round. Each client
            // waits up to 10 s for a reply before it closes its connection.
            clients.emplace_back([&socket, client] {
                b::LineConnection burst(socket);
                // Multiplying before dividing spreads the sizes evenly up to exactly 6 MiB:
                // 4,194,304, then 4,893,354, 5,592,405 and 6,291,456 bytes of padding.
                const std::size_t size = (4u << 20) + static_cast<std::size_t>(client) * (2u << 20) / 3;
                const std::string line = R"({"id":1,"method":"hello","params":{"pad":")" + std::string(size, 'x') +
                                         "\"}}\n";
                (void)burst.send(line);
                (void)burst.read_line(10s);
            });
        }
        for (auto& client : clients) client.join();
    }
    out.peak_burst_kb = b::pss_kb(daemon);
    std::this_thread::sleep_for(3s);
    out.after_burst_kb = b::pss_kb(daemon);
    // Large output lines through one shell: six lines of 5 MB, then the
    // holder manager's size once its lanes went idle, against before.
    if (manager > 0) {
        out.manager_before_kb = b::pss_kb(manager);
        // The command below contains a parenthesis followed by a quote, which would end a plain
        // raw string, hence the `j` delimiter. The doubled backslash is JSON's escape, so the
        // shell sees '\0'.
        const std::string& id = sessions.front();
        (void)conn.call("{\"id\":" + std::to_string(++next_id) +
                        R"(,"method":"session.send_text","params":{"sessionID":")" + id +
                        R"j(","text":"for i in 1 2 3 4 5 6; do head -c 5000000 /dev/zero | tr '\\0' x; echo; done; clear; echo burst-$((6*7))","submit":true}})j");
        // The typed command shows `burst-$((6*7))` on the screen, and only its result reads
        // burst-42. The search therefore cannot match the echoed command before the six lines are
        // through.
        const auto limit = steady::now() + 120s;
        while (screen(reader, id).find("burst-42") == std::string::npos && steady::now() < limit)
            std::this_thread::sleep_for(20ms);
        out.manager_peak_kb = b::pss_kb(manager);
        std::this_thread::sleep_for(4s);
        out.manager_after_kb = b::pss_kb(manager);
    }
    // The daemon goes first, then the holders in its folder, which are separate processes. Both
    // must be gone before the temporary folder is removed.
    run.reset();
    b::end_holders(support / "holders");
    return true;
}

struct TmuxResult {
    long one_kb = 0;
    long all_kb = 0;
    int threads = 0;
    double cpu = 0;
    int windows = 0;
};

// True only when every window reached its prompt; main prints no tmux figures otherwise. The
// server is killed in both cases.
bool run_tmux(TmuxResult& out) {
    pemu::test::TempDir root{"pemu-bench-idle-tmux"};
    const fs::path home = root.path() / "home";
    fs::create_directories(home);
    // An empty home keeps the user's bash start-up files out, and the separate socket and empty
    // configuration keep the run away from a tmux server already in use.
    const std::string tmux = "HOME='" + home.string() + "' tmux -S '" + (root / "tmux.sock") + "' -f /dev/null";
    if (b::run_command(tmux + " new-session -d -x 80 -y 24 /bin/bash") != 0) return false;
    // The server is a process apart from the command that started it, so tmux is asked for its
    // pid. Output without a number becomes 0, which the check below catches.
    const pid_t server = static_cast<pid_t>(std::atol(b::command_output(tmux + " display -p '#{pid}'").c_str()));
    const auto prompt_in = [&](const std::string& target) {
        const auto limit = steady::now() + 60s;
        while (!b::shows_prompt(b::command_output(tmux + " capture-pane -p -t '" + target + "'"))) {
            if (steady::now() > limit) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    };
    bool ok = server > 0 && prompt_in(":0");
    if (ok) {
        std::this_thread::sleep_for(3s);
        out.one_kb = b::pss_kb(server);
        // Window 0 came with the session, so the new ones are 1 to session_count - 1, and window i
        // makes i + 1 in all. Each must show its prompt before the next is opened.
        for (int i = 1; i < session_count && ok; ++i) {
            ok = b::run_command(tmux + " new-window -d -t :" + std::to_string(i) + " /bin/bash") == 0 &&
                 prompt_in(":" + std::to_string(i));
            if (ok) out.windows = i + 1;
        }
        // The same 3 s pause as before the first reading, so both sizes are taken in a comparable
        // state.
        std::this_thread::sleep_for(3s);
        out.all_kb = b::pss_kb(server);
        out.threads = static_cast<int>(b::thread_names(server).size());
        const double cpu = b::cpu_seconds(server);
        std::this_thread::sleep_for(idle_span);
        out.cpu = b::cpu_seconds(server) - cpu;
    }
    (void)b::run_command(tmux + " kill-server 2>/dev/null");
    return ok;
}

// The first session is part of the baseline, so the growth is shared by the others: from 20,000 to
// 29,900 kB with 100 sessions is 9,900 / 99 = 100 kB each. With fewer than two there is no growth
// to share.
double per_session(long one, long all, int sessions) {
    return sessions > 1 ? static_cast<double>(all - one) / (sessions - 1) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // At least two, because growth per session needs a second one. Text that is no number counts
    // as 0 and is raised to the minimum, here and for the seconds.
    if (argc > 1) session_count = std::max(2, std::atoi(argv[1]));
    if (argc > 2) idle_span = std::chrono::seconds(std::max(1, std::atoi(argv[2])));
    PemuResult pemu;
    // Without the daemon's figures there is nothing to report, while a failed tmux run only costs
    // its part of the output.
    if (!run_pemu(pemu)) return 1;
    TmuxResult tmux;
    const bool tmux_ran = run_tmux(tmux);

    std::printf("pemu: %d idle bash sessions\n", pemu.sessions);
    std::printf("  daemon threads: %d (with one session %d), session threads while parked: %d\n",
                pemu.all.threads, pemu.one.threads, pemu.parked_threads);
    std::printf("  daemon PSS: %ld kB with one session, %ld kB with all, %.1f kB per session\n", pemu.one.daemon_kb,
                pemu.all.daemon_kb, per_session(pemu.one.daemon_kb, pemu.all.daemon_kb, pemu.sessions));
    // PSS counts a share of each library page, which moves as other
    // processes map those libraries; the anonymous pages are the daemon's own.
    std::printf("  daemon anonymous memory: %ld kB with one session, %ld kB with all, %.1f kB per session\n",
                pemu.one.daemon_anonymous_kb, pemu.all.daemon_anonymous_kb,
                per_session(pemu.one.daemon_anonymous_kb, pemu.all.daemon_anonymous_kb, pemu.sessions));
    std::printf("  holder manager PSS: %ld kB with one session, %ld kB with all, %.1f kB per session; %d threads\n",
                pemu.one.manager_kb, pemu.all.manager_kb,
                per_session(pemu.one.manager_kb, pemu.all.manager_kb, pemu.sessions), pemu.manager_threads);
    std::printf("  idle CPU over %lld s: daemon %.2f s, holder manager %.2f s\n",
                static_cast<long long>(idle_span.count()), pemu.daemon_cpu, pemu.manager_cpu);
    std::printf("  wake (byte to a parked session until its screen changes): p50 %.0f us, p99 %.0f us (%zu)\n",
                b::percentile(pemu.wake_us, 0.5), b::percentile(pemu.wake_us, 0.99), pemu.wake_us.size());
    std::printf("  after refused 4-6 MB request lines: daemon PSS %ld kB before, %ld kB right after, %ld kB 3 s later (%.2fx)\n",
                pemu.before_burst_kb, pemu.peak_burst_kb, pemu.after_burst_kb,
                pemu.before_burst_kb > 0 ? static_cast<double>(pemu.after_burst_kb) / static_cast<double>(pemu.before_burst_kb) : 0.0);
    std::printf("  after 5 MB output lines: holder manager PSS %ld kB before, %ld kB right after, %ld kB 4 s later (%.2fx)\n",
                pemu.manager_before_kb, pemu.manager_peak_kb, pemu.manager_after_kb,
                pemu.manager_before_kb > 0 ? static_cast<double>(pemu.manager_after_kb) / static_cast<double>(pemu.manager_before_kb) : 0.0);
    if (tmux_ran) {
        std::printf("tmux 3.3a: %d idle bash windows\n", tmux.windows);
        std::printf("  server threads: %d; PSS: %ld kB with one window, %ld kB with all, %.1f kB per window\n",
                    tmux.threads, tmux.one_kb, tmux.all_kb, per_session(tmux.one_kb, tmux.all_kb, tmux.windows));
        std::printf("  idle CPU over %lld s: %.2f s\n", static_cast<long long>(idle_span.count()), tmux.cpu);
    } else {
        std::printf("tmux did not run\n");
    }
    // The verdicts are text only, and the exit code stays 0 when a goal is missed. Without any
    // wake sample that goal counts as missed.
    std::printf("goals: at most 16 daemon threads (%s), at most 100 kB daemon PSS per session (%s), wake p50 at most 1 ms (%s)\n",
                pemu.all.threads <= 16 ? "met" : "missed",
                per_session(pemu.one.daemon_kb, pemu.all.daemon_kb, pemu.sessions) <= 100 ? "met" : "missed",
                !pemu.wake_us.empty() && b::percentile(pemu.wake_us, 0.5) <= 1000 ? "met" : "missed");
    return 0;
}
