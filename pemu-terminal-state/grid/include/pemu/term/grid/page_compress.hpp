#pragma once
// Byte-oriented LZ codec for packed history pages.
//
// A block is the uncompressed length as an unsigned LEB128 number followed by
// LZ4-style sequences (token, literal-length extension, literals, 16-bit
// little-endian back reference, match-length extension); the last sequence
// carries literals only. The layout resembles the LZ4 block format but matches
// may end closer to the block's end than LZ4 allows, so these blocks must never
// be handed to an LZ4 decoder, nor produced by one.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace pemu::term::lz {

// Why a block failed to decode. The pages only ever decode their own output,
// but the bytes may have travelled through a cold store, so a damaged block is
// reported rather than trusted.
enum class LzError : std::uint8_t {
  truncated_header,     // the block ends inside its length header
  missing_body,         // no sequence follows the header
  truncated_extension,  // the block ends inside a length extension
  missing_literals,     // fewer literal bytes than the token announces
  missing_offset,       // a match offset is cut short
  bad_match,            // offset 0, or reaching back before the output
  bad_length,           // the decoded length differs from the header
};

// A short English description of the error.
std::string_view describe(LzError error);

struct Match {
  std::uint16_t offset;  // 1..65535: how far back the match starts
  std::size_t length;    // at least 4
};

// Appends one sequence: the literals, then the match when there is one (a
// sequence without a match ends the block).
void emit(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> literals,
          std::optional<Match> match);

// Clears `out` and writes the compressed block of `input` into it.
void compress_into(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out);

// Decodes a block into `out` (cleared first; its storage is reused). On error
// `out` holds whatever was decoded so far.
std::expected<void, LzError> decompress_into(std::span<const std::uint8_t> block,
                                             std::vector<std::uint8_t>& out);

// Decodes a block into a new buffer.
std::expected<std::vector<std::uint8_t>, LzError> decompress(
    std::span<const std::uint8_t> block);

}  // namespace pemu::term::lz
