// History reads of the real daemon while many shell sessions print: one
// session holds a history of 150,000 styled rows, the others (199 unless
// PEMU_BENCH_SESSIONS says otherwise) print a few hundred lines a second.
// Measured: the last 100 lines of that history, one page of it, the whole
// history page by page, and a session list while ten clients read the
// whole history at once.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/daemon_bench.hpp"
#include "pemu/json/json.hpp"
#include "pemu/test/daemon.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pemu::bench::steady;
namespace b = pemu::bench;

// The awk loop in Bench prints this many rows and its wait looks for the last one. BM_WholeHistory
// reports an incomplete history below 100000 lines, so a smaller value here has to go with a lower
// limit there.
constexpr int history_rows = 150000;

// Encoding the command as a JSON value escapes its quotes and backslashes, which the awk program
// is full of. It becomes the third argv entry, the script of sh -c.
std::string spawn_command_line(int id, const std::string& command) {
    return "{\"id\":" + std::to_string(id) +
           R"(,"method":"session.spawn","params":{"kind":"shell","cwd":"/","initialCols":80,"initialRows":24,"argv":["sh","-c",)" +
           pemu::json::to_text(pemu::json::Value(command)) + "]}}";
}

// The paging text is pasted into the params object as it stands, so it must be empty or start with
// a comma, as in ,"lastLines":100. The session id is not escaped either.
std::string history_read_line(int id, const std::string& session, const std::string& paging) {
    return "{\"id\":" + std::to_string(id) + R"(,"method":"session.read_screen","params":{"sessionID":")" + session +
           R"(","scrollback":true,"ansi":true,"unwrap":true)" + paging + "}}";
}

// The daemon, its sessions and the session with the long history, made once
// for every benchmark of the run and ended at exit.
struct Bench {
    // Declared first because support is built from it, and so destroyed last, after the destructor
    // body has stopped the processes that work below it.
    pemu::test::TempDir root{"pemu-bench-reads"};
    fs::path support = root.path() / "as";
    std::unique_ptr<pemu::test::DaemonRun> run;
    std::string socket;
    std::string history;
    // Counts only the printing sessions whose spawn answered with an id. The history session is
    // not included, hence the + 1 in BM_LastHundredLines.
    int busy = 0;

    Bench() {
        const fs::path home = root.path() / "home";
        fs::create_directories(home);
        run = std::make_unique<pemu::test::DaemonRun>(pemu::test::binary_dir() + "/bin/pemutald-svc", home,
                                                      support);
        if (!run->wait_serving()) {
            std::fprintf(stderr, "the daemon did not start:\n%s\n", run->err().c_str());
            return;
        }
        socket = (support / "daemon.sock").string();
        b::LineConnection conn(socket);
        int sessions = 200;
        // Text that is not a number reads as 0 and is raised to 1, which leaves the history
        // session alone with no busy ones.
        if (const char* given = std::getenv("PEMU_BENCH_SESSIONS")) sessions = std::max(1, std::atoi(given));
        // Colours cycle through 30 to 36: row 150000 gets 34, as 150000 % 7 is 4. The long sleep
        // keeps the shell alive once awk is done, so the session stays up for the reads.
        history = b::member_text(
            conn.call(spawn_command_line(
                1, "awk 'BEGIN { for (i = 1; i <= " + std::to_string(history_rows) +
                       "; i++) printf \"\\033[3%dm%d\\033[0m row of the long history\\n\", i % 7, i }'; sleep 100000")),
            "ok", "id");
        // Starts at 1 because the history session is one of the total: 200 sessions make 199
        // printing ones, spawned with request ids 2 to 200.
        for (int i = 1; i < sessions; ++i) {
            const std::string id = b::member_text(
                conn.call(spawn_command_line(i + 1, "while :; do seq 1 300; sleep 1; done")), "ok", "id");
            if (!id.empty()) ++busy;
        }
        // The history is complete once its last row is on the screen.
        const auto limit = steady::now() + 300s;
        // After five minutes the wait gives up without an error, and the benchmarks run on
        // whatever has been printed by then.
        while (steady::now() < limit) {
            const std::string text = b::member_text(conn.call(b::read_screen_line(9, history)), "ok", "text");
            // In the printed bytes a colour reset stands between the number and " row", so this
            // match needs the screen text without its styles.
            if (text.find(std::to_string(history_rows) + " row") != std::string::npos) break;
            std::this_thread::sleep_for(100ms);
        }
    }
    ~Bench() {
        // The daemon goes first, then the holders. Left to the member destructors, it would still
        // be running while its holders are ended.
        run.reset();
        b::end_holders(support / "holders");
    }
};

Bench& bench() {
    // Built on the first call, which each benchmark makes before its timing loop, so the set-up is
    // in no measured time.
    static Bench made;
    return made;
}

// Every page of the history on fresh connections, as the command line asks
// for them; the number of lines read.
std::size_t read_whole(const std::string& socket, const std::string& session) {
    std::uint64_t from = 0;
    std::size_t lines = 0;
    while (true) {
        b::LineConnection conn(socket);
        // Asks for one page from row `from` on. Connecting anew for each page is part of the time
        // BM_WholeHistory measures.
        const std::string answer =
            conn.call(history_read_line(1, session, ",\"fromRow\":" + std::to_string(from)));
        auto value = pemu::json::parse(answer);
        const pemu::json::Value* ok = value ? value->find("ok") : nullptr;
        // An error answer or one that does not parse ends the read with the lines counted so far,
        // so callers see a failure only as a low count.
        if (ok == nullptr) return lines;
        const pemu::json::Value* text = ok->find("text");
        const std::string* body = text != nullptr ? text->if_string() : nullptr;
        // Newlines separate the lines of a page and the last has none, so three lines hold two
        // newlines and count as 2 + 1. An empty text still counts as one line.
        if (body != nullptr) lines += 1 + static_cast<std::size_t>(std::count(body->begin(), body->end(), '\n'));
        const pemu::json::Value* next = ok->find("nextRow");
        const pemu::json::Number* row = next != nullptr ? next->if_number() : nullptr;
        // A page without a whole, unsigned nextRow is the last one. Otherwise that row is where
        // the next request starts.
        if (row == nullptr || !row->is_u64()) return lines;
        from = row->u64();
    }
}

void BM_LastHundredLines(benchmark::State& state) {
    Bench& b = bench();
    // Connected once outside the loop, so only the request and its answer are timed.
    b::LineConnection conn(b.socket);
    for (auto _ : state) {
        const std::string answer = conn.call(history_read_line(1, b.history, ",\"lastLines\":100"));
        if (answer.find("\"ok\"") == std::string::npos) state.SkipWithError("read failed");
    }
    state.counters["sessions"] = b.busy + 1;
}
BENCHMARK(BM_LastHundredLines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OnePage(benchmark::State& state) {
    Bench& b = bench();
    b::LineConnection conn(b.socket);
    for (auto _ : state) {
        const std::string answer = conn.call(history_read_line(1, b.history, ",\"fromRow\":0"));
        // A nextRow in the answer shows that this was one page with more to follow, not the whole
        // history.
        if (answer.find("\"nextRow\"") == std::string::npos) state.SkipWithError("no page");
        state.counters["bytes"] = static_cast<double>(answer.size());
    }
}
BENCHMARK(BM_OnePage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WholeHistory(benchmark::State& state) {
    Bench& b = bench();
    for (auto _ : state) {
        const std::size_t lines = read_whole(b.socket, b.history);
        state.counters["lines"] = static_cast<double>(lines);
        if (lines < 100000) state.SkipWithError("history incomplete");
    }
}
BENCHMARK(BM_WholeHistory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A session list while ten clients read the whole history, repeatedly.
void BM_ListDuringTenReads(benchmark::State& state) {
    Bench& b = bench();
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 10; ++i) {
        // A reader looks at the flag only between whole reads, so the joins below can wait for a
        // full pass over the history.
        readers.emplace_back([&] {
            while (!stop) (void)read_whole(b.socket, b.history);
        });
    }
    // Gives the readers time to be in the middle of their reads before the first list is timed.
    std::this_thread::sleep_for(500ms);
    double slowest = 0;
    for (auto _ : state) {
        // The clock starts before the connection is made, so a slow accept counts as well.
        const auto start = steady::now();
        b::LineConnection conn(b.socket);
        const std::string answer = conn.call(R"({"id":1,"method":"session.list"})");
        const double ms = std::chrono::duration<double, std::milli>(steady::now() - start).count();
        slowest = std::max(slowest, ms);
        if (answer.find("\"ok\"") == std::string::npos) state.SkipWithError("list failed");
        // Manual time is given in seconds: 12 ms is passed as 0.012. The pause that follows is
        // therefore not part of the result.
        state.SetIterationTime(ms / 1000);
        std::this_thread::sleep_for(100ms);
    }
    state.counters["slowest_ms"] = slowest;
    // The flag must be set before the joins or they never return. The loop above has no early
    // return, since leaving with unjoined threads would terminate the program, and they use this
    // function's locals by reference.
    stop = true;
    for (auto& reader : readers) reader.join();
}
BENCHMARK(BM_ListDuringTenReads)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
