#include "pemu/proto/remote_pty/remote_codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pemu::proto {
namespace remote_codec_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes header(std::uint8_t type, std::uint32_t length) {
    return {type, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

Bytes frame(std::uint8_t type, std::string_view payload) {
    Bytes b = header(type, static_cast<std::uint32_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

GridUpdate small_update(bool full) {
    GridUpdate u;
    u.cols = 4;
    u.rows = 2;
    u.full = full;
    ChangedRow row;
    row.row = 1;
    row.cells.assign(4, GridCell{});
    row.cells[0].ch = U'h';
    u.changed_rows.push_back(row);
    return u;
}

std::string feed_error(RemoteCodec& codec, const Bytes& bytes) {
    auto r = codec.feed(bytes);
    return r ? std::string("ok") : r.error().display();
}

TEST(RemoteCodecHeader, ChecksRunAsSoonAsFiveBytesArrive) {
    struct Case {
        Bytes head;
        std::string error;  // "" when the header passes and the codec waits
    };
    const Case cases[] = {
        {header(0x24, 65'537), "remote control frame is 65537 bytes; maximum is 65536"},
        {header(0x24, 65'536), ""},
        {header(0x2C, 65'537), ""},
        {header(0x33, 266'240), ""},
        {header(0x33, 266'241), "remote control frame is 266241 bytes; maximum is 266240"},
        {header(0x01, 16'777'217), "remote frame is 16777217 bytes; maximum is 16777216"},
        {header(0x22, 16'777'217), "remote frame is 16777217 bytes; maximum is 16777216"},
        {header(0x01, 16'777'216), ""},
        {header(12, 0), "unknown remote message type 12"},
        {header(0, 0), "unknown remote message type 0"},
        {header(0x36, 0), "unknown remote message type 54"},
        {header(0xFF, 0), "unknown remote message type 255"},
    };
    for (const auto& c : cases) {
        RemoteCodec codec;
        auto four = codec.feed(std::span(c.head).first(4));
        ASSERT_TRUE(four);
        EXPECT_TRUE(four->empty());
        auto r = codec.feed(std::span(c.head).subspan(4));
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_TRUE(r->empty());
            EXPECT_EQ(codec.pending(), 5u);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
}

TEST(RemoteCodecFeed, AnySplitGivesTheSameMessages) {
    Bytes stream = frame(0x02, "abc");
    for (const auto& extra : {frame(0x26, R"({"controllerEpoch":7})"),
                              frame(0x23, R"( {"code":1,"signal":null} )"), frame(0x0B, "")}) {
        stream.insert(stream.end(), extra.begin(), extra.end());
    }
    RemoteCodec whole;
    auto expected = whole.feed(stream);
    ASSERT_TRUE(expected) << expected.error().display();
    ASSERT_EQ(expected->size(), 4u);
    EXPECT_EQ(std::get<ControlGranted>((*expected)[1]).controller_epoch, 7u);
    EXPECT_EQ(std::get<ProcessExit>((*expected)[2]).code, 1);

    for (std::size_t step = 1; step <= 7; ++step) {
        RemoteCodec codec;
        std::vector<RemoteMessage> got;
        for (std::size_t i = 0; i < stream.size(); i += step) {
            auto r = codec.feed(std::span(stream).subspan(i, std::min(step, stream.size() - i)));
            ASSERT_TRUE(r);
            got.insert(got.end(), r->begin(), r->end());
        }
        EXPECT_EQ(got, *expected) << "step " << step;
        EXPECT_EQ(codec.pending(), 0u);
    }
}

TEST(RemoteCodecFeed, HalfFrameWaitsForTheRest) {
    Bytes stream = frame(0x02, "one");
    const Bytes second = frame(0x02, "two");
    const Bytes third = frame(0x02, "three");
    stream.insert(stream.end(), second.begin(), second.end());
    stream.insert(stream.end(), third.begin(), third.begin() + 6);
    RemoteCodec codec;
    auto first = codec.feed(stream);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 2u);
    EXPECT_EQ(codec.pending(), 6u);
    auto rest = codec.feed(std::span(third).subspan(6));
    ASSERT_TRUE(rest);
    ASSERT_EQ(rest->size(), 1u);
    EXPECT_EQ(std::get<Frame>((*rest)[0]).payload, Bytes({'t', 'h', 'r', 'e', 'e'}));
}

TEST(RemoteCodecFeed, ErrorKeepsEveryByteAndRepeats) {
    Bytes stream = frame(0x02, "ok");
    const Bytes bad = frame(0x2B, R"({"requestId":0,"firstRow":0,"maxRows":1})");
    const Bytes after = frame(0x02, "later");
    stream.insert(stream.end(), bad.begin(), bad.end());
    stream.insert(stream.end(), after.begin(), after.end());
    RemoteCodec codec;
    const std::string expected =
        "invalid remote control payload for type 43: scrollback request id/range is invalid";
    EXPECT_EQ(feed_error(codec, stream), expected);
    EXPECT_EQ(codec.pending(), stream.size());
    EXPECT_EQ(feed_error(codec, {}), expected);
}

TEST(RemoteCodecPayloads, DecodeFaults) {
    struct Case {
        Bytes bytes;
        std::string error;
    };
    Bytes image_no_header = header(0x33, 4);
    image_no_header.insert(image_no_header.end(), {0, 0, 0, 0});
    const Case cases[] = {
        {frame(0x22, std::string(8, '\0')), "invalid full snapshot: need at least 9 bytes, got 8"},
        {frame(0x2A, std::string(8, '\0')), "invalid full snapshot: need at least 9 bytes, got 8"},
        {frame(0x33, "abc"),
         "invalid remote control payload for type 51: image response header length is missing"},
        {frame(0x33, std::string("\0\0\0\x09{}", 6)),
         "invalid remote control payload for type 51: image response header length is invalid"},
        {frame(0x25, R"({"clientNonce":"a b"})"), R"(invalid client nonce "a b")"},
        {frame(0x30, R"({"controllerEpoch":1,"expectedIncarnation":""})"),
         R"(invalid reset incarnation "")"},
        {frame(0x35, R"({"controllerEpoch":1,"expectedIncarnation":"x/y"})"),
         R"(invalid clear incarnation "x/y")"},
        {frame(0x32, R"({"requestId":1,"key":"a_b","offset":0})"),
         "invalid remote control payload for type 50: image request id, key or offset is invalid"},
    };
    for (const auto& c : cases) {
        RemoteCodec codec;
        EXPECT_EQ(feed_error(codec, c.bytes), c.error);
    }
    RemoteCodec codec;
    const std::string empty_header = feed_error(codec, image_no_header);
    EXPECT_EQ(empty_header.rfind("invalid remote control payload for type 51: ", 0), 0u)
        << empty_header;
}

TEST(RemoteCodecPayloads, MissingImageCarriesNoBytes) {
    const std::string json = R"({"requestId":1})";
    Bytes payload = {0, 0, 0, static_cast<std::uint8_t>(json.size())};
    payload.insert(payload.end(), json.begin(), json.end());
    payload.push_back('x');
    Bytes bytes = header(0x33, static_cast<std::uint32_t>(payload.size()));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    RemoteCodec codec;
    EXPECT_EQ(feed_error(codec, bytes),
              "invalid remote control payload for type 51: a missing image carries no bytes");
}

TEST(RemoteCodecPayloads, JsonReadFailuresNameTheType) {
    for (const char* text : {R"({"controllerEpoch":1,"extra":2})", R"({"controllerEpoch":1} x)",
                             R"({})", R"({"controllerEpoch":-1})"}) {
        RemoteCodec codec;
        const std::string error = feed_error(codec, frame(0x2F, text));
        EXPECT_EQ(error.rfind("invalid remote control payload for type 47: ", 0), 0u) << text;
    }
}

TEST(RemoteCodecEncode, RoundTripsEveryKind) {
    ImageChunkHeader chunk{InlineImageFormat::png, true, 2, 3, 10, 4};
    const std::vector<RemoteMessage> messages = {
        Frame{0x02, {1, 2, 3}},
        RemoteError{"E_GONE", "session ended", true},
        GridSnapshot{9, GridModes{MouseEncoding::sgr, MouseTrackingMode::any_motion, true, false},
                     small_update(true)},
        GridDelta{10, GridModes{}, small_update(false)},
        ProcessExit{std::nullopt, 9},
        Signal{3, 15},
        AcquireControl{"nonce-1"},
        ControlRevoked{4, "taken"},
        ScrollbackRequest{5, 0, 1024},
        ForegroundProcess{},
        InputModes{1, std::nullopt},
        StopSession{2},
        TerminalReset{1, "inc.1"},
        TerminalResetState{"inc.1", 2, 3, 4},
        ImageRequest{6, "key-1", 0},
        ImageResponse{6, std::nullopt},
        ImageResponse{6, ImageChunk{chunk, {1, 2, 3, 4, 5, 6}}},
        TerminalClear{1, "inc_2"},
    };
    Bytes stream;
    for (const auto& m : messages) {
        auto ok = RemoteCodec::encode_into(m, stream);
        ASSERT_TRUE(ok) << ok.error().display();
    }
    RemoteCodec codec;
    auto back = codec.feed(stream);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, messages);
}

TEST(RemoteCodecEncode, JsonIsCompactInTableOrder) {
    auto bytes = RemoteCodec::encode(ProcessExit{0, std::nullopt});
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, frame(0x23, R"({"code":0,"signal":null})"));
    auto fg = RemoteCodec::encode(ForegroundProcess{});
    ASSERT_TRUE(fg);
    EXPECT_EQ(*fg, frame(0x2D, "{}"));
}

TEST(RemoteCodecEncode, FailureLeavesTheVectorAsItWas) {
    const Bytes before = {9, 8, 7};
    const std::vector<std::pair<RemoteMessage, std::string>> cases = {
        {GridDelta{1, {}, small_update(true)},
         "invalid full snapshot: grid delta is marked as a full snapshot"},
        {GridSnapshot{1, {}, small_update(false)},
         "invalid full snapshot: grid update is not marked as a full snapshot"},
        {ScrollbackRequest{1, -1, 1},
         "invalid remote control payload for type 43: scrollback request id/range is invalid"},
        {ScrollbackRequest{1, 0, 1025},
         "invalid remote control payload for type 43: scrollback request id/range is invalid"},
        {ControlRevoked{1, std::string(70'000, 'r')},
         "remote control frame is 70033 bytes; maximum is 65536"},
        {Frame{0x01, Bytes(16'777'217, 0)}, "remote frame is 16777217 bytes; maximum is 16777216"},
        {ImageResponse{1, ImageChunk{ImageChunkHeader{InlineImageFormat::png, false, 1, 1, 4, 2},
                                     Bytes(3, 0)}},
         "invalid remote control payload for type 51: image chunk exceeds its bounds"},
    };
    for (const auto& [message, error] : cases) {
        Bytes out = before;
        auto r = RemoteCodec::encode_into(message, out);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), error);
        EXPECT_EQ(out, before);
    }
}

TEST(GridUpdateCheck, OrderOfFaults) {
    struct Case {
        GridUpdate update;
        std::string error;
    };
    GridUpdate zero = small_update(true);
    zero.cols = 0;
    zero.cursor_col = 5;
    GridUpdate cursor = small_update(true);
    cursor.cursor_row = 2;
    GridUpdate wide = small_update(true);
    wide.changed_rows[0].cells.push_back(GridCell{});
    GridUpdate below = small_update(true);
    below.changed_rows[0].row = 2;
    const Case cases[] = {
        {zero,
         "invalid full snapshot: grid dimensions are invalid: invalid launch request: terminal "
         "dimensions must be non-zero, at most 4096x4096, and at most 1000000 cells"},
        {cursor, "invalid full snapshot: cursor is outside the terminal grid"},
        {wide, "invalid full snapshot: changed row is outside the grid or has the wrong width"},
        {below, "invalid full snapshot: changed row is outside the grid or has the wrong width"},
    };
    for (const auto& c : cases) {
        auto r = validate_grid_update(c.update);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.error);
    }
    EXPECT_TRUE(validate_grid_update(small_update(false)));
}

TEST(GridModesByte, BothWays) {
    using E = MouseEncoding;
    using M = MouseTrackingMode;
    struct Case {
        M tracking;
        E encoding;
        std::uint8_t byte;
        M read_tracking;
        E read_encoding;
    };
    const Case cases[] = {
        {M::button_events, E::legacy, 0x0C, M::button_events, E::legacy},
        {M::unknown, E::legacy, 0x04, M::unknown, E::unknown},
        {M::unknown, E::sgr, 0x04, M::unknown, E::unknown},
        {M::unknown, E::sgr_pixels, 0x44, M::unknown, E::unknown},
        {M::off, E::unknown, 0x00, M::off, E::legacy},
        {M::any_motion, E::sgr, 0x3C, M::any_motion, E::sgr},
        {M::button_motion, E::sgr_pixels, 0x74, M::button_motion, E::sgr_pixels},
        {M::off, E::sgr, 0x20, M::off, E::sgr},
        {M::any_motion, E::unknown, 0x04, M::unknown, E::unknown},
    };
    for (const auto& c : cases) {
        GridModes m{c.encoding, c.tracking, false, false};
        EXPECT_EQ(m.to_byte(), c.byte);
        const GridModes back = GridModes::from_byte(c.byte);
        EXPECT_EQ(back.mouse_tracking, c.read_tracking) << int(c.byte);
        EXPECT_EQ(back.mouse_encoding, c.read_encoding) << int(c.byte);
    }
    const GridModes flags = GridModes::from_byte(0x83);
    EXPECT_TRUE(flags.alternate_screen);
    EXPECT_TRUE(flags.bracketed_paste);
    EXPECT_EQ(GridModes{}.to_byte(), 0);
    EXPECT_EQ(GridModes::from_byte(0x04).mouse_tracking, M::unknown);
    EXPECT_EQ(GridModes::from_byte(0x0C).mouse_encoding, E::legacy);
}

}  // namespace
}  // namespace remote_codec_test
}  // namespace pemu::proto
