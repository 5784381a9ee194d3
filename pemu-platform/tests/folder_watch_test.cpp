/*
 * Drives a folder watcher over real temporary folders and checks which paths its callback is told
 * about. Each test binds the callback to a local collector, registers roots, changes files on disk
 * and polls the collector until the awaited path turns up. That a path is missing is checked only
 * after a marker file written later has been seen, because a notice may come at any moment. The
 * collector is declared before the watcher, so it is destroyed after it and the callback's pointer
 * stays valid for the watcher's whole life.
 */
#include "pemu/platform/folder_watch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::platform {
namespace {

// Collects every path the watcher names.
struct Seen {
    // Held while the callback adds paths and while has() and clear() run, so the test can poll as
    // notices come in.
    std::mutex mutex;
    std::set<std::string> paths;
    int rescans = 0;
    int errors = 0;

    // The lambda captures this, so the Seen must neither move nor die while a watcher holds the
    // callback. A failed result raises errors and adds no path.
    FolderWatcher::Callback callback() {
        return [this](Result<FolderEvent> event) {
            std::lock_guard lock(mutex);
            if (!event) {
                ++errors;
                return;
            }
            paths.insert(event->paths.begin(), event->paths.end());
            if (event->rescan) ++rescans;
        };
    }
    bool has(const std::string& path) {
        std::lock_guard lock(mutex);
        return paths.contains(path);
    }
    void clear() {
        std::lock_guard lock(mutex);
        paths.clear();
    }
};

TEST(FolderWatch, NoticesNewFilesAtTheTopAndBelowWhenRecursive) {
    test::TempDir flat{"pemu-watch-flat"};
    test::TempDir deep{"pemu-watch-deep"};
    // Both subfolders exist before the watches start: "old" covers folders found at registration,
    // while "new", made further down, covers folders that appear later.
    std::filesystem::create_directories(flat.path() / "sub");
    std::filesystem::create_directories(deep.path() / "old");
    Seen seen;
    auto watcher = FolderWatcher::create(seen.callback(), "pemu-test-watch");
    ASSERT_TRUE(watcher) << watcher.error().message;
    ASSERT_TRUE((*watcher)->watch(flat.path().string(), false));
    ASSERT_TRUE((*watcher)->watch(deep.path().string(), true));

    std::ofstream(flat / "a.pdf") << "x";
    std::ofstream(deep / "old/b.pdf") << "x";
    std::filesystem::create_directories(deep.path() / "new");
    EXPECT_TRUE(test::eventually([&] { return seen.has(flat / "a.pdf"); }));
    EXPECT_TRUE(test::eventually([&] { return seen.has(deep / "old/b.pdf"); }));
    // A folder made after the watch began is watched too.
    ASSERT_TRUE(test::eventually([&] { return seen.has(deep / "new"); }));
    std::ofstream(deep / "new/c.pdf") << "x";
    EXPECT_TRUE(test::eventually([&] { return seen.has(deep / "new/c.pdf"); }));

    // The flat watch does not see below its top; a marker file written after
    // the nested one proves the notices have been read in order.
    std::ofstream(flat / "sub/hidden.pdf") << "x";
    std::ofstream(flat / "marker") << "x";
    ASSERT_TRUE(test::eventually([&] { return seen.has(flat / "marker"); }));
    EXPECT_FALSE(seen.has(flat / "sub/hidden.pdf"));

    ASSERT_TRUE((*watcher)->unwatch(deep.path().string()));
    // The first unwatch removed the root, so a second one has nothing to remove and must report
    // failure.
    EXPECT_FALSE((*watcher)->unwatch(deep.path().string()));
    seen.clear();
    std::ofstream(deep / "old/after.pdf") << "x";
    std::ofstream(flat / "marker2") << "x";
    ASSERT_TRUE(test::eventually([&] { return seen.has(flat / "marker2"); }));
    EXPECT_FALSE(seen.has(deep / "old/after.pdf"));
    EXPECT_EQ(seen.errors, 0);
}

TEST(FolderWatch, NestedRootsKeepTheirWatchesApart) {
    test::TempDir dir{"pemu-watch-nested"};
    std::filesystem::create_directories(dir.path() / "inner");
    Seen seen;
    auto watcher = FolderWatcher::create(seen.callback(), "pemu-test-watch");
    ASSERT_TRUE(watcher);
    // The inner root is registered first, then a recursive outer root that reaches the same
    // folder, so "inner" is wanted by two roots when the outer one is dropped.
    ASSERT_TRUE((*watcher)->watch(dir / "inner", false));
    ASSERT_TRUE((*watcher)->watch(dir.path().string(), true));
    // The outer root goes; the inner one shares the folder's watch and stays.
    ASSERT_TRUE((*watcher)->unwatch(dir.path().string()));
    std::ofstream(dir / "inner/still.pdf") << "x";
    EXPECT_TRUE(test::eventually([&] { return seen.has(dir / "inner/still.pdf"); }));
}

TEST(FolderWatch, RefusesWhatCannotBeWatched) {
    test::TempDir dir{"pemu-watch-bad"};
    test::write_file(dir.path() / "file", "x");
    Seen seen;
    auto watcher = FolderWatcher::create(seen.callback(), "pemu-test-watch");
    ASSERT_TRUE(watcher);
    EXPECT_FALSE((*watcher)->watch(dir / "missing", false));
    EXPECT_FALSE((*watcher)->watch(dir / "file", false));  // not a folder
    ASSERT_TRUE((*watcher)->watch(dir.path().string(), false));
    // Asking for the recursive form does not make it a different root: the path is already
    // registered, so the call fails.
    EXPECT_FALSE((*watcher)->watch(dir.path().string(), true));  // once per folder
}

}  // namespace
}  // namespace pemu::platform
