/*
 * Tests the lz block compressor and decompressor from three sides: exact bytes, round trips and
 * damaged input. Seeded generators build the inputs, which go through the library and are compared
 * either with the source bytes, with hand-computed blocks, or with a second compressor written
 * here on top of the library's own emit. A small block walker exposes the match offsets where the
 * bytes alone would be hard to judge. Because matches are compared byte for byte, a change to the
 * hash, the skip rule or the tail limit must be made in the reference as well.
 */
#include "pemu/term/grid/page_compress.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace page_compress_test {

namespace lz = pemu::term::lz;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes compress(const Bytes& in) {
  Bytes out;
  lz::compress_into(in, out);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Values wrap at 256, so the bytes are all different only while n is at most 256.
Bytes distinct(std::size_t n, std::uint8_t first) {
  Bytes out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(first + i));
  return out;
}

struct Seq {
  std::size_t literals;
  std::size_t offset;  // 0 for the last sequence
  // Full match length, with the minimum of 4 that the token leaves out already added back.
  std::size_t length;
};

// Walks a well-formed block and lists its sequences.
std::vector<Seq> sequences(const Bytes& block) {
  // Skips the length header: each byte with the top bit set is followed by another, and the first
  // without it ends the header.
  std::size_t pos = 0;
  while (block.at(pos) & 0x80) ++pos;
  ++pos;
  // A nibble of 15 means more bytes follow, each added until one is not 255. A value of exactly 15
  // therefore still needs one extension byte of 0, and 285 + 15 = 300 is stored as 15, 255, 30.
  auto ext = [&](std::size_t v) {
    for (;;) {
      std::uint8_t b = block.at(pos++);
      v += b;
      if (b != 255) return v;
    }
  };
  std::vector<Seq> out;
  for (;;) {
    std::uint8_t token = block.at(pos++);
    std::size_t lit = token >> 4;
    if (lit == 15) lit = ext(lit);
    pos += lit;
    // Only the last sequence has no offset, and nothing marks it except that its literals end
    // exactly at the end of the block.
    if (pos == block.size()) {
      out.push_back({lit, 0, 0});
      return out;
    }
    // The offset is two bytes, low byte first, and comes before the match length extension, so the
    // extension can only be read after it.
    auto off = static_cast<std::size_t>(block.at(pos) | (block.at(pos + 1) << 8));
    pos += 2;
    std::size_t len = token & 15;
    if (len == 15) len = ext(len);
    out.push_back({lit, off, len + 4});
  }
}

// A failed ASSERT returns from this helper only; the calling test carries on with its next input.
void expect_round_trip(const Bytes& in) {
  Bytes block = compress(in);
  auto back = lz::decompress(block);
  ASSERT_TRUE(back.has_value()) << lz::describe(back.error());
  ASSERT_EQ(*back, in);
}

// The standard fixes the mt19937 sequence, so failures can be repeated from the seed. The text is
// cut to exactly the requested size, usually in the middle of a line.
Bytes log_lines(std::size_t bytes, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const char* levels[] = {"INFO", "WARN", "DEBUG", "ERROR"};
  const char* words[] = {"request", "worker", "cache", "miss", "flushed", "connection", "done"};
  std::string s;
  while (s.size() < bytes) {
    s += "2026-12-16T19:" + std::to_string(10 + rng() % 50) + ":" + std::to_string(10 + rng() % 50) +
         " " + levels[rng() % 4] + " " + words[rng() % 7] + "[" + std::to_string(rng() % 64) +
         "] " + words[rng() % 7] + " id=" + std::to_string(rng() % 100000) + " in " +
         std::to_string(rng() % 900) + " ms\n";
  }
  s.resize(bytes);
  return Bytes(s.begin(), s.end());
}

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// The compressor written plainly, one sequence at a time through `emit`:
// the production compressor must choose the same matches and write the same
// bytes.
Bytes reference_compress(const Bytes& input) {
  const std::size_t n = input.size();
  Bytes out;
  // Writes the length seven bits at a time, lowest first. For 300 that is 44 with the top bit set,
  // 0xAC, then 300 >> 7 = 2. Zero still writes one byte.
  for (std::uint64_t v = n;; v >>= 7) {
    out.push_back(static_cast<std::uint8_t>(v < 0x80 ? v : (v & 0x7F) | 0x80));
    if (v < 0x80) break;
  }
  const std::span<const std::uint8_t> all(input);
  // Must come before limit is computed, since n - 8 would wrap for n below 8. Ten bytes is the
  // shortest input with a position to probe: limit is 2 and p starts at 1.
  if (n < 10) {
    lz::emit(out, all, std::nullopt);
    return out;
  }
  auto load32 = [&](std::size_t at) {
    return std::uint32_t{input[at]} | std::uint32_t{input[at + 1]} << 8 |
           std::uint32_t{input[at + 2]} << 16 | std::uint32_t{input[at + 3]} << 24;
  };
  // Keeps the top 11 bits of the 32-bit product, giving 0 to 2047, which must agree with the table
  // size.
  auto slot_of = [](std::uint32_t v) { return (v * 0x9E3779B1u) >> 21; };
  // An unused slot reads as position 0, so the start of the input is a candidate without being
  // stored. That is why p begins at 1: a candidate always lies before p and the offset is never 0.
  std::vector<std::uint32_t> table(2048, 0);
  const std::size_t limit = n - 8;
  std::size_t p = 1, anchor = 0, attempts = 1;
  while (p < limit) {
    const std::uint32_t v = load32(p);
    std::size_t c = table[slot_of(v)];
    table[slot_of(v)] = static_cast<std::uint32_t>(p);
    // The four bytes must be compared because different values can share a slot and unused slots
    // point at 0.
    if (p - c > 65535 || load32(c) != v) {
      // The step grows as misses pile up: misses 1 to 7 advance by 1, 8 to 15 by 2, 16 to 23 by 3.
      // A match resets it.
      p += (attempts >> 3) + 1;
      ++attempts;
      continue;
    }
    // The first four bytes are already known to match, so end may pass limit by up to 3. At least
    // five bytes are still left for the final literals.
    std::size_t end = p + 4;
    while (end < limit && input[end] == input[c + (end - p)]) ++end;
    // Recovers bytes that skipping stepped over. It stops at anchor because earlier bytes are
    // already written, and moving p and c together leaves the offset unchanged.
    while (p > anchor && c > 0 && input[p - 1] == input[c - 1]) {
      --p;
      --c;
    }
    lz::emit(out, all.subspan(anchor, p - anchor),
             lz::Match{static_cast<std::uint16_t>(p - c), end - p});
    // Records one position inside the match so that later data can refer to it; the other
    // positions covered by the match are not entered.
    if (end - 2 < limit) table[slot_of(load32(end - 2))] = static_cast<std::uint32_t>(end - 2);
    anchor = p = end;
    attempts = 1;
  }
  lz::emit(out, all.subspan(anchor), std::nullopt);
  return out;
}

}  // namespace

TEST(PageCompress, BlocksMatchTheReferenceCompressor) {
  std::mt19937 rng(12);
  std::vector<Bytes> inputs;
  // The sizes sit on both sides of the ten-byte cutoff and go past the 65535-byte reach.
  for (std::size_t n : {0u, 1u, 9u, 10u, 11u, 15u, 16u, 30u, 300u, 4096u, 70000u, 140000u}) {
    inputs.push_back(random_bytes(n, static_cast<std::uint32_t>(n + 1)));
    inputs.push_back(log_lines(n, static_cast<std::uint32_t>(n + 2)));
    inputs.push_back(Bytes(n, 0));
  }
  // A repeat found late, after a long stretch without matches has made the
  // search skip ahead: the match then reaches back over many bytes, down to
  // the start of the input or to the previous match.
  for (std::size_t gap : {100u, 700u, 2000u, 5000u}) {
    for (std::size_t shift : {0u, 3u, 8u, 21u}) {
      const Bytes head = random_bytes(80, static_cast<std::uint32_t>(gap + shift));
      Bytes in = random_bytes(shift, 5);
      in.insert(in.end(), head.begin(), head.end());
      const Bytes filler = random_bytes(gap, static_cast<std::uint32_t>(gap));
      in.insert(in.end(), filler.begin(), filler.end());
      in.insert(in.end(), head.begin(), head.end());
      inputs.push_back(std::move(in));
    }
  }
  for (int round = 0; round < 200; ++round) {
    // Small alphabets and long literal stretches between repeats.
    Bytes in(rng() % 5000);
    const auto alphabet = static_cast<unsigned>(1 + rng() % (round % 3 == 0 ? 250 : 4));
    for (auto& b : in) b = static_cast<std::uint8_t>('a' + rng() % alphabet);
    inputs.push_back(std::move(in));
  }
  // One output list reused throughout, as the store reuses its scratch, so
  // blocks are written over longer and shorter earlier ones.
  Bytes out;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    lz::compress_into(inputs[k], out);
    // The index tells which group failed: 0 to 35 are the sized inputs, 36 to 51 the late repeats,
    // and 52 onward the random alphabets.
    ASSERT_EQ(out, reference_compress(inputs[k])) << "input " << k << ", " << inputs[k].size()
                                                  << " bytes";
  }
}

TEST(PageCompress, WorkedExamples) {
  EXPECT_EQ(compress({}), (Bytes{0x00, 0x00}));
  EXPECT_EQ(compress(distinct(8, 'a')), cat({{0x08, 0x80}, distinct(8, 'a')}));

  const Bytes three_hundred = random_bytes(300, 300);
  // Without any repeated group no match is possible, so the expected block is a single literal
  // run: 300 - 15 = 285, written as 0xFF and 0x1E.
  for (std::size_t i = 0; i + 4 <= 300; ++i)  // no four-byte group twice
    for (std::size_t j = i + 1; j + 4 <= 300; ++j)
      ASSERT_FALSE(std::equal(&three_hundred[i], &three_hundred[i] + 4, &three_hundred[j]));
  EXPECT_EQ(compress(three_hundred), cat({{0xAC, 0x02, 0xF0, 0xFF, 0x1E}, three_hundred}));

  Bytes zeros(1000, 0);
  Bytes block = compress(zeros);
  // One literal zero, then a match at offset 1 running from position 1 to the limit 992, so length
  // 991. 991 - 4 - 15 = 972 is three 255s and 0xCF (207), and the last 8 bytes are literals.
  EXPECT_EQ(block, cat({{0xE8, 0x07, 0x1F, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xCF, 0x80},
                        Bytes(8, 0)}));
  EXPECT_EQ(lz::decompress(block).value(), zeros);
  EXPECT_EQ(lz::decompress(Bytes{0x00, 0x00}).value(), Bytes{});
}

TEST(PageCompress, MatchLengthNibbleAndExtension) {
  // A block of k distinct bytes repeated once matches with length k.
  struct Case {
    std::size_t k;
    Bytes expected_match_bytes;  // offset and extension
    std::uint8_t token;
  };
  // The two lengths straddle the nibble limit: 19 - 4 = 15 needs an extension byte of 0, while 18
  // - 4 = 14 fits in the token. The literal count is above 15 in both cases, hence the k - 15
  // byte.
  for (const Case& tc : {Case{19, {19, 0, 0}, 0xFF}, Case{18, {18, 0}, 0xFE}}) {
    Bytes x = distinct(tc.k, 0x20);
    // Ten bytes keep the repeat clear of the limit eight bytes before the end, so the match can
    // run its full length.
    Bytes tail = distinct(10, 0x80);
    Bytes in = cat({x, x, tail});
    Bytes want = cat({{static_cast<std::uint8_t>(in.size()), tc.token,
                       static_cast<std::uint8_t>(tc.k - 15)},
                      x, tc.expected_match_bytes, {0xA0}, tail});
    EXPECT_EQ(compress(in), want) << "k=" << tc.k;
    expect_round_trip(in);
  }
}

TEST(PageCompress, MatchesReachBackAtMost65535Bytes) {
  const Bytes pattern = distinct(16, 0x41);
  for (std::size_t distance : {65535u, 65536u}) {
    Bytes in = cat({pattern, Bytes(distance - 16, 0), pattern, distinct(16, 0xC0)});
    Bytes block = compress(in);
    bool far = false;
    for (const Seq& s : sequences(block)) {
      EXPECT_LE(s.offset, 65535u);
      // The zeros between the patterns match at an offset of 2, so only a match to the first
      // pattern can exceed 1000.
      if (s.offset > 1000) far = true;
    }
    EXPECT_EQ(far, distance == 65535) << distance;
    expect_round_trip(in);
  }
}

TEST(PageCompress, RoundTripsRandomAndRealisticData) {
  std::mt19937 rng(11);
  for (std::size_t n : {1u, 9u, 10u, 11u, 12u, 17u, 100u, 4096u, 70000u, 200000u}) {
    // Names the size in failure messages, which otherwise point only into the shared helper.
    SCOPED_TRACE(n);
    expect_round_trip(random_bytes(n, static_cast<std::uint32_t>(n)));
    expect_round_trip(log_lines(n, static_cast<std::uint32_t>(n)));
    expect_round_trip(Bytes(n, 0x20));
  }
  // Small alphabets give many short, overlapping and back-extended matches.
  for (int round = 0; round < 300; ++round) {
    Bytes in(rng() % 3000);
    const unsigned alphabet = 1 + rng() % 4;
    for (auto& b : in) b = static_cast<std::uint8_t>('a' + rng() % alphabet);
    expect_round_trip(in);
  }
}

TEST(PageCompress, CompressesTextAndBoundsIncompressibleGrowth) {
  Bytes text = log_lines(64 * 1024, 5);
  EXPECT_LT(compress(text).size(), text.size() / 2);
  Bytes noise = random_bytes(64 * 1024, 6);
  // Stored as one literal run, 65536 bytes cost 3 header bytes, a token and 257 extension bytes,
  // 261 in all against an allowance of 273.
  EXPECT_LE(compress(noise).size(), noise.size() + noise.size() / 255 + 16);
}

TEST(PageCompress, DamagedBlocksAreErrors) {
  using E = lz::LzError;
  struct Case {
    const char* name;
    Bytes block;
    E error;
  };
  // Each block is meant to reach one particular check. In "long match", one literal plus the
  // minimum match of 4 makes 5 bytes where the header promises 4; in "short output", the block
  // ends after 1 of 2.
  const Case cases[] = {
      {"empty", {}, E::truncated_header},
      {"inside header", {0x80}, E::truncated_header},
      {"no body", {0x00}, E::missing_body},
      {"short literals", {0x05, 0x50, 'a', 'b'}, E::missing_literals},
      {"no literal extension", {0x01, 0xF0}, E::truncated_extension},
      {"open literal extension", {0x20, 0xF0, 0xFF}, E::truncated_extension},
      {"one offset byte", {0x05, 0x10, 'a', 0x01}, E::missing_offset},
      {"offset zero", {0x05, 0x10, 'a', 0x00, 0x00}, E::bad_match},
      {"offset before output", {0x05, 0x10, 'a', 0x02, 0x00}, E::bad_match},
      {"no match extension", {0x20, 0x1F, 'a', 0x01, 0x00}, E::truncated_extension},
      {"short output", {0x02, 0x10, 'a'}, E::bad_length},
      {"long literals", {0x01, 0x20, 'a', 'b'}, E::bad_length},
      {"long match", {0x04, 0x10, 'a', 0x01, 0x00, 0x00}, E::bad_length},
      {"header past 64 bits", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}, E::bad_length},
      {"header beyond any expansion", {0xFF, 0xFF, 0xFF, 0x7F, 0x00}, E::bad_length},
  };
  for (const Case& tc : cases) {
    auto r = lz::decompress(tc.block);
    ASSERT_FALSE(r.has_value()) << tc.name;
    EXPECT_EQ(r.error(), tc.error) << tc.name << ": " << lz::describe(r.error());
  }
  // Pins the exact message text, so rewording describe breaks these lines.
  EXPECT_EQ(lz::describe(E::bad_match), "internally encoded match");
  EXPECT_EQ(lz::describe(E::bad_length), "internally encoded length");
}

TEST(PageCompress, MutatedBlocksNeverReadOutOfBounds) {
  std::mt19937 rng(7);
  Bytes text = log_lines(3000, 9);
  const Bytes good = compress(text);
  Bytes out;
  int failures = 0;
  for (int round = 0; round < 20000; ++round) {
    // Every round starts again from the intact block, so damage does not build up.
    Bytes block = good;
    switch (rng() % 3) {
      case 0:
        // The new size is always below the old one, so at least one byte is lost and the block may
        // become empty.
        block.resize(rng() % block.size());
        break;
      case 1:
        for (int k = 1 + rng() % 4; k > 0; --k) block[rng() % block.size()] = static_cast<std::uint8_t>(rng());
        break;
      default:
        block.insert(block.begin() + static_cast<std::ptrdiff_t>(rng() % block.size()), static_cast<std::uint8_t>(rng()));
        break;
    }
    auto r = lz::decompress_into(block, out);
    if (!r) ++failures;
    else EXPECT_EQ(out.size(), text.size());  // a block that decodes keeps its promised length
  }
  // Only some failures are required, since a changed literal, or a byte overwritten with its own
  // value, still decodes.
  EXPECT_GT(failures, 0);
}

}  // namespace page_compress_test
