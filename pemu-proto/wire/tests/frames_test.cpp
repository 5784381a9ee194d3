/*
 * Checks how FrameCodec cuts a byte stream into frames, and how Frame builds and reads its
 * payloads, against bytes written out by hand. Small helpers build the streams without using the
 * codec, so an error in its encoder cannot hide one in its decoder. The split test feeds each
 * stream to fresh codecs in different pieces and compares the outcomes with a byte-by-byte feed.
 * The other tests pin the size limit, the lasting error, short and overlong payloads, and the
 * layout of the mode bytes.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pemu/wire/frames.hpp"

namespace pemu::proto {
namespace frames_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The length is big-endian: 16,777,217 becomes 1, 0, 0, 1. It need not match any payload, so a
// test can announce bytes that it does not send.
Bytes header(std::uint8_t type, std::uint32_t length) {
    return {type, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

Bytes frame_bytes(std::uint8_t type, const Bytes& payload) {
    Bytes b = header(type, static_cast<std::uint32_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The frames and error of feeding `stream` in the given pieces.
struct Outcome {
    std::vector<Frame> frames;
    std::optional<FrameCodecError> error;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The cuts must ascend and stay within the stream, since end - at is unsigned and would wrap.
// Equal cuts make an empty feed: for 10 bytes, cuts of 3 and 3 feed 3, 0 and 7.
Outcome run(const Bytes& stream, const std::vector<std::size_t>& cuts) {
    FrameCodec codec;
    Outcome out;
    std::size_t at = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(stream.size());
    for (std::size_t end : ends) {
        auto r = codec.feed(std::span<const std::uint8_t>(stream).subspan(at, end - at));
        at = end;
        if (!r) {
            // Frames from earlier calls are kept. Nothing more is fed, as a failed codec only
            // repeats its error.
            out.error = r.error();
            return out;
        }
        out.frames.insert(out.frames.end(), r->begin(), r->end());
    }
    return out;
}

TEST(FrameCodec, HeaderAndLimits) {
    FrameCodec codec;
    // A header byte by byte: nothing until the payload is in.
    const Bytes ping = header(frame_type::ping, 0);
    // This feeds the first four of the five header bytes, leaving the length incomplete.
    for (std::size_t i = 0; i + 1 < ping.size(); ++i) {
        auto r = codec.feed(std::span<const std::uint8_t>(&ping[i], 1));
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->empty());
    }
    // The fifth byte completes a length of 0, so the frame is due at once.
    auto last = codec.feed(std::span<const std::uint8_t>(&ping[4], 1));
    ASSERT_TRUE(last);
    ASSERT_EQ(last->size(), 1u);
    EXPECT_EQ((*last)[0], (Frame{frame_type::ping, {}}));

    // The largest payload: its header passes and waits for the payload.
    FrameCodec big;
    // Only the five header bytes are fed, so the limit is tested without sending 16 MiB.
    auto ok = big.feed(header(frame_type::input, 16'777'216));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->empty());

    FrameCodec over;
    // One byte over the limit is refused from the header alone, before any payload arrives.
    auto err = over.feed(header(frame_type::input, 16'777'217));
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().display(), "frame payload is 16777217 bytes; maximum is 16777216");
    // Once failed, the codec refuses everything with that error.
    auto again = over.feed(frame_bytes(frame_type::ping, {}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), err.error());
}

TEST(FrameCodec, UnknownTypesDropTheWholeCall) {
    for (std::uint8_t type : std::initializer_list<std::uint8_t>{0, 13, 255}) {
        FrameCodec codec;
        // The ping is complete before the bad header, yet the call returns only the error.
        auto r = codec.feed(concat({frame_bytes(frame_type::ping, {}), header(type, 0)}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "unknown frame type " + std::to_string(type));
    }
}

TEST(FrameCodec, TwoFramesAndAHalf) {
    const Bytes third = frame_bytes(frame_type::input, {'a', 'b', 'c', 'd'});
    const Bytes stream = concat({frame_bytes(frame_type::resize, {0, 80, 0, 24}),
                                 frame_bytes(frame_type::pong, {}), third});
    FrameCodec codec;
    // The third frame has 5 + 4 = 9 bytes. Cutting 3 from the end leaves its header and 'a' in the
    // first feed, so 6 bytes are pending.
    const std::size_t cut = stream.size() - 3;
    auto first = codec.feed(std::span<const std::uint8_t>(stream).first(cut));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 2u);
    EXPECT_EQ((*first)[0].resize_payload(), (ResizePayload{80, 24}));
    EXPECT_EQ(codec.pending(), third.size() - 3);
    auto rest = codec.feed(std::span<const std::uint8_t>(stream).subspan(cut));
    ASSERT_TRUE(rest);
    ASSERT_EQ(rest->size(), 1u);
    EXPECT_EQ((*rest)[0].payload, (Bytes{'a', 'b', 'c', 'd'}));
    EXPECT_EQ(codec.pending(), 0u);
}

// Without an error every split gives the frames of one feed. With one, the
// error is the same, and the frames delivered before it are a prefix of what
// a byte-by-byte feed delivers (a call that meets the error returns none of
// its frames, so one feed delivers none).
void expect_same(const Outcome& split, const Outcome& bytewise, const std::string& where) {
    EXPECT_EQ(split.error, bytewise.error) << where;
    if (!bytewise.error) {
        EXPECT_EQ(split.frames, bytewise.frames) << where;
        return;
    }
    // This assertion returns from the helper when it fails, which keeps the three-iterator
    // std::equal below from reading past the shorter list.
    ASSERT_LE(split.frames.size(), bytewise.frames.size()) << where;
    EXPECT_TRUE(std::equal(split.frames.begin(), split.frames.end(), bytewise.frames.begin()))
        << where;
}

TEST(FrameCodec, EverySplitGivesTheSameFramesAndError) {
    // In order: four whole frames, an unknown type after a whole frame, an oversized length after
    // a whole frame, and a header that stops after three bytes. The last is no error, only a frame
    // that never completes.
    const std::vector<Bytes> streams = {
        concat({frame_bytes(frame_type::output, {0, 0, 0, 0, 0, 0, 0, 9, 'h', 'i'}),
                frame_bytes(frame_type::ping, {}), frame_bytes(frame_type::scroll, {1, 0, 3, 0, 10, 0, 5}),
                frame_bytes(frame_type::grid, Bytes(40, 7))}),
        concat({frame_bytes(frame_type::mouse, {1, 2, 3}), header(13, 0), frame_bytes(frame_type::ping, {})}),
        concat({frame_bytes(frame_type::input, {'x'}), header(frame_type::input, 16'777'217)}),
        concat({frame_bytes(frame_type::input, {'x'}), {frame_type::ping, 0, 0}}),
    };
    for (const Bytes& stream : streams) {
        std::vector<std::size_t> every;
        // Cuts at 1 to size - 1, with the end that run adds, give one byte per feed.
        for (std::size_t i = 1; i < stream.size(); ++i) every.push_back(i);
        const Outcome bytewise = run(stream, every);
        const Outcome whole = run(stream, {});
        expect_same(whole, bytewise, "one feed");
        if (whole.error) {
            EXPECT_TRUE(whole.frames.empty());
        }
        for (std::size_t a = 0; a <= stream.size(); ++a) {
            expect_same(run(stream, {a}), bytewise, "cut at " + std::to_string(a));
            // Starting b at a includes an empty middle feed. The step of 3 samples the second cut,
            // while the single cuts above cover every position.
            for (std::size_t b = a; b <= stream.size(); b += 3) {
                expect_same(run(stream, {a, b}), bytewise,
                            "cuts at " + std::to_string(a) + ", " + std::to_string(b));
            }
        }
    }
}

TEST(FrameCodec, EncodeRoundTrip) {
    const Frame f = Frame::scroll(0, 3, 10, 5);
    // One byte, then three 16-bit big-endian numbers, 7 bytes in all; 10 becomes 0x00, 0x0A.
    EXPECT_EQ(f.payload, (Bytes{0x00, 0x00, 0x03, 0x00, 0x0A, 0x00, 0x05}));
    auto bytes = FrameCodec::encode(f);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, frame_bytes(frame_type::scroll, f.payload));
    FrameCodec codec;
    auto back = codec.feed(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->at(0).scroll_payload(), (ScrollPayload{0, 3, 10, 5}));
    // The type byte is not checked on the way out.
    EXPECT_EQ(FrameCodec::encode(Frame{200, {}})->at(0), 200);
    // The encoder holds to the same limit as the decoder, with the same message.
    Frame huge{frame_type::input, Bytes(16'777'217)};
    EXPECT_EQ(FrameCodec::encode(huge).error().display(),
              "frame payload is 16777217 bytes; maximum is 16777216");
}

TEST(Frame, PayloadReaders) {
    // An output payload starts with an 8-byte offset, so 7 bytes are too few, while exactly 8 are
    // valid and carry no data.
    EXPECT_FALSE((Frame{frame_type::output, Bytes(7)}).output_payload());
    auto out = (Frame{frame_type::output, {0, 0, 0, 1, 0, 0, 0, 2}}).output_payload();
    ASSERT_TRUE(out);
    // The offset is big-endian: the high word 1 and the low word 2 give 0x100000002.
    EXPECT_EQ(out->offset, 0x100000002u);
    EXPECT_TRUE(out->bytes.empty());
    // Eight bytes would be long enough, so it is the frame type that makes this reader refuse.
    EXPECT_FALSE((Frame{frame_type::input, Bytes(8)}).output_payload());
    EXPECT_FALSE((Frame{frame_type::resize, Bytes(3)}).resize_payload());
    // The extra byte 9 is ignored, and 1, 0 reads as 256.
    EXPECT_EQ((Frame{frame_type::resize, {1, 0, 0, 2, 9}}).resize_payload(), (ResizePayload{256, 2}));
    EXPECT_FALSE((Frame{frame_type::scroll, Bytes(6)}).scroll_payload());
    EXPECT_EQ((Frame{frame_type::scroll, {7, 0, 1, 0, 2, 0, 3}}).scroll_payload(),
              (ScrollPayload{7, 1, 2, 3}));
}

TEST(Frame, Modes) {
    using E = MouseEncoding;
    using T = MouseTrackingMode;
    struct Case {
        bool alt, paste;
        E enc;
        T track;
        std::uint8_t byte;
    };
    // Bit 0x02 is set in each row whose tracking is not off. 0x96 is that bit with 0x80 for
    // sgr_pixels, 0x10 as for sgr, and 0x04 for button_events. An unknown encoding or tracking
    // mode clears 0x1C but keeps 0x02, as 0x23 and 0x82 show.
    const Case cases[] = {
        {true, true, E::sgr, T::any_motion, 0x3F},
        {true, true, E::unknown, T::any_motion, 0x23},
        {false, false, E::sgr, T::off, 0x10},
        {false, false, E::sgr_pixels, T::button_events, 0x96},
        {false, false, E::sgr_pixels, T::unknown, 0x82},
        {false, false, E::legacy, T::button_motion, 0x0A},
        {false, false, E::legacy, T::off, 0x00},
    };
    for (const Case& c : cases) {
        // Without a keyboard state the payload is the mode byte alone.
        const Frame f = Frame::modes_with_keyboard(c.alt, c.paste, c.enc, c.track, std::nullopt);
        EXPECT_EQ(f.frame_type, frame_type::modes);
        EXPECT_EQ(f.payload, Bytes{c.byte}) << int(c.byte);
    }
    // Both flags set give 0x03. The byte before it is 1 as long as no enhancement byte follows,
    // even when the capability is given.
    const KeyboardState plain{std::nullopt, true, true};
    EXPECT_EQ(Frame::modes_with_keyboard(false, false, E::legacy, T::off, plain).payload,
              (Bytes{0x00, 1, 0x03}));
    EXPECT_EQ(Frame::modes_with_keyboard_capability(false, false, E::legacy, T::off, plain, true).payload,
              (Bytes{0x00, 1, 0x03}));
    // With enhancements and the capability the marker becomes 2 and the bits 0x1F are appended.
    // Without the capability the same state falls back to the shorter form and the bits are left
    // out.
    const KeyboardState kitty{KeyboardEnhancements{0x1F}, false, true};
    EXPECT_EQ(Frame::modes_with_keyboard_capability(false, false, E::legacy, T::off, kitty, true).payload,
              (Bytes{0x00, 2, 0x02, 0x1F}));
    EXPECT_EQ(Frame::modes_with_keyboard_capability(false, false, E::legacy, T::off, kitty, false).payload,
              (Bytes{0x00, 1, 0x02}));
}

TEST(Frame, AttachRejectedAndGrid) {
    EXPECT_EQ(Frame::attach_rejected(AttachRejection::other(9)).payload, Bytes{9});
    EXPECT_EQ(Frame::attach_rejected(AttachRejection::keyboard_unsupported()).payload, Bytes{3});
    EXPECT_STREQ(AttachRejection::session_not_found().word(), "session_not_found");

    GridUpdate u;
    u.cols = 2;
    u.rows = 1;
    u.cursor_shape = 2;
    u.history = GridHistory{1, 2};
    EXPECT_EQ(Frame::grid(*&u)->payload, *u.encode_with(true, true));
    EXPECT_EQ(Frame::grid_without_history(u)->payload, *u.encode_with(true, false));
    EXPECT_EQ(Frame::grid_without_styles(u)->payload, *u.encode_with(false, false));
    // The row count is a 16-bit field, so 65,536 is the first count that does not fit.
    u.changed_rows.resize(65536);
    EXPECT_EQ(Frame::grid(u).error().kind, GridCodecError::Kind::TooManyRows);
}

}  // namespace
}  // namespace frames_test
}  // namespace pemu::proto
