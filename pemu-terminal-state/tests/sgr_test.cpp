/*
 * Runs SGR sequences through the parser and checks the pen that comes out. The table test wraps
 * each parameter text in a full escape sequence; the parser splits it into Params and calls back
 * into a Perform stub, which hands them to apply_sgr with the pen. The last test skips the parser
 * and builds Params by hand, because it checks the return value of apply_sgr, which the stub
 * drops.
 */
#include <gtest/gtest.h>

#include <pemu/term/parser/parser.hpp>
#include <pemu/term/sgr.hpp>
#include <string>
#include <vector>

namespace pemu::term {
namespace sgr_test {
namespace {

// Parses "ESC [ <params> m" and applies it to `pen`.
class SgrCapture : public Perform {
  public:
    explicit SgrCapture(Style& pen) : pen_(pen) {}
    void print_ascii(std::string_view) override {}
    void print_text(std::string_view) override {}
    void print(char32_t) override {}
    void execute(std::uint8_t) override {}
    void esc_dispatch(std::string_view, std::uint8_t) override {}
    // The final byte is not looked at, so any CSI sequence would be applied as SGR. That holds
    // here because sgr() sends nothing but sequences ending in "m".
    void csi_dispatch(const Params& p, std::string_view, bool, std::uint8_t) override {
        apply_sgr(pen_, p);
    }
    void hook(const Params&, std::string_view, bool, std::uint8_t) override {}
    void put(std::string_view) override {}
    void unhook() override {}
    void osc_dispatch(std::span<const std::string_view>, bool) override {}

  private:
    Style& pen_;
};

// The pen is a by-value copy that the capture changes through its reference, so the caller's start
// style stays as it was. A new parser for each call keeps one case from affecting the next.
Style sgr(std::string_view params, Style pen = {}) {
    Parser parser;
    SgrCapture capture(pen);
    parser.advance(capture, "\x1b[" + std::string(params) + "m");
    return pen;
}

// The default colours must equal those of Style{}: case "22" starts from with(kBold | kDim) and
// expects {} once both flags are gone.
Style with(std::uint32_t flags, Color fg = Color::named(kNamedForeground),
           Color bg = Color::named(kNamedBackground), Color ul = Color::none()) {
    Style s;
    s.flags = flags;
    s.fg = fg;
    s.bg = bg;
    s.underline = ul;
    return s;
}

struct Case {
    const char* params;
    Style start;
    Style expected;
};

class SgrTable : public ::testing::TestWithParam<Case> {};

// Compares whole styles, so a sequence that also touches an unrelated flag or colour fails.
TEST_P(SgrTable, AppliesToThePen) {
    const Case& c = GetParam();
    Style got = sgr(c.params, c.start);
    EXPECT_EQ(got, c.expected) << c.params;
}

// Differs from the default in flags and in all three colours, so a reset that forgets one of them
// shows up.
const Style kBusy =
    with(attr::kBold | attr::kDoubleUnderline, Color::named(1), Color::named(2), Color::indexed(9));

// A semicolon starts a new group and a colon stays inside one: "4:3" is a curly underline, while a
// separate 3 is italic. A rejected colour still uses up its values: in "38;5;300;1" the index 300
// sets nothing and the 1 makes bold, and in "38;7;1" the 7 does not turn on inverse.
const Case kCases[] = {
    {"", kBusy, Style{}},
    {"0", kBusy, Style{}},
    {";", kBusy, Style{}},
    {"1;2;3", {}, with(attr::kBold | attr::kDim | attr::kItalic)},
    {"5;7;8;9;53",
     {},
     with(attr::kBlink | attr::kInverse | attr::kHidden | attr::kStrike | attr::kOverline)},
    {"21", with(attr::kBold | attr::kDim), with(attr::kDim)},
    {"22", with(attr::kBold | attr::kDim), {}},
    {"23;25;27;28;29;55",
     with(attr::kItalic | attr::kBlink | attr::kInverse | attr::kHidden | attr::kStrike |
          attr::kOverline),
     {}},
    {"4", with(attr::kDoubleUnderline), with(attr::kUnderline)},
    {"4:3", with(attr::kDoubleUnderline), with(attr::kCurlyUnderline)},
    {"4:2", {}, with(attr::kDoubleUnderline)},
    {"4:4", {}, with(attr::kDottedUnderline)},
    {"4:5", {}, with(attr::kDashedUnderline)},
    {"4:9", {}, with(attr::kUnderline)},
    {"4:1:2", {}, with(attr::kUnderline)},
    {"4:0", with(attr::kCurlyUnderline), {}},
    {"24", with(attr::kDashedUnderline), {}},
    {"31;42", {}, with(0, Color::named(1), Color::named(2))},
    {"91;107", {}, with(0, Color::named(9), Color::named(15))},
    {"39;49", with(0, Color::named(1), Color::named(2)), {}},
    {"38;5;196", {}, with(0, Color::indexed(196))},
    {"38:5:196", {}, with(0, Color::indexed(196))},
    {"48;5;17", {}, with(0, Color::named(kNamedForeground), Color::indexed(17))},
    {"38;2;10;20;30;1", {}, with(attr::kBold, Color::rgb(10, 20, 30))},
    {"38:2:0:10:20:30", {}, with(0, Color::rgb(10, 20, 30))},
    {"38:2::10:20:30", {}, with(0, Color::rgb(10, 20, 30))},
    {"38:2:10:20:30", {}, with(0, Color::rgb(10, 20, 30))},
    {"38;5;300", with(0, Color::named(3)), with(0, Color::named(3))},
    {"38;5;300;1", {}, with(attr::kBold)},
    {"38;7;1", {}, with(attr::kBold)},
    {"38;2;1;2", {}, {}},
    {"58;2;255;0;0",
     {},
     with(0, Color::named(kNamedForeground), Color::named(kNamedBackground),
          Color::rgb(255, 0, 0))},
    {"58:5:3",
     {},
     with(0, Color::named(kNamedForeground), Color::named(kNamedBackground), Color::indexed(3))},
    {"59",
     with(0, Color::named(kNamedForeground), Color::named(kNamedBackground), Color::indexed(3)),
     {}},
    // Alone, a colour introducer has no colour to take.
    {"38", kBusy, kBusy},
    {"48", kBusy, kBusy},
    {"58", kBusy, kBusy},
    {"7", kBusy, with(attr::kBold | attr::kDoubleUnderline | attr::kInverse, Color::named(1),
                      Color::named(2), Color::indexed(9))},
    {"1:2", {}, {}},
    {"12;26;54;60;98;108", {}, {}},
};

INSTANTIATE_TEST_SUITE_P(Groups, SgrTable, ::testing::ValuesIn(kCases));

TEST(Sgr, ReportsWhetherThePenChanged) {
    // A named colour with a stray byte its tag does not use: the same colour.
    Color stray = Color::named(1);
    stray.b = 0x55;
    const Style stray_red = with(0, stray);
    struct ChangeCase {
        Style start;
        std::vector<std::uint16_t> values;  // one group each
        bool changed;
    };
    // The result compares the pen before and after the whole list, not step by step. From inverse,
    // {7, 27} ends without it and counts as a change, while {27, 7} clears and restores it and
    // does not.
    const ChangeCase cases[] = {
        {{}, {1}, true},
        {with(attr::kBold), {1}, false},
        {kBusy, {0}, true},
        {{}, {0}, false},
        {{}, {38}, false},
        {{}, {38, 5, 4}, true},
        {with(0, Color::indexed(4)), {38, 5, 4}, false},
        {stray_red, {31}, false},
        {stray_red, {31, 39, 31}, false},
        {stray_red, {7}, true},
        {stray_red, {31, 1}, true},
        {with(attr::kInverse), {7, 27}, true},
        {with(attr::kInverse), {27, 7}, false},
    };
    for (const auto& c : cases) {
        Params p;
        // Each value becomes its own group, so {38, 5, 4} stands for "38;5;4".
        for (std::uint16_t v : c.values) p.push(v);
        Style pen = c.start;
        EXPECT_EQ(apply_sgr(pen, p), c.changed) << p.debug_string();
    }
}

}  // namespace
}  // namespace sgr_test
}  // namespace pemu::term
