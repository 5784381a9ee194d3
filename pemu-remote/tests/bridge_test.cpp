// `attach` as a real process between pipes and a real Holder.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include "holder_support.hpp"

namespace pemu::remote::testing {
namespace {

std::string bytes_of(const proto::RemoteMessage& m) {
    const auto encoded = proto::RemoteCodec::encode(m).value();
    return std::string(encoded.begin(), encoded.end());
}

proto::Hello hello_for(std::string session, std::string_view token) {
    proto::Hello h;
    h.protocol = {1, 23};
    h.local_build_id = "test";
    h.session_id = std::move(session);
    h.session_token = proto::SessionToken(token);
    h.client_nonce = "n";
    return h;
}

std::vector<proto::RemoteMessage> decode_all(const std::string& bytes) {
    proto::RemoteCodec codec;
    return codec
        .feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            bytes.size()))
        .value();
}

ProgramRun attach(const HolderRun& holder, std::string input) {
    ProgramSpec spec;
    spec.args = {"attach"};
    spec.input = std::move(input);
    spec.env = holder.env();
    return run_program(spec);
}

TEST(AttachBridge, RefusesAFirstFrameThatIsNotOneHelloBeforeConnecting) {
    HolderRun holder;  // no Holder runs: a connect attempt would fail differently
    const std::string header_only_over_limit("\x01\x01\x00\x00\x01", 5);
    struct Case {
        std::string input;
        std::string error;
    };
    const std::vector<Case> cases{
        {std::string("\x02\x00\x00\x00\x00", 5), "attach stream must begin with exactly one Hello"},
        {bytes_of(proto::ControlGranted{1}), "attach stream must begin with exactly one Hello"},
        {header_only_over_limit, "first attach frame exceeds the protocol limit"},
        {std::string("\x02\x00\x00", 3), "failed to fill whole buffer"},
        {bytes_of(hello_for("sess-1", test_token)), "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        const auto run = attach(holder, c.input);
        EXPECT_EQ(run.status, 1) << c.error;
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        EXPECT_TRUE(run.err.starts_with("pemu-remote: ")) << run.err;
    }
    EXPECT_EQ(attach(holder, std::string("\x02\x00\x00\x00\x00", 5)).err,
              "pemu-remote: attach stream must begin with exactly one Hello\n");
}

TEST(AttachBridge, AFirstFrameOfExactlyTheLimitIsReadWhole) {
    HolderRun holder;
    std::string frame("\x01\x01\x00\x00\x00", 5);
    frame.append(16777216, 'x');
    const auto run = attach(holder, frame);
    EXPECT_EQ(run.status, 1);
    // Read in full and handed to the codec, which refuses the data frame.
    EXPECT_EQ(run.err, "pemu-remote: attach stream must begin with exactly one Hello\n");
}

TEST(AttachBridge, RelaysTheHoldersRefusalAndEndsWhenTheHolderCloses) {
    HolderRun holder;
    ASSERT_TRUE(holder.start({"cat"})) << holder.err();
    const auto run =
        attach(holder, bytes_of(hello_for("sess-1", "another-token-of-enough-length")));
    EXPECT_EQ(run.status, 0) << run.err;
    const auto messages = decode_all(run.out);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(std::get<proto::RemoteError>(messages[0]).message, "session authentication failed");
}

TEST(AttachBridge, TheHolderGetsTheHelloVerbatimAndOutputFlowsAfterInputEnds) {
    // A stand-in Holder: it takes the whole input up to its end, then
    // answers, so every byte it writes comes after the client's input ended.
    HolderRun holder;
    std::filesystem::create_directories(holder.dir() / "run/pemu");
    auto listener = platform::stream_socket::listen(holder.socket()).value();
    const std::string hello = bytes_of(hello_for("sess-1", test_token));
    const std::string rest = "after the hello";
    std::string received;
    std::thread server([&] {
        auto connection = platform::stream_socket::accept(listener.get()).value();
        std::vector<char> buffer(65536);
        while (true) {
            const auto n = platform::stream_socket::receive(connection.get(), buffer).value();
            if (n == 0) break;
            received.append(buffer.data(), n);
        }
        const std::string answer(200000, 'a');
        (void)platform::stream_socket::send_all(connection.get(), answer);
    });
    const auto run = attach(holder, hello + rest);
    server.join();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(received, hello + rest);
    EXPECT_EQ(run.out, std::string(200000, 'a'));
}

TEST(AttachBridge, ServesARealHolderUntilItStops) {
    HolderRun holder;
    ASSERT_TRUE(holder.start({"sh", "-c", "read line; echo got-$line; sleep 1000"}))
        << holder.err();
    const std::string input = bytes_of(hello_for("sess-1", test_token)) +
                              bytes_of(proto::Frame{proto::frame_type::input, {'x', '\r'}}) +
                              bytes_of(proto::StopSession{1});
    const auto run = attach(holder, input);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto messages = decode_all(run.out);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(name_of(messages.front()), "HelloAck");
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                            [](const auto& m) { return name_of(m) == "ControlGranted"; }));
    EXPECT_EQ(holder.wait_exit(), 0) << holder.err();
}

}  // namespace
}  // namespace pemu::remote::testing
