// Terminal streams on the real daemon's control socket: a window that
// attaches to a live shell, a preview, the refusals, and the final screen
// of a session that ended.

#include <filesystem>
#include <span>

#include <gtest/gtest.h>

#include "daemon/daemon_fixture.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/term/headless/grid_mirror.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/wire/frames.hpp"

namespace pemu::engine::control::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pemu::test::eventually;

// Drives terminal streams from the client side and compares what the daemon sends with what a
// window or preview should see. A stream opens with one JSON line that attaches or previews, then
// carries frames; a preview also gets a JSON line back before its first frame. The Stream class
// buffers the raw bytes, cuts them into frames and applies each grid it hands out to a local
// mirror, so tests can search the screen as text. Its readers share one buffer, so a test has to
// read the ready line before it asks for frames.
std::string bytes_of(const proto::Frame& frame) {
    auto bytes = proto::FrameCodec::encode(frame);
    EXPECT_TRUE(bytes);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

proto::Frame input(std::string_view text) {
    return proto::Frame{proto::frame_type::input, std::vector<std::uint8_t>(text.begin(), text.end())};
}

proto::Frame ping() { return proto::Frame{proto::frame_type::ping, {}}; }

// One terminal stream seen from the client: its first line sent, then
// frames read and each grid applied to a mirror of the screen.
class Stream {
  public:
    Stream(const std::string& socket, const std::string& first_line) {
        auto fd = platform::stream_socket::connect(socket);
        EXPECT_TRUE(fd);
        if (fd) fd_ = std::move(*fd);
        send(first_line + "\n");
    }

    void send(std::string_view bytes) {
        auto sent = platform::stream_socket::send_all(fd_.get(), bytes);
        EXPECT_TRUE(sent) << (sent ? "" : sent.error().message);
    }
    void send(const proto::Frame& frame) { send(bytes_of(frame)); }

    // The line before the first frame (a preview's ready line); none when
    // the stream ends first.
    std::optional<std::string> line(std::chrono::milliseconds limit = 30s) {
        // One deadline covers the whole call, so data arriving in small pieces does not extend the
        // limit.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            if (auto at = raw_.find('\n'); at != std::string::npos) {
                std::string out = raw_.substr(0, at);
                // Only the line and its newline are removed; bytes that came in the same read may
                // already belong to the first frame and stay for frame().
                raw_.erase(0, at + 1);
                return out;
            }
            if (!receive(deadline)) return std::nullopt;
        }
    }

    // The next frame; none when the stream ended or the time ran out.
    std::optional<proto::Frame> frame(std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Frames already cut are handed out first. Otherwise the buffered bytes all go to the
        // codec and are dropped here, so it is codec_ that keeps a frame split over two reads
        // until the remainder arrives. A feed may yield several frames or none, hence the loop.
        while (frames_.empty()) {
            if (!raw_.empty()) {
                auto cut = codec_.feed(std::span(reinterpret_cast<const std::uint8_t*>(raw_.data()), raw_.size()));
                raw_.clear();
                EXPECT_TRUE(cut) << (cut ? "" : cut.error().display());
                if (!cut) return std::nullopt;
                for (auto& f : *cut) frames_.push_back(std::move(f));
                continue;
            }
            if (!receive(deadline)) return std::nullopt;
        }
        proto::Frame f = std::move(frames_.front());
        frames_.erase(frames_.begin());
        // Grids are applied when a frame is handed out, not when it arrives, so screen() matches
        // exactly the frames a test has read so far.
        if (f.frame_type == proto::frame_type::grid) apply(f);
        return f;
    }

    // Reads until a frame of the type arrives.
    std::optional<proto::Frame> frame_of(std::uint8_t type, std::chrono::milliseconds limit = 30s) {
        // Frames of other types are discarded, but grids among them still update the mirror. Each
        // call to frame() gets only the time left.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (auto f = frame(std::chrono::duration_cast<std::chrono::milliseconds>(
                   deadline - std::chrono::steady_clock::now()))) {
            if (f->frame_type == type) return f;
            // Queued frames come back without a look at the clock, so a busy stream needs this
            // check to stop in time.
            if (std::chrono::steady_clock::now() >= deadline) break;
        }
        return std::nullopt;
    }

    std::string screen() const {
        std::string out;
        for (const auto& l : mirror_.lines()) out += l + "\n";
        return out;
    }
    // Reads frames until the mirrored screen shows the text.
    bool shows(const std::string& text, std::chrono::milliseconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (screen().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            // The short wait lets the deadline be checked often. No frame within 100 ms just means
            // a quiet screen; it is a failure only once the stream has ended.
            if (!frame(100ms) && ended_) return false;
        }
        return true;
    }

    // True once the daemon closed the stream (frames before that are read).
    bool ends(std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!ended_) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            // What arrives here is thrown away undecoded, so the mirror is not updated and
            // screen() keeps its earlier content.
            frames_.clear();
            raw_.clear();
            receive(deadline);
        }
        return true;
    }
    // Everything the daemon sent before it closed.
    std::string rest(std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Collects raw bytes without cutting frames, which suits a stream whose frames have not
        // been read yet. It also returns when the time runs out, so callers check ended() to know
        // that the daemon really closed.
        while (!ended_ && receive(deadline)) {
        }
        return std::exchange(raw_, {});
    }
    bool ended() const { return ended_; }
    std::size_t grids() const { return grids_; }
    void close() { fd_.reset(); }

  private:
    bool receive(std::chrono::steady_clock::time_point deadline) {
        char buffer[65536];
        // Three outcomes: an error or a count of zero means the stream is over, an empty optional
        // means the deadline passed while it is still open, and otherwise the bytes join the
        // buffer.
        auto n = platform::stream_socket::receive_before(fd_.get(), buffer, deadline);
        if (!n || (*n && **n == 0)) {
            ended_ = true;
            return false;
        }
        if (!*n) return false;
        raw_.append(buffer, **n);
        return true;
    }
    void apply(const proto::Frame& f) {
        ++grids_;
        auto update = proto::GridUpdate::decode(f.payload);
        // This ASSERT leaves only apply(); the test goes on with a recorded failure and an
        // unchanged mirror.
        ASSERT_TRUE(update) << update.error().display();
        // The number is counted here and not read from the frame: the first grid is 1, the next 2,
        // whether full or partial.
        ++sequence_;
        auto ok = update->full ? mirror_.apply_snapshot(sequence_, *update, {})
                               : mirror_.apply_delta(sequence_, *update, {});
        EXPECT_TRUE(ok) << (ok ? "" : ok.error().display());
    }

    platform::UniqueFd fd_;
    std::string raw_;
    proto::FrameCodec codec_;
    std::vector<proto::Frame> frames_;
    term::GridMirror mirror_;
    std::uint64_t sequence_ = 0;
    std::size_t grids_ = 0;
    bool ended_ = false;
};

class AttachDaemon : public DaemonTest {
  protected:
    AttachDaemon() : DaemonTest("pemu-attach") {}

    static std::string attach_line(const std::string& id, bool styles = true) {
        return R"({"attach":)" + quoted(id) + R"(,"enhancedKeyboard":true,"terminalStyles":)" +
               (styles ? "true" : "false") + "}";
    }
    static std::string preview_line(const std::string& id, int version = 1) {
        return R"({"preview":)" + quoted(id) + R"(,"version":)" + std::to_string(version) + "}";
    }

    // A shell that answered, ready for input.
    std::string ready_shell() {
        // The probe leaves "READY=" on the shell's screen, which later tests look for as proof
        // that a stream shows existing content.
        const std::string id = spawn_shell();
        EXPECT_FALSE(shell_pid(id, "READY").empty()) << screen_text(id);
        return id;
    }

    fs::path out(const std::string& name) const { return root.path() / name; }
    bool file_has(const fs::path& path, const std::string& text, std::chrono::milliseconds limit = 60s) {
        return eventually([&] { return read_file(path).find(text) != std::string::npos; }, limit);
    }
};

TEST_F(AttachDaemon, AnAttachToAnUnknownSessionGetsOneRejectionFrame) {
    Stream stream(socket, attach_line("s_nosuchsession1"));
    // Comparing every byte up to the close shows that there is exactly one frame and nothing
    // before or after it.
    EXPECT_EQ(stream.rest(), bytes_of(proto::Frame::attach_rejected(
                                 proto::AttachRejection::session_not_found())));
    EXPECT_TRUE(stream.ended());
}

TEST_F(AttachDaemon, PreviewsThatCannotBeServedAreClosedWithoutAnAnswer) {
    const std::string id = ready_shell();
    // Two separate reasons for refusal: an unknown session with a valid version, and a live
    // session with version 2.
    for (const std::string& line : {preview_line("s_nosuchsession1"), preview_line(id, 2)}) {
        Stream stream(socket, line);
        EXPECT_EQ(stream.rest(), "") << line;
        EXPECT_TRUE(stream.ended()) << line;
    }
}

TEST_F(AttachDaemon, AWindowSeesTheScreenAndWhatItTypesRuns) {
    const std::string id = ready_shell();
    Stream stream(socket, attach_line(id));
    // The order is part of the check: the screen comes first, then the terminal modes, without any
    // input from the window.
    auto grid = stream.frame();
    ASSERT_TRUE(grid);
    EXPECT_EQ(grid->frame_type, proto::frame_type::grid);
    EXPECT_NE(stream.screen().find("READY="), std::string::npos) << stream.screen();
    auto modes = stream.frame();
    ASSERT_TRUE(modes);
    EXPECT_EQ(modes->frame_type, proto::frame_type::modes);

    const std::size_t seeded = stream.grids();
    // The shell echoes the typed line with the sum unevaluated, so "TYPED-42" can only be the
    // command's output.
    stream.send(input("echo TYPED-$((6 * 7))\r"));
    EXPECT_TRUE(stream.shows("TYPED-42")) << stream.screen();
    EXPECT_GT(stream.grids(), seeded);

    // Pings are answered between the screen's frames.
    stream.send(ping());
    EXPECT_TRUE(stream.frame_of(proto::frame_type::pong));
}

TEST_F(AttachDaemon, ResizesReachTheProgramAtLeastTwoByTwo) {
    const std::string id = ready_shell();
    Stream stream(socket, attach_line(id));
    ASSERT_TRUE(stream.frame_of(proto::frame_type::modes));
    // stty prints rows before columns, so 90 by 30 reads "30 90". Each side is raised to at least
    // 2 on its own: 100 by 1 gives "2 100" and 0 by 40 gives "40 2".
    const struct {
        std::uint16_t cols, rows;
        const char* stty;
    } cases[] = {{90, 30, "30 90"}, {1, 1, "2 2"}, {100, 1, "2 100"}, {0, 40, "40 2"}, {80, 24, "24 80"}};
    int n = 0;
    for (const auto& c : cases) {
        // A fresh file for each case, so an earlier size cannot satisfy a later check.
        const fs::path file = out("size-" + std::to_string(++n));
        stream.send(proto::Frame::resize(c.cols, c.rows));
        stream.send(input("stty size > " + file.string() + "\r"));
        EXPECT_TRUE(file_has(file, c.stty)) << c.cols << "x" << c.rows << ": " << read_file(file);
    }
}

TEST_F(AttachDaemon, AResizeBurstInOneWriteAppliesOnlyItsLastSize) {
    const std::string id = ready_shell();
    Stream stream(socket, attach_line(id));
    ASSERT_TRUE(stream.frame_of(proto::frame_type::modes));
    const fs::path size = out("size");
    // Sets a known starting size, so that the burst below really does end where it began.
    stream.send(proto::Frame::resize(80, 24));
    stream.send(input("stty size > " + size.string() + "\r"));
    ASSERT_TRUE(file_has(size, "24 80")) << read_file(size);

    // Every change of the terminal's size signals the shell; a burst that
    // ends where it started changes nothing when only its last size counts.
    const fs::path log = out("winch");
    stream.send(input("trap 'echo WINCH >> " + log.string() + "' WINCH; echo SET >> " + log.string() + "\r"));
    // The trap has to be in place before the burst, or a signal could go unnoticed and the test
    // would pass for the wrong reason.
    ASSERT_TRUE(file_has(log, "SET"));
    // The three resizes are joined into one send; sent one by one they could be applied one by
    // one, as the end of this test shows.
    stream.send(bytes_of(proto::Frame::resize(50, 10)) + bytes_of(proto::Frame::resize(120, 40)) +
                bytes_of(proto::Frame::resize(80, 24)));
    stream.send(input("stty size >> " + log.string() + "; echo DONE >> " + log.string() + "\r"));
    ASSERT_TRUE(file_has(log, "DONE")) << read_file(log);
    // The exact content matters: a WINCH line between SET and DONE would mean that 50 by 10 or 120
    // by 40 had reached the terminal.
    EXPECT_EQ(read_file(log), "SET\n24 80\nDONE\n");

    // The same sizes one write at a time do reach the shell.
    stream.send(proto::Frame::resize(50, 10));
    stream.send(input("stty size >> " + log.string() + "\r"));
    EXPECT_TRUE(file_has(log, "10 50")) << read_file(log);
    EXPECT_TRUE(file_has(log, "WINCH")) << read_file(log);
}

TEST_F(AttachDaemon, AProgramUsingEnhancedKeysRefusesWindowsThatCannotSendThem) {
    const std::string id = ready_shell();
    const std::string legacy = R"({"attach":)" + quoted(id) + R"(,"enhancedKeyboard":false})";
    // Attached while the program still uses plain keys, so this window is accepted now and has to
    // be closed later.
    Stream before(socket, legacy);
    ASSERT_TRUE(before.frame_of(proto::frame_type::modes));

    // The program asks for enhanced key reports.
    type(id, R"(printf '\033[>1u'; echo PUSHED-$((1 + 1)))");
    ASSERT_TRUE(screen_shows(id, "PUSHED-2")) << screen_text(id);
    EXPECT_TRUE(before.ends(60s));
    {
        Stream refused(socket, legacy);
        EXPECT_EQ(refused.rest(), bytes_of(proto::Frame::attach_rejected(
                                      proto::AttachRejection::keyboard_unsupported())));
    }
    Stream capable(socket, attach_line(id));
    EXPECT_TRUE(capable.frame_of(proto::frame_type::modes));

    // Pops the mode again, after which a window without enhanced keys is welcome once more.
    type(id, R"(printf '\033[<u'; echo POPPED-$((1 + 1)))");
    ASSERT_TRUE(screen_shows(id, "POPPED-2")) << screen_text(id);
    Stream again(socket, legacy);
    EXPECT_TRUE(again.frame_of(proto::frame_type::modes));
}

TEST_F(AttachDaemon, APreviewGetsItsReadyLineAndPongsAndEndsOnInput) {
    const std::string id = ready_shell();
    Stream stream(socket, preview_line(id));
    // Read before any frame, since frame() would feed this text to the codec as if it were frame
    // data.
    auto ready = stream.line();
    ASSERT_TRUE(ready);
    EXPECT_EQ(*ready, R"({"preview":)" + quoted(id) + R"(,"version":1})");
    auto grid = stream.frame();
    ASSERT_TRUE(grid);
    EXPECT_EQ(grid->frame_type, proto::frame_type::grid);
    EXPECT_NE(stream.screen().find("READY="), std::string::npos) << stream.screen();
    auto modes = stream.frame();
    ASSERT_TRUE(modes);
    EXPECT_EQ(modes->frame_type, proto::frame_type::modes);

    stream.send(ping());
    EXPECT_TRUE(stream.frame_of(proto::frame_type::pong));
    // A preview only watches: typing ends it.
    stream.send(input("echo NOT-FROM-A-PREVIEW\r"));
    EXPECT_TRUE(stream.ends());
}

TEST_F(AttachDaemon, TheSeventeenthPreviewIsClosedUntilOneLeaves) {
    const std::string id = ready_shell();
    // Holds the streams open; destroying one would close its connection and free its place.
    std::vector<std::unique_ptr<Stream>> previews;
    for (int i = 0; i < 16; ++i) {
        previews.push_back(std::make_unique<Stream>(socket, preview_line(id)));
        // Waiting for each ready line makes sure that this preview has been accepted before the
        // next one asks.
        ASSERT_TRUE(previews.back()->line()) << "preview " << i + 1;
    }
    {
        Stream extra(socket, preview_line(id));
        EXPECT_EQ(extra.rest(), "");
        EXPECT_TRUE(extra.ended());
    }
    // A window is no preview: it is still served.
    Stream window(socket, attach_line(id));
    EXPECT_TRUE(window.frame_of(proto::frame_type::modes));

    previews.front()->close();
    // The daemon may notice the closed connection a little later, so new previews are tried until
    // one gets its ready line. A refused try gets no line and is closed at the end of its scope.
    EXPECT_TRUE(eventually(
        [&] {
            Stream again(socket, preview_line(id));
            return again.line(10s).has_value();
        },
        60s));
}

TEST_F(AttachDaemon, AnEndedSessionShowsItsFinalScreenAndAnswersPingsUntilItRunsAgain) {
    const std::string id = ready_shell();
    // The sum makes "FINAL-42" appear only as output, and the shell then ends by itself with
    // status 3.
    type(id, "echo FINAL-$((40 + 2)); exit 3");
    ASSERT_TRUE(eventually(
        [&] {
            const auto record = listed(id);
            return record && json::to_text(*member(*record, "status")).find("exited") != std::string::npos;
        },
        60s));
    // The final screen is kept within a pass or two of the watcher.
    ASSERT_TRUE(eventually(
        [&] {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(support / "completed-terminals", ec)) {
                if (e.path().filename().string().starts_with("completed-")) return true;
            }
            return false;
        },
        60s));
    // After a restart nothing runs under the id: the kept screen is all
    // there is.
    run.reset();
    pemu::test::DaemonRun::Options options;
    // The options are new, so the fixture's settings have to be applied to them again.
    configure(options);
    run = std::make_unique<pemu::test::DaemonRun>(daemon_program, home, support, std::move(options));
    ASSERT_TRUE(run->wait_serving()) << run->err();

    Stream stream(socket, attach_line(id));
    auto grid = stream.frame();
    ASSERT_TRUE(grid);
    EXPECT_EQ(grid->frame_type, proto::frame_type::grid);
    EXPECT_NE(stream.screen().find("FINAL-42"), std::string::npos) << stream.screen();
    auto modes = stream.frame();
    ASSERT_TRUE(modes);
    EXPECT_EQ(modes->frame_type, proto::frame_type::modes);
    for (int i = 0; i < 2; ++i) {
        stream.send(ping());
        // Takes the very next frame and does not skip to a pong, so a grid or modes frame sent in
        // between would fail the test.
        auto pong = stream.frame();
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->frame_type, proto::frame_type::pong);
    }
    // Nothing runs to take input: it is ignored and the view stays.
    stream.send(input("ignored\r"));
    // A pong after the input shows that the stream outlived it, unlike the preview below, which
    // input closes.
    stream.send(ping());
    EXPECT_TRUE(stream.frame_of(proto::frame_type::pong));

    // A preview of it gets the ready line first, and leaves on input.
    Stream preview(socket, preview_line(id));
    ASSERT_TRUE(preview.line());
    ASSERT_TRUE(preview.frame_of(proto::frame_type::modes));
    EXPECT_NE(preview.screen().find("FINAL-42"), std::string::npos) << preview.screen();
    preview.send(input("x"));
    EXPECT_TRUE(preview.ends());

    // Running again closes the view; the window comes back to the live
    // screen.
    ok("session.resume", with_session(id));
    // The stream showing the stored screen is not switched over to the new shell; a client has to
    // attach again to see it.
    EXPECT_TRUE(stream.ends(60s));
    ASSERT_FALSE(shell_pid(id, "AGAIN").empty()) << screen_text(id);
    Stream live(socket, attach_line(id));
    EXPECT_TRUE(live.shows("AGAIN=")) << live.screen();
}

}  // namespace
}  // namespace pemu::engine::control::test
