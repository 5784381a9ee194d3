// Labels, app leases and the walks over a call's arguments, and the result
// shaping of computer-use calls: pure functions, driven by tables.

#include "pemu/engine/computer/sessions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pemu/engine/computer/computer_use.hpp"
#include "pemu/json/json.hpp"

namespace pemu::engine::computer {
namespace {

using namespace std::chrono_literals;

// The check is an EXPECT because gtest's ASSERT macros need a function that returns void. A text
// that does not parse therefore records a failure, and the caller goes on with a default Value.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : json::Value();
}

// With this predicate a lease can end by time or by release, but not because its holder is gone.
const LivePredicate everyone_live = [](std::string_view) { return true; };

// The expectations build on one another, because Sessions remembers the labels it has handed out.
// A blank badge falls back to "Pemu agent", a label already taken gets the next number, and asking
// again for session "a" returns its first label even with a new badge.
TEST(ComputerLabels, AreShortUniqueAndStable) {
    Sessions sessions;
    EXPECT_EQ(sessions.label_for("a", "  "), "Pemu agent");
    EXPECT_EQ(sessions.label_for("b", ""), "Pemu agent 2");
    EXPECT_EQ(sessions.label_for("c", "Pemu agent"), "Pemu agent 3");
    EXPECT_EQ(sessions.label_for("a", "Claude"), "Pemu agent");  // never changes once given

    // 29 characters, the 23rd a space.
    const std::string long_badge = "Claude \u00b7 refactor thes parser";
    // The limit is 24 characters. The cut keeps 23 and leaves room for the ellipsis; the 23rd is a
    // space and is dropped, so 22 characters and the ellipsis remain.
    EXPECT_EQ(sessions.label_for("d", long_badge), "Claude \u00b7 refactor thes\u2026");
    // The number counts towards the limit too: " 2" takes 2 of the 24, so the text is cut again to
    // 21 characters plus the ellipsis, 24 in total. Adding the number to the label above would
    // give 25.
    EXPECT_EQ(sessions.label_for("e", long_badge), "Claude \u00b7 refactor the\u2026 2");
}

TEST(ComputerLabels, TruncationCountsCharacters) {
    struct Case {
        const char* text;
        std::size_t max;
        const char* want;
    };
    // A text that fits is returned as it is; a longer one keeps max - 1 characters and gets an
    // ellipsis. "abcdefg" with 6 keeps 5. The accented letters take two bytes each in UTF-8, so
    // four of them against a limit of 3 show that characters are counted, not bytes. A limit of 0
    // still yields the ellipsis.
    const Case cases[] = {
        {"short", 24, "short"},
        {"abcdef", 6, "abcdef"},
        {"abcdefg", 6, "abcde\u2026"},
        {"abcd efg", 6, "abcd\u2026"},  // the space before the cut goes
        {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},
        {"abc", 0, "\u2026"},
    };
    for (const Case& c : cases) EXPECT_EQ(truncate_label(c.text, c.max), c.want) << c.text;
}

TEST(ComputerLeases, ALiveHolderKeepsItsAppFor90Seconds) {
    Sessions sessions;
    // The time is an argument of lease and renew, so the test moves through minutes by adding to
    // t0 and does not sleep.
    const Clock::time_point t0 = Clock::now();
    ASSERT_TRUE(sessions.lease("A", "Claude", {500}, t0, everyone_live));

    // B asks for two pids, of which 7 is free and 500 is held. The lease is taken for the whole
    // list or not at all. A's lease is 30 s old, which leaves 90 - 30 = 60 s in the message.
    auto busy = sessions.lease("B", "Codex", {7, 500}, t0 + 30s, everyone_live);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, "computer_app_busy");
    EXPECT_EQ(busy.error().message,
              "pid 500 is being driven by \"Claude\" (free in at most 60s if it stops). Launch your own copy "
              "instead: launch_app with creates_new_application_instance:true returns a fresh pid and window.");
    EXPECT_FALSE(sessions.leases.contains(7));  // a refusal writes nothing

    // The holder itself may go on, and renewing starts its 90 s again.
    ASSERT_TRUE(sessions.lease("A", "Claude", {500}, t0 + 60s, everyone_live));
    // The renewal at 80 s moves the end of the lease to 80 + 90 = 170 s. At 169 s one second is
    // left, and at exactly 170 s the app is free.
    sessions.renew("A", {500}, t0 + 80s);
    auto still = sessions.lease("B", "Codex", {500}, t0 + 169s, everyone_live);
    ASSERT_FALSE(still);
    EXPECT_NE(still.error().message.find("at most 1s"), std::string::npos);

    // After 90 whole seconds, or once the holder is gone, it is free.
    EXPECT_TRUE(sessions.lease("B", "Codex", {500}, t0 + 170s, everyone_live));
    EXPECT_EQ(sessions.leases.at(500).session, "B");
    // B's lease is one second old here, so time cannot have freed it. C gets the app because the
    // predicate reports B as gone.
    EXPECT_TRUE(sessions.lease("C", "Gemini", {500}, t0 + 171s, [](std::string_view id) { return id != "B"; }));

    // A clock that went backwards counts as no time passed.
    auto backwards = sessions.lease("A", "Claude", {500}, t0, everyone_live);
    ASSERT_FALSE(backwards);
    // C's lease dates from t0 + 171 s and the question is asked at t0. The negative age is taken
    // as zero, so the full 90 s are reported.
    EXPECT_NE(backwards.error().message.find("at most 90s"), std::string::npos);

    // Release compares the holder before it erases, so a session that has lost its lease cannot
    // free the app under the new holder.
    sessions.release("A", {500});  // not A's: nothing happens
    EXPECT_EQ(sessions.leases.at(500).session, "C");
    sessions.release("C", {500});
    EXPECT_FALSE(sessions.leases.contains(500));
}

TEST(ComputerWalks, PidsFocusAndPointer) {
    struct Case {
        const char* args;
        const char* pids;
        const char* focus;  // "" none
        bool pointer;       // for the tool "run_steps"
    };
    // Pids are collected at any depth, once each, and only from whole numbers: "12" and 1.5 are
    // skipped, -4 is kept. Focus reports a reason as text; bring_to_front counts by being present,
    // even when false, while delivery_mode counts by its value. The pointer moves for x together
    // with y, for a drag member, or for a nested tool such as double_click; x alone is not enough.
    const Case cases[] = {
        {R"({"steps":[{"pid":10},{"pid":10,"x":1,"y":2}]})", "[10]", "", true},
        {R"({"pid":"12","inner":{"pid":3},"list":[{"pid":-4}]})", "[3,-4]", "", false},
        {R"({"b":{"pid":2},"a":{"pid":1}})", "[1,2]", "", false},  // members in key order
        {R"({"pid":1.5})", "[]", "", false},
        {R"({"deep":{"deeper":{"delivery_mode":"foreground"}}})", "[]", "delivery_mode \"foreground\"", false},
        {R"({"delivery_mode":"background","scope":"window"})", "[]", "", false},
        {R"({"scope":"desktop"})", "[]", "desktop scope", false},
        {R"({"kind":"desktop"})", "[]", "desktop scope", false},
        {R"({"steps":[{"tool":"activate_app","pid":3}]})", "[3]", "activate_app", false},
        {R"({"options":{"bring_to_front":false}})", "[]", "bring_to_front", false},
        {R"({"steps":[{"tool":"double_click"}]})", "[]", "", true},
        {R"({"drag":{}})", "[]", "", true},
        {R"({"x":1})", "[]", "", false},
        {R"([1,"x",null])", "[]", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const json::Value args = parse(c.args);
        // The pids go through a JSON array so that the table can state both the values and their
        // order as plain text.
        json::Array pids;
        for (std::int64_t pid : mentioned_pids(args)) pids.push_back(json::Value(pid));
        EXPECT_EQ(json::to_text(json::Value(pids)), c.pids);
        EXPECT_EQ(takes_focus(args).value_or(""), c.focus);
        EXPECT_EQ(moves_pointer("run_steps", args), c.pointer);
    }
    // Here the tool's own name decides, without any arguments to walk.
    EXPECT_TRUE(moves_pointer("right_click", json::Value()));
    EXPECT_FALSE(moves_pointer("type_text", parse(R"({"text":"x"})")));
}

TEST(ComputerTypingPause, WaitsForAPauseButNeverMoreThanTenSeconds) {
    struct Case {
        const char* what;
        std::vector<std::optional<double>> idle;  // successive readings; the last repeats
        double want_waited;
    };
    // For the third case 0.4 - 0.1 = 0.3 s is waited, after which the reading of 0.4 ends the
    // wait. A missing or negative reading gives no wait at all, and readings stuck at zero run
    // into the ten second limit.
    const Case cases[] = {
        {"no display", {std::nullopt}, 0},
        {"idle half a second", {0.5}, 0},
        {"a key 0.1 s ago, then quiet", {0.1, 0.4}, 0.3},
        {"typing without end", {0.0}, 10.0},
        {"a clock gone wrong", {-1.0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t reading = 0;
        double slept = 0;
        // Both the idle reading and the sleep are passed in. The sleep just adds up what it was
        // asked for, so the ten second case takes no real time, and the clamped index repeats the
        // last reading for as long as the loop asks.
        const auto waited = wait_for_typing_pause(
            [&] { return c.idle[std::min(reading++, c.idle.size() - 1)]; },
            [&](std::chrono::duration<double> d) { slept += d.count(); });
        // The returned time and the time handed to the sleep must agree. The tolerance is there
        // because sums of doubles are not exact.
        EXPECT_NEAR(waited.count(), c.want_waited, 1e-9);
        EXPECT_NEAR(slept, c.want_waited, 1e-9);
    }
}

TEST(ComputerResults, FirstSentenceAndScreenshotBounds) {
    // A full stop ends the sentence when white space or the end of the text follows, so the one in
    // "v1.2" does not. A line break ends it as well. The closing stop and leading blanks are left
    // out.
    const std::pair<const char*, const char*> sentences[] = {
        {"Click an element. Uses the background route.", "Click an element"},
        {"Read a window (v1.2 tree) and its screenshot", "Read a window (v1.2 tree) and its screenshot"},
        {"Type text\ninto it.", "Type text"},
        {"  Ends here.", "Ends here"},
        {"Wait.\u00a0Then", "Wait"},  // a no-break space is white space
    };
    for (const auto& [text, want] : sentences) EXPECT_EQ(first_sentence(text), want) << text;

    // A missing, negative, fractional or non-numeric bound becomes 1568. Zero and values above the
    // ceiling become 2560, and 900 is kept.
    const std::pair<const char*, const char*> bounds[] = {
        {"{}", "1568"}, {R"({"max_image_dimension":0})", "2560"}, {R"({"max_image_dimension":900})", "900"},
        {R"({"max_image_dimension":5000})", "2560"}, {R"({"max_image_dimension":-3})", "1568"},
        {R"({"max_image_dimension":"900"})", "1568"}, {R"({"max_image_dimension":9.5})", "1568"},
    };
    for (const auto& [args, want] : bounds) {
        json::Value v = parse(args);
        // The arguments are changed in place, which is why the result is read back from v.
        bound_screenshot("get_window_state", v.as_object());
        EXPECT_EQ(json::to_text(*v.find("max_image_dimension")), want) << args;
    }
    json::Value click = parse("{}");
    // A click gets no bound added, so its empty arguments stay empty.
    bound_screenshot("click", click.as_object());
    EXPECT_EQ(json::to_text(click), "{}");
}

TEST(ComputerResults, PermissionProblemsAreOnlyErrorResults) {
    // Two things are needed: isError set to true, and a known code in the text or in
    // structuredContent. The second case splits the code over two text items, so the texts must be
    // joined without a separator before the search. The last case has the code but no isError
    // member.
    const std::pair<const char*, bool> cases[] = {
        {R"({"isError":true,"content":[{"type":"text","text":"AX: missing_accessibility, grant it"}]})", true},
        {R"({"isError":true,"content":[{"type":"text","text":"missing_"},{"type":"text","text":"accessibility"}]})",
         true},
        {R"({"isError":true,"structuredContent":{"code":"permission_denied"}})", true},
        {R"({"isError":false,"structuredContent":{"code":"permission_denied"}})", false},
        {R"({"isError":true,"content":[{"type":"text","text":"element not found"}]})", false},
        {R"({"content":[{"type":"text","text":"missing_screen_recording"}]})", false},
    };
    for (const auto& [result, want] : cases) EXPECT_EQ(needs_permission(parse(result)), want) << result;
}

TEST(ComputerResults, OversizedResultsLoseTheirImagesThenFail) {
    // Five million bytes are over the limit by themselves, whether they arrive as an image or as
    // text.
    const std::string image(5'000'000, 'A');
    json::Value big(json::Object{
        {"content", json::Array{json::Object{{"type", "image"}, {"data", image}},
                                json::Object{{"type", "text"}, {"text", "tree"}}}}});
    // Dropping the image is enough here: the text item survives and a note for the agent is
    // appended after it.
    auto fitted = fit_result(big);
    ASSERT_TRUE(fitted);
    EXPECT_EQ(json::to_text(*fitted),
              R"({"mcpToolResult":{"content":[{"text":"tree","type":"text"},{"text":"The screenshot was too large )"
              R"(to relay and was dropped; ask again with a smaller max_image_dimension, or use zoom on a )"
              R"(region.","type":"text"}]}})");

    json::Value small(json::Object{{"content", json::Array{}}});
    // A result that fits gets the same mcpToolResult wrapper and no note.
    EXPECT_EQ(json::to_text(*fit_result(small)), R"({"mcpToolResult":{"content":[]}})");

    json::Value text_heavy(json::Object{{"content", json::Array{json::Object{{"type", "text"}, {"text", image}}}}});
    // There is no image to drop, so nothing can make this result fit and it is refused with advice
    // on narrowing it.
    auto refused = fit_result(text_heavy);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "computer_driver");
    // The size stands between this prefix and the part searched for below, so the test does not
    // depend on how it is written.
    EXPECT_EQ(refused.error().message.substr(0, 14), "the result is ");
    EXPECT_NE(refused.error().message.find("more than Pemu can relay; narrow it (query, max_elements, "
                                           "include_screenshot:false)"),
              std::string::npos);
}

}  // namespace
}  // namespace pemu::engine::computer
