#pragma once
// Byte members of the read answers (cell payloads, image data, diff patches)
// travel as one JSON string holding their standard Base64 form: the RFC 4648
// alphabet, "=" padding to a multiple of four characters, no line breaks.
//
// Decoding tolerates nothing outside that form (no whitespace, no missing
// padding) but ignores the unused bits of the last character before the
// padding. It is not the emulator's clipboard decoder, which refuses them.
//
// A record names the codec for such a member:
//   .field("patch", &SessionReadDiffResult::patch, base64_bytes::codec())

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/json/error.hpp"
#include "pemu/json/value.hpp"
#include "pemu/record/codec.hpp"

namespace pemu::json {
class Writer;
}

namespace pemu::proto::base64_bytes {

using Bytes = std::vector<std::uint8_t>;

// The three refusals of decode(), the first one met in this order.
inline constexpr std::string_view bad_length = "base64 length must be a multiple of four";
inline constexpr std::string_view bad_character = "invalid base64 character";
inline constexpr std::string_view bad_padding = "invalid base64 padding";

// 4 × ceil(n / 3).
constexpr std::size_t encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }
// The most bytes a text of this length can decode to.
constexpr std::size_t decoded_capacity(std::size_t text_size) { return text_size / 4 * 3; }

// Writes the encoded_size(bytes.size()) characters of the Base64 form to
// `out`; returns how many.
std::size_t encode_into(std::span<const std::uint8_t> bytes, char* out);
std::string encode(std::span<const std::uint8_t> bytes);

// Decodes `text` into `out` (room for decoded_capacity(text.size()) bytes);
// returns how many bytes, or one of the three texts above. On failure the
// bytes in `out` are meaningless.
std::expected<std::size_t, std::string_view> decode_into(std::string_view text, std::uint8_t* out);
std::expected<Bytes, std::string_view> decode(std::string_view text);

// The JSON string of the bytes, to each kind of writer: an in-memory value,
// compact JSON text, and any json::Writer.
json::Value serialize(std::span<const std::uint8_t> bytes);
std::string serialize_text(std::span<const std::uint8_t> bytes);
void serialize(json::Writer& w, std::span<const std::uint8_t> bytes);

// One JSON string, decoded. Anything but a string is "invalid type: …,
// expected a string"; a string that does not decode fails with the decoder's
// text (from JSON text, positioned at the string's closing quote).
std::expected<Bytes, json::Error> deserialize(const json::Value& v);
std::expected<Bytes, json::Error> deserialize_text(std::string_view json_text);

// The member codec of a Bytes member.
const record::Codec& codec();

}  // namespace pemu::proto::base64_bytes
