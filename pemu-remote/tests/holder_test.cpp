// The Holder as a real process: a real agent on a real terminal, clients on
// its real socket, session.json and output.log on disk.

#include "pemu/remote/holder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>

#include "holder_support.hpp"
#include "pemu/remote/output_log.hpp"
#include "pemu/test/processes.hpp"

namespace pemu::remote::testing {
namespace {

using proto::RemoteCapability;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

ProgramRun probe_hello(const HolderRun& holder, std::vector<std::string> extra) {
    ProgramSpec spec;
    spec.program = probe_program();
    spec.args = {"hello", holder.socket(), "--session", holder.session()};
    spec.args.insert(spec.args.end(), extra.begin(), extra.end());
    return run_program(spec);
}

std::vector<std::string> names(const std::vector<proto::RemoteMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(name_of(m));
    return out;
}

TEST(Holder, ServesAHelloWithTheTokenAndRefusesAnotherToken) {
    HolderRun holder;
    ASSERT_TRUE(holder.start({"cat"})) << holder.err();

    const SessionState state = holder.state();
    EXPECT_EQ(state.session_incarnation, test_incarnation);
    EXPECT_EQ(state.holder_pid, static_cast<std::uint32_t>(holder.pid()));
    EXPECT_EQ(test::mode_of(holder.session_json()) & 0777, 0600u);
    struct stat st {};
    ASSERT_EQ(::stat(holder.socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto good = probe_hello(holder, {"--token", std::string(test_token)});
    ASSERT_EQ(good.status, 0) << good.err;
    const auto lines = lines_of(good.out);
    ASSERT_EQ(lines.size(), 4u) << good.out;
    EXPECT_TRUE(
        lines[0].starts_with(R"({"message":"HelloAck","value":{"protocol":{"major":1,"minor":23})"))
        << lines[0];
    EXPECT_NE(lines[0].find(R"("controllerEpoch":1,)"), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[1].starts_with(R"({"message":"InputModes")")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with(R"({"message":"GridSnapshot")")) << lines[2];
    EXPECT_EQ(lines[3], R"({"message":"ControlGranted","value":{"controllerEpoch":1}})");

    const auto bad =
        probe_hello(holder, {"--token", "another-token-of-enough-length", "--for", "30"});
    EXPECT_EQ(
        bad.out,
        R"({"message":"RemoteError","value":{"code":"protocol_error","message":"session authentication failed","fatal":true}})"
        "\n"
        R"({"message":"Closed"})"
        "\n");
}

TEST(Holder, ANewerControllerSupersedesTheOldOneAndARefusedClientChangesNothing) {
    HolderRun holder;
    ASSERT_TRUE(holder.start({"cat"})) << holder.err();
    TestClient first(holder.socket());
    first.hello();
    ASSERT_EQ(name_of(first.until_named("ControlGranted").back()), "ControlGranted");

    // Refused clients get one fatal error each and leave the controller alone.
    struct Refusal {
        std::function<void(TestClient&)> send;
        std::string code, message;
    };
    const std::vector<Refusal> refusals{
        {[](TestClient& c) {
             c.send(proto::Frame{proto::frame_type::input, {'x'}});
         },
         "protocol_error", "Hello must be the first attach message"},
        {[](TestClient& c) {
             proto::Hello h;
             h.protocol = {2, 0};
             h.local_build_id = "test";
             h.client_nonce = "n";
             h.session_id = "sess-1";
             h.session_token = proto::SessionToken(test_token);
             c.send(h);
         },
         "protocol_error", "protocol major does not match"},
        {[](TestClient& c) { c.hello(23, {}, std::nullopt, test_token, "sess-2"); },
         "protocol_error", "session identity or incarnation does not match"},
        {[](TestClient& c) { c.hello(11, {RemoteCapability::stop_session_v1}); }, "protocol_error",
         "stop-session-v1 requires protocol minor 12"},
        {[](TestClient& c) { c.hello(23, {RemoteCapability::process_facts_v1}); }, "protocol_error",
         "required capability ProcessFacts is unavailable"},
        {[](TestClient& c) {
             c.hello(21,
                     {RemoteCapability::terminal_reset_v1, RemoteCapability::terminal_clear_v1});
         },
         "protocol_error", "terminal-clear-v1 requires protocol minor 22 and terminal-reset-v1"},
        {[](TestClient& c) { c.hello(23, {RemoteCapability::grid_history_v1}); }, "protocol_error",
         "grid-history-v1 requires protocol minor 23 and terminal-styles-v1"},
        {[](TestClient& c) {
             c.send_raw({0xEE, 0, 0, 0, 0});
         },
         "invalid_frame", ""},
    };
    for (const auto& refusal : refusals) {
        TestClient other(holder.socket());
        refusal.send(other);
        const auto got = other.until([](const auto&) { return false; }, std::chrono::seconds(20));
        ASSERT_EQ(got.size(), 1u) << refusal.message;
        const auto& error = std::get<proto::RemoteError>(got[0]);
        EXPECT_EQ(error.code, refusal.code);
        if (!refusal.message.empty()) {
            EXPECT_EQ(error.message, refusal.message);
        }
        EXPECT_TRUE(error.fatal);
    }

    // The first controller still types into the agent.
    first.send(proto::Frame{proto::frame_type::input, {'a', 'b', 'c', 'x', 'y', 'z'}});
    GridText grid;
    first.until([&](const proto::RemoteMessage& m) {
        grid.apply(m);
        return grid.shows("abcxyz");
    });
    EXPECT_TRUE(grid.shows("abcxyz"));

    const auto second = probe_hello(holder, {"--token", std::string(test_token)});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out.find(R"("controllerEpoch":2,)"), std::string::npos) << second.out;

    const auto rest = first.until_named("ControlRevoked");
    ASSERT_FALSE(rest.empty());
    const auto* revoked = std::get_if<proto::ControlRevoked>(&rest.back());
    ASSERT_NE(revoked, nullptr);
    EXPECT_EQ(revoked->reason, "superseded by a newer authenticated attach");
    EXPECT_EQ(revoked->controller_epoch, 1u);
    EXPECT_TRUE(first.closed());
    EXPECT_TRUE(test::eventually([&] { return holder.state().controller_epoch == 2; }));
}

TEST(Holder, MessagesFollowTheClientsLevelInTheirOrder) {
    HolderRun holder;
    ASSERT_TRUE(holder.start({"sh", "-c", "printf 'one\\ntwo\\n'; exec cat"})) << holder.err();
    {
        TestClient watcher(holder.socket());
        watcher.hello(8);
        GridText grid;
        watcher.until([&](const proto::RemoteMessage& m) {
            grid.apply(m);
            return grid.shows("two");
        });
        ASSERT_TRUE(grid.shows("two"));
    }

    struct Case {
        std::uint16_t minor;
        std::vector<RemoteCapability> caps;
        std::optional<std::uint64_t> replay;
        std::vector<std::string> order;
    };
    const std::vector<Case> cases{
        {8, {}, std::nullopt, {"HelloAck", "GridSnapshot", "ControlGranted"}},
        {9, {}, std::nullopt, {"HelloAck", "InputModes", "GridSnapshot", "ControlGranted"}},
        {23,
         {RemoteCapability::terminal_reset_v1},
         0,
         {"HelloAck", "Frame4", "Frame1", "Frame5", "TerminalResetState", "InputModes",
          "GridSnapshot", "ControlGranted"}},
        {15,
         {RemoteCapability::terminal_reset_v1},
         5,
         {"HelloAck", "Frame4", "Frame1", "Frame5", "TerminalResetState", "InputModes",
          "GridSnapshot", "ControlGranted"}},
    };
    for (const auto& c : cases) {
        TestClient client(holder.socket());
        client.hello(c.minor, c.caps, c.replay);
        const auto got = client.until_named("ControlGranted");
        EXPECT_EQ(names(got), c.order) << "minor " << c.minor;
        const auto& ack = std::get<proto::HelloAck>(got.at(0));
        const auto offers = [&](RemoteCapability cap) {
            return std::count(ack.capabilities.begin(), ack.capabilities.end(), cap) == 1;
        };
        EXPECT_EQ(offers(RemoteCapability::terminal_input_modes_v1), c.minor >= 9);
        EXPECT_EQ(offers(RemoteCapability::query_replies_v1), c.minor >= 19);
        EXPECT_EQ(offers(RemoteCapability::grid_resume_v1), c.minor >= 17);
        EXPECT_EQ(offers(RemoteCapability::terminal_reset_v1), !c.caps.empty());
        EXPECT_FALSE(offers(RemoteCapability::terminal_styles_v1));
        if (c.replay) {
            const auto& start = std::get<proto::Frame>(got.at(1));
            const auto& data = std::get<proto::Frame>(got.at(2));
            const auto& end = std::get<proto::Frame>(got.at(3));
            EXPECT_EQ(frame_offset(start), *c.replay);
            EXPECT_EQ(frame_offset(data), *c.replay);
            const std::string bytes(data.payload.begin() + 8, data.payload.end());
            EXPECT_EQ(bytes, std::string("one\r\ntwo\r\n").substr(*c.replay));
            EXPECT_EQ(frame_offset(end), ack.output_offset);
            const auto& reset = std::get<proto::TerminalResetState>(got.at(4));
            const auto& snapshot = std::get<proto::GridSnapshot>(got.at(6));
            EXPECT_EQ(reset.sequence, snapshot.sequence);
            EXPECT_EQ(reset.incarnation, test_incarnation);
        }
    }
}

TEST(Holder, OutputReachesTheControllerOnceInContiguousFramesAndTheLog) {
    HolderRun holder;
    ASSERT_TRUE(holder.start({"sh", "-c", "read go; seq 1 40000"})) << holder.err();
    TestClient client(holder.socket());
    client.hello(23, {}, 0);
    client.until_named("ControlGranted");
    client.send(proto::Frame{proto::frame_type::input, {'g', '\r'}});

    std::string expected = "g\r\n";
    for (int i = 1; i <= 40000; ++i) expected += std::to_string(i) + "\r\n";
    std::string received;
    std::uint64_t next_offset = 0;
    bool contiguous = true;
    std::size_t largest = 0;
    const auto got = client.until([&](const proto::RemoteMessage& m) {
        if (const auto* f = std::get_if<proto::Frame>(&m);
            f && f->frame_type == proto::frame_type::output) {
            if (frame_offset(*f) != next_offset) contiguous = false;
            next_offset = frame_offset(*f) + f->payload.size() - 8;
            largest = std::max(largest, f->payload.size() - 8);
            received.append(f->payload.begin() + 8, f->payload.end());
        }
        return std::holds_alternative<proto::ProcessExit>(m);
    });
    ASSERT_FALSE(got.empty());
    const auto* exit = std::get_if<proto::ProcessExit>(&got.back());
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->code, 0);
    // session.json already holds the exit when the controller hears of it.
    const auto state = holder.state();
    const auto* exited = std::get_if<proto::RemoteProcessExited>(&state.process_state.value);
    ASSERT_NE(exited, nullptr);
    EXPECT_EQ(exited->code, 0);
    EXPECT_EQ(state.output_offset, expected.size());

    EXPECT_TRUE(contiguous);
    EXPECT_GT(largest, 0u);
    EXPECT_EQ(received, expected);

    // The Holder outlives its agent until it is stopped.
    client.send(proto::StopSession{1});
    EXPECT_TRUE(client.closed());
    EXPECT_EQ(holder.wait_exit(), 0) << holder.err();
    auto log = RemoteOutputLog::open(holder.output_log()).value();
    EXPECT_EQ(log.read_from(0, expected.size() + 1).value().bytes, expected);
}

TEST(Holder, ControllerRequestsAreCheckedAndAnsweredByTheTable) {
    HolderRun holder;
    ASSERT_TRUE(holder.start({"cat"})) << holder.err();
    struct Case {
        proto::RemoteMessage message;
        std::string refusal;  // empty: answered without closing
        std::string answer;   // the name of the answer
    };
    const std::vector<Case> cases{
        {proto::Signal{1, 10}, "signal or controller epoch is invalid", ""},
        {proto::Signal{7, 2}, "signal or controller epoch is invalid", ""},
        {proto::Frame{proto::frame_type::resize, {0, 80}},
         "Resize payload must contain exactly two u16 values", ""},
        {proto::Frame::resize(0, 24), "Resize dimensions are invalid", ""},
        {proto::Frame{proto::frame_type::grid, {}}, "terminal frame is not valid from a controller",
         ""},
        {proto::ReleaseControl{9}, "release uses a stale controller epoch", ""},
        {proto::TerminalReset{1, std::string(test_incarnation)},
         "terminal reset capability, incarnation or controller epoch is invalid", ""},
        {proto::ImageRequest{1, "k", 0}, "inline-images-v1 was not negotiated", ""},
        {proto::ControlGranted{1}, "message is not valid from a controller", ""},
        {proto::Frame{proto::frame_type::ping, {}}, "", "Frame7"},
        {proto::AcquireControl{"n"}, "", "ControlGranted"},
    };
    for (const auto& c : cases) {
        TestClient client(holder.socket());
        client.hello(12);
        const auto granted = client.until_named("ControlGranted");
        const auto epoch = std::get<proto::ControlGranted>(granted.back()).controller_epoch;
        auto message = c.message;
        // Epoch 1 in the table stands for the client's own epoch.
        if (auto* s = std::get_if<proto::Signal>(&message); s && s->controller_epoch == 1)
            s->controller_epoch = epoch;
        if (auto* r = std::get_if<proto::TerminalReset>(&message)) r->controller_epoch = epoch;
        client.send(message);
        if (c.refusal.empty()) {
            const auto got = client.until(
                [](const auto& m) { return !std::holds_alternative<proto::ForegroundProcess>(m); });
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(name_of(got.back()), c.answer);
            continue;
        }
        const auto got = client.until(
            [](const auto& m) { return std::holds_alternative<proto::RemoteError>(m); });
        ASSERT_FALSE(got.empty());
        const auto* error = std::get_if<proto::RemoteError>(&got.back());
        ASSERT_NE(error, nullptr) << c.refusal;
        EXPECT_EQ(error->message, c.refusal);
        EXPECT_EQ(error->code, "protocol_error");
        EXPECT_TRUE(client.closed());
    }
}

TEST(Holder, ABurstOfResizesAppliesOnlyTheLastSize) {
    HolderRun holder;
    ASSERT_TRUE(holder.start({"cat"})) << holder.err();
    TestClient client(holder.socket());
    client.hello(8);
    client.until_named("ControlGranted");
    std::vector<std::uint8_t> burst;
    for (const auto& f : {proto::Frame::resize(100, 30), proto::Frame::resize(90, 20),
                          proto::Frame::resize(70, 10)}) {
        auto bytes = proto::RemoteCodec::encode(f).value();
        burst.insert(burst.end(), bytes.begin(), bytes.end());
    }
    client.send_raw(burst);
    client.send(proto::Frame{proto::frame_type::ping, {}});
    const auto got = client.until_named("Frame7");
    std::vector<std::pair<int, int>> sizes;
    for (const auto& m : got) {
        if (const auto* s = std::get_if<proto::GridSnapshot>(&m))
            sizes.emplace_back(s->update.cols, s->update.rows);
    }
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{70, 10}}));
    EXPECT_TRUE(
        test::eventually([&] { return holder.state().cols == 70 && holder.state().rows == 10; }));
}

TEST(Holder, AFullInputQueueClosesTheController) {
    HolderRun holder;
    ASSERT_TRUE(holder.start({"sleep", "1000"})) << holder.err();
    TestClient client(holder.socket());
    client.hello(8);
    client.until_named("ControlGranted");
    const proto::Frame chunk{proto::frame_type::input, std::vector<std::uint8_t>(600000, 'x')};
    // The terminal itself takes a few hundred KiB that nobody reads; the
    // rest waits in the Holder until the bound is passed.
    for (int i = 0; i < 6; ++i) client.send(chunk);
    const auto got =
        client.until([](const auto& m) { return std::holds_alternative<proto::RemoteError>(m); });
    ASSERT_FALSE(got.empty());
    const auto* error = std::get_if<proto::RemoteError>(&got.back());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, "pending input queue is full");
    EXPECT_TRUE(client.closed());
    // The Holder goes on: a new controller is served.
    TestClient next(holder.socket());
    next.hello(8);
    EXPECT_EQ(name_of(next.until_named("ControlGranted").back()), "ControlGranted");
}

TEST(Holder, AStalledControllerNeverStallsTheAgentAndReplayGivesTheLastFourMiB) {
    constexpr std::uint64_t total = 30u * 1024 * 1024;
    HolderRun holder;
    ASSERT_TRUE(holder.start({"sh", "-c",
                              "read go; head -c " + std::to_string(total / 4 * 3) +
                                  " /dev/zero | base64 -w 0; sleep 1000"}))
        << holder.err();
    TestClient stalled(holder.socket());
    stalled.hello(8);
    stalled.until_named("ControlGranted");
    stalled.send(proto::Frame{proto::frame_type::input, {'g', '\r'}});
    // The stalled client reads nothing while the output reaches the log
    // (session.json follows it in steps of 1 MiB).
    ASSERT_TRUE(
        test::eventually([&] { return holder.state().output_offset + 2 * 1048576 >= total; },
                         std::chrono::seconds(120)));

    // It was either reseeded with a snapshot or let go; never fed the backlog.
    std::size_t output_bytes = 0;
    bool reseeded = false;
    const auto got = stalled.until([&](const proto::RemoteMessage& m) {
        if (const auto* f = std::get_if<proto::Frame>(&m);
            f && f->frame_type == proto::frame_type::output) {
            output_bytes += f->payload.size() - 8;
        }
        if (const auto* e = std::get_if<proto::RemoteError>(&m);
            e && e->code == "slow_client_reseed") {
            EXPECT_FALSE(e->fatal);
            reseeded = true;
        }
        return reseeded && std::holds_alternative<proto::GridSnapshot>(m);
    });
    EXPECT_LT(output_bytes, total);
    if (!reseeded) {
        EXPECT_TRUE(stalled.closed());
    }

    TestClient next(holder.socket());
    next.hello(8, {}, 0);
    const auto replayed = next.until_named("ControlGranted");
    ASSERT_GE(replayed.size(), 4u);
    const auto& ack = std::get<proto::HelloAck>(replayed[0]);
    EXPECT_GE(ack.output_offset + 2 * 1048576, total);
    const auto& first = std::get<proto::Frame>(replayed[1]);
    EXPECT_EQ(first.frame_type, proto::frame_type::notify_reset);
    EXPECT_EQ(frame_offset(first), ack.output_offset - 4194304);
    std::uint64_t at = frame_offset(first);
    std::size_t i = 2;
    for (; i < replayed.size(); ++i) {
        const auto* f = std::get_if<proto::Frame>(&replayed[i]);
        if (!f || f->frame_type != proto::frame_type::output) break;
        EXPECT_EQ(frame_offset(*f), at);
        EXPECT_LE(f->payload.size() - 8, 65536u);
        at += f->payload.size() - 8;
    }
    EXPECT_EQ(at, ack.output_offset);
    const auto& last = std::get<proto::Frame>(replayed.at(i));
    EXPECT_EQ(last.frame_type, proto::frame_type::notify_reset_end);
    EXPECT_EQ(frame_offset(last), ack.output_offset);
}

TEST(Holder, AResumeOfferForTheCurrentEpochGetsOnlyTheRowsThatChanged) {
    HolderRun holder;
    ASSERT_TRUE(holder.start({"cat"})) << holder.err();
    TestClient first(holder.socket());
    first.hello(23);
    GridText grid;
    first.until([&](const proto::RemoteMessage& m) {
        grid.apply(m);
        return std::holds_alternative<proto::ControlGranted>(m);
    });
    // The echo and cat's copy: each line shows twice once all has arrived.
    const auto twice = [&](std::string_view text) {
        const auto rows = grid.rows();
        return std::count(rows.begin(), rows.end(), std::string(text)) == 2;
    };
    first.send(proto::Frame{proto::frame_type::input, {'o', 'n', 'e', '\r'}});
    first.until([&](const proto::RemoteMessage& m) {
        grid.apply(m);
        return twice("one");
    });
    ASSERT_TRUE(twice("one"));
    const GridText held = grid;
    first.send(proto::Frame{proto::frame_type::input, {'t', 'w', 'o', '\r'}});
    first.until([&](const proto::RemoteMessage& m) {
        grid.apply(m);
        return twice("two");
    });
    ASSERT_TRUE(twice("two"));

    const proto::GridDigestKey key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const auto offer = [&](std::uint64_t epoch) {
        proto::Hello h;
        h.protocol = {1, 23};
        h.local_build_id = "test";
        h.session_id = "sess-1";
        h.session_token = proto::SessionToken(test_token);
        h.client_nonce = "n";
        h.grid_resume = proto::GridResume::make(epoch, 7, 0, 80, 24, key, held.digests(key));
        return h;
    };

    TestClient resumed(holder.socket());
    resumed.hello_with(offer(1));
    const auto got = resumed.until_named("ControlGranted");
    ASSERT_GE(got.size(), 3u);
    const auto& ack = std::get<proto::HelloAck>(got[0]);
    ASSERT_TRUE(ack.grid_resume);
    EXPECT_EQ(ack.grid_resume->value,
              (std::variant<proto::GridResumeAccepted, proto::GridResumeDeclined>(
                  proto::GridResumeAccepted{7})));
    const auto* delta = std::get_if<proto::GridDelta>(&got[got.size() - 2]);
    ASSERT_NE(delta, nullptr) << name_of(got[got.size() - 2]);
    EXPECT_GT(delta->update.changed_rows.size(), 0u);
    EXPECT_LT(delta->update.changed_rows.size(), 24u);
    GridText rebuilt = held;
    rebuilt.apply(*delta);
    EXPECT_EQ(rebuilt.rows(), grid.rows());

    // An offer from before any controller is declined with a full snapshot.
    TestClient stale(holder.socket());
    stale.hello_with(offer(0));
    const auto declined = stale.until_named("ControlGranted");
    const auto& stale_ack = std::get<proto::HelloAck>(declined.at(0));
    ASSERT_TRUE(stale_ack.grid_resume);
    EXPECT_EQ(stale_ack.grid_resume->value,
              (std::variant<proto::GridResumeAccepted, proto::GridResumeDeclined>(
                  proto::GridResumeDeclined{proto::GridResumeDecline::stale_controller_epoch})));
    EXPECT_TRUE(std::holds_alternative<proto::GridSnapshot>(declined.at(declined.size() - 2)));
}

TEST(Holder, ATerminalResetStartsANewGenerationAtTheCurrentOffset) {
    HolderRun holder;
    ASSERT_TRUE(holder.start({"sh", "-c", "printf 'before'; exec cat"})) << holder.err();
    TestClient client(holder.socket());
    client.hello(23, {RemoteCapability::terminal_reset_v1, RemoteCapability::terminal_clear_v1});
    GridText grid;
    client.until([&](const proto::RemoteMessage& m) {
        grid.apply(m);
        return grid.shows("before");
    });
    client.send(proto::TerminalReset{1, std::string(test_incarnation)});
    const auto got = client.until_named("GridSnapshot");
    ASSERT_GE(got.size(), 2u);
    const proto::TerminalResetState* reset = nullptr;
    for (const auto& m : got)
        if (const auto* r = std::get_if<proto::TerminalResetState>(&m)) reset = r;
    ASSERT_NE(reset, nullptr);
    EXPECT_EQ(reset->generation, 1u);
    EXPECT_EQ(reset->output_offset, 6u);
    EXPECT_EQ(reset->sequence, std::get<proto::GridSnapshot>(got.back()).sequence);
    grid.apply(got.back());
    EXPECT_FALSE(grid.shows("before"));
    // A wrong incarnation is refused.
    client.send(proto::TerminalClear{1, "ffffffffffffffffffffffffffffffff"});
    const auto refused =
        client.until([](const auto& m) { return std::holds_alternative<proto::RemoteError>(m); });
    EXPECT_EQ(std::get<proto::RemoteError>(refused.back()).message,
              "terminal clear capability, incarnation or controller epoch is invalid");
}

// Whether the process waits in poll without a time limit right now.
bool waits_without_timeout(pid_t pid) {
    const std::string line = test::file_bytes("/proc/" + std::to_string(pid) + "/syscall");
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (at < line.size() && fields.size() < 4) {
        const auto end = line.find(' ', at);
        fields.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return fields.size() >= 4 && fields[0] == "7" && fields[3] == "0xffffffff";
}

TEST(Holder, AnIdleHolderWaitsInPollWithoutATimeout) {
    HolderRun holder;
    ASSERT_TRUE(holder.start({"cat"})) << holder.err();
    EXPECT_TRUE(test::eventually([&] { return waits_without_timeout(holder.pid()); }));
    // Also with a controller attached, once its keystroke has been echoed.
    TestClient client(holder.socket());
    client.hello(23);
    GridText grid;
    client.send(proto::Frame{proto::frame_type::input, {'h', 'i'}});
    client.until([&](const proto::RemoteMessage& m) {
        grid.apply(m);
        return grid.shows("hi");
    });
    ASSERT_TRUE(grid.shows("hi"));
    EXPECT_TRUE(test::eventually([&] { return waits_without_timeout(holder.pid()); }));
}

TEST(Holder, StopEndsAnAgentThatIgnoresTermAndTheHolder) {
    HolderRun holder;
    ASSERT_TRUE(holder.start({"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"}))
        << holder.err();
    const pid_t agent = holder.agent_pid();
    TestClient client(holder.socket());
    client.hello(12);
    GridText grid;
    client.until([&](const proto::RemoteMessage& m) {
        grid.apply(m);
        return grid.shows("ready");
    });
    client.send(proto::StopSession{1});
    const auto got =
        client.until([](const auto& m) { return std::holds_alternative<proto::ProcessExit>(m); });
    ASSERT_FALSE(got.empty());
    const auto* exit = std::get_if<proto::ProcessExit>(&got.back());
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->signal, SIGKILL);
    EXPECT_TRUE(client.closed());
    EXPECT_EQ(holder.wait_exit(), 0) << holder.err();
    EXPECT_TRUE(test::eventually([&] { return group_gone(agent); }));
}

TEST(Holder, AKilledHolderLeavesNothingOfTheAgentsGroup) {
    HolderRun holder;
    ASSERT_TRUE(holder.start({"sh", "-c", "sleep 1000 & sleep 1000"})) << holder.err();
    const pid_t agent = holder.agent_pid();
    ASSERT_FALSE(group_gone(agent));
    ::kill(holder.pid(), SIGKILL);
    EXPECT_EQ(holder.wait_exit(), -1);
    EXPECT_TRUE(test::eventually([&] { return group_gone(agent); }));
}

TEST(Holder, AGuardThatDiesFirstEndsTheAgentAndTheHolder) {
    HolderRun holder;
    ASSERT_TRUE(holder.start({"sleep", "1000"})) << holder.err();
    const pid_t agent = holder.agent_pid();
    std::vector<pid_t> guards;
    ASSERT_TRUE(test::eventually([&] {
        guards = test::processes_with_argument("__process-guard");
        std::erase_if(guards, [&](pid_t pid) {
            return test::file_bytes("/proc/" + std::to_string(pid) + "/cmdline")
                       .find(std::to_string(agent)) == std::string::npos;
        });
        return guards.size() == 1;
    }));
    ::kill(guards[0], SIGKILL);
    EXPECT_EQ(holder.wait_exit(), 1);
    EXPECT_NE(holder.err().find("Agent process guard exited unexpectedly with signal: 9"),
              std::string::npos)
        << holder.err();
    EXPECT_TRUE(test::eventually([&] { return group_gone(agent); }));
}

TEST(Holder, ASecondHolderForALiveSessionIsRefused) {
    HolderRun holder;
    ASSERT_TRUE(holder.start({"cat"})) << holder.err();
    ProgramSpec spec;
    spec.args = {"__holder"};
    spec.input =
        encode_holder_start(holder.request({"cat"}), "ffffffffffffffffffffffffffffffff").value();
    spec.env = holder.env();
    const auto second = run_program(spec);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "pemu-remote: a Holder already owns this session\n");
    EXPECT_EQ(holder.state().session_incarnation, test_incarnation);
}

TEST(Holder, TheSnapshotMatchesTmuxForTheSameOutput) {
    const std::string script = "printf '\\033[2J\\033[5;10Hhi\\033[31mred'; sleep 30";
    HolderRun holder;
    ASSERT_TRUE(holder.start({"sh", "-c", script})) << holder.err();
    const auto run = probe_hello(
        holder, {"--token", std::string(test_token), "--until", "hired", "--for", "30"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto lines = lines_of(run.out);
    std::string rows;
    for (const auto& line : lines)
        if (line.find("hired") != std::string::npos) rows = line.substr(line.find("\"rows\":") + 7);
    ASSERT_FALSE(rows.empty());
    const auto ours =
        record::read_text<std::vector<std::string>>(rows.substr(0, rows.size() - 1)).value();

    const test::TempDir dir{"pemu-tmux"};
    const std::string tmux_socket = dir / "tmux.sock";
    const auto tmux = [&](std::vector<std::string> args) {
        ProgramSpec spec;
        spec.program = "/usr/bin/tmux";
        spec.args = {"-S", tmux_socket};
        spec.args.insert(spec.args.end(), args.begin(), args.end());
        return run_program(spec);
    };
    ASSERT_EQ(
        tmux({"-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "24", "sh", "-c", script})
            .status,
        0);
    std::string captured;
    EXPECT_TRUE(test::eventually([&] {
        captured = tmux({"capture-pane", "-p"}).out;
        return captured.find("hired") != std::string::npos;
    }));
    (void)tmux({"kill-server"});
    std::vector<std::string> theirs = lines_of(captured);
    std::vector<std::string> mine = ours;
    while (!mine.empty() && mine.back().empty()) mine.pop_back();
    while (!theirs.empty() && theirs.back().empty()) theirs.pop_back();
    EXPECT_EQ(mine, theirs);
}

// An agent asks whether its status records are read (the OSC 7501 query)
// and reports its status only once it is answered. The Holder answers it
// whether or not a controller is attached; a controller that takes the
// answers itself (query-replies-v1) leaves it to the Holder, too.
TEST(Holder, TheStatusRecordQueryIsAnsweredOnTheHost) {
    const std::string answer = "\x1b]7501;?\x1b\\";
    // The query, then the first ten bytes that come back, into a file.
    const std::string ask =
        "stty raw -echo; printf '\\033]7501;?\\033\\\\'; head -c 10 > answer; "
        "stty sane; sleep 30";
    struct Case {
        std::string name;
        bool controller;
    };
    for (const Case& c : {Case{"no controller", false}, Case{"a controller with query replies", true}}) {
        SCOPED_TRACE(c.name);
        HolderRun holder;
        std::optional<TestClient> client;
        if (c.controller) {
            ASSERT_TRUE(holder.start({"sh", "-c", "read go; " + ask})) << holder.err();
            client.emplace(holder.socket());
            client->hello(23, {RemoteCapability::query_replies_v1}, 0);
            client->until_named("ControlGranted");
            client->send(proto::Frame{proto::frame_type::input, {'g', '\r'}});
        } else {
            ASSERT_TRUE(holder.start({"sh", "-c", ask})) << holder.err();
        }
        const std::string file = holder.dir() / "answer";
        EXPECT_TRUE(test::eventually([&] { return test::file_bytes(file).size() >= answer.size(); },
                                     std::chrono::seconds(20)))
            << holder.err();
        EXPECT_EQ(test::file_bytes(file), answer);
    }
}

TEST(Holder, AStartFileForAnotherSessionIsRemovedAndRecorded) {
    const test::TempDir dir{"pemu-holder-file"};
    const std::string root = dir / "state";
    HolderRun other("sess-9");
    const std::string session_dir = root + "/sessions/sess-1";
    std::filesystem::create_directories(session_dir);
    test::write_file(session_dir + "/holder-start.json",
                     encode_holder_start(other.request({"cat"}), test_incarnation).value());
    ProgramSpec spec;
    spec.args = {"__holder-file", "sess-1", root};
    spec.env = std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", dir / "run"},
                                                  {"HOME", dir.path().string()}};
    const auto run = run_program(spec);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pemu-remote: supervised Holder start identity does not match\n");
    EXPECT_FALSE(std::filesystem::exists(session_dir + "/holder-start.json"));
    EXPECT_EQ(test::file_bytes(session_dir + "/holder.log"),
              "supervised Holder failed: supervised Holder start identity does not match\n");
}

TEST(HolderStart, TheAgentIsFoundOnTheRequestsLastPath) {
    const test::TempDir dir{"pemu-agent-path"};
    const std::string first = dir / "first", second = dir / "second";
    std::filesystem::create_directories(first);
    std::filesystem::create_directories(second);
    test::write_file(first + "/tool", "#!/bin/sh\n");
    test::write_file(second + "/tool", "#!/bin/sh\n");
    ::chmod((first + "/tool").c_str(), 0755);
    ::chmod((second + "/tool").c_str(), 0644);  // not executable: skipped
    test::write_file(second + "/only-here", "#!/bin/sh\n");
    ::chmod((second + "/only-here").c_str(), 0700);
    struct Case {
        std::vector<std::string> argv;
        std::vector<proto::EnvironmentVariable> env;
        std::string program;  // empty: not found
    };
    const std::vector<Case> cases{
        {{"tool", "-x"}, {{"PATH", "/nowhere"}, {"PATH", second + "::" + first}}, first + "/tool"},
        {{"only-here"}, {{"PATH", first + ":" + second}}, second + "/only-here"},
        {{"sh"}, {}, "/usr/bin/sh"},
        {{"./relative"}, {{"PATH", first}}, "./relative"},
        {{"tool"}, {{"PATH", first}, {"PATH", "/nowhere"}}, ""},
    };
    for (const auto& c : cases) {
        auto resolved = holder::resolve_agent_argv(c.argv, c.env);
        if (c.program.empty()) {
            ASSERT_FALSE(resolved);
            EXPECT_EQ(resolved.error().message,
                      "Agent executable was not found on the captured remote PATH");
            continue;
        }
        ASSERT_TRUE(resolved) << resolved.error().message;
        EXPECT_EQ(resolved->front(), c.program);
        EXPECT_EQ(resolved->size(), c.argv.size());
    }
    EXPECT_EQ(holder::resolve_agent_argv({}, {}).error().message, "argv is empty");
}

}  // namespace
}  // namespace pemu::remote::testing
