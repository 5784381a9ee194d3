// Windows and previews of a real bash session: clients on socket pairs
// rebuild the screen from the frames the hub sends, and it must equal the
// session screen's own snapshot.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "attach_client.hpp"
#include "live_session.hpp"

namespace pemu::engine {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::TempDir;
using testing::AttachClient;
using testing::LiveTable;
using testing::shows;

// Counts the attach threads of the test process itself, since the hub runs inside it. A thread
// that ends before its name is read leaves `name` empty and is not counted.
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

// The temporary lock lives to the end of the full expression, so the snapshot is taken under it,
// while the caller compares its own copy with the lock released.
proto::GridUpdate snapshot_of(const Session& session) {
    return session.shared()->screen.lock()->full_snapshot();
}

class SessionAttach : public ::testing::Test {
  protected:
    void SetUp() override {
        // The shell must show its prompt before a test types, so the tests start from a known
        // screen.
        spec_ = testing::bash_spec(folder_);
        session_ = table_.spawn(spec_);
        ASSERT_TRUE(session_);
        ASSERT_TRUE(shows(*session_, "$"));
    }
    void TearDown() override {
        // Every window is gone; the pump must end before the table it asks.
        EXPECT_TRUE(eventually([&] { return !hub_->pumped(spec_.session_id); }));
        table_.remove(spec_.session_id);
    }

    // A failed assertion leaves only this function. The test is marked as failed but carries on
    // with its next line.
    void type(std::string_view text) { ASSERT_TRUE(session_->write_input(text)); }
    // Whether every client's mirror equals the session screen (the screen
    // is read anew each time, so a late echo is waited for too).
    bool mirrors_match(std::initializer_list<AttachClient*> clients) {
        return eventually([&] {
            // One snapshot serves all clients of a pass, so they have to agree with the same state
            // of the screen. A mismatch leads to a new pass with a new snapshot.
            const proto::GridUpdate snapshot = snapshot_of(*session_);
            for (AttachClient* c : clients) {
                if (!c->matches(snapshot)) return false;
            }
            return true;
        }, 20s);
    }

    // Members are destroyed in reverse order: the hub's reference goes before the table it looks
    // sessions up in, and the folder with the logs goes last.
    TempDir folder_;
    LiveTable table_;
    SessionSpec spec_;
    std::shared_ptr<Session> session_;
    std::shared_ptr<AttachHub> hub_ = AttachHub::create();
};

TEST_F(SessionAttach, EveryVariantRebuildsTheScreenWhileASilentClientFallsBehind) {
    AttachClient plain(*hub_, table_, spec_.session_id, SinkOptions{});
    AttachClient styled(*hub_, table_, spec_.session_id, SinkOptions{.styles = true});
    AttachClient history(*hub_, table_, spec_.session_id,
                         SinkOptions{.styles = true, .history = true});
    // This client leaves its socket unread until `start_reading` is called further down, which is
    // what makes it fall behind.
    AttachClient silent(*hub_, table_, spec_.session_id, SinkOptions{}, false, 4096);
    // Four clients share one thread, as the pump belongs to the session and not to a window.
    EXPECT_TRUE(eventually([] { return attach_threads() == 1; }));
    EXPECT_EQ(hub_->sink_count(), 4u);

    // The doubled backslash leaves the escape to the shell's printf, so the command bash echoes is
    // plain text and only its output is coloured.
    type("printf '\\033[1;31mred\\033[0m\\n'; seq 1 2000\r");
    // The echoed command ends in 2000 as well, but only the finished output has the prompt on the
    // row below it.
    ASSERT_TRUE(shows(*session_, "2000\n$"));
    EXPECT_TRUE(mirrors_match({&plain, &styled, &history}))
        << plain.error() << styled.error() << history.error();
    for (AttachClient* c : {&plain, &styled, &history}) EXPECT_EQ(c->error(), "");

    // More output until the silent client has fallen behind; the others
    // keep up all the while.
    auto lagging = [&] {
        // The pump works on this queue at the same time, so the lag is read under the queue's own
        // mutex.
        std::lock_guard lock(silent.queue().mutex);
        return silent.queue().output.lag().has_value();
    };
    for (int round = 0; round < 20 && !lagging(); ++round) {
        type("seq 1 3000\r");
        ASSERT_TRUE(shows(*session_, "3000\n$"));
        // The old 3000 has to leave the screen first, or the wait in the next round would be met
        // by the output of this one.
        type("clear\r");
        ASSERT_TRUE(eventually([&] { return !shows(*session_, "3000", 50ms); }, 20s));
    }
    ASSERT_TRUE(lagging());
    EXPECT_TRUE(mirrors_match({&plain, &styled, &history}));

    // It reads at last: it is reseeded with the whole screen, framed intact.
    silent.start_reading();
    type("echo after-the-lag\r");
    ASSERT_TRUE(shows(*session_, "after-the-lag\n$"));
    EXPECT_TRUE(mirrors_match({&silent, &plain}));
    EXPECT_EQ(silent.error(), "");
    EXPECT_FALSE(silent.ended());
}

TEST_F(SessionAttach, TheLastDetachEndsThePumpAndTheNextWindowStartsAnother) {
    {
        AttachClient window(*hub_, table_, spec_.session_id, SinkOptions{.styles = true});
        AttachClient second(*hub_, table_, spec_.session_id, SinkOptions{});
        AttachClient preview(*hub_, table_, spec_.session_id, SinkOptions{.preview = true});
        EXPECT_TRUE(eventually([] { return attach_threads() == 1; }));
        EXPECT_TRUE(hub_->has_sinks(spec_.session_id));
        // Three clients are attached, but the preview is not counted as a sink.
        EXPECT_EQ(hub_->sink_count(), 2u);
        type("echo two-windows\r");
        ASSERT_TRUE(shows(*session_, "two-windows\n$"));
        EXPECT_TRUE(mirrors_match({&window, &second, &preview}));
    }
    EXPECT_FALSE(hub_->has_sinks(spec_.session_id));
    EXPECT_EQ(hub_->sink_count(), 0u);
    // The sinks are gone as soon as the clients are destroyed, so they are checked at once above.
    // The pump thread ends in its own time and has to be waited for.
    EXPECT_TRUE(eventually([&] { return attach_threads() == 0 && !hub_->pumped(spec_.session_id); }));

    AttachClient again(*hub_, table_, spec_.session_id, SinkOptions{});
    EXPECT_TRUE(eventually([] { return attach_threads() == 1; }));
    type("echo once-more\r");
    ASSERT_TRUE(shows(*session_, "once-more\n$"));
    EXPECT_TRUE(mirrors_match({&again}));
}

TEST_F(SessionAttach, ALegacyKeyboardWindowIsClosedWhenTheProgramTurnsOnKittyFlags) {
    AttachClient legacy(*hub_, table_, spec_.session_id, SinkOptions{.styles = true});
    AttachClient enhanced(*hub_, table_, spec_.session_id,
                          SinkOptions{.enhanced_keyboard = true, .styles = true});
    AttachClient preview(*hub_, table_, spec_.session_id, SinkOptions{.preview = true});
    type("echo legacy-ok\r");
    ASSERT_TRUE(shows(*session_, "legacy-ok\n$"));
    EXPECT_TRUE(mirrors_match({&legacy, &enhanced, &preview}));
    EXPECT_FALSE(legacy.ended());

    // In the kitty keyboard protocol this sequence pushes a new set of flags, here the value 1.
    type("printf '\\033[>1u'; echo flags-on\r");
    ASSERT_TRUE(shows(*session_, "flags-on\n$"));
    EXPECT_TRUE(eventually([&] { return legacy.ended(); }, 20s));
    EXPECT_FALSE(session_->allows_keyboard_controller(false));

    type("echo still-watched\r");
    ASSERT_TRUE(shows(*session_, "still-watched\n$"));
    EXPECT_TRUE(mirrors_match({&preview, &enhanced}));
    EXPECT_FALSE(preview.ended());
    EXPECT_FALSE(enhanced.ended());
    // The capable window hears of the flags, the preview only that the
    // keyboard protocol is known.
    EXPECT_TRUE(eventually([&] {
        // The fourth byte is the flags value 1 that printf pushed. The preview's last frame stops
        // at three bytes.
        auto m = enhanced.modes_frames();
        return !m.empty() && m.back().payload.size() == 4 && m.back().payload[1] == 2 &&
               m.back().payload[3] == 1;
    }));
    auto pm = preview.modes_frames();
    ASSERT_FALSE(pm.empty());
    EXPECT_EQ(pm.back().payload.size(), 3u);
}

TEST_F(SessionAttach, SecretInputSetsBitSixOfTheModesFrameUntilEnter) {
    AttachClient window(*hub_, table_, spec_.session_id, SinkOptions{.styles = true});
    auto bit_six = [&] {
        // Without a frame yet the answer is false, so the payload is not touched. 0x40 is 1
        // shifted left by six.
        auto m = window.modes_frames();
        return !m.empty() && (m.back().payload[0] & 0x40) != 0;
    };
    EXPECT_FALSE(bit_six());
    type("read -s -p 'pw: ' x; echo; echo got-${#x}\r");
    ASSERT_TRUE(shows(*session_, "pw: "));
    // The echoed command already contains `pw: `, so it is this wait that holds the secret back
    // until `read` has turned echo off.
    EXPECT_TRUE(eventually(bit_six, 20s));
    type("hunter2\r");
    // The secret has seven characters, so `got-7` shows that `read` received all of it.
    ASSERT_TRUE(shows(*session_, "got-7\n$"));
    EXPECT_TRUE(eventually([&] { return !bit_six(); }, 20s));
    // One frame at least set the bit and another cleared it.
    EXPECT_GE(window.modes_frames().size(), 2u);
}

TEST_F(SessionAttach, ARelaunchUnderTheSameIdIsRepublishedWhole) {
    AttachClient window(*hub_, table_, spec_.session_id, SinkOptions{.styles = true, .history = true});
    type("echo first-life\r");
    ASSERT_TRUE(shows(*session_, "first-life\n$"));
    ASSERT_TRUE(mirrors_match({&window}));

    // A new live session under the same id, with its own screen and wake;
    // the old one ends.
    auto old = table_.remove(spec_.session_id);
    SessionSpec again = spec_;
    // Only the log folder differs, so the two lives do not write their logs to the same place.
    again.log_folder = folder_ / "logs-2";
    auto made = Session::spawn(again, std::make_shared<const detect::ManifestEngine>());
    ASSERT_TRUE(made);
    session_ = std::make_shared<Session>(std::move(*made));
    table_.put(spec_.session_id, session_);
    // The pump may be asleep on the old session's wake, which output of the new one does not
    // touch. Waking it after `put` lets its next lookup find the new session.
    old->shared()->grid_wake->notify();
    // `session_` already points to the new session, so this gives up the test's last reference to
    // the old one.
    old.reset();
    ASSERT_TRUE(shows(*session_, "$"));
    type("echo second-life\r");
    ASSERT_TRUE(shows(*session_, "second-life\n$"));
    EXPECT_TRUE(mirrors_match({&window}));
    EXPECT_EQ(window.error(), "");
    // An empty mirror would pass this loop, but the match above has already required the new
    // screen.
    for (const auto& line : window.lines()) EXPECT_EQ(line.find("first-life"), std::string::npos);
}

}  // namespace
}  // namespace pemu::engine
