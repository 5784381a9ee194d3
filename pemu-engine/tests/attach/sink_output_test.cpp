// Client sink queues on real socket pairs: limits, falling behind without
// breaking the framing, stalls and the lag limit on a manual clock.

#include "pemu/engine/attach/sink_output.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "pemu/platform/stream_socket.hpp"

namespace sink_output_test {

using namespace pemu::engine;
using namespace std::chrono_literals;
namespace ss = pemu::platform::stream_socket;
using pemu::platform::UniqueFd;
using pemu::proto::Frame;
using pemu::proto::FrameCodec;

namespace {

// A hand-moved clock, so the stall and lag limits can be tested to the millisecond without
// sleeping. Copies share one time point.
struct ManualClock {
    std::shared_ptr<std::chrono::steady_clock::time_point> at =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    // The lambda holds its own shared pointer, so a sink built earlier sees each later `advance`,
    // and the time point outlives the `ManualClock` if need be.
    SinkClock clock() const {
        return [at = at] { return *at; };
    }
    void advance(std::chrono::nanoseconds d) const { *at += d; }
};

// A sink on one end of a socket pair; the test reads (or does not) the other.
struct Client {
    // Resetting this end plays a client that disconnects; leaving it unread plays one that stalls.
    UniqueFd peer;
    std::unique_ptr<SinkOutput> sink;
};

// Builds the sink on the first socket and keeps the second as the peer. A `send_buffer` of 0
// leaves the socket buffers at their defaults, and a null `clock` passes an empty `SinkClock`.
Client client(SinkOptions options, const ManualClock* clock = nullptr,
              std::size_t send_buffer = 0) {
    auto sockets = ss::pair();
    EXPECT_TRUE(sockets);
    if (send_buffer) {
        // Unread bytes wait in the sender's and the receiver's buffer, so both are made small.
        // Otherwise a large frame could vanish into the kernel and no partial write would occur.
        EXPECT_TRUE(ss::set_send_buffer(sockets->first.get(), send_buffer));
        EXPECT_TRUE(ss::set_receive_buffer(sockets->second.get(), send_buffer));
    }
    Client c;
    c.peer = std::move(sockets->second);
    c.sink = std::make_unique<SinkOutput>(std::move(sockets->first), options,
                                          clock ? clock->clock() : SinkClock{});
    return c;
}

// An input frame of exactly `size` encoded bytes, its payload counting up
// from `tag` so a torn stream shows.
SharedFrame frame_of(std::size_t size, std::uint8_t tag = 0) {
    Frame f;
    f.frame_type = pemu::proto::frame_type::input;
    // Five bytes of the encoded size belong to the frame header, so `frame_of(64, 9)` carries 59
    // payload bytes. `size` must be at least 5, because the subtraction is unsigned and would
    // wrap.
    f.payload.resize(size - 5);
    for (std::size_t i = 0; i < f.payload.size(); ++i) {
        // The sum wraps at 256. Byte 0 equals `tag`, which lets a test tell which frame arrived.
        f.payload[i] = static_cast<std::uint8_t>(tag + i);
    }
    auto bytes = encoded(f);
    EXPECT_TRUE(bytes);
    return *bytes;
}

// Everything readable now, cut into frames; an error or a torn frame fails.
std::vector<Frame> read_frames(int fd, FrameCodec& codec) {
    std::vector<Frame> frames;
    std::vector<char> buffer(1 << 16);
    while (true) {
        // The deadline is already due, so the call does not wait for a slow sender and the loop
        // stops once nothing more is there.
        auto n = ss::receive_before(fd, buffer, std::chrono::steady_clock::now());
        if (!n || !*n || **n == 0) break;
        // One read may end inside a frame. The caller owns the codec, so the cut-off start stays
        // in it and the next call completes the frame.
        auto got = codec.feed(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(buffer.data()), **n));
        EXPECT_TRUE(got);
        if (!got) break;
        for (Frame& f : *got) frames.push_back(std::move(f));
    }
    return frames;
}

// Nothing is flushed here, so each frame stays queued and the frame count alone trips the limit.
TEST(SinkOutput, The65thFrameMakesASlowClientFallBehind) {
    Client c = client({});
    for (std::size_t i = 0; i < SinkOutput::max_frames; ++i) {
        ASSERT_TRUE(c.sink->enqueue(frame_of(32)));
    }
    EXPECT_FALSE(c.sink->lag());
    // `enqueue` returns true although this frame overflows the queue: true means the sink is still
    // usable, not that the frame was kept. The overflow empties the queue, since no frame was
    // partly written.
    EXPECT_TRUE(c.sink->enqueue(frame_of(32)));
    ASSERT_TRUE(c.sink->lag());
    EXPECT_EQ(lag_reason_text(c.sink->lag()->reason), "backlog");
    EXPECT_EQ(c.sink->queued_frames(), 0u);
    EXPECT_EQ(c.sink->queued_bytes(), 0u);
    // While it lags, frames are dropped and the sink still counts as usable.
    EXPECT_TRUE(c.sink->enqueue(frame_of(32)));
    EXPECT_EQ(c.sink->queued_frames(), 0u);
    // Its reseed takes the marker; then it queues again.
    EXPECT_TRUE(c.sink->take_lag_marker());
    EXPECT_TRUE(c.sink->enqueue(frame_of(32)));
    EXPECT_EQ(c.sink->queued_frames(), 1u);
}

TEST(SinkOutput, ByteLimitFollowsTheFrontFrame) {
    // 3 MiB, or 3,145,728 bytes. One such frame is accepted on its own, and 10 more bytes still
    // fit behind it. A second big one would bring the queue to 6,291,466 bytes, which is over the
    // limit.
    const std::size_t big = 3 << 20;
    Client c = client({});
    EXPECT_TRUE(c.sink->enqueue(frame_of(big)));
    EXPECT_TRUE(c.sink->enqueue(frame_of(10)));
    EXPECT_EQ(c.sink->queued_frames(), 2u);
    EXPECT_FALSE(c.sink->lag());
    EXPECT_TRUE(c.sink->enqueue(frame_of(big)));
    ASSERT_TRUE(c.sink->lag());
    EXPECT_EQ(c.sink->lag()->reason, LagReason::backlog);

    // A completed-run view cannot be reseeded: it closes instead.
    Client view = client(SinkOptions{.reseedable = false});
    EXPECT_TRUE(view.sink->enqueue(frame_of(big)));
    // The same overflow that only marks a reseedable sink as lagging returns false here and closes
    // the sink, with the backlog kept as the reason. After that even a 10-byte frame is refused.
    EXPECT_FALSE(view.sink->enqueue(frame_of(big)));
    EXPECT_TRUE(view.sink->closed());
    EXPECT_EQ(view.sink->close_reason(), LagReason::backlog);
    EXPECT_FALSE(view.sink->enqueue(frame_of(10)));
}

// Dropping a partly sent frame would leave the client's codec waiting for bytes that never come,
// so this checks that the started frame survives while the untouched ones behind it go.
TEST(SinkOutput, FallingBehindMidFrameFinishesThatFrame) {
    ManualClock clock;
    Client c = client({}, &clock, 4096);
    // The socket takes only part of the front frame.
    for (std::uint8_t tag = 0; tag < 3; ++tag) ASSERT_TRUE(c.sink->enqueue(frame_of(200'000, tag)));
    ASSERT_TRUE(c.sink->flush());
    // A nonzero offset proves that the front frame is partly written; without that the rest of the
    // test would show nothing.
    ASSERT_GT(c.sink->write_offset(), 0u);
    const std::size_t front = 200'000;
    c.sink->fall_behind(LagReason::backlog);
    EXPECT_EQ(c.sink->queued_frames(), 1u);
    // `queued_bytes` counts the whole front frame, including the part already written.
    EXPECT_EQ(c.sink->queued_bytes(), front);
    EXPECT_GT(c.sink->write_offset(), 0u);

    // The client reads on: it gets whole frames only, and then the reseed.
    FrameCodec codec;
    std::vector<Frame> got;
    // Reading makes room in the socket and flushing fills it again, so the two must alternate. The
    // round limit turns a sink that stops making progress into a failure instead of a hang.
    for (int round = 0; round < 10'000 && !c.sink->empty(); ++round) {
        for (Frame& f : read_frames(c.peer.get(), codec)) got.push_back(std::move(f));
        ASSERT_TRUE(c.sink->flush());
    }
    ASSERT_TRUE(c.sink->empty());
    // The marker is taken only after the old frame has drained, so the frame queued next starts on
    // a frame boundary.
    auto marker = c.sink->take_lag_marker();
    ASSERT_TRUE(marker);
    ASSERT_TRUE(c.sink->enqueue(frame_of(64, 9)));
    // `round == 0` forces a first pass. After it the loop runs on while the codec holds a partial
    // frame or the sink still has bytes to write.
    for (int round = 0; round < 10'000 && (round == 0 || codec.pending() > 0 || !c.sink->empty());
         ++round) {
        ASSERT_TRUE(c.sink->flush());
        for (Frame& f : read_frames(c.peer.get(), codec)) got.push_back(std::move(f));
    }
    EXPECT_EQ(codec.pending(), 0u);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.back().payload.size(), 59u);
    EXPECT_EQ(got.back().payload[0], 9u);
    // All frames before the last must be old ones, whole and in order: frame `i` was built with
    // tag `i`, so its first payload byte is `i`.
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
        EXPECT_EQ(got[i].payload.size(), front - 5) << i;
        EXPECT_EQ(got[i].payload[0], i) << i;
    }
}

TEST(SinkOutput, StalledClientFallsBehindThenClosesAfterTheLagLimit) {
    ManualClock clock;
    Client c = client({}, &clock, 4096);
    ASSERT_TRUE(c.sink->enqueue(frame_of(500'000)));
    ASSERT_TRUE(c.sink->enqueue(frame_of(100)));
    ASSERT_TRUE(c.sink->flush());
    EXPECT_FALSE(c.sink->lag());
    clock.advance(1999ms);
    ASSERT_TRUE(c.sink->flush());
    EXPECT_FALSE(c.sink->lag());
    // This makes 2000 ms without progress, and reaching the stall limit exactly already counts. At
    // 1999 ms the sink was not yet lagging.
    clock.advance(1ms);
    ASSERT_TRUE(c.sink->flush());
    ASSERT_TRUE(c.sink->lag());
    EXPECT_EQ(c.sink->lag()->reason, LagReason::stalled);
    EXPECT_EQ(c.sink->queued_frames(), 1u);  // the partly written front frame
    clock.advance(29s);
    EXPECT_TRUE(c.sink->flush());
    // The lag began at the 2 s mark, so 29 s and 1 s more reach the 30 s lag limit. The close
    // reason is the one the lag started with.
    clock.advance(1s);
    EXPECT_FALSE(c.sink->flush());
    EXPECT_TRUE(c.sink->closed());
    EXPECT_EQ(c.sink->close_reason(), LagReason::stalled);
    // The client sees the end of the stream once it reads what was sent.
    std::vector<char> buffer(1 << 16);
    // Starts at 1 only to enter the loop. A read of 0 bytes marks the end of the stream, and the
    // bytes before it are thrown away.
    std::size_t n = 1;
    while (n > 0) {
        auto r = ss::receive(c.peer.get(), buffer);
        ASSERT_TRUE(r);
        n = *r;
    }
}

// With no frame to write, a flush could return early and never look at the lag's age; it must
// still close the sink after 30 s.
TEST(SinkOutput, LagLimitAppliesToAnEmptyQueue) {
    ManualClock clock;
    Client c = client({}, &clock);
    c.sink->fall_behind(LagReason::backlog);
    clock.advance(30s);
    EXPECT_FALSE(c.sink->flush());
    EXPECT_EQ(c.sink->close_reason(), LagReason::backlog);

    // A view that stalls is closed at once with "stalled".
    Client view = client(SinkOptions{.reseedable = false}, &clock, 4096);
    ASSERT_TRUE(view.sink->enqueue(frame_of(500'000)));
    ASSERT_TRUE(view.sink->flush());
    // A view has no reseed to wait for, so the 2 s stall limit closes it without the further 30 s
    // of lag.
    clock.advance(2s);
    EXPECT_FALSE(view.sink->flush());
    EXPECT_EQ(view.sink->close_reason(), LagReason::stalled);
}

TEST(SinkOutput, AVanishedClientClosesTheSink) {
    Client c = client({});
    ASSERT_TRUE(c.sink->enqueue(frame_of(64)));
    c.peer.reset();
    EXPECT_FALSE(c.sink->flush());
    EXPECT_TRUE(c.sink->closed());
    // The reasons describe clients that fell behind. A broken connection closes the sink without
    // one.
    EXPECT_FALSE(c.sink->close_reason());
    EXPECT_FALSE(c.sink->enqueue(frame_of(64)));
}

TEST(FlushOutputs, ASlowClientDoesNotHoldUpTheOthers) {
    ManualClock clock;
    Client fast = client({}, &clock);
    Client slow = client({}, &clock, 4096);
    Client gone = client({}, &clock);
    // The sinks move into `outputs`, while each `Client` keeps its peer end. From here on the
    // queues are reached through `client_queue()` under their mutex.
    SinkOutputs outputs{{1, PublicationOutput::client(std::move(*fast.sink))},
                        {2, PublicationOutput::client(std::move(*slow.sink))},
                        {3, PublicationOutput::client(std::move(*gone.sink))}};
    gone.peer.reset();
    FrameCodec codec;
    std::size_t fast_frames = 0;
    for (int round = 0; round < 200; ++round) {
        for (auto& [id, out] : outputs) {
            // The lock ends with each pass, so no queue mutex is held when `flush_outputs` runs.
            std::lock_guard lock(out.client_queue()->mutex);
            if (!out.client_queue()->output.closed()) {
                out.client_queue()->output.enqueue(frame_of(20'000, static_cast<std::uint8_t>(round)));
            }
        }
        std::vector<std::uint64_t> failed;
        FlushOutcome outcome = flush_outputs(outputs, failed);
        // The third peer is gone before the first flush, so its id is reported in round 0. Later
        // rounds skip its closed sink when queueing.
        if (round == 0) {
            EXPECT_EQ(failed, std::vector<std::uint64_t>{3});
        }
        fast_frames += read_frames(fast.peer.get(), codec).size();
    }
    EXPECT_EQ(fast_frames, 200u);
    {
        // Index 1 is the client with id 2. The clock never advances in this test, so its lag comes
        // from the backlog and not from a stall, and the lag limit cannot close it.
        std::lock_guard lock(outputs[1].second.client_queue()->mutex);
        ASSERT_TRUE(outputs[1].second.client_queue()->output.lag());
    }
    // Once the slow client reads, it is reported ready for its reseed.
    FrameCodec slow_codec;
    FlushOutcome outcome;
    for (int round = 0; round < 1000 && outcome.ready.empty(); ++round) {
        read_frames(slow.peer.get(), slow_codec);
        std::vector<std::uint64_t> failed;
        outcome = flush_outputs(outputs, failed);
        // Still lagging even in the round that reports it ready, because nobody takes the lag
        // marker here.
        EXPECT_TRUE(outcome.lagging);
    }
    ASSERT_EQ(outcome.ready.size(), 1u);
    EXPECT_EQ(outcome.ready[0], outputs[1].second.client_queue());
    EXPECT_EQ(slow_codec.pending(), 0u);
}

TEST(DrainOutput, WritesTheWholeQueueOrReportsTheFailure) {
    Client c = client(SinkOptions{.reseedable = false}, nullptr, 4096);
    auto queue = std::make_shared<SinkQueue>(std::move(*c.sink));
    {
        std::lock_guard lock(queue->mutex);
        ASSERT_TRUE(queue->output.enqueue(frame_of(2 << 20)));
        // The front frame's size plus 64 bytes of headroom.
        ASSERT_TRUE(queue->output.enqueue(frame_of(50)));
    }
    std::size_t received = 0;
    // The 2 MiB frame is far larger than the 4096-byte buffers, so `drain_output` needs someone
    // reading at the same time. `received` is read by the test only after the join, which keeps
    // the two threads off it at once.
    std::thread reader([&] {
        std::vector<char> buffer(1 << 16);
        while (received < (2 << 20) + 50) {
            auto n = ss::receive(c.peer.get(), buffer);
            if (!n || *n == 0) break;
            received += *n;
        }
    });
    EXPECT_TRUE(drain_output(*queue));
    reader.join();
    EXPECT_EQ(received, (2u << 20) + 50);

    {
        std::lock_guard lock(queue->mutex);
        // The sink takes new frames after a complete drain. With the peer closed this one cannot
        // be written, and `drain_output` must return false rather than wait.
        ASSERT_TRUE(queue->output.enqueue(frame_of(2 << 20)));
    }
    c.peer.reset();
    EXPECT_FALSE(drain_output(*queue));
}

TEST(WaitReadable, AnswersOnceBytesArriveAndRefusesABadDescriptor) {
    auto sockets = ss::pair();
    ASSERT_TRUE(sockets);
    std::thread writer([&] {
        // The delay lets the wait normally begin before the byte arrives.
        std::this_thread::sleep_for(5ms);
        (void)ss::send_all(sockets->second.get(), "x");
    });
    EXPECT_TRUE(wait_readable(sockets->first.get()));
    writer.join();
    // Descriptor 1,048,576 is not open, so the call must answer false instead of blocking.
    EXPECT_FALSE(wait_readable(1 << 20));
}

TEST(GridFrame, VariantsAndEncodingErrors) {
    pemu::proto::GridUpdate update;
    update.cols = 4;
    update.rows = 1;
    update.full = true;
    update.cursor_shape = 2;
    // The history has to be set, or leaving it out would not change the encoded bytes and the
    // inequality below would fail.
    update.history = pemu::proto::GridHistory{1, 2};
    update.changed_rows.push_back({0, std::vector<pemu::proto::GridCell>(4), {}});
    EXPECT_EQ(grid_variant_for(false, true), GridVariant::without_styles);
    EXPECT_EQ(grid_variant_for(true, false), GridVariant::without_history);
    EXPECT_EQ(grid_variant_for(true, true), GridVariant::full);
    EXPECT_EQ(*grid_frame(update, GridVariant::without_styles), *Frame::grid_without_styles(update));
    EXPECT_EQ(*grid_frame(update, GridVariant::without_history), *Frame::grid_without_history(update));
    EXPECT_EQ(*grid_frame(update, GridVariant::full), *Frame::grid(update));
    EXPECT_NE(*grid_frame(update, GridVariant::full), *Frame::grid_without_history(update));

    Frame huge;
    huge.frame_type = pemu::proto::frame_type::output;
    // One byte over the largest payload: 16,777,216 + 1.
    huge.payload.resize(pemu::proto::max_frame_payload + 1);
    auto bad = encoded(huge);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "frame payload is 16777217 bytes; maximum is 16777216");
}

}  // namespace

}  // namespace sink_output_test
