// inspect and kill against a real Holder: the request proves itself (token,
// then incarnation, then the agent's birth) before anything about the
// session is told or done, and kill answers only once the Holder and the
// agent's group are gone.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "holder_support.hpp"
#include "pemu/proto/remote_pty/host_requests.hpp"
#include "pemu/record/record.hpp"

namespace pemu::remote::testing {
namespace {

std::string selector_json(std::string_view session, std::string_view token,
                          std::string_view extra = {}) {
    std::string out = R"({"sessionId":")" + std::string(session) + R"(","sessionToken":")" +
                      std::string(token) + '"';
    out += extra;
    out += '}';
    return out;
}

ProgramRun run_in(const HolderRun& holder, std::string verb, std::string input) {
    ProgramSpec spec;
    spec.args = {std::move(verb)};
    spec.input = std::move(input);
    spec.env = holder.env();
    return run_program(spec);
}

proto::SessionInspection inspection_of(const ProgramRun& run) {
    auto line = run.out;
    EXPECT_TRUE(line.ends_with('\n')) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line: " << line;
    auto value = record::read_bytes<proto::SessionInspection>(line);
    EXPECT_TRUE(value) << line;
    return value ? *value : proto::SessionInspection{};
}

TEST(SessionCommands, MalformedOrWrongRequestsAreRefusedBeforeTheSessionIsLookedAt) {
    HolderRun holder;
    ASSERT_TRUE(holder.start({"sleep", "1000"})) << holder.err();
    const std::string token(test_token);
    struct Case {
        std::string input;
        std::string message;
    };
    const Case cases[] = {
        {selector_json(std::string(129, 'a'), token), "session id"},
        {selector_json("a/b", token), "session id"},
        {selector_json(holder.session(), "fifteen-bytes!!"), "invalid session token"},
        {selector_json(holder.session(), "another-token-0123456789"),
         "pemu-remote: session authentication failed\n"},
        {selector_json("unknown-session", token), "No such file"},
        {selector_json(holder.session(), token, R"(,"expectedIncarnation":"feedface")"),
         "pemu-remote: session incarnation does not match\n"},
        {std::string(65537, ' '), "JSON request exceeds its size limit"},
        {"[]", "invalid length"},
    };
    for (const char* verb : {"inspect", "kill"}) {
        for (const auto& c : cases) {
            const auto run = run_in(holder, verb, c.input);
            EXPECT_EQ(run.status, 1) << verb << ' ' << c.input.substr(0, 80);
            EXPECT_NE(run.err.find(c.message), std::string::npos)
                << verb << ": " << run.err << " for " << c.input.substr(0, 80);
            EXPECT_EQ(run.out, "") << verb;
        }
    }
    // None of it touched the session.
    EXPECT_EQ(::kill(holder.agent_pid(), 0), 0);
}

TEST(SessionCommands, AWrongTokenLearnsNothingEvenWhenTheRecordIsGone) {
    HolderRun holder;
    ASSERT_TRUE(holder.start({"sleep", "1000"})) << holder.err();
    test::write_file(holder.session_json(), "not json");
    const auto wrong = run_in(holder, "inspect", selector_json(holder.session(), "another-token-0123456789"));
    EXPECT_EQ(wrong.err, "pemu-remote: session authentication failed\n");
    const auto right = run_in(holder, "inspect", selector_json(holder.session(), test_token));
    EXPECT_EQ(right.status, 1);
    EXPECT_EQ(right.err.find("authentication"), std::string::npos) << right.err;
}

TEST(SessionCommands, InspectTellsTheRunningAgentAndItsFactsUnderItsBirthIdentity) {
    HolderRun holder;
    ASSERT_TRUE(holder.start({"sleep", "1000"})) << holder.err();
    const auto plain = run_in(holder, "inspect", selector_json(holder.session(), test_token));
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.out.find(R"("processState":{"state":"running")"), std::string::npos) << plain.out;
    const auto seen = inspection_of(plain);
    ASSERT_TRUE(seen.child_identity);
    EXPECT_EQ(seen.child_identity->pid, holder.agent_pid());
    EXPECT_FALSE(seen.process_facts);
    EXPECT_EQ(seen.session_incarnation, test_incarnation);

    // The timeout only matters when facts are asked for.
    EXPECT_EQ(run_in(holder, "inspect", selector_json(holder.session(), test_token,
                                                      R"(,"timeoutMs":0)"))
                  .status,
              0);
    for (const char* timeout : {"0", "1001"}) {
        const auto bad = run_in(holder, "inspect",
                                selector_json(holder.session(), test_token,
                                              std::string(R"(,"includeProcessFacts":true,"timeoutMs":)") +
                                                  timeout));
        EXPECT_EQ(bad.err, "pemu-remote: process inspection timeout must be 1..1000 ms\n");
    }
    const auto facts = run_in(
        holder, "inspect",
        selector_json(holder.session(), test_token,
                      std::string(R"(,"includeProcessFacts":true,"expectedIncarnation":")") +
                          std::string(test_incarnation) + '"'));
    ASSERT_EQ(facts.status, 0) << facts.err;
    const auto with_facts = inspection_of(facts);
    ASSERT_TRUE(with_facts.process_facts);
    EXPECT_EQ(with_facts.process_facts->identity, *seen.child_identity);
    const auto* exe = with_facts.process_facts->executable.value();
    ASSERT_NE(exe, nullptr);
    EXPECT_TRUE(exe->ends_with("/sleep")) << *exe;
    const auto* cwd = with_facts.process_facts->working_directory.value();
    ASSERT_NE(cwd, nullptr);
    EXPECT_EQ(*cwd, holder.dir().path().string());
}

TEST(SessionCommands, KillEndsHolderAndAgentGroupThenAnswersTheExitedRecordAgain) {
    HolderRun holder;
    ASSERT_TRUE(holder.start({"sh", "-c", "sleep 1000 & sleep 1000"})) << holder.err();
    const pid_t agent = holder.agent_pid();
    const auto killed = run_in(holder, "kill", selector_json(holder.session(), test_token));
    ASSERT_EQ(killed.status, 0) << killed.err;
    const auto final_record = inspection_of(killed);
    EXPECT_TRUE(std::holds_alternative<proto::RemoteProcessExited>(final_record.process_state.value))
        << killed.out;
    EXPECT_FALSE(final_record.child_identity);
    EXPECT_TRUE(holder.wait_exit(std::chrono::seconds(5)));
    // Its members may linger as zombies until the system reaps them.
    EXPECT_TRUE(test::eventually([&] { return group_gone(agent); }));

    // The Holder is gone and the record is exited: the same answer, at once.
    const auto again = run_in(holder, "kill", selector_json(holder.session(), test_token));
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, killed.out);
    // An exited agent has no facts to tell.
    const auto facts = run_in(holder, "inspect",
                              selector_json(holder.session(), test_token,
                                            R"(,"includeProcessFacts":true)"));
    EXPECT_EQ(facts.out, "{\"error\":\"process_identity_unavailable\"}\n");
    EXPECT_EQ(facts.status, 1);
}

TEST(SessionCommands, ARunningRecordWithoutItsHolderIsNeverReportedAsEnded) {
    HolderRun holder;
    ASSERT_TRUE(holder.start({"sleep", "1000"})) << holder.err();
    ::kill(holder.pid(), SIGKILL);
    ASSERT_TRUE(holder.wait_exit());
    for (const char* verb : {"inspect", "kill"}) {
        const auto run = run_in(holder, verb, selector_json(holder.session(), test_token));
        EXPECT_EQ(run.status, 1) << verb;
        EXPECT_EQ(run.out, "{\"error\":\"holder_unavailable\"}\n") << verb;
        EXPECT_EQ(run.err,
                  "pemu-remote: remote Holder owner is unavailable; Agent exit is unknown\n");
    }
}

TEST(SessionCommands, AHolderOfAnotherBuildIsNeverAskedToStop) {
    HolderRun holder;
    ASSERT_TRUE(holder.start({"sleep", "1000"})) << holder.err();
    auto state = holder.state();
    state.holder_build_id = "another-build";
    ASSERT_TRUE(write_session_state(holder.session_json(), state));
    const auto run = run_in(holder, "kill", selector_json(holder.session(), test_token));
    EXPECT_EQ(run.out, "{\"error\":\"stop_unsupported\"}\n");
    EXPECT_EQ(run.err, "pemu-remote: remote Holder does not support identity-safe stop\n");
    EXPECT_EQ(::kill(holder.agent_pid(), 0), 0);
}

}  // namespace
}  // namespace pemu::remote::testing

namespace pemu::remote::testing {
namespace {

class ListDir : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string d = work();
        for (const char* folder : {"src", "Src", "same/x", "zeta"}) {
            std::filesystem::create_directories(d + "/" + folder);
        }
        test::write_file(d + "/notes.txt", "x");
        ::symlink((d + "/src").c_str(), (d + "/link-to-src").c_str());
        ::symlink((d + "/notes.txt").c_str(), (d + "/link-to-file").c_str());
        ::symlink((d + "/missing").c_str(), (d + "/dangling").c_str());
        auto launch = holder_.request({"sleep", "1000"});
        launch.cwd = d;
        ASSERT_TRUE(holder_.start_with(launch)) << holder_.err();
    }
    std::string work() const { return holder_.dir() / "work"; }
    std::string request(std::string_view keys, bool pinned = true) const {
        std::string extra = pinned ? std::string(R"(,"expectedIncarnation":")") +
                                         std::string(test_incarnation) + '"'
                                   : std::string();
        if (!keys.empty()) extra += "," + std::string(keys);
        return selector_json(holder_.session(), test_token, extra);
    }
    ProgramRun run(std::string input, bool with_home = true) const {
        ProgramSpec spec;
        spec.args = {"list-dir"};
        spec.input = std::move(input);
        auto env = holder_.env();
        if (!with_home) env.erase("HOME");
        spec.env = env;
        return run_program(spec);
    }
    proto::ListDirResult answer(std::string_view keys, bool with_home = true) const {
        const auto r = run(request(keys), with_home);
        EXPECT_EQ(r.status, 0) << r.err;
        auto value = record::read_bytes<proto::ListDirResult>(r.out);
        EXPECT_TRUE(value) << r.out;
        return value ? *value : proto::ListDirResult{};
    }
    static std::vector<std::string> names(const proto::ListDirResult& r) {
        std::vector<std::string> out;
        for (const auto& e : r.entries) out.push_back(e.name + (e.symlink ? "@" : ""));
        return out;
    }
    HolderRun holder_;
};

TEST_F(ListDir, ListsAsTheAgentSeesItFromItsWorkingFolder) {
    const std::string cwd = work();
    const auto here = answer("");
    EXPECT_EQ(here.cwd, cwd);
    EXPECT_EQ(here.path, cwd);
    EXPECT_EQ(names(here), (std::vector<std::string>{"Src", "link-to-src@", "same", "src", "zeta"}));
    EXPECT_FALSE(here.truncated);

    EXPECT_EQ(answer(R"("path":"same")").path, cwd + "/same");
    const auto sibling = answer(R"("path":"same/./../zeta")");
    EXPECT_EQ(sibling.path, cwd + "/same/../zeta");
    EXPECT_FALSE(sibling.failure);

    const auto files = answer(R"("includeFiles":true)");
    ASSERT_EQ(files.entries.size(), 8U);
    EXPECT_EQ(files.entries[0].name, "Src");
    EXPECT_EQ(files.entries[1].name, "dangling");
    EXPECT_EQ(files.entries[1].kind, proto::ListDirEntryKind::other);
    EXPECT_TRUE(files.entries[1].symlink);

    EXPECT_EQ(names(answer(R"("prefix":"SR")")), (std::vector<std::string>{"Src", "src"}));
    const auto one = answer(R"("limit":1)");
    EXPECT_EQ(names(one), std::vector<std::string>{"Src"});
    EXPECT_TRUE(one.truncated);
}

TEST_F(ListDir, FoldersThatCannotBeListedAreAnsweredNotFailed) {
    struct Case {
        std::string keys;
        bool with_home;
        proto::ListDirFailure failure;
    };
    const Case cases[] = {
        {R"("path":"missing")", true, proto::ListDirFailure::not_found},
        {R"("path":"notes.txt")", true, proto::ListDirFailure::not_a_directory},
        {R"("path":"~")", false, proto::ListDirFailure::not_found},
    };
    for (const auto& c : cases) {
        const auto got = answer(c.keys, c.with_home);
        EXPECT_EQ(got.failure, c.failure) << c.keys;
        EXPECT_TRUE(got.entries.empty());
        EXPECT_FALSE(got.truncated);
    }
    EXPECT_EQ(answer(R"("path":"~")", false).path, "~");
}

TEST_F(ListDir, ARequestProvesItselfBeforeAnyFolderIsRead) {
    const auto unpinned = run(request("", false));
    EXPECT_EQ(unpinned.err, "pemu-remote: list-dir requires a pinned incarnation\n");
    const auto bad_prefix = run(request(R"("prefix":"a/b")"));
    EXPECT_EQ(bad_prefix.err,
              "pemu-remote: invalid launch request: list-dir prefix must be one NUL-free name of "
              "at most 255 bytes\n");
    const auto wrong = run(selector_json(holder_.session(), "another-token-0123456789",
                                         R"(,"expectedIncarnation":"x")"));
    EXPECT_NE(wrong.err.find("session authentication failed"), std::string::npos) << wrong.err;
    const auto other = run(selector_json(holder_.session(), test_token,
                                         R"(,"expectedIncarnation":"feedface")"));
    EXPECT_EQ(other.err, "pemu-remote: session incarnation does not match\n");
}

TEST(Directories, ListsOneLevelOfAHostFolder) {
    const test::TempDir home{"pemu-dirs-home"};
    std::filesystem::create_directories(home / "b");
    std::filesystem::create_directories(home / "a");
    ProgramSpec spec;
    spec.args = {"directories"};
    spec.input = R"({"path":"~"})";
    spec.env = std::map<std::string, std::string>{{"HOME", home.path().string()}};
    const auto listed = run_program(spec);
    ASSERT_EQ(listed.status, 0) << listed.err;
    const std::string h = std::filesystem::canonical(home.path()).string();
    EXPECT_EQ(listed.out, R"({"path":")" + h + R"(","parent":")" +
                              std::filesystem::path(h).parent_path().string() +
                              R"(","entries":[{"name":"a","path":")" + h +
                              R"(/a","kind":"directory"},{"name":"b","path":")" + h +
                              R"(/b","kind":"directory"}],"truncated":false})" + "\n");
    spec.input = R"({"path":"/srv/../etc"})";
    EXPECT_EQ(run_program(spec).err,
              "pemu-remote: directory path must be absolute or home-relative, normalized, "
              "NUL-free, and at most 4096 bytes\n");
    spec.env->erase("HOME");
    spec.input = R"({"path":"~"})";
    EXPECT_EQ(run_program(spec).err, "pemu-remote: HOME is not set\n");
}

}  // namespace
}  // namespace pemu::remote::testing

namespace pemu::remote::testing {
namespace {

class ListAndGc : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(live_.start({"sleep", "1000"})) << live_.err(); }
    std::string sessions() const { return live_.dir() / "state/sessions"; }
    std::string builds() const { return live_.dir() / ".cache/pemu/bin/protocol-1"; }
    // A session folder whose Holder is gone, with the files one leaves.
    void dead_session(const std::string& id, bool extra = false) {
        const std::string d = sessions() + "/" + id;
        std::filesystem::create_directories(d);
        auto state = live_.state();
        state.session_id = id;
        state.holder_build_id = "gone-build";
        state.process_state.value = proto::RemoteProcessExited{0, std::nullopt};
        ASSERT_TRUE(write_session_state(d + "/session.json", state));
        for (const char* f : {"output.log", "holder.log", "auth.sha256", "holder.lock"}) {
            test::write_file(d + "/" + f, "x");
        }
        if (extra) test::write_file(d + "/unexpected", "x");
    }
    void build(const std::string& id, bool program_is_folder = false) {
        std::filesystem::create_directories(builds() + "/" + id);
        if (program_is_folder) {
            std::filesystem::create_directories(builds() + "/" + id + "/pemu-remote");
        } else {
            test::write_file(builds() + "/" + id + "/pemu-remote", "x");
        }
    }
    ProgramRun run(const char* verb) const {
        ProgramSpec spec;
        spec.args = {verb};
        spec.env = live_.env();
        return run_program(spec);
    }
    HolderRun live_{"live"};
};

TEST_F(ListAndGc, ListReportsEveryRecordSortedById) {
    dead_session("b");
    dead_session("ab");
    test::write_file(sessions() + "/a-file", "not a folder");
    const auto listed = run("list");
    ASSERT_EQ(listed.status, 0) << listed.err;
    auto records = record::read_bytes<std::vector<proto::SessionInspection>>(listed.out);
    ASSERT_TRUE(records) << listed.out;
    std::vector<std::string> ids;
    for (const auto& r : *records) {
        ids.push_back(r.session_id);
        EXPECT_FALSE(r.child_identity);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"ab", "b", "live"}));
}

TEST_F(ListAndGc, GcRemovesOnlyWhatNothingUses) {
    dead_session("dead");
    dead_session("odd", true);
    dead_session("locked");
    const auto lock = lock_exclusive(live_.dir() / ("state/launch-locks/" + short_digest("locked") + ".lock"));
    ASSERT_TRUE(lock);
    ::symlink("/etc/hostname", (sessions() + "/dead-link").c_str());
    build("old-build");
    build(live_.state().holder_build_id);
    build("strange", true);
    const auto report = run("gc");
    ASSERT_EQ(report.status, 0) << report.err;
    // dead goes; odd keeps its extra file; locked is being launched; the
    // live Holder and the link stay.
    EXPECT_EQ(report.out,
              R"({"removedSessions":1,"retainedSessions":4,"removedHelperBuilds":1,"retainedHelperBuilds":2})"
              "\n");
    EXPECT_FALSE(std::filesystem::exists(sessions() + "/dead"));
    EXPECT_TRUE(std::filesystem::exists(sessions() + "/odd/unexpected"));
    EXPECT_FALSE(std::filesystem::exists(sessions() + "/odd/session.json"));
    EXPECT_TRUE(std::filesystem::exists(sessions() + "/locked/session.json"));
    EXPECT_TRUE(std::filesystem::exists(live_.session_json()));
    EXPECT_FALSE(std::filesystem::exists(builds() + "/old-build"));
    EXPECT_TRUE(std::filesystem::exists(builds() + "/strange/pemu-remote"));
}

TEST_F(ListAndGc, AKeptSessionOfUnknownBuildKeepsEveryBuild) {
    build("old-build");
    test::write_file(live_.session_json(), "corrupt");
    const auto report = run("gc");
    ASSERT_EQ(report.status, 0) << report.err;
    EXPECT_EQ(report.out,
              R"({"removedSessions":0,"retainedSessions":1,"removedHelperBuilds":0,"retainedHelperBuilds":1})"
              "\n");
    EXPECT_TRUE(std::filesystem::exists(builds() + "/old-build"));
}

TEST_F(ListAndGc, AKilledSessionIsCollectedAndTheLiveOneKept) {
    HolderRun other("other");
    auto launch = other.request({"sleep", "1000"});
    // The second Holder shares the first one's state root.
    test::write_file(other.dir() / "start.json",
                     encode_holder_start(launch, test_incarnation).value());
    const pid_t pid = spawn_with(remote_program(), {"__holder"}, live_.env(), other.dir() / "start.json",
                                 other.dir() / "out", other.dir() / "err");
    ASSERT_GT(pid, 0);
    const std::string other_json = sessions() + "/other/session.json";
    ASSERT_TRUE(test::eventually([&] {
        return load_session_state(other_json).has_value() &&
               std::filesystem::exists(live_.dir() / ("run/pemu/" + short_digest("other") + ".sock"));
    }));
    const auto agent = std::get<proto::RemoteProcessRunning>(
                           load_session_state(other_json).value().process_state.value)
                           .pid;
    ProgramSpec spec;
    spec.args = {"kill"};
    spec.input = selector_json("other", test_token);
    spec.env = live_.env();
    const auto killed = run_program(spec);
    ASSERT_EQ(killed.status, 0) << killed.err;
    EXPECT_TRUE(wait_for_exit(pid, std::chrono::seconds(5)));
    EXPECT_TRUE(test::eventually([&] { return group_gone(static_cast<pid_t>(agent)); }));
    const auto report = run("gc");
    EXPECT_NE(report.out.find(R"("removedSessions":1,"retainedSessions":1)"), std::string::npos)
        << report.out;
    EXPECT_FALSE(std::filesystem::exists(sessions() + "/other"));
    EXPECT_TRUE(std::filesystem::exists(live_.session_json()));
}

}  // namespace
}  // namespace pemu::remote::testing
