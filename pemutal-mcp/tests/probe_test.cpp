// mcp-probe from the outside, the way a person checks the catalogue and the
// message handler by hand.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_text.hpp"
#include "pemu/json/json.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::mcp {
namespace probe_test {
namespace {

// Both strings are built during static initialisation, before the tests run. Within one file that
// follows the order of definition, so probe must stay above plain_probe, which reads it.
const std::string probe = pemu::test::binary_dir() + "/pemutal-mcp/probe/mcp-probe";
// Without PEMUTAL_TEST_RUN_AVAILABLE, whatever the test's own environment.
const std::string plain_probe = "env -u PEMUTAL_TEST_RUN_AVAILABLE " + probe;

// The golden file is parsed and written again, so its layout and key order do not matter, while
// the probe's output must match byte for byte, including the single newline at the end.
TEST(Probe, ToolsPrintsTheGoldenList) {
    const auto run = pemu::test::run_shell(plain_probe + " tools");
    ASSERT_EQ(run.status, 0);
    const json::Value golden =
        test_json::parse(pemu::test::file_bytes(pemu::test::test_data_dir() + "/tools_list.json"));
    EXPECT_EQ(run.out, json::to_text(golden) + "\n");

    // Kinds fill the two enums and nothing else.
    const auto kinds = pemu::test::run_shell(plain_probe + " tools --kinds codex,claude");
    ASSERT_EQ(kinds.status, 0);
    // Starting from the run without kinds means that the final comparison also fails if --kinds
    // changes anything outside the enums.
    std::string expected = run.out;
    const std::string empty_enum = R"("kind":{"enum":[],)";
    const std::string filled_enum = R"("kind":{"enum":["codex","claude"],)";
    int replaced = 0;
    // The search resumes behind the inserted text, not behind the shorter pattern: a match at 100
    // continues at 134, since filled_enum has 34 characters.
    for (auto at = expected.find(empty_enum); at != std::string::npos;
         at = expected.find(empty_enum, at + filled_enum.size())) {
        expected.replace(at, empty_enum.size(), filled_enum);
        ++replaced;
    }
    // With no replacement the comparison below would merely ask for the unfilled list again.
    EXPECT_GE(replaced, 1);
    EXPECT_EQ(kinds.out, expected);
}

TEST(Probe, HandleAnswersOneMessageOrNothing) {
    struct Case {
        const char* message;
        const char* out;
    };
    // The fractional id is refused and answered with a null id, the notification gives no output
    // at all, not even a newline, and the missing argument comes back as a tool result instead of
    // an error.
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"
         "\n"},
        {R"({"jsonrpc":"2.0","method":"ping"})", ""},
        {R"({"jsonrpc":"2.0","id":"t","method":"tools/call","params":{"name":"get_skill"}})",
         R"({"id":"t","jsonrpc":"2.0","result":{"content":[{"text":"missing required argument: name","type":"text"}],"isError":true}})"
         "\n"},
    };
    // No daemon listens there: what needs one fails, what does not answers.
    const pemu::test::TempDir dir("pemu-probe");
    // The shell sets PEMUTAL_SOCKET for env, which removes just the one variable and hands the
    // rest on to the probe.
    const std::string handle =
        "PEMUTAL_SOCKET=" + (dir.path() / "none.sock").string() + " " + plain_probe + " handle";
    for (const Case& c : cases) {
        const auto run = pemu::test::run_with_input(handle, c.message);
        // The status is 0 for refused messages too, so the verdict has to be read from the output.
        EXPECT_EQ(run.status, 0) << c.message;
        EXPECT_EQ(run.out, c.out) << c.message;
    }
    const auto listed =
        pemu::test::run_with_input(handle, R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})");
    const json::Value answer = test_json::parse(listed.out);
    const json::Value* refused = answer.find("error");
    ASSERT_NE(refused, nullptr) << listed.out;
    const json::Value* code = refused->find("code");
    const json::Value* message = refused->find("message");
    // Both pointers must be checked before the lines below dereference them.
    ASSERT_TRUE(code != nullptr && message != nullptr && message->is_string()) << listed.out;
    EXPECT_EQ(json::to_text(*code), "-32603");
    EXPECT_TRUE(message->as_string().starts_with("daemon socket: ")) << listed.out;
}

TEST(Probe, ValidateReadsArgumentsOnStandardInput) {
    struct Case {
        const char* tool;
        const char* arguments;
        const char* out;
    };
    // Tool names are case-sensitive, as "Speak" shows. The get_task row supplies task_id so that
    // the extra argument x is what gets reported.
    const std::vector<Case> cases = {
        {"speak", R"({"text":"hi"})", "ok\n"},
        {"speak", "{}", "missing required argument: text\n"},
        {"Speak", "{}", "unknown or unavailable tool: Speak\n"},
        {"get_task", R"({"task_id":"a","x":1})", "unsupported argument: x\n"},
    };
    for (const Case& c : cases) {
        const auto run =
            pemu::test::run_with_input(plain_probe + " validate " + c.tool, c.arguments);
        EXPECT_EQ(run.status, 0) << c.tool;
        EXPECT_EQ(run.out, c.out) << c.tool << " " << c.arguments;
    }
}

}  // namespace
}  // namespace probe_test
}  // namespace pemu::mcp
