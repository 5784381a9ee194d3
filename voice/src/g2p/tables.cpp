// The phoneme engine's constant tables.

#include "pemu/voice/g2p/tables.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace pemu::voice::g2p {
namespace {

// Holds the fixed sets and small tables that the phoneme code consults, with one lookup function
// for each. Sets of single scalars are strings searched by character, sets of longer symbols are
// arrays compared whole, and the row tables are scanned from the top. Lookups that return a
// pointer give nullptr for an unknown key, and callers use that as a test.
bool in(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }

template <std::size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view s) {
    return std::find(set.begin(), set.end(), s) != set.end();
}

constexpr std::u32string_view vowels =
    U"AIOQWYaiu\u00E6\u0251\u0252\u0254\u0259\u025B\u025C\u026A\u028A\u028C\u1D7B";
// The last-but-one characters, U+02A4 and U+02A7, are also listed as diphthongs, so they count
// double in stress_weight while token_context treats them as consonants.
constexpr std::u32string_view consonants =
    U"bdfhjklmnpstvwz\u00F0\u014B\u0261\u0279\u027E\u0283\u0292\u02A4\u02A7\u03B8";
constexpr std::u32string_view diphthongs = U"AIOQWY\u02A4\u02A7";
constexpr std::u32string_view us_taus = U"AIOWYiu\u00E6\u0251\u0259\u025B\u026A\u0279\u028A\u028C";
// The same eight marks open the puncts array below; the two must be changed together.
constexpr std::u32string_view non_quote_punct_scalars = U";:,.!?\u2014\u2026";
// Anything outside this set is dropped from the final string by phonemes, so a new phoneme has to
// be added here to be heard.
constexpr std::u32string_view kokoro_vocabulary =
    U"$;:,.!?\u2014\u2026\"()\u201C\u201D \u0303\u02A3\u02A5\u02A6\u02A8\u1D5D\uAB67AIOQSTWY\u1D4A"
    U"abcdefhijklmnopqrstuvwxyz"
    U"\u0251\u0250\u0252\u00E6\u03B2\u0254\u0255\u00E7\u0256\u00F0\u02A4\u0259\u025A\u025B\u025C"
    U"\u025F\u0261\u0265\u0268\u026A\u029D\u026F\u0270\u014B\u0273\u0272\u0274\u00F8\u0278\u03B8"
    U"\u0153\u0279\u027E\u027B\u0281\u027D\u0282\u0283\u0288\u02A7\u028A\u028B\u028C\u0263\u0264"
    U"\u03C7\u028E\u0292\u0294\u02C8\u02CC\u02D0\u02B0\u02B2\u2193\u2192\u2197\u2198\u1D7B";

// Order matters: the eight marks that are not quotes come first, and is_non_quote_punct searches
// only those.
constexpr std::array<std::string_view, 11> puncts = {
    ";", ":", ",", ".", "!", "?", "\u2014", "\u2026", "\"", "\u201C", "\u201D"};
// Comma and full stop are also in puncts, so callers have to choose which test runs first.
constexpr std::array<std::string_view, 8> subtoken_junks = {"'", ",",      "-",      ".",
                                                            "_", "\u2018", "\u2019", "/"};
constexpr std::array<std::string_view, 11> punct_tags = {".",  ",", "-LRB-", "-RRB-", "``", "\"\"",
                                                         "''", ":", "$",     "#",     "NFP"};

struct TagPhonemes {
    std::string_view tag;
    const char* phonemes;
};
// The other punctuation tags have no row; for them retokenize keeps the marks found in the text.
constexpr TagPhonemes punct_tag_phoneme_table[] = {
    {"-LRB-", "("}, {"-RRB-", ")"}, {"``", "\u201C"}, {"\"\"", "\u201D"}, {"''", "\u201D"}};

// Units are singular except "pence". get_number checks for that word by name and adds an s to the
// others, so another plural entry would need the same care.
constexpr Currency currencies[] = {
    {"$", "dollar", "cent"}, {"\u00A3", "pound", "pence"}, {"\u20AC", "euro", "cent"}};

constexpr std::array<std::string_view, 4> ordinal_suffixes = {"st", "nd", "rd", "th"};

struct SymbolWord {
    std::string_view symbol;
    const char* word;
};
constexpr SymbolWord symbols[] = {{"%", "percent"}, {"&", "and"}, {"+", "plus"}, {"@", "at"}};

}  // namespace

bool is_stress_mark(char32_t c) { return c == primary_stress || c == secondary_stress; }
bool is_vowel(char32_t c) { return in(vowels, c); }
bool is_consonant(char32_t c) { return in(consonants, c); }
bool is_diphthong(char32_t c) { return in(diphthongs, c); }
bool is_us_tau(char32_t c) { return in(us_taus, c); }
bool in_kokoro_vocabulary(char32_t c) { return in(kokoro_vocabulary, c); }
bool is_non_quote_punct_scalar(char32_t c) { return in(non_quote_punct_scalars, c); }

bool is_punct(std::string_view ch) { return in(puncts, ch); }
bool is_non_quote_punct(std::string_view ch) {
    // The 8 is the number of non-quote marks at the front of puncts and must follow any change
    // there.
    return std::find(puncts.begin(), puncts.begin() + 8, ch) != puncts.begin() + 8;
}
bool is_subtoken_junk(std::string_view ch) { return in(subtoken_junks, ch); }

bool is_punct_tag(std::string_view tag) { return in(punct_tags, tag); }
const char* punct_tag_phonemes(std::string_view tag) {
    for (const auto& row : punct_tag_phoneme_table) {
        if (row.tag == tag) return row.phonemes;
    }
    return nullptr;
}

// The pointer refers to a constant table and stays valid for the whole run. nullptr means the
// symbol is unknown, and get_number then reads the number without a unit.
const Currency* currency(std::string_view symbol) {
    for (const auto& row : currencies) {
        if (row.symbol == symbol) return &row;
    }
    return nullptr;
}

bool is_ordinal_suffix(std::string_view s) { return in(ordinal_suffixes, s); }

const char* symbol_word(std::string_view s) {
    for (const auto& row : symbols) {
        if (row.symbol == s) return row.word;
    }
    return nullptr;
}

}  // namespace pemu::voice::g2p
