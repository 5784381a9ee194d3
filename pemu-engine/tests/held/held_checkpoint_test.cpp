// Screen checkpoints of the held pump (written only when something a
// restored screen would show changed) and the output-log watcher.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pemu/engine/held/held_checkpoint.hpp"
#include "pemu/engine/held/log_watcher.hpp"
#include "pemu/engine/session/pump_sync.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

SharedHandle screen_only_session(const test::TempDir& dir, const detect::ManifestEngine& manifests) {
    SessionSpec spec;
    spec.session_id = "s_00000000c0c0";
    spec.agent_id = "shell";
    spec.cols = 40;
    spec.rows = 5;
    spec.log_folder = dir.path().string();
    auto log = OutputLog::reader_before_launch(spec.log_folder, spec.session_id);
    // The ASSERT macros return without a value and cannot be used in a function that returns a
    // handle, so a log that fails to open ends the program.
    if (!log) std::abort();
    return new_shared(spec, std::move(*log), manifests, true);
}

// Members are built in this order and destroyed in reverse: `shared` is made from `dir` and
// `manifests` and goes before them, and the folder is removed last.
struct CheckpointWorld : ::testing::Test {
    test::TempDir dir{"pemu-ckpt"};
    detect::ManifestEngine manifests;
    SharedHandle shared = screen_only_session(dir, manifests);
    std::string path = dir / "s_00000000c0c0.screen.plist";
    // The key of the last checkpoint written, carried from one persist call to the next; empty
    // until a write succeeds.
    std::optional<CheckpointKey> last;

    void feed(std::string_view bytes) { shared->screen.lock()->feed(bytes); }
    // True means a file was written; false covers both an unchanged key and a failed write.
    bool persist(std::uint64_t offset, std::string_view marker = "") {
        return persist_checkpoint(*shared, path, offset, marker, last);
    }
};

TEST_F(CheckpointWorld, AnUnchangedScreenIsWrittenOnceAndEachKeyFieldForcesAWrite) {
    feed("hello\r\nworld");
    EXPECT_TRUE(persist(12));
    EXPECT_FALSE(persist(12));
    // The offset alone moved: bytes that left the screen as it was.
    EXPECT_TRUE(persist(13));
    // The marker buffer changed length.
    EXPECT_TRUE(persist(13, "\x1b]777"));
    // The content changed.
    feed("!");
    EXPECT_TRUE(persist(13, "\x1b]777"));
    EXPECT_FALSE(persist(13, "\x1b]777"));
    // The file must hold the values of the latest write, offset 13 and the partial marker, and not
    // those of the first.
    const auto loaded = ScreenCheckpoint::load(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->log_offset, 13U);
    EXPECT_EQ(loaded->marker_buffer, "\x1b]777");
}

TEST_F(CheckpointWorld, AFailedWriteIsTriedAgainOnTheNextCall) {
    feed("text");
    // The parent folder does not exist, so the write fails.
    path = (dir.path() / "not-yet" / "s.screen.plist").string();
    EXPECT_FALSE(persist(4));
    // Had the failed attempt stored its key, the identical call below would be skipped as
    // unchanged and the checkpoint would never reach the disk.
    EXPECT_FALSE(last);
    fs::create_directory(dir / "not-yet");
    EXPECT_TRUE(persist(4));
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(CheckpointWorld, AnUntrackedKeyboardRecordsStateUnknownAndNoSnapshot) {
    feed("\x1b[>1u");  // the program pushes enhanced keyboard flags
    shared->keyboard_tracked = false;
    auto untracked = capture_checkpoint_with(*shared, 5, "", false);
    EXPECT_EQ(untracked.checkpoint.keyboard_enhancements, KeyboardEnhancements::unknown);
    EXPECT_FALSE(untracked.checkpoint.keyboard_snapshot);
    shared->keyboard_tracked = true;
    auto tracked = capture_checkpoint_with(*shared, 5, "", false);
    // Screen, offset and marker are the same in both captures. The key must still differ, or a
    // change in tracking alone would not cause a new checkpoint.
    EXPECT_NE(tracked.key, untracked.key);
}

// ---------------------------------------------------------------------------
// The log watcher.

void append(const std::string& path, std::string_view bytes) {
    // Creates the file if it is missing. The stream closes on return, so the bytes are in the file
    // before the caller goes on.
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << bytes;
}

TEST(HeldLogWatcher, ReplacedLogIsFollowedAndWritesCoalesce) {
    const test::TempDir dir{"pemu-watch"};
    const std::string path = dir / "s.bin";
    append(path, "a");
    auto watcher = LogWatcher::create(path);
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(watcher->armed());

    // Several writes between two drains: one drain takes them all.
    append(path, "b");
    append(path, "c");
    auto events = watcher->queue().wait(5s);
    ASSERT_TRUE(events);
    EXPECT_TRUE(events->file_changed);
    // False here because the path still names the same file; after a replacement the same call
    // reports true.
    EXPECT_FALSE(watcher->drain_events());
    // A wait that times out still yields a value, with no event set in it.
    auto none = watcher->queue().wait(0ms);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->any());

    // Deleted and created anew (a writer keeping the old file open too).
    std::ofstream old_writer(path, std::ios::app);
    fs::remove(path);
    append(path, "new");
    ASSERT_TRUE(test::eventually([&] { return watcher->drain_events(); }, 5s));
    EXPECT_TRUE(watcher->armed());
    // This write goes to the new file only, so an event for it shows that the watch has moved
    // there.
    append(path, "more");
    events = watcher->queue().wait(5s);
    ASSERT_TRUE(events);
    EXPECT_TRUE(events->file_changed);

    // Renamed away.
    fs::rename(path, dir / "s.old");
    append(path, "again");
    EXPECT_TRUE(test::eventually([&] { return watcher->drain_events(); }, 5s));
}

TEST(HeldLogWatcher, ThePumpWakeRingsTheQueueAndAMissingLogIsWatchedLater) {
    const test::TempDir dir{"pemu-watch"};
    const std::string path = dir / "later.bin";
    auto watcher = LogWatcher::create(path);
    ASSERT_TRUE(watcher);
    EXPECT_FALSE(watcher->armed());
    PumpWake wake;
    // The wake rings through the watcher's descriptor, so one wait on the queue covers both wakes
    // and log changes.
    wake.set(watcher->user_wake_fd());
    wake.ring();
    auto events = watcher->queue().wait(5s);
    ASSERT_TRUE(events);
    EXPECT_TRUE(events->woken);
    append(path, "x");
    // The file exists only now. Arming comes before the next append so that this write is seen.
    watcher->arm();
    EXPECT_TRUE(watcher->armed());
    append(path, "y");
    events = watcher->queue().wait(5s);
    ASSERT_TRUE(events);
    EXPECT_TRUE(events->file_changed);
}

}  // namespace
}  // namespace pemu::engine
