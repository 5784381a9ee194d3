/*
 * Checks the wake helper's protocol and rules from the text inwards. Requests and responses are
 * read from JSON and written back, frames are read from a socket pair that a second thread feeds,
 * and the rules for wake times, idle spans and wake reasons run as plain functions on given
 * values. The rules take the current time as an argument, so one fixed clock serves their tables
 * and the edges can be tested to the millisecond. Most tests walk a table of cases and print the
 * failing input.
 */
#include "pemu/engine/wake/wake.hpp"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pemu/platform/stream_socket.hpp"

namespace pemu::engine::wake {
namespace {

constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

// The three builders let the tables below state a wanted request in one short expression.
Request set_wakes(std::vector<std::int64_t> times) { return Request{SetWakes{std::move(times)}}; }
Request sleep_if_idle(std::uint64_t secs, std::optional<std::int64_t> since = std::nullopt) {
    return Request{SleepIfIdle{secs, since}};
}
Request status() { return Request{Status{}}; }

// The object around the arrays is a container too, so nested(126) opens 127 at once, the most that
// is accepted, and nested(127) opens 128.
std::string nested(int arrays) {
    return R"({"op":"status","x":)" + std::string(static_cast<std::size_t>(arrays), '[') +
           std::string(static_cast<std::size_t>(arrays), ']') + "}";
}

TEST(WakeRequest, ReadsTheThreeRequestsAndIgnoresUnknownKeys) {
    // Key order, unknown keys and blanks around the object don't matter, and a null idle start
    // reads the same as an absent one. Wake times take the whole signed 64-bit range and the idle
    // seconds the whole unsigned one, up to 18446744073709551615.
    const struct {
        std::string text;
        Request want;
    } cases[] = {
        {R"({"op":"status"})", status()},
        {R"({"op":"status","extra":[1,{"a":2}]})", status()},
        {R"({"extra":true,"op":"status"})", status()},
        {" {\"op\":\"status\"} \n", status()},
        {R"({"op":"setWakes","timesMs":[]})", set_wakes({})},
        {R"({"timesMs":[-5,9223372036854775807,0],"op":"setWakes"})", set_wakes({-5, i64_max, 0})},
        {R"({"op":"sleepIfIdle","minIdleSecs":60})", sleep_if_idle(60)},
        {R"({"op":"sleepIfIdle","minIdleSecs":60,"idleSinceMs":null})", sleep_if_idle(60)},
        {R"({"op":"sleepIfIdle","idleSinceMs":-1,"minIdleSecs":18446744073709551615})",
         sleep_if_idle(18446744073709551615ULL, -1)},
        {nested(126), status()},
    };
    for (const auto& c : cases) {
        const auto got = parse_request(c.text);
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

TEST(WakeRequest, AnythingButOneWellFormedRequestIsUnreadable) {
    // Strictness matters because a request is acted on: names are case-sensitive, a repeated key
    // is refused even with equal values, and nothing may follow the object. Numbers aren't
    // converted, so 1.5, "1" and 9223372036854775808, one past the signed range, refuse the whole
    // request.
    const std::string cases[] = {
        "",
        "status",
        "null",
        "[]",
        R"(["status"])",
        R"({})",
        R"({"op":"Status"})",
        R"({"op":"reboot"})",
        R"({"op":5})",
        R"({"op":"status","op":"status"})",
        R"({"op":"status"} x)",
        R"({"op":"status"}{})",
        R"({"op":"status")",
        R"({"op":"setWakes"})",
        R"({"op":"setWakes","timesMs":null})",
        R"({"op":"setWakes","timesMs":[1.5]})",
        R"({"op":"setWakes","timesMs":["1"]})",
        R"({"op":"setWakes","timesMs":[9223372036854775808]})",
        R"({"op":"setWakes","timesMs":1})",
        R"({"op":"setWakes","timesMs":[],"timesMs":[]})",
        R"({"op":"sleepIfIdle"})",
        R"({"op":"sleepIfIdle","minIdleSecs":-1})",
        R"({"op":"sleepIfIdle","minIdleSecs":60.5})",
        R"({"op":"sleepIfIdle","minIdleSecs":60,"idleSinceMs":"1"})",
        R"({"op":"sleepIfIdle","minIdleSecs":60,"minIdleSecs":60})",
        // One container more than the JSON reader keeps open.
        nested(127),
        // Far deeper: refused at the limit, never recursed into.
        nested(200'000),
    };
    for (const auto& text : cases) {
        // Only the first 80 characters are printed, as one of the cases is 400,000 brackets long.
        EXPECT_FALSE(parse_request(text).has_value()) << text.substr(0, 80);
    }
}

TEST(WakeRequest, IsWrittenCompactlyOpFirstWithoutAnAbsentIdleStart) {
    // The exact text is compared, so the order of keys and the lack of spaces are part of what is
    // kept: op comes first, and an idle start appears only when it is set.
    const struct {
        Request request;
        std::string text;
    } cases[] = {
        {status(), R"({"op":"status"})"},
        {set_wakes({}), R"({"op":"setWakes","timesMs":[]})"},
        {set_wakes({1000, -2000}), R"({"op":"setWakes","timesMs":[1000,-2000]})"},
        {sleep_if_idle(60), R"({"op":"sleepIfIdle","minIdleSecs":60})"},
        {sleep_if_idle(61, 5), R"({"op":"sleepIfIdle","minIdleSecs":61,"idleSinceMs":5})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_request(c.request), c.text);
        // Reading the written text back has to give an equal request, which ties the writer to the
        // parser.
        EXPECT_EQ(parse_request(c.text), c.request) << c.text;
    }
}

TEST(WakeResponse, IsWrittenInKeyOrderWithEmptyValuesLeftOut) {
    // The values stand in the order ok, error, wake times, slept, timer wake, the same order in
    // which the keys are written.
    Response full{true, "e", {1000, 2000}, true, true};
    // A missing error, an empty list of times and a false slept or timerWake leave no key behind.
    // The exception is ok, which is written even when false, because the reader refuses a response
    // without it.
    const struct {
        Response response;
        std::string text;
    } cases[] = {
        {Response::success(), R"({"ok":true})"},
        {Response::failure("at most 64 wake times"),
         R"({"ok":false,"error":"at most 64 wake times"})"},
        {full, R"({"ok":true,"error":"e","wakesMs":[1000,2000],"slept":true,"timerWake":true})"},
        {Response{true, std::nullopt, {}, false, true}, R"({"ok":true,"timerWake":true})"},
        {Response{true, std::nullopt, {-1000}, true, false},
         R"({"ok":true,"wakesMs":[-1000],"slept":true})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_response(c.response), c.text);
        const auto back = parse_response(c.text);
        ASSERT_TRUE(back.has_value()) << c.text;
        // Keys left out come back as their empty values, so nothing is lost on the way.
        EXPECT_EQ(*back, c.response);
    }
}

TEST(WakeResponse, ReaderTakesAnyOrderAndRefusesRepeatsAndMissingOk) {
    // Keys out of order, an unknown key and a closing line feed are all accepted, and the absent
    // keys take their empty values.
    const auto reordered = parse_response(R"({"timerWake":true,"other":[1],"ok":true})"
                                          "\n");
    ASSERT_TRUE(reordered.has_value());
    EXPECT_EQ(*reordered, (Response{true, std::nullopt, {}, false, true}));

    // A null list of times is refused, unlike the null idle start of a request, which is read as
    // absent.
    for (const std::string bad : {
             R"({})",
             R"({"error":"x"})",
             R"({"ok":true,"ok":true})",
             R"({"ok":"true"})",
             R"({"ok":true,"wakesMs":null})",
             R"({"ok":true,"slept":true,"slept":false})",
             R"([true])",
             R"({"ok":true} {})",
             "not json",
         }) {
        EXPECT_FALSE(parse_response(bad).has_value()) << bad;
    }
}

// --- framing -----------------------------------------------------------------

struct Pair {
    // The end handed to read_frame; the other one is closed separately when a test wants the
    // reader to meet the end of the stream.
    platform::UniqueFd reader;
    platform::UniqueFd writer;
};

Pair socket_pair() {
    auto made = platform::stream_socket::pair();
    if (!made) ADD_FAILURE() << made.error().message;
    return Pair{std::move(made->first), std::move(made->second)};
}

// Feeds the pieces one by one, each only after the reader took the previous
// one, so every piece arrives as a read of its own; then closes or not.
std::expected<std::string, std::string> read_pieces(const std::vector<std::string>& pieces,
                                                    bool close_after) {
    Pair pair = socket_pair();
    // The pieces are sent from a second thread, because each one waits until read_frame, running
    // on this thread, has taken the one before.
    std::thread writer([&] {
        for (const auto& piece : pieces) {
            (void)platform::stream_socket::send_all(pair.writer.get(), piece);
            // Wait until the reader drained the socket before the next piece.
            int queued = 1;
            // FIONREAD tells how many bytes still wait in the reader's socket. The wait ends after
            // 2,000 rounds of a millisecond, so a reader that has already returned and left bytes
            // behind delays the test but can't hang it.
            for (int i = 0; i < 2000 && queued > 0; ++i) {
                if (::ioctl(pair.reader.get(), FIONREAD, &queued) != 0) break;
                if (queued > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        // With close_after false the writer stays open until read_frame has returned, so a result
        // must come from the bytes themselves and not from an end of stream.
        if (close_after) pair.writer.reset();
    });
    auto got = read_frame(pair.reader.get());
    // The thread uses the sockets and the pieces by reference, so it has to end before this
    // function does.
    writer.join();
    return got;
}

TEST(WakeFrame, ReassemblesALineAndDropsWhatFollowsIt) {
    // The frame keeps its line feed, and whatever came after it in the same read is dropped, be it
    // half a line or a whole second object. A line feed alone is already a frame, an empty one.
    const struct {
        std::vector<std::string> pieces;
        std::string want;
    } cases[] = {
        {{"{\"ok\":true}\n"}, "{\"ok\":true}\n"},
        {{"{\"ok\"", ":tr", "ue}\n"}, "{\"ok\":true}\n"},
        {{"{\"ok\":true}\n{\"ok\":false}\n"}, "{\"ok\":true}\n"},
        {{"ab", "c\nrest of the read"}, "abc\n"},
        {{"\n"}, "\n"},
        // A character cut between two reads is whole again in the frame.
        {{"\"caf\xC3", "\xA9\"\n"}, "\"caf\xC3\xA9\"\n"},
    };
    for (const auto& c : cases) {
        const auto got = read_pieces(c.pieces, false);
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, c.want);
    }
}

TEST(WakeFrame, HoldsTheLimitOf65536BytesWithTheLineFeed) {
    // 65,535 letters and the line feed make exactly 65,536 bytes, the largest frame that is taken.
    const std::string exact = std::string(max_frame_bytes - 1, 'a') + "\n";
    const auto whole = read_pieces({exact}, true);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    EXPECT_EQ(whole->size(), max_frame_bytes);

    // The first and the last case both hold 65,537 bytes with the line feed, once in one piece and
    // once in two: the limit counts the frame so far, not a single read.
    const struct {
        std::vector<std::string> pieces;
    } too_large[] = {
        {{std::string(max_frame_bytes, 'a') + "\n"}},
        // Refused as soon as the bytes pass the limit, without a line feed.
        {{std::string(max_frame_bytes + 1, 'a')}},
        {{std::string(max_frame_bytes - 1, 'a'), "a\n"}},
    };
    for (const auto& c : too_large) {
        // The writer stays open, so the case without a line feed can only be refused for its size;
        // a reader that waited for the end of the line would run into its time limit instead.
        const auto got = read_pieces(c.pieces, false);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), too_large_text);
    }
}

TEST(WakeFrame, NamesAnEndBeforeTheLineFeedAndTextThatIsNotUtf8) {
    // An end of stream before the line feed is incomplete, whether nothing came or a whole object
    // did. For the rest, the line feed is there but the bytes are not UTF-8: a lead byte without
    // its second byte, the byte 0xFF, and an encoded surrogate (U+D800), which UTF-8 forbids.
    const struct {
        std::vector<std::string> pieces;
        std::string_view want;
    } cases[] = {
        {{}, incomplete_text},
        {{"{\"op\":\"status\"}"}, incomplete_text},
        {{"\xC3\n"}, invalid_text},
        {{"{\"op\":\"st\xFF\"}\n"}, invalid_text},
        {{"\xED\xA0\x80\n"}, invalid_text},
    };
    for (const auto& c : cases) {
        const auto got = read_pieces(c.pieces, true);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.want);
    }
}

TEST(WakeFrame, GivesUpOnASilentPeerAndReportsSystemFailures) {
    // Both ends stay open for the whole test, so after the unfinished text only the time limit can
    // end the read.
    Pair pair = socket_pair();
    (void)platform::stream_socket::send_all(pair.writer.get(), "no line feed yet");
    const auto silent = read_frame(pair.reader.get());
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error(), timed_out_text);

    // A descriptor that is not open: the system's own text.
    const int closed = ::dup(pair.reader.get());
    ::close(closed);
    const auto bad = read_frame(closed);
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().find("Bad file descriptor"), std::string::npos) << bad.error();
}

// --- rules -------------------------------------------------------------------

TEST(WakeRules, OwnerTagIsTheLabelAndTheUid) {
    EXPECT_EQ(owner_tag(0), "local.pemu.wake.0");
    EXPECT_EQ(owner_tag(501), "local.pemu.wake.501");
    // The largest 32-bit uid is printed unsigned, not as -1.
    EXPECT_EQ(owner_tag(4294967295U), "local.pemu.wake.4294967295");
}

TEST(WakeRules, FloorsTowardsMinusInfinity) {
    // Integer division in C++ cuts towards zero and would turn -1 into 0; here it has to give
    // -1000, and -1001 gives -2000. The floor of the smallest value would be -9223372036854776000,
    // which no longer fits, so that value is returned as it is.
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {0, 0},
        {999, 0},
        {1000, 1000},
        {1999, 1000},
        {-1, -1000},
        {-1000, -1000},
        {-1001, -2000},
        {i64_max, 9223372036854775000},
        {-9223372036854775000, -9223372036854775000},
        // Below the last whole second of the range: saturates.
        {i64_min, i64_min},
    };
    for (const auto& [ms, want] : cases) EXPECT_EQ(floor_to_second(ms), want) << ms;
}

constexpr std::int64_t now = 1'800'000'000'123;  // not on a whole second

TEST(WakeRules, ReplacementKeepsTimesInsideTheWindowFlooredSortedOnce) {
    using Times = std::vector<std::int64_t>;
    // The clock stands 123 ms into its second, so second + 10'400 lies 10,277 ms after now. The
    // cases lean on this gap between the two.
    const std::int64_t second = floor_to_second(now);
    // A time must lie more than 30 s and at most 35 days (3,024,000,000 ms) ahead, judged before
    // it is floored: now + 30'001 passes, though its floor is only 29,877 ms ahead. A time nearer
    // than that passes if its floor is a wake that already exists, as second + 10'400 does with
    // second + 10'000. An existing wake that isn't requested, like second + 50'000, is not carried
    // over.
    const struct {
        const char* what;
        Times requested;
        Times current;
        Times want;
    } cases[] = {
        {"empty", {}, {}, {}},
        {"just past the earliest", {now + 30'001}, {}, {floor_to_second(now + 30'001)}},
        {"the latest", {now + 3'024'000'000}, {}, {floor_to_second(now + 3'024'000'000)}},
        {"same second merges", {second + 60'200, second + 60'700}, {}, {second + 60'000}},
        {"sorted without repeats",
         {second + 90'000, second + 60'000, second + 90'999},
         {},
         {second + 60'000, second + 90'000}},
        {"an existing wake due in 10 s is kept",
         {second + 10'400},
         {second + 10'000},
         {second + 10'000}},
        {"an existing wake keeps its place among new ones",
         {second + 100'000, second + 10'000},
         {second + 10'000, second + 50'000},
         {second + 10'000, second + 100'000}},
    };
    for (const auto& c : cases) {
        const auto got = validate_replacement(c.requested, c.current, now);
        ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error();
        EXPECT_EQ(*got, c.want) << c.what;
    }
    const Times sixty_four = [&] {
        Times t;
        // Steps of 1,000 ms put each time in a second of its own, so none merge and the full 64
        // remain.
        for (int i = 0; i < 64; ++i) t.push_back(now + 60'000 + i * 1000);
        return t;
    }();
    const auto full = validate_wakes(sixty_four, now);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->size(), 64u);
}

TEST(WakeRules, ReplacementRefusesTheWholeSetForOneBadTime) {
    using Times = std::vector<std::int64_t>;
    const std::int64_t second = floor_to_second(now);
    Times sixty_five;
    // The same spacing as the 64 above, one more of them.
    for (int i = 0; i < 65; ++i) sixty_five.push_back(now + 60'000 + i * 1000);
    // One bad time refuses the whole set, so no part of it is applied. The count is checked on the
    // request as given, before existing wakes are considered. The near edge is exclusive: exactly
    // 30 s is refused.  An existing wake excuses only a time that is too near but still ahead:
    // second is 123 ms in the past and is refused, and so is an existing wake 3,024,000,877 ms
    // ahead, beyond the 35 days.
    const struct {
        const char* what;
        Times requested;
        Times current;
        std::string_view want;
    } cases[] = {
        {"65 times", sixty_five, {}, too_many_text},
        {"65 times even when all exist", sixty_five, sixty_five, too_many_text},
        {"exactly 30 s ahead", {now + 30'000}, {}, out_of_range_text},
        {"one past 35 days", {now + 3'024'000'001}, {}, out_of_range_text},
        {"in the past", {now - 1}, {}, out_of_range_text},
        {"now", {now}, {}, out_of_range_text},
        {"due in 10 s without an existing wake", {second + 10'400}, {}, out_of_range_text},
        {"an existing wake already due", {second}, {second}, out_of_range_text},
        {"an existing wake past 35 days",
         {floor_to_second(now + 3'024'000'999) + 999},
         {floor_to_second(now + 3'024'000'999)},
         out_of_range_text},
        {"one bad among good", {now + 60'000, now + 10, now + 90'000}, {}, out_of_range_text},
        {"the smallest time", {i64_min}, {i64_min}, out_of_range_text},
        {"the largest time", {i64_max}, {}, out_of_range_text},
    };
    for (const auto& c : cases) {
        const auto got = validate_replacement(c.requested, c.current, now);
        ASSERT_FALSE(got.has_value()) << c.what;
        EXPECT_EQ(got.error(), c.want) << c.what;
    }
    // A clock at the end of the range does not overflow the window.
    EXPECT_FALSE(validate_wakes(std::vector<std::int64_t>{i64_max}, i64_max - 10).has_value());
}

TEST(WakeRules, ReconcileCancelsInReadOrderAndAddsAscending) {
    using Times = std::vector<std::int64_t>;
    // The result holds the times to cancel, then the times to add. Cancels follow the order in
    // which the current wakes were read and repeat a time as often as it was found, so 2000 listed
    // twice is cancelled twice. A time in both lists, such as 2000 in the fourth case, is left
    // alone, and equal lists give no work at all.
    const struct {
        Times current;
        Times wanted;
        Reconciled want;
    } cases[] = {
        {{}, {}, {}},
        {{3000, 1000, 2000}, {}, {{3000, 1000, 2000}, {}}},
        {{}, {5000, 4000}, {{}, {4000, 5000}}},
        {{1000, 2000}, {2000, 3000}, {{1000}, {3000}}},
        {{2000, 2000, 1000}, {1000}, {{2000, 2000}, {}}},
        {{1000, 2000}, {1000, 2000}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(reconcile(c.current, c.wanted), c.want);
}

TEST(WakeRules, IdleRequirementCoversTheWholeObservedSpan) {
    // The answer is the larger of the minimum and the seconds since the observed start, rounded
    // up: 90,001 ms ago needs 91 s, while 1,000 ms ago stays at the minimum of 60. Rounding down
    // would leave the first part of a second uncovered. For the smallest start the span doesn't
    // fit in 64 bits and stops at the largest value, 9,223,372,036,854,775,807 ms, which rounds up
    // to the seconds given. A minimum under 60 is reported before a start in the future, as the
    // case with both shows.
    const struct {
        std::uint64_t min_secs;
        std::optional<std::int64_t> since;
        std::expected<std::uint64_t, std::string> want;
    } cases[] = {
        {60, std::nullopt, 60},
        {600, std::nullopt, 600},
        {60, now - 90'500, 91},
        {60, now - 90'000, 90},
        {60, now - 90'001, 91},
        {60, now - 1'000, 60},
        {60, now, 60},
        {100'000, now - 5'000, 100'000},
        {60, i64_min, 9'223'372'036'854'776},
        {59, std::nullopt, std::unexpected(std::string(idle_too_short_text))},
        {0, now - 90'000, std::unexpected(std::string(idle_too_short_text))},
        {59, now + 1, std::unexpected(std::string(idle_too_short_text))},
        {60, now + 1, std::unexpected(std::string(future_observation_text))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sleep_idle_requirement(c.min_secs, c.since, now), c.want)
            << c.min_secs << " since " << c.since.value_or(-1);
    }
}

TEST(WakeRules, TimerWakeNeedsAnRtcPieceAndNoPerson) {
    // The reason is taken in pieces and without regard to case. One piece has to be exactly rtc,
    // so rtcx and rtc1 don't count, while a dot or a slash sets it apart as a space does. A sign
    // of a person refuses the wake wherever it stands, before or after the rtc piece: user,
    // UserActivity, lid0, HID or PwrBtn. The longer pwrbtnx is no such sign, and bytes outside
    // ASCII do no harm.
    const std::pair<std::string_view, bool> cases[] = {
        {"RTC (Alarm)", true},
        {"rtc", true},
        {"EC.RTC (Alarm)", true},
        {"RTC/Maintenance", true},
        {"XHC1 rtc", true},
        {"RTC pwrbtnx", true},
        {"RTC \xC3\xA9t\xC3\xA9", true},
        {"", false},
        {"Alarm", false},
        {"rtcx", false},
        {"rtc1", false},
        {"RTC user", false},
        {"RTC (Alarm) UserActivity Assertion", false},
        {"rtc_user", false},
        {"RTC lid0", false},
        {"RTC HID Activity", false},
        {"RTC PwrBtn", false},
        {"PWRBTN RTC", false},
    };
    for (const auto& [reason, want] : cases) EXPECT_EQ(is_timer_wake(reason), want) << reason;
}

TEST(WakeRules, NowIsWholeMillisecondsOfTheSystemClock) {
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::int64_t got = now_ms();
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // Both bounds are cut to whole milliseconds like the value between them, and equality is
    // allowed because all three readings can fall in the same millisecond.
    EXPECT_LE(before, got);
    EXPECT_LE(got, after);
}

}  // namespace
}  // namespace pemu::engine::wake
