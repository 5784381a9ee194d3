// Agent hook forwarding, the Codex notification, the terminal notification
// and the record of the last hook activity, driven through the real
// program.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "commands.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/child.hpp"
#include "pemu/test/environment.hpp"
#include "pemutal_run.hpp"

namespace pemu::pemutal {
namespace {

using namespace std::chrono_literals;
using pemu::test::file_bytes;
using pemu::test::TempDir;

// Text that does not parse is reported as a test failure and becomes JSON null, so the test
// carries on instead of reading an empty result.
json::Value parsed(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : json::Value(nullptr);
}

std::string fixture(std::string_view name) {
    return file_bytes(test::fixtures + "/" + std::string(name));
}

TEST(HookTrim, ToolInputAndOutputLeaveBeforeTheSocket) {
    const std::string edit = fixture("claude_post_tool_use_edit.json");
    // The two paths sit on either side of the length limit: 4096 bytes are forwarded whole, while
    // one byte more makes tool_input disappear rather than being cut short.
    const std::string long_path(4097, 'p');
    const std::string limit_path(4096, 'p');
    struct Case {
        std::string event;
        std::string payload;
        std::string sent;  // tool_input as forwarded, or "absent"
    };
    // After PostToolUse only the path of a file-editing tool survives, and NotebookEdit prefers
    // notebook_path even when file_path is there too. PermissionRequest keeps tool_input whole,
    // and PreToolUse drops it even for an edit. The tool name is matched by case, so "edit"
    // forwards nothing, and neither does a path that is a number.
    const Case cases[] = {
        {"PostToolUse", edit, R"({"file_path":"/home/u/p/main.c"})"},
        {"PostToolUse", R"({"tool_name":"Bash","tool_input":{"command":"ls"}})", "absent"},
        {"PermissionRequest", R"({"tool_name":"Bash","tool_input":{"command":"ls"}})",
         R"({"command":"ls"})"},
        {"PreToolUse", edit, "absent"},
        {"PostToolUse",
         R"({"tool_name":"NotebookEdit","tool_input":{"notebook_path":"/n.ipynb",)"
         R"("file_path":"/x"}})",
         R"({"notebook_path":"/n.ipynb"})"},
        {"PostToolUse", R"({"tool_name":"Write","tool_input":{"file_path":")" + long_path + "\"}}",
         "absent"},
        {"PostToolUse", R"({"tool_name":"Write","tool_input":{"file_path":")" + limit_path + "\"}}",
         R"({"file_path":")" + limit_path + "\"}"},
        {"PostToolUse", R"({"tool_name":"MultiEdit","tool_input":{"file_path":7}})", "absent"},
        {"PostToolUse", R"({"tool_name":"edit","tool_input":{"file_path":"/x"}})", "absent"},
    };
    for (const Case& c : cases) {
        const json::Value trimmed = trim_hook_payload(c.event, parsed(c.payload));
        EXPECT_EQ(trimmed.find("tool_response"), nullptr);
        const json::Value* input = trimmed.find("tool_input");
        // Comparing the whole compact text also proves that no second member slipped through: the
        // edit rows must come out with the path alone.
        EXPECT_EQ(input ? json::to_text(*input) : "absent", c.sent)
            << c.event << " " << c.payload.substr(0, 60);
    }
    // Everything else travels unchanged; a value that is not an object too.
    const json::Value trimmed = trim_hook_payload("PostToolUse", parsed(edit));
    EXPECT_EQ(*trimmed.find("session_id"), json::Value("c1"));
    EXPECT_EQ(*trimmed.find("tool_use_id"), json::Value("toolu_01"));
    EXPECT_EQ(json::to_text(trim_hook_payload("Stop", parsed("[1,2]"))), "[1,2]");
}

// A recovery folder and the program pointed at it, with no daemon.
struct Recovery {
    TempDir dir{"pemutal-recovery"};
    // Nothing here creates this folder, so the tool has to make it on its first write; the mode
    // checks therefore see the tool's own permissions.
    std::string folder() const { return (dir.path() / "rec").string(); }
    std::string record_path() const { return folder() + "/last-activity.json"; }
    bool exists() const { return std::filesystem::exists(record_path()); }
    std::string record() const { return file_bytes(record_path()); }
    json::Value value() const { return parsed(record()); }
    // The socket path names a file that nothing creates, so forwarding cannot succeed and the
    // record is the only lasting effect a test can look at. Each call builds a fresh Cli, which a
    // test may change without touching the next one.
    test::Cli cli() const {
        test::Cli cli;
        cli.env["PEMUTAL_SOCKET"] = (dir.path() / "no-daemon.sock").string();
        cli.env["PEMUTAL_SESSION_RECOVERY_DIR"] = folder();
        return cli;
    }
    // The event travels as an argument and the payload on standard input, which lets a test make
    // the two disagree.
    pemu::test::SplitRun hook(const std::string& event, const std::string& payload) const {
        return cli().run_with({"hook", event}, payload);
    }
};

TEST(HookRecord, WrittenInKeyOrderWithAbsentFieldsLeftOut) {
    const Recovery recovery;
    const auto run = recovery.hook("Stop", fixture("claude_stop.json"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "{}\n");
    EXPECT_EQ(run.err, "");
    // The pattern must match the whole file, so an extra field, a changed order or a trailing
    // newline fails. Thirteen digits without a leading zero mean milliseconds: a present-day time
    // in seconds has only ten.
    const std::regex shape(
        R"(\{"nativeRequestId":"t1","version":1,"kind":"claude-hook","event":"Stop",)"
        R"("occurredAtMs":[1-9][0-9]{12},"agentSessionID":"c1",)"
        R"("transcriptPath":"/home/u/.claude/projects/p/c1.jsonl","claudePendingWork":false\})");
    EXPECT_TRUE(std::regex_match(recovery.record(), shape)) << recovery.record();
    // The record names a conversation and its transcript, so only the owner may read the file or
    // enter the folder.
    EXPECT_EQ(pemu::test::mode_of(recovery.record_path()), 0600);
    EXPECT_EQ(pemu::test::mode_of(recovery.folder()), 0700);

    // This second hook writes over the Stop record in the same folder. The missing nativeRequestId
    // below shows that a record is replaced and not merged, since the first one held "t1".
    const auto notification = recovery.hook("Notification", fixture("claude_notification.json"));
    EXPECT_EQ(notification.status, 0);
    const json::Value record = recovery.value();
    EXPECT_EQ(*record.find("notificationType"), json::Value("permission_prompt"));
    EXPECT_EQ(record.find("nativeRequestId"), nullptr);
    EXPECT_EQ(*record.find("event"), json::Value("Notification"));
}

TEST(HookRecord, WhichHooksWriteNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string payload;
    };
    // In order: a payload that carries an agent_id, the two subagent events, an argument that
    // contradicts hook_event_name, and a call without an event argument. The last writes nothing
    // although its payload names Stop, so the payload's name cannot take the argument's place.
    const Case cases[] = {
        {{"hook", "Stop"}, R"({"session_id":"c1","agent_id":"sub-1"})"},
        {{"hook", "SubagentStart"}, R"({"session_id":"c1"})"},
        {{"hook", "SubagentStop"}, R"({"session_id":"c1"})"},
        {{"hook", "Stop"}, R"({"session_id":"c1","hook_event_name":"Notification"})"},
        {{"hook"}, R"({"session_id":"c1","hook_event_name":"Stop"})"},
    };
    for (const Case& c : cases) {
        // Each row gets its own folder; a shared one would let a record from one row fail the rows
        // after it.
        const Recovery recovery;
        const auto run = recovery.cli().run_with(c.args, c.payload);
        EXPECT_EQ(run.status, 0) << c.payload;
        EXPECT_EQ(run.out, "{}\n");
        EXPECT_FALSE(recovery.exists()) << c.payload;
    }
    // A relative folder is never used, wherever the tool runs.
    const TempDir work("pemutal-cwd");
    test::Cli cli;
    cli.env["PEMUTAL_SOCKET"] = (work.path() / "none.sock").string();
    cli.env["PEMUTAL_SESSION_RECOVERY_DIR"] = "rec";
    cli.stdin_redirect = "";
    // The command first changes into the scratch folder, so a tool that did accept "rec" would
    // create it there, where the check below can see it.
    const auto run = pemu::test::run_shell_split("cd " + test::shell_quote(work.path().string()) +
                                                 " && echo '{}' | " + cli.line({"hook", "Stop"}));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "{}\n");
    // Looking for an empty folder also catches a tool that creates "rec" and then writes no file
    // into it.
    EXPECT_TRUE(std::filesystem::is_empty(work.path()));
}

TEST(HookRecord, FieldBounds) {
    const std::string id256(256, 'i');
    const std::string id257(257, 'i');
    struct Case {
        std::string payload;
        std::string key;
        std::optional<std::string> value;
    };
    // An identifier of 256 bytes is kept, and one of 257 is left out entirely instead of being
    // shortened to a wrong identifier. The hyphenated turn-id is accepted as a source for
    // nativeTurnId.
    const Case cases[] = {
        {R"({"tool_use_id":")" + id256 + "\"}", "nativeRequestId", id256},
        {R"({"tool_use_id":")" + id257 + "\"}", "nativeRequestId", std::nullopt},
        {R"({"tool_use_id":""})", "nativeRequestId", ""},
        {R"({"session_id":""})", "agentSessionID", std::nullopt},
        {R"({"tool_name":""})", "toolName", std::nullopt},
        {R"({"tool_name":"Bash"})", "toolName", "Bash"},
        {R"({"turn-id":"u9"})", "nativeTurnId", "u9"},
        {"not json at all", "agentSessionID", std::nullopt},
    };
    for (const Case& c : cases) {
        const Recovery recovery;
        recovery.hook("PreToolUse", c.payload);
        // A record is expected for each row, even for input that is not JSON: the event comes from
        // the argument, so there is still something to note.
        ASSERT_TRUE(recovery.exists()) << c.payload.substr(0, 40);
        const json::Value record = recovery.value();
        const json::Value* found = record.find(c.key);
        // A row without a value demands that the key be missing; a key present with null would
        // fail.
        if (c.value) {
            ASSERT_NE(found, nullptr) << c.key;
            EXPECT_EQ(*found, json::Value(*c.value));
        } else {
            EXPECT_EQ(found, nullptr) << c.key;
        }
    }
}

TEST(HookRecord, PendingWorkCarriesOverWithinOneConversation) {
    struct Step {
        std::string event;
        std::string payload;
        std::optional<bool> pending;  // none: the field is left out
    };
    // The order matters, because each step starts from the record the step before it left. Step 1
    // settles c1 as false and step 2, which says nothing about work, inherits that; step 3 names
    // c2 and inherits nothing. Step 4 finds a running task and step 5 inherits true. In step 6 the
    // listed task is done, so the payload's own false beats the inherited true. Step 7 counts a
    // scheduled entry as pending. Step 8 has no conversation while the record names c2, and step 9
    // finds no value left to inherit.
    const std::vector<Step> steps = {
        {"Notification", R"({"session_id":"c1"})", std::nullopt},  // nothing known yet
        {"Stop", R"({"session_id":"c1"})", false},
        {"Notification", R"({"session_id":"c1"})", false},       // carried over
        {"PreToolUse", R"({"session_id":"c2"})", std::nullopt},  // another conversation
        {"Stop", R"({"session_id":"c2","background_tasks":[{"status":"running"}]})", true},
        {"UserPromptSubmit", R"({"session_id":"c2"})", true},
        {"PostToolUse", R"({"session_id":"c2","background_tasks":[{"status":"done"}]})", false},
        {"Stop", R"({"session_id":"c2","session_crons":[{}]})", true},
        {"Notification", R"({})", std::nullopt},  // the record names a conversation
        {"Notification", R"({})", std::nullopt},
    };
    // One folder serves all the steps; a new one per step would leave nothing to carry over.
    const Recovery recovery;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        recovery.hook(steps[i].event, steps[i].payload);
        const json::Value record = recovery.value();
        const json::Value* found = record.find("claudePendingWork");
        if (steps[i].pending) {
            ASSERT_NE(found, nullptr) << "step " << i;
            EXPECT_EQ(*found, json::Value(*steps[i].pending)) << "step " << i;
        } else {
            EXPECT_EQ(found, nullptr) << "step " << i;
        }
    }
    // No conversation on either side carries over.
    const Recovery bare;
    // Unlike step 9 above, where neither side names a conversation either, the earlier record here
    // does hold a value: Stop stored false, and the Notification takes it over.
    bare.hook("Stop", "{}");
    bare.hook("Notification", "{}");
    const json::Value bare_record = bare.value();
    ASSERT_NE(bare_record.find("claudePendingWork"), nullptr);
    EXPECT_EQ(*bare_record.find("claudePendingWork"), json::Value(false));
    // A Codex record is never carried over into a Claude one.
    const Recovery codex;
    // Both commands write the same last-activity.json, so the hook finds the Codex record where it
    // would look for an earlier Claude one.
    codex.cli().run({"notify", fixture("codex_turn_complete.json")});
    codex.hook("Notification", "{}");
    const json::Value codex_record = codex.value();
    EXPECT_EQ(codex_record.find("claudePendingWork"), nullptr);
}

TEST(Notify, CodexNotificationWritesItsTurn) {
    const Recovery recovery;
    // The payload is an argument here, not standard input, and success prints nothing, whereas a
    // hook answers with an empty object.
    const auto run = recovery.cli().run({"notify", fixture("codex_turn_complete.json")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    const json::Value record = recovery.value();
    // The kind tells the two sources apart, as both store their conversation under agentSessionID.
    // A Codex record has neither an event nor a pending-work field.
    EXPECT_EQ(*record.find("kind"), json::Value("codex-notify"));
    EXPECT_EQ(*record.find("agentSessionID"), json::Value("t1"));
    EXPECT_EQ(*record.find("nativeTurnId"), json::Value("u1"));
    EXPECT_EQ(record.find("event"), nullptr);
    EXPECT_EQ(record.find("claudePendingWork"), nullptr);

    // Another notification type, text that is not JSON, and JSON that is not an object are all
    // accepted with status 0 but leave no record.
    for (const std::string payload :
         {R"({"type":"approval-requested","thread-id":"t1"})", "not json", "[]"}) {
        const Recovery other;
        const auto forwarded = other.cli().run({"notify", payload});
        EXPECT_EQ(forwarded.status, 0);
        EXPECT_FALSE(other.exists()) << payload;
    }
    // No argument: nothing to do.
    const auto nothing = recovery.cli().run({"notify"});
    EXPECT_EQ(nothing.status, 0);
    EXPECT_EQ(nothing.out, "");
}

TEST(Notify, TerminalNotificationBytes) {
    const test::Cli cli;
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // Each euro sign takes three bytes, so this text is 3600 bytes long. The expected output keeps
    // 1000 signs, or 3000 bytes: the limit counts characters, and the cut never splits one.
    const std::string euro_1200 = [] {
        std::string text;
        for (int i = 0; i < 1200; ++i) text += "\xE2\x82\xAC";
        return text;
    }();
    std::string euro_1000;
    for (int i = 0; i < 1000; ++i) euro_1000 += "\xE2\x82\xAC";
    // A semicolon separates the fields of the sequence, so "a;b" in the title becomes "a b"; the
    // body comes last and may keep its own. Control characters are removed, including the two-byte
    // U+009B, so that text cannot end the sequence early or start another. A missing title becomes
    // "Pemu", and a repeated one takes the last value. The "d" stands in its own literal because a
    // hex escape would otherwise swallow it as a further digit.
    const Case cases[] = {
        {{"notify", "--title", "a;b", "--body", "x;y"}, "\x1b]777;notify;a b;x;y\x07"},
        {{"notify", "--body", "only"}, "\x1b]777;notify;Pemu;only\x07"},
        {{"notify", "--title", "t\x1b]0;\x07z", "--body",
          "b\tc\x7f\xC2\x9B"
          "d"},
         "\x1b]777;notify;t]0 z;bcd\x07"},
        {{"notify", "--title", "first", "--title", "second"}, "\x1b]777;notify;second;\x07"},
        {{"notify", "--body", euro_1200}, "\x1b]777;notify;Pemu;" + euro_1000 + "\x07"},
    };
    for (const Case& c : cases) {
        const auto run = cli.run(c.args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.out) << c.args[1];
        EXPECT_EQ(run.err, "");
    }
}

TEST(HookDaemon, ReadAloudAnswerReachesTheAgent) {
    // The preference must be on before the prompt arrives; it is what the daemon's longer answer
    // depends on.
    const test::Daemon daemon(test::Seed{{"prefs.json", R"({"talkWithAgent":true})"}});
    test::Cli cli = daemon.cli();
    // This names the session the report belongs to. Removing it at the end of the test brings back
    // the empty answer.
    cli.env["PEMUTAL_SESSION_ID"] = "s_0123456789ab";

    const auto prompt =
        cli.run_with({"hook", "UserPromptSubmit"}, R"({"session_id":"c1","prompt":"hi"})");
    EXPECT_EQ(prompt.status, 0);
    EXPECT_EQ(prompt.err, "");
    const json::Value answer = parsed(prompt.out);
    EXPECT_EQ(prompt.out, json::to_text(answer) + "\n");  // one compact line
    const json::Value* output = answer.find("hookSpecificOutput");
    ASSERT_NE(output, nullptr);
    // Exactly two members, so that nothing else reaches the agent unnoticed.
    EXPECT_EQ(output->as_object().size(), 2U);
    EXPECT_EQ(*output->find("hookEventName"), json::Value("UserPromptSubmit"));
    const json::Value* context_value = output->find("additionalContext");
    ASSERT_NE(context_value, nullptr);
    const std::string* context = context_value->if_string();
    ASSERT_NE(context, nullptr);
    // The length and the opening words stand in for the whole text; a rewording that changes its
    // size must change this number too.
    EXPECT_EQ(context->size(), 641U);
    EXPECT_TRUE(context->starts_with("The developer has Pemu read each of your turns aloud"));
    // Other events, and a report without a session, answer the empty object.
    EXPECT_EQ(cli.run_with({"hook", "Stop"}, R"({"session_id":"c1"})").out, "{}\n");
    cli.env.erase("PEMUTAL_SESSION_ID");
    EXPECT_EQ(cli.run_with({"hook", "UserPromptSubmit"}, "{}").out, "{}\n");
}

TEST(HookDaemon, StoppedDaemonStillGetsTheRecordAndAnAnswer) {
    test::Daemon daemon;
    daemon.stop();
    const Recovery recovery;
    test::Cli cli = recovery.cli();
    // This replaces the path from Recovery that leads nowhere, so the tool meets a daemon that
    // exists but is stopped.
    cli.env["PEMUTAL_SOCKET"] = daemon.socket().string();
    const auto start = std::chrono::steady_clock::now();
    const auto run = cli.run_with({"hook", "Stop"}, R"({"session_id":"c1","tool_use_id":"t1"})");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "{}\n");
    EXPECT_EQ(run.err, "");
    const json::Value record = recovery.value();
    ASSERT_NE(record.find("claudePendingWork"), nullptr);
    EXPECT_EQ(*record.find("claudePendingWork"), json::Value(false));
    // Bounded by its own limits (3 s for the daemon), not by the daemon.
    EXPECT_LT(took, 30s);

    const auto notify = cli.run({"notify", fixture("codex_turn_complete.json")});
    EXPECT_EQ(notify.status, 0);
    EXPECT_EQ(notify.out, "");
    daemon.resume();
}

// An agent that closed its end before the answer is written: the answer is
// lost, the hook still did its work and ends with status 0, not SIGPIPE.
TEST(HookOutput, AClosedOutputEndsWithStatusZero) {
    const Recovery recovery;
    int out[2];
    // The read end is closed before the fork, so no process holds it and the child's first write
    // to the pipe meets a broken pipe.
    ASSERT_EQ(::pipe(out), 0);
    ::close(out[0]);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // An ignored SIGPIPE stays ignored across exec and would hide a tool that dies of it, so the
    // child restores the default action first. If exec fails, _exit reports 127 without running
    // the parent's test cleanup.
    if (child == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(out[1], 1);
        // Reading from the null device ends at once, so the hook gets an empty payload and does
        // not wait for input.
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::setenv("PEMUTAL_SOCKET", (recovery.dir.path() / "none.sock").c_str(), 1);
        ::setenv("PEMUTAL_SESSION_RECOVERY_DIR", recovery.folder().c_str(), 1);
        ::execl(test::pemutal_program.c_str(), "pemutal", "hook", "Stop", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    // Death by a signal is turned into -1, which cannot be mistaken for an exit status.
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    EXPECT_TRUE(recovery.exists());
}

// The shell and the tool share standard input's open file: waiting on it
// must leave its flags as they were, even when the wait is cut short.
TEST(HookInput, TerminalFlagsAreNeverChanged) {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The terminal side can be opened only after access has been granted and the lock released, so
    // these two calls must come first.
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    // Status flags belong to the open file, not to the descriptor. The child's standard input is a
    // duplicate of this one, so a change made there shows up here.
    const int before = ::fcntl(terminal, F_GETFL);

    const TempDir dir("pemutal-tty");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(terminal, 0);
        // The answer goes to the null device to keep it out of the test's own output.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::setenv("PEMUTAL_SOCKET", (dir.path() / "none.sock").c_str(), 1);
        ::execl(test::pemutal_program.c_str(), "pemutal", "hook", "Stop", nullptr);
        ::_exit(127);
    }
    // Watch the shared flags while the tool waits on the silent terminal,
    // then interrupt it in the middle of its wait.
    bool changed = false;
    const auto until = std::chrono::steady_clock::now() + 200ms;
    while (std::chrono::steady_clock::now() < until) {
        // The loop polls without sleeping to catch even a brief change, and the result sticks:
        // flags that were altered and then restored still count.
        changed = changed || ::fcntl(terminal, F_GETFL) != before;
    }
    ::kill(child, SIGINT);
    int status = 0;
    // Only after the child has ended do the flags show what it finally left behind.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(changed);
    EXPECT_EQ(::fcntl(terminal, F_GETFL), before);
    // A leftover O_NONBLOCK would make the shell's next read fail at once instead of waiting for
    // typing.
    EXPECT_EQ(::fcntl(terminal, F_GETFL) & O_NONBLOCK, 0);

    // A shell reading the same terminal still reads a line normally.
    ASSERT_EQ(::write(master, "echo read-ok\n", 13), 13);
    char line[64] = {};
    // A terminal hands over input line by line, so the newline completes the line and one read
    // returns all 13 bytes.
    const ssize_t n = ::read(terminal, line, sizeof line - 1);
    // A failed read gives a negative count, which becomes an empty string here instead of a huge
    // length.
    EXPECT_EQ(std::string(line, n > 0 ? static_cast<std::size_t>(n) : 0), "echo read-ok\n");
    ::close(terminal);
    ::close(master);
}

}  // namespace
}  // namespace pemu::pemutal
