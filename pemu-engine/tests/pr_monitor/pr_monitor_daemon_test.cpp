// The pull-request monitor in the real daemon, with a stand-in gh first on
// its PATH: a shell prints a pull-request link, the governor folds it into
// the record, and marking the session seen brings the pull request's state
// into the record, the session list and "session.updated". Without gh the
// monitor says so once and stays idle; a gh that hangs is killed.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/daemon_fixture.hpp"
#include "pr_monitor/pr_monitor_fixture.hpp"

namespace pemu::engine {
namespace pr_monitor_daemon_test {
namespace {

using namespace std::chrono_literals;
using control::test::DaemonTest;
using control::test::member;
using control::test::next_event;
using control::test::subscribe;
using control::test::text_of;
using control::test::with_session;

const std::string pr_url = "https://github.com/acme/app/pull/42";

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// The argument vectors the stand-in logged, one call a line.
std::vector<std::vector<std::string>> logged_calls(const std::string& log) {
    std::vector<std::vector<std::string>> calls;
    std::istringstream lines(read_all(log));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> argv;
        std::size_t start = 0;
        for (std::size_t at; (at = line.find('\037', start)) != std::string::npos; start = at + 1) {
            argv.push_back(line.substr(start, at - start));
        }
        calls.push_back(std::move(argv));
    }
    return calls;
}

class PrMonitorDaemon : public DaemonTest {
  protected:
    explicit PrMonitorDaemon(bool with_gh = true) : DaemonTest("pemu-pr-daemon"), with_gh_(with_gh) {}

    void configure(pemu::test::DaemonRun::Options& options) override {
        DaemonTest::configure(options);
        options.env["PEMU_GOVERNOR_INTERVAL_MS"] = "1000";
        std::filesystem::create_directories(bin);
        if (with_gh_) write_stand_in();
        put_first_on_path(options, {bin}, "/usr/bin:/bin");
    }

    // Logs each argument vector, refuses a call whose environment or
    // standard input is not what the daemon promises, and prints the
    // recorded GraphQL answer; with "hang" present it blocks until killed.
    void write_stand_in() {
        const std::string dir = bin.string();
        ::mkfifo((dir + "/fifo").c_str(), 0600);
        std::ofstream(dir + "/batch.json")
            << R"({"data":{"p0":{"pullRequest":)" +
                   engine::pr_monitor::pr_test::graphql_node(42, "OPEN", true) + "}}}";
        std::ofstream script(dir + "/gh");
        script << "#!/bin/sh\n"
               << "dir='" << dir << "'\n"
               << "printf '%s\\037' \"$@\" >> \"$dir/log\"; printf '\\n' >> \"$dir/log\"\n"
               << "[ \"$GH_PROMPT_DISABLED\" = 1 ] && [ \"$GH_NO_UPDATE_NOTIFIER\" = 1 ] || exit 3\n"
               // A test, not a command substitution: a forked copy of the
               // script would be counted as one more gh process.
               << "[ /proc/$$/fd/0 -ef /dev/null ] || exit 4\n"
               << "if [ -e \"$dir/hang\" ]; then exec 3<>\"$dir/fifo\"; read -r never <&3; fi\n"
               << "case \"$1 $2 $3\" in\n"
               << "  'api graphql --hostname') cat \"$dir/batch.json\"; exit 0;;\n"
               << "esac\n"
               << "exit 2\n";
        script.close();
        ::chmod((dir + "/gh").c_str(), 0755);
    }

    // A shell that printed the link, once the governor has put it among
    // the record's artifacts.
    std::string shell_with_link() {
        const std::string shell = spawn_shell();
        EXPECT_FALSE(shell.empty());
        type(shell, "printf 'opened %s\\n' " + pr_url);
        EXPECT_TRUE(pemu::test::eventually(
            [&] {
                const auto record = listed(shell);
                return record && member(*record, "artifacts") != nullptr;
            },
            30s));
        return shell;
    }

    std::optional<json::Value> pull_request(const std::string& id) {
        const auto record = listed(id);
        const json::Value* list = record ? member(*record, "pullRequests") : nullptr;
        if (list == nullptr || !list->if_array() || list->if_array()->empty()) return std::nullopt;
        return (*list->if_array())[0];
    }

    std::filesystem::path bin = root.path() / "bin";
    std::string log = (root.path() / "bin" / "log").string();

  private:
    bool with_gh_;
};

TEST_F(PrMonitorDaemon, APrintedLinkGetsItsPullRequestStateOnceSeen) {
    const std::string shell = shell_with_link();
    control::test::Client events(socket);
    subscribe(events, "session.updated");

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(json::to_text(ok("session.mark_seen", with_session(shell))), "{}");
    std::optional<json::Value> status;
    ASSERT_TRUE(pemu::test::eventually([&] { return (status = pull_request(shell)).has_value(); }, 5s))
        << read_all(log);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(text_of(member(*status, "url")), pr_url);
    EXPECT_EQ(json::to_text(*member(*status, "number")), "42");
    EXPECT_EQ(text_of(member(*status, "state")), "OPEN");
    EXPECT_EQ(json::to_text(*member(*status, "checksPassed")), "1");
    EXPECT_EQ(json::to_text(*member(*status, "checksFailed")), "1");
    EXPECT_EQ(json::to_text(*member(*status, "totalThreads")), "3");
    const std::string fetched = json::to_text(*member(*status, "fetchedAt"));

    const auto announced = next_event(events, [&](const json::Value& event) {
        const json::Value* params = member(event, "params");
        return params != nullptr && text_of(member(*params, "id")) == shell &&
               member(*params, "pullRequests") != nullptr;
    });
    ASSERT_TRUE(announced);
    const json::Value& list = *member(*member(*announced, "params"), "pullRequests");
    EXPECT_EQ(json::to_text(*member(list.if_array()->at(0), "number")), "42");

    auto calls = logged_calls(log);
    ASSERT_EQ(calls.size(), 1u) << read_all(log);
    const std::vector<std::string>& argv = calls[0];
    ASSERT_EQ(argv.size(), 12u);
    EXPECT_EQ((std::vector<std::string>(argv.begin(), argv.begin() + 5)),
              (std::vector<std::string>{"api", "graphql", "--hostname", "github.com", "-f"}));
    EXPECT_TRUE(argv[5].starts_with("query=query($o0:String!,$n0:String!,$p0:Int!){p0:"));
    EXPECT_EQ((std::vector<std::string>(argv.begin() + 6, argv.end())),
              (std::vector<std::string>{"-f", "o0=acme", "-f", "n0=app", "-F", "p0=42"}));

    // Seen again: polled again, and the answer differs only in time, so the
    // record keeps its status and fetch time, on the list and in the file.
    ok("session.mark_seen", with_session(shell));
    ASSERT_TRUE(pemu::test::eventually([&] { return logged_calls(log).size() == 2; }, 5s));
    std::this_thread::sleep_for(1500ms);  // past the state file's debounce
    EXPECT_EQ(json::to_text(*member(*pull_request(shell), "fetchedAt")), fetched);
    const std::string state = read_all((support / "state.json").string());
    EXPECT_NE(state.find("\"fetchedAt\":" + fetched), std::string::npos) << state;
    // What was announced since (the second mark) still carries the first
    // fetch: the monitor announced nothing.
    while (auto line = events.read_line(500ms)) {
        const auto event = json::parse(*line);
        const json::Value* params = event ? member(*event, "params") : nullptr;
        if (params == nullptr || text_of(member(*params, "id")) != shell) continue;
        const json::Value* again = member(*params, "pullRequests");
        ASSERT_NE(again, nullptr) << *line;
        EXPECT_EQ(json::to_text(*member(again->if_array()->at(0), "fetchedAt")), fetched);
    }
}

// The app coming to the front polls the pull requests of attached sessions
// again; an answer that differs only in its fetch time is neither announced
// nor written.
TEST_F(PrMonitorDaemon, ARefetchThatDiffersOnlyInTimeIsNeitherAnnouncedNorWritten) {
    const std::string shell = shell_with_link();
    control::test::Client viewer(socket);
    viewer.send_line(R"({"attach":)" + control::test::quoted(shell) +
                     R"(,"enhancedKeyboard":true,"terminalStyles":true})");
    ASSERT_TRUE(pemu::test::eventually([&] { return pull_request(shell).has_value(); }, 5s))
        << read_all(log);
    const std::string fetched = json::to_text(*member(*pull_request(shell), "fetchedAt"));
    const std::filesystem::path state = support / "state.json";
    std::this_thread::sleep_for(2s);  // past the state file's debounce
    const auto written = std::filesystem::last_write_time(state);
    control::test::Client events(socket);
    subscribe(events, "session.updated");

    EXPECT_EQ(json::to_text(ok("client.set_active", R"({"active":true})")), "{}");
    ASSERT_TRUE(pemu::test::eventually([&] { return logged_calls(log).size() == 2; }, 5s))
        << read_all(log);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(std::filesystem::last_write_time(state), written);
    EXPECT_EQ(json::to_text(*member(*pull_request(shell), "fetchedAt")), fetched);
    // The governor's samples still announce the session's memory; none of
    // what was announced carries a new fetch.
    while (auto line = events.read_line(500ms)) {
        const auto event = json::parse(*line);
        const json::Value* params = event ? member(*event, "params") : nullptr;
        const json::Value* list = params ? member(*params, "pullRequests") : nullptr;
        if (list == nullptr || !list->if_array() || list->if_array()->empty()) continue;
        EXPECT_EQ(json::to_text(*member(list->if_array()->at(0), "fetchedAt")), fetched) << *line;
    }
}

TEST_F(PrMonitorDaemon, ALinkPrintedAfterTheMarkIsPolledWhenTheGovernorFoldsIt) {
    const std::string shell = spawn_shell();
    ASSERT_FALSE(shell.empty());
    ok("session.mark_seen", with_session(shell));
    type(shell, "printf 'opened %s\\n' " + pr_url);
    // The governor's new link wakes the monitor: no second mark is needed.
    ASSERT_TRUE(pemu::test::eventually([&] { return pull_request(shell).has_value(); }, 20s))
        << read_all(log);
    EXPECT_EQ(logged_calls(log).size(), 1u);
}

TEST_F(PrMonitorDaemon, AViewerAttachingBringsThePullRequestIn) {
    const std::string shell = shell_with_link();
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(logged_calls(log).empty());  // nobody looks yet
    control::test::Client viewer(socket);
    viewer.send_line(R"({"attach":)" + control::test::quoted(shell) +
                     R"(,"enhancedKeyboard":true,"terminalStyles":true})");
    ASSERT_TRUE(pemu::test::eventually([&] { return pull_request(shell).has_value(); }, 5s))
        << read_all(log);
    EXPECT_EQ(logged_calls(log).size(), 1u);
}

TEST_F(PrMonitorDaemon, AHangingGhIsKilledAndReaped) {
    std::ofstream(bin / "hang") << "";
    const std::string shell = shell_with_link();
    const std::string stand_in = (bin / "gh").string();
    std::set<int> seen;
    const auto running = [&] {
        bool any = false;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            if (read_all(entry.path().string() + "/cmdline").find(stand_in) == std::string::npos) continue;
            seen.insert(std::stoi(name));
            any = true;
        }
        return any;
    };
    ok("session.mark_seen", with_session(shell));
    ASSERT_TRUE(pemu::test::eventually(running, 5s));
    // The batch is cut off at 15 s and its pull request fetched alone at
    // once, which is cut off too; then nothing runs and nothing is left.
    ASSERT_TRUE(pemu::test::eventually([&] { return logged_calls(log).size() == 2; }, 25s))
        << read_all(log);
    EXPECT_TRUE(running());
    EXPECT_TRUE(pemu::test::eventually([&] { return !running(); }, 25s));
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(running());
    EXPECT_EQ(seen.size(), 2u);
    for (int pid : seen) {
        // Reaped: not even a zombie is left.
        EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << pid;
    }
    const auto calls = logged_calls(log);
    EXPECT_EQ(calls[0][0], "api");
    EXPECT_EQ(calls[1][0], "pr");
    EXPECT_FALSE(pull_request(shell));
}

class PrMonitorWithoutGh : public PrMonitorDaemon {
  protected:
    PrMonitorWithoutGh() : PrMonitorDaemon(false) {}
};

TEST_F(PrMonitorWithoutGh, SaysSoOnceAndLeavesRecordsAlone) {
    const std::string shell = shell_with_link();
    ok("session.mark_seen", with_session(shell));
    ok("session.mark_seen", with_session(shell));
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(pull_request(shell));
    std::size_t lines = 0;
    for (const std::string& line : run->lines()) {
        if (line == "pemutald-svc: pull-request monitor idle: gh not on PATH") ++lines;
    }
    EXPECT_EQ(lines, 1u) << run->err();

    // The app's foreground report: a boolean or nothing.
    const json::Value refused = call("client.set_active", R"({"active":"yes"})");
    EXPECT_EQ(control::test::error_code(refused), "bad_request") << json::to_text(refused);
    EXPECT_EQ(json::to_text(ok("client.set_active", R"({"active":false})")), "{}");
}

}  // namespace
}  // namespace pr_monitor_daemon_test
}  // namespace pemu::engine
