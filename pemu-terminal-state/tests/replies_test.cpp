/*
 * Checks the bytes sent back to a program that queries the terminal, the parsers for what such a
 * program sends, and the saved form of the keyboard mode stacks. Nearly all cases pass literal
 * input to a free function and compare the result with literal bytes, so no screen or processor is
 * needed. State appears only in the title and keyboard stacks: plain vectors owned by the caller,
 * which the functions change in place, so the order of calls within those cases matters. The
 * snapshot cases treat encoding and decoding as inverses on valid input and expect a refusal
 * otherwise.
 */
#include <gtest/gtest.h>

#include <pemu/term/keyboard_snapshot.hpp>
#include <pemu/term/replies.hpp>
#include <string>
#include <vector>

namespace pemu::term {
namespace replies_test {
namespace {

// String terminator, ESC backslash. Replies that take a terminator argument end with the one they
// are given, so some rows pass this and others pass BEL.
const std::string ST = "\x1b\\";

TEST(Replies, FixedReplyBytes) {
    struct Row {
        std::string got;
        std::string want;
    };
    // Rows, columns, cell width, cell height. The pixel reports put height first: 24 * 16 = 384,
    // then 80 * 8 = 640.
    WindowSize window{24, 80, 8, 16};
    // Cursor positions go in zero-based and come out one-based, so (9, 4) reads 10;5. Pixel sizes
    // are reduced to 16 bits: 1000 * 100 = 100000 is reported as 100000 - 65536 = 34464. A colour
    // channel is sent as its byte written twice, so 128 (0x80) becomes 8080.
    const Row rows[] = {
        {primary_device_attributes(), "\x1b[?6c"},
        {secondary_device_attributes(), "\x1b[>0;2600;1c"},
        {cursor_position_report(0, 0), "\x1b[1;1R"},
        {private_cursor_position_report(9, 4), "\x1b[?10;5;1R"},
        {mode_report(4, 1), "\x1b[4;1$y"},
        {mode_report(0, 0), "\x1b[0;0$y"},
        {private_mode_report(2026, 2), "\x1b[?2026;2$y"},
        {xtversion_reply("pemu 0.11.4"), "\x1bP>|pemu 0.11.4" + ST},
        {keyboard_mode_report(1), "\x1b[?1u"},
        {text_area_size_chars_reply(24, 80), "\x1b[8;24;80t"},
        {screen_size_chars_reply(24, 80), "\x1b[9;24;80t"},
        {text_area_size_pixels_reply(window), "\x1b[4;384;640t"},
        {cell_size_pixels_reply(window), "\x1b[6;16;8t"},
        {text_area_size_pixels_reply(WindowSize{1000, 1000, 100, 100}), "\x1b[4;34464;34464t"},
        {color_reply("10", Rgb{255, 128, 0}, ST), "\x1b]10;rgb:ffff/8080/0000" + ST},
        {color_reply("4;1", Rgb{0x1a, 0, 0xff}, "\x07"), "\x1b]4;1;rgb:1a1a/0000/ffff\x07"},
        {osc52_load_reply('c', "hi", "\x07"), "\x1b]52;c;aGk=\x07"},
    };
    for (const Row& r : rows) EXPECT_EQ(r.got, r.want);
}

// Dotted parts are folded in as total * 100 + part: 1.2.3 gives (1 * 100 + 2) * 100 + 3 = 10203.
// Missing parts are not padded, so +1.+2 gives 102, and a part that is not a number contributes
// nothing.
TEST(Replies, VersionNumbers) {
    EXPECT_EQ(version_number("1.2.3"), 10203u);
    EXPECT_EQ(version_number("0.26.0-dev"), 2600u);
    EXPECT_EQ(version_number("x.5"), 5u);
    EXPECT_EQ(version_number("+1.+2"), 102u);
    EXPECT_EQ(da2_version(), 2600u);
}

// States are those of a mode report: 0 not recognised, 1 set, 2 reset, 4 permanently reset. Modes
// 47, 1047 and 1049 give the same answer for this word.
TEST(Replies, PrivateModeStates) {
    const std::uint32_t word = 0x28081 | 0x1000 | 0x20;
    struct Row {
        std::uint16_t mode;
        std::uint8_t state;
    };
    const Row rows[] = {{1, 2},    {3, 0},    {6, 2},    {7, 1},    {25, 1},   {47, 1},
                        {1047, 1}, {1049, 1}, {69, 4},   {1006, 1}, {1005, 2}, {1007, 1},
                        {1042, 1}, {2004, 2}, {2026, 2}, {9999, 0}, {0, 0}};
    for (const Row& r : rows) {
        EXPECT_EQ(private_mode_state(r.mode, word, false), r.state) << r.mode;
    }
    // Mode 12 follows the third argument and not the word: the same word gives both answers.
    EXPECT_EQ(private_mode_state(12, word, true), 1);
    EXPECT_EQ(private_mode_state(12, word, false), 2);
    EXPECT_EQ(ansi_mode_state(4, 0x400), 1);
    EXPECT_EQ(ansi_mode_state(20, 0), 2);
    EXPECT_EQ(ansi_mode_state(5, 0x400), 0);
    EXPECT_TRUE(is_named_private_mode(2048));
    EXPECT_FALSE(is_named_private_mode(9));
}

// A recognised request is answered with 1$r, the setting and the request's own final characters;
// an unrecognised one gets 0$r and no setting. Style replies start with 0, a reset, so replaying
// one does not mix with attributes already active.
TEST(Replies, SettingRequests) {
    Style bold_red;
    bold_red.flags = attr::kBold;
    bold_red.fg = Color::named(1);
    Style rgb;
    rgb.fg = Color::rgb(10, 20, 30);
    Style busy;
    // Blink and overline are set here but have no parameter in the expected reply.
    busy.flags =
        attr::kDim | attr::kCurlyUnderline | attr::kInverse | attr::kBlink | attr::kOverline;
    busy.fg = Color::named(9);
    busy.bg = Color::indexed(200);
    busy.underline = Color::rgb(1, 2, 3);
    CursorStyle steady_block;
    CursorStyle blinking_bar{CursorStyle::kBar, true};

    EXPECT_EQ(setting_reply("m", bold_red, 0, 24, steady_block), "\x1bP1$r0;1;31m" + ST);
    EXPECT_EQ(setting_reply("m", rgb, 0, 24, steady_block), "\x1bP1$r0;38:2::10:20:30m" + ST);
    EXPECT_EQ(setting_reply("m", Style{}, 0, 24, steady_block), "\x1bP1$r0m" + ST);
    EXPECT_EQ(setting_reply("m", busy, 0, 24, steady_block),
              "\x1bP1$r0;2;4:3;7;91;48:5:200;58:2::1:2:3m" + ST);
    // The region is passed as a zero-based top and an exclusive bottom, so (4, 10) is rows 5 to 10
    // when counted from one.
    EXPECT_EQ(setting_reply("r", Style{}, 0, 24, steady_block), "\x1bP1$r1;24r" + ST);
    EXPECT_EQ(setting_reply("r", Style{}, 4, 10, steady_block), "\x1bP1$r5;10r" + ST);
    EXPECT_EQ(setting_reply(" q", Style{}, 0, 24, steady_block), "\x1bP1$r2 q" + ST);
    EXPECT_EQ(setting_reply(" q", Style{}, 0, 24, blinking_bar), "\x1bP1$r5 q" + ST);
    EXPECT_EQ(setting_reply("x", Style{}, 0, 24, steady_block), std::string("\x1bP0$r\x1b\\", 7));
}

// Named colours from 8 up use the bright range: 9 gives 90 + (9 - 8) = 91, while background 7
// gives 40 + 7 = 47. An indexed colour keeps its 48:5 form.
TEST(Replies, SgrReportColours) {
    std::string out;
    Style s;
    s.fg = Color::rgb(1, 2, 3);
    s.bg = Color::indexed(200);
    EXPECT_EQ(sgr_report(s), "0;38:2::1:2:3;48:5:200m");
    s.fg = Color::named(9);
    s.bg = Color::named(7);
    EXPECT_EQ(sgr_report(s), "0;91;47m");
}

TEST(Replies, CapabilityRequests) {
    struct Row {
        const char* request;
        std::string reply;
    };
    // Names and values travel as hex, and the name is echoed in upper case even when refused. An
    // odd digit count or a non-hex digit is refused. A capability without a value is answered by
    // its name alone. The byte 0xFF comes back as U+FFFD, and its literal is split so that the hex
    // escape does not swallow the 41.
    const Row rows[] = {
        {"436f", "\x1bP1+r436F=323536" + ST},
        {"5463", "\x1bP1+r5463" + ST},
        {"544", "\x1bP0+r544" + ST},
        {"zz", "\x1bP0+rZZ" + ST},
        {"", "\x1bP0+r" + ST},
        {"6b6273", "\x1bP1+r6B6273=7F" + ST},
        {"524742", "\x1bP1+r524742=38" + ST},
        {"5373", "\x1bP1+r5373=5C455B25703125642071" + ST},
        {"7365747267626662", "\x1bP0+r7365747267626662" + ST},
        {"73657472676266",
         "\x1bP1+r73657472676266=5C455B33383B323B25703125643B25703225643B25703325646D" + ST},
        {"636f6c6f7253", "\x1bP0+r636F6C6F7253" + ST},
        {"\xff"
         "41",
         "\x1bP0+r\xef\xbf\xbd"
         "41" +
             ST},
    };
    for (const Row& r : rows) EXPECT_EQ(xtgettcap_reply(r.request), r.reply) << r.request;
}

TEST(Replies, Base64) {
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("hi"), "aGk=");
    EXPECT_EQ(base64_encode("abc"), "YWJj");
    EXPECT_EQ(base64_encode("a"), "YQ==");
    EXPECT_EQ(osc52_store_text("aGk="), std::optional<std::string>("hi"));
    EXPECT_EQ(osc52_store_text("YWJj"), std::optional<std::string>("abc"));
    EXPECT_EQ(osc52_store_text(""), std::optional<std::string>(""));
    EXPECT_FALSE(osc52_store_text("aGk"));   // padding missing
    // Three characters carry 18 bits for two bytes, so the last two bits must be zero: k is 36
    // (100100) and passes, l is 37 (100101) and fails.
    EXPECT_FALSE(osc52_store_text("aGl="));  // non-zero trailing bits
    EXPECT_FALSE(osc52_store_text("YR=="));
    EXPECT_FALSE(osc52_store_text("a=Gk"));
    EXPECT_FALSE(osc52_store_text("/w=="));  // decodes to 0xFF: not UTF-8
    EXPECT_FALSE(osc52_store_text("aG!="));
}

TEST(Replies, ColourSpecifications) {
    struct Row {
        const char* spec;
        std::optional<Rgb> rgb;
    };
    // The # form treats digits as the high bits, so f becomes 0xf0 = 240. The rgb: form scales to
    // the full range and rounds down: f is 255, and 8000 is 32768 * 255 / 65535 = 127.5, giving
    // 127.
    const Row rows[] = {
        {"#f80", Rgb{240, 128, 0}},
        {"#ff8800", Rgb{255, 136, 0}},
        {"#fff888000", Rgb{255, 136, 0}},
        {"#ffff88880000", Rgb{255, 136, 0}},
        {"rgb:f/8/0", Rgb{255, 136, 0}},
        {"rgb:ffff/8000/0000", Rgb{255, 127, 0}},
        {"rgb:ff/00/00", Rgb{255, 0, 0}},
        {"rgb:ff/00", std::nullopt},
        {"rgb:ff/00/00/00", std::nullopt},
        {"rgb:ff//00", std::nullopt},
        {"rgb:fffff/0/0", std::nullopt},
        {"rgb:gg/0/0", std::nullopt},
        {"#ff", std::nullopt},
        {"#", std::nullopt},
        {"#ggg", std::nullopt},
        {"red", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& r : rows) {
        auto got = xparse_color(r.spec);
        EXPECT_EQ(got.has_value(), r.rgb.has_value()) << r.spec;
        // EXPECT_EQ does not stop the test, so both values are checked before either is
        // dereferenced.
        if (got && r.rgb) {
            EXPECT_EQ(*got, *r.rgb) << r.spec;
        }
    }
    EXPECT_EQ(parse_number("255"), std::optional<std::uint8_t>(255));
    EXPECT_EQ(parse_number("0"), std::optional<std::uint8_t>(0));
    EXPECT_FALSE(parse_number("256"));
    EXPECT_FALSE(parse_number(""));
    EXPECT_FALSE(parse_number("1a"));
    EXPECT_FALSE(parse_number("-1"));
}

// Fields are rejoined with semicolons, one that is not UTF-8 is left out along with its separator,
// and the ends are trimmed, U+3000 included.
TEST(Replies, Titles) {
    std::vector<std::string_view> fields{" a", "b ", "\xff"};
    EXPECT_EQ(title_from_fields(fields), "a;b");
    std::vector<std::string_view> spaced{"\xe3\x80\x80title\t"};
    EXPECT_EQ(title_from_fields(spaced), "title");
    std::string huge(kTitleLimit + 10, 'x');
    // A two-byte character straddles the limit. Cutting exactly there would leave half of it, so
    // the title ends one byte earlier.
    huge[kTitleLimit - 1] = '\xc3';
    huge[kTitleLimit] = '\xa9';
    std::vector<std::string_view> big{huge};
    EXPECT_EQ(title_from_fields(big).size(), kTitleLimit - 1);
}

TEST(Replies, TitleStackIsBounded) {
    std::vector<std::optional<std::string>> stack;
    // One push more than the limit: the oldest entry, "0", is dropped.
    for (std::size_t i = 0; i <= kTitleStackLimit; ++i) push_title(stack, std::to_string(i));
    ASSERT_EQ(stack.size(), kTitleStackLimit);
    EXPECT_EQ(stack.front(), std::optional<std::string>("1"));
    EXPECT_EQ(stack.back(), std::optional<std::string>(std::to_string(kTitleStackLimit)));
}

TEST(Replies, KeyboardStack) {
    std::vector<std::uint8_t> stack;
    // The last argument selects how flags combine: 0 replaces, 1 adds (1 | 5 = 5), 2 removes (5 &
    // ~4 = 1). Setting overwrites the top entry, or creates one on an empty stack, so a single
    // entry remains.
    std::uint8_t active = set_keyboard_mode(stack, 0, 1, 0);
    EXPECT_EQ(active, 1);
    active = set_keyboard_mode(stack, active, 5, 1);
    EXPECT_EQ(active, 5);
    active = set_keyboard_mode(stack, active, 4, 2);
    EXPECT_EQ(active, 1);
    EXPECT_EQ(stack, std::vector<std::uint8_t>{1});
    for (int i = 0; i < 5000; ++i) push_keyboard_mode(stack, static_cast<std::uint8_t>(i & 0x1F));
    EXPECT_EQ(stack.size(), kKeyboardStackLimit);
    // Popping 4095 of the 4096 entries leaves one. Popping more than remain just empties the
    // stack, and an empty stack means flags 0.
    pop_keyboard_modes(stack, 4095);
    EXPECT_EQ(stack.size(), 1u);
    pop_keyboard_modes(stack, 10);
    EXPECT_TRUE(stack.empty());
    EXPECT_EQ(active_keyboard_flags(stack), 0);
}

// Built from integers because a string made from a plain literal would end at its first zero byte.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

// Layout: version, active flags, two stack lengths of two bytes each with the low byte first, then
// the entries of both stacks.
TEST(KeyboardSnapshot, DecodesValidForms) {
    auto empty = KeyboardSnapshot::decode(bytes({1, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->has_enhancements());

    auto one = KeyboardSnapshot::decode(bytes({1, 5, 1, 0, 0, 0, 5}));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->stack, std::vector<std::uint8_t>{5});
    EXPECT_EQ(one->active, 5);

    auto other = KeyboardSnapshot::decode(bytes({1, 0, 0, 0, 1, 0, 3}));
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->stack.empty());
    EXPECT_EQ(other->other_stack, std::vector<std::uint8_t>{3});
    EXPECT_TRUE(other->has_enhancements());

    for (const std::string& b :
         {bytes({1, 0, 0, 0, 0, 0}), bytes({1, 5, 1, 0, 0, 0, 5}), bytes({1, 0, 0, 0, 1, 0, 3})}) {
        EXPECT_EQ(KeyboardSnapshot::decode(b)->encode(), b);
    }
    KeyboardSnapshot full;
    full.stack.assign(4096, 1);
    full.other_stack.assign(4096, 2);
    // Must equal the top of the first stack, or decoding would refuse the snapshot.
    full.active = 1;
    EXPECT_EQ(KeyboardSnapshot::decode(full.encode()), full);
}

// Flags fit in five bits, so 32 is the first value out of range. Length 4097 is 0x1001, one above
// the stack limit.
TEST(KeyboardSnapshot, RefusesInvalidForms) {
    const std::string bad[] = {
        bytes({1, 4, 1, 0, 0, 0, 5}),     // active is not the top
        bytes({1, 0, 1, 0, 0, 0, 32}),    // flag byte 32
        bytes({1, 32, 0, 0, 0, 0}),       // active 32
        bytes({2, 0, 0, 0, 0, 0}),        // version
        bytes({1, 0, 1, 0, 0, 0}),        // one byte short
        bytes({1, 0, 0, 0, 0, 0, 0}),     // one byte long
        bytes({1, 0, 0x01, 0x10, 0, 0}),  // length 4097
        bytes({1, 0, 0, 0, 0}),           // too short
    };
    for (const std::string& b : bad) EXPECT_FALSE(KeyboardSnapshot::decode(b));
}

}  // namespace
}  // namespace replies_test
}  // namespace pemu::term
