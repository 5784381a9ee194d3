// session.process_info and session.list_dir through the real daemon: the
// facts of the session's own program, and the answers for what cannot be
// inspected.

#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "control/control_fixture.hpp"
#include "daemon/daemon_fixture.hpp"
#include "pemu/json/json.hpp"

namespace pemu::engine {
namespace session_inspect_test {
namespace {

using control::test::error_code;
using control::test::error_message;
using control::test::member;
using control::test::text_of;
using control::test::with_session;

// Starts real shells through the daemon, types into them and checks what the daemon then reports
// about them from outside. The session id returned by the spawn ties the steps together: it
// addresses the typing, the inspection requests and the lookup in the session list. Shell output
// and record changes arrive on their own time, so the tests poll for them before asserting. One
// test also replaces the daemon with a second one on the same folders, to check that its answers
// rest on what was stored.
class SessionInspect : public control::test::DaemonTest {
  protected:
    SessionInspect() : DaemonTest("pemu-inspect") {}
};

TEST_F(SessionInspect, ProcessInfoDescribesTheSessionsOwnProgram) {
    const std::string id = spawn_shell();
    const std::string pid = shell_pid(id, "shell-is");
    ASSERT_FALSE(pid.empty()) << screen_text(id);
    // The typed line itself shows "moved-$((2+2))", so "moved-4" can only come from the shell
    // having run it. The && ties that output to a successful cd, so the folder is already /tmp
    // when the process is inspected.
    type(id, "cd /tmp && echo moved-$((2+2))");
    ASSERT_TRUE(screen_shows(id, "moved-4")) << screen_text(id);

    const json::Value answer = ask_until_free("session.process_info", with_session(id));
    const json::Value* result = member(answer, "ok");
    ASSERT_NE(result, nullptr) << json::to_text(answer);
    const json::Value& info = *result;
    EXPECT_EQ(text_of(member(info, "sessionID")), id);
    // A missing key gives a null pointer while a JSON null gives a value, so these two checks
    // together require "host" to be present and null.
    ASSERT_NE(member(info, "host"), nullptr);
    EXPECT_TRUE(member(info, "host")->is_null());
    EXPECT_NE(member(info, "observedAt"), nullptr);
    // The facts are searched as text, so the test does not depend on which field holds the folder
    // or the program name. The quotes around /tmp rule out a longer path such as /tmp/x.
    const std::string facts = json::to_text(*member(info, "process"));
    EXPECT_NE(facts.find("\"pid\":" + pid), std::string::npos) << facts;
    EXPECT_NE(facts.find("\"/tmp\""), std::string::npos) << facts;
    EXPECT_NE(facts.find("bash"), std::string::npos) << facts;
}

TEST_F(SessionInspect, WhatCannotBeInspectedIsSaidPlainly) {
    const std::string id = spawn_shell();
    struct Case {
        std::string method, params, code, message;
    };
    // An unknown id must win over the unsupported answer: session.list_dir gives not_found for it
    // and list_dir_unsupported for the live session, whether or not a path and limit are sent.
    const Case cases[] = {
        {"session.process_info", with_session("s_00000000dead"), "not_found", "s_00000000dead"},
        {"session.list_dir", with_session("s_00000000dead"), "not_found", "s_00000000dead"},
        {"session.list_dir", with_session(id), "list_dir_unsupported",
         "local sessions are listed on this machine"},
        {"session.list_dir", with_session(id, R"(,"path":"~/x","limit":5)"), "list_dir_unsupported",
         "local sessions are listed on this machine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.params);
        const json::Value answer = ask_until_free(c.method, c.params);
        EXPECT_EQ(error_code(answer), c.code) << json::to_text(answer);
        EXPECT_EQ(error_message(answer), c.message);
    }

    // A killed program is no longer inspected.
    ok("session.kill", with_session(id));
    // The killed session is still known, so the answer is process_unavailable and not the
    // not_found of an unknown id.
    const json::Value gone = ask_until_free("session.process_info", with_session(id));
    EXPECT_EQ(error_code(gone), "process_unavailable") << json::to_text(gone);
    EXPECT_EQ(error_message(gone), "Session has no live owner");
}

// A session whose program ended keeps its record and screen, but has no
// program to inspect and no terminal state of its own, in this daemon and
// in the next one.
TEST_F(SessionInspect, AnEndedSessionHasNoProcessOrTitleBeforeOrAfterARestart) {
    const std::string id = spawn_shell();
    ASSERT_FALSE(shell_pid(id, "up").empty()) << screen_text(id);
    type(id, "exit 0");
    ASSERT_TRUE(pemu::test::eventually([&] {
        const auto record = listed(id);
        return record && json::to_text(*member(*record, "status")).find("exited") != std::string::npos;
    })) << json::to_text(listed(id).value_or(json::Value()));
    struct Case {
        std::string method, code, message;
    };
    const Case cases[] = {
        {"session.process_info", "process_unavailable", "Session has no live owner"},
        {"session.terminal_title", "terminal_title_unavailable",
         "Session has no Engine-owned terminal state"},
    };
    // Run once against each daemon; the label goes into the trace, so a failure tells which of the
    // two gave the wrong answer.
    const auto expect_not_live = [&](std::string_view daemon) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(daemon) + " " + c.method);
            const json::Value answer = ask_until_free(c.method, with_session(id));
            EXPECT_EQ(error_code(answer), c.code) << json::to_text(answer);
            EXPECT_EQ(error_message(answer), c.message);
        }
    };
    expect_not_live("first daemon");
    // The first daemon has to be gone before the assignment below: make_unique starts the new one
    // before the old object is released, and both would use the same home and support folders.
    run->kill_hard();
    pemu::test::DaemonRun::Options options;
    configure(options);
    run = std::make_unique<pemu::test::DaemonRun>(control::test::daemon_program, home, support,
                                                  std::move(options));
    ASSERT_TRUE(run->wait_serving()) << run->err();
    // Without this check, a record lost in the restart would look like a wrong error code in the
    // calls that follow.
    ASSERT_TRUE(listed(id));
    expect_not_live("next daemon");
}

// The record of a running session follows the session: what runs in front
// of a shell, its folder, and the program's exit.
TEST_F(SessionInspect, TheListedRecordFollowsTheRunningSession) {
    const std::string id = spawn_shell();
    ASSERT_FALSE(shell_pid(id, "up").empty()) << screen_text(id);
    type(id, "cd /tmp");
    // Folder and title must hold in the same record, since each poll fetches a fresh one. The
    // expected title is the last part of the folder: /tmp gives "tmp".
    EXPECT_TRUE(pemu::test::eventually([&] {
        const auto record = listed(id);
        return record && text_of(member(*record, "terminalCwd")) == "/tmp" &&
               text_of(member(*record, "title")) == "tmp";
    })) << json::to_text(listed(id).value_or(json::Value()));
    type(id, "exit 3");
    EXPECT_TRUE(pemu::test::eventually([&] {
        const auto record = listed(id);
        return record && json::to_text(*member(*record, "status")).find("exited") != std::string::npos;
    })) << json::to_text(listed(id).value_or(json::Value()));
    // Fetched again because the record seen by the poll was local to its lambda.
    const auto record = listed(id);
    ASSERT_TRUE(record);
    // A nonzero exit, here 3, still leaves the session resumable.
    EXPECT_EQ(text_of(member(*record, "resumability")), "resumable") << json::to_text(*record);
    // The exit reaches state.json without waiting for anything else to change.
    std::string text;
    // Each attempt reopens and rereads the whole file. A file that cannot be opened gives empty
    // text and so just another attempt, and the last text read is kept for the failure message.
    EXPECT_TRUE(pemu::test::eventually([&] {
        std::ifstream in(support / "state.json");
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return text.find("\"exited\"") != std::string::npos;
    })) << text << "\n" << run->err();
}

}  // namespace
}  // namespace session_inspect_test
}  // namespace pemu::engine
