// One output subscriber's frame queue: who starts a writer, how chunks merge
// into frames, and when a full queue reports a stalled reader rather than a
// busy one.

#include "pemu/engine/holder/frame_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using pemu::engine::FrameQueue;
using pemu::engine::max_output_frame;
using pemu::engine::OutputFrame;
using Offer = FrameQueue::Offer;
using namespace std::chrono_literals;

TEST(HolderFrameQueue, TheFirstOfferAfterAParkedWriterStartsOneAndContiguousChunksMerge) {
    FrameQueue queue(1 << 20);
    EXPECT_EQ(queue.offer(0, "ab", 0ms), Offer::wake_writer);
    EXPECT_EQ(queue.offer(2, "cd", 0ms), Offer::queued);
    // Not contiguous: a frame of its own.
    EXPECT_EQ(queue.offer(10, "x", 0ms), Offer::queued);
    // Merging stops at the largest frame.
    const std::string big(max_output_frame - 1, 'b');
    EXPECT_EQ(queue.offer(11, big, 0ms), Offer::queued);
    EXPECT_EQ(queue.offer(11 + big.size(), "yz", 0ms), Offer::queued);

    const std::vector<std::pair<std::uint64_t, std::size_t>> expected = {
        {0, 4}, {10, max_output_frame}, {10 + max_output_frame, 2}};
    for (const auto& [offset, size] : expected) {
        auto frame = queue.try_pop();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->offset, offset);
        EXPECT_EQ(frame->bytes.size(), size);
    }
    EXPECT_FALSE(queue.try_pop());

    // Parking needs an empty, open queue; the next offer wakes a writer again.
    EXPECT_TRUE(queue.park_writer());
    EXPECT_EQ(queue.offer(100, "n", 0ms), Offer::wake_writer);
    EXPECT_FALSE(queue.park_writer());
    // A close tells whether a writer was parked, so exactly one side ends the link.
    EXPECT_FALSE(queue.close());
    EXPECT_EQ(queue.offer(101, "o", 0ms), Offer::closed);
    OutputFrame out;
    EXPECT_EQ(queue.pop_within(0ms, out), FrameQueue::Pop::frame);
    EXPECT_EQ(queue.pop_within(0ms, out), FrameQueue::Pop::closed);

    FrameQueue parked(16);
    EXPECT_TRUE(parked.close());
}

TEST(HolderFrameQueue, AFullQueueIsStalledOnlyWithoutProgress) {
    FrameQueue queue(4);
    EXPECT_EQ(queue.offer(0, "abcd", 0ms), Offer::wake_writer);
    // Nobody reads and nothing moves: stalled after the wait.
    EXPECT_EQ(queue.offer(4, "e", 50ms), Offer::stalled);

    // A writer replaying from the log shows progress: the offer keeps waiting
    // past its wait until there is room.
    auto busy = std::async(std::launch::async, [&] {
        const auto until = std::chrono::steady_clock::now() + 1s;
        while (std::chrono::steady_clock::now() < until) {
            queue.note_progress();
            std::this_thread::sleep_for(1ms);
        }
        return queue.try_pop();
    });
    // Several waits pass before the room comes.
    EXPECT_EQ(queue.offer(4, "e", 200ms), Offer::queued);
    auto popped = busy.get();
    ASSERT_TRUE(popped);
    EXPECT_EQ(popped->bytes, "abcd");

    // Room made by a reader lets a waiting offer in; a close ends the wait.
    EXPECT_EQ(queue.offer(5, "fgh", 0ms), Offer::queued);
    auto reader = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(20ms);
        return queue.try_pop();
    });
    EXPECT_EQ(queue.offer(8, "i", 10s), Offer::queued);
    ASSERT_TRUE(reader.get());
    EXPECT_EQ(queue.offer(9, "jkl", 0ms), Offer::queued);
    auto closer = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(20ms);
        queue.close();
    });
    EXPECT_EQ(queue.offer(12, "m", 10s), Offer::closed);
    closer.get();
}

}  // namespace

namespace {

// A lone chunk is written by the offering thread only while no writer is at
// work; otherwise, or when the socket takes nothing, it queues as usual.
TEST(HolderFrameQueue, ALoneChunkGoesOutOnTheOfferingThreadOnlyWhileNoWriterWorks) {
    using Sent = FrameQueue::Sent;
    std::vector<std::pair<std::uint64_t, std::string>> sent;
    Sent answer = Sent::all;
    const auto send = [&](std::uint64_t at, std::string_view bytes) {
        if (answer == Sent::all) sent.emplace_back(at, std::string(bytes));
        return answer;
    };

    FrameQueue queue(1 << 20);
    // Parked writer: sent here, and the writer stays parked.
    EXPECT_EQ(queue.offer_or_send(0, "a", 0ms, send), Offer::sent);
    EXPECT_TRUE(queue.writer_parked());
    // Larger than a lone chunk: queued, and a writer is wanted.
    const std::string big(FrameQueue::lone_bytes + 1, 'b');
    EXPECT_EQ(queue.offer_or_send(1, big, 0ms, send), Offer::wake_writer);
    // Frames are waiting: a small chunk queues behind them, in order.
    EXPECT_EQ(queue.offer_or_send(1 + big.size(), "c", 0ms, send), Offer::queued);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (std::pair<std::uint64_t, std::string>{0, "a"}));
    OutputFrame out;
    ASSERT_EQ(queue.pop_within(0ms, out), FrameQueue::Pop::frame);
    EXPECT_EQ(out.bytes.size(), big.size() + 1);

    // A writer waiting for frames takes none: the chunk was sent here.
    auto waiting = std::async(std::launch::async, [&] { return queue.pop_within(2s, out); });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(queue.offer_or_send(2 + big.size(), "d", 0ms, send), Offer::sent);
    // A full socket: the waiting writer gets it instead.
    answer = Sent::none;
    EXPECT_EQ(queue.offer_or_send(3 + big.size(), "e", 0ms, send), Offer::queued);
    EXPECT_EQ(waiting.get(), FrameQueue::Pop::frame);
    EXPECT_EQ(out.offset, 3 + big.size());
    EXPECT_EQ(out.bytes, "e");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].second, "d");

    // A failed send closes the subscriber.
    EXPECT_TRUE(queue.park_writer());
    answer = Sent::failed;
    EXPECT_EQ(queue.offer_or_send(4 + big.size(), "f", 0ms, send), Offer::closed);
}

}  // namespace
