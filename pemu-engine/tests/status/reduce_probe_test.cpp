// status-probe reduce from a shell: timed signals in, one outcome a line out,
// and the attention store it leaves behind as sqlite3 reads it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace {

using namespace pemu;

// The string already ends in the subcommand, so a test appends only flags and redirections before
// it goes to the shell.
const std::string kProbe =
    pemu::test::binary_dir() + "/pemu-engine/status-probe/status-probe reduce";

// Turns the probe's output into one JSON value a line. When the last line has no newline, `end` is
// npos, the substring runs to the end of the text and the loop stops. A line that does not parse
// fails the test but is left out, so the values after it move up one index.
std::vector<json::Value> outcomes(const std::string& out) {
    std::vector<json::Value> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        auto parsed = json::parse(std::string_view(out).substr(start, end - start));
        EXPECT_TRUE(parsed) << out;
        if (parsed) lines.push_back(std::move(*parsed));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// A status is an object whose first key names the case, as in needsInput. A missing key, a value
// of another type and an empty object all read as "null".
std::string status_of(const json::Value& line, std::string_view key) {
    const auto* s = line.find(key);
    if (s == nullptr || s->if_object() == nullptr || s->if_object()->empty()) return "null";
    return s->if_object()->begin()->first;
}

// A missing key or a value that is not a boolean counts as false.
bool flag(const json::Value& line, std::string_view key) {
    const auto* v = line.find(key);
    return v != nullptr && v->if_bool() != nullptr && *v->if_bool();
}

TEST(StatusProbeReduce, OneIdleFrameKeepsWorkingAndThreeOrALateOneEndTheTurn) {
    const std::string working = R"( screen {"state":"working","ruleId":"busy"})";
    const std::string idle = R"( screen {"state":"idle","ruleId":"prompt"})";
    struct Row {
        const char* name;
        std::vector<std::string> after;  // after working at 3000
        std::vector<std::string> current;
        int completed_line;  // -1: none
    };
    // Three idle frames end the turn, and so does a second one at 3900, 700 ms after the first at
    // 3200. `completed_line` is an index into `after`, so -1 matches no line.
    const std::vector<Row> rows = {
        {"one idle frame between working frames", {"3200" + idle, "3300" + working}, {"working", "working"}, -1},
        {"three idle frames", {"3200" + idle, "3300" + idle, "3400" + idle}, {"working", "working", "idle"}, 2},
        {"one idle frame 700 ms after the first", {"3200" + idle, "3900" + idle}, {"working", "idle"}, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string input = "3000" + working + "\n";
        for (const auto& line : row.after) input += line + "\n";
        const auto run = test::run_with_input(kProbe + " --authority screen --agent claude-code", input);
        ASSERT_EQ(run.status, 0) << run.out;
        const auto lines = outcomes(run.out);
        ASSERT_EQ(lines.size(), row.after.size() + 1);
        EXPECT_EQ(status_of(lines[0], "status"), "working");
        for (std::size_t i = 0; i < row.after.size(); ++i) {
            EXPECT_EQ(status_of(lines[i + 1], "current"), row.current[i]);
            EXPECT_EQ(flag(lines[i + 1], "turnCompleted"), static_cast<int>(i) == row.completed_line);
        }
    }
}

TEST(StatusProbeReduce, TheStoreReadsWithSqliteAndANewerOneIsRefused) {
    // The first run creates the store and leaves a permission question open in it; the later runs
    // use the same file.
    test::TempDir dir{"reduce-probe"};
    const std::string store = dir / "s1.attention.sqlite";
    const std::string input =
        R"(0 hook {"hook_event_name":"UserPromptSubmit","session_id":"c1","prompt":"fix the tests"})"
        "\n"
        R"(100 hook {"hook_event_name":"PermissionRequest","session_id":"c1","tool_name":"Bash","tool_input":{"command":"make"}})"
        "\n";
    const auto run = test::run_with_input(kProbe + " --authority hooks --agent claude-code --store '" + store + "'",
                                          input);
    ASSERT_EQ(run.status, 0);
    const auto lines = outcomes(run.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(status_of(lines[1], "current"), "needsInput");
    EXPECT_TRUE(flag(lines[1], "attentionChanged"));

    const auto read = test::run_shell("sqlite3 '" + store +
                                      "' 'pragma user_version' \"select json_extract(body, '$.version') from state\"");
    // sqlite3 prints one line a query: the schema version first, then the version inside the
    // stored body.
    EXPECT_EQ(read.out, "1\n1\n");
    EXPECT_EQ(test::mode_of(store), 0600u);

    // A restart takes the open question back from the store.
    const auto again = test::run_with_input(kProbe + " --authority hooks --store '" + store + "'", "200 tick\n");
    // This run gets nothing but a tick, so the question can only have come from the store.
    EXPECT_EQ(status_of(outcomes(again.out).at(0), "current"), "needsInput");

    // Raises the schema version above the 1 that the probe wrote, so that the next run meets a
    // newer store.
    ASSERT_EQ(test::run_shell("sqlite3 '" + store + "' 'pragma user_version=2'").status, 0);
    // The order of the redirections matters: stderr takes over the captured stdout first, and only
    // then is stdout thrown away, so `out` holds just the message.
    const auto refused =
        test::run_shell(kProbe + " --authority hooks --store '" + store + "' </dev/null 2>&1 >/dev/null");
    // A refused store costs the alerts, not the run: the probe still exits with 0.
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(refused.out, "pemu: attention storage unavailable; session alerts suppressed\n");
}

TEST(StatusProbeReduce, UnreadableLinesAreReportedAndSkipped) {
    // Of the four lines one gives an outcome; the others have no numeric time, an unknown signal
    // name and a broken payload. The exit status still reports them with 1, while an unknown
    // authority below gives 2.
    const auto run = test::run_with_input(kProbe + " 2>/dev/null", "soon tick\n100 bogus\n200 output {\n300 output\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(outcomes(run.out).size(), 1u);
    EXPECT_EQ(test::run_shell(kProbe + " --authority nobody </dev/null 2>/dev/null").status, 2);
}

}  // namespace
