/*
 * Drives the holder client's input path against a scripted peer that speaks the holder's side of
 * the stream over a socket. A connection opens with one JSON request line; an accepted stream
 * request turns it into binary frames, each answered by a single acknowledgement byte. InputHolder
 * logs request lines and frames under one mutex, and the tests compare those logs with what the
 * client was asked to send. A frame is logged before it is acknowledged, so a test may read the
 * logs as soon as the client call returns, without waiting.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "pemu/engine/holder/client.hpp"
#include "pemu/record/record.hpp"
#include "scripted_peer.hpp"

namespace input_stream_test {

using namespace pemu::engine;
using namespace std::chrono_literals;
using pemu::test::HoldersFolder;
using pemu::test::PeerConnection;
using pemu::test::ScriptedPeer;

namespace {

struct Frame {
    int kind = 0;
    std::string payload;
};

// The cast to unsigned char keeps bytes of 0x80 and above from sign-extending over the higher
// bits. Bytes 00 10 00 00 give 1048576.
std::uint32_t be32(std::string_view b) {
    std::uint32_t v = 0;
    for (char c : b) v = v << 8 | static_cast<unsigned char>(c);
    return v;
}

// A holder with an input stream: offers the versions given, acknowledges
// each frame with `ack` (then, like a real holder, ends a refused stream),
// and answers one-shot requests with ok.
class InputHolder {
  public:
    // An `ack` of 0 accepts frames and keeps the stream open; any other value refuses one frame
    // and ends the connection.
    InputHolder(std::set<int> versions, char ack = 0) : versions_(std::move(versions)), ack_(ack) {}

    // The returned script captures `this`, so the holder must outlive the peer running it; the
    // tests declare the holder first for that reason.
    ScriptedPeer::Script script() {
        return [this](std::size_t, PeerConnection& c) {
            const std::string line = c.read_line();
            auto request = pemu::record::read_bytes<HolderRequest>(line);
            if (!request) return;
            record(line);
            if (request->op != HolderOperation::stream) {
                c.send("{\"ok\":true}\n");
                return;
            }
            // A stream request without a version counts as version 0, which none of the tests
            // offer, so it is refused.
            const int version = request->stream_version.value_or(0);
            if (!versions_.contains(version)) {
                c.send("{\"ok\":false,\"error\":\"unsupported Holder input stream version\"}\n");
                return;
            }
            c.send("{\"ok\":true,\"streamVersion\":" + std::to_string(version) + "}\n");
            while (true) {
                // The header is one kind byte and a four-byte big-endian payload length. Fewer
                // than five bytes means the client has gone, which ends the script.
                const std::string header = c.read_exact(5);
                if (header.size() < 5) return;
                Frame frame{static_cast<unsigned char>(header[0]), c.read_exact(be32(header.substr(1)))};
                {
                    // The lock covers only the append and is released before the send, so a slow
                    // client never blocks a test reading the logs.
                    std::lock_guard lock(mutex_);
                    frames_.push_back(std::move(frame));
                }
                if (!c.send(std::string(1, ack_)) || ack_ != 0) return;
            }
        };
    }

    std::vector<Frame> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Atomic because a test changes it while the script may be running; it applies from the next
    // acknowledgement on.
    void set_ack(char ack) { ack_ = ack; }

  private:
    void record(const std::string& line) {
        std::lock_guard lock(mutex_);
        requests_.push_back(line);
    }

    std::set<int> versions_;
    std::atomic<char> ack_;
    std::mutex mutex_;
    std::vector<Frame> frames_;
    std::vector<std::string> requests_;
};

// High byte first, as the resize payload expects: 1200 is 0x04B0 and becomes 04 B0.
std::string u16s(std::initializer_list<std::uint16_t> values) {
    std::string out;
    for (auto v : values) {
        out.push_back(static_cast<char>(v >> 8));
        out.push_back(static_cast<char>(v & 0xff));
    }
    return out;
}

}  // namespace

TEST(HolderInputTest, LargeWriteGoesAsMebibyteFramesInOrder) {
    HoldersFolder folder;
    InputHolder holder({1, 2});
    ScriptedPeer peer(folder.socket("s_1"), holder.script());
    HolderClient client(folder.socket("s_1"));

    std::string bytes(2'500'000, '\0');
    // The pattern repeats every 251 bytes, which does not divide a mebibyte, so swapped or shifted
    // frames would not compare equal.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    ASSERT_TRUE(client.write(bytes));
    ASSERT_TRUE(client.write(""));

    auto frames = holder.frames();
    // 2,500,000 bytes split into two full frames of 1,048,576 and a rest of 402,848; the empty
    // write still adds a fourth frame, with no payload.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].payload.size(), 1'048'576u);
    EXPECT_EQ(frames[1].payload.size(), 1'048'576u);
    EXPECT_EQ(frames[2].payload.size(), 402'848u);
    EXPECT_EQ(frames[0].payload + frames[1].payload + frames[2].payload, bytes);
    EXPECT_EQ(frames[3].kind, 1);
    EXPECT_EQ(frames[3].payload, "");
    EXPECT_EQ(client.input_state(), InputTransport::State::stream);
    EXPECT_EQ(holder.requests(), std::vector<std::string>{R"({"op":"stream","streamVersion":2})"});
}

// Kind 3 carries columns, rows and both pixel sizes; kind 2 carries only columns and rows. A
// holder offering just version 1 gets kind 2, the pixels dropped.
TEST(HolderInputTest, ResizesUsePixelsOnlyOnVersionTwo) {
    struct Case {
        std::set<int> versions;
        int expected_kind_with_pixels;
    };
    for (const Case& c : {Case{{1, 2}, 3}, Case{{1}, 2}}) {
        SCOPED_TRACE(c.expected_kind_with_pixels);
        HoldersFolder folder;
        InputHolder holder(c.versions);
        ScriptedPeer peer(folder.socket("s_1"), holder.script());
        HolderClient client(folder.socket("s_1"));
        ASSERT_TRUE(client.resize_with_pixels(120, 40, 1200, 800));
        // Pixel sizes of zero give the short kind 2 frame even on version 2.
        ASSERT_TRUE(client.resize_with_pixels(80, 24, 0, 0));
        auto frames = holder.frames();
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].kind, c.expected_kind_with_pixels);
        EXPECT_EQ(frames[0].payload, c.expected_kind_with_pixels == 3 ? u16s({120, 40, 1200, 800})
                                                                       : u16s({120, 40}));
        EXPECT_EQ(frames[1].kind, 2);
        EXPECT_EQ(frames[1].payload, u16s({80, 24}));
    }
}

TEST(HolderInputTest, BothVersionsRefusedMeansOneShotRequestsForGood) {
    HoldersFolder folder;
    InputHolder holder({});
    ScriptedPeer peer(folder.socket("s_1"), holder.script());
    HolderClient client(folder.socket("s_1"));
    ASSERT_TRUE(client.write("hi\n"));
    ASSERT_TRUE(client.resize_with_pixels(100, 30, 640, 480));
    ASSERT_TRUE(client.write(""));
    EXPECT_EQ(client.input_state(), InputTransport::State::unsupported);
    // Version 2 is tried before 1, and only once each. The write data is base64: "aGkK" is "hi"
    // and a line feed.
    EXPECT_EQ(holder.requests(), (std::vector<std::string>{
                                     R"({"op":"stream","streamVersion":2})",
                                     R"({"op":"stream","streamVersion":1})",
                                     R"({"op":"write","data":"aGkK"})",
                                     R"({"op":"resize","cols":100,"rows":30})",
                                     R"({"op":"write","data":""})",
                                 }));
    // A copy shares the transport: it never negotiates again either.
    HolderClient copy = client;
    ASSERT_TRUE(copy.write("x"));
    // Five requests so far plus one write; a fresh negotiation by the copy would have added two
    // more.
    EXPECT_EQ(holder.requests().size(), 6u);
}

TEST(HolderInputTest, RefusedFrameClosesTheStreamAndTheNextWriteNegotiates) {
    HoldersFolder folder;
    InputHolder holder({2}, 1);
    ScriptedPeer peer(folder.socket("s_1"), holder.script());
    HolderClient client(folder.socket("s_1"));
    auto refused = client.write("abc");
    ASSERT_FALSE(refused);
    // A refused frame means the holder's terminal would not take the input.
    EXPECT_EQ(refused.error().kind(), HolderError::Kind::transport);
    EXPECT_EQ(refused.error().message(), input_not_read_text);
    EXPECT_TRUE(refused.error().is_input_not_read());
    // The same kind and text built by hand do not count, so the answer does not rest on comparing
    // messages.
    EXPECT_FALSE(HolderError::transport(std::string(input_not_read_text)).is_input_not_read());
    // Unlike a refused version, a refused frame leaves negotiation open for the next write.
    EXPECT_EQ(client.input_state(), InputTransport::State::not_negotiated);

    holder.set_ack(0);
    ASSERT_TRUE(client.write("def"));
    EXPECT_EQ(holder.requests().size(), 2u);
    auto frames = holder.frames();
    // The refused "abc" was logged before its refusal, so it is frame 0. It is not sent again:
    // only "def" follows.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].payload, "def");
}

TEST(HolderInputTest, VanishedHolderIsAnErrorNotASignal) {
    HoldersFolder folder;
    ScriptedPeer peer(folder.socket("s_1"), [](std::size_t, PeerConnection& c) {
        c.read_line();
        c.send("{\"ok\":true,\"streamVersion\":2}\n");
        c.close();
    });
    HolderClient client(folder.socket("s_1"));
    // Several mebibytes into a closed connection: without MSG_NOSIGNAL this
    // would end the test program with SIGPIPE.
    auto failed = client.write(std::string(3'000'000, 'x'));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), HolderError::Kind::transport);
    // Either message may come, depending on whether the close is noticed while sending or while
    // waiting for the acknowledgement.
    EXPECT_TRUE(failed.error().message().starts_with("write input stream: ") ||
                failed.error().message().starts_with("read input acknowledgement: "))
        << failed.error().message();
    EXPECT_EQ(client.input_state(), InputTransport::State::not_negotiated);
}

TEST(HolderInputTest, OversizedPayloadIsRefusedBeforeAnythingIsWritten) {
    HoldersFolder folder;
    InputHolder holder({2});
    ScriptedPeer peer(folder.socket("s_1"), holder.script());
    auto stream = HolderInputStream::connect_version(folder.socket("s_1"), 2);
    ASSERT_TRUE(stream && *stream);
    auto sent = (*stream)->send(InputFrameKind::bytes, std::string(1'048'577, 'x'));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().display(),
              "holder request: input stream payload is 1048577 bytes; maximum is 1048576");
    // The stream stays usable after the refusal. Had a header or part of the payload gone out, the
    // holder would take these bytes for the rest of it.
    ASSERT_TRUE((*stream)->send(InputFrameKind::bytes, "ok"));
    EXPECT_EQ(holder.frames().size(), 1u);
}

// Each thread uses its own copy of the client, yet the copies share one transport, so a single
// stream request serves both.
TEST(HolderInputTest, InputAndResizesKeepTheirOrderAcrossThreads) {
    HoldersFolder folder;
    InputHolder holder({2});
    ScriptedPeer peer(folder.socket("s_1"), holder.script());
    HolderClient client(folder.socket("s_1"));
    constexpr int per_thread = 200;
    auto writer = [&](char tag) {
        HolderClient own = client;
        for (int i = 0; i < per_thread; ++i) {
            // A failed assertion leaves only this lambda, not the test; the counts checked after
            // the joins then fail too.
            ASSERT_TRUE(own.write(std::string(1, tag) + std::to_string(i)));
            if (i % 10 == 0) {
                ASSERT_TRUE(own.resize_with_pixels(static_cast<std::uint16_t>(i + 2), 2, 0, 0));
            }
        }
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    std::map<char, int> next;
    int resizes = 0;
    for (const auto& f : holder.frames()) {
        if (f.kind == 2) {
            ++resizes;
            continue;
        }
        ASSERT_EQ(f.kind, 1);
        const char tag = f.payload[0];
        // The threads may interleave freely, so order is checked per tag: each number must be the
        // next one for its own thread.
        EXPECT_EQ(std::stoi(f.payload.substr(1)), next[tag]++);
    }
    EXPECT_EQ(next['a'], per_thread);
    EXPECT_EQ(next['b'], per_thread);
    // Each thread resizes at 0, 10, up to 190, which is 20 times, so 40 in all.
    EXPECT_EQ(resizes, 2 * per_thread / 10);
    EXPECT_EQ(holder.requests().size(), 1u);
}

}  // namespace input_stream_test
