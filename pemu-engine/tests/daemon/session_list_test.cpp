// session.list and session.reopen_last through the real daemon: the size
// rule that trims pull-request details from a large list, and the stack of
// recently removed sessions.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/control_fixture.hpp"
#include "daemon/daemon_fixture.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/json/json.hpp"
#include "pemu/record/record.hpp"

namespace pemu::engine {
namespace session_list_test {
namespace {

namespace fs = std::filesystem;
using control::test::error_code;
using control::test::error_message;
using control::test::member;
using control::test::text_of;
using control::test::with_session;

proto::SessionRecord ended_record(std::string id, std::size_t body_bytes) {
    proto::SessionRecord record;
    record.id.value = std::move(id);
    record.kind.id = "shell";
    record.cwd = "/";
    record.title = record.id.value;
    proto::ExitInfo exit;
    exit.reason = proto::ExitReason::exited;
    exit.code = 0;
    record.status = proto::SessionStatus::exited(exit);
    record.created_at = proto::DateMillis(1'700'000'000'000.0);
    record.updated_at = record.created_at;
    proto::PullRequestStatus request;
    request.url = "https://example.invalid/pr/1";
    request.number = 1;
    request.state = "OPEN";
    request.body = std::string(body_bytes, 'b');
    request.checks = std::vector<proto::PrCheck>{{"build", "pass", std::nullopt, std::nullopt}};
    request.discussion =
        std::vector<proto::PrDiscussionItem>{{"comment", "someone", "looks good", std::nullopt,
                                              std::nullopt, std::nullopt}};
    record.pull_requests = std::vector<proto::PullRequestStatus>{request};
    return record;
}

class SessionList : public control::test::DaemonTest {
  protected:
    SessionList() : DaemonTest("pemu-list") {}

    // The daemons are started by each test, on records it wrote first.
    void SetUp() override { fs::create_directories(home); }

    void start_with(const std::vector<proto::SessionRecord>& records) {
        run.reset();
        {
            Registry writer((support / "state.json").string());
            for (const auto& record : records) writer.insert(record);
            ASSERT_TRUE(writer.persist_now());
        }
        pemu::test::DaemonRun::Options options;
        configure(options);
        run = std::make_unique<pemu::test::DaemonRun>(control::test::daemon_program, home, support,
                                                      std::move(options));
        ASSERT_TRUE(run->wait_serving()) << run->err();
    }

    // The compact length of the listed records, and whether every pull
    // request still has its details.
    std::pair<std::size_t, bool> listed_size() {
        const json::Value list = ok("session.list", "{}");
        const json::Value* sessions = member(list, "sessions");
        if (sessions == nullptr) return {0, false};
        bool details = true;
        for (const json::Value& record : *sessions->if_array()) {
            for (const json::Value& request : *member(record, "pullRequests")->if_array()) {
                details = details && member(request, "body") && member(request, "checks") &&
                          member(request, "discussion");
            }
        }
        return {json::to_text(*sessions).size(), details};
    }
};

TEST_F(SessionList, AListAbove3MiBLosesEveryPullRequestsDetails) {
    constexpr std::size_t limit = 3'145'728;
    // One large record and one small one; the large body is sized from what
    // the daemon lists, so the array lands exactly on the limit.
    std::size_t body = 3'000'000;
    start_with({ended_record("s_0000000000a1", body), ended_record("s_0000000000a2", 10)});
    const auto [measured, kept] = listed_size();
    ASSERT_TRUE(kept);
    ASSERT_LT(measured, limit);
    body += limit - measured;

    start_with({ended_record("s_0000000000a1", body), ended_record("s_0000000000a2", 10)});
    EXPECT_EQ(listed_size(), std::make_pair(limit, true));

    start_with({ended_record("s_0000000000a1", body + 1), ended_record("s_0000000000a2", 10)});
    const auto [trimmed, still] = listed_size();
    EXPECT_FALSE(still) << "the small record's details go too";
    EXPECT_LT(trimmed, 5000U);
    // Only the answer is trimmed.
    run.reset();
    Registry reader((support / "state.json").string());
    ASSERT_TRUE(reader.load());
    EXPECT_TRUE(reader.record("s_0000000000a2")->pull_requests->front().body.has_value());
}

TEST_F(SessionList, AnEmptyRegistryListsNoSessionsAndNoProjects) {
    start_with({});
    EXPECT_EQ(json::to_text(ok("session.list", "{}")), R"({"projects":[],"sessions":[]})");
}

TEST_F(SessionList, ReopenLastBringsBackRemovedSessionsNewestFirst) {
    start_with({});
    const fs::path gone = root.path() / "gone";
    fs::create_directories(gone);
    const std::string first = spawn_shell();
    const std::string second = spawn_shell();
    const std::string third = text_of(member(
        ok("session.spawn", R"({"kind":"shell","cwd":)" + control::test::quoted(gone.string()) + "}"),
        "id"));
    for (const auto& id : {first, second, third}) ok("session.remove", with_session(id));
    // The newest one's folder is gone: it is dropped for good.
    fs::remove_all(gone);

    for (const auto& expected : {second, first}) {
        const json::Value reopened = ok("session.reopen_last", "{}");
        EXPECT_EQ(text_of(member(reopened, "id")), expected);
        // Back in the list and running again, under the same id.
        EXPECT_NE(json::to_text(*member(reopened, "status")).find("starting"), std::string::npos)
            << json::to_text(reopened);
        ASSERT_TRUE(listed(expected)) << "back in the list";
        EXPECT_FALSE(shell_pid(expected, "BACK").empty()) << screen_text(expected);
    }
    EXPECT_EQ(run->err().find("could not relaunch"), std::string::npos) << run->err();
    const json::Value none = call("session.reopen_last", std::string("{}"));
    EXPECT_EQ(error_code(none), "bad_request");
    EXPECT_EQ(error_message(none), "no recently closed session");
    EXPECT_FALSE(listed(third));
}

TEST_F(SessionList, AShellsPaddedProgressReportShowsInTheList) {
    start_with({});
    const std::string id = spawn_shell();
    ASSERT_FALSE(shell_pid(id, "READY").empty()) << screen_text(id);
    // 78 bytes from ESC to BEL: longer than any report held open across
    // chunks would need to be, and still one report.
    type(id, "printf '\\e]9;4;1;%070d\\a' 42");
    std::string seen;
    EXPECT_TRUE(pemu::test::eventually(
        [&] {
            const auto record = listed(id);
            const json::Value* progress = record ? member(*record, "terminalProgress") : nullptr;
            seen = progress != nullptr ? json::to_text(*progress) : "";
            return seen == R"({"percent":42,"state":"normal"})";
        },
        std::chrono::seconds(30)))
        << seen;
}

}  // namespace
}  // namespace session_list_test
}  // namespace pemu::engine
