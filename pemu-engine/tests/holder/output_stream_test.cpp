/*
 * Checks how a client reads a holder's output as frames tagged with stream offsets, against a
 * scripted peer on a socket. The tests write the reply line and the raw frame bytes by hand, send
 * them from the peer's callback and act as the client themselves. Opening comes first and consumes
 * one JSON line; the bytes behind that line are frame data. Frames are then taken singly with
 * read_frame_into or joined with next_run_into, which merges frames whose offsets follow on. Where
 * timing matters, a gate or a short sleep in the peer decides when bytes arrive.
 */
#include "pemu/engine/holder/output_stream.hpp"

#include <gtest/gtest.h>

#include "scripted_peer.hpp"

namespace output_stream_test {

using namespace pemu::engine;
using namespace std::chrono_literals;
using pemu::test::HoldersFolder;
using pemu::test::PeerConnection;
using pemu::test::ScriptedPeer;

namespace {

// Builds the 12 bytes before a payload: the offset in eight bytes, then the length in four,
// highest byte first. The cast keeps the low eight bits of each shifted value, so header(100, 4)
// is seven zero bytes, 0x64, three zero bytes and 0x04.
std::string header(std::uint64_t offset, std::uint32_t length) {
    std::string out;
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(offset >> shift));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
    return out;
}

// The length counts the payload alone, without the 12 header bytes. For example, frame(105, "
// world") has length 6 and covers offsets 105 to 110, so a frame that follows on starts at 111.
std::string frame(std::uint64_t offset, std::string_view payload) {
    return header(offset, static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

// The newline ends the reply, and what comes after it is read as frames. Tests using this reply
// number their first frame 100 to match startOffset.
constexpr std::string_view open_reply = "{\"ok\":true,\"streamVersion\":1,\"startOffset\":100}\n";

// A holder whose output-stream connection runs `then` after its reply.
ScriptedPeer::Script output_holder(std::string reply,
                                   std::function<void(PeerConnection&)> then = {}) {
    // Both captures are copies because the script runs after this function has returned and its
    // parameters are gone. The connection index is ignored, so a second connection would get the
    // same reply.
    return [reply, then](std::size_t, PeerConnection& c) {
        c.read_line();
        c.send(reply);
        if (then) then(c);
    };
}

// Blocks a scripted connection until the test lets it go.
struct Gate {
    // Atomic because the test sets it while the peer's script is polling it.
    std::atomic<bool> open{false};
    void wait() const {
        while (!open) std::this_thread::sleep_for(200us);
    }
};

// Opening has two layers: the outer one holds an error, the inner one is empty when the holder
// offers no stream. Both must be filled before the stream can be moved out. EXPECT is used because
// ASSERT cannot return from a function with a result.
HolderOutputStream open_stream(const HoldersFolder& folder,
                               std::optional<std::uint64_t> resume = std::nullopt) {
    auto stream = HolderOutputStream::open(folder.socket("s_1"), resume);
    EXPECT_TRUE(stream && *stream);
    return std::move(**stream);
}

}  // namespace

// The reply and both frames leave in one send, so frame bytes can reach the client in the same
// read as the reply line. They must be kept for the first run and not dropped with the reply.
TEST(HolderOutputTest, OpenReadsTheReplyAndKeepsFramesSentBehindIt) {
    HoldersFolder folder;
    std::string request;
    ScriptedPeer peer(folder.socket("s_1"), [&](std::size_t, PeerConnection& c) {
        request = c.read_line();
        c.send("{\"ok\":true,\"streamVersion\":1,\"startOffset\":100,\"resumed\":true}\n" +
               frame(100, "hello") + frame(105, " world"));
    });
    auto stream = open_stream(folder, 90);
    // Comparing the whole text fixes the key order as well as the values, and shows that the
    // resume offset 90 travels as resumeFrom.
    EXPECT_EQ(request, R"({"op":"output-stream","streamVersion":1,"resumeFrom":90})");
    EXPECT_EQ(stream.start_offset(), 100u);
    EXPECT_TRUE(stream.resumed());
    std::string run;
    // The frame at 100 holds 5 bytes, so the one at 105 follows on and both form one run of 11
    // bytes, reported under the first offset. The maximum of 524288 bytes is far too large to end
    // the run.
    auto offset = stream.next_run_into(1s, 1 << 19, run);
    ASSERT_TRUE(offset && *offset);
    EXPECT_EQ(**offset, 100u);
    EXPECT_EQ(run, "hello world");
}

// Separates the two ways of not getting a stream: a readable reply that offers none gives an empty
// result, while an unreadable reply gives an error.
TEST(HolderOutputTest, OpenAnswersNoneWhenTheHolderOffersNoStream) {
    struct Case {
        const char* name;
        std::string reply;
        std::optional<std::uint64_t> resume;
        bool opens;
        bool resumed;
    };
    // The last two rows show that resumed() needs both sides. Asking for offset 5 without a
    // confirmation is not a resume, and neither is a confirmation nobody asked for; both still
    // open.
    const std::vector<Case> cases = {
        {"finished", "{\"ok\":false,\"error\":\"holder has finished\"}\n", std::nullopt, false, false},
        {"other version", "{\"ok\":true,\"streamVersion\":2,\"startOffset\":0}\n", std::nullopt, false, false},
        {"no start offset", "{\"ok\":true,\"streamVersion\":1}\n", std::nullopt, false, false},
        {"resume without resumed", std::string(open_reply), 5, true, false},
        {"resumed without a resume offset",
         "{\"ok\":true,\"streamVersion\":1,\"startOffset\":0,\"resumed\":true}\n", std::nullopt, true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HoldersFolder folder;
        ScriptedPeer peer(folder.socket("s_1"), output_holder(c.reply));
        auto stream = HolderOutputStream::open(folder.socket("s_1"), c.resume);
        ASSERT_TRUE(stream) << stream.error().display();
        // Must stop the test on a mismatch, since the next step dereferences the inner value.
        ASSERT_EQ(stream->has_value(), c.opens);
        if (c.opens) {
            EXPECT_EQ((*stream)->resumed(), c.resumed);
        }
    }

    // A line that is not JSON says nothing about what the holder offers, so it has to surface as a
    // decode error.
    HoldersFolder folder;
    ScriptedPeer peer(folder.socket("s_1"), output_holder("nonsense\n"));
    auto broken = HolderOutputStream::open(folder.socket("s_1"), std::nullopt);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().display().starts_with("holder request: decode: ")) << broken.error().display();
}

TEST(HolderOutputTest, ZeroWaitOnASilentHolderAnswersNoneAtOnce) {
    HoldersFolder folder;
    // Declared before the peer so that it is destroyed after it; the script holds a reference to
    // it.
    Gate gate;
    // The script stays in the gate while the client polls, so the client meets silence and not the
    // end of the connection.
    ScriptedPeer peer(folder.socket("s_1"), output_holder(std::string(open_reply), [&](PeerConnection&) {
                          gate.wait();
                      }));
    auto stream = open_stream(folder);
    std::string buffer = "kept";
    // Repeating the poll shows that an empty answer leaves the stream usable and does not count as
    // a failure.
    for (int i = 0; i < 100; ++i) {
        auto none = stream.read_frame_into(0ns, buffer);
        ASSERT_TRUE(none) << none.error().display();
        EXPECT_FALSE(*none);
    }
    // A wait that runs out gives the same empty answer as a zero wait, and neither touches the
    // caller's buffer.
    auto waited = stream.read_frame_into(5ms, buffer);
    ASSERT_TRUE(waited);
    EXPECT_FALSE(*waited);
    EXPECT_EQ(buffer, "kept");
    // Until this is set the peer's script cannot return.
    gate.open = true;
}

// The wait limits how long a frame may take to begin, not how long it takes to finish. Giving up
// halfway would leave the next read in the middle of a frame.
TEST(HolderOutputTest, BegunFrameIsReadWholeAfterTheWaitExpired) {
    HoldersFolder folder;
    ScriptedPeer peer(folder.socket("s_1"), output_holder(std::string(open_reply), [](PeerConnection& c) {
                          const std::string f = frame(100, "split header");
                          // The frame has 24 bytes. The pieces are 5 header bytes, then the other
                          // 7 with "spl", then "it header", so both the header and the payload are
                          // split.
                          c.send(f.substr(0, 5));
                          std::this_thread::sleep_for(50ms);
                          c.send(f.substr(5, 10));
                          std::this_thread::sleep_for(50ms);
                          c.send(f.substr(15));
                      }));
    auto stream = open_stream(folder);
    std::string buffer;
    // The 1 ms wait is much shorter than the two 50 ms pauses, yet the call has to return the
    // whole frame.
    auto offset = stream.read_frame_into(1ms, buffer);
    ASSERT_TRUE(offset) << offset.error().display();
    ASSERT_TRUE(*offset);
    EXPECT_EQ(**offset, 100u);
    EXPECT_EQ(buffer, "split header");
}

TEST(HolderOutputTest, FrameFaults) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string display;
    };
    // The first row is one byte over the maximum and is refused from its header alone, as no
    // payload is sent. In the others the text tells where the data ended: "output stream" before a
    // header is complete, "output frame" inside a payload.
    const std::vector<Case> cases = {
        {"frame too long", header(100, 1'048'577),
         "holder rejected: output frame is 1048577 bytes; maximum is 1048576"},
        {"header cut off", header(100, 4).substr(0, 7),
         "holder transport: read output stream: unexpected end of file"},
        {"payload cut off", header(100, 10) + "abc",
         "holder transport: read output frame: unexpected end of file"},
        {"closed between frames", "", "holder transport: read output stream: unexpected end of file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HoldersFolder folder;
        ScriptedPeer peer(folder.socket("s_1"),
                          output_holder(std::string(open_reply), [&](PeerConnection& p) {
                              p.send(c.bytes);
                              p.close();
                          }));
        auto stream = open_stream(folder);
        std::string buffer = "kept";
        auto failed = stream.read_frame_into(1s, buffer);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().display(), c.display);
        // Even the three payload bytes that did arrive in the "payload cut off" case must not show
        // up in the caller's buffer.
        EXPECT_EQ(buffer, "kept");
        // The stream stays failed: no later read mistakes payload for a header.
        auto again = stream.read_frame_into(0ns, buffer);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().display(), c.display);
    }
}

// The maximum is compared with what the run already holds, before another frame is added. One
// frame gives 65536, below 100000, so a second may join; at 131072 the run stops. Whole frames are
// kept, hence the bound of 165536.
TEST(HolderOutputTest, RunsStopAtTheMaximumPlusLessThanOneFrame) {
    HoldersFolder folder;
    const std::string chunk(65'536, 'z');
    ScriptedPeer peer(folder.socket("s_1"), output_holder(std::string(open_reply), [&](PeerConnection& c) {
                          std::string all;
                          for (std::uint64_t i = 0; i < 10; ++i) all += frame(100 + i * chunk.size(), chunk);
                          c.send(all);
                          c.read_line();  // hold the connection until the client goes
                      }));
    auto stream = open_stream(folder);
    std::string run;
    std::uint64_t expected = 100;
    std::size_t total = 0;
    // How many frames each run gets depends on how the bytes arrive, so the loop counts bytes and
    // not runs. The expected offset grows by each run's size, which exposes a lost or repeated
    // frame.
    while (total < 10 * chunk.size()) {
        auto offset = stream.next_run_into(1s, 100'000, run);
        ASSERT_TRUE(offset && *offset);
        EXPECT_EQ(**offset, expected);
        EXPECT_LT(run.size(), 100'000u + chunk.size());
        expected += run.size();
        total += run.size();
    }
    EXPECT_EQ(total, 10 * chunk.size());
    // By now all ten frames have been taken, so nothing may remain buffered.
    stream.release_idle_buffer();
    EXPECT_EQ(stream.buffered(), 0u);
    // The stream must still work after giving up its buffer: the connection is open but silent, so
    // the answer is empty and not an error.
    auto none = stream.next_run_into(0ns, 100'000, run);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

// A holder that skipped output between two frames: the run ends before the
// gap, so the reader sees the later frame's offset and can fill the gap.
TEST(HolderOutputTest, ARunEndsWhereTheNextFrameDoesNotFollowOn) {
    HoldersFolder folder;
    ScriptedPeer peer(folder.socket("s_1"), output_holder(std::string(open_reply), [](PeerConnection& c) {
                          // The first two frames join because 100 + 3 is 103. That run ends at
                          // 105, which is not 200, so the third frame starts a new run, and 200 +
                          // 5 lets "!" join it.
                          c.send(frame(100, "abc") + frame(103, "de") + frame(200, "later") +
                                 frame(205, "!"));
                          c.read_line();
                      }));
    auto stream = open_stream(folder);
    std::string run;
    auto first = stream.next_run_into(1s, 1 << 19, run);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, 100u);
    EXPECT_EQ(run, "abcde");
    // The frame at 200 has already been received; it has to wait in the buffer for the next call.
    EXPECT_GT(stream.buffered(), 0u);
    auto second = stream.next_run_into(1s, 1 << 19, run);
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(**second, 200u);
    EXPECT_EQ(run, "later!");
}

TEST(HolderOutputTest, FramesOfABurstLandInOneRun) {
    // Scheduling on a busy machine can stretch the 100 µs gap past the
    // 2 ms burst window, so the grouping has to show in one of a few tries.
    bool grouped = false;
    // Each try uses a fresh connection, and the first one that shows the grouping ends the loop.
    for (int attempt = 0; attempt < 5 && !grouped; ++attempt) {
        HoldersFolder folder;
        Gate gate;
        ScriptedPeer peer(folder.socket("s_1"),
                          output_holder(std::string(open_reply), [&](PeerConnection& c) {
                              c.send(frame(100, "a"));
                              // Holds back "b" so that the first run can only contain "a".
                              gate.wait();
                              c.send(frame(101, "b"));
                              std::this_thread::sleep_for(100us);
                              c.send(frame(102, "c"));
                              c.read_line();
                          }));
        auto stream = open_stream(folder);
        std::string run;
        auto first = stream.next_run_into(1s, 1 << 19, run);
        ASSERT_TRUE(first && *first);
        std::this_thread::sleep_for(500us);
        gate.open = true;
        // "b" starts this run, and "c" comes about 100 µs later at 101 + 1. A run that ended as
        // soon as no more bytes were ready would return "b" alone.
        auto second = stream.next_run_into(1s, 1 << 19, run);
        ASSERT_TRUE(second && *second);
        EXPECT_EQ(**second, 101u);
        // A run of just "b" only costs one try, but its offset must be 101 in either case.
        grouped = run == "bc";
    }
    EXPECT_TRUE(grouped);
}

}  // namespace output_stream_test
