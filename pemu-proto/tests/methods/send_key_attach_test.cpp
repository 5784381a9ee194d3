/*
 * Pins down how a key press turns into terminal text and how the requests that open a terminal or
 * a preview are read. A key is checked at three depths: `event()` called on a record built in
 * code, the readers on JSON, and the probe, which does both in one go. The split matters, because
 * a reader accepts a character key that `event()` then refuses. The attach and preview requests
 * are read from bytes, and they differ in strictness: attach passes over keys it does not know,
 * while key and preview requests refuse them.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "command_run.hpp"
#include "pemu/json/json.hpp"
#include "pemu/proto/methods/terminal_input.hpp"
#include "pemu/record/record.hpp"
#include "record_table.hpp"

namespace pemu::proto {
namespace send_key_attach_test {
namespace {

using table::from_bytes;
using table::from_value;

// Builds the smallest valid record for a key. Only shift can be chosen, since it is the one
// modifier the table below varies; the other modifiers and the action keep their defaults.
SendKeyParams key_params(Key key, bool shift = false) {
    SendKeyParams p;
    p.session_id = SessionId{"s"};
    p.key = std::move(key);
    p.modifiers.shift = shift;
    return p;
}

// "text <t>", "none" or "error <sentence>"; the event keeps the key as given.
std::string event_of(const SendKeyParams& p) {
    // The result holds either an event or a fixed sentence, so the error has to be handled before
    // `e` is used.
    auto e = p.event();
    if (!e) return "error " + std::string(e.error());
    EXPECT_EQ(e->key, p.key);
    // An event without text is a valid answer and not an error: the key counts, but there are no
    // bytes to type for it. "none" keeps it apart from "text " followed by an empty string.
    return e->text ? "text " + *e->text : "none";
}

TEST(SendKeyParams, EventTable) {
    struct Row {
        Key key;
        bool shift;
        std::string_view want;
    };
    // The rows sit on both sides of each limit. One scalar is the measure, not one byte: the
    // four-byte emoji passes, while `e` with a combining accent is two scalars and is refused.
    // Control characters are refused up to U+009F and U+00A0 is the first accepted after them.
    // Shift raises `a` to `A` but leaves `1` and `é` alone. Escape and backspace give \x1b and
    // \x7f as named keys, though the same bytes are refused as characters.
    const Row rows[] = {
        {Key::character("a"), false, "text a"},
        {Key::character("a"), true, "text A"},
        {Key::character("z"), true, "text Z"},
        {Key::character("1"), true, "text 1"},
        {Key::character("\xc3\xa9"), true, "text \xc3\xa9"},  // é stays lower case
        {Key::character(" "), false, "text  "},
        {Key::character("~"), false, "text ~"},
        {Key::character("\xf0\x9f\x98\x80"), false, "text \xf0\x9f\x98\x80"},
        {Key::character(""), false, "error a character key must contain one scalar"},
        {Key::character("e\xcc\x81"), false, "error use one printable character or a named key"},
        {Key::character("ab"), true, "error use one printable character or a named key"},
        {Key::character("\xc2\x85"), false, "error use one printable character or a named key"},
        {Key::character("\xc2\x9f"), false, "error use one printable character or a named key"},
        {Key::character("\xc2\xa0"), false, "text \xc2\xa0"},
        {Key::character("\x1b"), false, "error use one printable character or a named key"},
        {Key::character("\x7f"), false, "error use one printable character or a named key"},
        {Key::character("\x1f"), false, "error use one printable character or a named key"},
        {Key::named(NamedKey::tab), false, "text \t"},
        {Key::named(NamedKey::enter), true, "text \r"},
        {Key::named(NamedKey::escape), false, "text \x1b"},
        {Key::named(NamedKey::backspace), false, "text \x7f"},
        {Key::named(NamedKey::delete_), false, "none"},
        {Key::named(NamedKey::arrow_up), false, "none"},
        {Key::named(NamedKey::f24), false, "none"},
        {Key::keypad(KeypadKey::zero), false, "text 0"},
        {Key::keypad(KeypadKey::nine), false, "text 9"},
        {Key::keypad(KeypadKey::decimal), false, "text ."},
        {Key::keypad(KeypadKey::divide), false, "text /"},
        {Key::keypad(KeypadKey::multiply), false, "text *"},
        {Key::keypad(KeypadKey::subtract), false, "text -"},
        {Key::keypad(KeypadKey::add), false, "text +"},
        {Key::keypad(KeypadKey::equal), false, "text ="},
        {Key::keypad(KeypadKey::separator), false, "text ,"},
        {Key::keypad(KeypadKey::enter), false, "text \r"},
    };
    for (const Row& r : rows) {
        // The key is printed as JSON, which keeps rows with control characters readable when they
        // fail.
        EXPECT_EQ(event_of(key_params(r.key, r.shift)), r.want) << record::write_text(r.key);
    }
}

TEST(SendKeyParams, Readers) {
    const std::string defaults =
        R"({"sessionID":"s","key":{"named":"enter"},"modifiers":{"shift":false,"ctrl":false,"alt":false,"cmd":false},"action":"press"})";
    // The short form must come back with its defaults spelled out: the writer gives all four
    // modifiers and the action even when none was sent.
    EXPECT_EQ(from_value<SendKeyParams>(R"({"sessionID":"s","key":{"named":"enter"}})"), defaults);
    EXPECT_EQ(from_value<SendKeyParams>(R"({"sessionID":"s","key":{"named":"enter"},"extra":1})"),
              "error: unknown field `extra`, expected one of `sessionID`, `key`, `modifiers`, "
              "`action`");
    // The unknown key is reported although `key` is missing too, because the reader meets it
    // first. Column 24 is the closing quote of `"extra"`, the last byte read by then.
    EXPECT_EQ(from_bytes<SendKeyParams>(R"({"sessionID":"s","extra":1})"),
              "error: unknown field `extra`, expected one of `sessionID`, `key`, `modifiers`, "
              "`action` at line 1 column 24");
    // In the positional form modifiers and action may be left off the end, and they get the same
    // defaults as in the keyed form.
    EXPECT_EQ(from_value<SendKeyParams>(R"(["s",{"named":"tab"}])"),
              R"({"sessionID":"s","key":{"named":"tab"},"modifiers":{"shift":false,"ctrl":false,"alt":false,"cmd":false},"action":"press"})");
    // A modifiers object may name only some of its keys; the others stay false.
    EXPECT_EQ(from_value<SendKeyParams>(R"(["s",{"character":"x"},{"ctrl":true},"release"])"),
              R"({"sessionID":"s","key":{"character":"x"},"modifiers":{"shift":false,"ctrl":true,"alt":false,"cmd":false},"action":"release"})");
    // Slot 1, the key, has no default, so one element is not enough, and the message gives the
    // number of elements found.
    EXPECT_EQ(from_value<SendKeyParams>(R"(["s"])"),
              "error: invalid length 1, expected struct SendKeyParams with 4 elements");
    EXPECT_EQ(from_value<SendKeyParams>("[]"),
              "error: invalid length 0, expected struct SendKeyParams with 4 elements");
    // The four slots are read first and the surplus is noticed afterwards, hence the different
    // wording from that of an array too short.
    EXPECT_EQ(from_value<SendKeyParams>(R"(["s",{"named":"tab"},{},"press",1])"),
              "error: invalid length 5, expected fewer elements in array");
    EXPECT_EQ(from_value<SendKeyParams>(R"({"key":{"named":"tab"}})"),
              "error: missing field `sessionID`");
    EXPECT_EQ(from_value<SendKeyParams>("true"),
              "error: invalid type: boolean `true`, expected struct SendKeyParams");
    // The reader does not judge the character; event() does.
    EXPECT_TRUE(record::read_value<SendKeyParams>(
                    *json::parse(R"({"sessionID":"s","key":{"character":""}})"))
                    .has_value());
}

TEST(SendKeyParams, ProbePrintsTheEvent) {
    struct Row {
        std::string_view in, out;
        int status;
    };
    // Failures print the bare sentence and end with status 1, whether the reader refused the
    // record or `event()` refused the key. A key without text prints `null` and still ends with
    // status 0.
    const Row rows[] = {
        {R"({"sessionID":"s","key":{"keypad":"enter"}})", R"({"key":{"keypad":"enter"},"text":"\r"})",
         0},
        {R"({"sessionID":"s","key":{"named":"delete"}})", R"({"key":{"named":"delete"},"text":null})",
         0},
        {R"({"sessionID":"s","key":{"character":"q"},"modifiers":{"shift":true}})",
         R"({"key":{"character":"q"},"text":"Q"})", 0},
        {R"({"sessionID":"s","key":{"character":""}})", "a character key must contain one scalar",
         1},
        {R"({"sessionID":"s","key":{"character":"\u0085"}})",
         "use one printable character or a named key", 1},
        {R"({"sessionID":"s","key":{"named":"enter"},"extra":1})",
         "unknown field `extra`, expected one of `sessionID`, `key`, `modifiers`, `action`", 1},
    };
    for (const Row& r : rows) {
        // The probe gets its input as a line and answers with one, so a newline is added on both
        // sides.
        const testing::CommandRun run = testing::probe(std::string(r.in) + "\n", "key-event");
        EXPECT_EQ(run.out, std::string(r.out) + "\n") << r.in;
        EXPECT_EQ(run.status, r.status) << r.in;
    }
}

TEST(AttachRequest, ReadFromItsLine) {
    struct Row {
        std::string_view in, want;
    };
    // Slots 0 to 2 are flags with defaults, so `[]` and `[true,false]` both fail at slot 3,
    // `attach`. `fromOffset` and `token` may be null but must be present in an array, which gives
    // lengths 4 and 5; only `role` may be left off. A null role is refused, while an unknown one
    // reads as `unrecognised`. The offset takes the full u64 range up to 18446744073709551615.
    // Column 37 is the eighth element itself, where the reader wanted the closing bracket.
    const Row rows[] = {
        {R"({"attach":"s"})",
         R"({"enhancedKeyboard":false,"terminalStyles":false,"gridHistory":false,"attach":"s","role":"desktop"})"},
        {R"({"attach":"s","fromOffset":null,"token":null,"role":"mobile","other":[1,{}]})",
         R"({"enhancedKeyboard":false,"terminalStyles":false,"gridHistory":false,"attach":"s","role":"mobile"})"},
        {R"({"gridHistory":true,"attach":"s","fromOffset":18446744073709551615,"token":"t","role":"tablet"})",
         R"({"enhancedKeyboard":false,"terminalStyles":false,"gridHistory":true,"attach":"s","fromOffset":18446744073709551615,"token":"t","role":"unrecognised"})"},
        {R"({"attach":"s","attach":"t"})", "error: duplicate field `attach` at line 1 column 22"},
        {R"({"attach":"s","role":7})",
         "error: invalid type: integer `7`, expected a string at line 1 column 22"},
        {R"({"attach":"s","role":null})",
         "error: invalid type: null, expected a string at line 1 column 25"},
        {R"({"attach":"s","fromOffset":-1})",
         "error: invalid value: integer `-1`, expected u64 at line 1 column 29"},
        {R"({"token":"t"})", "error: missing field `attach` at line 1 column 13"},
        {"[]", "error: invalid length 3, expected struct AttachRequest with 7 elements at line 1 column 2"},
        {"[true,false]",
         "error: invalid length 3, expected struct AttachRequest with 7 elements at line 1 column 12"},
        {R"([true,false,true,"s"])",
         "error: invalid length 4, expected struct AttachRequest with 7 elements at line 1 column 21"},
        {R"([true,false,true,"s",null])",
         "error: invalid length 5, expected struct AttachRequest with 7 elements at line 1 column 26"},
        {R"([true,false,true,"s",null,null])",
         R"({"enhancedKeyboard":true,"terminalStyles":false,"gridHistory":true,"attach":"s","role":"desktop"})"},
        {R"([true,false,true,"s",3,"t","mobile"])",
         R"({"enhancedKeyboard":true,"terminalStyles":false,"gridHistory":true,"attach":"s","fromOffset":3,"token":"t","role":"mobile"})"},
        {R"([true,false,true,"s",3,"t","mobile",1])", "error: trailing characters at line 1 column 37"},
        {R"("s")", "error: invalid type: string \"s\", expected struct AttachRequest at line 1 column 3"},
    };
    for (const Row& r : rows) EXPECT_EQ(from_bytes<AttachRequest>(r.in), r.want) << r.in;
}

}  // namespace
}  // namespace send_key_attach_test
}  // namespace pemu::proto

namespace pemu::proto {

TEST(PreviewRequests, ReadOnlyTheirOwnKeys) {
    auto preview = record::read_bytes<PreviewRequest>(R"({"preview":"s_1","version":1})");
    ASSERT_TRUE(preview.has_value());
    EXPECT_EQ(preview->preview.value, "s_1");
    EXPECT_EQ(preview->version, 1);
    // An otherwise complete request is refused for one extra key, so a sender cannot add a field
    // without the reader knowing it.
    EXPECT_FALSE(record::read_bytes<PreviewRequest>(R"({"preview":"s_1","version":1,"x":0})"));
    // `version` has no default; a request that leaves it out is refused and not taken as version
    // 1.
    EXPECT_FALSE(record::read_bytes<PreviewRequest>(R"({"preview":"s_1"})"));

    auto set = record::read_bytes<PreviewSetRequest>(R"({"preview_set":true,"version":1})");
    ASSERT_TRUE(set.has_value());
    EXPECT_TRUE(set->preview_set);
    // A flag left out of the request reads as false, so a sender that does not mention it gets no
    // terminal graphics.
    EXPECT_FALSE(set->terminal_graphics);
    auto missing = record::read_bytes<PreviewSetRequest>(R"({"version":1})");
    ASSERT_FALSE(missing.has_value());
    // `message` holds the sentence alone, even for an error read from bytes, so no column needs to
    // be written here.
    EXPECT_EQ(missing.error().message, "missing field `preview_set`");
}

}  // namespace pemu::proto
