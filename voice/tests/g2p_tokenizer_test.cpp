// Line clean-up, the word splitter, the tagger and the subtoken cut.

#include <gtest/gtest.h>

#include "pemu/voice/g2p/tokenizer.hpp"

namespace pemu::voice::g2p {
namespace {

// Each token as text/tag, followed by "+" when a space follows it.
std::string described(std::string_view text) {
    std::string out;
    // The plus stands for a space in the line, not for a token boundary: "$5" is two tokens but
    // reads "$/$ 5/CD", since nothing separated them.
    for (const auto& t : tokenize(text)) {
        if (!out.empty()) out += ' ';
        out += t->text + "/" + t->tag + (t->whitespace == " " ? "+" : "");
    }
    return out;
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    // The bar goes in only once something has been written, so three pieces give "e|-|mail" and an
    // empty list gives an empty string.
    for (const auto& p : pieces) out += (out.empty() ? "" : "|") + p;
    return out;
}

// The label may not be empty but the target may. Runs of blanks, line ends and no-break spaces
// shrink to one space and vanish at both ends.
TEST(G2PTokenizer, PreprocessKeepsLinkLabelsAndSingleSpaces) {
    const std::pair<const char*, const char*> cases[] = {
        {"see [the docs](https://x.example/a) now", "see the docs now"},
        {"[](target) stays", "[](target) stays"},  // an empty label is no link
        {"[a]() b", "a b"},
        {"  one\t\ttwo \r\n three\u00A0four  ", "one two three four"},
        {"", ""},
        {" \t ", ""},
    };
    for (const auto& [text, clean] : cases) EXPECT_EQ(preprocess(text), clean) << text;
}

// Tags depend on neighbours and position: "that" is WDT between a noun and a verb, IN after "said"
// and DT at the end, while a capitalised name is NN at the start of a line and NNP after another
// word. En dashes and double hyphens come out as a plain hyphen; an em dash keeps its own form.
TEST(G2PTokenizer, WordsAreCutIntoMarksAndWordsAndTagged) {
    const std::pair<const char*, const char*> cases[] = {
        {"He said \"no.\"", "He/PRP+ said/VBD+ \"/`` no/DT ./. \"/''"},
        {"U.S. e.g. Mr. mr. Dr", "U.S./NN+ e.g./NN+ Mr./NNP+ mr/VBD ./.+ Dr/NN"},
        {"wait... end. Then", "wait/NN .../:+ end/NN ./.+ Then/NN"},
        {"(hello) there", "(/-LRB- hello/NN )/-RRB-+ there/NN"},
        {"A\u2013B well\u2014done", "A/DT -/: B/NN+ well/NN \u2014/: done/NN"},
        {"\u2013 -- \u2014 -", "-/:+ -/:+ \u2014/:+ -/:"},
        {"$5", "$/$ 5/CD"},
        {"( * \u2019", "(/-LRB-+ */NFP+ \u2019/NN"},
        {"i I", "i/NN+ I/PRP"},
        {"Alice went home", "Alice/NN+ went/VBD+ home/NN"},
        {"Then Bob left", "Then/NN+ Bob/NNP+ left/VBD"},
        {"the dog that barked", "the/DT+ dog/NN+ that/WDT+ barked/VBD"},
        {"She said that he left", "She/PRP+ said/VBD+ that/IN+ he/PRP+ left/VBD"},
        {"because of that", "because/IN+ of/IN+ that/DT"},
        {"we saw NASA", "we/PRP+ saw/VBD+ NASA/NN"},
        {"to run quickly", "to/TO+ run/VB+ quickly/RB"},
        {"is running, was closed", "is/NN+ running/VBG ,/,+ was/NN+ closed/VBN"},
        {"\u00BFqu\u00E9? 50% off", "\u00BF/. qu\u00E9/NN ?/.+ 50/CD %/NN+ off/NN"},
        {"", ""},
    };
    for (const auto& [text, tokens] : cases) EXPECT_EQ(described(text), tokens) << text;
}

// The flag says whether a quote would open. Of these characters only the straight double quote is
// tried both ways, since its shape does not tell.
TEST(G2PTokenizer, PunctuationTagsAndAbbreviations) {
    const std::tuple<const char*, bool, const char*> tags[] = {
        {".", true, "."},        {"\u00A1", true, "."},  {",", true, ","},
        {"\u2026", false, ":"},  {"\"", true, "``"},     {"\"", false, "''"},
        {"\u2018", false, "``"}, {"\u201D", true, "''"}, {"{", true, "-LRB-"},
        {"]", true, "-RRB-"},    {"\u20AC", true, "$"},  {"#", true, "$"},
        {"%", true, "NN"},       {"*", true, "NFP"},     {"\u2019", true, "NFP"},
    };
    for (const auto& [ch, opening, tag] : tags) EXPECT_EQ(punct_tag(ch, opening), tag) << ch;
    // Single letters that each carry a stop pass, and so does a capitalised title. One letter
    // alone, groups of two letters, a missing last stop and a lower-case title do not, which is
    // why "mr." above splits into a word and a full stop.
    for (const char* yes : {"U.S.", "a.m.", "e.g.", "St.", "U.S.A."})
        EXPECT_TRUE(is_abbreviation(yes)) << yes;
    for (const char* no : {"mr.", "Dr", "U.S", "A.", "ab.cd."})
        EXPECT_FALSE(is_abbreviation(no)) << no;
}

// In these cases the pieces put end to end give back the input, so no character is lost. Runs of
// underscores or apostrophes stay one piece, while a single apostrophe inside a word does not cut
// it.
TEST(G2PTokenizer, SubtokensSplitNumbersCamelCaseAndPunctuation) {
    const std::pair<const char*, const char*> cases[] = {
        {"e-mail", "e|-|mail"},
        {"COVID-19", "COVID|-|19"},  // only a hyphen at the very start belongs to a number
        {"-5", "-5"},
        {"camelCase", "camel|Case"},
        {"iPhone", "i|Phone"},
        {"a2b", "a|2|b"},
        {"1,234.5", "1,234.5"},
        {"don't", "don't"},
        {"'quoted'", "'|quoted|'"},
        {"snake__case", "snake|__|case"},
        {"x''y", "x|''|y"},
        {"a/b", "a|/|b"},
        {"", ""},
    };
    for (const auto& [text, pieces] : cases) EXPECT_EQ(joined(subtokens(text)), pieces) << text;
}

}  // namespace
}  // namespace pemu::voice::g2p
