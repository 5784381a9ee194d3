// `new`, `run [--wait]` and `capture` through the real program against the
// real daemon with real shells: the exit statuses a script relies on and
// the lines it reads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/pemutal/cli.hpp"
#include "pemu/test/conditions.hpp"
#include "pemutal_run.hpp"

namespace pemu::pemutal {
namespace scripted_runs_test {
namespace {

using namespace std::chrono_literals;

// Reads a session's record through `session get ID --json`, so the tests below see a session as a
// script would. Output that does not parse as JSON gives nullopt. The exit status is not looked
// at, so callers must test the optional before they read a field from it.
std::optional<json::Value> session_json(const test::Cli& cli, const std::string& id) {
    auto parsed = json::parse(cli.run({"session", "get", id, "--json"}).out);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// Names the state a session is in. The record holds its status as an object whose key is the
// state, so a status like {"exited": ...} gives "exited". An empty string covers a record that
// could not be read, a status that is absent or not an object, and an object without keys.
std::string status_case(const test::Cli& cli, const std::string& id) {
    const auto record = session_json(cli, id);
    if (!record || record->find("status") == nullptr || !record->find("status")->is_object()) {
        return "";
    }
    const auto& object = record->find("status")->as_object();
    return object.empty() ? "" : object.begin()->first;
}

TEST(RunWait, EndsWithTheProgramsStatus) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    struct Case {
        std::vector<std::string> program;
        int status;
        std::string out;
    };
    // The second program prints two trailing spaces after "one" and two blank lines at the end;
    // the run's output has neither. In the third, $$ is the shell's own process id, so it dies of
    // signal 9 and the status is 128 + 9 = 137.
    const Case cases[] = {
        {{"sh", "-c", "echo hi; exit 3"}, 3, "hi\n"},
        {{"sh", "-c", "printf 'one  \\ntwo\\n\\n\\n'"}, 0, "one\ntwo\n"},
        {{"sh", "-c", "echo killed; kill -9 $$"}, 137, "killed\n"},
    };
    for (const Case& c : cases) {
        // The "--" ends the options of `run`. The programs carry a "-c" of their own, which `run`
        // also knows as its working folder option.
        std::vector<std::string> args{"run", "--wait", "--"};
        args.insert(args.end(), c.program.begin(), c.program.end());
        const auto run = cli.run(args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
    }

    // With --json the exit status is still the program's, and the reply repeats it as exitCode.
    const auto as_json = cli.run({"run", "--wait", "--json", "--", "sh", "-c", "echo x; exit 4"});
    EXPECT_EQ(as_json.status, 4);
    const auto reply = json::parse(as_json.out);
    ASSERT_TRUE(reply) << as_json.out;
    // Comparing the JSON text also checks the type: a string would print as "4" with its quotes,
    // and the signal has to be an explicit null for a program that ended by itself.
    EXPECT_EQ(json::to_text(*reply->find("exitCode")), "4");
    EXPECT_EQ(json::to_text(*reply->find("signal")), "null");
    EXPECT_EQ(json::to_text(*reply->find("lines")), R"(["x"])");

    // --rm removes the session once its lines are read; without it the
    // finished session stays listed.
    const auto removed = cli.run({"run", "--wait", "--rm", "--json", "--", "true"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    // Held by value, because the parsed reply is a temporary that ends with this statement.
    const auto removed_id = json::parse(removed.out)->find("id")->as_string();
    EXPECT_EQ(cli.run({"session", "get", removed_id}).status, exit_code::no_such_target);
    const auto kept = json::parse(cli.run({"run", "--wait", "--json", "--", "true"}).out);
    ASSERT_TRUE(kept);
    EXPECT_EQ(status_case(cli, kept->find("id")->as_string()), "exited");
}

TEST(RunWait, TimeLimitLeavesItRunningAndToolFailuresAre125) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    // A steady clock, so a change of the system time during the run cannot bend the measured
    // duration.
    const auto started = std::chrono::steady_clock::now();
    const auto slow = cli.run({"run", "--wait", "--timeout", "2s", "--", "sleep", "10"});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(slow.status, 124);
    EXPECT_EQ(slow.out, "");
    std::smatch found;
    // The match results point into slow.err, so that string has to outlive them. The session id
    // captured here is the one asked about below.
    ASSERT_TRUE(std::regex_match(
        slow.err, found,
        std::regex("pemutal: timed out waiting for (s_[0-9a-f]+); it keeps running\n")))
        << slow.err;
    EXPECT_GE(took, 2s);
    // Well under the program's own 10 seconds, so the command came back because of its limit and
    // not because sleep ended.
    EXPECT_LT(took, 9s);
    EXPECT_NE(status_case(cli, found[1]), "exited");

    // Failures of the tool itself, after the options were read: 125.
    const auto no_program = cli.run({"run", "--wait"});
    EXPECT_EQ(no_program.status, 125) << no_program.err;
    EXPECT_EQ(no_program.out, "");
    // This Cli is not built from the daemon above, and its socket path does not exist, so
    // connecting fails although a daemon is running.
    test::Cli down;
    down.env["PEMUTAL_SOCKET"] = "/nonexistent/daemon.sock";
    const auto unreachable = down.run({"run", "--wait", "--", "true"});
    EXPECT_EQ(unreachable.status, 125);
    EXPECT_EQ(unreachable.out, "");
    // Without --wait the daemon's failure keeps its own status.
    EXPECT_EQ(down.run({"run", "--", "true"}).status, exit_code::unreachable);
}

TEST(RunOptions, RefusedBeforeAnythingStarts) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // Wrong options end with 1 even where --wait is given; 125 is kept for failures that come
    // after the options were read. The "--split right" row expects the message for a caller
    // outside a Pemu terminal, so it holds only while the program runs outside one.
    const Case cases[] = {
        {{"run", "--rm", "--", "true"}, 1, "pemutal: --rm and --timeout need --wait\n"},
        {{"run", "--timeout", "5s", "--", "true"}, 1, "pemutal: --rm and --timeout need --wait\n"},
        {{"run", "--wait", "--timeout", "soon", "--", "true"},
         1,
         "pemutal: invalid duration \"soon\"; use seconds or 500ms, 30s, 2m, 1h, 1m30s\n"},
        {{"run", "--wait", "--ratio", "40", "--", "true"},
         1,
         "pemutal: --beside and --ratio need --split EDGE\n"},
        {{"run", "--split", "sideways", "--", "true"},
         1,
         "pemutal: edge must be right, left, up or down, not \"sideways\"\n"},
        {{"run", "--split", "right", "--", "true"},
         1,
         "pemutal: --split needs --beside TARGET outside a Pemu terminal (inside one it splits "
         "your own pane)\n"},
        {{"run", "--wait", "--split"}, 1, "pemutal: --split needs a value\n"},
    };
    for (const Case& c : cases) {
        const auto run = cli.run(c.args);
        // The word after `run` labels a failing row.
        EXPECT_EQ(run.status, c.status) << c.args[1];
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
    // Nothing was started by any of them.
    EXPECT_EQ(cli.run({"list"}).out.find("s_"), std::string::npos);

    // "--wait" after "--" belongs to the program: the command does not wait.
    const auto program_word = cli.run({"run", "--", "echo", "--wait"});
    EXPECT_EQ(program_word.status, 0) << program_word.err;
    EXPECT_TRUE(std::regex_match(program_word.out, std::regex("s_[0-9a-f]+\n"))) << program_word.out;
}

TEST(NewSession, PrintsTheIdAndTakesTheNameInOrder) {
    const test::Daemon daemon;
    test::Cli cli = daemon.cli();
    const auto plain = cli.run({"new"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_TRUE(std::regex_match(plain.out, std::regex("s_[0-9a-f]+\n"))) << plain.out;
    // Drops the line feed that ends the printed id, since the id is passed on as an argument.
    const std::string id = plain.out.substr(0, plain.out.size() - 1);
    const auto record = session_json(cli, id);
    ASSERT_TRUE(record);
    // The kind is an object keyed by its case, as the status is; `new` without a program starts a
    // shell.
    EXPECT_EQ(record->find("kind")->find("shell") != nullptr, true) << json::to_text(*record);

    // --name and --title both set the session's title. With both given, the value of --name, which
    // comes first, is the one kept.
    const auto named = json::parse(
        cli.run({"new", "--name", "A", "--title", "B", "--cwd", "/tmp", "--json"}).out);
    ASSERT_TRUE(named);
    EXPECT_EQ(*named->find("title"), json::Value("A"));
    EXPECT_EQ(*named->find("cwd"), json::Value("/tmp"));
    // --title in last position has no value: the name comes from --label.
    const auto labelled = json::parse(cli.run({"new", "--label", "L", "--json", "--title"}).out);
    ASSERT_TRUE(labelled);
    EXPECT_EQ(*labelled->find("title"), json::Value("L"));
    // -c is the short form of --cwd. A --cwd in last position has no value and leaves the folder
    // from -c in place.
    const auto short_cwd = json::parse(cli.run({"new", "-c", "/", "--json", "--cwd"}).out);
    ASSERT_TRUE(short_cwd);
    EXPECT_EQ(*short_cwd->find("cwd"), json::Value("/"));
}

// The daemon starts a session in the folder it is given, and it reads a
// relative one in its own folder: every command that takes a working folder
// makes it the user's first.
TEST(NewSession, RelativeWorkingFoldersAreTheUsers) {
    const test::Daemon daemon;
    const pemu::test::TempDir dir{"pemutal-cwd"};
    std::filesystem::create_directories(dir.path() / "sub");
    const std::string sub = (dir.path() / "sub").string();
    test::Cli cli = daemon.cli();
    // Sets the folder the program runs in, which differs from the daemon's, so a relative path
    // resolved by the wrong process would not come out as `sub`.
    cli.cwd = dir.path().string();

    const std::regex spawned("spawned (s_[0-9a-f]+)\n");
    struct Case {
        std::vector<std::string> args;
        bool as_json;
    };
    // The spellings "sub", "./sub/" and "sub/." all have to end as the same absolute path, without
    // a trailing slash or dot, because the record's folder is compared exactly below. The flag
    // says whether the id is read from a JSON reply or from the "spawned" line.
    const Case cases[] = {
        {{"new", "--cwd", "sub", "--json"}, true},
        {{"new", "-c", "./sub/", "--json"}, true},
        {{"session", "spawn", "shell", "--cwd", "sub"}, false},
        {{"session", "run", "--json", "--cwd", "sub", "--", "sleep", "30"}, true},
        {{"run", "--json", "-c", "sub/.", "--", "sleep", "30"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args[1]);
        const auto run = cli.run(c.args);
        ASSERT_EQ(run.status, 0) << run.err;
        std::string id;
        if (c.as_json) {
            const auto reply = json::parse(run.out);
            ASSERT_TRUE(reply && reply->find("id")) << run.out;
            id = reply->find("id")->as_string();
        } else {
            std::smatch found;
            ASSERT_TRUE(std::regex_match(run.out, found, spawned)) << run.out;
            id = found[1].str();
        }
        const auto record = session_json(cli, id);
        ASSERT_TRUE(record);
        EXPECT_EQ(*record->find("cwd"), json::Value(sub));
    }
}

TEST(Capture, TrimmedLinesLimitsAndSources) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    // The sleep keeps the session alive after the printing, so the captures below read a live
    // screen.
    const std::string id = test::start_session(
        cli, {"--title", "printer", "--", "sh", "-c", "printf 'a  \\nb\\nc\\n\\n'; sleep 120"});
    ASSERT_FALSE(id.empty());
    // The session's id comes back before its program has printed, so the first read is repeated
    // until the text is there. The spaces after "a" and the blank last line are already gone from
    // it.
    ASSERT_TRUE(pemu::test::eventually(
        [&] { return cli.run({"capture", id}).out == "a\nb\nc\n"; }, 10s))
        << cli.run({"capture", id}).out;

    // The limit counts lines after the blank end has been dropped: the last two of a, b and c are
    // b and c. The session is found by its title here.
    EXPECT_EQ(cli.run({"capture", "printer", "--lines", "2"}).out, "b\nc\n");
    EXPECT_EQ(cli.run({"capture", id, "--lines", "+1"}).out, "c\n");
    // --lines in last position has no value and sets no limit.
    EXPECT_EQ(cli.run({"capture", id, "--lines"}).out, "a\nb\nc\n");
    EXPECT_EQ(cli.run({"capture", id, "--scrollback", "--trim"}).out, "a\nb\nc\n");
    // Compared as exact text, so the order of the keys and the closing line feed are part of what
    // scripts may rely on.
    EXPECT_EQ(cli.run({"capture", id, "--json", "--lines", "1"}).out,
              "{\"id\":" + json::to_text(json::Value(id)) + ",\"lines\":[\"c\"]}\n");
    EXPECT_EQ(cli.run({"capture", id, "--ansi"}).status, 0);

    struct Case {
        std::vector<std::string> args;
        int status;
        // An empty text means the message is not compared for that row.
        std::string err;
    };
    const Case cases[] = {
        {{"capture", id, "--lines", "0"}, 1, "pemutal: --lines expects a positive number\n"},
        {{"capture", id, "--lines", "-3"}, 1, "pemutal: --lines expects a positive number\n"},
        {{"capture"},
         1,
         "pemutal: capture TARGET [--lines N] [--scrollback] [--unwrap] [--ansi] [--trim] "
         "[--json]\n"},
        {{"capture", "nothing-like-it"}, 3, ""},
    };
    for (const Case& c : cases) {
        const auto run = cli.run(c.args);
        EXPECT_EQ(run.status, c.status) << c.args.back();
        if (!c.err.empty()) {
            EXPECT_EQ(run.err, c.err);
        }
        EXPECT_EQ(run.out, "");
    }

    // A screen with nothing on it gives no lines at all.
    const std::string blank = test::start_session(cli, {"--", "sleep", "120"});
    EXPECT_EQ(cli.run({"capture", blank, "--json"}).out,
              "{\"id\":" + json::to_text(json::Value(blank)) + ",\"lines\":[]}\n");
}

// Lines split at line feeds, the last one's feed included.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Text after the last line feed is dropped: "a\nb" gives only "a", while "a\n\n" gives "a" and
    // an empty line.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        out.push_back(text.substr(start, end - start));
    }
    return out;
}

// A history far beyond one frame comes back whole in every form that reads
// it all, and a limit reads only the last lines.
TEST(Capture, LongHistoryInEveryForm) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    // Each row is its number, a space and 60 letters, at most 67 visible characters, which makes
    // about 10 MB of text before the colours are added.
    constexpr int rows = 150000;
    const std::string pad(60, 'x');
    // awk colours each number with 30 + i % 7, so row 8 is written with colour 31. These sequences
    // are what the styled read must return and the plain reads must leave out.
    const std::string id = test::start_session(
        cli, {"--", "sh", "-c",
              "awk 'BEGIN { for (i = 1; i <= " + std::to_string(rows) +
                  "; i++) printf \"\\033[3%dm%d\\033[0m " + pad +
                  "\\n\", i % 7, i }'; sleep 600"});
    ASSERT_FALSE(id.empty());
    const std::string last = std::to_string(rows) + " " + pad;
    // Waits for the last row to be the newest line. Reading earlier would catch the history while
    // it still grows, and the reads below could not be compared with each other.
    ASSERT_TRUE(pemu::test::eventually(
        [&] { return cli.run({"capture", id, "--lines", "1"}).out == last + "\n"; }, 120s))
        << cli.run({"capture", id, "--lines", "1"}).out;

    auto expected = [&](int from) {
        std::vector<std::string> out;
        for (int i = from; i <= rows; ++i) out.push_back(std::to_string(i) + " " + pad);
        return out;
    };
    const auto unwrapped = cli.run({"capture", id, "--scrollback", "--unwrap"});
    ASSERT_EQ(unwrapped.status, 0) << unwrapped.err;
    const auto lines = split(unwrapped.out);
    ASSERT_FALSE(lines.empty());
    // Whatever history the screen kept, the read holds all of it, in order.
    const int first = std::stoi(lines.front());
    // At most 50000, so the history kept at least 100001 rows.
    EXPECT_LE(first, rows - 100000);
    // Equality with the generated rows rules out a gap, a repeated row or a swapped one anywhere
    // in the read.
    EXPECT_EQ(lines, expected(first));

    const auto styled = cli.run({"capture", id, "--scrollback", "--ansi", "--unwrap"});
    ASSERT_EQ(styled.status, 0) << styled.err;
    const auto styled_lines = split(styled.out);
    ASSERT_EQ(styled_lines.size(), lines.size());
    EXPECT_NE(styled_lines.front().find("\x1b["), std::string::npos) << styled_lines.front();
    EXPECT_NE(styled_lines.back().find(std::to_string(rows)), std::string::npos);

    // Large reads at once leave the registry to others: a list answers
    // while they run, and every read gets the whole history.
    {
        std::vector<std::jthread> readers;
        // Ten threads add to this count, so it has to be atomic.
        std::atomic<int> whole{0};
        for (int i = 0; i < 10; ++i) {
            readers.emplace_back([&] {
                const auto read = cli.run({"capture", id, "--scrollback", "--ansi", "--unwrap"});
                if (read.status == 0 && split(read.out).size() == lines.size()) ++whole;
            });
        }
        const auto listed = cli.run({"list"});
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_NE(listed.out.find(id.substr(0, 8)), std::string::npos) << listed.out;
        // Destroying a jthread joins it, so clearing the vector waits for all ten reads. The count
        // is final only after this.
        readers.clear();
        EXPECT_EQ(whole.load(), 10);
    }

    // The text form reads its own depth: the newest history rows and the screen.
    const auto text = split(cli.run({"capture", id, "--scrollback"}).out);
    ASSERT_GE(text.size(), 10000u);
    // The first row follows from the number of lines read: 10000 lines must start at row 150001 -
    // 10000 = 140001.
    EXPECT_EQ(text, expected(rows + 1 - static_cast<int>(text.size())));

    for (const auto& form : std::vector<std::vector<std::string>>{
             {"--scrollback"}, {"--scrollback", "--unwrap"}, {"--scrollback", "--ansi", "--unwrap"}}) {
        std::vector<std::string> args{"capture", id, "--lines", "100"};
        args.insert(args.end(), form.begin(), form.end());
        const auto tail = cli.run(args);
        ASSERT_EQ(tail.status, 0) << tail.err;
        const auto tail_lines = split(tail.out);
        ASSERT_EQ(tail_lines.size(), 100u);
        EXPECT_NE(tail_lines.back().find(last.substr(last.size() - 20)), std::string::npos);
        // The last 100 rows start at 150000 - 99 = 149901. The number is searched for and not
        // compared as a whole line, because the styled form has colour sequences around it.
        EXPECT_NE(tail_lines.front().find(std::to_string(rows - 99)), std::string::npos)
            << tail_lines.front();
    }
}

}  // namespace
}  // namespace scripted_runs_test
}  // namespace pemu::pemutal
