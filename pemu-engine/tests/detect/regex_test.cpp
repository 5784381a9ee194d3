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

std::string hex(std::string_view s) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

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
};

TEST(Regex, PatternTableAgreesWithPythonRe) {
    pemu::test::TempDir dir;
    const std::string cases_path = dir / "cases";
    {
        std::ofstream out(cases_path);
        for (const auto& c : pattern_table) out << hex(c.pattern) << ' ' << hex(c.text) << '\n';
    }
    const std::string script =
        "import re,sys\n"
        "for line in open(sys.argv[1]):\n"
        "    p,t=line.split()\n"
        "    m=re.search(bytes.fromhex(p).decode(),bytes.fromhex(t).decode())\n"
        "    print('1 '+m.group(0).encode().hex() if m else '0')\n";
    const std::string script_path = dir / "oracle.py";
    std::ofstream(script_path) << script;
    const std::string command = "python3 " + script_path + " " + cases_path;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string answers;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) answers.append(buf, n);
    ASSERT_EQ(::pclose(pipe), 0);
    std::istringstream lines(answers);
    for (const auto& c : pattern_table) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << c.pattern;
        auto re = Regex::compile(c.pattern);
        ASSERT_TRUE(re.has_value()) << c.pattern << ": " << re.error();
        const auto m = re->find(c.text);
        const std::string ours = m ? "1 " + hex(*(*m)[0]) : "0";
        EXPECT_EQ(ours, line) << "pattern " << c.pattern << " on " << c.text;
        EXPECT_EQ(re->search(c.text), m.has_value());
    }
}

TEST(Regex, RefusesLookAroundAndBackReferences) {
    for (const char* pattern : {"a(?=b)", "a(?!b)", "(?<=a)b", "(?<!a)b", R"((a)\1)", "(unclosed"}) {
        const auto re = Regex::compile(pattern);
        EXPECT_FALSE(re.has_value()) << pattern;
        if (!re) {
            EXPECT_FALSE(re.error().empty());
        }
    }
    EXPECT_FALSE(Regex::compile(R"([\W])").has_value());
    EXPECT_FALSE(Regex::compile(R"([^\S])").has_value());
}

TEST(Regex, RewritesClassesOutsideAndInsideBrackets) {
    EXPECT_EQ(*unicode_classes(R"(\d)"), R"(\p{Nd})");
    EXPECT_EQ(*unicode_classes(R"([\D])"), R"([\P{Nd}])");
    EXPECT_EQ(*unicode_classes(R"(\\d)"), R"(\\d)");           // an escaped backslash
    EXPECT_EQ(*unicode_classes(R"(\Q\d\E\d)"), R"(\Q\d\E\p{Nd})");
    EXPECT_EQ(*unicode_classes(R"([]\d])"), R"([]\p{Nd}])");    // "]" first is literal
    EXPECT_EQ(*unicode_classes(R"([[:alpha:]\d])"), R"([[:alpha:]\p{Nd}])");
}

TEST(Regex, ReplaceAllSeesGroupsAndSkipsEmptyMatches) {
    auto re = Regex::compile(R"((a)|(b))");
    ASSERT_TRUE(re);
    const auto out = re->replace_all("xaybz", [](const RegexMatch& m) {
        return m[1] ? std::string("A") : std::string("B");
    });
    EXPECT_EQ(out, "xAyBz");
    auto empty = Regex::compile("x*");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->replace_all("aé", [](const RegexMatch&) { return std::string("-"); }), "-a-é-");
}

TEST(Unicode, LowerCasingAndWhiteSpace) {
    namespace u = pemu::proto::unicode;
    EXPECT_EQ(u::to_lower("ALLOW Once"), "allow once");
    EXPECT_EQ(u::to_lower("İSTANBUL"), "i\u0307stanbul");
    EXPECT_EQ(u::to_lower("ΣΟΦΟΣ"), "σοφος");   // final sigma by context
    EXPECT_EQ(u::to_lower("ÄÖÜ"), "äöü");
    EXPECT_EQ(u::to_lower("a\xff" "B"), "a\uFFFD" "b");
    EXPECT_TRUE(u::is_white_space(0x3000));
    EXPECT_TRUE(u::is_white_space(0x85));
    EXPECT_FALSE(u::is_white_space(0x200B));     // zero width space is not White_Space
    EXPECT_EQ(u::trim("\u00a0 x y\u2003\n"), "x y");
    EXPECT_TRUE(u::is_blank(" \u3000\t"));
    EXPECT_EQ(u::trim("\xff "), "\xff");
}

}  // namespace
}  // namespace regex_test
}  // namespace pemu::engine::detect
