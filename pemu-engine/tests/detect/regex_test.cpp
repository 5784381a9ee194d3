/*
 * Compares Regex with Python's re on a table of patterns, and checks against fixed results what
 * lies outside that comparison: refused syntax, Perl forms, hard patterns and replacement. For the
 * comparison, the rows go to a Python script through a file, in hex, and its answers come back one
 * line for each row in the same order. Each line is then set against the groups that find returns.
 * The final test turns to the Unicode helpers for lower case and white space.
 */
#include "pemu/engine/detect/regex.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pemu/proto/core/unicode.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::detect {
namespace regex_test {
namespace {

// Two lowercase digits for each byte, so "é" becomes c3a9. Patterns and texts contain spaces,
// newlines and non-ASCII characters, which would otherwise break the line format shared with the
// script.
std::string hex(std::string_view s) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (char c : s) {
        // As a plain char, 0xC3 may be negative and would index outside the digits. Unsigned, it
        // gives 12 and 3, so "c3".
        const auto b = static_cast<unsigned char>(c);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Holds no expected result: Python supplies it when the test runs.
struct Case {
    std::string pattern;
    std::string text;
};

// Manifest-style expressions: Unicode digits and words, inline flags,
// anchors with and without multi-line, alternations and counted repeats.
const std::vector<Case> pattern_table = {
    {R"(\d+)", "build ٣٤ ok"},                      // Arabic-Indic digits
    {R"(\d+)", "no digits here"},
    {R"(^\d)", "४ items"},                          // Devanagari four
    {R"(\D+)", "12ab34"},
    {R"(\w+)", "  naïve café"},
    {R"(\w+)", "Привет мир"},
    {R"(\W+)", "abc, déf"},
    {R"(\s+)", "a\u00a0\u2003b"},                   // no-break and em spaces
    {R"(\S+)", "\u3000日本語\u3000"},
    {R"((?i)allow once)", "Do you want to ALLOW ONCE?"},
    {R"((?i)straße)", "STRASSE straße"},
    {R"(^esc to interrupt)", "thinking\nesc to interrupt"},
    {R"((?m)^esc to interrupt)", "thinking\nesc to interrupt"},
    {R"(done$)", "done\nmore"},
    {R"((?m)done$)", "done\nmore"},
    {R"(a.b)", "a\nb"},
    {R"((?s)a.b)", "a\nb"},
    {R"(^\s*[❯>›»]?\s*(\d+)[.)]\s+(.+)$)", "❯ 1. Yes"},
    {R"(^\s*[❯>›»]?\s*(\d+)[.)]\s+(.+)$)", "  2) No, and tell Claude"},
    {R"(^\s*[❯>›»]?\s*(\d+)[.)]\s+(.+)$)", "3.Missing space"},
    {R"((token|secret|password|api[_-]?key)\s*[=:]\s*\S+)", "export API_KEY=abc def"},
    {R"((?i)(token|secret|password|api[_-]?key)\s*[=:]\s*\S+)", "export API_KEY=abc def"},
    {R"(\d{2,3})", "1 22 4444"},
    {R"(running|working|thinking)", "Agent is Thinking… working"},
    {R"([\d\s]+)", "x ١٢ ٣ y"},
    {R"([^\d]+)", "١٢ab"},
    {R"(\bgo\b)", "let us go now"},
    {R"(•+)", "pw=•••"},
    {R"(1\+1=\d)", "1+1=٢"},
    {R"(esc\\d)", "esc\\d"},
    // Word boundaries between Unicode word characters and the rest.
    {R"(\bcafé\b)", "un café noir"},
    {R"(\bcaf\b)", "un café noir"},
    {R"(\Bé)", "un café noir"},
    {R"(\b\w+\b)", "«Привет»"},
    {R"(\bмир)", "мирный"},
    {R"(ир\b)", "мирный мир"},
    {R"(\B\w)", "ナビ ok"},
    {R"(\b٣)", "x٣ ٣"},
    {R"(\b)", ""},
    {R"(\b.)", " é"},
    {R"(a\b)", "a\u0301"},                          // a combining mark is not \w
    {R"(\w+)", "e\u0301t\u00b2\u203f_x"},          // nor is U+203F; ² is
    // Negated classes inside brackets.
    {R"([\S]+)", "  naïve café"},
    {R"([\W]+)", "naïve, «café»"},
    {R"([\D]+)", "١٢ab٣"},
    {R"([^\S]+)", "ab \u3000\t cd"},
    {R"([^\W\d]+)", "12abc٣x"},
    {R"([\W\d]+)", "abc, 12 ٣def"},
    {R"([^\s\W]+)", " \u00a0 Straße "},
    {R"([a\S]+)", "  xa b"},
    {R"([\s\S]+)", "a\nb"},
    {R"(\s+)", "a\x1c\x1f b"},                      // str.isspace() takes 0x1C to 0x1F
    {R"(\s)", "a\u200bb"},                           // but no zero width space
    {R"((?i)[^a-z]+)", "abcKÅ12"},                     // Kelvin sign folds to k
    {R"((?i)é)", "CAFÉ"},
    {R"(a{2,}?)", "aaaa"},
    {R"((a|ab)(c|bcd))", "abcd"},
    {R"(x*)", "é"},
    // Groups: priorities of alternatives and lazy repeats, groups left out.
    {R"((a+?)(a*))", "aaa"},
    {R"((a|b)*c)", "abac"},
    {R"((?:(x)|(y))+)", "xy"},
    {R"((\w+)\s*[=:]\s*(\S+))", "Ключ = значение"},
    {R"((?m)^(\w+)$)", "a b\nслово\nc d"},
    {R"((?s)<(.*?)>)", "<a\nb> <c>"},
    {R"(([^\s,]+),?)", "  κ,λ"},
};

TEST(Regex, PatternTableAgreesWithPythonRe) {
    pemu::test::TempDir dir;
    const std::string cases_path = dir / "cases";
    {
        // The inner block closes the stream, so the rows are on disk before Python opens the file.
        std::ofstream out(cases_path);
        // An empty text leaves a space at the end of the line: \b on "" is written as "5c62 ". The
        // script strips only the newline, so the split still gives two fields.
        for (const auto& c : pattern_table) out << hex(c.pattern) << ' ' << hex(c.text) << '\n';
    }
    // Answers 0 for no match, otherwise 1 followed by group 0 and the numbered groups. The g
    // before the hex keeps an empty group apart from one that took no part, which is "-": x* on
    // "é" matches nothing at the start and gives "1 g". Hex output also makes the answer
    // independent of the terminal's encoding.
    const std::string script =
        "import re,sys\n"
        "for line in open(sys.argv[1]):\n"
        "    p,t=line.rstrip('\\n').split(' ')\n"
        "    m=re.search(bytes.fromhex(p).decode(),bytes.fromhex(t).decode())\n"
        "    g=lambda s:'-' if s is None else 'g'+s.encode().hex()\n"
        "    print(' '.join(['1']+[g(m.group(i)) for i in range(len(m.groups())+1)]) if m else '0')\n";
    const std::string script_path = dir / "oracle.py";
    // The temporary stream is destroyed at the end of this statement, which writes and closes the
    // script before it is run.
    std::ofstream(script_path) << script;
    const std::string command = "python3 " + script_path + " " + cases_path;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string answers;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) answers.append(buf, n);
    // A Python error gives a nonzero status and stops the test here, before incomplete answers are
    // compared.
    ASSERT_EQ(::pclose(pipe), 0);
    std::istringstream lines(answers);
    for (const auto& c : pattern_table) {
        std::string line;
        // Answers belong to rows by position alone, so a missing line has to end the test instead
        // of shifting the rest.
        ASSERT_TRUE(std::getline(lines, line)) << c.pattern;
        auto re = Regex::compile(c.pattern);
        ASSERT_TRUE(re.has_value()) << c.pattern << ": " << re.error();
        const auto m = re->find(c.text);
        // Every group, "-" for one that took no part.
        std::string ours = m ? "1" : "0";
        if (m) {
            for (const auto& group : *m) ours += group ? " g" + hex(*group) : " -";
        }
        EXPECT_EQ(ours, line) << "pattern " << c.pattern << " on " << c.text;
        EXPECT_EQ(re->search(c.text), m.has_value());
    }
}

// Refusal has to come from compile, with a text that is not empty, because a manifest's error
// message carries it on to the person who wrote the pattern.
TEST(Regex, RefusesLookAroundAndBackReferences) {
    for (const char* pattern : {"a(?=b)", "a(?!b)", "(?<=a)b", "(?<!a)b", R"((a)\1)", "(unclosed"}) {
        const auto re = Regex::compile(pattern);
        EXPECT_FALSE(re.has_value()) << pattern;
        if (!re) {
            EXPECT_FALSE(re.error().empty());
        }
    }
    // The last two patterns are about size. One count of 1001 is refused, and so are two nested
    // counts of 1000, which together would mean a million copies of a.
    for (const char* pattern : {"*a", "a**", "a{2,1}", "[z-a]", "[abc", R"(\q)", "(?z)", "a)",
                                R"(\p{NoSuchProperty})", "a{1001}", "(?:a{1000}){1000}"}) {
        EXPECT_FALSE(Regex::compile(pattern).has_value()) << pattern;
    }
}

TEST(Regex, PerlFormsBeyondPythonsSyntax) {
    // Quoting, POSIX classes in brackets, Unicode properties and braced hex
    // escapes, which manifests written for the Perl dialect use.
    struct Row {
        const char* pattern;
        std::string text;
        std::optional<std::string> match;
    };
    // Between \Q and \E everything is literal: the first row needs a backslash, d and a dot, and
    // only then a digit, so the second row fails on its x in place of the dot. A ] directly after
    // the opening bracket is a member of the class, not its end.
    const Row rows[] = {
        {R"(\Q\d.\E\d)", "x\\d.٣", "\\d.٣"},
        {R"(\Q\d.\E\d)", "\\dx٣", std::nullopt},
        {R"([]\d]+)", "a]٣]b", "]٣]"},
        {R"([[:alpha:]\d]+)", "-ab4-", "ab4"},
        {R"([[:^digit:]]+)", "12ab34", "ab"},
        {R"(\p{Greek}+)", "abc αβγ", "αβγ"},
        {R"(\PL+)", "ab12cd", "12"},
        {R"(\x{1F600})", "smile 😀", "😀"},
        {R"(\\d)", "\\d", "\\d"},                  // an escaped backslash
        {R"((?P<word>\w+)-(?i:X))", "ab-x", "ab-x"},
    };
    for (const Row& r : rows) {
        auto re = Regex::compile(r.pattern);
        ASSERT_TRUE(re.has_value()) << r.pattern << ": " << re.error();
        const auto m = re->find(r.text);
        // The first star opens the optional match and the second opens group 0, which is the whole
        // match and so is set whenever there is one.
        EXPECT_EQ(m ? std::optional<std::string>(std::string(*(*m)[0])) : std::nullopt, r.match)
            << r.pattern;
    }
}

TEST(Regex, MatchingTimeStaysLinear) {
    // A pattern that takes a backtracking engine exponential time.
    auto re = Regex::compile("(a*)*(b|c)*$x");
    ASSERT_TRUE(re);
    // Nothing can match x after the end of the text, so each way of sharing out the 20000 letters
    // among the nested stars is a dead end that a backtracking engine would try.
    EXPECT_FALSE(re->search(std::string(20000, 'a') + "!"));
    // The 30 letters are all needed by a{30}, so each optional a has to match nothing. An engine
    // that tries taking a letter first faces up to 2^30 combinations. No clock is read here:
    // exponential time would show as a test that does not finish.
    auto nested = Regex::compile("(?:a?){30}a{30}");
    ASSERT_TRUE(nested);
    EXPECT_TRUE(nested->search(std::string(30, 'a')));
}

TEST(Regex, ReplaceAllSeesGroupsAndSkipsEmptyMatches) {
    auto re = Regex::compile(R"((a)|(b))");
    ASSERT_TRUE(re);
    // Exactly one of the two groups takes part in a match, so testing group 1 tells which
    // alternative it was.
    const auto out = re->replace_all("xaybz", [](const RegexMatch& m) {
        return m[1] ? std::string("A") : std::string("B");
    });
    EXPECT_EQ(out, "xAyBz");
    auto empty = Regex::compile("x*");
    ASSERT_TRUE(empty);
    // Empty matches are replaced as well, once at each character boundary: at bytes 0, 1 and 3.
    // Byte 2 lies inside "é" and gets none, otherwise the output would no longer be valid UTF-8.
    EXPECT_EQ(empty->replace_all("aé", [](const RegexMatch&) { return std::string("-"); }), "-a-é-");
}

TEST(Unicode, LowerCasingAndWhiteSpace) {
    namespace u = pemu::proto::unicode;
    EXPECT_EQ(u::to_lower("ALLOW Once"), "allow once");
    // One character becomes two code points here, so the result can be longer than the input and
    // offsets don't carry over.
    EXPECT_EQ(u::to_lower("İSTANBUL"), "i\u0307stanbul");
    EXPECT_EQ(u::to_lower("ΣΟΦΟΣ"), "σοφος");   // final sigma by context
    EXPECT_EQ(u::to_lower("ÄÖÜ"), "äöü");
    // The literal is split because B is a hex digit and would be read as part of the escape. The
    // invalid byte becomes U+FFFD.
    EXPECT_EQ(u::to_lower("a\xff" "B"), "a\uFFFD" "b");
    EXPECT_TRUE(u::is_white_space(0x3000));
    EXPECT_TRUE(u::is_white_space(0x85));
    EXPECT_FALSE(u::is_white_space(0x200B));     // zero width space is not White_Space
    EXPECT_EQ(u::trim("\u00a0 x y\u2003\n"), "x y");
    EXPECT_TRUE(u::is_blank(" \u3000\t"));
    // Unlike to_lower, trim keeps an invalid byte as it is and removes only the space beside it.
    EXPECT_EQ(u::trim("\xff "), "\xff");
}

}  // namespace
}  // namespace regex_test
}  // namespace pemu::engine::detect
