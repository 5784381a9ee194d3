// The attach hub over a real headless screen: clients on socket pairs build
// a mirror from the frames they receive, and it must equal the screen.

#include "pemu/engine/attach/attach_hub.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "mirror_reader.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/term/headless/grid_mirror.hpp"
#include "pemu/term/headless/headless_screen.hpp"

namespace attach_hub_test {

using namespace pemu::engine;
using namespace std::chrono_literals;
namespace ss = pemu::platform::stream_socket;
using pemu::platform::UniqueFd;
using pemu::proto::Frame;
using pemu::proto::GridUpdate;
using pemu::term::GridMirror;
using pemu::term::HeadlessScreen;
using pemu::test::eventually;

namespace {

const std::string session_id = "s1";

// One session as the registry will show it: a screen, its grid wake and the
// modes a program set.
class ScreenSessions : public AttachSessions {
  public:
    ScreenSessions() : screen_(HeadlessScreen::new_screen(40, 10)), wake_(std::make_shared<GridWake>()) {}

    void feed(std::string_view bytes) {
        {
            std::lock_guard lock(mutex_);
            screen_.feed(bytes);
        }
        wake_->notify();
    }
    // Output parsed by a thread that has not rung the wake yet.
    void feed_quietly(std::string_view bytes) {
        std::lock_guard lock(mutex_);
        screen_.feed(bytes);
    }
    std::shared_ptr<GridWake> wake() {
        std::lock_guard lock(mutex_);
        return wake_;
    }
    void set(std::function<void(TerminalPublication&)> change) {
        {
            std::lock_guard lock(mutex_);
            change(state_);
        }
        wake_->notify();
    }
    // A relaunch: a new screen behind a new wake.
    void relaunch(std::string_view first_output) {
        auto wake = std::make_shared<GridWake>();
        std::shared_ptr<GridWake> old;
        {
            std::lock_guard lock(mutex_);
            screen_ = HeadlessScreen::new_screen(40, 10);
            screen_.feed(first_output);
            old = std::exchange(wake_, wake);
        }
        // The old session's end rings its wake, as its pump does on exit.
        old->notify();
    }
    GridUpdate snapshot() {
        std::lock_guard lock(mutex_);
        return screen_.full_snapshot();
    }
    AttachmentSeed seed() {
        std::lock_guard lock(mutex_);
        AttachmentSeed s;
        s.update = screen_.full_snapshot();
        s.modes = state_.modes;
        s.keyboard = state_.keyboard;
        s.secret_input = state_.secret_input;
        s.wake = wake_;
        s.wake_generation = wake_->generation();
        s.baseline.content_generation = screen_.content_generation();
        return s;
    }

    std::shared_ptr<GridWake> grid_wake(const std::string& id) override {
        std::lock_guard lock(mutex_);
        return id == session_id ? wake_ : nullptr;
    }
    std::optional<TerminalPublication> terminal_publication(const std::string& id,
                                                            PublicationBaseline& baseline) override {
        std::lock_guard lock(mutex_);
        if (id != session_id) return std::nullopt;
        TerminalPublication p = state_;
        GridUpdate update = screen_.grid_update(baseline == PublicationBaseline{});
        if (update.full || !update.changed_rows.empty()) p.update = std::move(update);
        baseline.content_generation = screen_.content_generation();
        baseline.cols = screen_.cols();
        return p;
    }
    std::optional<AttachmentSeed> preview_seed(const std::string& id) override {
        if (id != session_id) return std::nullopt;
        return seed();
    }
    // Told from the keyboard the publications carry, as a session tells it
    // from its screen: a publication and the answer after it never disagree.
    bool allows_keyboard_controller(const std::string&, bool enhanced) override {
        std::lock_guard lock(mutex_);
        return enhanced || !state_.keyboard || !state_.keyboard->enhancements ||
               state_.keyboard->enhancements->bits == 0;
    }

  private:
    std::mutex mutex_;  // "registry"
    HeadlessScreen screen_;
    std::shared_ptr<GridWake> wake_;
    TerminalPublication state_;
};

// A client: the hub's sink on one end of a socket pair, the other end read
// into a mirror.
class Client : public pemu::engine::testing::MirrorReader {
  public:
    Client(AttachHub& hub, const std::shared_ptr<ScreenSessions>& sessions, SinkOptions options,
           bool reading = true, std::size_t buffer = 0)
        : hub_(hub), options_(options) {
        auto sockets = ss::pair();
        EXPECT_TRUE(sockets);
        peer_ = std::move(sockets->second);
        if (buffer) {
            EXPECT_TRUE(ss::set_send_buffer(sockets->first.get(), buffer));
            EXPECT_TRUE(ss::set_receive_buffer(peer_.get(), buffer));
        }
        queue_ = std::make_shared<SinkQueue>(SinkOutput(std::move(sockets->first), options));
        // The connection thread queues the seed, then registers.
        AttachmentSeed seed = sessions->seed();
        {
            std::lock_guard lock(queue_->mutex);
            auto grid = encoded(*grid_frame(seed.update, grid_variant_for(options.styles, options.history)));
            queue_->output.enqueue(*grid);
        }
        id_ = hub.next_sink_id();
        const std::shared_ptr<GridWake> wake = seed.wake;
        hub.register_sink(sessions, session_id, id_, PublicationOutput(queue_), std::move(seed),
                          options.preview);
        // The pump writes the queued seed at once.
        wake->notify();
        if (reading) start_reading();
    }
    ~Client() {
        stop_reading();
        hub_.deregister(session_id, id_);
    }

    bool matches(const GridUpdate& snapshot) {
        return with_mirror([&](const GridMirror& mirror) {
            if (mirror.cells().size() != std::size_t{snapshot.cols} * snapshot.rows) return false;
            for (const auto& row : snapshot.changed_rows) {
                if (!std::equal(row.cells.begin(), row.cells.end(),
                                mirror.cells().begin() + std::ptrdiff_t{row.row} * snapshot.cols)) {
                    return false;
                }
            }
            return true;
        });
    }
    SinkQueue& queue() { return *queue_; }
    std::uint64_t id() const { return id_; }

  private:
    AttachHub& hub_;
    SinkOptions options_;
    std::shared_ptr<SinkQueue> queue_;
    std::uint64_t id_ = 0;
};

std::size_t attach_threads() {
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.starts_with("pemu-attach-")) ++n;
    }
    return n;
}

std::string counting_output(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += std::to_string(i) + "\r\n";
    return out;
}

TEST(AttachHub, EveryVariantRebuildsTheScreenWhileASilentClientFallsBehind) {
    auto hub = AttachHub::create();
    auto sessions = std::make_shared<ScreenSessions>();
    sessions->feed("\x1b[1;4:3mstyled\x1b[0m \x1b]8;;http://x.test/\x1b\\link\x1b]8;;\x1b\\\r\n");
    Client plain(*hub, sessions, SinkOptions{});
    Client styled(*hub, sessions, SinkOptions{.styles = true});
    Client history(*hub, sessions, SinkOptions{.styles = true, .history = true});
    Client silent(*hub, sessions, SinkOptions{}, false, 4096);
    EXPECT_TRUE(eventually([] { return attach_threads() == 1; }));
    EXPECT_EQ(hub->sink_count(), 4u);

    const std::string output = counting_output(1, 2000);
    for (std::size_t at = 0; at < output.size(); at += 97) {
        sessions->feed(std::string_view(output).substr(at, 97));
    }
    const GridUpdate snapshot = sessions->snapshot();
    for (Client* c : {&plain, &styled, &history}) {
        EXPECT_TRUE(eventually([&] { return c->matches(snapshot); })) << c->error();
        EXPECT_EQ(c->error(), "");
    }
    // Output goes on at the pacing until the silent client falls behind;
    // the others keep up all the while.
    auto lagging = [&] {
        std::lock_guard lock(silent.queue().mutex);
        return silent.queue().output.lag().has_value();
    };
    int line = 2001;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!lagging() && std::chrono::steady_clock::now() < until) {
        sessions->feed(counting_output(line, line));
        ++line;
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(lagging());
    EXPECT_GE(plain.grid_frames(), 64u);
    for (Client* c : {&plain, &styled, &history}) {
        EXPECT_TRUE(eventually([&] { return c->matches(sessions->snapshot()); })) << c->error();
    }
    // It reads at last: it is reseeded with the whole screen, framed intact.
    silent.start_reading();
    EXPECT_TRUE(eventually([&] { return silent.matches(sessions->snapshot()); })) << silent.error();
    EXPECT_EQ(silent.error(), "");
}

TEST(AttachHub, AClientThatStopsReadingInAQuietSessionStallsAndIsReseeded) {
    auto hub = AttachHub::create();
    auto sessions = std::make_shared<ScreenSessions>();
    Client reading(*hub, sessions, SinkOptions{});
    Client silent(*hub, sessions, SinkOptions{}, false, 4096);
    // Fewer publications than the queue holds, more bytes than the socket
    // takes; then the session goes quiet with frames still queued.
    for (int round = 0; round < 30; ++round) {
        std::string screen = "\x1b[H";
        for (int row = 0; row < 10; ++row) {
            screen += std::string(39, static_cast<char>('a' + (round + row) % 26)) + "\r\n";
        }
        sessions->feed(screen.substr(0, screen.size() - 2));
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(eventually([&] { return reading.matches(sessions->snapshot()); }));
    // Nothing changes any more, yet the stall is noticed.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(silent.queue().mutex);
        const auto& lag = silent.queue().output.lag();
        return lag && lag->reason == LagReason::stalled;
    }));
    silent.start_reading();
    EXPECT_TRUE(eventually([&] { return silent.matches(sessions->snapshot()); })) << silent.error();
    EXPECT_EQ(silent.error(), "");
}

TEST(AttachHub, TheLastDetachEndsThePump) {
    auto hub = AttachHub::create();
    auto sessions = std::make_shared<ScreenSessions>();
    {
        Client window(*hub, sessions, SinkOptions{.styles = true});
        Client preview(*hub, sessions, SinkOptions{.preview = true}, true);
        EXPECT_TRUE(hub->has_sinks(session_id));
        EXPECT_EQ(hub->sink_count(), 1u);
        EXPECT_TRUE(eventually([] { return attach_threads() == 1; }));
        sessions->feed("hello\r\n");
        EXPECT_TRUE(eventually([&] { return window.matches(sessions->snapshot()); }));
        EXPECT_GT(window.id(), 0u);
        EXPECT_NE(window.id(), preview.id());
    }
    EXPECT_FALSE(hub->has_sinks(session_id));
    EXPECT_EQ(hub->sink_count(), 0u);
    EXPECT_TRUE(eventually([&] { return attach_threads() == 0 && !hub->pumped(session_id); }));

    // The next window starts a fresh pump.
    Client again(*hub, sessions, SinkOptions{});
    sessions->feed("again\r\n");
    EXPECT_TRUE(eventually([&] { return again.matches(sessions->snapshot()); }));
    EXPECT_TRUE(eventually([] { return attach_threads() == 1; }));
}

TEST(AttachHub, ALegacyKeyboardClientIsClosedWhenTheProgramTurnsOnEnhancedKeys) {
    auto hub = AttachHub::create();
    auto sessions = std::make_shared<ScreenSessions>();
    Client legacy(*hub, sessions, SinkOptions{.styles = true});
    Client enhanced(*hub, sessions, SinkOptions{.enhanced_keyboard = true, .styles = true});
    Client preview(*hub, sessions, SinkOptions{.preview = true});
    sessions->feed("before\r\n");
    EXPECT_TRUE(eventually([&] { return legacy.matches(sessions->snapshot()); }));

    sessions->set([](TerminalPublication& p) {
        p.keyboard = pemu::proto::KeyboardState{pemu::proto::KeyboardEnhancements{1}, false, false};
    });
    EXPECT_TRUE(eventually([&] { return legacy.ended(); }));
    sessions->feed("after\r\n");
    EXPECT_TRUE(eventually([&] { return preview.matches(sessions->snapshot()); }));
    EXPECT_TRUE(eventually([&] { return enhanced.matches(sessions->snapshot()); }));
    EXPECT_FALSE(preview.ended());
    // The capable client's modes frame carries the flags, the preview's not.
    EXPECT_TRUE(eventually([&] {
        auto m = enhanced.modes_frames();
        return !m.empty() && m.back().payload.size() == 4 && m.back().payload[1] == 2 &&
               m.back().payload[3] == 1;
    }));
    auto pm = preview.modes_frames();
    ASSERT_FALSE(pm.empty());
    ASSERT_EQ(pm.back().payload.size(), 3u);
    EXPECT_EQ(pm.back().payload[1], 1u);
}

TEST(AttachHub, SecretInputRidesInBitSixOfTheModesFrame) {
    auto hub = AttachHub::create();
    auto sessions = std::make_shared<ScreenSessions>();
    Client window(*hub, sessions, SinkOptions{.styles = true});
    sessions->set([](TerminalPublication& p) { p.secret_input = true; });
    EXPECT_TRUE(eventually([&] {
        auto m = window.modes_frames();
        return !m.empty() && (m.back().payload[0] & 0x40) != 0;
    }));
    sessions->set([](TerminalPublication& p) { p.secret_input = false; });
    EXPECT_TRUE(eventually([&] {
        auto m = window.modes_frames();
        return m.size() >= 2 && (m.back().payload[0] & 0x40) == 0;
    }));
}

TEST(AttachHub, ARelaunchedSessionIsRepublishedWhole) {
    auto hub = AttachHub::create();
    auto sessions = std::make_shared<ScreenSessions>();
    Client window(*hub, sessions, SinkOptions{.styles = true, .history = true});
    sessions->feed("first life\r\n");
    EXPECT_TRUE(eventually([&] { return window.matches(sessions->snapshot()); }));
    sessions->relaunch("second life\r\n");
    EXPECT_TRUE(eventually([&] { return window.matches(sessions->snapshot()); }));
    EXPECT_EQ(window.error(), "");
}

// The session's own answers, as its parsing thread hands them over.
class OwnSource final : public PublicationSource {
  public:
    explicit OwnSource(ScreenSessions& sessions) : sessions_(sessions) {}
    std::optional<TerminalPublication> publication(PublicationBaseline& baseline) override {
        return sessions_.terminal_publication(session_id, baseline);
    }
    bool allows_plain_keyboard_controller() override {
        return sessions_.allows_keyboard_controller(session_id, false);
    }

  private:
    ScreenSessions& sessions_;
};

// A keystroke's echo reaches the clients from the thread that parsed it,
// with no ring of the wake (the pump would sleep through its idle wait);
// the wake of a session that was relaunched, or of one whose pump ended,
// publishes nothing.
TEST(AttachHub, AKeystrokesEchoIsPublishedByTheParsingThread) {
    auto hub = AttachHub::create();
    auto sessions = std::make_shared<ScreenSessions>();
    Client window(*hub, sessions, SinkOptions{.styles = true});
    Client preview(*hub, sessions, SinkOptions{.preview = true});
    sessions->feed("$ ");
    ASSERT_TRUE(eventually([&] { return window.matches(sessions->snapshot()); }));

    OwnSource source(*sessions);
    const std::shared_ptr<GridWake> first = sessions->wake();
    const std::uint64_t generation = first->generation();
    sessions->feed_quietly("x");
    // False only while the pump's own pass is still running.
    EXPECT_TRUE(eventually([&] { return first->publish_echo(source); }));
    EXPECT_TRUE(eventually([&] { return window.matches(sessions->snapshot()); }));
    EXPECT_TRUE(eventually([&] { return preview.matches(sessions->snapshot()); }));
    EXPECT_EQ(first->generation(), generation);
    // Nothing new: nothing published.
    EXPECT_FALSE(first->publish_echo(source));

    sessions->relaunch("second life\r\n");
    EXPECT_TRUE(eventually([&] { return window.matches(sessions->snapshot()); }));
    sessions->feed_quietly("y");
    EXPECT_FALSE(first->publish_echo(source));
    EXPECT_TRUE(eventually([&] { return sessions->wake()->publish_echo(source); }));
    EXPECT_TRUE(eventually([&] { return window.matches(sessions->snapshot()); }));
    EXPECT_EQ(window.error(), "");
}

TEST(AttachHub, AnEndedPumpTakesNoEcho) {
    auto hub = AttachHub::create();
    auto sessions = std::make_shared<ScreenSessions>();
    OwnSource source(*sessions);
    {
        Client window(*hub, sessions, SinkOptions{});
        ASSERT_TRUE(eventually([] { return attach_threads() == 1; }));
    }
    ASSERT_TRUE(eventually([&] { return attach_threads() == 0 && !hub->pumped(session_id); }));
    sessions->feed_quietly("x");
    EXPECT_FALSE(sessions->wake()->publish_echo(source));
}

// The engine's exit stops a pump whose clients are still attached, both
// while it waits for the next change of a quiet screen (up to its idle wait
// otherwise) and while it waits for a client that takes nothing.
TEST(AttachHub, TheThreadSetsStopEndsAPumpWhoseClientsStayAttached) {
    struct Case {
        const char* what;
        bool reading;
    };
    for (const Case& c :
         {Case{"a quiet screen", true}, Case{"a client that reads nothing", false}}) {
        SCOPED_TRACE(c.what);
        auto threads = pemu::engine::control::ThreadSet::make();
        auto hub = AttachHub::create(threads);
        auto sessions = std::make_shared<ScreenSessions>();
        Client window(*hub, sessions, SinkOptions{}, c.reading, 4096);
        ASSERT_TRUE(eventually([] { return attach_threads() == 1; }));
        if (!c.reading) {
            // Output at the pacing until the client has fallen behind.
            auto lagging = [&] {
                std::lock_guard lock(window.queue().mutex);
                return window.queue().output.lag().has_value();
            };
            const auto until = std::chrono::steady_clock::now() + 10s;
            for (int line = 1; !lagging() && std::chrono::steady_clock::now() < until; ++line) {
                sessions->feed(counting_output(line, line));
                std::this_thread::sleep_for(1ms);
            }
            ASSERT_TRUE(lagging());
        } else {
            // Let the pump settle into its wait for the next change.
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(threads->stop_and_join(5s), 0u);
        EXPECT_TRUE(hub->has_sinks(session_id));
        EXPECT_TRUE(eventually([] { return attach_threads() == 0; }));
    }
}

}  // namespace

}  // namespace attach_hub_test
