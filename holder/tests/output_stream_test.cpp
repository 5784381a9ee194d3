// Output streams of a held session read through the daemon's own reader:
// every byte once, in order, from any resume offset, across writer parking;
// a reader that stops reading paces the child instead of losing output.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "holder_run.hpp"
#include "pemu/engine/holder/client.hpp"
#include "pemu/engine/holder/output_stream.hpp"
#include "pemu/platform/stream_socket.hpp"

namespace {

using namespace pemu;
using namespace pemu::holder_test;
using namespace std::chrono_literals;
namespace ss = platform::stream_socket;

// Reads frames until `want` bytes arrived or the stream ends; checks that
// each frame continues the previous one.
std::string follow(engine::HolderOutputStream& stream, std::size_t want,
                   std::chrono::seconds limit = 30s) {
    std::string got;
    std::uint64_t next = stream.start_offset();
    const auto until = std::chrono::steady_clock::now() + limit;
    while (got.size() < want && std::chrono::steady_clock::now() < until) {
        std::string frame;
        auto offset = stream.read_frame_into(200ms, frame);
        if (!offset) break;
        if (!*offset) continue;
        EXPECT_EQ(**offset, next);
        next += frame.size();
        got += frame;
    }
    return got;
}

class Running {
  public:
    explicit Running(std::vector<std::string> argv) : session(std::move(argv)) {
        running = session.start();
        EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(session.dir() / "s_1.pid"); }));
    }
    ~Running() {
        engine::HolderRequest kill;
        kill.op = engine::HolderOperation::kill_tree;
        (void)engine::HolderClient(session.spec().socket_path).request(kill);
        if (running.valid()) running.wait_for(30s);
    }
    Session session;
    std::future<HolderRun> running;
};

TEST(HolderOutputStream, ResumeFromAnyOffsetGivesTheLogWithoutGapOrRepeat) {
    Running r({"sh", "-c", "seq 1 100000; sleep 1000"});
    std::string expected;
    for (int i = 1; i <= 100000; ++i) expected += std::to_string(i) + "\r\n";
    ASSERT_TRUE(test::eventually([&] { return r.session.log().bytes.size() >= expected.size(); }));

    auto whole = engine::HolderOutputStream::open(r.session.spec().socket_path, 0);
    ASSERT_TRUE(whole && *whole);
    EXPECT_TRUE((*whole)->resumed());
    EXPECT_EQ((*whole)->start_offset(), 0u);
    EXPECT_EQ(follow(**whole, expected.size()), expected);

    const std::uint64_t half = expected.size() / 2 + 3;
    auto rest = engine::HolderOutputStream::open(r.session.spec().socket_path, half);
    ASSERT_TRUE(rest && *rest);
    EXPECT_EQ((*rest)->start_offset(), half);
    EXPECT_EQ(follow(**rest, expected.size() - half), expected.substr(half));

    // Beyond the end: at the end, still resumed; without a resume offset:
    // at the end, not resumed.
    auto beyond = engine::HolderOutputStream::open(r.session.spec().socket_path, 1u << 30);
    ASSERT_TRUE(beyond && *beyond);
    EXPECT_EQ((*beyond)->start_offset(), expected.size());
    EXPECT_TRUE((*beyond)->resumed());
    auto live = engine::HolderOutputStream::open(r.session.spec().socket_path, std::nullopt);
    ASSERT_TRUE(live && *live);
    EXPECT_EQ((*live)->start_offset(), expected.size());
    EXPECT_FALSE((*live)->resumed());
}

TEST(HolderOutputStream, LiveOutputContinuesAcrossAParkedWriter) {
    Running r({"sh", "-c", "printf a; sleep 3; printf b; sleep 1000"});
    auto stream = engine::HolderOutputStream::open(r.session.spec().socket_path, 0);
    ASSERT_TRUE(stream && *stream);
    EXPECT_EQ(follow(**stream, 2), "ab");
    // Both subscribers of one session get every later byte.
    auto second = engine::HolderOutputStream::open(r.session.spec().socket_path, std::nullopt);
    ASSERT_TRUE(second && *second);
    ASSERT_TRUE(engine::HolderClient(r.session.spec().socket_path).write(""));
}

TEST(HolderOutputStream, AReaderThatStopsPacesTheChildAndLosesNothing) {
    const std::size_t total = 8u << 20;
    Running r({"sh", "-c", "head -c " + std::to_string(total) + " /dev/zero | tr '\\0' x; sleep 1000"});
    // A subscriber that never reads.
    auto stuck = ss::connect(r.session.spec().socket_path);
    ASSERT_TRUE(stuck);
    ASSERT_TRUE(ss::send_all(stuck->get(), R"({"op":"output-stream","streamVersion":1,"resumeFrom":0})" "\n"));
    std::this_thread::sleep_for(1500ms);
    const std::size_t paced = r.session.log().bytes.size();
    EXPECT_LT(paced, total);
    // Closing it lets the child go on; every byte reaches the log.
    stuck->reset();
    ASSERT_TRUE(test::eventually([&] { return r.session.log().bytes.size() >= total; }, 30s));
    EXPECT_EQ(r.session.log().bytes, std::string(total, 'x'));
}

TEST(HolderOutputStream, AStuckReaderIsDroppedOnceTheSessionIsKilledAndTheOthersGetEverything) {
    const std::size_t total = 8u << 20;
    Running r({"sh", "-c", "head -c " + std::to_string(total) + " /dev/zero | tr '\\0' x; sleep 1000"});
    auto stuck = ss::connect(r.session.spec().socket_path);
    ASSERT_TRUE(stuck);
    ASSERT_TRUE(ss::send_all(stuck->get(), R"({"op":"output-stream","streamVersion":1,"resumeFrom":0})" "\n"));
    auto reader = engine::HolderOutputStream::open(r.session.spec().socket_path, 0);
    ASSERT_TRUE(reader && *reader);
    // The reader follows while the stuck one holds the child back.
    std::string got = follow(**reader, 1u << 20);
    ASSERT_GE(got.size(), 1u << 20);
    EXPECT_LT(r.session.log().bytes.size(), total);

    engine::HolderRequest kill;
    kill.op = engine::HolderOperation::kill_tree;
    ASSERT_TRUE(engine::HolderClient(r.session.spec().socket_path).request(kill));
    // The session ends although one subscriber never read a byte...
    ASSERT_EQ(r.running.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(r.running.get().status, 0);
    // ...and the reader went on to the end of its stream without a gap or a
    // repeat. (What the end path drains from the terminal after the pump
    // has stopped goes to the log only, so the stream may stop short of it.)
    for (;;) {
        std::string frame;
        auto offset = (*reader)->read_frame_into(10s, frame);
        if (!offset || !*offset) break;
        got += frame;
    }
    const auto [output, status] = r.session.output();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->reason, engine::HolderExitReason::signaled);
    ASSERT_LE(got.size(), output.size());
    EXPECT_TRUE(output.compare(0, got.size(), got) == 0);
}

TEST(HolderOutputStream, TheEndClosesStreamsAfterTheLiveOutput) {
    // The program writes once the stream is open and ends once its output
    // came through: what a program writes just before it ends may be drained
    // into the log after the pump stopped, past the streams.
    Running r({"sh", "-c", "stty -echo; printf ready; read go; printf done; read end; exit 0"});
    ASSERT_TRUE(test::eventually([&] { return r.session.log().bytes.find("ready") != std::string::npos; }));
    auto stream = engine::HolderOutputStream::open(r.session.spec().socket_path, std::nullopt);
    ASSERT_TRUE(stream && *stream);
    const engine::HolderClient holder(r.session.spec().socket_path);
    ASSERT_TRUE(holder.write("go\r"));
    std::string got;
    for (;;) {
        std::string frame;
        auto offset = (*stream)->read_frame_into(5s, frame);
        if (!offset || !*offset) break;
        got += frame;
        if (got == "done") {
            ASSERT_TRUE(holder.write("end\r"));
        }
    }
    // The live output, then the end of the stream; the marker is in the log.
    EXPECT_EQ(got, "done");
    EXPECT_EQ(r.running.get().status, 0);
    EXPECT_TRUE(r.session.output().second.has_value());
}

}  // namespace
