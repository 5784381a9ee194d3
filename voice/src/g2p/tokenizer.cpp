// Line clean-up, the word splitter and the small rule-based tagger.

#include "pemu/voice/g2p/tokenizer.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <source_location>
#include <array>
#include <cstdlib>
#include <deque>
#include <span>
#include <utility>

#include "icu_text.hpp"
#include "pemu/platform/fatal.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/voice/g2p/numbers.hpp"
#include "pemu/voice/g2p/text.hpp"

namespace pemu::voice::g2p {
namespace {

using List = std::span<const std::string_view>;

// Cleans a line, cuts it into tokens and gives each one a part-of-speech tag by fixed rules. The
// text passes through preprocess(), which leaves single spaces between words, and then tokenize(),
// which normalises it, hands each word to cut_word() and runs tag_words() over the whole list. An
// empty tag is the signal between those two steps: cut_word() tags punctuation at once and leaves
// words untagged for tag_words() to fill in from their neighbours. subtokens() is a separate
// service that splits one word further by a pattern. The word tables are constant, and the
// compiled patterns are shared by all calls.
bool in(List set, std::string_view s) { return std::find(set.begin(), set.end(), s) != set.end(); }
bool in(std::initializer_list<std::string_view> set, std::string_view s) {
    return std::find(set.begin(), set.end(), s) != set.end();
}

// Looked up for the neighbours of a word, not for the word itself: entries such as "new" or
// "first" announce a noun without being tagged DT. The words that are tagged DT themselves are in
// core_determiners. Entries must be lower case, since tag_words() compares lowered text.
constexpr std::string_view determiners[] = {
    "the",   "a",   "an",    "this", "these", "those", "my",     "your", "our",
    "their", "his", "her",   "its",  "each",  "every", "no",     "some", "any",
    "new",   "old", "first", "last", "next",  "one",   "another"};
constexpr std::string_view subjects[] = {"i", "you", "we", "they", "he", "she", "it", "who"};
constexpr std::string_view modals[] = {
    "to",     "will",  "would",  "can", "could", "should",  "might",  "must",  "may",
    "shall",  "do",    "does",   "did", "don't", "doesn't", "didn't", "won't", "can't",
    "cannot", "let's", "please", "let", "i'll",  "we'll",   "you'll", "i'd",   "we'd"};
constexpr std::string_view prepositions[] = {
    "in",      "on",     "at",   "by",    "for",    "with",    "from",    "of",      "about",
    "into",    "onto",   "over", "after", "before", "under",   "between", "through", "during",
    "without", "within", "than", "as",    "if",     "because", "since",   "while",   "until",
    "against", "across", "per",  "via",   "like",   "that"};
constexpr std::string_view pronouns[] = {"i",    "you", "he",  "she", "it",  "we",
                                         "they", "me",  "him", "us",  "them"};
constexpr std::string_view copulas[] = {
    "is",    "are",    "was",    "were",    "be",    "been",  "being", "am",    "it's",   "that's",
    "isn't", "wasn't", "aren't", "weren't", "looks", "seems", "feels", "stays", "remains"};
constexpr std::string_view auxiliaries[] = {"have",   "has",    "had",     "'ve",     "i've",
                                            "we've",  "you've", "they've", "haven't", "hasn't",
                                            "hadn't", "got",    "get"};
constexpr std::string_view adverbs[] = {
    "now",  "also",   "then",     "just", "still",  "never",   "always", "often",
    "only", "really", "actually", "so",   "please", "finally", "simply", "already"};
constexpr std::string_view core_determiners[] = {"the",   "a",    "an",    "this", "these",
                                                 "those", "each", "every", "no"};
// Compared with the original spelling, so "Mr." matches and "mr." does not.
constexpr std::string_view abbreviations[] = {"e.g.", "i.e.", "etc.", "vs.", "Mr.",
                                              "Mrs.", "Ms.",  "Dr.",  "St."};

// Each entry must be a single character, because cut_word() compares these tables with one
// grapheme cluster at a time. Apostrophes are in neither this table nor the suffixes, so "dogs'"
// stays one word.
constexpr std::string_view prefixes[] = {"\"",     "\u201C", "\u2018", "(", "[",      "{",     "$",
                                         "\u00A3", "\u20AC", "#",      "*", "\u00BF", "\u00A1"};
constexpr std::string_view suffixes[] = {"\"", "\u201D", ")", "]", "}",      ".", ",",
                                         ";",  ":",      "!", "?", "\u2026", "*", "%"};
constexpr std::string_view infixes[] = {"\u2014", "\u2013", "\u2026"};

// A broken pattern is the caller's constant: it is recorded at the caller's
// place and under its name (out of line, so that the fatal-error hook can
// leave this frame out).
__attribute__((noinline, noipa)) const icu::RegexPattern& compiled(
    const char* source, std::source_location caller = std::source_location::current()) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    // The pattern is never freed. Callers keep the reference in a function-local static, so each
    // source is compiled once and stays valid until the process ends.
    auto* pattern =
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(source), 0, where, status);
    // The patterns are constants of this file: one that does not compile is
    // a programming error, not an input condition.
    if (U_FAILURE(status) || !pattern) {
        platform::fatal_error_for(caller, platform::reporter_address(&compiled));
    }
    return *pattern;
}

const icu::RegexPattern& link_pattern() {
    // Group 1 is the visible text of a [text](target) link, which preprocess() keeps. The target
    // may be empty, the text may not.
    static const icu::RegexPattern& p = compiled("\\[([^\\]]+)\\]\\(([^\\)]*)\\)");
    return p;
}

const icu::RegexPattern& subtoken_pattern() {
    // The order of the alternatives decides the split. A capital before a capital and a small
    // letter stands alone, so "ABc" gives "A" and "Bc"; a small letter before a capital ends a
    // piece, so "camelCase" gives "camel" and "Case". A minus joins a number only at the very
    // start: "-5" is one piece, "a-5" is three. Digits keep inner commas and points, as in
    // "1,000.5", and "don't" stays whole.
    static const icu::RegexPattern& p = compiled(
        "^['\u2018\u2019]+|\\p{Lu}(?=\\p{Lu}\\p{Ll})|(?:^-)?(?:\\d?[,.]?\\d)+|[-_]+|"
        "['\u2018\u2019]{2,}|\\p{L}*?(?:['\u2018\u2019]\\p{L})*?\\p{Ll}(?=\\p{Lu})|"
        "\\p{L}+(?:['\u2018\u2019]\\p{L})*|[^-_\\p{L}'\u2018\u2019\\d]|['\u2018\u2019]+$");
    return p;
}

// An empty tag marks a word that tag_words() still has to decide; a tag given here is final.
TokenPtr make(std::string text, std::string tag) {
    auto token = std::make_shared<MToken>();
    token->text = std::move(text);
    token->tag = std::move(tag);
    return token;
}

std::string joined(const std::deque<std::string>& chars) {
    std::string out;
    for (const auto& c : chars) out += c;
    return out;
}

void cut_word(const std::string& word, std::vector<TokenPtr>& out) {
    if (word == "\u2014") {
        out.push_back(make("\u2014", ":"));
        return;
    }
    if (word == "-" || word == "\u2013" || word == "--") {
        out.push_back(make("-", ":"));
        return;
    }
    const auto all = characters(word);
    // A lone mark is handled first and counts as opening, so a single straight quote gets "``".
    // Further down, the prefix loop would leave it alone and "$" would end up as an untagged word.
    if (all.size() == 1 && (in(prefixes, all[0]) || in(suffixes, all[0]))) {
        out.push_back(make(word, punct_tag(word, true)));
        return;
    }
    std::deque<std::string> chars(all.begin(), all.end());
    std::vector<TokenPtr> leading;
    // Stopping at one character keeps something for the word itself. "$5" becomes "$" and "5".
    while (chars.size() >= 2 && in(prefixes, chars.front())) {
        leading.push_back(make(chars.front(), punct_tag(chars.front(), true)));
        chars.pop_front();
    }
    // Decided once, after the prefixes are gone but with the final dot still attached, so "(e.g."
    // gives "(" and "e.g.".
    const bool abbr = is_abbreviation(joined(chars));
    std::deque<TokenPtr> trailing;
    while (!chars.empty() && in(suffixes, chars.back())) {
        if (chars.back() == ".") {
            if (abbr) break;
            std::size_t k = 0;
            // A run of dots becomes one token: a single dot is tagged as a sentence end, while
            // "wait..." yields "wait" and "..." tagged ":", which does not start a new sentence.
            while (!chars.empty() && chars.back() == ".") {
                chars.pop_back();
                ++k;
            }
            trailing.push_front(make(std::string(k, '.'), k == 1 ? "." : ":"));
        } else {
            // Suffixes are found from right to left, so each goes to the front of the list to
            // restore reading order: for "Hi!" in straight quotes the closing quote is taken first
            // and "!" is then put before it.
            trailing.push_front(make(chars.back(), punct_tag(chars.back(), false)));
            chars.pop_back();
        }
    }
    std::vector<TokenPtr> middle;
    std::string buffer;
    for (const auto& ch : chars) {
        if (!in(infixes, ch)) {
            buffer += ch;
            continue;
        }
        // The text before the dash or ellipsis is emitted only when there is some, so no empty
        // token arises. With an en dash, "a–b" gives "a", "-" and "b"; the other infixes keep
        // their own character.
        if (!buffer.empty()) middle.push_back(make(std::exchange(buffer, {}), ""));
        middle.push_back(make(ch == "\u2013" ? "-" : ch, ":"));
    }
    if (!buffer.empty()) middle.push_back(make(buffer, ""));
    for (auto* list : {&leading, &middle}) out.insert(out.end(), list->begin(), list->end());
    out.insert(out.end(), trailing.begin(), trailing.end());
}

bool starts_nn(std::string_view tag) { return tag.starts_with("NN"); }

// Walks left to right, carrying the last word, its tag and two flags as context. Rules are tried
// in order and the first match wins, so moving a branch changes tags.
void tag_words(std::vector<TokenPtr>& tokens) {
    bool sentence_start = true;
    std::string previous_tag;
    bool previous_was_proper = false;
    std::optional<std::string> previous_word;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        MToken& token = *tokens[i];
        if (!token.tag.empty()) {
            const std::string& t = token.tag;
            // Only "." opens a new sentence; a comma or colon ends the sentence-start state. Other
            // marks leave it as it was, so a word after an opening quote can still be the first.
            if (t == "." || t == "," || t == ":") sentence_start = t == ".";
            // Opening quotes, opening brackets and currency signs are transparent: in the words
            // the "cat", "cat" still sees "the" before it. Other punctuation clears the previous
            // word.
            if (t == "``" || t == "-LRB-" || t == "$") continue;
            previous_tag = t;
            previous_was_proper = false;
            previous_word.reset();
            continue;
        }
        const std::string low = lower(token.text);
        std::optional<std::string> next;
        // Tokens ahead have not been visited yet, so an empty tag there means a word. Before
        // punctuation or at the end there is no next word.
        if (i + 1 < tokens.size() && tokens[i + 1]->tag.empty()) next = lower(tokens[i + 1]->text);
        const auto chars = characters(token.text);
        // All-capital words such as "NASA" do not count as capitalised, and neither does "I";
        // "Paris" does.
        const bool capitalised =
            !chars.empty() && is_upper(chars[0]) && token.text != upper(token.text);
        const bool next_is_determiner = next && in(determiners, *next);
        const bool has_numeric = std::any_of(chars.begin(), chars.end(),
                                             [](const std::string& c) { return is_numeric(c); });

        std::string tag;
        if (has_numeric && numbers::is_number(token.text, true)) {
            tag = "CD";
        } else if (low == "that's") {
            tag = "DT";
        } else if (low == "that") {
            // Tests run from the surest context to the weakest: "in that" is DT, "house that fell"
            // is WDT because a noun precedes, and "know that the" is IN because a new clause
            // begins.
            if (previous_word && (in(prepositions, *previous_word) || *previous_word == "to")) {
                tag = "DT";
            } else if (next && starts_nn(previous_tag)) {
                tag = "WDT";
            } else if (!next) {
                tag = "DT";
            } else if (in(determiners, *next) || in(subjects, *next) || in(pronouns, *next)) {
                tag = "IN";
            } else {
                tag = "DT";
            }
        } else if (in(core_determiners, low)) {
            tag = "DT";
        } else if (token.text == "I") {
            tag = "PRP";
        } else if (in(pronouns, low) && low != "i") {
            tag = "PRP";
        } else if (low == "to") {
            tag = "TO";
        } else if (in(prepositions, low)) {
            tag = "IN";
        } else if (!sentence_start && capitalised) {
            tag = "NNP";
        } else {
            const bool ing = low.ends_with("ing");
            // The previous word outranks the word's own ending: "have walked" gives VBN, "is
            // running" VBG, "is red" JJ and "the run" NN. The endings "ed" and "ly" count only
            // when no neighbour has decided, and NN is what remains.
            if (previous_word && in(modals, *previous_word)) {
                tag = "VB";
            } else if (previous_word && in(adverbs, *previous_word)) {
                tag = "VB";
            } else if (previous_word && in(auxiliaries, *previous_word)) {
                tag = ing ? "VBG" : "VBN";
            } else if (previous_word && in(copulas, *previous_word)) {
                tag = ing ? "VBG" : low.ends_with("ed") ? "VBN" : "JJ";
            } else if (previous_word && in(determiners, *previous_word)) {
                tag = "NN";
            } else if (previous_word && (in(subjects, *previous_word) || previous_was_proper)) {
                tag = "VBD";
            } else if (next_is_determiner) {
                tag = "VB";
            } else if (low.ends_with("ed")) {
                tag = "VBD";
            } else if (low.ends_with("ly")) {
                tag = "RB";
            } else {
                tag = "NN";
            }
        }
        // A capitalised first word that fell through to NN is treated as a possible name, so in
        // "Paris slept" the second word becomes VBD.
        previous_was_proper = tag == "NNP" || (sentence_start && capitalised && tag == "NN");
        token.tag = tag;
        previous_tag = tag;
        previous_word = low;
        sentence_start = false;
    }
}

}  // namespace

std::string preprocess(std::string_view text) {
    icu::UnicodeString u = to_icu(text);
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to u rather than copying it, so u has to outlive it.
    std::unique_ptr<icu::RegexMatcher> m(link_pattern().matcher(u, status));
    const std::string replaced = U_SUCCESS(status)
                                     ? from_icu(m->replaceAll(icu::UnicodeString("$1"), status))
                                     : std::string(text);
    std::string out;
    std::u32string piece;
    auto flush = [&] {
        if (piece.empty()) return;
        if (!out.empty()) out += ' ';
        out += utf8(piece);
        piece.clear();
    };
    // The status is tested again because replaceAll() can fail after the matcher was created; the
    // original text is used then, links included.
    for (char32_t c : scalars(U_SUCCESS(status) ? replaced : std::string(text))) {
        // Any run of Unicode white space, line breaks included, ends a piece, and flush() adds a
        // space only between pieces. A tab and two spaces between "a" and "b" leave "a b", the
        // form tokenize() relies on when it splits at plain spaces.
        if (platform::utf8::is_white_space(c)) {
            flush();
        } else {
            piece.push_back(c);
        }
    }
    flush();
    return out;
}

std::vector<TokenPtr> tokenize(std::string_view text) {
    // Composed form first, because table lookups compare bytes and the same letter must have one
    // spelling.
    const std::string normal = nfc(text);
    std::vector<TokenPtr> tokens;
    std::size_t pos = 0;
    while (pos <= normal.size()) {
        std::size_t end = normal.find(' ', pos);
        if (end == std::string::npos) end = normal.size();
        // Adjacent spaces produce empty stretches, which are skipped. After the last word pos is
        // one past the size, which ends the loop.
        if (end > pos) {
            const std::size_t first = tokens.size();
            cut_word(normal.substr(pos, end - pos), tokens);
            // Only the last token of a word carries the space: in "Hi, you" it is on the comma,
            // not on "Hi". The final token of the line has none.
            if (tokens.size() > first) tokens.back()->whitespace.assign(1, ' ');
        }
        pos = end + 1;
    }
    if (!tokens.empty()) tokens.back()->whitespace.clear();
    // Tagging waits until all words are cut because the rules look one token ahead.
    tag_words(tokens);
    return tokens;
}

// The opening flag matters only for the straight quote, whose form does not show its direction. Of
// the characters in the prefix and suffix tables, only "*" reaches NFP. The noun tag for "%" lets
// a following "that" be treated as after a noun.
std::string punct_tag(std::string_view ch, bool opening) {
    if (in({".", "!", "?", "\u00BF", "\u00A1"}, ch)) return ".";
    if (ch == ",") return ",";
    if (in({";", ":", "\u2026", "\u2014", "\u2013"}, ch)) return ":";
    if (ch == "\"") return opening ? "``" : "''";
    if (in({"\u201C", "\u2018"}, ch)) return "``";
    if (ch == "\u201D") return "''";
    if (in({"(", "[", "{"}, ch)) return "-LRB-";
    if (in({")", "]", "}"}, ch)) return "-RRB-";
    if (in({"$", "\u00A3", "\u20AC", "#"}, ch)) return "$";
    if (ch == "%") return "NN";
    return "NFP";
}

bool is_abbreviation(std::string_view word) {
    // Letter-and-dot pairs such as "U.S." pass without being listed. The even length makes word[i
    // + 1] valid, and the minimum of four keeps "U." out, so its dot is split off as a sentence
    // end.
    if (word.size() >= 4 && word.size() % 2 == 0) {
        bool pairs = true;
        for (std::size_t i = 0; i < word.size(); i += 2) {
            const char c = word[i];
            pairs =
                pairs && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && word[i + 1] == '.';
        }
        if (pairs) return true;
    }
    return in(abbreviations, word);
}

std::vector<std::string> subtokens(std::string_view text) {
    const icu::UnicodeString u = to_icu(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(subtoken_pattern().matcher(u, status));
    std::vector<std::string> out;
    if (U_FAILURE(status)) return out;
    // Offsets from the matcher are UTF-16 positions in u, so pieces are cut from u and not from
    // the UTF-8 input. An error during the search ends the loop, and the pieces found so far are
    // returned.
    while (m->find(status) && U_SUCCESS(status)) {
        const int32_t start = m->start(status);
        const int32_t end = m->end(status);
        out.push_back(from_icu(u.tempSubStringBetween(start, end)));
    }
    return out;
}

}  // namespace pemu::voice::g2p
