// The remote session client's channel, handshake and writer, against local
// channels: each "attach" is a real child process whose input is one end of
// a socket pair with a small send buffer, so the tests read exactly what the
// client wrote and can fill the channel.

#include "pemu/engine/remote/client.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pemu/platform/child.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/processes.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::remote::client {

// Lets the tests replace how the client opens and writes a channel, and set state that would
// otherwise take a whole reconnect to reach. It stands outside the unnamed namespace, because a
// type in there would be a different one from any the client's own header could name.
struct ClientTestAccess {
    using Write = std::function<platform::Result<std::size_t>(int, std::span<const std::uint8_t>)>;
    // The replacement gets the descriptor and the bytes that one write attempt offers. Passing
    // nullptr empties the hook, after which the tests see real writes again.
    static void on_write(RemoteSessionClient& c, Write write) { c.write_seam_ = std::move(write); }
    static void on_open(RemoteSessionClient& c, std::function<Result<ProcessChannel>()> open) {
        c.open_seam_ = std::move(open);
    }
    // The temporary guard lives until the end of the statement, so the flag is set under the
    // writer lock.
    static void set_failed(RemoteSessionClient& c) { c.lock_writer().state.failed = true; }
    // Zero stands for no expectation: `validate_hello` then accepts whatever pid the Holder
    // reports.
    static void expect_pid(RemoteSessionClient& c, std::uint64_t pid) { c.expected_pid_.store(pid); }
    static void epoch_floor(RemoteSessionClient& c, std::uint64_t floor) { c.epoch_floor_.store(floor); }
};

namespace {

using Access = ClientTestAccess;
using platform::ErrorKind;
using proto::RemoteCapability;
using namespace std::chrono_literals;

std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Builds the frame that typed input travels in. The tests compare its encoded form with the bytes
// found at the far end.
proto::Frame input_frame(std::string_view text) { return proto::Frame{proto::frame_type::input, bytes_of(text)}; }

// The far ends of the channels the client opened.
struct FakeHost {
    // The test's side of one channel. The pid is kept here because the child object itself moves
    // into the client's channel, and the tests still need to ask whether that process lives.
    struct Opened {
        platform::UniqueFd from_client;  // what the client writes
        platform::UniqueFd to_client;    // what the client's reader sees
        pid_t pid = -1;
    };
    // Grows by one with each successful open, so the last entry is the newest channel. A test with
    // a single client finds generation 1 at index 0 and generation 2 at index 1. Tests that make
    // several clients share this list and use its last entry.
    std::vector<Opened> opened;
    // The next channel's peer is closed before the client writes its Hello.
    bool hang_up_next = false;

    // Stands in for starting ssh. The child only sleeps and never touches the sockets: it gives
    // the client a process to end, while the test reads and writes the other ends of the two
    // socket pairs.
    Result<ProcessChannel> open() {
        platform::ChildCommand command;
        command.program = "sleep";
        command.args = {"600"};
        command.stdin_mode = command.stdout_mode = command.stderr_mode = platform::Stdio::null;
        // In a session of its own the child also leads its own process group, so a signal sent to
        // that group cannot reach the test.
        command.new_session = true;
        auto child = platform::spawn_child(command);
        if (!child) return std::unexpected(Failure(child.error()));
        auto input = platform::make_socket_pair();
        auto output = platform::make_socket_pair();
        if (!input || !output) return failed(ErrorKind::other, "no socket pair");
        // Small buffers on both ends of the client's input make a large frame overrun the channel,
        // which the full-channel test depends on. The kernel may round the figure up, so tests
        // must not count on exactly 4096 bytes.
        const int small = 4096;
        ::setsockopt(input->first.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(input->second.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ProcessChannel channel;
        channel.child = std::move(*child);
        channel.stdin_pipe = std::move(input->first);
        channel.stdout_pipe = std::move(output->first);
        // The pid is read from the channel because the child has already been moved there. The
        // client gets the first end of each pair and the test keeps the second.
        Opened far{std::move(input->second), std::move(output->second), channel.child.pid()};
        // Closing the read end before the channel is handed over makes the client's first write,
        // the Hello, fail with a broken pipe. The flag clears itself, so only one open is
        // affected.
        if (hang_up_next) {
            far.from_client.reset();
            hang_up_next = false;
        }
        opened.push_back(std::move(far));
        return channel;
    }
};

// Signal 0 only asks whether the process exists. A child that has ended but was not yet waited for
// still counts as existing, so a false answer also shows that the client reaped it.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Reads whole messages from a channel's far end until `count` arrived.
std::vector<proto::RemoteMessage> read_messages(int fd, std::size_t count) {
    proto::RemoteCodec codec;
    std::vector<proto::RemoteMessage> got;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The result can be shorter than `count` after the deadline, a hangup or undecodable bytes,
    // and longer when one read brings several frames. Callers therefore check its size before they
    // use it.
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buffer[65536];
        auto n = platform::read_some(fd, buffer, sizeof buffer);
        if (!n || *n == 0) break;
        auto decoded = codec.feed(std::span(reinterpret_cast<const std::uint8_t*>(buffer), *n));
        if (!decoded) break;
        for (auto& m : *decoded) got.push_back(std::move(m));
    }
    return got;
}

// Whatever is readable right now, without waiting.
std::string drain(int fd) {
    std::string out;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // A zero timeout means only bytes already in the socket are taken. That suits checks made
        // right after a client call on the same thread, since what that call wrote is there by the
        // time it returns. A hangup or an error also ends the loop with what was read so far.
        if (::poll(&p, 1, 0) <= 0) return out;
        char buffer[65536];
        auto n = platform::read_some(fd, buffer, sizeof buffer);
        if (!n || *n == 0) return out;
        out.append(buffer, *n);
    }
}

// The exact wire bytes of one message, for comparing with what `drain` returns. The message must
// be encodable, as the result is used without a check.
std::string encoded(const proto::RemoteMessage& m) { return text_of(*proto::RemoteCodec::encode(m)); }

// A channel write that accepts `allowed` bytes in all, then answers `error`.
ClientTestAccess::Write fail_after(std::size_t allowed, platform::Error error) {
    // The remaining allowance sits behind a shared pointer because a std::function may be copied,
    // and all copies have to spend the same budget.
    auto left = std::make_shared<std::size_t>(allowed);
    return [left, error](int fd, std::span<const std::uint8_t> bytes) -> platform::Result<std::size_t> {
        if (*left == 0) return std::unexpected(error);
        // With 3 bytes allowed and a 16-byte frame offered, the first call writes 3 real bytes to
        // the socket and the next call returns the error. The frame is then cut in a known place.
        const std::size_t n = std::min(*left, bytes.size());
        auto wrote = platform::write_some(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), n));
        if (wrote) *left -= *wrote;
        return wrote;
    };
}
// Nothing is ever taken, but `would_block` is no failure of the channel: frames stay queued with
// no byte written, so a test can look at the queue.
ClientTestAccess::Write always_full() {
    return [](int, std::span<const std::uint8_t>) -> platform::Result<std::size_t> {
        return std::unexpected(platform::Error::make(ErrorKind::would_block, "full"));
    };
}

// Each test gets a new directory and a new `FakeHost`, so bindings and opened channels do not
// carry over from one test to the next.
class ClientTest : public ::testing::Test {
  protected:
    // Writing to a closed socket raises SIGPIPE, which would end the whole test process. Ignored,
    // the same write returns EPIPE, and that is the error the tests want to see.
    static void SetUpTestSuite() { platform::processes::ignore_signal(SIGPIPE); }

    // Builds an unconnected client for a hand-made helper, without any installed artifact. The
    // session "s1", the incarnation "inc-1" and the build "build-7" are fixed, and the
    // acknowledgements and bindings in the tests repeat them.
    std::shared_ptr<RemoteSessionClient> make(std::uint16_t minor = 23,
                                              RemoteTarget target = RemoteTarget::x86_64_linux_musl,
                                              std::uint64_t output_offset = 0) {
        auto manager = RemoteManager::make(ProcessExecutor(), ArtifactCatalog(), dir_ / "ctl");
        EXPECT_TRUE(manager) << manager.error().message;
        InstalledHelper helper;
        helper.build_id = "build-7";
        helper.protocol = {1, minor};
        helper.target = target;
        auto made = RemoteSessionClient::make(std::make_shared<const RemoteManager>(std::move(*manager)), helper,
                                              "s1", proto::SessionToken(std::string(32, 't')), "inc-1",
                                              RemoteBindingStore(dir_ / "bindings"), output_offset);
        EXPECT_TRUE(made) << made.error().message;
        // The hook holds a pointer to the fixture, so a client must not open channels after its
        // fixture is gone.
        Access::on_open(**made, [this] { return host_.open(); });
        return *made;
    }
    // A connected client whose channel is accepted and controlling.
    std::pair<std::shared_ptr<RemoteSessionClient>, std::uint64_t> controlling(
        std::uint16_t minor = 23, RemoteTarget target = RemoteTarget::x86_64_linux_musl) {
        auto c = make(minor, target);
        auto connected = c->connect(0, std::nullopt, std::nullopt);
        EXPECT_TRUE(connected) << connected.error().message;
        // Accepting has to come first, because a grant is compared with the epoch that was
        // accepted. Epoch 5 is what later checks expect to find in signal, clear and reset
        // messages.
        EXPECT_TRUE(c->accept_hello(connected->generation, 5));
        EXPECT_TRUE(c->grant_control(connected->generation, 5));
        drain(host_.opened.back().from_client.get());  // the Hello
        return {c, connected->generation};
    }
    // Refers to the newest channel only. After another connect it returns a different descriptor,
    // so a test that still needs the old one has to keep it.
    int far_end() { return host_.opened.back().from_client.get(); }

    pemu::test::TempDir dir_{"pemu-client"};
    FakeHost host_;
};

TEST_F(ClientTest, TheHelloCarriesElevenKeysInOrderAndFreshNonces) {
    auto c = make(23);
    const auto resume = proto::GridResume::make(3, 9, 0, 80, 24, proto::GridDigestKey{}, std::vector<std::uint64_t>(24, 0));
    auto first = c->connect(77, 5, resume);
    ASSERT_TRUE(first) << first.error().message;
    // `connect` has written the Hello by the time it returns, so a drain without waiting finds the
    // whole frame.
    const std::string wire = drain(far_end());
    ASSERT_GT(wire.size(), proto::remote_frame_header);
    const std::string payload = wire.substr(proto::remote_frame_header);
    // Each search starts where the previous key was found, so a key that is present but out of
    // order counts as missing.
    std::size_t at = 0;
    for (const char* key : {"protocol", "localBuildId", "sessionId", "sessionToken", "expectedIncarnation",
                            "requestedRole", "clientNonce", "requiredCapabilities", "lastAcknowledgedOutputOffset",
                            "lastAcknowledgedGridSequence", "gridResume"}) {
        const auto found = payload.find("\"" + std::string(key) + "\":", at);
        ASSERT_NE(found, std::string::npos) << key << " in order in " << payload;
        at = found;
    }
    EXPECT_NE(payload.find(R"("requiredCapabilities":["full-snapshot","incremental-grid","process-exit","signal",)"
                           R"("controller-lease","scrollback","enhanced-keyboard-v1","terminal-reset-v1",)"
                           R"("terminal-clear-v1","terminal-styles-v1","grid-history-v1"])"),
              std::string::npos)
        << payload;

    // The same bytes are decoded as well, because the text search above proves the order of the
    // keys but not their values.
    auto messages = proto::RemoteCodec().feed(std::span(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()));
    ASSERT_TRUE(messages);
    ASSERT_EQ(messages->size(), 1u);
    const auto& hello = std::get<proto::Hello>(messages->front());
    EXPECT_EQ(hello.protocol, (proto::ProtocolVersion{1, 23}));
    EXPECT_EQ(hello.local_build_id, "engine-0.1.0");
    EXPECT_EQ(hello.session_token.value(), std::string(32, 't'));
    EXPECT_EQ(hello.expected_incarnation, "inc-1");
    EXPECT_EQ(hello.last_acknowledged_output_offset, 77u);
    EXPECT_EQ(hello.last_acknowledged_grid_sequence, 5u);
    EXPECT_EQ(hello.grid_resume, resume);
    ASSERT_EQ(hello.client_nonce.size(), 32u);
    EXPECT_EQ(hello.client_nonce.find_first_not_of("0123456789abcdef"), std::string::npos);

    // A second connect with identical arguments must still send another nonce, so it cannot be
    // derived from the arguments or kept from the first Hello.
    ASSERT_TRUE(c->connect(77, 5, resume));
    const std::string again = drain(far_end());
    auto second = proto::RemoteCodec().feed(std::span(reinterpret_cast<const std::uint8_t*>(again.data()), again.size()));
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 1u);
    EXPECT_NE(std::get<proto::Hello>(second->front()).client_nonce, hello.client_nonce);
}

// The caller offers a grid resume in both this test and the one above. Here the helper's minor is
// 16, so the client leaves the offer out on its own and also asks for fewer capabilities.
TEST_F(ClientTest, AnOlderHelperIsOfferedNoGridResume) {
    auto c = make(16);
    const auto resume = proto::GridResume::make(3, 9, 0, 80, 24, proto::GridDigestKey{}, std::vector<std::uint64_t>(24, 0));
    ASSERT_TRUE(c->connect(0, std::nullopt, resume));
    const auto messages = read_messages(far_end(), 1);
    ASSERT_EQ(messages.size(), 1u);
    const auto& hello = std::get<proto::Hello>(messages.front());
    EXPECT_FALSE(hello.grid_resume);
    EXPECT_EQ(hello.required_capabilities, required_capabilities(16));
}

// The comparison is between whole vectors, so the order counts too. `terminal_clear_v1` joins at
// minor 22 yet stands before `terminal_styles_v1`, which is already there at 18: new entries are
// not simply appended.
TEST(RequiredCapabilities, GrowWithTheHelpersMinor) {
    const std::vector<RemoteCapability> base{RemoteCapability::full_snapshot,    RemoteCapability::incremental_grid,
                                             RemoteCapability::process_exit,     RemoteCapability::signal,
                                             RemoteCapability::controller_lease, RemoteCapability::scrollback};
    // Takes the six capabilities that minor 13 already requires and appends the given ones, so
    // each row spells out only what was added.
    const auto with = [&](std::vector<RemoteCapability> more) {
        auto all = base;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    using C = RemoteCapability;
    const std::vector<std::pair<std::uint16_t, std::vector<C>>> table{
        {13, base},
        {14, with({C::enhanced_keyboard_v1})},
        {15, with({C::enhanced_keyboard_v1, C::terminal_reset_v1})},
        {18, with({C::enhanced_keyboard_v1, C::terminal_reset_v1, C::terminal_styles_v1})},
        {22, with({C::enhanced_keyboard_v1, C::terminal_reset_v1, C::terminal_clear_v1, C::terminal_styles_v1})},
        {23, with({C::enhanced_keyboard_v1, C::terminal_reset_v1, C::terminal_clear_v1, C::terminal_styles_v1,
                   C::grid_history_v1})},
    };
    for (const auto& [minor, expected] : table) EXPECT_EQ(required_capabilities(minor), expected) << minor;
}

TEST_F(ClientTest, GenerationsKeepAStaleChannelFromTouchingItsSuccessor) {
    auto c = make();
    auto one = c->connect(0, std::nullopt, std::nullopt);
    ASSERT_TRUE(one);
    auto two = c->connect(0, std::nullopt, std::nullopt);
    ASSERT_TRUE(two);
    EXPECT_EQ(one->generation, 1u);
    EXPECT_EQ(two->generation, 2u);
    // The second connect ended the first child before it returned, so no wait is needed here.
    EXPECT_FALSE(alive(host_.opened[0].pid)) << "the superseded ssh child is ended";
    EXPECT_TRUE(alive(host_.opened[1].pid));

    // All three calls run before the loop body starts. Each names generation 1 while generation 2
    // is current, and each has to be refused before it changes anything.
    for (auto stale : {c->accept_hello(1, 5), c->grant_control(1, 5), c->flush_pending(std::uint64_t{1})}) {
        ASSERT_FALSE(stale);
        EXPECT_EQ(stale.error().kind, ErrorKind::not_connected);
        EXPECT_EQ(stale.error().message, "SSH channel was superseded");
    }
    // Disconnecting an outdated generation does nothing. A late cleanup by the old channel's
    // reader would otherwise take down its successor.
    c->disconnect(1);
    EXPECT_TRUE(alive(host_.opened[1].pid));

    drain(far_end());
    ASSERT_TRUE(c->accept_hello(2, 5));
    ASSERT_TRUE(c->grant_control(2, 5));
    {
        auto w = c->lock_writer();
        ASSERT_TRUE(c->write_message(w.state, input_frame("still here")));
    }
    // Exactly one frame arrives, so the refused calls above left nothing queued that could go out
    // with it.
    EXPECT_EQ(drain(far_end()), encoded(input_frame("still here")));

    c->disconnect(2);
    EXPECT_FALSE(alive(host_.opened[1].pid));
    // Once the current channel is disconnected its own number is outdated as well, and the error
    // is the same as for a replaced channel.
    const auto gone = c->accept_hello(2, 5);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "SSH channel was superseded");
}

// The failed state is checked before anything is opened, which the empty `opened` list shows. The
// `transport_failed` flag lets a caller tell this end state from an ordinary lost connection.
TEST_F(ClientTest, AFailedClientStartsNothing) {
    auto c = make();
    Access::set_failed(*c);
    auto refused = c->connect(0, std::nullopt, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::not_connected);
    EXPECT_EQ(refused.error().message, "remote_transport_failed");
    EXPECT_TRUE(refused.error().transport_failed);
    EXPECT_TRUE(host_.opened.empty());
    // `write_message` works on the state that the guard exposes, so the caller has to hold the
    // guard across the call.
    auto w = c->lock_writer();
    auto send = c->write_message(w.state, input_frame("x"));
    ASSERT_FALSE(send);
    EXPECT_TRUE(send.error().transport_failed);
}

TEST_F(ClientTest, AConnectThatFailsAfterStartingSshEndsThatChildAndKeepsTheChannel) {
    auto c = make();
    auto one = c->connect(0, std::nullopt, std::nullopt);
    ASSERT_TRUE(one);
    host_.hang_up_next = true;
    auto broken = c->connect(0, std::nullopt, std::nullopt);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, ErrorKind::broken_pipe);
    // Two entries prove that the second child had really been started when its Hello failed. What
    // follows is therefore about cleaning up after a start, not about a refused one.
    ASSERT_EQ(host_.opened.size(), 2u);
    EXPECT_FALSE(alive(host_.opened[1].pid));
    EXPECT_TRUE(alive(host_.opened[0].pid));
    EXPECT_TRUE(c->accept_hello(one->generation, 1)) << "generation 1 is still the current channel";
}

// An acknowledgement that a client made by `make` accepts as it stands; the cases below each
// change it. The first six capabilities are the ones every helper minor in these tests requires,
// so cutting the list to six gives what a Holder of minor 13 would report.
proto::HelloAck good_ack() {
    proto::HelloAck ack;
    ack.protocol = {1, 23};
    ack.holder_build_id = "build-7";
    ack.session_incarnation = "inc-1";
    ack.controller_epoch = 10;
    ack.process_state.value = proto::RemoteProcessRunning{4242};
    using C = RemoteCapability;
    ack.capabilities = {C::full_snapshot,        C::incremental_grid,        C::process_exit,
                        C::signal,               C::controller_lease,        C::scrollback,
                        C::enhanced_keyboard_v1, C::terminal_input_modes_v1, C::terminal_reset_v1,
                        C::terminal_clear_v1};
    return ack;
}

// Each case starts from a good acknowledgement and changes one aspect of it, so the expected error
// can be traced to a single check.
TEST_F(ClientTest, HelloAckChecksInOrder) {
    struct Case {
        std::string name;
        std::uint16_t helper_minor;
        std::function<void(proto::HelloAck&)> change;
        // Zero turns the pid check off. With 4242 expected, a running process under 4243 is
        // refused, while an exited process passes since it has no pid to compare.
        std::uint64_t expected_pid = 0;
        // The lowest epoch that is still accepted. The acknowledgement carries 10, so a floor of
        // 11 refuses it and a floor of 10 lets it through.
        std::uint64_t floor = 0;
        std::optional<ErrorKind> kind;  // none: accepted
        std::string message;
    };
    using C = RemoteCapability;
    // Makes a change that removes one capability from an otherwise good acknowledgement.
    const auto drop = [](C c) { return [c](proto::HelloAck& a) { std::erase(a.capabilities, c); }; };
    // A versioned capability needs more than its name in the list. A Holder of minor 14 that lists
    // `terminal_reset_v1` is still refused by a helper of 15, because its own minor is too low.
    // The enhanced keyboard also depends on `terminal_input_modes_v1`: dropping that one alone
    // fails the keyboard check.
    const std::vector<Case> cases{
        {"complete", 23, [](auto&) {}, 0, 0, std::nullopt, ""},
        {"major 2", 23, [](auto& a) { a.protocol.major = 2; }, 0, 0, ErrorKind::invalid_data,
         "remote HelloAck identity, build, or protocol does not match"},
        {"other build", 23, [](auto& a) { a.holder_build_id = "build-8"; }, 0, 0, ErrorKind::invalid_data,
         "remote HelloAck identity, build, or protocol does not match"},
        {"other incarnation", 23, [](auto& a) { a.session_incarnation = "inc-2"; }, 0, 0, ErrorKind::invalid_data,
         "remote HelloAck identity, build, or protocol does not match"},
        {"epoch below the floor", 23, [](auto&) {}, 0, 11, ErrorKind::permission_denied,
         "remote reconnect controller epoch did not advance"},
        {"epoch at the floor", 23, [](auto&) {}, 0, 10, std::nullopt, ""},
        {"any pid without an expectation", 23, [](auto& a) { a.process_state.value = proto::RemoteProcessRunning{7}; }, 0,
         0, std::nullopt, ""},
        {"the expected pid", 23, [](auto&) {}, 4242, 0, std::nullopt, ""},
        {"another pid", 23, [](auto& a) { a.process_state.value = proto::RemoteProcessRunning{4243}; }, 4242, 0,
         ErrorKind::invalid_data, "remote process identity changed after reconnect inspection"},
        {"an exited process", 23, [](auto& a) { a.process_state.value = proto::RemoteProcessExited{0, std::nullopt}; },
         4242, 0, std::nullopt, ""},
        {"minor 13 needs no versioned capability", 13,
         [](auto& a) {
             // The Holder's minor and its list are lowered together, and the result is accepted
             // because a helper of minor 13 asks for nothing beyond the first six.
             a.protocol.minor = 13;
             a.capabilities.resize(6);
         },
         0, 0, std::nullopt, ""},
        {"minor 14 without input modes", 14, drop(C::terminal_input_modes_v1), 0, 0, ErrorKind::unsupported,
         "remote Holder did not confirm enhanced-keyboard-v1"},
        {"minor 15 against a Holder of 14", 15, [](auto& a) { a.protocol.minor = 14; }, 0, 0, ErrorKind::unsupported,
         "remote Holder did not confirm terminal-reset-v1"},
        {"minor 22 against a Holder of 21", 22, [](auto& a) { a.protocol.minor = 21; }, 0, 0,
         ErrorKind::unsupported, "remote Holder did not confirm terminal-clear-v1"},
        {"only scrollback missing", 23, drop(C::scrollback), 0, 0, ErrorKind::unsupported,
         "remote Holder is missing a required capability"},
        {"invalid ack", 23, [](auto& a) { a.session_incarnation = ""; }, 0, 0, ErrorKind::other, ""},
    };
    for (const Case& k : cases) {
        // A new client for each case, since the expected pid and the floor are stored in the
        // client and would leak into the next row.
        auto c = make(k.helper_minor);
        Access::expect_pid(*c, k.expected_pid);
        Access::epoch_floor(*c, k.floor);
        proto::HelloAck ack = good_ack();
        k.change(ack);
        const auto checked = c->validate_hello(ack);
        if (!k.kind) {
            EXPECT_TRUE(checked) << k.name << ": " << checked.error().message;
            continue;
        }
        ASSERT_FALSE(checked) << k.name;
        EXPECT_EQ(checked.error().kind, *k.kind) << k.name;
        // An empty message in the table means that the text is not compared. The invalid
        // acknowledgement uses this: only its error kind is fixed here.
        if (!k.message.empty()) {
            EXPECT_EQ(checked.error().message, k.message) << k.name;
        }
    }
}

TEST_F(ClientTest, CapabilityFlagsFollowTheAcksMinor) {
    struct Case {
        std::uint16_t minor;
        std::vector<RemoteCapability> caps;
        bool images;
        bool replies;
    };
    using C = RemoteCapability;
    // Both the listed capability and the minor have to be there. Images count from 16 and query
    // replies from 19, so 15 with both listed gives neither, and 18 with replies listed still
    // gives no replies.
    const std::vector<Case> cases{
        {15, {C::inline_images_v1, C::query_replies_v1}, false, false},
        {16, {C::inline_images_v1}, true, false},
        {18, {C::query_replies_v1}, false, false},
        {19, {C::query_replies_v1, C::inline_images_v1}, true, true},
        {23, {}, false, false},
    };
    // One client serves all rows, so each acknowledgement has to replace the flags and not add to
    // them. The last row, with an empty list, must switch off what the row before it switched on.
    auto c = make();
    for (const Case& k : cases) {
        proto::HelloAck ack = good_ack();
        ack.protocol.minor = k.minor;
        ack.capabilities = k.caps;
        c->observe_hello_capabilities(ack);
        EXPECT_EQ(c->inline_images(), k.images) << k.minor;
        EXPECT_EQ(c->query_replies(), k.replies) << k.minor;
    }
    // A new channel starts without either until its ack says so.
    ASSERT_TRUE(c->connect(0, std::nullopt, std::nullopt));
    EXPECT_FALSE(c->inline_images());
}

TEST_F(ClientTest, GrantNeedsTheAcceptedEpochAndRaisesTheAcknowledgedOne) {
    auto c = make();
    auto connected = c->connect(0, std::nullopt, std::nullopt);
    ASSERT_TRUE(connected);
    // No epoch has been accepted on this channel yet, so there is nothing the grant could match
    // and it is refused.
    const auto early = c->grant_control(connected->generation, 9);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind, ErrorKind::permission_denied);
    EXPECT_EQ(early.error().message, "remote controller epoch does not match HelloAck");
    ASSERT_TRUE(c->accept_hello(connected->generation, 9));
    // Accepting 4 after 9 replaces the accepted epoch but leaves the acknowledged one at 9. The
    // two values now differ, and the grants below show which one counts: 9 is refused and 4 is
    // taken.
    ASSERT_TRUE(c->accept_hello(connected->generation, 4));
    EXPECT_EQ(c->acknowledged_epoch(), 9u) << "the acknowledged epoch never goes down";
    EXPECT_FALSE(c->grant_control(connected->generation, 9));
    ASSERT_TRUE(c->grant_control(connected->generation, 4));
    auto w = c->lock_writer();
    EXPECT_TRUE(w.state.controlling);
}

// The budget is checked at its exact edge, once with an empty hold and once with 1000 bytes held.
TEST_F(ClientTest, TheQueueTakesExactlyItsBudget) {
    // Frames cost their encoded length (five header bytes and the payload);
    // held input counts too.
    struct Case {
        std::size_t held;
        std::size_t payload;
        bool accepted;
    };
    const std::size_t header = proto::remote_frame_header;
    // With 1000 bytes held, a payload of the budget minus 5 and minus 1000 encodes to the budget
    // minus 1000, so the sum is exactly the budget and is accepted. One more payload byte is one
    // too many.
    const std::vector<Case> cases{
        {0, queue_budget - header, true},
        {0, queue_budget - header + 1, false},
        {1000, queue_budget - header - 1000, true},
        {1000, queue_budget - header - 999, false},
    };
    for (const Case& k : cases) {
        auto [c, generation] = controlling();
        // With a channel that takes nothing the accepted frame stays in the queue, where its size
        // can be measured.
        Access::on_write(*c, always_full());
        auto w = c->lock_writer();
        auto& state = w.state;
        state.replay_input.assign(k.held, 'h');
        const auto sent = c->write_message(state, input_frame(std::string(k.payload, 'x')));
        if (k.accepted) {
            EXPECT_TRUE(sent) << k.held << "+" << k.payload;
            // `pending_bytes` counts the queued frame alone. Held input weighs on the budget but
            // is not part of this number.
            EXPECT_EQ(state.pending_bytes, k.payload + header);
            EXPECT_EQ(state.pending.size(), 1u);
        } else {
            ASSERT_FALSE(sent) << k.held << "+" << k.payload;
            EXPECT_EQ(sent.error().kind, ErrorKind::would_block);
            EXPECT_EQ(sent.error().message, "remote input queue is full");
            // A refused frame must leave no trace, or the counter would drift away from the queue
            // and shrink the budget for good.
            EXPECT_EQ(state.pending_bytes, 0u);
            EXPECT_TRUE(state.pending.empty());
        }
    }
}

// The number of bytes that went out before the error decides the answer. With none the message
// cannot have taken effect, and with some the outcome is unknown and a retry could apply it twice.
TEST_F(ClientTest, AWriteErrorSaysWhetherTheEffectCanHaveArrived) {
    struct Case {
        std::size_t allowed;
        platform::Error error;
        effect::EffectOutcome outcome;
        ErrorKind kind;
        std::string message;
    };
    const auto broken = platform::Error::from_errno(EPIPE);
    // When nothing was written the error keeps the kind of its source. After 3 bytes the kind
    // becomes `other`, so that code which retries on a broken pipe does not do so here.
    const std::vector<Case> cases{
        {0, broken, effect::EffectOutcome::NotApplied, ErrorKind::broken_pipe,
         "remote effect was not applied: " + broken.message},
        {3, broken, effect::EffectOutcome::Unknown, ErrorKind::other,
         "remote effect outcome is unknown and must not be retried: " + broken.message},
    };
    const auto frame = input_frame("hello world");
    const std::string wire = encoded(frame);
    for (const Case& k : cases) {
        auto [c, generation] = controlling();
        Access::on_write(*c, fail_after(k.allowed, k.error));
        {
            auto w = c->lock_writer();
            const auto sent = c->write_message(w.state, frame);
            ASSERT_FALSE(sent);
            EXPECT_EQ(sent.error().kind, k.kind);
            EXPECT_EQ(sent.error().message, k.message);
            ASSERT_TRUE(sent.error().effect_write);
            EXPECT_EQ(sent.error().effect_write->outcome, k.outcome);
            EXPECT_EQ(sent.error().effect_write->source, k.error);
            ASSERT_EQ(w.state.pending.size(), 1u);
            // The failed frame stays at the head of the queue and remembers how many of its bytes
            // are out: 0 in the first case and 3 in the second.
            EXPECT_EQ(w.state.pending.front().written, k.allowed);
        }
        // The frame kept its progress: the rest follows, nothing twice.
        Access::on_write(*c, nullptr);
        ASSERT_TRUE(c->flush_pending(generation));
        // The drained bytes include the ones written before the error. Equality with one whole
        // frame means that the flush went on at the fourth byte and did not start over.
        EXPECT_EQ(drain(far_end()), wire);
    }

    // A write that takes nothing is an error of its own.
    auto [c, generation] = controlling();
    // A write that reports zero bytes without an error gives no progress to wait for, so the
    // client turns it into an error of its own instead of trying again in a loop.
    Access::on_write(*c, [](int, std::span<const std::uint8_t>) -> platform::Result<std::size_t> { return 0; });
    auto w = c->lock_writer();
    const auto sent = c->write_message(w.state, proto::Signal{5, 2});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, ErrorKind::write_zero);
    EXPECT_EQ(sent.error().message, "remote effect was not applied: remote effect write returned zero");
}

TEST_F(ClientTest, AFullChannelQueuesWakesThePumpAndFlushesInSteps) {
    auto [c, generation] = controlling();
    std::vector<std::size_t> per_write;
    // Passes each write on to the real socket and notes how much it took, so that the work done by
    // one flush can be added up.
    Access::on_write(*c, [&](int fd, std::span<const std::uint8_t> bytes) -> platform::Result<std::size_t> {
        auto n = platform::write_some(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (n) per_write.push_back(*n);
        return n;
    });
    std::string text(300000, 'a');
    // A repeating alphabet, unlike one repeated letter, lets the final comparison notice pieces
    // that arrive in the wrong order.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    const auto frame = input_frame(text);
    auto wake = c->take_write_wakeup(generation);
    ASSERT_TRUE(wake) << wake.error().message;
    // The wakeup end can be taken once for a channel. Two readers would take wake bytes from each
    // other, and one of them could then miss that frames are waiting.
    const auto twice = c->take_write_wakeup(generation);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "SSH writer wakeup already taken");
    // No wake byte before anything is queued, so the byte read further down can only come from the
    // send.
    EXPECT_EQ(drain(wake->get()), "");
    {
        auto w = c->lock_writer();
        // The frame is 300005 bytes, far more than the socket holds. The call still succeeds and
        // leaves the rest in the queue.
        ASSERT_TRUE(c->write_message(w.state, frame)) << "a send never waits for the network";
        EXPECT_FALSE(w.state.pending.empty());
    }
    std::size_t first_flush = 0;
    for (auto n : per_write) first_flush += n;
    // One send writes at most `flush_budget` bytes itself, even if the socket would take more. The
    // same limit is checked for each later flush.
    EXPECT_LE(first_flush, flush_budget);

    // The pump's part: on the wake byte, drain what the Holder reads and
    // flush again until nothing is left.
    EXPECT_EQ(drain(wake->get()).substr(0, 1), std::string(1, '\1'));
    std::string received;
    // The round limit only keeps a queue that never empties from hanging the test. Reading before
    // each flush makes room for it, and `per_write` is cleared so that each round is measured
    // alone.
    for (int round = 0; round < 100000; ++round) {
        received += drain(far_end());
        per_write.clear();
        ASSERT_TRUE(c->flush_pending(generation));
        std::size_t flushed = 0;
        for (auto n : per_write) flushed += n;
        EXPECT_LE(flushed, flush_budget);
        auto w = c->lock_writer();
        if (w.state.pending.empty()) break;
    }
    // After the last flush its bytes still sit in the socket. The outcome of this wait is not
    // checked here, because the comparison after it fails if anything is missing.
    pemu::test::eventually([&] {
        received += drain(far_end());
        return received.size() >= encoded(frame).size();
    });
    EXPECT_EQ(received, encoded(frame));
    auto w = c->lock_writer();
    EXPECT_EQ(w.state.pending_bytes, 0u);
}

// When a channel ends, each queued message falls into one of three groups: input with no byte sent
// goes back to the hold, anything that could have an effect twice or not at all marks the client
// uncertain, and the rest is dropped.
TEST_F(ClientTest, ATeardownGivesBackUnstartedInputAndMarksWhatMayHaveLanded) {
    struct Case {
        std::string name;
        std::size_t allowed;  // bytes the channel takes before it is full
        std::vector<proto::RemoteMessage> queued;
        std::string held;
        bool uncertain;
    };
    const std::size_t header = proto::remote_frame_header;
    // With header + 1 allowed, 6 of the 7 bytes of "ab" go out. That frame can no longer be given
    // back and makes the client uncertain, while "cd" was never started and returns to the hold. A
    // queued signal or reset marks uncertainty even with no byte sent, and the input on both sides
    // of a signal is joined in order.
    const std::vector<Case> cases{
        {"never started input, in order", 0, {input_frame("ab"), input_frame("cd")}, "abcd", false},
        {"a queued signal", 0, {input_frame("ab"), proto::Signal{5, 2}, input_frame("cd")}, "abcd", true},
        {"a queued reset", 0, {proto::TerminalReset{5, "inc-1"}}, "", true},
        {"a partly written input", header + 1, {input_frame("ab"), input_frame("cd")}, "cd", true},
        {"a resize is no effect", 0, {proto::Frame::resize(80, 24)}, "", false},
    };
    for (const Case& k : cases) {
        auto [c, generation] = controlling();
        // The counter is made once for each case and shared by the copies of the function. The
        // limit therefore covers all frames of a case together and not each write.
        Access::on_write(*c, [k, left = std::make_shared<std::size_t>(k.allowed)](
                                 int fd, std::span<const std::uint8_t> bytes) -> platform::Result<std::size_t> {
            if (*left == 0) return std::unexpected(platform::Error::make(ErrorKind::would_block, "full"));
            auto n = platform::write_some(
                fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), std::min(*left, bytes.size())));
            if (n) *left -= *n;
            return n;
        });
        {
            auto w = c->lock_writer();
            w.state.replay_input.clear();
            for (const auto& m : k.queued) ASSERT_TRUE(c->write_message(w.state, m)) << k.name;
        }
        // The guard is released first, because ending the channel changes the same writer state.
        c->disconnect(generation);
        auto w = c->lock_writer();
        const auto& state = w.state;
        EXPECT_EQ(text_of(state.replay_input), k.held) << k.name;
        EXPECT_EQ(state.uncertain, k.uncertain) << k.name;
        // The teardown leaves nothing that belonged to the old channel. The next one starts with
        // an empty queue and has to be accepted and granted again.
        EXPECT_TRUE(state.pending.empty());
        EXPECT_EQ(state.pending_bytes, 0u);
        EXPECT_FALSE(state.controlling);
        EXPECT_FALSE(state.accepted_epoch);
        EXPECT_FALSE(state.channel_input);
    }
}

TEST_F(ClientTest, ARememberedSizeWinsOverQueuedResizes) {
    // Without a remembered size the later of the two queued resizes survives, 90 by 30. With one,
    // it wins over both, and so the 100 by 40 set below is kept.
    for (const bool remembered : {true, false}) {
        auto [c, generation] = controlling();
        Access::on_write(*c, always_full());
        {
            auto w = c->lock_writer();
            auto& state = w.state;
            ASSERT_TRUE(c->write_message(state, proto::Frame::resize(80, 24)));
            ASSERT_TRUE(c->write_message(state, proto::Frame::resize(90, 30)));
            if (remembered) state.remembered_size = TerminalSize{100, 40};
        }
        c->disconnect(generation);
        auto w = c->lock_writer();
        const TerminalSize expected = remembered ? TerminalSize{100, 40} : TerminalSize{90, 30};
        EXPECT_EQ(w.state.remembered_size, expected);
    }
}

TEST_F(ClientTest, TheGrantSendsTheSizeThenTheHeldInput) {
    auto c = make();
    auto connected = c->connect(0, std::nullopt, std::nullopt);
    ASSERT_TRUE(connected);
    drain(far_end());
    {
        auto w = c->lock_writer();
        w.state.remembered_size = TerminalSize{120, 50};
        w.state.replay_input = bytes_of("typed early");
    }
    ASSERT_TRUE(c->accept_hello(connected->generation, 3));
    ASSERT_TRUE(c->grant_control(connected->generation, 3));
    // The order matters to the programs in the session: the size is in place before the held keys
    // reach them. Both values are then cleared, so a later grant does not send them again.
    EXPECT_EQ(drain(far_end()), encoded(proto::Frame::resize(120, 50)) + encoded(input_frame("typed early")));
    auto w = c->lock_writer();
    EXPECT_TRUE(w.state.replay_input.empty());
    EXPECT_FALSE(w.state.remembered_size);
}

TEST_F(ClientTest, AGrantWithAFullQueuePutsTheHeldInputBack) {
    auto c = make();
    auto connected = c->connect(0, std::nullopt, std::nullopt);
    ASSERT_TRUE(connected);
    drain(far_end());
    Access::on_write(*c, always_full());
    // The filler leaves 10 bytes of the budget. The held text is 10 characters and needs 15 with
    // its header, so its frame cannot be queued.
    const std::size_t filler = queue_budget - 10;
    {
        auto w = c->lock_writer();
        auto& state = w.state;
        state.replay_input = bytes_of("held input");
        // A filler frame queued earlier leaves no room for the held input's frame.
        state.pending.push_back(PendingFrame{std::vector<std::uint8_t>(filler, 0), std::nullopt, 0, std::nullopt, false});
        state.pending_bytes = filler;
    }
    ASSERT_TRUE(c->accept_hello(connected->generation, 3));
    // The epoch is right and the channel is current, so the grant fails only because of the queue.
    const auto refused = c->grant_control(connected->generation, 3);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "remote input queue is full");
    {
        auto w = c->lock_writer();
        auto& state = w.state;
        // A refused grant must not lose the text or leave the client half in control. The same
        // grant can then be repeated once there is room, as happens below.
        EXPECT_EQ(text_of(state.replay_input), "held input");
        EXPECT_FALSE(state.controlling);
        // The filler is no real frame, so it is taken out by hand before real writes are switched
        // on again, and its bytes leave the counter with it.
        state.pending.clear();
        state.pending_bytes = 0;
    }
    Access::on_write(*c, nullptr);
    ASSERT_TRUE(c->grant_control(connected->generation, 3));
    EXPECT_EQ(drain(far_end()), encoded(input_frame("held input")));
    auto w = c->lock_writer();
    EXPECT_TRUE(w.state.controlling);
}

// A size can be remembered while the client is already in control, and a plain flush has to
// deliver it without a new grant.
TEST_F(ClientTest, AFlushSendsTheRememberedSizeAfterTheQueue) {
    auto [c, generation] = controlling();
    {
        auto w = c->lock_writer();
        w.state.remembered_size = TerminalSize{70, 20};
    }
    ASSERT_TRUE(c->flush_pending(generation));
    EXPECT_EQ(drain(far_end()), encoded(proto::Frame::resize(70, 20)));
    // With the channel full the size stays remembered and the flush succeeds.
    Access::on_write(*c, always_full());
    {
        auto w = c->lock_writer();
        w.state.remembered_size = TerminalSize{71, 21};
        // Held input of a full budget leaves no room to queue even a small resize frame. The size
        // then has to stay remembered, since dropping it would leave the remote terminal at its
        // old size.
        w.state.replay_input.assign(queue_budget, 'x');
    }
    ASSERT_TRUE(c->flush_pending(generation));
    auto w = c->lock_writer();
    EXPECT_EQ(w.state.remembered_size, (TerminalSize{71, 21}));
}

// After a close the two kinds of call fail in different ways. Those that name a generation learn
// that it is superseded, and a write, which names none, learns that the channel is closed.
TEST_F(ClientTest, CloseEndsTheChannelForGood) {
    auto c = make();
    auto connected = c->connect(0, std::nullopt, std::nullopt);
    ASSERT_TRUE(connected);
    c->close();
    EXPECT_FALSE(alive(host_.opened[0].pid));
    const auto after = c->accept_hello(connected->generation, 1);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, "SSH channel was superseded");
    auto w = c->lock_writer();
    auto send = c->write_message(w.state, input_frame("x"));
    ASSERT_FALSE(send);
    EXPECT_EQ(send.error().message, "SSH channel is closed");
}

// ---- Sending to the Holder, and what is held while no channel is up.

std::vector<std::uint8_t> input_of(const std::vector<proto::RemoteMessage>& messages, std::uint8_t type) {
    // Joins the payloads of one frame type, so a test can compare the text without depending on
    // how it was split into frames.
    std::vector<std::uint8_t> out;
    for (const auto& m : messages) {
        if (const auto* f = std::get_if<proto::Frame>(&m); f != nullptr && f->frame_type == type) {
            out.insert(out.end(), f->payload.begin(), f->payload.end());
        }
    }
    return out;
}

TEST_F(ClientTest, TerminalRepliesTravelAsType11FromMinor4AndAsInputWhenHeld) {
    // Minor 3 and minor 4 lie on either side of the change: the same reply goes out as plain input
    // to the older helper and in a frame type of its own to the newer one.
    const std::vector<std::pair<std::uint16_t, std::uint8_t>> table{{3, proto::frame_type::input},
                                                                    {4, terminal_replies_frame}};
    for (const auto& [minor, type] : table) {
        auto [c, generation] = controlling(minor);
        ASSERT_TRUE(c->write_terminal(bytes_of("\x1b[0n"), true));
        const auto live = read_messages(far_end(), 1);
        ASSERT_EQ(live.size(), 1u) << minor;
        EXPECT_EQ(std::get<proto::Frame>(live[0]).frame_type, type) << minor;
        EXPECT_EQ(text_of(std::get<proto::Frame>(live[0]).payload), "\x1b[0n");
        (void)generation;
    }

    // While reconnecting a reply is held with typed input, then replayed as
    // typed input.
    auto c = make(23);
    // No channel is up yet, so both writes go to the hold. The hold is a single run of bytes that
    // does not record which of them were a reply, so they come out later as one input frame.
    ASSERT_TRUE(c->write_terminal(bytes_of("ab"), false));
    ASSERT_TRUE(c->write_terminal(bytes_of("\x1b[0n"), true));
    auto connected = c->connect(0, std::nullopt, std::nullopt);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(c->accept_hello(connected->generation, 1));
    ASSERT_TRUE(c->grant_control(connected->generation, 1));
    // Two messages, because the Hello was not drained here and is read first.
    const auto replayed = read_messages(far_end(), 2);
    ASSERT_EQ(replayed.size(), 2u);
    EXPECT_EQ(text_of(input_of(replayed, proto::frame_type::input)), "ab\x1b[0n");
    EXPECT_TRUE(input_of(replayed, terminal_replies_frame).empty());
}

TEST_F(ClientTest, HeldInputStopsAtOneMebibyteAndKeepsNothingOfTheRefusedWrite) {
    auto c = make();
    EXPECT_TRUE(c->write_terminal({}, false)) << "empty input is always taken";
    // Filled to one byte below the limit, so that the next byte fits exactly and the one after it
    // is the first to be refused.
    ASSERT_TRUE(c->write_terminal(std::vector<std::uint8_t>(reconnect_input_budget - 1, 'a'), false));
    ASSERT_TRUE(c->write_terminal(bytes_of("b"), false));
    const auto over = c->write_terminal(bytes_of("c"), false);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, ErrorKind::would_block);
    EXPECT_EQ(over.error().message, "remote reconnect input queue is full");
    auto w = c->lock_writer();
    ASSERT_EQ(w.state.replay_input.size(), reconnect_input_budget);
    // The last byte held is still the accepted "b": the refused write changed nothing.
    EXPECT_EQ(w.state.replay_input.back(), 'b');
}

TEST_F(ClientTest, EmptyInputSucceedsEvenWhenFailed) {
    auto c = make();
    Access::set_failed(*c);
    // Empty input is answered before the failed state is looked at, while a single byte is not.
    EXPECT_TRUE(c->write_terminal({}, false));
    const auto typed = c->write_terminal(bytes_of("x"), false);
    ASSERT_FALSE(typed);
    EXPECT_TRUE(typed.error().transport_failed);
}

TEST_F(ClientTest, AnUnstartedInputFrameThatFailsIsReplayedAfterTheNextGrant) {
    auto [c, generation] = controlling();
    Access::on_write(*c, fail_after(0, platform::Error::make(ErrorKind::broken_pipe, "gone")));
    // The write fails with none of its bytes out, so sending the text again cannot double it. The
    // client keeps it and reports success, and no uncertainty arises.
    ASSERT_TRUE(c->write_terminal(bytes_of("keep me"), false)) << "nothing reached the Holder, so it is held";
    EXPECT_FALSE(c->uncertain_effect());
    Access::on_write(*c, nullptr);
    auto next = c->connect(0, std::nullopt, std::nullopt);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->generation, generation + 1);
    // The new channel is accepted with an epoch above the 5 of the first one.
    ASSERT_TRUE(c->accept_hello(next->generation, 6));
    ASSERT_TRUE(c->grant_control(next->generation, 6));
    const auto got = read_messages(far_end(), 2);
    EXPECT_EQ(text_of(input_of(got, proto::frame_type::input)), "keep me");
}

// Three bytes are not even a whole frame header, yet the outcome already counts as unknown. The
// client judges by whether any byte left, not by how much of the text did.
TEST_F(ClientTest, APartlyWrittenInputFrameMakesEveryLaterInputUncertain) {
    auto [c, generation] = controlling();
    Access::on_write(*c, fail_after(3, platform::Error::make(ErrorKind::broken_pipe, "gone")));
    const auto cut = c->write_terminal(bytes_of("half of this"), false);
    ASSERT_FALSE(cut);
    ASSERT_TRUE(cut.error().effect_write);
    EXPECT_EQ(cut.error().effect_write->outcome, effect::EffectOutcome::Unknown);
    EXPECT_TRUE(c->uncertain_effect());
    // The replaced write now takes nothing, which on its own would put new input on hold. That
    // these calls fail shows that the uncertain state blocks input first, so text cannot land
    // behind a line whose fate is open.
    for (int i = 0; i < 2; ++i) {
        const auto later = c->write_terminal(bytes_of("y"), false);
        ASSERT_FALSE(later);
        EXPECT_EQ(later.error().message, "remote input delivery is uncertain");
    }
    (void)generation;
}

// Only the latest size is kept, and the refused one with zero columns does not disturb it. The
// empty drain at the end proves that 100 by 30 was never sent.
TEST_F(ClientTest, ASizeSetWhileReconnectingArrivesOnceAfterTheGrant) {
    auto c = make();
    ASSERT_TRUE(c->resize(100, 30));
    ASSERT_TRUE(c->resize(120, 40));
    const auto bad = c->resize(0, 40);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::invalid_input);
    auto connected = c->connect(0, std::nullopt, std::nullopt);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(c->accept_hello(connected->generation, 1));
    ASSERT_TRUE(c->grant_control(connected->generation, 1));
    const auto got = read_messages(far_end(), 2);  // the Hello and one resize
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(std::get<proto::Frame>(got[1]), proto::Frame::resize(120, 40));
    EXPECT_TRUE(drain(far_end()).empty());
}

TEST_F(ClientTest, ScrollIsSentOnlyWhileControlling) {
    auto c = make();
    EXPECT_TRUE(c->scroll(1, 3, 0, 0)) << "dropped, not an error";
    auto [live, generation] = controlling();
    // This call succeeds but sends nothing, as the second argument is zero. The first message read
    // below belongs to the call after it, which also shows that 65535 passes through unchanged.
    EXPECT_TRUE(live->scroll(1, 0, 5, 5));
    ASSERT_TRUE(live->scroll(1, 65535, 65535, 7));
    const auto got = read_messages(far_end(), 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::get<proto::Frame>(got[0]), proto::Frame::scroll(1, 65535, 65535, 7));
    (void)generation;
}

// Signal numbers differ between systems, so a number from this side has to become the one that
// means the same on the host.
TEST_F(ClientTest, SignalsAreTranslatedForTheHostsTarget) {
    struct Row {
        RemoteTarget target;
        int given;
        std::optional<int> sent;  // none: refused
    };
    // The given numbers follow Darwin, where 17 is SIGSTOP and 19 is SIGCONT; on x86-64 Linux
    // these are 19 and 18. Passing them on unchanged would turn a continue into a stop. 15 and 1
    // mean the same on both. Numbers outside the supported few, zero and negative ones are
    // refused.
    const std::vector<Row> table{
        {RemoteTarget::x86_64_linux_musl, 17, 19},    {RemoteTarget::x86_64_linux_musl, 19, 18},
        {RemoteTarget::x86_64_linux_musl, 15, 15},    {RemoteTarget::x86_64_linux_musl, 1, 1},
        {RemoteTarget::aarch64_apple_darwin, 17, 17}, {RemoteTarget::aarch64_apple_darwin, 19, 19},
        {RemoteTarget::x86_64_linux_musl, 20, {}},    {RemoteTarget::x86_64_linux_musl, 6, {}},
        {RemoteTarget::x86_64_linux_musl, 0, {}},     {RemoteTarget::x86_64_linux_musl, -9, {}},
    };
    for (const auto& row : table) {
        auto [c, generation] = controlling(23, row.target);
        const auto sent = c->signal(row.given);
        if (!row.sent) {
            ASSERT_FALSE(sent) << row.given;
            EXPECT_EQ(sent.error().message, "unsupported remote signal");
            continue;
        }
        ASSERT_TRUE(sent) << row.given;
        const auto got = read_messages(far_end(), 1);
        ASSERT_EQ(got.size(), 1u);
        // The message carries epoch 5, the one `controlling` was granted, together with the
        // translated number.
        EXPECT_EQ(std::get<proto::Signal>(got[0]), (proto::Signal{5, *row.sent})) << row.given;
        (void)generation;
    }
    auto reconnecting = make();
    // One number is supported and the other is not, yet both get the same error, so the missing
    // control is noticed before the number is looked at.
    for (int number : {15, 20}) {
        const auto refused = reconnecting->signal(number);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::not_connected);
        EXPECT_EQ(refused.error().message, "remote controller is reconnecting");
    }
}

TEST_F(ClientTest, ThePaletteGoesOnlyToAHolderThatAnswersQueries) {
    auto [c, generation] = controlling();
    // This client has observed no acknowledgement with query replies. The call still succeeds and
    // only sends nothing, so callers need not ask first.
    ASSERT_TRUE(c->send_palette(proto::TerminalPalette{}));
    EXPECT_TRUE(drain(far_end()).empty());
    proto::HelloAck ack;
    ack.protocol = {1, 23};
    ack.capabilities = {RemoteCapability::query_replies_v1};
    c->observe_hello_capabilities(ack);
    ASSERT_TRUE(c->send_palette(proto::TerminalPalette{}));
    const auto got = read_messages(far_end(), 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<proto::TerminalPalette>(got[0]));
    (void)generation;
}

TEST_F(ClientTest, ClearAndResetCheckTheHelperThenTheControl) {
    struct Row {
        std::uint16_t minor;
        bool clear;
        bool live;
        std::string message;  // empty: sent
    };
    // Each refused row fails one condition only. The first two are one minor below what clear and
    // reset need, 22 and 15, on a channel in control. The next two have the right minor but no
    // control.
    const std::vector<Row> table{
        {21, true, true, "live Holder does not support terminal-clear-v1"},
        {14, false, true, "live Holder does not support terminal-reset-v1"},
        {22, true, false, "remote controller is reconnecting; clear was not accepted"},
        {15, false, false, "remote controller is reconnecting; reset was not accepted"},
        {22, true, true, ""},
        {15, false, true, ""},
    };
    for (const auto& row : table) {
        auto c = row.live ? controlling(row.minor).first : make(row.minor);
        const auto sent = row.clear ? c->clear_terminal() : c->reset_terminal();
        if (!row.message.empty()) {
            ASSERT_FALSE(sent) << row.message;
            EXPECT_EQ(sent.error().message, row.message);
            continue;
        }
        ASSERT_TRUE(sent) << row.minor;
        const auto got = read_messages(far_end(), 1);
        ASSERT_EQ(got.size(), 1u);
        if (row.clear) {
            // The message names the epoch and the incarnation it was meant for, 5 and "inc-1",
            // taken from the client's own state.
            EXPECT_EQ(std::get<proto::TerminalClear>(got[0]), (proto::TerminalClear{5, "inc-1"}));
        } else {
            EXPECT_EQ(std::get<proto::TerminalReset>(got[0]), (proto::TerminalReset{5, "inc-1"}));
        }
    }
}

TEST_F(ClientTest, ThePendingWriteDescriptorExistsOnlyWhileFramesWait) {
    auto [c, generation] = controlling();
    auto none = c->pending_write_fd(generation);
    ASSERT_TRUE(none);
    // No descriptor means that there is nothing to wait for. An idle socket is nearly always
    // writable, so polling it with an empty queue would return at once, over and over.
    EXPECT_FALSE(*none);
    Access::on_write(*c, always_full());
    ASSERT_TRUE(c->write_terminal(bytes_of("x"), false));
    auto some = c->pending_write_fd(generation);
    ASSERT_TRUE(some);
    ASSERT_TRUE(*some);
    // The caller gets a descriptor of its own and not the number the client writes to, so closing
    // one leaves the other open.
    EXPECT_NE((*some)->get(), c->lock_writer().state.channel_input.get());
    const auto stale = c->pending_write_fd(generation + 1);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message, "SSH channel was superseded");
}

// ---- Requests answered on the channel, the checkpoint and the failed state.

// Answers the requests the far end receives, the way the pump would hand them.
std::vector<std::uint64_t> request_ids(const std::vector<proto::RemoteMessage>& messages) {
    // Scrollback and image requests are collected into one list in the order they arrived, because
    // the test below is about the two kinds drawing from one sequence of ids.
    std::vector<std::uint64_t> ids;
    for (const auto& m : messages) {
        if (const auto* s = std::get_if<proto::ScrollbackRequest>(&m)) ids.push_back(s->request_id);
        if (const auto* i = std::get_if<proto::ImageRequest>(&m)) ids.push_back(i->request_id);
    }
    return ids;
}

// Carries only what `observe_hello_capabilities` is shown to depend on in these tests, the version
// and the capability list. It is not meant for `validate_hello`.
proto::HelloAck ack_with(std::vector<RemoteCapability> caps) {
    proto::HelloAck ack;
    ack.protocol = {1, 23};
    ack.capabilities = std::move(caps);
    return ack;
}

TEST_F(ClientTest, RepliesReachTheirReadersByIdAndIdsAreShared) {
    auto [c, generation] = controlling();
    c->observe_hello_capabilities(ack_with({RemoteCapability::inline_images_v1}));
    // Taken before the thread starts, so the thread does not look at the list of channels.
    const int far = far_end();
    // This thread plays the Holder and the pump together: it reads one request at a time and
    // completes it directly on the client, while the main thread blocks in the matching read.
    std::thread host([&] {
        std::vector<std::uint64_t> seen;
        for (int i = 0; i < 3; ++i) {
            const auto got = read_messages(far, 1);
            for (auto id : request_ids(got)) seen.push_back(id);
            // With no request seen there is no id to answer. The thread gives up, and the reads
            // fail on their own time limit.
            if (seen.empty()) return;
            const std::uint64_t id = seen.back();
            // An answer with an id nobody waits for comes first each time. If it were matched by
            // kind or by order, the reader would wake with an empty result.
            c->complete_scrollback(proto::ScrollbackResponse{id + 100, {}});  // unknown: dropped
            if (i == 1) {
                proto::ImageChunk chunk;
                chunk.bytes = bytes_of("png");
                c->complete_image(proto::ImageResponse{id, chunk});
            } else {
                proto::ReadScrollbackCellsResult result;
                // The id is sent back as the first row, so the checks below can tell which request
                // an answer belonged to. The first read sees 1 and the third sees 3, which means
                // that the image request between them used 2.
                result.first_row = static_cast<std::int64_t>(id);
                c->complete_scrollback(proto::ScrollbackResponse{id, result});
            }
        }
    });
    const auto first = c->read_scrollback_cells(0, 10);
    const auto image = c->read_image("k", 0);
    const auto third = c->read_scrollback_cells(5, 10);
    host.join();
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(image) << image.error().message;
    ASSERT_TRUE(third) << third.error().message;
    EXPECT_EQ(first->first_row, 1);
    ASSERT_TRUE(*image);
    EXPECT_EQ(text_of((*image)->bytes), "png");
    EXPECT_EQ(third->first_row, 3);
    (void)generation;
}

TEST_F(ClientTest, RequestsWithoutControlOrCapabilityAreRefusedWithoutSending) {
    auto reconnecting = make();
    const auto rows = reconnecting->read_scrollback_cells(0, 1);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().message, "remote controller is reconnecting");

    auto [c, generation] = controlling();
    proto::HelloAck old = ack_with({RemoteCapability::inline_images_v1});
    // The capability is listed, but minor 15 is below the 16 that images need, so the read is
    // refused before anything goes out.
    old.protocol = {1, 15};
    c->observe_hello_capabilities(old);
    const auto image = c->read_image("k", 0);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().kind, ErrorKind::unsupported);
    EXPECT_EQ(image.error().message, "live Holder does not serve inline images");
    EXPECT_TRUE(drain(far_end()).empty());
    (void)generation;
}

TEST_F(ClientTest, AResetEndsAWaitingHistoryRead) {
    auto [c, generation] = controlling();
    const auto started = std::chrono::steady_clock::now();
    std::thread resetter([&] {
        // The thread waits until the request has arrived, so the reset meets a read that is
        // already waiting.
        read_messages(far_end(), 1);
        c->observe_terminal_reset(1);
    });
    const auto waiting = c->read_scrollback_cells(0, 10);
    resetter.join();
    ASSERT_FALSE(waiting);
    // The message is the same as for a real timeout, so only the elapsed time below can tell the
    // two apart.
    EXPECT_EQ(waiting.error().message, "remote scrollback timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "the reset ends the wait, not the time limit";

    (void)generation;
}

TEST_F(ClientTest, FailClosedWakesEveryReaderAndDropsWhatWasHeld) {
    auto [c, generation] = controlling();
    c->observe_hello_capabilities(ack_with({RemoteCapability::inline_images_v1}));
    // Both results start out as errors, so a thread that never stored its result cannot pass for a
    // success.
    Result<proto::ReadScrollbackCellsResult> rows = failed(ErrorKind::other, "not run");
    Result<std::optional<proto::ImageChunk>> image = failed(ErrorKind::other, "not run");
    const auto started = std::chrono::steady_clock::now();
    std::thread a([&] { rows = c->read_scrollback_cells(0, 1); });
    std::thread b([&] { image = c->read_image("k", 0); });
    // Both requests have to be on the wire before the client fails. Otherwise a read could start
    // afterwards and be refused without ever having waited.
    ASSERT_EQ(read_messages(far_end(), 2).size(), 2u);
    c->fail_closed();
    // The results are written by the two threads and may be looked at only after both have been
    // joined.
    a.join();
    b.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().message, "remote scrollback timed out");
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message, "remote image read timed out");

    {
        auto w = c->lock_writer();
        EXPECT_TRUE(w.state.failed);
        EXPECT_TRUE(w.state.replay_input.empty());
        EXPECT_FALSE(w.state.remembered_size);
        EXPECT_FALSE(w.state.accepted_epoch);
    }
    // After failing, input and sizes are refused and no longer held for a next channel, and
    // connecting is refused too.
    EXPECT_TRUE(c->write_terminal(bytes_of("x"), false).error().transport_failed);
    EXPECT_TRUE(c->resize(80, 24).error().transport_failed);
    EXPECT_FALSE(c->connect(0, std::nullopt, std::nullopt));
    (void)generation;
}

TEST_F(ClientTest, RestartFailedNeedsTheFailedStateAndRaisesTheEpochFloor) {
    auto [c, generation] = controlling();  // acknowledged epoch 5
    const auto not_failed = c->restart_failed(0);
    ASSERT_FALSE(not_failed);
    EXPECT_EQ(not_failed.error().message, "remote transport is not failed");
    EXPECT_TRUE(c->lock_writer().state.controlling) << "a refused restart changes nothing";

    {
        auto w = c->lock_writer();
        // Set by hand to follow the flag: failing keeps it, so the user can still be told, and
        // only an explicit restart clears it.
        w.state.uncertain = true;
    }
    c->fail_closed();
    EXPECT_TRUE(c->uncertain_effect()) << "failing keeps the uncertainty";
    ASSERT_TRUE(c->restart_failed(0));
    EXPECT_FALSE(c->uncertain_effect());
    auto next = c->connect(0, std::nullopt, std::nullopt);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->generation, generation + 1);
    proto::HelloAck ack = good_ack();
    // Epoch 5 was already acknowledged before the failure, so the restart moves the floor to 6. An
    // acknowledgement with 5 is refused as not newer, and 6 is taken.
    ack.controller_epoch = 5;
    const auto same = c->validate_hello(ack);
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().message, "remote reconnect controller epoch did not advance");
    ack.controller_epoch = 6;
    EXPECT_TRUE(c->validate_hello(ack));
}

TEST_F(ClientTest, TheBindingFollowsTheOutputEveryMebibyteAndAtClose) {
    auto store = RemoteBindingStore::open(dir_ / "bindings");
    ASSERT_TRUE(store);
    RemoteBinding binding;
    binding.session_id = "s1";
    binding.host_id = "h1";
    binding.helper_build_id = "build-7";
    binding.protocol = {1, 23};
    binding.session_token = proto::SessionToken(std::string(64, 'a'));
    binding.session_incarnation = "inc-1";
    // The binding has to exist first. The client then only moves its stored offset, using the same
    // directory and the same session "s1".
    ASSERT_TRUE(store->save(binding));
    const auto stored = [&] {
        auto loaded = store->load_one(store->path_of("s1"));
        // A binding that cannot be read gives the largest value, which no check here expects, so a
        // missing file is not mistaken for offset 0.
        return loaded ? loaded->last_output_offset : ~std::uint64_t{0};
    };
    const auto settles_at = [&](std::uint64_t expected) {
        // The write may land after the observing call has returned, so the stored value is polled
        // for up to five seconds.
        return pemu::test::eventually([&] { return stored() == expected; }, 5s);
    };

    auto c = make();
    // Three rising offsets, the last one byte below the step. The short sleep after them gives an
    // unwanted write the time to show up.
    for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{500000}, offset_checkpoint_step - 1}) c->observe_output_offset(offset);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(stored(), 0u) << "below one mebibyte nothing is written";
    c->observe_output_offset(offset_checkpoint_step);
    EXPECT_TRUE(settles_at(offset_checkpoint_step));
    c->observe_output_offset(100);
    EXPECT_EQ(c->observed_output_offset(), offset_checkpoint_step) << "the observed offset never goes down";
    // Only 10 bytes past the last stored offset, so neither the step nor, this soon, the time
    // since the last write calls for another one.
    c->observe_output_offset(offset_checkpoint_step + 10);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(stored(), offset_checkpoint_step);
    c->close();
    // Read at once without polling: `close` must have finished its write before it returns, since
    // nothing would store the offset later.
    EXPECT_EQ(stored(), offset_checkpoint_step + 10) << "close writes the last offset seen";
}

}  // namespace
}  // namespace pemu::engine::remote::client

namespace pemu::engine::remote::client {
namespace {

// Tracked input: written whole, it waits for the pong behind it; a channel
// that ends first leaves its fate unknown, so the wait fails and the client
// is uncertain. Held input is answered at once and replayed, pinged, once.
TEST_F(ClientTest, TrackedInputIsConfirmedByItsPongOrMadeUncertainByACut) {
    const std::string ping = encoded(proto::Frame{proto::frame_type::ping, {}});
    {
        auto [c, generation] = controlling();
        auto ticket = c->write_terminal_tracked(bytes_of("echo a\r"));
        ASSERT_TRUE(ticket);
        // The ping goes out directly behind the input on the same ordered channel. Its pong can
        // therefore only come after the Holder has read the input before it.
        EXPECT_EQ(drain(far_end()), encoded(input_frame("echo a\r")) + ping);
        // Running out of time is not a verdict. The ticket stays open, and the same ticket is
        // confirmed further down.
        auto waiting = c->await_delivery(*ticket, 50ms);
        EXPECT_FALSE(waiting);
        EXPECT_EQ(waiting.error().kind, ErrorKind::timed_out);
        c->observe_pong(generation + 1);  // another channel's pong confirms nothing
        EXPECT_FALSE(c->await_delivery(*ticket, 10ms));
        c->observe_pong(generation);
        EXPECT_TRUE(c->await_delivery(*ticket, 10ms));
        c->disconnect(generation);
        EXPECT_FALSE(c->uncertain_effect()) << "confirmed input costs nothing on a cut";
    }
    {
        auto [c, generation] = controlling();
        auto ticket = c->write_terminal_tracked(bytes_of("echo b\r"));
        ASSERT_TRUE(ticket);
        // The disconnect comes while the main thread waits on the ticket. The wait allows ten
        // seconds and has to end well before that, so the cut itself must wake it.
        std::thread cut([&, gen = generation] {
            std::this_thread::sleep_for(50ms);
            c->disconnect(gen);
        });
        const auto began = std::chrono::steady_clock::now();
        auto waiting = c->await_delivery(*ticket, 10s);
        cut.join();
        EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "the cut ends the wait";
        ASSERT_FALSE(waiting);
        EXPECT_EQ(waiting.error().message, "remote input delivery is uncertain");
        EXPECT_TRUE(c->uncertain_effect());
        // The frame was written whole, so the Holder may have it. It is not put back for replay as
        // an unstarted frame would be.
        EXPECT_TRUE(c->lock_writer().state.replay_input.empty()) << "never sent twice";
        // A lone Enter now could run whatever part of the text did arrive, so it is refused while
        // the delivery is in doubt.
        EXPECT_FALSE(c->write_terminal_tracked(bytes_of("\r"))) << "no Enter without its text";
        c->fail_closed();
        auto after = c->await_delivery(*ticket, 10ms);
        ASSERT_FALSE(after);
        // The answer for the same ticket changes once the client has failed: the failed transport
        // is reported in place of the uncertainty.
        EXPECT_TRUE(after.error().transport_failed);
    }
    {
        auto c = make();
        auto ticket = c->write_terminal_tracked(bytes_of("echo c\r"));
        ASSERT_TRUE(ticket);
        // With no channel up the text is on hold, and the ticket is answered at once, as the
        // client has taken charge of sending it.
        EXPECT_TRUE(c->await_delivery(*ticket, 10ms)) << "held input is kept for the next channel";
        auto connected = c->connect(0, std::nullopt, std::nullopt);
        ASSERT_TRUE(connected);
        drain(far_end());
        ASSERT_TRUE(c->accept_hello(connected->generation, 3));
        ASSERT_TRUE(c->grant_control(connected->generation, 3));
        // The replay gets a ping of its own although the ticket is already answered. Without it
        // the cut below could not tell a delivered replay from a lost one.
        EXPECT_EQ(drain(far_end()), encoded(input_frame("echo c\r")) + ping);
        c->disconnect(connected->generation);
        EXPECT_TRUE(c->uncertain_effect()) << "a replay cut before its pong is not replayed again";
        EXPECT_TRUE(c->lock_writer().state.replay_input.empty());
    }
}

// A cut leaves tracked input in doubt; the next Holder's count of the input
// it took settles it. Text left on the line without its Enter is cleared
// first thing after the grant, and the settlement says what came.
TEST_F(ClientTest, TheNextHoldersInputCountSettlesWhatACutLeftInDoubt) {
    const std::string ping = encoded(proto::Frame{proto::frame_type::ping, {}});
    // 0x15 is Ctrl-U, which clears the current input line in a usual shell. It travels as an input
    // frame of its own with its own ping, ahead of anything typed.
    const std::string clear = encoded(input_frame("\x15")) + ping;
    struct Case {
        const char* name;
        const char* confirmed;                   // pinged and answered before the cut
        const char* doubt;                       // written, never answered
        std::optional<std::uint64_t> first;      // the first Holder's count; none: it does not count
        std::optional<std::uint64_t> next;       // the next Holder's
        InputSettlement settled;
    };
    // The counts are in bytes. "echo a" is 6 long, so 106 means it all came and, lacking an Enter,
    // has to be cleared, while 100 means none came. With "echo b" confirmed and only the Enter in
    // doubt, 106 leaves the text on the line. 103 lies inside the frame and 150 beyond all that
    // was sent, so neither gives an answer.
    const Case cases[] = {
        {"text that came without its Enter", "", "echo a", 100, 106, {InputFate::delivered, true}},
        {"text that never came", "", "echo a", 100, 100, {InputFate::discarded, false}},
        {"a whole line that came", "", "echo a\r", 100, 107, {InputFate::delivered, false}},
        {"an Enter that came after its text", "echo b", "\r", 100, 107, {InputFate::delivered, false}},
        {"an Enter that never came after its text", "echo b", "\r", 100, 106, {InputFate::discarded, true}},
        {"a Holder that does not count", "", "echo a", std::nullopt, 106, {InputFate::unknown, false}},
        {"input from elsewhere meanwhile", "", "echo a", 100, 150, {InputFate::unknown, false}},
        {"a count inside the frame", "", "echo a", 100, 103, {InputFate::unknown, false}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = make();
        auto one = c->connect(0, std::nullopt, std::nullopt);
        ASSERT_TRUE(one);
        drain(far_end());
        // The first Holder's count is the base that later counts are measured from. Without it the
        // next Holder's number cannot be related to what this client sent.
        ASSERT_TRUE(c->accept_hello(one->generation, 5, k.first));
        ASSERT_TRUE(c->grant_control(one->generation, 5));
        if (*k.confirmed != '\0') {
            // The pong takes the first text out of doubt, but its 6 bytes still move the base, and
            // it still leaves an open line behind.
            ASSERT_TRUE(c->write_terminal_tracked(bytes_of(k.confirmed)));
            c->observe_pong(one->generation);
        }
        ASSERT_TRUE(c->write_terminal_tracked(bytes_of(k.doubt)));
        drain(far_end());
        c->disconnect(one->generation);
        ASSERT_TRUE(c->uncertain_effect());
        // The settlement has to survive the failure and the restart below, although the restart
        // itself clears the uncertain flag.
        c->fail_closed();
        EXPECT_FALSE(c->await_input_settlement(0ms)) << "nothing is settled before a Holder says";

        ASSERT_TRUE(c->restart_failed(0));
        auto two = c->connect(0, std::nullopt, std::nullopt);
        ASSERT_TRUE(two);
        drain(far_end());
        ASSERT_TRUE(c->accept_hello(two->generation, 6, k.next));
        // Typed while the channel was coming up: it follows the clear.
        ASSERT_TRUE(c->write_terminal_tracked(bytes_of("echo c\r")));
        ASSERT_TRUE(c->grant_control(two->generation, 6));
        // The clear appears only where text was left on the line. It must come before the new
        // line, or the old text would run together with it.
        EXPECT_EQ(drain(far_end()), (k.settled.line_cleared ? clear : std::string()) +
                                        encoded(input_frame("echo c\r")) + ping);
        // A zero wait is enough, because the settlement is already there once the new channel has
        // been granted.
        const auto settled = c->await_input_settlement(0ms);
        ASSERT_TRUE(settled);
        EXPECT_EQ(*settled, k.settled);
    }
}

TEST(SettleInput, TheCountLandsOnTheLastFrameThatCame) {
    // The count stood at 10, with the line not ended. Each frame then gives the count at its end
    // and whether it ends the line: up to 12 without, up to 13 with, up to 20 without.
    const UnsettledInput doubt{10, false, {{12, false}, {13, true}, {20, false}}, true};
    struct Case {
        std::uint64_t received;
        InputVerdict verdict;
    };
    // Only counts that fall on a boundary settle anything. At 12 the first frame came and the line
    // is open, at 13 the line has ended, and at 20 all came and it is open again. 10 means nothing
    // came, and the line stays open as before. 9, 11 and 21 fit no boundary and give the empty
    // verdict.
    for (const Case& k : {Case{10, {InputFate::discarded, true, true}}, Case{12, {InputFate::partly_delivered, true, true}},
                          Case{13, {InputFate::partly_delivered, false, true}},
                          Case{20, {InputFate::delivered, true, true}}, Case{9, {}}, Case{11, {}}, Case{21, {}}}) {
        EXPECT_EQ(settle_input(doubt, k.received), k.verdict) << k.received;
    }
    EXPECT_EQ(settle_input(doubt, std::nullopt), InputVerdict{});
    UnsettledInput uncounted = doubt;
    // A count of 20 would settle everything, as above, but it is ignored once the input is marked
    // as not countable.
    uncounted.countable = false;
    EXPECT_EQ(settle_input(uncounted, 20), InputVerdict{});
    // Ctrl-C and Ctrl-U count as line ends next to the two newline characters, since they too
    // leave no pending text behind.
    for (const char* line : {"ls\r", "ls\n", "\x03", "\x15"}) {
        EXPECT_TRUE(ends_line(bytes_of(line))) << line;
    }
    // A paste in bracket markers without an Enter leaves its text on the line, and an arrow key
    // may bring up an older command, so both count as open.
    for (const char* open : {"ls", "\x1b[200~ls\x1b[201~", "\x1b[A"}) {
        EXPECT_FALSE(ends_line(bytes_of(open))) << open;
    }
}

}  // namespace
}  // namespace pemu::engine::remote::client

namespace pemu::engine::remote::client {
namespace {

// Below a mebibyte, the binding still learns where the output stands: at
// each cut, and once a second while output keeps coming.
TEST_F(ClientTest, TheBindingTakesTheOffsetAtACutAndOnceASecondWhileOutputComes) {
    auto store = RemoteBindingStore::open(dir_ / "bindings");
    ASSERT_TRUE(store);
    RemoteBinding binding;
    binding.session_id = "s1";
    binding.host_id = "h1";
    binding.helper_build_id = "build-7";
    binding.protocol = {1, 23};
    binding.session_token = proto::SessionToken(std::string(64, 'a'));
    binding.session_incarnation = "inc-1";
    ASSERT_TRUE(store->save(binding));
    const auto stored = [&] {
        auto loaded = store->load_one(store->path_of("s1"));
        return loaded ? loaded->last_output_offset : ~std::uint64_t{0};
    };
    const auto settles_at = [&](std::uint64_t expected) {
        return pemu::test::eventually([&] { return stored() == expected; }, 5s);
    };

    auto [c, generation] = controlling();
    c->observe_output_offset(300);
    std::this_thread::sleep_for(50ms);
    // The binding still says 0 although 300 was seen: neither a mebibyte nor a second has passed,
    // so the observation alone does not write.
    EXPECT_EQ(stored(), 0u) << "a fresh checkpoint is not rewritten at once";
    c->disconnect(generation);
    // The cut writes no matter how little has come since the last checkpoint, so a later reconnect
    // can start from the right place.
    EXPECT_TRUE(settles_at(300)) << "a cut writes where its channel stopped";

    // The cut has just written, so this small step within the same second is held back.
    c->observe_output_offset(400);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(stored(), 300u);
    // Together with the sleep before it this passes the full period since the last write, so the
    // next observation is due to be stored.
    std::this_thread::sleep_for(offset_checkpoint_period);
    c->observe_output_offset(500);
    EXPECT_TRUE(settles_at(500)) << "a second later the next observation is written";
}

}  // namespace
}  // namespace pemu::engine::remote::client
