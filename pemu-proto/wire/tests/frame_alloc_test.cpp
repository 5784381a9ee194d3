// The frame codec copies each payload once into its own allocation and
// reuses its receive buffer: checked with a counting allocator.

#include <gtest/gtest.h>

#include <vector>

#include "pemu/test/counting_allocator.hpp"
#include "pemu/wire/frames.hpp"

namespace pemu::proto {
namespace frame_alloc_test {
namespace {

using pemu::test::allocations;

TEST(FrameCodecAllocations, OnePerPayloadAndTheBufferReused) {
    // Output and grid frames of varying sizes, fed in 64 KiB reads.
    std::vector<std::uint8_t> stream;
    for (std::size_t i = 0; stream.size() < (4u << 20); ++i) {
        const std::size_t n = 1 + (i * 7919) % 9000;
        auto bytes = FrameCodec::encode(Frame{i % 3 ? frame_type::output : frame_type::grid,
                                              std::vector<std::uint8_t>(n, static_cast<std::uint8_t>(i))});
        ASSERT_TRUE(bytes);
        stream.insert(stream.end(), bytes->begin(), bytes->end());
    }
    FrameCodec codec;
    constexpr std::size_t read = 64 * 1024;
    std::size_t capacity = 0;
    std::size_t frames = 0;
    for (std::size_t at = 0, feeds = 0; at < stream.size(); at += read, ++feeds) {
        const std::size_t n = std::min(read, stream.size() - at);
        const long before = allocations;
        auto r = codec.feed(std::span<const std::uint8_t>(stream).subspan(at, n));
        const long used = allocations - before;
        ASSERT_TRUE(r);
        frames += r->size();
        // After warming up the buffer holds any tail without growing: the
        // result list and one allocation per payload are all there is.
        if (feeds >= 4) {
            EXPECT_EQ(used, static_cast<long>(r->size()) + (r->empty() ? 0 : 1)) << "feed " << feeds;
            EXPECT_EQ(codec.buffer_capacity(), capacity) << "feed " << feeds;
        }
        capacity = codec.buffer_capacity();
    }
    EXPECT_GT(frames, 500u);
    EXPECT_EQ(codec.pending(), 0u);
}

}  // namespace
}  // namespace frame_alloc_test
}  // namespace pemu::proto
