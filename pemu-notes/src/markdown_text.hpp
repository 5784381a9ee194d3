#pragma once

// Character classes and trimming shared by the reader and the writer: the
// Unicode White_Space property, letters and digits by Unicode rules.

#include <cstddef>
#include <optional>
#include <string_view>

namespace pemu::notes::text {

bool is_space(char32_t c);
bool is_alnum(char32_t c);

// The character that starts at `pos`, and the one that ends just before it.
std::optional<char32_t> char_at(std::string_view s, std::size_t pos);
std::optional<char32_t> char_before(std::string_view s, std::size_t pos);

// Bytes of the character (or ill-formed part) at `pos`, at least 1.
std::size_t char_len(std::string_view s, std::size_t pos);

std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);
bool is_blank(std::string_view s);

// Unicode scalar values in the text.
std::size_t char_count(std::string_view s);
// The first `n` characters.
std::string_view first_chars(std::string_view s, std::size_t n);

}  // namespace pemu::notes::text
