#pragma once

// The Unicode pieces the phoneme engine needs: characters (grapheme
// clusters), scalars, case mapping, letter and number tests, normal forms.
// Everything is UTF-8 in and out; comparisons happen on NFC text, so
// canonically equivalent spellings compare equal.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pemu::voice::g2p {

// The user-perceived characters of `s`, in order.
std::vector<std::string> characters(std::string_view s);
std::size_t character_count(std::string_view s);
// `s` without its last `n` characters (the empty string when it has fewer).
std::string drop_last(std::string_view s, std::size_t n);

std::u32string scalars(std::string_view s);
std::string utf8(std::u32string_view s);
std::string utf8(char32_t c);

// Full, locale-independent case mappings.
std::string lower(std::string_view s);
std::string upper(std::string_view s);
// First character upper-cased, the rest lower-cased.
std::string capitalize(std::string_view s);

std::string nfc(std::string_view s);
std::string nfkc(std::string_view s);
// Letters keep their case; combining marks go.
std::string strip_diacritics(std::string_view s);

// Tests on a character (its first scalar).
bool is_letter(std::string_view ch);
bool is_upper(std::string_view ch);
bool is_lower(std::string_view ch);
bool is_numeric(std::string_view ch);  // any Unicode numeric type
bool is_ascii_digit(std::string_view ch);
// Not empty, and every character a letter.
bool is_alpha(std::string_view s);
bool all_ascii_digits(std::string_view s);

// A scalar's whole-number value, when it has one.
std::optional<long long> whole_number_value(char32_t c);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::string replace_all(std::string s, std::string_view from, std::string_view to);

}  // namespace pemu::voice::g2p
