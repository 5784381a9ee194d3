#include "pemu/term/grid/page_compress.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace pemu::term::lz {
namespace {

constexpr std::size_t kMinMatch = 4;
constexpr std::size_t kTableSize = 2048;  // eleven hash bits
constexpr std::size_t kMaxOffset = 65535;
// A length extension byte adds at most 255 output bytes, so no valid block
// expands by more than this factor; a header claiming more is damaged.
constexpr std::uint64_t kMaxExpansion = 255;

std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;  // little-endian host
}

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Where the match that continues at q (copying from r < q) stops: bytes are
// compared eight at a time, then singly, and never at or past `limit`.
std::size_t match_end(const std::uint8_t* in, std::size_t q, std::size_t r, std::size_t limit) {
  while (q + 8 <= limit) {
    const std::uint64_t diff = load64(in + q) ^ load64(in + r);
    if (diff != 0) return q + static_cast<std::size_t>(__builtin_ctzll(diff)) / 8;
    q += 8;
    r += 8;
  }
  while (q < limit && in[q] == in[r]) {
    ++q;
    ++r;
  }
  return q;
}

std::uint32_t slot_of(std::uint32_t v) { return (v * 2654435761U) >> 21; }

void put_extension(std::vector<std::uint8_t>& out, std::size_t n) {
  while (n >= 255) {
    out.push_back(255);
    n -= 255;
  }
  out.push_back(static_cast<std::uint8_t>(n));
}

// Reads a length extension (bytes added to the nibble's 15 or 19 until one is
// below 255).
bool read_extension(std::span<const std::uint8_t> block, std::size_t& pos, std::size_t& value) {
  for (;;) {
    if (pos >= block.size()) return false;
    std::uint8_t b = block[pos++];
    value += b;
    if (b != 255) return true;
  }
}

}  // namespace

std::string_view describe(LzError error) {
  switch (error) {
    case LzError::truncated_header:
      return "compressed block ends inside its length header";
    case LzError::missing_body:
      return "compressed block has no body";
    case LzError::truncated_extension:
      return "compressed block ends inside a length extension";
    case LzError::missing_literals:
      return "compressed block ends inside its literals";
    case LzError::missing_offset:
      return "compressed block ends inside a match offset";
    case LzError::bad_match:
      return "internally encoded match";
    case LzError::bad_length:
      return "internally encoded length";
  }
  return "compressed block is damaged";
}

void emit(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> literals,
          std::optional<Match> match) {
  const std::size_t lit = literals.size();
  std::uint8_t token = static_cast<std::uint8_t>(std::min<std::size_t>(lit, 15) << 4);
  if (match) token |= static_cast<std::uint8_t>(std::min<std::size_t>(match->length - kMinMatch, 15));
  out.push_back(token);
  if (lit >= 15) put_extension(out, lit - 15);
  out.insert(out.end(), literals.begin(), literals.end());
  if (match) {
    out.push_back(static_cast<std::uint8_t>(match->offset & 0xFF));
    out.push_back(static_cast<std::uint8_t>(match->offset >> 8));
    if (match->length >= 19) put_extension(out, match->length - 19);
  }
}

namespace {

// Writes sequences through a raw pointer into room reserved once for the
// whole block (see `compress_into`).
struct SequenceWriter {
  std::uint8_t* o;
  const std::uint8_t* in_end;  // literals are never read beyond the input

  void extension(std::size_t n) {
    for (; n >= 255; n -= 255) *o++ = 255;
    *o++ = static_cast<std::uint8_t>(n);
  }
  // The extension of a length n whose nibble is full from `full` on; nothing
  // below that. Lengths around the nibble's limit come and go at random, so
  // the common one-byte case stores its byte either way and only counts it
  // when it belongs to the block (a byte not counted is overwritten next,
  // within the block's bound).
  void extension_from(std::size_t n, std::size_t full) {
    if (n < full + 255) {
      *o = static_cast<std::uint8_t>(n - full);
      o += n >= full ? 1 : 0;
    } else {
      extension(n - full);
    }
  }
  // Token, literal-length extension and literals of one sequence; the match
  // nibble is added to the token by `match`.
  std::uint8_t* literals(const std::uint8_t* lit, std::size_t n) {
    std::uint8_t* token = o++;
    *token = static_cast<std::uint8_t>(std::min<std::size_t>(n, 15) << 4);
    extension_from(n, 15);
    if (static_cast<std::size_t>(in_end - lit) >= n + 16) {
      // Literals are copied sixteen bytes at a time, which is cheaper than
      // a copy of any length; the bytes beyond them are overwritten next
      // and the room for them is part of the block's bound.
      for (std::size_t k = 0; k < n; k += 16) std::memcpy(o + k, lit + k, 16);
    } else if (n > 0) {  // an empty input has no data pointer
      std::memcpy(o, lit, n);
    }
    o += n;
    return token;
  }
  void match(std::uint8_t* token, std::size_t offset, std::size_t length) {
    *token |= static_cast<std::uint8_t>(std::min<std::size_t>(length - kMinMatch, 15));
    *o++ = static_cast<std::uint8_t>(offset & 0xFF);
    *o++ = static_cast<std::uint8_t>(offset >> 8);
    extension_from(length, 19);
  }
};

// Room for a block of n input bytes: the header, and per sequence a token
// and a literal extension that its literals and match pay for but for one
// byte in 255 and the last sequence's two bytes; and 16 bytes over which a
// literal copy in whole sixteen-byte steps may run.
std::size_t block_bound(std::size_t n) { return 10 + n + n / 255 + 2 + 16 + 16; }

// The sequences of an input of at least 10 bytes but its last literals;
// returns where those start. `kFar`: whether a candidate may lie further
// back than an offset reaches.
template <bool kFar>
[[gnu::always_inline]] inline std::size_t write_sequences(const std::uint8_t* in, std::size_t n,
                                                          SequenceWriter& w) {
  std::array<std::uint32_t, kTableSize> table{};
  const std::size_t limit = n - 8;
  std::size_t p = 1;
  std::size_t anchor = 0;
  std::size_t attempts = 1;

  while (p < limit) {
    const std::uint32_t v = load32(in + p);
    const std::uint32_t slot = slot_of(v);
    std::size_t c = table[slot];
    table[slot] = static_cast<std::uint32_t>(p);
    if ((kFar && p - c > kMaxOffset) || load32(in + c) != v) {
      // Skip faster the longer nothing matches, so incompressible data costs
      // little.
      p += (attempts >> 3) + 1;
      ++attempts;
      continue;
    }

    const std::size_t end = match_end(in, p + kMinMatch, c + kMinMatch, limit);

    while (p > anchor && c > 0 && in[p - 1] == in[c - 1]) {
      --p;
      --c;
    }
    std::uint8_t* token = w.literals(in + anchor, p - anchor);
    w.match(token, p - c, end - p);

    if (end - 2 < limit) table[slot_of(load32(in + end - 2))] = static_cast<std::uint32_t>(end - 2);
    anchor = end;
    p = end;
    attempts = 1;
  }
  return anchor;
}

}  // namespace

void compress_into(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out) {
  const std::size_t n = input.size();
  // The block is written through a pointer into room for the largest block
  // this input can give, then trimmed; the output's storage is reused.
  const std::size_t bound = block_bound(n);
  if (out.size() < bound) out.resize(bound);
  std::uint8_t* const base = out.data();
  std::uint8_t* o = base;
  for (std::uint64_t v = n; ; v >>= 7) {
    if (v < 0x80) {
      *o++ = static_cast<std::uint8_t>(v);
      break;
    }
    *o++ = static_cast<std::uint8_t>(v | 0x80);
  }
  SequenceWriter w{o, input.data() + n};
  const std::uint8_t* in = input.data();
  if (n < 10) {
    w.literals(in, n);
    out.resize(static_cast<std::size_t>(w.o - base));
    return;
  }

  // Only an input longer than the furthest offset has candidates too far
  // back; a page's bytes rarely are, and their search then skips the test.
  const std::size_t anchor = n > kMaxOffset ? write_sequences<true>(in, n, w)
                                            : write_sequences<false>(in, n, w);
  w.literals(in + anchor, n - anchor);
  out.resize(static_cast<std::size_t>(w.o - base));
}

std::expected<void, LzError> decompress_into(std::span<const std::uint8_t> block,
                                             std::vector<std::uint8_t>& out) {
  out.clear();
  std::size_t pos = 0;
  std::uint64_t expected_len = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (shift > 63) return std::unexpected(LzError::bad_length);
    if (pos >= block.size()) return std::unexpected(LzError::truncated_header);
    const std::uint8_t b = block[pos++];
    const std::uint64_t bits = b & 0x7F;
    if (shift > 0 && (bits >> (64 - shift)) != 0) return std::unexpected(LzError::bad_length);
    expected_len |= bits << shift;
    if ((b & 0x80) == 0) break;
  }
  if (pos >= block.size()) return std::unexpected(LzError::missing_body);
  if (expected_len > kMaxExpansion * block.size()) return std::unexpected(LzError::bad_length);
  const auto want = static_cast<std::size_t>(expected_len);
  out.reserve(want);

  for (;;) {
    if (pos >= block.size()) return std::unexpected(LzError::missing_body);
    const std::uint8_t token = block[pos++];
    std::size_t lit = token >> 4;
    if (lit == 15 && !read_extension(block, pos, lit))
      return std::unexpected(LzError::truncated_extension);
    if (lit > block.size() - pos) return std::unexpected(LzError::missing_literals);
    if (lit > want - out.size()) return std::unexpected(LzError::bad_length);
    out.insert(out.end(), block.begin() + static_cast<std::ptrdiff_t>(pos),
               block.begin() + static_cast<std::ptrdiff_t>(pos + lit));
    pos += lit;

    if (pos == block.size()) {
      if (out.size() != want) return std::unexpected(LzError::bad_length);
      return {};
    }
    if (block.size() - pos < 2) return std::unexpected(LzError::missing_offset);
    const std::size_t offset = block[pos] | (static_cast<std::size_t>(block[pos + 1]) << 8);
    pos += 2;
    std::size_t len = token & 0x0F;
    if (len == 15 && !read_extension(block, pos, len))
      return std::unexpected(LzError::truncated_extension);
    len += kMinMatch;
    if (offset == 0 || offset > out.size()) return std::unexpected(LzError::bad_match);
    if (len > want - out.size()) return std::unexpected(LzError::bad_length);

    const std::size_t from = out.size() - offset;
    if (offset >= len) {
      out.resize(out.size() + len);
      std::memcpy(out.data() + from + offset, out.data() + from, len);
    } else {
      // Overlapping: each byte may be one this copy just wrote, which repeats
      // the last `offset` bytes.
      for (std::size_t i = 0; i < len; ++i) out.push_back(out[from + i]);
    }
  }
}

std::expected<std::vector<std::uint8_t>, LzError> decompress(
    std::span<const std::uint8_t> block) {
  std::vector<std::uint8_t> out;
  if (auto r = decompress_into(block, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace pemu::term::lz
