#pragma once

// Unicode facts the tree needs beyond UTF-8 itself, from ICU: full
// lower-casing and the White_Space property. Text is UTF-8; a byte sequence
// that is not UTF-8 stands for U+FFFD, as a text decoder would show it.

#include <string>
#include <string_view>

namespace pemu::proto::unicode {

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Letters and numbers: the Alphabetic property, or a decimal digit, letter
// number or other number.
bool is_alphanumeric(char32_t c);

// The Unicode Uppercase property.
bool is_uppercase(char32_t c);

// The full lower-case mapping of a whole text (root locale), so a character
// may grow into several (U+0130 gives "i" and a combining dot above) and a
// final sigma is mapped by its context.
std::string to_lower(std::string_view text);

// The full lower-case mapping of one character on its own, without context.
std::u32string lower_scalar(char32_t c);

// The full upper-case mapping of one character (U+00DF gives "SS"), as UTF-8.
std::string upper_scalar(char32_t c);

// The text without leading and trailing White_Space characters.
std::string_view trim(std::string_view text);

// True when nothing is left of the text after trimming.
inline bool is_blank(std::string_view text) { return trim(text).empty(); }

}  // namespace pemu::proto::unicode
