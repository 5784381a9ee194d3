/*
 * Checks the JSON readers and writers for keys, modifiers, keyboard state and mouse modes, and
 * then the bytes sent for mouse wheel steps. Reader failures are compared as exact text, mostly
 * through a helper that parses the JSON first and converts the resulting value second. The types
 * differ in how strict they are about missing and unknown fields, and the tests pin that down for
 * each. The wheel test is a table of encoding, tracking mode, position and count against the
 * expected bytes.
 */
#include <string>

#include <gtest/gtest.h>

#include "pemu/json/json.hpp"
#include "pemu/wire/terminal.hpp"
#include "pemu/wire/terminal_input.hpp"

namespace pemu::proto {
namespace {

// Goes through a parsed value instead of reading the text directly, so the messages carry no line
// or column. "parse: " marks input that is not valid JSON, and "ok" means the read succeeded.
template <class T>
std::string read_error(std::string_view json) {
    auto v = json::parse(json);
    if (!v) return "parse: " + v.error().display();
    auto r = record::read_value<T>(*v);
    return r ? std::string("ok") : r.error().display();
}

TEST(Key, Readers) {
    EXPECT_EQ(record::read_bytes<Key>(R"({"named": "arrow-up"})"), Key::named(NamedKey::arrow_up));
    // An empty string is accepted as a character key; the reader does not check its length.
    EXPECT_EQ(record::read_bytes<Key>(R"({"character": ""})"), Key::character(""));
    EXPECT_EQ(record::read_bytes<Key>(R"({"keypad": "enter"})"), Key::keypad(KeypadKey::enter));
    // A null error means that the read must fail but its message is not compared, as for the
    // keypad name "1".
    struct Case {
        const char* json;
        const char* error;
    };
    // A key is an object with exactly one entry, so none or two give the same error. A bare string
    // is looked up as a variant name, which is why "named" fails differently from "tab": it exists
    // but lacks its value.
    const Case cases[] = {
        {R"({"named":"ArrowUp"})",
         "unknown variant `ArrowUp`, expected one of `arrow-up`, `arrow-down`, `arrow-right`, "
         "`arrow-left`, `home`, `end`, `page-up`, `page-down`, `insert`, `delete`, `tab`, "
         "`enter`, `escape`, `backspace`, `f1`, `f2`, `f3`, `f4`, `f5`, `f6`, `f7`, `f8`, `f9`, "
         "`f10`, `f11`, `f12`, `f13`, `f14`, `f15`, `f16`, `f17`, `f18`, `f19`, `f20`, `f21`, "
         "`f22`, `f23`, `f24`"},
        {R"({"keypad":"1"})", nullptr},
        {R"({"character":"a","named":"tab"})",
         "invalid value: map, expected map with a single key"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"("tab")",
         "unknown variant `tab`, expected one of `character`, `named`, `keypad`"},
        {R"("named")", "invalid type: unit variant, expected newtype variant"},
        {R"({"character":5})", "invalid type: integer `5`, expected a string"},
        {R"({"other":5})", "unknown variant `other`, expected one of `character`, `named`, `keypad`"},
        {R"(5)", "invalid type: integer `5`, expected string or map"},
        {R"(null)", "invalid type: null, expected string or map"},
    };
    for (const Case& c : cases) {
        const std::string got = read_error<Key>(c.json);
        if (c.error) {
            EXPECT_EQ(got, c.error) << c.json;
        } else {
            EXPECT_NE(got, "ok") << c.json;
        }
    }
    EXPECT_EQ(record::write_text(Key::named(NamedKey::f13)), R"({"named":"f13"})");
    EXPECT_EQ(record::write_text(Key::character("x")), R"({"character":"x"})");
    EXPECT_EQ(record::write_text(Key::keypad(KeypadKey::separator)), R"({"keypad":"separator"})");
}

// Missing modifiers default to false, but an unknown name is an error.
TEST(Modifiers, Readers) {
    EXPECT_EQ(record::read_bytes<Modifiers>("{}"), Modifiers{});
    EXPECT_EQ(record::read_bytes<Modifiers>(R"({"shift":true})"), (Modifiers{true, false, false, false}));
    // An array fills the fields in order: shift, ctrl, alt, cmd. It may be shorter than four but
    // not longer.
    EXPECT_EQ(record::read_bytes<Modifiers>("[false,true]"), (Modifiers{false, true, false, false}));
    EXPECT_EQ(read_error<Modifiers>(R"({"shift":1})"), "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(read_error<Modifiers>(R"({"meta":true})"),
              "unknown field `meta`, expected one of `shift`, `ctrl`, `alt`, `cmd`");
    EXPECT_EQ(read_error<Modifiers>("[true,true,true,true,true]"),
              "invalid length 5, expected fewer elements in array");
    EXPECT_EQ(read_error<Modifiers>("\"x\""), "invalid type: string \"x\", expected struct Modifiers");
    // False values are written out too, although the reader does not need them.
    EXPECT_EQ(record::write_text(Modifiers{}), R"({"shift":false,"ctrl":false,"alt":false,"cmd":false})");
    EXPECT_EQ(record::write_text(KeyAction::repeat), "\"repeat\"");
}

// The two mode fields are required, while enhancements may be missing or null, both meaning none.
// Unknown fields are refused.
TEST(KeyboardState, Readers) {
    const KeyboardState plain{std::nullopt, true, false};
    EXPECT_EQ(record::read_bytes<KeyboardState>(R"({"applicationCursorKeys":true,"applicationKeypad":false})"), plain);
    EXPECT_EQ(record::read_bytes<KeyboardState>(
                  R"({"enhancements":null,"applicationCursorKeys":true,"applicationKeypad":false})"),
              plain);
    // 31 is 1 + 2 + 4 + 8 + 16, the largest value accepted. 32 is the first bit outside the known
    // flags.
    auto full = record::read_bytes<KeyboardState>(
        R"({"enhancements":31,"applicationCursorKeys":true,"applicationKeypad":false})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->enhancements, KeyboardEnhancements{31});
    EXPECT_EQ(read_error<KeyboardState>(
                  R"({"enhancements":32,"applicationCursorKeys":true,"applicationKeypad":false})"),
              "unknown keyboard enhancement flags");
    // 256 does not fit in a byte, so it fails with a range error before the flags are looked at.
    EXPECT_EQ(read_error<KeyboardState>(
                  R"({"enhancements":256,"applicationCursorKeys":true,"applicationKeypad":false})"),
              "invalid value: integer `256`, expected u8");
    EXPECT_EQ(read_error<KeyboardState>(R"({"applicationCursorKeys":true})"),
              "missing field `applicationKeypad`");
    EXPECT_EQ(read_error<KeyboardState>(R"({"applicationCursorKeys":true,"applicationKeypad":true,"x":1})"),
              "unknown field `x`, expected one of `enhancements`, `applicationCursorKeys`, `applicationKeypad`");
    // Without enhancements the field is left out, not written as null.
    EXPECT_EQ(record::write_text(plain), R"({"applicationCursorKeys":true,"applicationKeypad":false})");
    EXPECT_EQ(record::write_text(KeyboardState{KeyboardEnhancements{1}, true, false}),
              R"({"enhancements":1,"applicationCursorKeys":true,"applicationKeypad":false})");
    // From text too.
    auto text = record::read_bytes<KeyboardState>(
        R"({"enhancements":40,"applicationCursorKeys":true,"applicationKeypad":false})");
    // 40 is 32 + 8: one unknown bit is enough to refuse the value, even beside a known one.
    ASSERT_FALSE(text);
    // Compares the bare message, since display() on an error from read_bytes can add the line and
    // column.
    EXPECT_EQ(text.error().message, "unknown keyboard enhancement flags");
}

// Unlike Modifiers and KeyboardState, this reader ignores an unknown field such as x. Both named
// fields are required.
TEST(MouseModes, Json) {
    EXPECT_EQ(record::read_bytes<MouseModes>(R"({"tracking":"any-motion","encoding":"sgr","x":1})"),
              (MouseModes{MouseTrackingMode::any_motion, MouseEncoding::sgr}));
    EXPECT_EQ(read_error<MouseModes>(R"({"tracking":"off"})"), "missing field `encoding`");
    EXPECT_NE(read_error<MouseModes>(R"({"tracking":"all","encoding":"sgr"})"), "ok");
    EXPECT_EQ(record::write_text(MouseModes{MouseTrackingMode::button_motion, MouseEncoding::sgr_pixels}),
              R"({"tracking":"button-motion","encoding":"sgr-pixels"})");
}

// The wheel is button 64 for up and 65 for down, positions come in as cells counted from 0, and
// the report is repeated count times. Tracking that is off or unknown, an unknown encoding or a
// count of 0 gives no bytes.
TEST(MouseWheel, Reports) {
    using E = MouseEncoding;
    using T = MouseTrackingMode;
    using D = WheelDirection;
    struct Case {
        E enc;
        T track;
        D dir;
        std::uint16_t col, row, count;
        std::string bytes;
    };
    // Legacy adds 32 to the button and 33 to the column and row, so column 9 is 0x2a and 222 is
    // 0xff, the last that fits; 223 sends nothing. SGR writes decimal numbers counted from 1. The
    // pixel rows count from 0 with 16 by 34 pixels a cell: column 10, row 5 gives 160;170.
    const Case cases[] = {
        {E::legacy, T::button_events, D::up, 0, 0, 1, "\x1b[M\x60\x21\x21"},
        {E::legacy, T::button_events, D::down, 9, 4, 1, "\x1b[M\x61\x2a\x25"},
        {E::legacy, T::any_motion, D::up, 222, 0, 1, "\x1b[M\x60\xff\x21"},
        {E::legacy, T::any_motion, D::up, 223, 0, 5, ""},
        {E::legacy, T::any_motion, D::up, 0, 223, 5, ""},
        {E::sgr, T::any_motion, D::up, 0, 0, 3, "\x1b[<64;1;1M\x1b[<64;1;1M\x1b[<64;1;1M"},
        {E::sgr_pixels, T::button_motion, D::down, 10, 5, 1, "\x1b[<65;160;170M"},
        {E::sgr_pixels, T::button_motion, D::down, 0, 0, 1, "\x1b[<65;0;0M"},
        {E::sgr, T::off, D::up, 0, 0, 3, ""},
        {E::sgr, T::unknown, D::up, 0, 0, 3, ""},
        {E::unknown, T::any_motion, D::up, 0, 0, 3, ""},
        {E::sgr, T::any_motion, D::up, 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encode_mouse_wheel(c.enc, c.track, c.dir, c.col, c.row, c.count), c.bytes)
            << c.col << "," << c.row;
    }
    // Takes a cell and a pixel position. The pixel encoding reports the given 7;9 instead of
    // working out 16;34 from cell 1,1.
    EXPECT_EQ(encode_mouse_event_at(E::sgr_pixels, T::any_motion, D::up, 1, 1, 7, 9), "\x1b[<64;7;9M");
}

}  // namespace
}  // namespace pemu::proto
