/*
 * Drives the session registry against a real state.json in a temporary folder: tests insert or
 * load records, change them, and compare the view in memory with the bytes on disk. Most cases
 * share a fixture that owns the folder tree and can make writes fail on demand, which is how
 * rollback and the "write still owed" flag are checked. Many call the registry directly, while the
 * flusher cases go through a shared, lockable one and a background thread that writes on its
 * behalf. The closing cases feed hand-built manifests to the folding functions for resumability
 * and ports, then check that a registry hands out and writes folded records.
 */
#include "pemu/engine/registry/registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "pemu/engine/registry/session_files.hpp"
#include "pemu/json/json.hpp"
#include "pemu/proto/files/recovery.hpp"
#include "pemu/record/record.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/file_size_limit.hpp"
#include "pemu/test/other_user.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine {
namespace {

namespace fs = std::filesystem;
using test::file_bytes;
using test::TempDir;
using test::write_file;

// The number is padded to twelve hex digits, so ids sort as text in the same order as their
// numbers. For example id_of(11) is "s_00000000000b", which comes after id_of(10),
// "s_00000000000a".
std::string id_of(int n) {
    char text[32];
    std::snprintf(text, sizeof text, "s_%012x", n);
    return text;
}

// Gives a local, running session. The dates are small fixed values, so a test can tell at once
// whether a call stamped a new time, and the title is built from the id so that a record can be
// recognised after a reload.
proto::SessionRecord make_record(const std::string& id, const std::string& cwd,
                                 std::string kind = "claude") {
    proto::SessionRecord record;
    record.id = proto::SessionId{id};
    record.kind.id = std::move(kind);
    record.cwd = cwd;
    record.title = "t " + id;
    record.status = proto::SessionStatus::working();
    record.created_at = proto::DateMillis(1000);
    record.updated_at = proto::DateMillis(2000);
    return record;
}

// The string under `key`, empty when there is none.
std::string text_of(const json::Value& value, std::string_view key) {
    const json::Value* member = value.find(key);
    const std::string* text = member != nullptr ? member->if_string() : nullptr;
    return text != nullptr ? *text : std::string();
}

// Returns a copy, because the parsed document ends with this function and a pointer into it would
// dangle. Text that does not parse and a document without the section both give a default Value,
// which callers see as "not an array".
json::Value sessions_of(const std::string& path) {
    auto value = json::parse(file_bytes(path));
    if (!value) return {};
    const json::Value* sessions = value->find("sessions");
    return sessions != nullptr ? *sessions : json::Value();
}

std::vector<std::string> ids_in_file(const std::string& path) {
    std::vector<std::string> ids;
    // The copy is kept in a local variable because `array` points into it for the whole loop.
    const json::Value sessions = sessions_of(path);
    if (const json::Array* array = sessions.if_array()) {
        for (const auto& entry : *array) {
            const json::Value* id = entry.find("id");
            // An entry without a string id still takes its place as "?", so a comparison of ids
            // also notices wrong counts and wrong positions.
            const std::string text = id != nullptr && id->is_string() ? id->as_string() : "?";
            ids.push_back(text);
        }
    }
    return ids;
}

// The order of the members matters: root, path, logs and home are all built from `dir`, so it has
// to be constructed first. Only the folders are created; state.json does not exist until a test or
// a registry writes it.
struct RegistryTest : ::testing::Test {
    TempDir dir{"pemu-registry"};
    std::string root = dir / "support";
    std::string path = root + "/state.json";
    std::string logs = dir / "logs";
    std::string home = dir / "home";

    RegistryTest() {
        fs::create_directories(root);
        fs::create_directories(logs);
        fs::create_directories(home);
    }

    // Every write of state.json fails while this is held (root included).
    std::optional<test::FileSizeLimit> write_block;
    // The block lasts as long as the optional holds a value. A test that must write or check a
    // later save has to call allow_writes first; otherwise the block ends with the fixture, before
    // the temporary folder goes, since write_block is declared after it.
    void block_writes() { write_block.emplace(8); }
    void allow_writes() { write_block.reset(); }
};

// Records go in as b, UPPER, a and must come out in byte order. Upper-case S sorts before
// lower-case s, so "S_UPPER" leads the file.
TEST_F(RegistryTest, PersistWritesSortedRecordsAndKeepsOtherSections) {
    // The odd spacing inside the braces is deliberate: it survives only if the foreign section is
    // copied as text and not parsed and printed again.
    write_file(path, R"({"workspaceState":{ "keep" : true }})");
    Registry registry(path);
    registry.insert(make_record("s_00000000000b", home));
    registry.insert(make_record("S_UPPER", home));
    registry.insert(make_record("s_00000000000a", home));
    registry.ensure_session_project(home, std::nullopt);
    ASSERT_TRUE(registry.persist_now());
    EXPECT_EQ(ids_in_file(path),
              (std::vector<std::string>{"S_UPPER", "s_00000000000a", "s_00000000000b"}));
    const std::string bytes = file_bytes(path);
    // Compares the raw end of the file, which proves two things at once: the top-level keys are in
    // sorted order, and the section the registry does not own kept its bytes.
    EXPECT_TRUE(bytes.ends_with(R"("version":1,"workspaceState":{ "keep" : true }})")) << bytes;

    Registry again(path);
    auto count = again.load_with_home(std::nullopt);
    ASSERT_TRUE(count) << count.error().message;
    EXPECT_EQ(*count, 3u);
    EXPECT_EQ(again.record("s_00000000000a")->title, "t s_00000000000a");
    // All three records share one root with the project that was ensured before saving, so loading
    // must not add a second project.
    ASSERT_EQ(again.projects().size(), 1u);
}

// A first start has no state file. That is a success with zero records, and loading alone must not
// create the file.
TEST_F(RegistryTest, LoadMissingFileGivesNothing) {
    Registry registry(path);
    auto count = registry.load_with_home(home);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0u);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(RegistryTest, CorruptFileIsQuarantinedAndNamed) {
    // Each text fails at a different level: cut off in the middle, valid JSON that is not an
    // object, a section of the wrong type, and a key that occurs twice.
    const struct {
        std::string text;
    } cases[] = {{"{\"sessions\": ["},
                 {"[]"},
                 {R"({"sessions":{}})"},
                 {R"({"sessions":[],"projects":[],"sessions":[]})"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The folder is emptied before each round, since a quarantine file left by the previous
        // case would already occupy the exact name checked below.
        for (const auto& entry : fs::directory_iterator(root)) fs::remove(entry.path());
        write_file(path, c.text);
        Registry registry(path);
        auto loaded = registry.load_with_home(std::nullopt);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().kind, platform::ErrorKind::invalid_data);
        // The reason in parentheses differs from case to case, so only its presence is required,
        // while the wording around it and the target path are fixed.
        EXPECT_TRUE(
            std::regex_match(loaded.error().message,
                             std::regex("state file did not parse \\(.+\\); quarantined at " +
                                        root + "/state\\.json\\.corrupt")))
            << loaded.error().message;
        EXPECT_FALSE(fs::exists(path));
        // Quarantine moves the bytes unchanged, so whatever the user had can still be recovered by
        // hand.
        EXPECT_EQ(file_bytes(root + "/state.json.corrupt"), c.text);
        EXPECT_TRUE(registry.records().empty());
    }
}

// A folder that takes no new names keeps the corrupt file from being set
// aside. Folder modes bind only an ordinary account: root runs the case as
// one. Returns the number of the first check that failed, 0 when all held.
int unmovable_corrupt_file_case(const std::string& root, const std::string& path) {
    ::chmod(root.c_str(), 0500);
    // Mode 0500 lets the folder be read and searched but not changed, so the file can be opened
    // while a rename inside the folder fails. The mode is put back right after the load, before
    // any check can return.
    Registry registry(path);
    auto loaded = registry.load_with_home(std::nullopt);
    ::chmod(root.c_str(), 0700);
    if (loaded) return 1;
    // The kind differs from the invalid_data of a successful quarantine, so a caller can tell that
    // the damaged file is still in place under its own name.
    if (loaded.error().kind != platform::ErrorKind::other) return 2;
    if (loaded.error().message.find("could not be set aside") == std::string::npos) return 3;
    if (loaded.error().message.find("quarantined") != std::string::npos) return 4;
    // The original must be left as it was. Losing or overwriting it here would destroy the only
    // copy.
    if (file_bytes(path) != "{oops") return 5;
    return 0;
}

TEST_F(RegistryTest, CorruptFileThatCannotBeSetAsideIsNotCalledQuarantined) {
    write_file(path, "{oops");
    // An ordinary account runs the case as itself; only root switches to another one.
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (test::running_as_root()) {
        uid = gid = test::other_uid;
        // The case changes the mode of the folder, which only its owner or root may do, so the
        // folders and the file have to belong to the account that will run it.
        for (const std::string& owned : {dir.path().string(), root, path}) {
            ASSERT_EQ(::chown(owned.c_str(), uid, gid), 0) << owned;
        }
    }
    const auto failed =
        test::case_as_account(uid, gid, [&] { return unmovable_corrupt_file_case(root, path); });
    ASSERT_TRUE(failed.has_value()) << failed.error();
    EXPECT_EQ(*failed, 0) << "failed check (see the source): " << *failed;
}

TEST_F(RegistryTest, LoadKeepsUnreadableEntriesAndClearsLiveOnlyFields) {
    proto::SessionRecord live = make_record("s_000000000001", home);
    // These two fields describe a process that is running now. They are stored on purpose to show
    // that loading drops them, as the process they spoke of cannot be assumed to be there after a
    // restart.
    live.foreground_program = "vim";
    live.terminal_progress = proto::TerminalProgress{};
    json::Value stored = record::write_value(live);
    // The id is readable but the status is not a known one, so the entry cannot become a record.
    // It must still survive a load and a save.
    json::Value odd = json::Value(json::Object{{"id", json::Value("s_000000000002")},
                                               {"status", json::Value("sleepwalking")}});
    // Two entries with one id but different folders and titles, to show that the later one wins.
    proto::SessionRecord first = make_record("s_000000000003", home + "/a");
    proto::SessionRecord second = make_record("s_000000000003", home + "/b");
    second.title = "later";
    write_file(path,
               json::to_text(json::Value(json::Object{
                   {"sessions", json::Value(json::Array{odd, stored, record::write_value(first),
                                                        record::write_value(second)})},
                   {"zzz", json::Value(json::Array{json::Value(1)})}})));

    Registry registry(path);
    ::testing::internal::CaptureStderr();
    auto count = registry.load_with_home(std::nullopt);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(count) << count.error().message;
    // The repeated id counts once and the unreadable entry does not count, so four entries give
    // two records.
    EXPECT_EQ(*count, 2u);
    EXPECT_NE(err.find("pemu-engine: keeping unreadable session record s_000000000002 verbatim: "),
              std::string::npos)
        << err;
    const auto loaded = registry.record("s_000000000001");
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->foreground_program);
    EXPECT_FALSE(loaded->terminal_progress);
    EXPECT_EQ(registry.record("s_000000000003")->title, "later");
    // Both roots of the repeated id got a project, though only the later record stays.
    EXPECT_EQ(registry.projects().size(), 3u);

    ASSERT_TRUE(registry.persist_now());
    // Readable records are written first in id order and the entries kept verbatim follow. That is
    // why ...002 stands after ...003 here, although it came first in the loaded file.
    EXPECT_EQ(ids_in_file(path),
              (std::vector<std::string>{"s_000000000001", "s_000000000003", "s_000000000002"}));
    const json::Value written = sessions_of(path);
    ASSERT_TRUE(written.is_array());
    EXPECT_EQ(written.as_array().back(), odd);
    EXPECT_NE(file_bytes(path).find(R"("zzz":[1])"), std::string::npos);
}

// The branch "Feature/X" folds to the slug "feature-x", and the worktree is the project folder
// plus a dash and that slug. Taking "-feature-x" off "/srv/app-feature-x" therefore leads back to
// "/srv/app", with no need to look at the remote disk.
TEST_F(RegistryTest, RemoteWorktreeFoldersMoveToTheirProject) {
    const std::string folder = "/srv/app";
    const std::string worktree = folder + "-feature-x";
    proto::SessionRecord remote = make_record("s_000000000001", worktree);
    remote.host = "devbox";
    remote.worktree_path = worktree;
    remote.git_branch = "Feature/X";
    remote.project_id = session_project_id(worktree, remote.host);
    // The control case: same path and branch but no host. Its project id must stay as it is, which
    // shows that the move applies to remote records alone.
    proto::SessionRecord local = make_record("s_000000000002", worktree);
    local.worktree_path = worktree;
    local.git_branch = "Feature/X";
    local.project_id = session_project_id(worktree, std::nullopt);
    const json::Value old_project(json::Object{{"id", json::Value(remote.project_id.value)},
                                               {"root", json::Value(worktree)}});
    write_file(path, json::to_text(json::Value(json::Object{
                         {"projects", json::Value(json::Array{old_project})},
                         {"sessions", json::Value(json::Array{record::write_value(remote),
                                                              record::write_value(local)})}})));
    Registry registry(path);
    ASSERT_TRUE(registry.load_with_home(std::nullopt));
    EXPECT_EQ(registry.record("s_000000000001")->project_id,
              session_project_id(folder, std::string("devbox")));
    EXPECT_EQ(registry.record("s_000000000002")->project_id,
              session_project_id(worktree, std::nullopt));
    std::set<std::string> ids;
    for (const auto& project : registry.projects()) ids.insert(text_of(project, "id"));
    // The project of the old worktree root has to disappear as well, or an empty project would
    // stay in the list beside the new one.
    EXPECT_FALSE(ids.contains(remote.project_id.value));
    EXPECT_TRUE(ids.contains(session_project_id(folder, std::string("devbox")).value));
    // The migration is written at once.
    EXPECT_EQ(file_bytes(path).find(remote.project_id.value), std::string::npos);
}

// With the clock standing still, no time passes after the first write, so each later persist falls
// within the interval and only leaves the registry dirty.
TEST_F(RegistryTest, PersistWithinTheIntervalIsLeftToTheFlusher) {
    auto shared = make_registry(path);
    auto frozen = Registry::Clock::now();
    {
        // The guard has a block of its own because the flusher needs the same lock. If it were
        // still held further down, the flusher could not take its batch.
        auto registry = shared->lock();
        registry->set_clock([&frozen] { return frozen; });
        registry->insert(make_record("s_000000000001", home));
        ASSERT_TRUE(registry->persist_now());
        ASSERT_TRUE(registry->rename("s_000000000001", "one"));
        registry->persist();
        registry->insert(make_record("s_000000000002", home));
        registry->persist();
        EXPECT_TRUE(registry->dirty());
    }
    // Neither the second session nor the new title has reached the disk yet; both wait for the
    // flusher.
    EXPECT_EQ(ids_in_file(path), (std::vector<std::string>{"s_000000000001"}));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::jthread flusher = spawn_persist_flusher(shared, stop);
    // The write happens on another thread, so the file is polled. The title is checked afterwards
    // to show that both pending changes went out together.
    EXPECT_TRUE(test::eventually([&] { return ids_in_file(path).size() == 2; }));
    EXPECT_NE(file_bytes(path).find(R"("title":"one")"), std::string::npos);
    EXPECT_FALSE(shared->lock()->dirty());
    // Raised before the end of the test, where the jthread's destructor joins the flusher.
    stop->store(true);
}

// The file lock is shared with other processes and may be held for long. The flusher must wait for
// it without holding the registry lock, or every caller of the registry would stall behind a
// foreign process.
TEST_F(RegistryTest, FlusherWaitsForTheFileWithoutTheRegistryLock) {
    auto shared = make_registry(path);
    shared->lock()->insert(make_record("s_000000000001", home));
    shared->lock()->mark_dirty();
    const std::string ready = dir / "ready";
    const std::string released = dir / "released";
    // A second process takes the file lock and creates `ready` once it has it. It keeps the lock
    // for five seconds and creates `released` just before letting go, so the two files mark the
    // span in which the commit has to wait.
    std::thread holder([&] {
        test::run_shell("flock " + root + "/state.lock sh -c 'touch " + ready +
                        "; sleep 5; touch " + released + "'");
    });
    ASSERT_TRUE(test::eventually([&] { return fs::exists(ready); }));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::jthread flusher = spawn_persist_flusher(shared, stop);
    // The batch is taken; its commit now waits for the other process.
    ASSERT_TRUE(test::eventually([&] { return !shared->lock()->dirty(); }));
    bool free_while_waiting = false;
    bool holder_done = false;
    {
        auto guard = shared->try_lock();
        free_while_waiting = guard.has_value();
        // Read after the attempt to lock. If `released` is still absent here, the other process
        // certainly held the file lock when try_lock ran, so the result can be judged.
        holder_done = fs::exists(released);
    }
    holder.join();
    // (Only a machine too slow to look within 5 s leaves nothing to judge.)
    if (!holder_done) {
        EXPECT_TRUE(free_while_waiting);
    }
    // Once the other process is gone, the waiting commit goes through without any further call.
    EXPECT_TRUE(test::eventually([&] { return ids_in_file(path).size() == 1; }));
    stop->store(true);
}

TEST_F(RegistryTest, PersistAfterTheIntervalWritesAtOnce) {
    Registry registry(path);
    auto clock = Registry::Clock::now();
    registry.set_clock([&clock] { return clock; });
    registry.insert(make_record("s_000000000001", home));
    ASSERT_TRUE(registry.persist_now());
    // Half a second on the test's own clock is enough to pass the interval, so persist writes by
    // itself and nothing is left for a flusher. No real waiting is needed.
    clock += std::chrono::milliseconds(500);
    registry.insert(make_record("s_000000000002", home));
    registry.persist();
    EXPECT_FALSE(registry.dirty());
    EXPECT_EQ(ids_in_file(path).size(), 2u);
}

// Covers the race in which a batch is taken, a newer state is written directly, and only then the
// old batch reaches the file. The generation number carried by the batch decides which is newer.
TEST_F(RegistryTest, FlusherBatchOvertakenByImmediateWriteIsSkipped) {
    Registry registry(path);
    registry.insert(make_record("s_000000000001", home));
    registry.mark_dirty();
    auto batch = registry.take_dirty_batch();
    ASSERT_TRUE(batch);
    EXPECT_FALSE(registry.dirty());
    registry.insert(make_record("s_000000000002", home));
    ASSERT_TRUE(registry.persist_now());
    // The commit reports success although it writes nothing. The batch holds only the first
    // session, so writing it would make the file lose the second one.
    ASSERT_TRUE(batch->state_file.commit_sections("registry", batch->generation, batch->sections));
    EXPECT_EQ(ids_in_file(path).size(), 2u);
}

TEST_F(RegistryTest, FailedWritesKeepTheDirtyFlagAndDropWritesOnceMore) {
    {
        Registry registry(path);
        registry.insert(make_record("s_000000000001", home));
        block_writes();
        // persist_now reports the failure to its caller, so it does not add a debt of its own: the
        // flag was clear before and stays clear. persist returns nothing to check, so it has to
        // remember the failure in the flag.
        EXPECT_FALSE(registry.persist_now());
        EXPECT_FALSE(registry.dirty());
        registry.persist();  // the caller sees nothing, but the write is still owed
        EXPECT_TRUE(registry.dirty());
        allow_writes();
    }
    // The registry went with a write owed: it was made on the way out.
    EXPECT_EQ(ids_in_file(path), (std::vector<std::string>{"s_000000000001"}));
}

// Closing eleven sessions overflows a list that holds ten. The one closed first, id_of(1), falls
// out, and reopening runs from the newest, 11, back to 2.
TEST_F(RegistryTest, ElevenRemovalsKeepTheTenNewest) {
    Registry registry(path);
    for (int n = 1; n <= 11; ++n) registry.insert(make_record(id_of(n), home));
    for (int n = 1; n <= 11; ++n) ASSERT_TRUE(registry.remove(id_of(n), logs));
    EXPECT_EQ(registry.recently_closed().size(), 10u);
    // Closed sessions leave the section of live ones at once, even while they can still be
    // reopened.
    EXPECT_TRUE(ids_in_file(path).empty());
    std::vector<std::string> reopened;
    while (auto record = registry.reopen_last_closed()) reopened.push_back(record->id.value);
    std::vector<std::string> expected;
    for (int n = 11; n >= 2; --n) expected.push_back(id_of(n));
    EXPECT_EQ(reopened, expected);
    // Reopening moves a record back instead of copying it, so all ten are ordinary records again
    // once the list is used up.
    EXPECT_EQ(registry.records().size(), 10u);
}

TEST_F(RegistryTest, ReopenSkipsLostFoldersAndEndsAgentsButNotNotes) {
    Registry registry(path);
    const std::string gone = dir / "gone";
    fs::create_directories(gone);
    proto::SessionRecord agent = make_record(id_of(1), home);
    proto::SessionRecord note = make_record(id_of(2), home, "note");
    proto::SessionRecord lost = make_record(id_of(3), gone);
    // This folder does not exist on the local machine, which must not matter, since a record with
    // a host refers to a disk elsewhere.
    proto::SessionRecord remote = make_record(id_of(4), "/no/such/folder");
    remote.host = "devbox";
    // The order of closing sets up the order of reopening: lost is on top and gets skipped, then
    // come remote, note and agent.
    for (const auto* r : {&agent, &note, &remote, &lost}) {
        registry.insert(*r);
        ASSERT_TRUE(registry.remove(r->id.value, logs));
    }
    // Removed only after the session was closed, so the folder is lost between closing and
    // reopening.
    fs::remove(gone);

    // The lost folder's record is dropped; the remote one is never checked.
    auto first = registry.reopen_last_closed();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id.value, id_of(4));
    auto second = registry.reopen_last_closed();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id.value, id_of(2));
    EXPECT_EQ(second->status, proto::SessionStatus::working());
    auto third = registry.reopen_last_closed();
    ASSERT_TRUE(third);
    // Only the reason is set, with no code or signal: the agent's process is gone, but nothing is
    // known of how it ended. A note keeps its working status.
    proto::ExitInfo plain;
    plain.reason = proto::ExitReason::exited;
    EXPECT_EQ(third->status, proto::SessionStatus::exited(plain));
    // Reopening is not activity in the session, so the old time stays and the record does not jump
    // ahead of sessions used more recently.
    EXPECT_EQ(third->updated_at, agent.updated_at);
    EXPECT_FALSE(registry.reopen_last_closed());
}

TEST_F(RegistryTest, RemoveDeletesFilesOnlyAfterTheWrite) {
    const std::string id = id_of(7);
    Registry registry(path);
    registry.insert(make_record(id, home));
    for (auto suffix : session_log_suffixes) write_file(logs + "/" + id + std::string(suffix), "x");
    // Belongs to another session and must survive, which catches a removal that deletes more than
    // the files of its own id.
    write_file(logs + "/" + id_of(8) + ".bin", "other");
    ASSERT_TRUE(write_recovery_capsule(registry.sessions_dir(), *registry.record(id)));
    const std::string store = registry.sessions_dir() + "/" + id;
    ASSERT_TRUE(fs::exists(store + "/recovery.json"));

    {
        // Marked beforehand so the failed removal has a flag to preserve: a change that was
        // already owed must still be owed afterwards.
        registry.mark_dirty();
        block_writes();
        // Files go last because deleting them cannot be undone. If they went before a write that
        // then fails, the session would still be listed but with its log and recovery capsule
        // gone.
        auto failed = registry.remove(id, logs);
        allow_writes();
        ASSERT_FALSE(failed);
        EXPECT_EQ(registry.record(id)->status, proto::SessionStatus::working());
        EXPECT_TRUE(registry.recently_closed().empty());
        EXPECT_TRUE(registry.dirty());
        EXPECT_TRUE(fs::exists(logs + "/" + id + ".bin"));
        EXPECT_TRUE(fs::exists(store + "/recovery.json"));
    }

    ASSERT_TRUE(registry.remove(id, logs));
    for (auto suffix : session_log_suffixes) {
        EXPECT_FALSE(fs::exists(logs + "/" + id + std::string(suffix))) << suffix;
    }
    EXPECT_TRUE(fs::exists(logs + "/" + id_of(8) + ".bin"));
    EXPECT_FALSE(fs::exists(store + "/recovery.json"));
    // A closed session no longer counts as existing here, even though it can still be reopened, so
    // a second removal is an error and not a silent success.
    auto missing = registry.remove(id, logs);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, platform::ErrorKind::not_found);
    EXPECT_EQ(missing.error().message, "no session " + id);
}

// Each of these calls changes memory first and then writes. When the write fails, the caller gets
// an error and memory must be exactly as before, otherwise the next successful save would store a
// change that was reported as failed.
TEST_F(RegistryTest, FailedWriteUndoesRemoveArchiveUnarchiveAndReparent) {
    const std::string id = id_of(1);
    Registry registry(path);
    proto::SessionRecord record = make_record(id, home);
    // The worktree fields are filled in so that a half-undone reparent would show up in the
    // comparison of the whole record.
    record.worktree_path = home;
    record.git_branch = "main";
    record.terminal_cwd = home + "/sub";
    registry.insert(record);
    // The first removal fills recently closed, so its exact content is checked.
    registry.insert(make_record(id_of(2), home));
    ASSERT_TRUE(registry.remove(id_of(2), logs));
    ASSERT_TRUE(registry.archive_record(*registry.record(id)));
    ASSERT_TRUE(registry.unarchive(id));
    // Taken after the round trip through the archive, so it holds whatever that left in the record
    // and not the values first inserted.
    const proto::SessionRecord before = *registry.record(id);
    registry.mark_dirty();

    block_writes();
    EXPECT_FALSE(registry.remove(id, logs));
    EXPECT_FALSE(registry.archive_record(before));
    EXPECT_FALSE(registry.reparent_worktree(id, home + "/other", std::nullopt));
    allow_writes();
    // Comparing the written text covers every field that is written, so a new one is checked here
    // without a change to the test.
    EXPECT_EQ(record::write_text(*registry.record(id)), record::write_text(before));
    EXPECT_TRUE(registry.dirty());
    // This archiving has to succeed, as a failed unarchive can only be shown on a record that
    // really is archived.
    ASSERT_TRUE(registry.archive_record(before));
    const proto::SessionRecord archived = *registry.record(id);
    registry.mark_dirty();
    block_writes();
    EXPECT_FALSE(registry.unarchive(id));
    allow_writes();

    EXPECT_EQ(record::write_text(*registry.record(id)), record::write_text(archived));
    // The failed removal must neither add its own record nor push out the one closed earlier.
    ASSERT_EQ(registry.recently_closed().size(), 1u);
    EXPECT_EQ(registry.recently_closed().front().id.value, id_of(2));
    EXPECT_TRUE(registry.dirty());
}

TEST_F(RegistryTest, ArchiveEndsTheSessionOnce) {
    Registry registry(path);
    registry.insert(make_record(id_of(1), home));
    proto::SessionRecord ended = make_record(id_of(2), home);
    proto::ExitInfo crash;
    crash.reason = proto::ExitReason::signaled;
    crash.signal = 9;
    ended.status = proto::SessionStatus::exited(crash);
    registry.insert(ended);
    ASSERT_TRUE(registry.archive_record(*registry.record(id_of(1))));
    ASSERT_TRUE(registry.archive_record(*registry.record(id_of(2))));
    proto::ExitInfo archived;
    archived.reason = proto::ExitReason::archived;
    EXPECT_EQ(registry.record(id_of(1))->status, proto::SessionStatus::exited(archived));
    // The session had already ended by signal 9. Archiving keeps that exit, since replacing it
    // would lose how the session really ended; only a running one gets the reason "archived".
    EXPECT_EQ(registry.record(id_of(2))->status, proto::SessionStatus::exited(crash));
    EXPECT_TRUE(registry.record(id_of(1))->archived_at);

    // Unarchiving what is not archived writes nothing.
    registry.insert(make_record(id_of(3), home));
    // The third session was inserted but not saved. An unneeded write would therefore change the
    // time and also bring a third id into the file, so the id count still gives proof where file
    // times are too coarse.
    const auto before = fs::last_write_time(path);
    const auto inode_before = fs::status(path).type();
    ASSERT_TRUE(registry.unarchive(id_of(3)));
    EXPECT_EQ(fs::last_write_time(path), before);
    (void)inode_before;
    EXPECT_EQ(ids_in_file(path).size(), 2u);
}

TEST_F(RegistryTest, LaunchReservations) {
    Registry registry(path);
    registry.insert(make_record(id_of(1), home));
    const std::string busy = "session cannot be launched in its current state";
    struct Case {
        std::string id;
        bool new_record;
        bool accepted;
    };
    // The rows run in order on one registry and build on each other: the third reserves id 1,
    // which is why the fourth, an identical request, is refused.
    const Case cases[] = {
        {id_of(1), true, false},   // a new record over an existing one
        {id_of(2), false, false},  // a relaunch of nothing
        {id_of(1), false, true},   // a relaunch
        {id_of(1), false, false},  // already reserved
        {id_of(2), true, true},    // a new session
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + (c.new_record ? " new" : " relaunch"));
        auto reserved = registry.reserve_launch(c.id, c.new_record);
        EXPECT_EQ(reserved.has_value(), c.accepted);
        if (!reserved) {
            EXPECT_EQ(reserved.error().kind, platform::ErrorKind::already_exists);
            EXPECT_EQ(reserved.error().message, busy);
        }
    }
    // A reserved id has no record yet but must count as in use, so that nothing treats its files
    // as left over while the launch is under way.
    EXPECT_TRUE(registry.referenced_session_ids().contains(id_of(2)));
    auto owned = registry.ensure_unowned(id_of(2));
    ASSERT_FALSE(owned);
    EXPECT_EQ(owned.error().kind, platform::ErrorKind::already_exists);
    EXPECT_EQ(owned.error().message, "session already has an owner or pending launch");
    EXPECT_TRUE(registry.ensure_unowned(id_of(7)));
    // Ending the launch frees the reservation, so the same relaunch that was refused in the table
    // is accepted now.
    registry.end_launch(id_of(1));
    EXPECT_TRUE(registry.reserve_launch(id_of(1), false));
}

TEST_F(RegistryTest, NamesAndMarks) {
    Registry registry(path);
    proto::SessionRecord record = make_record(id_of(1), home);
    registry.insert(record);
    ASSERT_TRUE(registry.rename(id_of(1), "  My title "));
    // The text is kept as given, including the outer spaces. name_by_agent, by contrast, trims a
    // name even when it comes from the user.
    EXPECT_EQ(registry.record(id_of(1))->title, "  My title ");
    EXPECT_EQ(registry.record(id_of(1))->title_source, proto::TitleSource::user);

    auto unread = registry.mark_unread(id_of(1));
    ASSERT_TRUE(unread);
    // No turn has completed, so there is nothing to be unread. The call succeeds with false and
    // leaves the record without a seen time.
    EXPECT_FALSE(*unread);
    EXPECT_FALSE(registry.record(id_of(1))->last_seen_at);
    registry.update_record(id_of(1), [](proto::SessionRecord& r) {
        r.last_turn_completed_at = proto::DateMillis(5000);
    });
    ASSERT_TRUE(registry.mark_unread(id_of(1)).value());
    // Unread means seen before the last completed turn, so the seen time is set one millisecond
    // earlier: 5000 - 1 = 4999.
    EXPECT_EQ(registry.record(id_of(1))->last_seen_at, proto::DateMillis(4999));
    ASSERT_TRUE(registry.mark_seen(id_of(1)));
    EXPECT_GT(registry.record(id_of(1))->last_seen_at->millis, 5000);

    for (auto failed : {registry.rename(id_of(9), "x"), registry.mark_seen(id_of(9))}) {
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message, "no session " + id_of(9));
    }
    EXPECT_FALSE(registry.mark_unread(id_of(9)));
}

TEST_F(RegistryTest, NamesChosenByUserAndAgent) {
    Registry registry(path);
    registry.insert(make_record(id_of(1), home));
    using Kind = NameOutcome::Kind;
    struct Step {
        std::string name;
        bool by_user;
        Kind kind;
        std::string title;  // the record's title afterwards
    };
    // The steps share one record, so their order counts. An agent's own choice is folded to lower
    // case with dashes, and "fix login bug" folds to the current title, hence unchanged. A name
    // asked for by the user is only trimmed, and from then on the agent's own ideas are refused
    // with kept. A rejected name leaves the title alone.
    const Step steps[] = {
        {"Fix Login Bug", false, Kind::changed, "fix-login-bug"},
        {"fix login bug", false, Kind::unchanged, "fix-login-bug"},
        {"session", false, Kind::rejected, "fix-login-bug"},
        {"  Ship it\t", true, Kind::changed, "Ship it"},
        {"refactor parser", false, Kind::kept, "Ship it"},
        {"", true, Kind::rejected, "Ship it"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        auto outcome = registry.name_by_agent(id_of(1), step.name, step.by_user);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->kind, step.kind);
        EXPECT_EQ(registry.record(id_of(1))->title, step.title);
    }
    // Differs from the source that rename sets, so it stays visible that the agent applied the
    // name on the user's request.
    EXPECT_EQ(registry.record(id_of(1))->title_source, proto::TitleSource::named_for_user);
    EXPECT_FALSE(registry.name_by_agent(id_of(9), "x", true));
}

TEST(ProjectIds, HashTheRootAndHost) {
    // One value is pinned because ids are stored in state files: if the hash changed, stored
    // projects and records would no longer match newly computed ids.
    EXPECT_EQ(session_project_id("", std::nullopt).value, "p_9ce484222325");
    const auto local = session_project_id("/src/app", std::nullopt);
    const auto remote = session_project_id("/src/app", std::string("devbox"));
    EXPECT_NE(local, remote);
    EXPECT_TRUE(std::regex_match(local.value, std::regex("p_[0-9a-f]{12}")));
}

TEST(BranchSlug, FoldsToFolderNames) {
    // Letters become lower case, slashes and underscores become dashes, runs of dashes shrink to
    // one, and outer dashes go: "--a__b--" gives "a-b". A branch with nothing usable gives an
    // empty slug, which callers have to expect.
    const std::pair<std::string, std::string> cases[] = {
        {"pemutal/calm-heron-00ff", "pemutal-calm-heron-00ff"},
        {"Feature/X", "feature-x"},
        {"--a__b--", "a-b"},
        {"caf\xc3\xa9-ok", "caf-ok"},
        {"///", ""},
    };
    for (const auto& [branch, slug] : cases) EXPECT_EQ(branch_to_path_slug(branch), slug) << branch;
}

TEST_F(RegistryTest, ProjectsAreEnsuredOnce) {
    Registry registry(path);
    const json::Value slash = registry.ensure_session_project("/", std::nullopt);
    // The root folder has no last path component, so the path itself serves as its name. A
    // trailing slash, as in the next case, must not produce an empty name either.
    EXPECT_EQ(text_of(slash, "name"), "/");
    const json::Value app = registry.ensure_session_project("/src/app/", std::nullopt);
    EXPECT_EQ(text_of(app, "name"), "app");
    EXPECT_FALSE(app.find("host") != nullptr);
    // The host is part of the key: the same folder on a host is another project.
    const std::string folder = "/x";
    registry.ensure_session_project(folder, std::nullopt);
    const json::Value remote = registry.ensure_session_project(folder, std::string("devbox"));
    EXPECT_EQ(text_of(remote, "host"), "devbox");
    // The four are "/", the app folder, "/x" here and "/x" on devbox. Asking for the last one
    // again finds it instead of adding a fifth.
    EXPECT_EQ(registry.projects().size(), 4u);
    registry.ensure_session_project(folder, std::string("devbox"));
    EXPECT_EQ(registry.projects().size(), 4u);
}

TEST_F(RegistryTest, ResourceSamplesReportOnlyChanges) {
    Registry registry(path);
    registry.insert(make_record(id_of(1), home));
    // An empty list of ports for a record that has none is no change, so there is no event. A
    // value of nullopt means that this part was not sampled.
    EXPECT_FALSE(registry.apply_resource_sample(id_of(1), std::nullopt,
                                                std::vector<proto::PortInfo>{}, std::nullopt));
    const std::vector<proto::PortInfo> ports = {{3000, "node"}};
    proto::SessionArtifact pr;
    pr.kind = proto::ArtifactKind::pull_request;
    pr.url = "https://github.com/a/b/pull/1";
    pr.first_seen_at = proto::DateMillis(1);
    auto event = registry.apply_resource_sample(id_of(1), 100, ports,
                                                std::vector<proto::SessionArtifact>{pr});
    ASSERT_TRUE(event);
    EXPECT_EQ(event->memory_bytes, 100u);
    EXPECT_EQ(event->listening_ports, ports);
    ASSERT_TRUE(event->artifacts);
    EXPECT_EQ(event->artifacts->size(), 1u);
    // The same sample again is silent. The artifact is recognised as known, so repeated sampling
    // neither grows the list nor wakes the listeners.
    EXPECT_FALSE(registry.apply_resource_sample(id_of(1), 100, ports,
                                                std::vector<proto::SessionArtifact>{pr}));
    // A session may go away between sampling and applying, so an unknown id is simply no event and
    // not an error.
    EXPECT_FALSE(registry.apply_resource_sample(id_of(9), 1, std::nullopt, std::nullopt));
}

// Samples come every few seconds: they are announced, and written only with
// the next change that persists.
TEST_F(RegistryTest, ResourceSamplesAreNoActivityAndDoNotRewriteTheStateFile) {
    Registry registry(path);
    registry.insert(make_record(id_of(1), home));
    ASSERT_TRUE(registry.persist_now());
    ASSERT_FALSE(registry.dirty());
    const double stamped = registry.record(id_of(1))->updated_at.millis;

    auto event = registry.apply_resource_sample(id_of(1), 4096, std::nullopt, std::nullopt);
    ASSERT_TRUE(event);
    // The new memory figure is in the record but the registry stays clean, so a steady stream of
    // samples causes no disk writes and does not make idle sessions look active.
    EXPECT_FALSE(registry.dirty());
    EXPECT_EQ(registry.record(id_of(1))->updated_at.millis, stamped);
    EXPECT_EQ(registry.record(id_of(1))->memory_bytes, 4096u);
    // Only the changed parts go on the wire.
    EXPECT_EQ(record::write_text(*event), R"({"id":")" + id_of(1) + R"(","memoryBytes":4096})");
}

TEST_F(RegistryTest, ReferencedIdsCoverEveryTable) {
    // Neither entry can become a record. The first still has a string id, so its files can be
    // protected; the second has a number for an id and so contributes nothing to the set.
    write_file(path, json::to_text(json::Value(json::Object{
                         {"sessions", json::Value(json::Array{
                                          json::Value(json::Object{{"id", json::Value(id_of(5))},
                                                                   {"status", json::Value(3)}}),
                                          json::Value(json::Object{{"id", json::Value(6)}})})}})));
    Registry registry(path);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(registry.load_with_home(std::nullopt));
    ::testing::internal::GetCapturedStderr();
    registry.insert(make_record(id_of(1), home));
    registry.insert(make_record(id_of(2), home));
    ASSERT_TRUE(registry.remove(id_of(2), logs));
    ASSERT_TRUE(registry.reserve_launch(id_of(3), true));
    // One id from each source: 1 is a record, 2 was recently closed, 3 is reserved for a launch
    // and 5 was kept verbatim. Missing any of them could make files that are still needed look
    // unused.
    EXPECT_EQ(registry.referenced_session_ids(),
              (std::set<std::string>{id_of(1), id_of(2), id_of(3), id_of(5)}));
    EXPECT_EQ(Registry().telemetry_counts(), SessionCounts{});
}

TEST_F(RegistryTest, RecoveryCapsuleOnlyForLocalRecords) {
    Registry registry(path);
    proto::SessionRecord local = make_record(id_of(1), home);
    local.agent_session_id = "conv-1";
    ASSERT_TRUE(write_recovery_capsule(registry.sessions_dir(), local));
    auto capsule =
        proto::SessionRecoveryStore(registry.sessions_dir() + "/" + id_of(1)).read_capsule();
    // Two levels are checked: the read itself succeeded, and it found a capsule.
    ASSERT_TRUE(capsule && *capsule);
    EXPECT_EQ((*capsule)->manifest_id, "claude");
    EXPECT_EQ((*capsule)->cwd, home);
    EXPECT_EQ((*capsule)->agent_session_id, "conv-1");

    proto::SessionRecord remote = make_record(id_of(2), "/r");
    remote.host = "devbox";
    // A remote record reports success although nothing is written, so callers need not tell the
    // two kinds apart. Even the session's folder must not appear.
    ASSERT_TRUE(write_recovery_capsule(registry.sessions_dir(), remote));
    EXPECT_FALSE(fs::exists(registry.sessions_dir() + "/" + id_of(2)));
}

}  // namespace
}  // namespace pemu::engine

namespace pemu::engine {
namespace {

// Builds only what resuming depends on. `exact` is the command that takes a conversation id in
// place of "{id}", `latest` the one that continues without an id; an empty list means that the
// agent has no such command.
detect::Manifest agent_manifest(std::string id, std::vector<std::string> exact,
                                std::vector<std::string> latest) {
    detect::Manifest manifest;
    manifest.id = std::move(id);
    agent::AgentDescriptor agent;
    agent::ConversationSpec conversation;
    conversation.resume = agent::ConversationCommandSpec{std::move(exact), std::move(latest)};
    agent.conversation = std::move(conversation);
    manifest.agent = std::move(agent);
    return manifest;
}

TEST(FoldRecordLifecycle, ResumabilityOfEndedSessions) {
    std::vector<detect::Manifest> list;
    // The three manifests differ in how they can resume: one has both commands, one only the
    // command without an id, and "bare" has no agent part at all.
    list.push_back(agent_manifest("exact", {"--resume", "{id}"}, {"--continue"}));
    list.push_back(agent_manifest("latest", {}, {"--last"}));
    detect::Manifest bare;
    bare.id = "bare";
    list.push_back(bare);
    const detect::ManifestEngine manifests(std::move(list));

    proto::ExitInfo clean;
    clean.reason = proto::ExitReason::exited;
    clean.code = 0;
    proto::ExitInfo failed = clean;
    failed.code = 1;
    proto::ExitInfo killed;
    killed.reason = proto::ExitReason::signaled;
    killed.signal = 9;
    using R = proto::Resumability;
    struct Case {
        std::string kind;
        std::optional<std::string> host;
        proto::ExitInfo exit;
        std::optional<std::string> conversation;
        R before;
        R after;
    };
    // A local shell is resumable only after a bad end, by code 1 or signal 9. An agent with an
    // exact command needs a conversation id and does not fall back to its latest command, while
    // one with only a latest command needs no id. The old value is replaced, even not_resumable,
    // but transcript_missing stays, as the last row shows.
    const Case cases[] = {
        {"shell", std::nullopt, clean, std::nullopt, R::live, R::not_resumable},
        {"shell", std::nullopt, failed, std::nullopt, R::live, R::resumable},
        {"shell", std::nullopt, killed, std::nullopt, R::not_resumable, R::resumable},
        {"shell", "devbox", failed, std::nullopt, R::live, R::not_resumable},  // no manifest
        {"exact", std::nullopt, clean, "conv", R::live, R::resumable},
        {"exact", std::nullopt, clean, std::nullopt, R::live, R::not_resumable},
        {"latest", std::nullopt, clean, std::nullopt, R::live, R::resumable},
        {"bare", std::nullopt, clean, "conv", R::live, R::not_resumable},
        {"unknown", std::nullopt, clean, "conv", R::live, R::not_resumable},
        {"exact", std::nullopt, clean, std::nullopt, R::transcript_missing, R::transcript_missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + (c.host ? " on a host" : "") + (c.conversation ? " with id" : ""));
        proto::SessionRecord record;
        record.kind.id = c.kind;
        record.host = c.host;
        record.status = proto::SessionStatus::exited(c.exit);
        record.agent_session_id = c.conversation;
        record.resumability = c.before;
        fold_record_lifecycle(&manifests, record);
        EXPECT_EQ(record.resumability, c.after);
        // Capabilities are filled in for every row, including kinds without a manifest.
        EXPECT_TRUE(record.capabilities);
    }
    // A running session keeps what it has.
    proto::SessionRecord running;
    running.kind.id = "exact";
    running.status = proto::SessionStatus::working();
    running.resumability = R::live;
    fold_record_lifecycle(&manifests, running);
    EXPECT_EQ(running.resumability, R::live);
}

TEST(FoldForegroundPorts, SwapsTheForegroundPortsInAndOut) {
    proto::SessionRecord record;
    record.listening_ports = std::vector<proto::PortInfo>{{8080, "sampled"}};
    const std::vector<proto::PortInfo> server = {{5173, "vite"}, {3000, "node"}};
    // The foreground ports are remembered in the order given, while the listening list is merged
    // and sorted by number: 8080 joined by 5173 and 3000 gives 3000, 5173, 8080. Remembering them
    // separately is what allows them to be taken out again later.
    fold_foreground_ports(record, server, false);
    EXPECT_EQ(record.foreground_ports, server);
    EXPECT_EQ(record.listening_ports,
              (std::vector<proto::PortInfo>{{3000, "node"}, {5173, "vite"}, {8080, "sampled"}}));
    // The same ports again change nothing, even in a reordered listening list.
    record.listening_ports = std::vector<proto::PortInfo>{{8080, "sampled"}, {3000, "node"}};
    fold_foreground_ports(record, server, false);
    // 8080 is still in front and 5173 was not put back, so the call left early on equal foreground
    // ports instead of merging and sorting again.
    EXPECT_EQ(record.listening_ports->front().port, 8080);
    // The server ends: its ports leave, the sampled one stays.
    fold_foreground_ports(record, server, true);
    // With the last argument true the ports passed in no longer count. Those remembered earlier
    // are taken out, and 8080 stays because it was not among them.
    EXPECT_FALSE(record.foreground_ports);
    EXPECT_EQ(record.listening_ports, (std::vector<proto::PortInfo>{{8080, "sampled"}}));
    // Nothing before and nothing now: the list is left alone.
    proto::SessionRecord quiet;
    fold_foreground_ports(quiet, {}, false);
    // The field stays unset and does not become an empty list, so a session without ports does not
    // look changed.
    EXPECT_FALSE(quiet.listening_ports);
}

TEST_F(RegistryTest, RecordsLeaveFoldedAndPersistFolded) {
    std::vector<detect::Manifest> list;
    list.push_back(agent_manifest("exact", {"--resume", "{id}"}, {"--continue"}));
    auto manifests = std::make_shared<const detect::ManifestEngine>(std::move(list));
    Registry registry(path, manifests);
    proto::SessionRecord record = make_record(id_of(1), home, "exact");
    proto::ExitInfo clean;
    clean.reason = proto::ExitReason::exited;
    record.status = proto::SessionStatus::exited(clean);
    record.agent_session_id = "conv";
    // Deliberately out of date: the session has ended, has a conversation id and belongs to an
    // agent with an exact command, so folding must turn live into resumable.
    record.resumability = proto::Resumability::live;
    registry.insert(record);
    // The single lookup, the full list and the saved file must all agree. If one of them skipped
    // the folding, clients would see a different answer depending on how they asked.
    EXPECT_EQ(registry.record(id_of(1))->resumability, proto::Resumability::resumable);
    EXPECT_EQ(registry.records().front().resumability, proto::Resumability::resumable);
    ASSERT_TRUE(registry.persist_now());
    EXPECT_NE(file_bytes(path).find(R"("resumability":"resumable")"), std::string::npos);
}

}  // namespace
}  // namespace pemu::engine
