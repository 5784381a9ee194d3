// The preview set's shared queue and its members over a real socket pair:
// the limits that keep a slow client from ever holding a pump, the writer
// that frames every chunk, and the one report of a member that went away.

#include "pemu/engine/attach/preview_mux.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pemu/platform/local_socket.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/platform/thread_name.hpp"

namespace pemu::engine::preview_mux {
namespace {

namespace ss = platform::stream_socket;
using namespace std::chrono_literals;

// Only the first byte, the frame type, is set and the rest stays zero, so `size` must be at least
// 1.
SharedFrame frame_of(std::size_t size, std::uint8_t type = 8) {
    std::vector<std::uint8_t> bytes(size, 0);
    bytes[0] = type;
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// A connected socket pair with a queue on our end. The queue gets a duplicate, so `ours` stays
// open for the tests that duplicate it again for a writer thread.
struct Pair {
    platform::UniqueFd ours, theirs;
    std::shared_ptr<MuxQueue> queue;
    Pair() {
        auto p = ss::pair();
        EXPECT_TRUE(p);
        ours = std::move(p->first);
        theirs = std::move(p->second);
        // Non-blocking mode belongs to the open socket and not to one descriptor, so the
        // duplicates taken from `ours` have it too.
        EXPECT_TRUE(platform::poll::set_nonblocking(ours, true));
        auto dup = ours.duplicate();
        EXPECT_TRUE(dup);
        queue = std::make_shared<MuxQueue>(std::move(*dup));
    }
    // What the client reads until nothing came for a while.
    std::string read_all(std::chrono::milliseconds quiet = 300ms) {
        std::string out;
        std::vector<char> buffer(65536);
        while (true) {
            // Every receive gets a new deadline, so reading goes on for as long as bytes keep
            // coming less than `quiet` apart. An error or the end of the stream also returns what
            // was read so far.
            auto got =
                ss::receive_before(theirs.get(), buffer, std::chrono::steady_clock::now() + quiet);
            if (!got || !*got || **got == 0) return out;
            out.append(buffer.data(), **got);
        }
    }
};

proto::PreviewMember member(std::string id, std::uint64_t generation = 1) {
    return {std::move(id), generation};
}

// No writer thread runs in this test, so whatever is queued stays queued and counts towards the
// limits.
TEST(MuxQueue, ChunkLimitsWithTheSeedAllowance) {
    Pair p;
    MuxSink sink(member("s_1"), p.queue);
    // A seed larger than 8 MiB goes into an empty queue.
    EXPECT_EQ(sink.seed({frame_of(12u << 20), frame_of(64, 10)}).kind, SeedOutcome::Kind::queued);
    // Nothing more fits behind it until the writer takes it.
    const SeedOutcome full = sink.seed({frame_of(64)});
    EXPECT_EQ(full.kind, SeedOutcome::Kind::over_limits);
    // A frame counts as two buffers, its header line and itself. The refused seed is therefore 2
    // buffers and more than its 64 bytes, and the two frames of the first seed make the 4 still
    // counted below.
    EXPECT_EQ(full.buffers, 2u);
    EXPECT_GT(full.bytes, 64u);
    EXPECT_EQ(p.queue->counters().frame_buffers, 4u);

    Pair q;
    MuxSink small(member("s_2"), q.queue);
    // 256 seeds of two buffers each fill the 512 exactly. Their frames are 5 bytes, far from the
    // byte limit, so the next seed is refused for the number of buffers alone.
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(small.seed({frame_of(5)}).kind, SeedOutcome::Kind::queued) << i;
    EXPECT_EQ(small.seed({frame_of(5)}).kind, SeedOutcome::Kind::over_limits)
        << "512 buffers at most";

    Pair r;
    MuxSink bytes(member("s_3"), r.queue);
    // 4 MiB and 3 MiB fit, and a further 2 MiB would make 9. Only six buffers would be in use by
    // then, so it is the bytes that refuse the third seed.
    ASSERT_EQ(bytes.seed({frame_of(4u << 20)}).kind, SeedOutcome::Kind::queued);
    ASSERT_EQ(bytes.seed({frame_of(3u << 20)}).kind, SeedOutcome::Kind::queued);
    EXPECT_EQ(bytes.seed({frame_of(2u << 20)}).kind, SeedOutcome::Kind::over_limits)
        << "8 MiB of chunk data";
    p.queue->close();
    q.queue->close();
    r.queue->close();
}

TEST(MuxQueue, ControlLimitsCloseTheQueue) {
    Pair p;
    // These packets are 3 bytes each, 195 in all, so the byte limit plays no part and the count
    // alone refuses the next one.
    for (int i = 0; i < 65; ++i) ASSERT_TRUE(p.queue->control("{}\n")) << i;
    EXPECT_FALSE(p.queue->closed());
    EXPECT_FALSE(p.queue->control("{}\n")) << "a 66th control packet";
    EXPECT_TRUE(p.queue->closed());
    EXPECT_EQ(p.queue->counters().packets.size(), 0u) << "closing drops what was queued";

    Pair q;
    // 65,535 letters and the newline are exactly 65,536 bytes. One more byte is refused although a
    // single packet is queued.
    EXPECT_TRUE(q.queue->control(std::string(65'535, 'x') + "\n"));
    EXPECT_FALSE(q.queue->control("\n")) << "65,536 control bytes at most";
}

TEST(MuxQueue, TheWriterFramesEachChunkAndEndsWithTheQueue) {
    Pair p;
    auto fd = p.ours.duplicate();
    ASSERT_TRUE(fd);
    std::string name;
    // The lambda's captures are const, so a captured descriptor could not be moved from; through
    // the pointer the thread can still hand it to `write_loop`.
    auto shared = std::make_shared<platform::UniqueFd>(std::move(*fd));
    auto writer = platform::SizedThread::start("pemu-preview-writer", 256 * 1024, [&, shared] {
        name = platform::current_thread_name();
        p.queue->write_loop(std::move(*shared));
    });
    ASSERT_TRUE(writer);
    // Queued before the seed, because the expected text below begins with this line.
    ASSERT_TRUE(p.queue->control("{\"version\":1}\n"));
    MuxSink sink(member("s_1", 4), p.queue);
    ASSERT_EQ(sink.seed({frame_of(7), frame_of(5, 10)}).kind, SeedOutcome::Kind::queued);
    const std::string got = p.read_all();
    const std::string chunk7 =
        R"({"type":"chunk","member":{"sessionId":"s_1","generation":4},"frame_bytes":7})"
        "\n";
    const std::string chunk5 =
        R"({"type":"chunk","member":{"sessionId":"s_1","generation":4},"frame_bytes":5})"
        "\n";
    // Each frame follows its header unchanged: 7 bytes beginning with type 8, then 5 beginning
    // with type 10. The lengths are given because the zero bytes would otherwise end the literals
    // early.
    EXPECT_EQ(got, "{\"version\":1}\n" + chunk7 + std::string("\x08\0\0\0\0\0\0", 7) + chunk5 +
                       std::string("\x0a\0\0\0\0", 5));
    EXPECT_EQ(p.queue->counters().frame_bytes, 0u) << "taken out of the counters once written";

    sink.unavailable(proto::PreviewUnavailable::publisher_unavailable);
    sink.unavailable(proto::PreviewUnavailable::publisher_unavailable);
    EXPECT_EQ(
        p.read_all(),
        R"({"type":"unavailable","member":{"sessionId":"s_1","generation":4},"reason":"publisherUnavailable"})"
        "\n")
        << "reported once";
    // Once reported unavailable, a sink takes no more seeds, though its queue is still open.
    EXPECT_EQ(sink.seed({frame_of(5)}).kind, SeedOutcome::Kind::gone);

    MuxSink dropped(member("s_2"), p.queue);
    dropped.drop();
    dropped.unavailable(proto::PreviewUnavailable::publisher_unavailable);
    EXPECT_EQ(p.read_all(), "") << "a member removed on purpose is not reported";

    p.queue->close();
    // The join comes before `name` is read, since the thread writes it. Linux keeps 15 characters
    // of a thread name, which cuts "pemu-preview-writer" to the text expected here.
    writer->join();
    EXPECT_EQ(name, "pemu-preview-wr");
}

TEST(MuxQueue, AClientThatReadsNothingIsDisconnected) {
    Pair p;
    auto fd = p.ours.duplicate();
    ASSERT_TRUE(fd);
    auto shared = std::make_shared<platform::UniqueFd>(std::move(*fd));
    auto writer = platform::SizedThread::start("pemu-preview-writer", 256 * 1024, [&, shared] {
        p.queue->write_loop(std::move(*shared));
    });
    ASSERT_TRUE(writer);
    MuxSink sink(member("s_1"), p.queue);
    ASSERT_EQ(sink.seed({frame_of(12u << 20)}).kind, SeedOutcome::Kind::queued);
    const auto start = std::chrono::steady_clock::now();
    // The test neither reads nor closes anything before this, so the join returns only if the
    // writer stops waiting for the client. The bounds below check that it is patient for 2 s and
    // yet does not wait without end.
    writer->join();  // the writer gives up by itself
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(p.queue->closed());
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace pemu::engine::preview_mux
