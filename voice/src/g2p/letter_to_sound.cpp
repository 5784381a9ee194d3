// Letter-to-sound rules: the reading of a word no lexicon knows.

#include "pemu/voice/g2p/letter_to_sound.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace pemu::voice::g2p {
namespace {

struct RuleText {
    const char* left;
    const char* match;
    const char* right;
    const char* phones;
};

// Grouped by the first letter of the match; within a group, the order of
// trial. Every group ends with an unconditional one-letter rule.
constexpr RuleText letter_rules[] = {
    // a
    {"", "a", " ", "AX"},
    {" ", "are", " ", "AA R"},
    {" ", "ar", "o", "AX R"},
    {"", "ar", "#", "EH R"},
    {"^", "as", "#", "EY S"},
    {"", "a", "wa", "AX"},
    {"", "aw", "", "AO"},
    {" :", "any", "", "EH N IY"},
    {"", "a", "^+#", "EY"},
    {"#:", "ally", "", "AX L IY"},
    {" ", "al", "#", "AX L"},
    {"", "again", "", "AX G EH N"},
    {"#:", "ag", "e", "IH JH"},
    {"", "a", "^+:#", "AE"},
    {" :", "a", "^+ ", "EY"},
    {"", "a", "^%", "EY"},
    {" ", "arr", "", "AX R"},
    {"", "arr", "", "AE R"},
    {" :", "ar", " ", "AA R"},
    {"", "ar", " ", "ER"},
    {"", "ar", "", "AA R"},
    {"", "air", "", "EH R"},
    {"", "ai", "", "EY"},
    {"", "ay", "", "EY"},
    {"", "au", "", "AO"},
    {"#:", "al", " ", "AX L"},
    {"#:", "als", " ", "AX L Z"},
    {"", "alk", "", "AO K"},
    {"", "al", "^", "AO L"},
    {" :", "able", "", "EY B AX L"},
    {"", "able", "", "AX B AX L"},
    {"", "ang", "+", "EY N JH"},
    {"", "a", "", "AE"},
    // b
    {" ", "be", "^#", "B IH"},
    {"", "being", "", "B IY IH NG"},
    {" ", "both", " ", "B OW TH"},
    {" ", "bus", "#", "B IH Z"},
    {"", "buil", "", "B IH L"},
    {"", "bb", "", "B"},
    {"", "b", "", "B"},
    // c
    {" ", "ch", "^", "K"},
    {"^e", "ch", "", "K"},
    {"", "ch", "", "CH"},
    {" s", "ci", "#", "S AY"},
    {"", "ci", "a", "SH"},
    {"", "ci", "o", "SH"},
    {"", "ci", "en", "SH"},
    {"", "c", "+", "S"},
    {"", "ck", "", "K"},
    {"", "com", "%", "K AH M"},
    {"", "cc", "+", "K S"},
    {"", "cc", "", "K"},
    {"", "c", "", "K"},
    // d
    {"#:", "ded", " ", "D IH D"},
    {".e", "d", " ", "D"},
    {"#:^e", "d", " ", "T"},
    {" ", "de", "^#", "D IH"},
    {" ", "do", " ", "D UW"},
    {" ", "does", "", "D AH Z"},
    {" ", "doing", "", "D UW IH NG"},
    {" ", "dow", "", "D AW"},
    {"", "du", "a", "JH UW"},
    {"", "dd", "", "D"},
    {"", "d", "", "D"},
    // e
    {"#:", "e", " ", ""},
    {" :", "e", " ", "IY"},
    {"#", "ed", " ", "D"},
    {"#:", "e", "d ", ""},
    {"", "ev", "er", "EH V"},
    {"", "e", "^%", "IY"},
    {"", "eri", "#", "IY R IY"},
    {"", "eri", "", "EH R IH"},
    {"#:", "er", "#", "ER"},
    {"", "er", "#", "EH R"},
    {"", "er", "", "ER"},
    {" ", "even", "", "IY V EH N"},
    {"#:", "e", "w", ""},
    {"@", "ew", "", "UW"},
    {"", "ew", "", "Y UW"},
    {"", "e", "o", "IY"},
    {"#:&", "es", " ", "IH Z"},
    {"#:", "e", "s ", ""},
    {"#:", "ely", " ", "L IY"},
    {"#:", "ement", "", "M EH N T"},
    {"", "eful", "", "F UH L"},
    {"", "ee", "", "IY"},
    {"", "earn", "", "ER N"},
    {" ", "ear", "^", "ER"},
    {"", "ead", "", "EH D"},
    {"#:", "ea", " ", "IY AX"},
    {"", "ea", "su", "EH"},
    {"", "ea", "", "IY"},
    {"", "eigh", "", "EY"},
    {"", "ei", "", "IY"},
    {" ", "eye", "", "AY"},
    {"", "ey", "", "IY"},
    {"", "eu", "", "Y UW"},
    {"", "e", "", "EH"},
    // f
    {"", "ful", "", "F UH L"},
    {"", "ff", "", "F"},
    {"", "f", "", "F"},
    // g
    {"", "giv", "", "G IH V"},
    {" ", "g", "i^", "G"},
    {"", "ge", "t", "G EH"},
    {"su", "gges", "", "G JH EH S"},
    {"", "gg", "", "G"},
    {" b#", "g", "", "G"},
    {"", "g", "+", "JH"},
    {"", "great", "", "G R EY T"},
    {"#", "gh", "", ""},
    {"", "g", "", "G"},
    // h
    {" ", "hav", "", "HH AE V"},
    {" ", "here", "", "HH IY R"},
    {" ", "hour", "", "AW ER"},
    {"", "how", "", "HH AW"},
    {"", "h", "#", "HH"},
    {"", "h", "", ""},
    // i
    {" ", "in", "", "IH N"},
    {" ", "i", " ", "AY"},
    {"", "in", "d", "AY N"},
    {"", "ier", "", "IY ER"},
    {"#:r", "ied", "", "IY D"},
    {"", "ied", " ", "AY D"},
    {"", "ien", "", "IY EH N"},
    {"", "ie", "t", "AY EH"},
    {" :", "i", "%", "AY"},
    {"", "i", "%", "IY"},
    {"", "ie", "", "IY"},
    {"", "i", " ", "IY"},
    {"", "i", "^+:#", "IH"},
    {"", "ir", "#", "AY R"},
    {"", "iz", "%", "AY Z"},
    {"", "is", "%", "AY Z"},
    {"", "i", "d%", "AY"},
    {"+^", "i", "^+", "IH"},
    {"", "i", "t%", "AY"},
    {"#:^", "i", "^+", "IH"},
    {"", "i", "^+", "AY"},
    {"", "ir", "", "ER"},
    {"", "igh", "", "AY"},
    {"", "ild", "", "AY L D"},
    {"", "ign", " ", "AY N"},
    {"", "ign", "^", "AY N"},
    {"", "ign", "%", "AY N"},
    {"", "ique", "", "IY K"},
    {"^", "i", "#", "IY"},
    {"", "i", "", "IH"},
    // j
    {"", "j", "", "JH"},
    // k
    {" ", "k", "n", ""},
    {"", "k", "", "K"},
    // l
    {"", "lo", "c#", "L OW"},
    {"l", "l", "", ""},
    {"#:^", "l", "%", "AX L"},
    {"", "lead", "", "L IY D"},
    {"", "l", "", "L"},
    // m
    {"", "mov", "", "M UW V"},
    {"", "mm", "", "M"},
    {"", "m", "", "M"},
    // n
    {"e", "ng", "+", "N JH"},
    {"", "ng", "r", "NG G"},
    {"", "ng", "#", "NG G"},
    {"", "ngl", "%", "NG G AX L"},
    {"", "ng", "", "NG"},
    {"", "nk", "", "NG K"},
    {" ", "now", " ", "N AW"},
    {"", "nn", "", "N"},
    {"", "n", "", "N"},
    // o
    {"", "of", " ", "AX V"},
    {"", "orough", "", "ER OW"},
    {"#:", "or", " ", "ER"},
    {"#:", "ors", " ", "ER Z"},
    {"", "or", "", "AO R"},
    {" ", "one", "", "W AH N"},
    {"", "ow", "", "OW"},
    {" ", "over", "", "OW V ER"},
    {"", "ov", "", "AH V"},
    {"", "o", "^%", "OW"},
    {"", "o", "^en", "OW"},
    {"", "o", "^i#", "OW"},
    {"", "ol", "d", "OW L"},
    {"", "ought", "", "AO T"},
    {"", "ough", "", "AH F"},
    {" ", "ou", "", "AW"},
    {"h", "ou", "s#", "AW"},
    {"", "ous", "", "AX S"},
    {"", "our", "", "AO R"},
    {"", "ould", "", "UH D"},
    {"^", "ou", "^l", "AH"},
    {"", "oup", "", "UW P"},
    {"", "ou", "", "AW"},
    {"", "oy", "", "OY"},
    {"", "oing", "", "OW IH NG"},
    {"", "oi", "", "OY"},
    {"", "oor", "", "AO R"},
    {"", "ook", "", "UH K"},
    {"", "ood", "", "UH D"},
    {"", "oo", "", "UW"},
    {"", "o", "e", "OW"},
    {"", "o", " ", "OW"},
    {"", "oa", "", "OW"},
    {" ", "only", "", "OW N L IY"},
    {" ", "once", "", "W AH N S"},
    {"c", "o", "n", "AA"},
    {"", "o", "ng", "AO"},
    {" :^", "o", "n", "AH"},
    {"i", "on", "", "AX N"},
    {"#:", "on", " ", "AX N"},
    {"#^", "on", "", "AX N"},
    {"", "o", "st ", "OW"},
    {"", "of", "^", "AO F"},
    {"", "other", "", "AH DH ER"},
    {"", "oss", " ", "AO S"},
    {"#:^", "om", "", "AH M"},
    {"^", "o", "^#", "OW"},
    {"", "o", "", "AA"},
    // p
    {"", "ph", "", "F"},
    {"", "peop", "", "P IY P"},
    {"", "pow", "", "P AW"},
    {"", "put", " ", "P UH T"},
    {"", "pp", "", "P"},
    {"", "p", "", "P"},
    // q
    {"", "quar", "", "K W AO R"},
    {"", "qu", "", "K W"},
    {"", "q", "", "K"},
    // r
    {" ", "re", "^#", "R IY"},
    {"", "rr", "", "R"},
    {"", "r", "", "R"},
    // s
    {"", "sh", "", "SH"},
    {"#", "sion", "", "ZH AX N"},
    {"", "some", "", "S AH M"},
    {"#", "sur", "#", "ZH ER"},
    {"", "sur", "#", "SH ER"},
    {"#", "su", "#", "ZH UW"},
    {"#", "ssu", "#", "SH UW"},
    {"#", "sed", " ", "Z D"},
    {"#", "s", "#", "Z"},
    {"", "said", "", "S EH D"},
    {"^", "sion", "", "SH AX N"},
    {"", "s", "s", ""},
    {".", "s", " ", "Z"},
    {"#:.e", "s", " ", "Z"},
    {"#:^#", "s", " ", "S"},
    {"u", "s", " ", "S"},
    {" :#", "s", " ", "Z"},
    {" ", "sch", "", "S K"},
    {"", "s", "c+", ""},
    {"#", "sm", "", "Z M"},
    {"", "s", "", "S"},
    // t
    {" ", "the", " ", "DH AX"},
    {"", "to", " ", "T UW"},
    {"", "that", " ", "DH AE T"},
    {" ", "this", " ", "DH IH S"},
    {" ", "they", "", "DH EY"},
    {" ", "there", "", "DH EH R"},
    {"", "ther", "", "DH ER"},
    {"", "their", "", "DH EH R"},
    {" ", "than", " ", "DH AE N"},
    {" ", "them", " ", "DH EH M"},
    {"", "these", " ", "DH IY Z"},
    {" ", "then", "", "DH EH N"},
    {"", "through", "", "TH R UW"},
    {"", "those", "", "DH OW Z"},
    {"", "though", " ", "DH OW"},
    {" ", "thus", "", "DH AH S"},
    {"", "th", "", "TH"},
    {"#:", "ted", " ", "T IH D"},
    {"s", "ti", "#n", "CH"},
    {"", "ti", "o", "SH"},
    {"", "ti", "a", "SH"},
    {"", "tien", "", "SH AX N"},
    {"", "tur", "#", "CH ER"},
    {"", "tu", "a", "CH UW"},
    {" ", "two", "", "T UW"},
    {"", "tch", "", "CH"},
    {"", "tt", "", "T"},
    {"", "t", "", "T"},
    // u
    {" ", "un", "i", "Y UW N"},
    {" ", "un", "", "AH N"},
    {" ", "upon", "", "AX P AO N"},
    {"@", "ur", "#", "UH R"},
    {"", "ur", "#", "Y UH R"},
    {"", "ur", "", "ER"},
    {"", "u", "^ ", "AH"},
    {"", "u", "^^", "AH"},
    {"", "uy", "", "AY"},
    {" g", "u", "#", ""},
    {"g", "u", "%", ""},
    {"g", "u", "#", "W"},
    {"#n", "u", "", "Y UW"},
    {"@", "u", "", "UW"},
    {"", "u", "", "Y UW"},
    // v
    {"", "view", "", "V Y UW"},
    {"", "v", "", "V"},
    // w
    {" ", "were", "", "W ER"},
    {"", "wa", "s", "W AA"},
    {"", "wa", "t", "W AA"},
    {"", "where", "", "W EH R"},
    {"", "what", "", "W AA T"},
    {"", "whol", "", "HH OW L"},
    {"", "who", "", "HH UW"},
    {"", "wh", "", "W"},
    {"", "war", "", "W AO R"},
    {"", "wor", "^", "W ER"},
    {"", "wr", "", "R"},
    {"", "w", "", "W"},
    // x
    {" ", "x", "", "Z"},
    {"", "x", "", "K S"},
    // y
    {"", "young", "", "Y AH NG"},
    {" ", "you", "", "Y UW"},
    {" ", "yes", "", "Y EH S"},
    {" ", "y", "", "Y"},
    {"#:^", "y", " ", "IY"},
    {"#:^", "y", "i", "IY"},
    {" :", "y", " ", "AY"},
    {" :", "y", "#", "AY"},
    {" :", "y", "^+:#", "IH"},
    {" :", "y", "^#", "AY"},
    {"", "y", "", "IH"},
    // z
    {"", "zz", "", "Z"},
    {"", "z", "", "Z"},
};

constexpr std::string_view vowel_phones[] = {"AA", "AE", "AH", "AO", "AW", "AX", "AY", "EH",
                                             "ER", "EY", "IH", "IY", "OW", "OY", "UH", "UW"};

bool is_vowel_phone(std::string_view phone) {
    return std::find(std::begin(vowel_phones), std::end(vowel_phones), phone) !=
           std::end(vowel_phones);
}

bool is_letter(char c) { return c >= 'a' && c <= 'z'; }
bool is_vowel_letter(char c) { return std::strchr("aeiouy", c) != nullptr && c != 0; }
bool is_consonant_letter(char c) { return is_letter(c) && !is_vowel_letter(c); }

// The padded word, with positions outside it reading as no character.
struct Padded {
    std::string s;
    char at(long i) const {
        return i < 0 || i >= static_cast<long>(s.size()) ? '\0' : s[static_cast<std::size_t>(i)];
    }
};

// One symbol of a context pattern at `pos`, moving by `step`; false when it
// does not fit. Symbols that only have meaning on one side are passed in
// with `literal` set on the other.
bool match_symbol(const Padded& w, char symbol, long& pos, long step) {
    const char c = w.at(pos);
    switch (symbol) {
        case ' ':
            if (is_letter(c)) return false;
            pos += step;
            return true;
        case '#':
            if (!is_vowel_letter(c)) return false;
            while (is_vowel_letter(w.at(pos))) pos += step;
            return true;
        case ':':
            while (is_consonant_letter(w.at(pos))) pos += step;
            return true;
        case '^':
            if (!is_consonant_letter(c)) return false;
            pos += step;
            return true;
        case '.':
            if (c == '\0' || std::strchr("bdvgjlmnrwz", c) == nullptr) return false;
            pos += step;
            return true;
        case '+':
            if (c == '\0' || std::strchr("eiy", c) == nullptr) return false;
            pos += step;
            return true;
        default:
            if (c != symbol) return false;
            pos += step;
            return true;
    }
}

bool matches_left(const Padded& w, std::string_view pattern, long pos) {
    for (auto it = pattern.rbegin(); it != pattern.rend(); ++it) {
        const char symbol = *it;
        if (symbol == '&' || symbol == '@') {
            const char* digraphs[] = {"ch", "sh", "th"};
            const std::size_t count = symbol == '&' ? 2 : 3;
            const char* letters = symbol == '&' ? "scgzxj" : "tsrdlznj";
            const char before = w.at(pos - 1), here = w.at(pos);
            bool two = false;
            for (std::size_t d = 0; d < count && is_letter(before); ++d) {
                const char* g = symbol == '@' ? (d == 0   ? "th"
                                                 : d == 1 ? "ch"
                                                          : "sh")
                                              : digraphs[d];
                two = two || (before == g[0] && here == g[1]);
            }
            if (two) {
                pos -= 2;
            } else if (here != '\0' && std::strchr(letters, here) != nullptr) {
                pos -= 1;
            } else {
                return false;
            }
            continue;
        }
        if (!match_symbol(w, symbol, pos, -1)) return false;
    }
    return true;
}

bool matches_right(const Padded& w, std::string_view pattern, long pos) {
    for (char symbol : pattern) {
        if (symbol == '%') {
            const std::string_view rest =
                pos < static_cast<long>(w.s.size())
                    ? std::string_view(w.s).substr(static_cast<std::size_t>(pos))
                    : std::string_view();
            bool found = false;
            for (std::string_view suffix : {"ing", "ely", "er", "es", "ed", "e"}) {
                if (rest.starts_with(suffix)) {
                    pos += static_cast<long>(suffix.size());
                    found = true;
                    break;
                }
            }
            if (!found) return false;
            continue;
        }
        if (!match_symbol(w, symbol, pos, 1)) return false;
    }
    return true;
}

std::string render(const std::vector<std::string>& phones, std::string_view plain, bool british) {
    long stressed = -1;
    std::vector<std::size_t> vowels;
    for (std::size_t i = 0; i < phones.size(); ++i) {
        if (is_vowel_phone(phones[i])) vowels.push_back(i);
    }
    if (!vowels.empty()) {
        stressed = static_cast<long>(vowels[0]);
        if (vowels.size() >= 2) {
            const std::string& first = phones[vowels[0]];
            bool prefixed = false;
            for (std::string_view p : {"be", "de", "re", "ex", "pre", "con", "com"}) {
                prefixed = prefixed || plain.starts_with(p);
            }
            if (first == "AX" ||
                ((first == "IH" || first == "EH") && prefixed && plain.size() > 5)) {
                stressed = static_cast<long>(vowels[1]);
            }
        }
    }
    struct Symbol {
        std::string_view phone, american, british;
    };
    static constexpr Symbol fixed[] = {
        {"AA", "\u0251", "\u0251\u02D0"},
        {"AE", "\u00E6", "a"},
        {"AO", "\u0254", "\u0254\u02D0"},
        {"AW", "W", "W"},
        {"AX", "\u0259", "\u0259"},
        {"AY", "I", "I"},
        {"EH", "\u025B", "\u025B"},
        {"EY", "A", "A"},
        {"IH", "\u026A", "\u026A"},
        {"OW", "O", "Q"},
        {"OY", "Y", "Y"},
        {"UH", "\u028A", "\u028A"},
        {"UW", "u", "u\u02D0"},
        {"B", "b", "b"},
        {"D", "d", "d"},
        {"F", "f", "f"},
        {"HH", "h", "h"},
        {"K", "k", "k"},
        {"L", "l", "l"},
        {"M", "m", "m"},
        {"N", "n", "n"},
        {"P", "p", "p"},
        {"S", "s", "s"},
        {"T", "t", "t"},
        {"V", "v", "v"},
        {"W", "w", "w"},
        {"Z", "z", "z"},
        {"CH", "\u02A7", "\u02A7"},
        {"DH", "\u00F0", "\u00F0"},
        {"G", "\u0261", "\u0261"},
        {"JH", "\u02A4", "\u02A4"},
        {"NG", "\u014B", "\u014B"},
        {"SH", "\u0283", "\u0283"},
        {"TH", "\u03B8", "\u03B8"},
        {"Y", "j", "j"},
        {"ZH", "\u0292", "\u0292"},
    };
    std::string out;
    for (std::size_t i = 0; i < phones.size(); ++i) {
        const std::string& phone = phones[i];
        const bool stress = static_cast<long>(i) == stressed;
        if (stress) out += "\u02C8";
        if (phone == "AH") {
            out += stress ? "\u028C" : "\u0259";
        } else if (phone == "ER") {
            out += british ? (stress ? "\u025C\u02D0" : "\u0259")
                           : (stress ? "\u025C\u0279" : "\u0259\u0279");
        } else if (phone == "IY") {
            out += british && stress ? "i\u02D0" : "i";
        } else if (phone == "R") {
            const bool next_vowel = i + 1 < phones.size() && is_vowel_phone(phones[i + 1]);
            const bool syllabic = i > 0 && !is_vowel_phone(phones[i - 1]) && !next_vowel;
            if (syllabic) {
                out += british ? "\u0259" : "\u0259\u0279";
            } else if (!british || next_vowel) {
                out += "\u0279";
            }
        } else {
            for (const auto& s : fixed) {
                if (s.phone == phone) {
                    out += british ? s.british : s.american;
                    break;
                }
            }
        }
    }
    return out;
}

}  // namespace

LetterToSound::LetterToSound() {
    for (const auto& text : letter_rules) {
        Rule rule{text.left, text.match, text.right, {}};
        std::string_view phones = text.phones;
        while (!phones.empty()) {
            const std::size_t space = phones.find(' ');
            const std::string_view piece = phones.substr(0, space);
            if (!piece.empty()) rule.phones.emplace_back(piece);
            if (space == std::string_view::npos) break;
            phones.remove_prefix(space + 1);
        }
        rules_[text.match[0] - 'a'].push_back(std::move(rule));
    }
}

Reading LetterToSound::phonemes(std::string_view word, bool british) const {
    std::string plain;
    for (char c : word) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (is_letter(c)) plain += c;
    }
    if (plain.empty()) return std::nullopt;
    const Padded w{" " + plain + " "};
    const long end = static_cast<long>(plain.size()) + 1;
    std::vector<std::string> phones;
    for (long i = 1; i < end;) {
        bool applied = false;
        for (const Rule& rule : rules_[w.at(i) - 'a']) {
            const long len = static_cast<long>(rule.match.size());
            if (i + len > static_cast<long>(w.s.size())) continue;
            if (w.s.compare(static_cast<std::size_t>(i), rule.match.size(), rule.match) != 0)
                continue;
            if (!matches_left(w, rule.left, i - 1) || !matches_right(w, rule.right, i + len))
                continue;
            phones.insert(phones.end(), rule.phones.begin(), rule.phones.end());
            i += len;
            applied = true;
            break;
        }
        if (!applied) ++i;
    }
    std::string out = render(phones, plain, british);
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace pemu::voice::g2p
