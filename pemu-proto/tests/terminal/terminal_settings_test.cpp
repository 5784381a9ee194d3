// Terminal settings, palette and appearance: their readers from every
// source, and `terminal.json`'s exact bytes against python3's json.dumps.

#include "pemu/proto/terminal/terminal_settings.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pemu/json/json.hpp"
#include "command_run.hpp"
#include "read_rows.hpp"

namespace pemu::proto {
namespace {

using rows::check;

// Sixteen colours of three bytes each, 206 characters in all. The raw pieces join without white
// space, and this has to stay so: the palette's output is compared with this text byte for byte,
// and columns in the error texts below depend on its length.
constexpr std::string_view kAnsi =
    R"([[0,0,0],[205,49,49],[13,188,121],[229,229,16],[36,114,200],[188,63,188],[17,168,205],)"
    R"([229,229,229],[102,102,102],[241,76,76],[35,209,139],[245,245,67],[59,142,234],)"
    R"([214,112,214],[41,184,219],[255,255,255]])";

// The appearance is pasted in as raw JSON, quotes included, so that a caller can pass the object
// form `{"light":null}` too. Keys stand in the palette's field order, which lets the default text
// double as the expected output.
std::string palette_text(std::string_view appearance = R"("dark")") {
    return std::string(R"({"appearance":)") + std::string(appearance) +
           R"(,"foreground":[204,204,204],"background":[30,30,30],"cursor":[255,255,255],"ansi":)" +
           std::string(kAnsi) + "}";
}

// Relies on palette_text() being readable, which the first row of ReadersAndRefusals checks.
TerminalPalette dark_palette() { return *record::read_bytes<TerminalPalette>(palette_text()); }

TEST(TerminalAppearance, EveryForm) {
    // A row holds the input, then the result from text, and further results where other sources
    // differ. The bare name and the object with a null payload mean the same and are both written
    // as the bare name; spelling is exact, so `Dark` is refused. With two keys, text fails at
    // column 13, the end of the first null, without reading the second name. An empty object as
    // payload is refused by the first two sources and taken by the last.
    check<TerminalAppearance>({
        {R"("dark")", R"(ok "dark")"},
        {R"({"dark":null})", R"(ok "dark")"},
        {R"( { "light" : null } )", R"(ok "light")"},
        {R"("Dark")",
         "error: unknown variant `Dark`, expected `light` or `dark` at line 1 column 6"},
        {R"("")", "error: unknown variant ``, expected `light` or `dark` at line 1 column 2"},
        {R"({"DARK":null})",
         "error: unknown variant `DARK`, expected `light` or `dark` at line 1 column 7"},
        {"{}", "error: expected value at line 1 column 2",
         "error: invalid value: map, expected map with a single key", ""},
        {R"({"light":null,"dark":null})", "error: expected value at line 1 column 13",
         "error: invalid value: map, expected map with a single key", ""},
        {R"({"dark":1})", "error: invalid type: integer `1`, expected unit at line 1 column 9", "",
         ""},
        {R"({"dark":false})",
         "error: invalid type: boolean `false`, expected unit at line 1 column 13", "", ""},
        {R"({"dark":{}})", "error: invalid type: map, expected unit at line 1 column 8",
         "error: invalid type: map, expected unit", R"(ok "dark")"},
        {"5", "error: expected value at line 1 column 1",
         "error: invalid type: integer `5`, expected string or map", ""},
        {"null", "error: expected value at line 1 column 1",
         "error: invalid type: null, expected string or map", ""},
        {"[]", "error: expected value at line 1 column 1",
         "error: invalid type: sequence, expected string or map", ""},
    });
}

TEST(TerminalPalette, ReadersAndRefusals) {
    const std::string good = palette_text();
    // Cuts the list before its last colour and closes it again, which leaves 15 colours where 16
    // are required.
    const std::string ansi15 = std::string(kAnsi).substr(0, std::string(kAnsi).rfind(",[")) + "]";
    // Replaces the closing brace with one more member. The palette is 309 characters long, so 308
    // remain, and the closing quote of `"name"` falls on column 315, the place the error names.
    const std::string sixth = good.substr(0, good.size() - 1) + R"(,"name":"x"})";
    // The two cursor values are valid, so the repetition itself is what fails. The other colours
    // are missing, which shows how far a source gets if it accepts the repetition.
    const std::string repeated = R"({"appearance":"dark","cursor":[1,1,1],"cursor":[2,2,2]})";
    // Palettes are strict: no unknown keys, no member left out, no null colour, and three whole
    // numbers from 0 to 255 per colour. 256 fails at column 38, its last digit. Too few numbers
    // give the same message from each source, but a fourth one is noticed in different ways: text
    // finds something other than the closing bracket at column 42, while the others count
    // elements. As an array the palette needs all five.
    check<TerminalPalette>({
        {good, "ok " + good},
        {sixth,
         "error: unknown field `name`, expected one of `appearance`, `foreground`, `background`, "
         "`cursor`, `ansi` at "
         "line 1 column 315"},
        {R"({"Appearance":"dark"})",
         "error: unknown field `Appearance`, expected one of `appearance`, `foreground`, "
         "`background`, `cursor`, "
         "`ansi` at line 1 column 13"},
        {R"({"appearance":"dark"})", "error: missing field `foreground` at line 1 column 21"},
        {"{}", "error: missing field `appearance` at line 1 column 2"},
        // From text the repeated key fails at its closing quote; a parsed
        // value keeps the last one and goes on to the missing keys.
        {repeated, "error: duplicate field `cursor` at line 1 column 46",
         "error: missing field `foreground`", "error: duplicate field `cursor`"},
        {R"({"appearance":"dark","foreground":[255,0]})",
         "error: invalid length 2, expected an array of length 3 at line 1 column 41"},
        {R"({"appearance":"dark","foreground":[256,0,0]})",
         "error: invalid value: integer `256`, expected u8 at line 1 column 38"},
        {R"({"appearance":"dark","foreground":[-1,0,0]})",
         "error: invalid value: integer `-1`, expected u8 at line 1 column 37"},
        {R"({"appearance":"dark","foreground":[1.5,0,0]})",
         "error: invalid type: floating point `1.5`, expected u8 at line 1 column 38"},
        {R"({"appearance":"dark","foreground":[1,2,3,4]})",
         "error: trailing characters at line 1 column 42",
         "error: invalid length 4, expected fewer elements in array",
         "error: invalid length 4, expected 3 elements in sequence"},
        {R"({"appearance":"dark","cursor":null})",
         "error: invalid type: null, expected an array of length 3 at line 1 column 34"},
        {R"({"appearance":null})", "error: expected value at line 1 column 15",
         "error: invalid type: null, expected string or map", ""},
        {R"({"appearance":"dark","foreground":[0,0,0],"background":[0,0,0],"cursor":[0,0,0],"ansi":)" +
             ansi15 + "}",
         "error: invalid length 15, expected an array of length 16 at line 1 column 279"},
        {R"(["dark",[0,0,0],[0,0,0],[0,0,0]])",
         "error: invalid length 4, expected struct TerminalPalette with 5 elements at line 1 "
         "column 32"},
        {R"("dark")",
         R"(error: invalid type: string "dark", expected struct TerminalPalette at line 1 column 6)"},
    });
    // Written compact, field order, no white space anywhere.
    const std::string compact = compact_palette_text(dark_palette());
    EXPECT_EQ(compact, good);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // text begins with this prefix.
    EXPECT_EQ(compact.rfind(R"({"appearance":"dark","foreground":[)", 0), 0u);
    EXPECT_EQ(compact.find_first_of(" \n\t"), std::string::npos);
    // The object form is accepted on reading but not kept: `{"light":null}` is written as plain
    // `"light"`.
    EXPECT_EQ(compact_palette_text(
                  *record::read_bytes<TerminalPalette>(palette_text(R"({"light":null})")))
                  .rfind(R"({"appearance":"light",)", 0),
              0u);
}

TEST(TerminalConfigureParams, Readers) {
    const std::string palette = palette_text();
    // Null and a missing key both mean no palette or no command, but an empty command list is a
    // value of its own and is written back. A command given as one string is refused, not split
    // into words. Unknown keys are skipped at this level while the nested palette still refuses
    // them. As an array one element is enough, since the two after it are optional; a fourth is
    // too many.
    check<TerminalConfigureParams>({
        {R"({"shellIntegration":true})", R"(ok {"shellIntegration":true})"},
        {R"({"shellIntegration":false,"palette":null,"shellCommand":null,"extra":{"x":[1]}})",
         R"(ok {"shellIntegration":false})"},
        {R"({"shellIntegration":true,"shellCommand":[]})",
         R"(ok {"shellIntegration":true,"shellCommand":[]})"},
        {R"({"shellIntegration":true,"shellCommand":["nix","develop"]})",
         R"(ok {"shellIntegration":true,"shellCommand":["nix","develop"]})"},
        {R"({"shellIntegration":true,"shellCommand":"zsh -l"})",
         R"(error: invalid type: string "zsh -l", expected a sequence at line 1 column 48)"},
        {"{}", "error: missing field `shellIntegration` at line 1 column 2"},
        {R"({"shellIntegration":"yes"})",
         R"(error: invalid type: string "yes", expected a boolean at line 1 column 25)"},
        {R"({"shellIntegration":1})",
         "error: invalid type: integer `1`, expected a boolean at line 1 column 21"},
        {"[false]", R"(ok {"shellIntegration":false})"},
        {"[]",
         "error: invalid length 0, expected struct TerminalConfigureParams with 3 elements at line "
         "1 column 2"},
        {"[true,null,null,null]", "error: trailing characters at line 1 column 17",
         "error: invalid length 4, expected fewer elements in array",
         "error: invalid length 4, expected 3 elements in sequence"},
        {R"({"shellIntegration":true,"palette":)" + palette + "}",
         R"(ok {"shellIntegration":true,"palette":)" + palette + "}"},
        // A bad palette fails the whole settings.
        {R"({"shellIntegration":true,"palette":{"appearance":"dark","name":1}})",
         "error: unknown field `name`, expected one of `appearance`, `foreground`, `background`, "
         "`cursor`, `ansi` "
         "at line 1 column 62"},
        {R"({"shellIntegration":true,"palette":{"appearance":"dark","cursor":[0,0,0],"cursor":[0,0,0]}})",
         "error: duplicate field `cursor` at line 1 column 81", "error: missing field `foreground`",
         "error: duplicate field `cursor`"},
    });
}

// python3's json.dumps(…, indent=2, ensure_ascii=False) of the same ordered
// object: the compact text is loaded in field order and dumped again.
std::string python_pretty(const std::string& compact) {
    // Needs python3 on the path. Python keeps the key order of the loaded object, so the output
    // follows the compact text. Writing encoded bytes to the underlying buffer avoids both the
    // locale's encoding and the newline that print would add.
    const auto run = pemu::proto::testing::run_command(
        "python3 -c 'import json,sys; "
        "sys.stdout.buffer.write(json.dumps(json.loads(sys.stdin.buffer.read()), indent=2, "
        "ensure_ascii=False).encode())'",
        compact);
    // A fatal assertion cannot be used in a function that returns a value, so a failed command is
    // reported here and its output still goes to the caller's comparison.
    EXPECT_EQ(run.status, 0);
    return run.out;
}

TEST(TerminalConfigureParams, TerminalJsonIsPythonsPrettyForm) {
    std::vector<TerminalConfigureParams> cases;
    cases.push_back({false, std::nullopt, std::nullopt});
    cases.push_back({true, dark_palette(), std::nullopt});
    cases.push_back({true, std::nullopt, std::vector<std::string>{}});
    // The strings cover what the two writers could escape differently: letters outside ASCII,
    // which must stay as they are, a tab, quotes, a backslash, a control character and a slash.
    // The space after `\x01` ends the hex escape, which would otherwise take in any hex digits
    // that followed.
    cases.push_back(
        {true, dark_palette(),
         std::vector<std::string>{"zsh", "-l", "ünïcødé ✓ 日本", "tab\there \"q\" \\ \x01 /"}});
    for (const TerminalConfigureParams& settings : cases) {
        const std::string text = terminal_settings_text(settings);
        // Both sides start from the same settings, so this compares layout and escaping. A wrong
        // key order in write_text would show up only if terminal_settings_text did not share it.
        EXPECT_EQ(text, python_pretty(record::write_text(settings)));
        EXPECT_NE(text.back(), '\n');
        // The settings file reads back to the same settings.
        EXPECT_EQ(record::read_bytes<TerminalConfigureParams>(text), settings);
    }
    // Literal expectations that hold without Python. The absent members leave no key and no
    // trailing comma.
    EXPECT_EQ(terminal_settings_text({false, std::nullopt, std::nullopt}),
              "{\n  \"shellIntegration\": false\n}");
    // An empty list stays on one line as `[]`, with no line break between the brackets.
    EXPECT_EQ(terminal_settings_text({true, std::nullopt, std::vector<std::string>{}}),
              "{\n  \"shellIntegration\": true,\n  \"shellCommand\": []\n}");
}

}  // namespace
}  // namespace pemu::proto
