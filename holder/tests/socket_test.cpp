// A held session driven over its socket: single writes, resizes, signals,
// kill-tree, and acknowledged input streams, through the daemon's client and
// through hand-written request lines.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "holder_run.hpp"
#include "pemu/engine/holder/client.hpp"
#include "pemu/engine/holder/socket.hpp"
#include "pemu/platform/procfs.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/term/replies.hpp"

namespace {

using namespace pemu;
using namespace pemu::holder_test;
using namespace std::chrono_literals;
namespace ss = platform::stream_socket;

// A running session and its client; killed and awaited at the end.
class Live {
  public:
    explicit Live(std::vector<std::string> argv) : session_(std::move(argv)) {
        running_ = session_.start();
        child_ = session_.child_pid();
        EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(session_.dir() / "s_1.pid"); }));
    }
    ~Live() {
        engine::HolderRequest kill;
        kill.op = engine::HolderOperation::kill_tree;
        (void)client().request(kill);
        if (running_.valid()) running_.wait_for(30s);
    }
    engine::HolderClient client() const { return engine::HolderClient(session_.spec().socket_path); }
    Session& session() { return session_; }
    pid_t child() const { return child_; }

    // One raw request line and the raw reply line.
    std::string raw(std::string_view line) {
        auto fd = ss::connect(session_.spec().socket_path);
        EXPECT_TRUE(fd);
        EXPECT_TRUE(ss::send_all(fd->get(), line));
        auto reply = engine::socket::read_line(fd->get(), platform::Clock::now() + 10s);
        return reply ? *reply : "";
    }

    std::string output_so_far() const {
        return session_.log().bytes;
    }

  private:
    Session session_;
    std::future<HolderRun> running_;
    pid_t child_ = 0;
};

std::string frame(char kind, std::string_view payload, std::uint32_t length) {
    std::string out(1, kind);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
    out.append(payload);
    return out;
}

TEST(HolderSocket, WritesReachTheTerminalAndResizesItsSize) {
    Live live({"cat"});
    auto client = live.client();
    ASSERT_TRUE(client.write("hello\n"));
    ASSERT_TRUE(client.resize_with_pixels(100, 40, 0, 0));
    EXPECT_TRUE(test::eventually([&] { return live.output_so_far().find("hello\r\nhello\r\n") != std::string::npos; }));
    auto stat = client.stat();
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->cols, 100);
    EXPECT_EQ(stat->rows, 40);
    // A single write request: "hi" padded.
    EXPECT_EQ(live.raw(R"({"op":"write","data":"aGk="})" "\n"), R"({"ok":true})");
    EXPECT_TRUE(test::eventually([&] { return live.output_so_far().find("hi") != std::string::npos; }));
}

TEST(HolderSocket, RequestsThatAreRefusedNameTheirReason) {
    Live live({"cat"});
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"op":"write","data":"aGk"})", R"({"ok":false,"error":"holder request: write requires base64 data"})"},
        {R"({"op":"write"})", R"({"ok":false,"error":"holder request: write requires base64 data"})"},
        {R"({"op":"resize","cols":1,"rows":10})", R"({"ok":false,"error":"holder request: resize requires cols/rows >= 2"})"},
        {R"({"op":"resize","cols":2})", R"({"ok":false,"error":"holder request: resize requires cols/rows >= 2"})"},
        {R"({"op":"signal","sig":7})", R"({"ok":false,"error":"holder request: signal requires a valid sig"})"},
        {R"({"op":"signal","sig":32})", R"({"ok":false,"error":"holder request: signal requires a valid sig"})"},
        {R"({"op":"signal"})", R"({"ok":false,"error":"holder request: signal requires a valid sig"})"},
        {R"({"op":"stream","streamVersion":3})", R"({"ok":false,"error":"unsupported Holder input stream version"})"},
        {R"({"op":"stream"})", R"({"ok":false,"error":"unsupported Holder input stream version"})"},
        {R"({"op":"output-stream","streamVersion":2})", R"({"ok":false,"error":"unsupported Holder output stream version"})"},
        {R"({"op":"resize","cols":2,"rows":2,"extra":[1]})", R"({"ok":true})"},
    };
    for (const auto& [request, reply] : cases) EXPECT_EQ(live.raw(request + "\n"), reply) << request;
    EXPECT_TRUE(live.raw(R"({"cols":2})" "\n").starts_with(R"({"ok":false,"error":"holder request: decode: )"));
    EXPECT_TRUE(live.raw(R"({"op":"dance"})" "\n").starts_with(R"({"ok":false,"error":"holder request: decode: )"));
}

TEST(HolderSocket, StopAndContinueTheWholeTree) {
    Live live({"sh", "-c", "sleep 1000 & sleep 1000 & wait"});
    ASSERT_TRUE(test::eventually([&] {
        auto members = platform::ProcFs().group_members(live.child(), 10);
        return members && members->size() == 3;
    }));
    auto states = [&] {
        std::string out;
        const auto members = platform::ProcFs().group_members(live.child(), 10);
        if (!members) return out;
        for (const auto& m : *members) {
            if (auto stat = platform::ProcFs().stat(m.pid)) out += stat->state;
        }
        return out;
    };
    auto stopped = live.client().signal(SIGSTOP);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->size(), 3u);
    EXPECT_TRUE(test::eventually([&] { return states() == "TTT"; })) << states();
    // The wire numbers of macOS: 19 is SIGCONT.
    EXPECT_TRUE(live.raw(R"({"op":"signal","sig":19})" "\n").starts_with(R"({"ok":true,"tree":[)"));
    EXPECT_TRUE(test::eventually([&] { return states().find('T') == std::string::npos; })) << states();
}

TEST(HolderSocket, InputFramesAreAcknowledgedUpToTheLimit) {
    Live live({"sh", "-c", "stty raw -echo; cat > /dev/null"});
    auto fd = ss::connect(live.session().spec().socket_path);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(ss::send_all(fd->get(), R"({"op":"stream","streamVersion":1})" "\n"));
    std::string reply;
    char c = 0;
    while (ss::receive(fd->get(), std::span<char>(&c, 1)).value_or(0) == 1 && c != '\n') reply += c;
    EXPECT_EQ(reply, R"({"ok":true,"streamVersion":1})");

    auto ack = [&] {
        char a = 9;
        auto got = ss::receive(fd->get(), std::span<char>(&a, 1));
        return got && *got == 1 ? static_cast<int>(a) : -1;
    };
    ASSERT_TRUE(ss::send_all(fd->get(), frame(1, "", 0)));
    EXPECT_EQ(ack(), 0);
    ASSERT_TRUE(ss::send_all(fd->get(), frame(2, std::string("\0\x64\0\x28", 4), 4)));
    EXPECT_EQ(ack(), 0);
    ASSERT_TRUE(ss::send_all(fd->get(), frame(1, std::string(1'048'576, 'a'), 1'048'576)));
    EXPECT_EQ(ack(), 0);
    // One byte more is refused before its payload is read, and the stream ends.
    ASSERT_TRUE(ss::send_all(fd->get(), frame(1, "", 1'048'577)));
    EXPECT_EQ(ack(), 1);
    EXPECT_EQ(ack(), -1);

    auto stat = live.client().stat();
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->cols, 100);
    EXPECT_EQ(stat->rows, 40);
}

TEST(HolderSocket, MalformedFramesEndTheStream) {
    Live live({"cat"});
    for (const std::string& bad : {frame(2, std::string(5, '\x10'), 5), frame(7, "", 0),
                                  frame(2, std::string("\0\x01\0\x28", 4), 4)}) {
        auto fd = ss::connect(live.session().spec().socket_path);
        ASSERT_TRUE(ss::send_all(fd->get(), R"({"op":"stream","streamVersion":2})" "\n"));
        std::string line;
        char c = 0;
        while (ss::receive(fd->get(), std::span<char>(&c, 1)).value_or(0) == 1 && c != '\n') line += c;
        ASSERT_EQ(line, R"({"ok":true,"streamVersion":2})");
        ASSERT_TRUE(ss::send_all(fd->get(), bad));
        char a = 9;
        ASSERT_EQ(ss::receive(fd->get(), std::span<char>(&a, 1)).value_or(0), 1u);
        EXPECT_EQ(a, 1);
        EXPECT_EQ(ss::receive(fd->get(), std::span<char>(&a, 1)).value_or(9), 0u);
    }
}

TEST(HolderSocket, AChildThatStopsReadingMakesAWriteFailAfterASecond) {
    // In raw mode the terminal holds input back instead of dropping it.
    Live live({"sh", "-c", "stty raw -echo; printf ready; sleep 1000"});
    ASSERT_TRUE(test::eventually([&] { return live.output_so_far().find("ready") != std::string::npos; }));
    auto client = live.client();
    engine::HolderRequest request;
    request.op = engine::HolderOperation::write;
    request.data = std::string(1 << 20, 'A');  // valid Base64 of 768 KiB
    auto written = client.request(request);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), "holder rejected: holder transport: PTY remained unwritable for 1 second");
}

// The count a refused canonical-mode write says went through.
std::optional<std::size_t> delivered_count(const std::string& error, std::size_t total) {
    const std::string prefix = "holder rejected: holder transport: PTY remained unwritable for 1 second (";
    const std::string suffix = " of " + std::to_string(total) + " bytes delivered)";
    if (!error.starts_with(prefix) || !error.ends_with(suffix)) return std::nullopt;
    return std::stoul(error.substr(prefix.size(), error.size() - prefix.size() - suffix.size()));
}

std::string numbered_lines(std::size_t total) {
    std::string out;
    for (std::size_t i = 0; out.size() < total; ++i) {
        std::string line = std::to_string(i);
        line.resize(99, '.');
        out += line + "\n";
    }
    out.resize(total);
    return out;
}

// One `write` request, whose answer carries the holder's own error text.
engine::HolderResult<engine::HolderResponse> write_request(const Live& live, std::string_view bytes) {
    engine::HolderRequest request;
    request.op = engine::HolderOperation::write;
    request.data = term::base64_encode(bytes);
    return live.client().request(request);
}

bool child_ended(const Live& live) {
    return test::eventually([&] {
        auto stat = live.client().stat();
        return !stat || !stat->alive;
    }, 20s);
}

TEST(HolderSocket, ACanonicalChildThatDoesNotReadIsToldHowMuchArrived) {
    // The terminal keeps only 4,095 bytes of an unfinished line and drops
    // the rest, so a write to a child that does not read must fail, and
    // what it says went through must be exactly what the child gets.
    struct Case {
        const char* name;
        std::string data;
        std::size_t at_most;
    };
    const std::vector<Case> cases = {
        {"one long line", std::string(1 << 20, 'x'), 4095},
        {"a line left open after finished ones", std::string(3000, 'y') + "\n" + std::string(1 << 20, 'z'), 7096},
        {"finished lines only", numbered_lines(1 << 20), (1 << 20) - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir out("canon");
        const std::string file = out / "got";
        const std::string go = out / "go";
        // The child starts reading only once the write has been answered, so
        // a slow machine cannot let it drain the terminal in the middle.
        Live live({"sh", "-c", "printf ready; while [ ! -e " + go + " ]; do sleep 0.05; done; exec cat > " + file});
        ASSERT_TRUE(test::eventually([&] { return live.output_so_far().find("ready") != std::string::npos; }));
        auto written = write_request(live, c.data);
        std::ofstream(go).put('\n');
        ASSERT_FALSE(written);
        const auto delivered = delivered_count(written.error().display(), c.data.size());
        ASSERT_TRUE(delivered) << written.error().display();
        EXPECT_GT(*delivered, 0u);
        EXPECT_LE(*delivered, c.at_most);
        // An end of file pushes the open line to the reader, a second one
        // ends it.
        (void)write_request(live, "\x04\x04");
        ASSERT_TRUE(child_ended(live));
        EXPECT_EQ(test::file_bytes(file), c.data.substr(0, *delivered));
    }
}

TEST(HolderSocket, ACanonicalWriteGoesOnOnceTheChildMakesRoom) {
    struct Case {
        const char* name;
        std::string program;
        std::string data;
    };
    const std::vector<Case> cases = {
        // Finished lines are held back while the child is slow, never dropped.
        {"a reader of lines", "exec cat > FILE", numbered_lines(1 << 20) + "\x04\x04"},
        // A line longer than the terminal keeps waits until the child turns
        // raw and the open line becomes readable.
        {"a child that turns raw", "sleep 0.3; stty raw -echo; exec head -c 9000 > FILE", std::string(9000, 'r')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir out("canon");
        const std::string file = out / "got";
        std::string program = c.program;
        program.replace(program.find("FILE"), 4, file);
        Live live({"sh", "-c", "printf ready; " + program});
        ASSERT_TRUE(test::eventually([&] { return live.output_so_far().find("ready") != std::string::npos; }));
        auto written = write_request(live, c.data);
        ASSERT_TRUE(written) << written.error().display();
        ASSERT_TRUE(child_ended(live));
        std::string expected = c.data;
        while (expected.ends_with('\x04')) expected.pop_back();
        EXPECT_EQ(test::file_bytes(file).size(), expected.size());
        EXPECT_TRUE(test::file_bytes(file) == expected);
    }
}

TEST(HolderSocket, ClientsThatVanishOrStaySilentNeverHurtTheSession) {
    Live live({"sh", "-c", "seq 1 200000; while :; do sleep 0.05; echo tick; done"});
    ASSERT_TRUE(test::eventually([&] { return live.output_so_far().size() > (1u << 20); }));
    const std::string path = live.session().spec().socket_path;
    for (int round = 0; round < 3; ++round) {
        // A request whose client left before the answer came.
        {
            auto fd = ss::connect(path);
            ASSERT_TRUE(fd);
            ASSERT_TRUE(ss::send_all(fd->get(), R"({"op":"stat"})" "\n"));
        }
        // A subscriber that leaves while more than a mebibyte is replayed to it.
        {
            auto fd = ss::connect(path);
            ASSERT_TRUE(fd);
            ASSERT_TRUE(ss::send_all(fd->get(), R"({"op":"output-stream","streamVersion":1,"resumeFrom":0})" "\n"));
            auto reply = engine::socket::read_line(fd->get(), platform::Clock::now() + 10s);
            ASSERT_TRUE(reply);
        }
        // An input stream that leaves in the middle of a frame.
        {
            auto fd = ss::connect(path);
            ASSERT_TRUE(fd);
            ASSERT_TRUE(ss::send_all(fd->get(), R"({"op":"stream","streamVersion":1})" "\n"));
            ASSERT_TRUE(ss::send_all(fd->get(), frame(1, "part", 100)));
        }
        // A connection that never says anything.
        ASSERT_TRUE(ss::connect(path));
    }
    // A client that stays silent is closed without an answer, and the
    // session answers the next one.
    auto silent = ss::connect(path);
    ASSERT_TRUE(silent);
    const auto said = until_closed(silent->get(), 30s);
    ASSERT_TRUE(said.has_value()) << "a silent client was never closed";
    EXPECT_EQ(*said, "");
    auto stat = live.client().stat();
    ASSERT_TRUE(stat) << stat.error().display();
    EXPECT_TRUE(stat->alive);
    EXPECT_EQ(stat->child_pid, live.child());
}

TEST(HolderSocket, PeersOfAnotherUserAreClosedWithoutAnAnswer) {
    const auto as_user = as_ordinary_user();
    if (!as_user) {
        if (as_user.error().failure) FAIL() << as_user.error().why;
        GTEST_SKIP() << as_user.error().why;
    }
    Session session({"sleep", "1000"});
    ASSERT_EQ(::chown(session.dir().path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(session.spec_path().c_str(), 65534, 65534), 0);
    auto running = std::async(std::launch::async, [&] {
        return run_holder("--spec " + session.spec_path(), as_user->prefix, as_user->holder);
    });
    pid_t holder = 0;
    ASSERT_TRUE(test::eventually([&] {
        std::ifstream pid_file(session.dir() / "s_1.pid");
        return static_cast<bool>(pid_file >> holder) && std::filesystem::exists(session.spec().socket_path);
    }));
    // Root may open the user's socket, but the holder serves its own user only.
    for (const std::string_view request : {R"({"op":"stat"})" "\n", R"({"op":"kill-tree"})" "\n"}) {
        auto fd = ss::connect(session.spec().socket_path);
        ASSERT_TRUE(fd);
        (void)ss::send_all(fd->get(), request);
        const auto said = until_closed(fd->get(), 30s);
        ASSERT_TRUE(said.has_value());
        EXPECT_EQ(*said, "") << request;
    }
    // The kill-tree was not carried out: the child is still there. End it
    // from here.
    pid_t child = 0;
    ASSERT_TRUE(test::eventually([&] {
        auto pids = platform::ProcFs().pids();
        if (!pids) return false;
        for (const int pid : *pids) {
            auto stat = platform::ProcFs().stat(pid);
            if (stat && stat->ppid == holder && stat->state != 'Z') child = pid;
        }
        return child > 0;
    }));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(running.get().status, 0);
    const auto [output, status] = session.output();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->reason, engine::HolderExitReason::signaled);
}

}  // namespace
