#pragma once

// Digit strings as English words: cardinals, ordinals, years, decimals.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pemu::voice::g2p::numbers {

using Words = std::vector<std::string>;

Words cardinal(std::uint64_t n);
Words ordinal(std::uint64_t n);
Words year(std::int64_t n);
Words decimal(std::string_view s);
bool is_currency(std::string_view s);
bool is_number(std::string_view word, bool is_head);
// Decimal value of a digit string; 0 when it is not one or does not fit.
std::uint64_t value(std::string_view digits);

}  // namespace pemu::voice::g2p::numbers
