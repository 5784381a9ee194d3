#pragma once
// Number texts: the writer's shortest round-trip form and the plain form
// used inside error messages.

#include <cstddef>
#include <cstdint>
#include <string>

namespace pemu::json {

// Big enough for any text below.
inline constexpr std::size_t number_buffer_size = 32;

// The writer's form of a finite double: shortest digits that read back to
// the same value, "1500.0", "0.0001", "1e21", "1.5e-7", "-0.0".
// Returns the number of bytes written into `out`.
std::size_t format_f64(double value, char* out);

// The form of a double inside an error text: shortest digits, plain
// positional notation, ".0" when there is no fraction ("100000000000000000000.0").
std::string format_f64_plain(double value);

std::size_t format_u64(std::uint64_t value, char* out);
std::size_t format_i64(std::int64_t value, char* out);

}  // namespace pemu::json
