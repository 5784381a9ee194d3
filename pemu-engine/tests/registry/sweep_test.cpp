/*
 * Checks the sweep that deletes leftover files of daemon sessions: logs, recovery folders and
 * holder records whose ids are no longer referenced. The fixture builds real folders and sets
 * modification times back, since name, type, age and id together decide whether an entry goes. The
 * tests tie the counts in the sweep's report to the files they made. Others cover the refusal to
 * sweep at startup, the removal of one session's logs, and the tightening of file modes below the
 * home folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>

#include "pemu/engine/holder/paths.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/engine/registry/session_files.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

constexpr const char* old_id = "s_0000000000a1";
constexpr const char* kept_id = "s_0000000000b2";

// Moves the entry's modification time by `seconds` from now (negative: the past).
void age(const std::string& path, long seconds) {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    // Access and modification time get the same value. lutimes does not follow a symbolic link, so
    // it would set the link's own time.
    timeval times[2] = {{now.tv_sec + seconds, 0}, {now.tv_sec + seconds, 0}};
    ::lutimes(path.c_str(), times);
}

struct SweepTest : ::testing::Test {
    TempDir dir{"pemu-sweep"};
    std::string logs = dir / "logs";
    std::string sessions = dir / "sessions";
    std::string holders = dir / "holders";
    SweepTest() {
        fs::create_directories(logs);
        fs::create_directories(sessions);
        fs::create_directories(holders);
    }
    // Writes five bytes, which the byte count below relies on, and then sets the time back, as
    // writing renews it. 1000 seconds is old enough for the default limits.
    std::string old_file(const std::string& folder, const std::string& name) {
        const std::string path = folder + "/" + name;
        write_file(path, "12345");
        age(path, -1000);
        return path;
    }
};

// The form is s_ and twelve lower-case hex digits. The last case has the right length and fails by
// its characters alone, so path parts such as ../ can't pass as an id.
TEST(DaemonSessionIds, OnlyTheExactForm) {
    const std::pair<const char*, bool> cases[] = {
        {"s_0123456789ab", true},   {"s_0123456789AB", false}, {"s_0123456789a", false},
        {"s_0123456789abc", false}, {"t_0123456789ab", false}, {"s_01234567../a", false},
    };
    for (const auto& [name, ok] : cases) EXPECT_EQ(is_daemon_session_id(name), ok) << name;
}

TEST_F(SweepTest, DeletesOnlyOldUnreferencedDaemonFiles) {
    std::vector<std::string> removed;
    // One file per entry of session_log_suffixes, so the 7 files and 35 bytes expected below
    // change when that list does.
    for (auto suffix : session_log_suffixes) {
        removed.push_back(old_file(logs, old_id + std::string(suffix)));
    }
    const std::vector<std::string> ignored = {
        old_file(logs, "s_0000000000A1.bin"),  // upper-case digits
        old_file(logs, old_id + std::string(".log")),
        old_file(logs, old_id),  // no suffix
        old_file(logs, "notes.txt"),
    };
    const std::string referenced = old_file(logs, kept_id + std::string(".bin"));
    const std::string young = logs + "/s_0000000000c3.bin";
    write_file(young, "x");
    const std::string future = old_file(logs, "s_0000000000d4.bin");
    // A modification time an hour ahead counts as recent and keeps the file.
    age(future, 3600);
    const std::string target = old_file(dir.path().string(), "target");
    // The link's name has the right form and its target is old, yet both must stay: the link is
    // counted as ignored and is not followed.
    const std::string link = logs + "/s_0000000000e5.bin";
    fs::create_symlink(target, link);
    const std::string old_store = sessions + "/" + old_id;
    fs::create_directories(old_store);
    write_file(old_store + "/recovery.json", "{}");
    // Aged after the file was written into it, because adding an entry renews the folder's own
    // time.
    age(old_store, -1000);
    fs::create_directories(sessions + "/" + kept_id);
    age(sessions + "/" + kept_id, -1000);

    const SweepReport report = sweep_orphans(logs, &sessions, {kept_id}, SweepLimits{});
    for (const auto& path : removed) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : ignored) EXPECT_TRUE(fs::exists(path)) << path;
    for (const auto& path : {referenced, young, future, target})
        EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(fs::exists(old_store));
    EXPECT_TRUE(fs::exists(sessions + "/" + kept_id));
    // Seven log files of 5 bytes make the 35; the recovery folder is counted apart, and the file
    // inside it adds nothing here.
    EXPECT_EQ(report.files_removed, 7u);
    EXPECT_EQ(report.bytes_removed, 35u);
    EXPECT_EQ(report.recovery_dirs_removed, 1u);
    // Referenced are the .bin and the recovery folder of kept_id, recent are young and future,
    // ignored are the four listed names and the link.
    EXPECT_EQ(report.kept_referenced, 2u);
    EXPECT_EQ(report.kept_recent, 2u);
    EXPECT_EQ(report.ignored, 5u);
    EXPECT_EQ(report.failed, 0u);
    EXPECT_FALSE(report.truncated);
}

TEST_F(SweepTest, DryRunAndBudget) {
    for (int n = 0; n < 5; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "s_%012x.bin", n);
        old_file(logs, name);
    }
    SweepLimits dry;
    dry.dry_run = true;
    // In a dry run files_removed counts what would go. The null pointer leaves recovery folders
    // out of the sweep.
    const SweepReport counted = sweep_orphans(logs, nullptr, {}, dry);
    EXPECT_EQ(counted.files_removed, 5u);
    EXPECT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), 5);

    SweepLimits small;
    small.max_entries = 3;
    // Five files are still there; with a budget of three entries the sweep stops after three and
    // says so. Directory order is not fixed, so counts are compared and not names.
    const SweepReport cut = sweep_orphans(logs, &sessions, {}, small);
    EXPECT_TRUE(cut.truncated);
    EXPECT_EQ(cut.files_removed, 3u);
    EXPECT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), 2);
}

TEST_F(SweepTest, HolderRecordsAndNamedIds) {
    const std::string socket_dir = safe_directory(holders);
    const std::string stale = old_file(socket_dir, old_id + std::string(".child"));
    const std::string alive = old_file(socket_dir, kept_id + std::string(".child"));
    write_file(socket_dir + "/" + kept_id + ".sock", "");
    write_file(socket_dir + "/manager-v2.sock", "");
    // The .child files have another suffix and manager-v2 is no session id, so kept_id is the one
    // name left.
    EXPECT_EQ(ids_named_in(socket_dir, {".sock", ".pid"}), (std::set<std::string>{kept_id}));

    SweepReport report;
    // Both .child files are old, so the id set alone decides between them. The .sock files do not
    // show up in the counts.
    sweep_holder_records(socket_dir, {kept_id}, SweepLimits{}, report);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(alive));
    EXPECT_EQ(report.files_removed, 1u);
    EXPECT_EQ(report.kept_referenced, 1u);

    // Takes the base folder and finds the socket folder itself, unlike the sweep above, which is
    // given the socket folder.
    ASSERT_TRUE(remove_holder_record(holders, kept_id));
    EXPECT_FALSE(fs::exists(alive));
    EXPECT_TRUE(remove_holder_record(holders, kept_id));  // already gone is fine
}

TEST_F(SweepTest, StartupSweepNeedsALoadedRegistryWithRecords) {
    auto shared = make_registry(dir / "state.json");
    old_file(logs, old_id + std::string(".bin"));
    // With no records every log would look like an orphan, so the sweep refuses; it refuses again
    // below when the second argument is false. The old .bin must outlive both calls to be the one
    // file removed at the end.
    EXPECT_FALSE(startup_sweep(*shared, true, logs, holders, dir / "bindings", SweepLimits{}));
    proto::SessionRecord record;
    record.id = proto::SessionId{kept_id};
    shared->lock()->insert(record);
    EXPECT_FALSE(startup_sweep(*shared, false, logs, holders, dir / "bindings", SweepLimits{}));

    // Bindings and holder sockets keep their ids' files too.
    fs::create_directories(dir / "bindings");
    write_file(dir / "bindings/s_0000000000f6.json", "{}");
    const std::string bound = old_file(logs, "s_0000000000f6.bin");
    const std::string own = old_file(logs, kept_id + std::string(".bin"));
    auto report = startup_sweep(*shared, true, logs, holders, dir / "bindings", SweepLimits{});
    ASSERT_TRUE(report);
    EXPECT_EQ(report->files_removed, 1u);
    EXPECT_TRUE(fs::exists(bound));
    EXPECT_TRUE(fs::exists(own));
}

TEST_F(SweepTest, RemoveLogFilesTriesEveryFile) {
    write_file(logs + "/" + old_id + ".bin", "x");
    write_file(logs + "/" + old_id + ".attention.sqlite", "x");
    EXPECT_TRUE(remove_log_files(logs, old_id));
    EXPECT_FALSE(fs::exists(logs + "/" + old_id + ".bin"));
    EXPECT_FALSE(fs::exists(logs + "/" + old_id + ".attention.sqlite"));
    EXPECT_TRUE(remove_log_files(logs, old_id));  // nothing left is no error

    if (test::running_as_root()) return;
    // A folder in the way of one name fails that one; the others still go.
    fs::create_directories(logs + "/" + old_id + ".screen.plist/inner");
    write_file(logs + "/" + old_id + ".bin", "x");
    write_file(logs + "/" + old_id + ".attention.sqlite-shm", "x");
    // The folder in the way is not empty, so a plain remove of that name fails; the call reports
    // this but still deletes the other files.
    EXPECT_FALSE(remove_log_files(logs, old_id));
    EXPECT_FALSE(fs::exists(logs + "/" + old_id + ".bin"));
    EXPECT_FALSE(fs::exists(logs + "/" + old_id + ".attention.sqlite-shm"));
}

TEST_F(SweepTest, PrivateRootsSpareTheHome) {
    const std::string home = dir / "home";
    fs::create_directories(home);
    {
        // The support root pointing at the home folder itself is never tightened.
        ::setenv("PEMUTAL_APP_SUPPORT", home.c_str(), 1);
        const auto roots = private_roots(home);
        ::unsetenv("PEMUTAL_APP_SUPPORT");
        // A root that is a prefix of home would be home itself or a folder above it.
        for (const auto& root : roots) {
            EXPECT_FALSE(home.starts_with(root)) << root;
        }
    }
    const auto roots = private_roots(home);
    ASSERT_FALSE(roots.empty());
    for (std::size_t i = 0; i < roots.size(); ++i) {
        EXPECT_TRUE(roots[i].starts_with(home + "/")) << roots[i];
        for (std::size_t j = 0; j < roots.size(); ++j) {
            if (i != j) {
                // No root may lie inside another. The added slash keeps a sibling such as /h/ab
                // from looking like a child of /h/a.
                EXPECT_FALSE(roots[i].starts_with(roots[j] + "/")) << roots[i];
            }
        }
    }
    fs::create_directories(roots.front());
    write_file(roots.front() + "/open", "x", 0644);
    ::chmod(home.c_str(), 0755);
    const auto [visited, changed] = tighten_private_roots(home);
    EXPECT_GE(visited, 1u);
    EXPECT_GE(changed, 1u);
    EXPECT_EQ(test::mode_of(roots.front() + "/open"), 0600u);
    EXPECT_EQ(test::mode_of(home), 0755u);
}

}  // namespace
}  // namespace pemu::engine
