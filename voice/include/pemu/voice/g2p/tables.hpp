#pragma once

// The constant tables the phoneme engine's steps share: phoneme classes,
// punctuation sets and tags, currencies, ordinal suffixes, symbol words and
// the speech model's phoneme vocabulary.

#include <string>
#include <string_view>
#include <utility>

namespace pemu::voice::g2p {

inline constexpr char32_t primary_stress = U'\u02C8';
inline constexpr char32_t secondary_stress = U'\u02CC';

bool is_stress_mark(char32_t c);
bool is_vowel(char32_t c);
bool is_consonant(char32_t c);
bool is_diphthong(char32_t c);
bool is_us_tau(char32_t c);
bool in_kokoro_vocabulary(char32_t c);
bool is_non_quote_punct_scalar(char32_t c);

// Character sets (one NFC character each).
bool is_punct(std::string_view ch);
bool is_non_quote_punct(std::string_view ch);
bool is_subtoken_junk(std::string_view ch);

bool is_punct_tag(std::string_view tag);
// The fixed phonemes of a punctuation tag, or null.
const char* punct_tag_phonemes(std::string_view tag);

struct Currency {
    std::string_view symbol;
    std::string_view unit;
    std::string_view subunit;
};
const Currency* currency(std::string_view symbol);

bool is_ordinal_suffix(std::string_view s);
// The word a symbol is read as, or null.
const char* symbol_word(std::string_view s);

}  // namespace pemu::voice::g2p
