// Decoding arbitrary bytes must fail cleanly; compressing them must round-trip.
#include "pemu/term/grid/page_compress.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

// The same bytes serve first as a would-be compressed block, then as plain data.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace lz = pemu::term::lz;
  std::span<const std::uint8_t> input(data, size);
  std::vector<std::uint8_t> out;
  (void)lz::decompress_into(input, out);

  std::vector<std::uint8_t> block;
  lz::compress_into(input, block);
  std::vector<std::uint8_t> back;
  // Size is compared before std::equal, which reads back.size() bytes from data and would overrun
  // it if back were longer.
  if (!lz::decompress_into(block, back) || back.size() != size ||
      !std::equal(back.begin(), back.end(), data))
    std::abort();
  return 0;
}
