// The helper program end to end: started on its socket, spoken to over real
// connections by root and by another user, with its power layer's files in a
// temporary state folder.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "helper_run.hpp"
#include "pemu/engine/wake/wake.hpp"
#include "pemu/platform/power.hpp"
#include "pemu/platform/stream_socket.hpp"

namespace pemu::wake_helper::test {
namespace {

namespace wake = engine::wake;
namespace power = platform::power;

// The newline ends a request, and it is part of the exact bytes these tests compare.
const std::string status_line = "{\"op\":\"status\"}\n";
const std::string ok_line = "{\"ok\":true}\n";
const std::string unknown_line = "{\"ok\":false,\"error\":\"unknown request\"}\n";

// The encoder adds no newline of its own, so the frame's end is appended here and in the two
// helpers below.
std::string set_wakes_line(const std::vector<std::int64_t>& times) {
    return wake::encode_request(wake::Request{wake::SetWakes{times}}) + "\n";
}

std::string sleep_line(std::uint64_t secs, std::optional<std::int64_t> since = std::nullopt) {
    return wake::encode_request(wake::Request{wake::SleepIfIdle{secs, since}}) + "\n";
}

std::string reply_line(const wake::Response& response) {
    return wake::encode_response(response) + "\n";
}

// Builds the reply expected when wakes are held. With none held the tests expect the plain
// ok_line, without a list.
wake::Response with_wakes(std::vector<std::int64_t> times) {
    wake::Response r = wake::Response::success();
    r.wakes_ms = std::move(times);
    return r;
}

// An events-file line as the layer writes it for one of our wakes.
std::string event_line(std::int64_t ms, std::string_view party, std::string_view type = "wake") {
    // The division drops milliseconds, so callers pass times already on a whole second.
    return std::to_string(ms / 1000) + "\t" + std::string(type) + "\t" + std::string(party) + "\n";
}

// Without a socket handed to it, the helper has to fail at once with one line on stderr and status
// 1, rather than wait for callers.
TEST(WakeHelperProgram, RunDirectlyItSaysItWasNotStartedOnItsSocket) {
    const std::string helper = helper_program();
    // In the sh cases exec keeps the shell's process id, so LISTEN_PID=$$ does name the helper,
    // and 3</dev/null gives it a real descriptor 3. That leaves the wrong or absent name as the
    // one reason to refuse.
    const std::string cases[] = {
        helper,
        helper + " extra arguments are not read",
        // Variables meant for another process, or without the socket's name.
        "env LISTEN_PID=1 LISTEN_FDS=1 LISTEN_FDNAMES=Listeners " + helper,
        "sh -c 'LISTEN_PID=$$ LISTEN_FDS=1 LISTEN_FDNAMES=Other exec " + helper + "' 3</dev/null",
        "sh -c 'LISTEN_PID=$$ LISTEN_FDS=1 exec " + helper + "' 3</dev/null",
    };
    for (const auto& command : cases) {
        const auto run = pemu::test::run_shell_split(command);
        EXPECT_EQ(run.err, "pemu-wake-helper: not started by launchd\n") << command;
        EXPECT_EQ(run.out, "") << command;
        EXPECT_EQ(run.status, 1) << command;
    }
}

TEST(WakeHelperProgram, AnswersStatusAndEndsAfterTwentyQuietSeconds) {
    HelperRun helper;
    EXPECT_EQ(helper.exchange(status_line), ok_line);
    // Each connection is served in turn, and a key the request does not know
    // changes nothing.
    EXPECT_EQ(helper.exchange("{\"op\":\"status\",\"verbose\":[true]}\n"), ok_line);
    // The limit is far above the twenty seconds so that a slow machine does not fail the test. No
    // value means the helper was still running when the time was up.
    const auto status = helper.wait_exit(std::chrono::seconds(120));
    ASSERT_TRUE(status.has_value()) << "the helper did not end by itself";
    // The end has to be a normal exit with status 0, not a signal.
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// A complete line that is no valid request still gets an answer, unlike the broken frames of the
// next test. Among the cases are a repeated key, a fractional time and a missing field.
TEST(WakeHelperProgram, RepliesUnknownRequestToLinesThatAreNoRequest) {
    HelperRun helper;
    // The brackets balance, so this is well-formed JSON under a key that would otherwise be
    // ignored. The nesting itself has to be refused, without the parser exhausting the stack.
    const std::string deep =
        "{\"op\":\"status\",\"x\":" + std::string(30'000, '[') + std::string(30'000, ']') + "}\n";
    const std::string cases[] = {
        "{\"op\":\"reboot\"}\n",
        "not json\n",
        "\n",
        "{\"op\":\"status\"} trailing\n",
        "[\"status\"]\n",
        "{\"op\":\"status\",\"op\":\"status\"}\n",
        "{\"op\":\"setWakes\",\"timesMs\":[1.5]}\n",
        "{\"op\":\"sleepIfIdle\"}\n",
        deep,
    };
    for (const auto& line : cases) {
        // The label is cut to 60 characters because the nested case is over 60'000 long.
        EXPECT_EQ(helper.exchange(line), unknown_line) << line.substr(0, 60);
    }
    // Only the first line of a connection counts.
    EXPECT_EQ(helper.exchange(status_line + "{\"op\":\"reboot\"}\n"), ok_line);
    // The valid second line must not rescue a bad first one.
    EXPECT_EQ(helper.exchange("{\"op\":\"reboot\"}\n" + status_line), unknown_line);
}

TEST(WakeHelperProgram, ClosesBadFramesWithoutAnswerAndServesTheNextCaller) {
    HelperRun helper;
    // Spaces before the newline fill the frame to exactly the limit. status_line.size() already
    // counts the newline, so the object, the padding and the newline add up to max_frame_bytes.
    const std::string padded =
        "{\"op\":\"status\"}" + std::string(wake::max_frame_bytes - status_line.size(), ' ') + "\n";
    ASSERT_EQ(padded.size(), wake::max_frame_bytes);
    EXPECT_EQ(helper.exchange(padded), ok_line);

    // An empty reply means the connection was closed without an answer. end_writing tells a caller
    // that finishes too early from one that stays open and silent; for the latter the helper has
    // to give up by itself, or it could not serve the next caller.
    const struct {
        const char* what;
        std::string bytes;
        bool end_writing;
    } silent[] = {
        {"one byte over the limit", " " + padded, false},
        {"not UTF-8", "{\"op\":\"status\",\"x\":\"\xFF\"}\n", false},
        {"cut short", "{\"op\":\"status\"}", true},
        {"nothing at all", "", true},
        {"a caller that never writes", "", false},
    };
    for (const auto& c : silent) {
        EXPECT_EQ(helper.exchange(c.bytes, c.end_writing), "") << c.what;
        // Asking again after every bad frame shows that one caller's mistake does not stop the
        // service.
        EXPECT_EQ(helper.exchange(status_line), ok_line) << "after " << c.what;
    }
}

// Writing to a socket whose peer has gone raises SIGPIPE by default, which would kill the process.
// The helper has to survive that and go on serving.
TEST(WakeHelperProgram, ACallerThatLeavesBeforeTheReplyDoesNotEndIt) {
    HelperRun helper;
    ASSERT_EQ(helper.exchange(status_line), ok_line);
    for (int i = 0; i < 5; ++i) {
        // The descriptor belongs to the loop body, so each pass closes its connection without
        // reading the reply.
        auto fd = platform::stream_socket::connect(helper.socket());
        ASSERT_TRUE(fd.has_value());
        ASSERT_TRUE(platform::stream_socket::send_all(fd->get(), status_line).has_value());
    }  // each closed at once: the reply meets a closed socket
    EXPECT_EQ(helper.exchange(status_line), ok_line);
    EXPECT_TRUE(helper.running());
}

TEST(WakeHelperProgram, ServesTheFirstSocketOfItsNameAndClosesTheOthers) {
    // The names are separated by colons and follow the order of the sockets; served is the index
    // expected to answer. With two equal names the first wins, and a socket with another name is
    // passed over even when it comes first.
    const struct {
        const char* names;
        std::size_t served;
    } cases[] = {
        {"Listeners:Listeners", 0},
        {"Other:Listeners", 1},
    };
    for (const auto& c : cases) {
        HelperOptions options;
        options.sockets = {"a.sock", "b.sock"};
        options.names = c.names;
        options.served = c.served;
        HelperRun helper(options);
        EXPECT_EQ(helper.exchange(status_line), ok_line) << c.names;
        // With two sockets, 1 - served is the index of the other one.
        const std::size_t other = 1 - c.served;
        // This check has to follow the exchange above: the answer shows that the helper is past
        // its start, when it closes what it does not serve.
        auto refused = platform::stream_socket::connect(helper.socket(other));
        EXPECT_FALSE(refused.has_value()) << c.names << ": the other socket still listens";
    }
}

TEST(WakeHelperProgram, SetWakesHoldsItsLimitsAndKeepsWholeSeconds) {
    HelperRun helper;
    // The helper reads its own clock a little later than this, so the times below are chosen with
    // that delay in mind.
    const std::int64_t now = wake::now_ms();
    std::vector<std::int64_t> sixty_five;
    // These times lie between about 2 and 3 minutes ahead, well inside the window, so the count
    // alone can cause the refusal.
    for (int i = 0; i < 65; ++i) sixty_five.push_back(now + 120'000 + i * 1000);
    EXPECT_EQ(helper.exchange(set_wakes_line(sixty_five)),
              "{\"ok\":false,\"error\":\"at most 64 wake times\"}\n");
    const std::string out_of_range =
        "{\"ok\":false,\"error\":\"wake times must be between 30 seconds and 35 days ahead\"}\n";
    // Any delay before the helper reads its clock leaves this less than 30 seconds ahead.
    EXPECT_EQ(helper.exchange(set_wakes_line({now + 30'000})), out_of_range);
    // One bad time refuses the whole set, including the good one before it.
    EXPECT_EQ(helper.exchange(set_wakes_line({now + 60'000, now - 1})), out_of_range);
    // 3'024'000'000 ms is 35 days. The extra two minutes keep the time outside the window even if
    // the request is slow to arrive.
    EXPECT_EQ(helper.exchange(set_wakes_line({now + 3'024'000'000 + 120'000})), out_of_range);
    // Nothing was kept of the refused sets.
    EXPECT_EQ(helper.exchange(status_line), ok_line);

    // The exact edge of the window is the rules' own test; here a time a
    // little over 30 s ahead, inside one second of another, and 64 times.
    const std::int64_t base = wake::floor_to_second(now) + 40'000;
    std::vector<std::int64_t> sixty_four;
    std::vector<std::int64_t> kept;
    for (int i = 0; i < 64; ++i) {
        // The 700 ms must be dropped: the helper is expected to keep the second the time falls in,
        // not the nearest one.
        sixty_four.push_back(base + i * 60'000 + 700);
        kept.push_back(base + i * 60'000);
    }
    sixty_four.push_back(base + 200);  // the same second as the first
    // The extra time made 65, so the one at index 63 goes and 64 are sent, exactly the limit. Two
    // of them share the first second, which leaves 63 wakes; kept loses its last entry to match.
    sixty_four.erase(sixty_four.begin() + 63);
    kept.pop_back();
    EXPECT_EQ(helper.exchange(set_wakes_line(sixty_four)), reply_line(with_wakes(kept)));
    // The status must agree with the reply to the change, which shows that the wakes were stored
    // and not just echoed.
    EXPECT_EQ(helper.exchange(status_line), reply_line(with_wakes(kept)));

    // The events file: one line per wake, owner-only, of the helper's user.
    const std::string events = helper.state_file(power::events_file);
    // The bytes are compared whole, so the order of the lines counts too: ascending by time.
    std::string want;
    for (const auto t : kept)
        want += event_line(t, "local.pemu.wake." + std::to_string(::geteuid()));
    EXPECT_EQ(pemu::test::file_bytes(events), want);
    EXPECT_EQ(pemu::test::mode_of(events), 0600u);
    struct stat st {};
    ASSERT_EQ(::stat(events.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());

    // A smaller set cancels only what it leaves out; an empty one all.
    EXPECT_EQ(helper.exchange(set_wakes_line({kept[5], kept[1] + 999})),
              reply_line(with_wakes({kept[1], kept[5]})));
    EXPECT_EQ(helper.exchange(set_wakes_line({})), ok_line);
    EXPECT_EQ(pemu::test::file_bytes(events), "");
}

// Replies are compared as decoded records here, where the other tests compare bytes. The rows
// share one helper and depend on their order: the second Status sees the wakes set just before it,
// and the last row clears them.
TEST(WakeHelperProgram, TheClientsRecordsAndFrameReaderUnderstandItsReplies) {
    HelperRun helper;
    // A whole second ten minutes ahead, so at + 999 comes back as at. The 60-second sleep request
    // succeeds without sleeping, because no wake reason, console user or idle time has been set.
    const std::int64_t at = wake::floor_to_second(wake::now_ms()) + 600'000;
    const struct {
        wake::Request request;
        wake::Response want;
    } cases[] = {
        {wake::Request{wake::Status{}}, wake::Response::success()},
        {wake::Request{wake::SetWakes{{at + 999, at + 60'000}}}, with_wakes({at, at + 60'000})},
        {wake::Request{wake::Status{}}, with_wakes({at, at + 60'000})},
        {wake::Request{wake::SleepIfIdle{59, std::nullopt}},
         wake::Response::failure(wake::idle_too_short_text)},
        {wake::Request{wake::SleepIfIdle{60, std::nullopt}}, wake::Response::success()},
        {wake::Request{wake::SetWakes{{}}}, wake::Response::success()},
    };
    for (const auto& c : cases) {
        const auto got = helper.call(c.request);
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, c.want) << wake::encode_request(c.request);
    }
}

TEST(WakeHelperProgram, UsersSeeAndReplaceOnlyTheirOwnWakes) {
    if (!pemu::test::running_as_root()) GTEST_SKIP() << "needs root to call as another user";
    HelperRun helper;
    const std::string root_tag = wake::owner_tag(0);
    const std::string other_tag = wake::owner_tag(other_user);
    // An hour ahead keeps all three times inside the window for the whole test.
    const std::int64_t at = wake::floor_to_second(wake::now_ms()) + 3'600'000;
    const std::int64_t a1 = at, a2 = at + 60'000, b1 = at + 120'000;
    // Events of another program, and one of root's tag that is no wake.
    const std::string foreign = event_line(a1, "com.example.backup") +
                                event_line(a2, root_tag, "poweron") +
                                event_line(b1, other_tag + "0");
    helper.set_state(power::events_file, foreign);

    EXPECT_EQ(helper.exchange(set_wakes_line({a2, a1})), reply_line(with_wakes({a1, a2})));
    // Both users hold a wake at a1. These are separate events, and neither user's request may
    // merge or replace the other's.
    EXPECT_EQ(helper.exchange_as(other_user, set_wakes_line({b1, a1})),
              reply_line(with_wakes({a1, b1})));
    EXPECT_EQ(helper.exchange(status_line), reply_line(with_wakes({a1, a2})));
    EXPECT_EQ(helper.exchange_as(other_user, status_line), reply_line(with_wakes({a1, b1})));

    // Clearing this user's set cancels the wake at a1 under that tag, while root's wake at the
    // same time has to stay.
    EXPECT_EQ(helper.exchange_as(other_user, set_wakes_line({})), ok_line);
    EXPECT_EQ(helper.exchange(status_line), reply_line(with_wakes({a1, a2})));
    EXPECT_EQ(helper.exchange(set_wakes_line({})), ok_line);
    EXPECT_EQ(helper.exchange_as(other_user, status_line), ok_line);
    // Every event of others is still there, untouched.
    EXPECT_EQ(pemu::test::file_bytes(helper.state_file(power::events_file)), foreign);
}

TEST(WakeHelperProgram, StopsAtTheFirstRefusalAndKeepsWhatWasDone) {
    HelperRun helper;
    const std::string tag = wake::owner_tag(::geteuid());
    const std::int64_t at = wake::floor_to_second(wake::now_ms()) + 3'600'000;
    // A wake the power manager keeps at a fraction of a second: read back
    // rounded, it can never be cancelled by that rounded time.
    const std::string odd = std::to_string(at / 1000 + 60) + ".4\twake\t" + tag + "\n";
    helper.set_state(power::events_file, event_line(at, tag) + odd);
    EXPECT_EQ(helper.exchange(status_line), reply_line(with_wakes({at, at + 60'000})));
    // The new set leaves out both wakes. The one at the whole second is cancelled; the cancel for
    // at + 60'000 then finds no event at exactly that time and is refused with 0x2. Cancels come
    // before additions, so at + 120'000 is never scheduled.
    EXPECT_EQ(helper.exchange(set_wakes_line({at + 120'000})),
              "{\"ok\":false,\"error\":\"macOS refused to cancel a wake (0x2)\"}\n");
    // The first cancel stays done; nothing was added.
    EXPECT_EQ(pemu::test::file_bytes(helper.state_file(power::events_file)), odd);

    // A power layer that cannot write refuses to schedule, with its code.
    helper.set_state(power::events_file, std::nullopt);
    // A directory in place of the events file cannot be written as a file, whoever runs the test,
    // whereas root would get past a permission bit.
    ASSERT_EQ(::mkdir(helper.state_file(power::events_file).c_str(), 0700), 0);
    EXPECT_EQ(helper.exchange(set_wakes_line({at})),
              "{\"ok\":false,\"error\":\"macOS refused to schedule a wake (0x15)\"}\n");
}

// Three outcomes are told apart: an error for a request outside the limits, a plain ok when some
// condition is not met, and slept when the command ran. Unknown or unreadable state counts as a
// condition not met.
TEST(WakeHelperProgram, SleepsOnlyAfterATimerWakeForTheIdleUserAtTheConsole) {
    HelperRun helper;
    const std::string me = std::to_string(::geteuid());
    // The idle time file holds nanoseconds while requests give seconds. One nanosecond under 60
    // seconds is therefore still too short, and exactly 60 is enough.
    constexpr std::int64_t second = 1'000'000'000;
    const std::string slept = "{\"ok\":true,\"slept\":true}\n";
    // An empty optional means that the state is not known. sleeps is how many times this row
    // should run the sleep command, so a reply that claims a sleep is checked against a real call.
    const struct {
        const char* what;
        std::optional<std::string> reason;
        std::optional<std::string> console;
        std::optional<std::string> idle_ns;
        std::string request;
        std::string reply;
        int sleeps;
    } cases[] = {
        {"too short a minimum", "RTC (Alarm)", me, std::to_string(200 * second), sleep_line(59),
         "{\"ok\":false,\"error\":\"minimum idle time is 60 seconds\"}\n", 0},
        {"an observation from the future", "RTC (Alarm)", me, std::to_string(200 * second),
         sleep_line(60, wake::now_ms() + 3'600'000),
         "{\"ok\":false,\"error\":\"sleep observation is in the future\"}\n", 0},
        {"timer wake, console user, idle", "RTC (Alarm)\n", me, std::to_string(200 * second),
         sleep_line(60), slept, 1},
        {"a person woke it", "RTC (Alarm) UserActivity", me, std::to_string(200 * second),
         sleep_line(60), ok_line, 0},
        {"no timer in the reason", "EC.LidOpen", me, std::to_string(200 * second), sleep_line(60),
         ok_line, 0},
        {"no wake reason known", std::nullopt, me, std::to_string(200 * second), sleep_line(60),
         ok_line, 0},
        {"another user at the console", "RTC (Alarm)", std::to_string(other_user),
         std::to_string(200 * second), sleep_line(60), ok_line, 0},
        {"no console user known", "RTC (Alarm)", std::nullopt, std::to_string(200 * second),
         sleep_line(60), ok_line, 0},
        {"idle a moment too short", "RTC (Alarm)", me, std::to_string(60 * second - 1),
         sleep_line(60), ok_line, 0},
        {"idle exactly long enough", "RTC (Alarm)", me, std::to_string(60 * second), sleep_line(60),
         slept, 1},
        {"idle time unknown", "RTC (Alarm)", me, std::nullopt, sleep_line(60), ok_line, 0},
        {"idle time unreadable", "RTC (Alarm)", me, "lots", sleep_line(60), ok_line, 0},
        {"idle time negative", "RTC (Alarm)", me, "-5", sleep_line(60), ok_line, 0},
    };
    for (const auto& c : cases) {
        // All three states are set again for every row, so nothing is left over from the row
        // before.
        helper.set_state(power::wake_reason_file, c.reason);
        helper.set_state(power::console_uid_file, c.console);
        helper.set_state(power::idle_time_file, c.idle_ns);
        // The call count runs on across rows, so each row compares the difference.
        const int before = helper.sleep_calls();
        EXPECT_EQ(helper.exchange(c.request), c.reply) << c.what;
        EXPECT_EQ(helper.sleep_calls() - before, c.sleeps) << c.what;
    }

    // A sleep command that fails leaves `slept` out.
    helper.set_state(power::wake_reason_file, "RTC (Alarm)");
    helper.set_state(power::console_uid_file, me);
    helper.set_state(power::idle_time_file, std::to_string(200 * second));
    helper.set_sleep_status(3);
    EXPECT_EQ(helper.exchange(sleep_line(60)), ok_line);
    // Two rows above slept and the failing command ran once, which makes three: a failed run still
    // counts as a call.
    EXPECT_EQ(helper.sleep_calls(), 3);
    // The status reports the timer wake.
    EXPECT_EQ(helper.exchange(status_line), "{\"ok\":true,\"timerWake\":true}\n");
}

// With an observation time given, the idle time must also cover the whole span since then, not
// just the minimum. Otherwise the helper could sleep after someone had used the machine since the
// observation.
TEST(WakeHelperProgram, IdleSinceAnObservationCountsEveryStartedSecond) {
    HelperRun helper;
    helper.set_state(power::wake_reason_file, "RTC (Alarm)");
    helper.set_state(power::console_uid_file, std::to_string(::geteuid()));
    constexpr std::int64_t second = 1'000'000'000;

    // 90.5 s observed needs 91 s of idle: 90 never does.
    helper.set_state(power::idle_time_file, std::to_string(90 * second));
    // 90 seconds is well over the minimum of 60, so the observation is what refuses here. Any
    // delay makes the span longer, so this reply does not depend on timing.
    EXPECT_EQ(helper.exchange(sleep_line(60, wake::now_ms() - 90'500)), ok_line);
    EXPECT_EQ(helper.sleep_calls(), 0);

    // 91 s does, as long as the helper reads its clock within half a second
    // of ours; a slower round trip proves nothing and is tried again.
    helper.set_state(power::idle_time_file, std::to_string(91 * second));
    std::string reply;
    // The observation is taken afresh on each attempt, so earlier delays do not add up.
    for (int attempt = 0; attempt < 10; ++attempt) {
        // The steady clock is not moved by changes to the system time, so it measures the real
        // round trip.
        const auto start = std::chrono::steady_clock::now();
        reply = helper.exchange(sleep_line(60, wake::now_ms() - 90'500));
        const bool prompt =
            std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500);
        // Any reply other than plain ok settles the matter. A plain ok counts as a failure only
        // when the round trip was prompt; after a slow one, the span may have passed 91 seconds
        // and required 92.
        if (reply != ok_line || prompt) break;
    }
    EXPECT_EQ(reply, "{\"ok\":true,\"slept\":true}\n");
    // Attempts answered with plain ok must not have slept, so the count is one however many were
    // made.
    EXPECT_EQ(helper.sleep_calls(), 1);
}

// A command that cannot be started is reported as an error, unlike one that runs and fails, which
// just leaves slept out. The three states below meet every condition, so the helper does get as
// far as starting it.
TEST(WakeHelperProgram, ASleepCommandThatCannotStartIsTheReplysError) {
    HelperOptions options;
    options.sleep_command = "/nonexistent/sleep-command";
    HelperRun helper(options);
    helper.set_state(power::wake_reason_file, "RTC (Alarm)");
    helper.set_state(power::console_uid_file, std::to_string(::geteuid()));
    helper.set_state(power::idle_time_file, "200000000000");
    EXPECT_EQ(helper.exchange(sleep_line(60)),
              "{\"ok\":false,\"error\":\"No such file or directory (os error 2)\"}\n");
}

}  // namespace
}  // namespace pemu::wake_helper::test
