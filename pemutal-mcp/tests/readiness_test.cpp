// The agents the real daemon reports, and the tools the bridge offers for
// them: a manifest fixture names a short label and a program placed on the
// daemon's PATH; mcp-probe answers tools/list and get_skill through the
// bridge of its environment.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/mcp/tools.hpp"
#include "pemu/proto/hosts/hosts.hpp"
#include "pemu/record/record.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/daemon.hpp"
#include "pemu/test/environment.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::mcp {
namespace readiness_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// These are the real built programs, so the suite needs both the daemon and the probe in the build
// tree.
const std::string daemon_program = pemu::test::binary_dir() + "/bin/pemutald-svc";
const std::string probe = pemu::test::binary_dir() + "/pemutal-mcp/probe/mcp-probe";

// The id, short label, alias and display name all differ, so a test can tell which of them was
// used. The binary name must match the file that SetUpTestSuite places in the tools directory.
constexpr std::string_view fixture_manifest = R"({"schemaVersion": 1, "id": "open-fixture",
 "version": "1", "statusModel": "full", "rules": [],
 "agent": {"id": "open-fixture", "displayName": "Open Fixture", "shortLabel": "ofx",
  "aliases": ["fixture"], "catalogOrder": 0, "binary": "pemu-open-fixture",
  "statusAuthority": "process"}})";

// One daemon serves all tests of the suite, so a test that changed its state would affect those
// after it. Each test reaches it over the socket through a new Bridge.
class Readiness : public ::testing::Test {
  protected:
    // The manifest, the program and hosts.json are all written before the daemon starts, so they
    // are in place whenever it reads them.
    static void SetUpTestSuite() {
        root_ = new pemu::test::TempDir("pemu-mcp-ready");
        const fs::path home = root_->path() / "home";
        const fs::path support = root_->path() / "as";
        const fs::path tools = root_->path() / "tools";
        fs::create_directories(home);
        fs::create_directories(support / "manifests" / "overrides");
        fs::create_directories(tools);
        pemu::test::write_file(support / "manifests" / "overrides" / "open-fixture.json",
                               std::string(fixture_manifest));
        program_ = (tools / "pemu-open-fixture").string();
        // A stub that exits at once is enough, because these tests look for the program and do not
        // start a session with it.
        pemu::test::write_file(program_, "#!/bin/sh\nexit 0\n");
        // A search of PATH passes over files without the execute bit.
        fs::permissions(program_, fs::perms::owner_all);
        // "box" has to be a configured host; otherwise the remote test would stop at the
        // unknown-host answer and not get as far as ssh.
        proto::HostsConfig hosts;
        proto::HostEntry box;
        box.id = "box";
        box.ssh = "box";
        hosts.hosts.push_back(box);
        pemu::test::write_file(support / "hosts.json", record::write_text(hosts));
        pemu::test::DaemonRun::Options options;
        // The tools directory comes first, and the PATH of whoever runs the tests is left out, so
        // the fixture's location is predictable. The system directories stay for programs such as
        // ssh.
        options.env["PATH"] = tools.string() + ":/usr/bin:/bin";
        daemon_ = new pemu::test::DaemonRun(daemon_program, home, support, options);
        socket_ = (support / "daemon.sock").string();
        // Tests connect straight away, so the suite waits until the daemon is serving and shows
        // its error output if it does not get there.
        ASSERT_TRUE(daemon_->wait_serving()) << daemon_->err();
    }
    static void TearDownTestSuite() {
        // The daemon goes before the directory, since its socket and configuration live inside it.
        delete daemon_;
        delete root_;
        daemon_ = nullptr;
        root_ = nullptr;
    }
    static Bridge bridge() { return Bridge{socket_, std::nullopt, std::nullopt, Cancellation()}; }

    // Plain pointers let the teardown choose the moment and order of destruction, which static
    // objects would leave to program exit.
    static inline pemu::test::TempDir* root_ = nullptr;
    static inline pemu::test::DaemonRun* daemon_ = nullptr;
    static inline std::string socket_;
    static inline std::string program_;
};

TEST_F(Readiness, TheDaemonReportsItsAgentsInCatalogOrder) {
    // The request names no host, which means this machine; the answer then has no host either.
    auto readiness = bridge().request_typed<proto::AgentReadinessResult>(
        "agent.readiness", json::Value(json::Object{}), 30s);
    ASSERT_TRUE(readiness) << readiness.error();
    EXPECT_FALSE(readiness->host);
    EXPECT_TRUE(readiness->scanned_at);
    // Must be fatal, because front() on an empty list is undefined.
    ASSERT_FALSE(readiness->agents.empty());
    // catalogOrder 0 comes before every agent without one.
    const proto::AgentReadinessItem& fixture = readiness->agents.front();
    EXPECT_EQ(fixture.kind, "open-fixture");
    EXPECT_EQ(fixture.binary, "pemu-open-fixture");
    // The exact path proves that the stub was found through the PATH given to the daemon, in
    // agreement with system_path below.
    EXPECT_EQ(fixture.path, program_);
    EXPECT_EQ(fixture.detected_path, program_);
    EXPECT_EQ(fixture.path_source, proto::AgentPathSource::system_path);
    EXPECT_TRUE(fixture.show_in_quick_create);
    ASSERT_TRUE(fixture.descriptor);
    EXPECT_EQ(fixture.descriptor->short_label, "ofx");
    EXPECT_EQ(fixture.descriptor->display_name, "Open Fixture");
    // Manifests without a program (shell, generic) are not agents here, and
    // the rest follow in id order.
    std::vector<std::string> rest;
    // Starts at 1 because the fixture's catalogOrder lifts it out of id order: "open-fixture"
    // ahead of "claude-code" would fail the sorted check.
    for (std::size_t i = 1; i < readiness->agents.size(); ++i) {
        rest.push_back(readiness->agents[i].kind);
        EXPECT_NE(readiness->agents[i].kind, "shell");
        EXPECT_NE(readiness->agents[i].kind, "generic");
    }
    EXPECT_TRUE(std::ranges::is_sorted(rest));
    // Expected whether or not its program is installed, as agents that are not found are still
    // reported.
    EXPECT_NE(std::ranges::find(rest, "claude-code"), rest.end());

    // An agent found nowhere is not offered for quick creation.
    for (const proto::AgentReadinessItem& item : readiness->agents) {
        // Checks one direction: no path means not offered. An agent that has a path may still be
        // hidden.
        if (!item.path) {
            EXPECT_FALSE(item.show_in_quick_create) << item.kind;
            EXPECT_FALSE(item.path_source) << item.kind;
        }
    }

    // Resolving a requested kind by label, alias or display name.
    for (const char* requested : {"OFX", "fixture", "open fixture", "open-fixture"}) {
        // Matching ignores case: "OFX" finds the label "ofx", and "open fixture" finds "Open
        // Fixture".
        EXPECT_EQ(resolve_agent_kind(readiness->agents, requested).id, "open-fixture") << requested;
    }
}

TEST_F(Readiness, HostsAreCheckedAndRemoteOnesAreAskedOverSsh) {
    struct Case {
        const char* params;
        const char* failure;
    };
    // "box" names no machine ssh can reach: the host is asked, and its
    // failure is the answer.
    const Case cases[] = {
        {R"({"host":"nowhere"})", R"(bad_request: unknown host "nowhere"; check hosts.json)"},
        {R"({"host":"box"})", "SSH could not resolve the host name"},
    };
    // "nowhere" fails at the lookup in the host list, while "box" passes it and fails in ssh, so
    // the two rows cover different stages.
    for (const Case& c : cases) {
        const auto answer = bridge().request("agent.readiness", *json::parse(c.params), 30s);
        ASSERT_FALSE(answer) << c.params;
        // Searches for a part of the error, leaving room for other text around it.
        EXPECT_NE(answer.error().find(c.failure), std::string::npos) << answer.error();
    }
    // A host that is not a string reads as this machine.
    const auto local = bridge().request_typed<proto::AgentReadinessResult>(
        "agent.readiness", *json::parse(R"({"host":3})"), 30s);
    ASSERT_TRUE(local) << local.error();
    EXPECT_FALSE(local->host);
}

// The acceptance path of a person checking the server by hand.
TEST_F(Readiness, ProbeListsTheKindsAndAnswersASkill) {
    // The session id is removed as well, so the list does not depend on the shell the tests were
    // started from.
    const std::string handle =
        "env -u PEMUTAL_TEST_RUN_AVAILABLE -u PEMUTAL_SESSION_ID "
        "PEMUTAL_SOCKET=" +
        socket_ + " " + probe + " handle";
    const auto listed =
        pemu::test::run_with_input(handle, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    ASSERT_EQ(listed.status, 0);
    // Asks the daemon for the same facts the probe had to use, so the expected list follows
    // whatever agents this machine has.
    auto readiness = bridge().request_typed<proto::AgentReadinessResult>(
        "agent.readiness", json::Value(json::Object{}), 30s);
    ASSERT_TRUE(readiness) << readiness.error();
    const std::vector<std::string> kinds = offered_kinds(*readiness);
    EXPECT_EQ(kinds.back(), "shell");
    // The short label is what callers are offered; the manifest id must not appear beside it, as
    // the check on "open-fixture" below shows.
    EXPECT_NE(std::ranges::find(kinds, "ofx"), kinds.end());
    EXPECT_NE(std::ranges::find(kinds, "claude"), kinds.end());
    EXPECT_EQ(std::ranges::find(kinds, "open-fixture"), kinds.end());
    json::Array wire;
    // The expected list is built with the library's own functions, so this test compares the
    // probe's answer with the catalogue and does not pin the wording of the tools.
    for (const ToolDefinition& tool : tool_definitions_for(kinds)) {
        wire.push_back(tool.wire_value());
    }
    // Added by hand because tool_definitions_for does not include it. Its place at the end
    // matters, since the arrays are compared as text.
    wire.push_back(speak_tool().wire_value());
    const json::Value expected(json::Object{
        {"id", 1}, {"jsonrpc", "2.0"}, {"result", json::Object{{"tools", std::move(wire)}}}});
    EXPECT_EQ(listed.out, json::to_text(expected) + "\n");

    // The catalogue's schema names the four skills without their "pemu:"
    // prefix, so the prefixed name stops at the argument check.
    const auto prefixed = pemu::test::run_with_input(
        handle,
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_skill","arguments":{"name":"pemu:notes"}}})");
    EXPECT_EQ(
        prefixed.out,
        R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"arguments.name is not a supported value","type":"text"}],"isError":true}})"
        "\n");
    const auto skill = pemu::test::run_with_input(
        handle,
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_skill","arguments":{"name":"notes"}}})");
    ASSERT_EQ(skill.status, 0);
    // The answer holds JSON within JSON: result.content[0].text is a string that has to be parsed
    // a second time to reach the skill's own fields.
    auto answer = json::parse(skill.out);
    ASSERT_TRUE(answer) << skill.out;
    const json::Value* result = answer->find("result");
    ASSERT_NE(result, nullptr) << skill.out;
    const json::Value* is_error = result->find("isError");
    // A missing isError counts as success, so just an explicit value other than false fails.
    EXPECT_TRUE(is_error == nullptr || *is_error == json::Value(false)) << skill.out;
    const json::Value* content = result->find("content");
    // The order of the conditions matters: the pointer and type are checked before as_array(), and
    // emptiness before front() below.
    ASSERT_TRUE(content != nullptr && content->is_array() && !content->as_array().empty());
    const json::Value* text = content->as_array().front().find("text");
    ASSERT_TRUE(text != nullptr && text->is_string()) << skill.out;
    auto document = json::parse(text->as_string());
    ASSERT_TRUE(document) << text->as_string();
    const json::Value* name = document->find("name");
    ASSERT_NE(name, nullptr);
    // Just the name is compared, so the text of the skill can change without touching this test.
    EXPECT_EQ(*name, json::Value("notes"));
}

}  // namespace
}  // namespace readiness_test
}  // namespace pemu::mcp
