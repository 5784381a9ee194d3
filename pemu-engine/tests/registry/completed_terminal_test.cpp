// The final terminal of a finished run: the artifact written from a real
// headless screen and read back, every refusal of a damaged or foreign file,
// and the store folder that names, publishes, loads and prunes artifacts.

#include "pemu/engine/registry/completed_terminal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pemu/engine/registry/registry.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/proto/files/atomic_write.hpp"
#include "pemu/proto/files/recovery.hpp"
#include "pemu/platform/sha256.hpp"
#include "pemu/record/record.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::completed_terminal {
namespace {

namespace fs = std::filesystem;
using Kind = StorageError::Kind;

// Leaves the signal unset, because supported_exit refuses an exit that carries both a code and a
// signal.
proto::ExitInfo exited(std::int32_t code) {
    proto::ExitInfo exit;
    exit.reason = proto::ExitReason::exited;
    exit.code = code;
    return exit;
}

// The creation time has half a millisecond in it. The run's key records that time and later passes
// through a JSON file, so the fraction has to survive for the key still to match its record.
proto::SessionRecord exited_record(const proto::ExitInfo& exit) {
    proto::SessionRecord record;
    record.id = proto::SessionId{"s_0000000000a1"};
    record.kind.id = "claude-code";
    record.cwd = "/tmp";
    record.created_at = proto::DateMillis(1'700'000'000'123.5);
    record.status = proto::SessionStatus::exited(exit);
    return record;
}

// Parsed from JSON text rather than filled in field by field. A parse failure is reported with
// EXPECT and a default identity is returned, since ASSERT can't be used in a function that returns
// a value.
proto::ProcessIdentity child() {
    auto id = record::read_text<proto::ProcessIdentity>(
        R"({"pid":4242,"birth":{"platform":"linux","bootId":"6e1a3c2f-0b6d-4f0e-9a51-2d7f3b8c9e10",)"
        R"("startTicks":77,"clockTicksPerSecond":100}})");
    EXPECT_TRUE(id) << (id ? "" : id.error().display());
    return id ? *id : proto::ProcessIdentity{};
}

// A terminal as a real screen leaves it: history, styled and linked rows,
// the alternate screen off, bracketed paste on.
CompletedTerminal captured(std::size_t lines = 40) {
    // The screen has 30 columns and 6 rows. With the default 40 lines plus the last styled row, 41
    // rows are written and 35 of them scroll into history; with zero lines nothing scrolls.
    auto screen = term::HeadlessScreen::new_screen(30, 6);
    std::string text = "\x1b[?2004h";
    for (std::size_t i = 0; i < lines; ++i) text += "line " + std::to_string(i) + "\r\n";
    text += "\x1b[1;31mred\x1b[0m \x1b]8;;https://example.com\x1b\\link\x1b]8;;\x1b\\ \xe2\x9c\xa8";
    screen.feed(text);
    CompletedTerminal t;
    t.grid = screen.full_snapshot();
    // The artifact keeps the visible screen; its history is the rows below.
    t.grid.history.reset();
    t.history = screen.history_snapshot();
    t.history_metadata = screen.history_metadata();
    // Has to be at least the epoch offset of the key, which the fixture binds at 120; encode
    // refuses a capture whose log ends before its run began.
    t.log_offset = 900;
    t.bracketed_paste = true;
    t.exit = exited(0);
    return t;
}

// Gives each test a private store folder and a key bound to one ended local record. The key is
// only filled in by SetUp, and the folder path is built from the temporary directory, so dir has
// to stay declared before folder.
class CompletedTerminalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The folder must be closed to group and others before a store is opened on it, because
        // Store::open refuses one with mode 0750.
        ASSERT_TRUE(platform::security::private_dir_all(folder.string()));
        auto k = bind(record, child(), 120);
        ASSERT_TRUE(k);
        key = *k;
    }
    // Opens the folder anew on each call, so a load that follows a publish goes through a
    // different Store object and has to find the artifact on disk.
    Store store() {
        auto s = Store::open(folder);
        EXPECT_TRUE(s) << (s ? "" : s.error().display());
        return std::move(*s);
    }
    fs::path artifact() { return folder / *artifact_name(key); }

    test::TempDir dir{"pemu-completed"};
    fs::path folder = dir.path() / "completed-terminals";
    proto::SessionRecord record = exited_record(exited(0));
    proto::CompletedRunKey key;
};

TEST_F(CompletedTerminalTest, AScreenWrittenAndReadBackIsTheSameTerminal) {
    const CompletedTerminal terminal = captured();
    ASSERT_GT(terminal.history.size(), 0u);
    ASSERT_TRUE(store().publish(record, key, terminal, record.status.exit));
    auto loaded = store().load(record, key);
    ASSERT_TRUE(loaded) << loaded.error().display();
    ASSERT_TRUE(loaded->has_value());
    const CompletedTerminal& back = **loaded;
    // The fields are compared one by one before the whole, so that a failure names the part that
    // was lost; the final comparison covers any field not listed here.
    EXPECT_EQ(back.grid, terminal.grid);
    EXPECT_EQ(back.history, terminal.history);
    EXPECT_EQ(back.history_metadata, terminal.history_metadata);
    EXPECT_EQ(back.keyboard, terminal.keyboard);
    EXPECT_EQ(back.mouse, terminal.mouse);
    EXPECT_EQ(back.log_offset, terminal.log_offset);
    EXPECT_EQ(back.bracketed_paste, terminal.bracketed_paste);
    EXPECT_EQ(back.alt_screen, terminal.alt_screen);
    EXPECT_EQ(back.exit, terminal.exit);
    EXPECT_EQ(back, terminal);
    // The screen rebuilt from it shows what the run ended with.
    auto screen = (*loaded)->screen();
    ASSERT_TRUE(screen);
    auto shown = screen->full_snapshot();
    // A full snapshot brings its history along, while the grid in the capture had it removed, so
    // it is dropped before the two are compared.
    shown.history.reset();
    EXPECT_EQ(shown, terminal.grid);
    EXPECT_EQ(screen->history_snapshot(), terminal.history);
    EXPECT_EQ(screen->history_metadata(), terminal.history_metadata);

    // The file: owner-only, named by the digest of the run's key.
    struct stat st {};
    ASSERT_EQ(::stat(artifact().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The length is 10 characters for the prefix, 64 for the hex SHA-256 digest and 4 for the
    // extension, which makes 78.
    EXPECT_EQ(artifact().filename().string().size(), 78u);
    EXPECT_EQ(artifact().filename().string(),
              "completed-" + platform::sha256_hex(record::write_text(key)) + ".bin");
    EXPECT_EQ(owner_id(key) + ".bin", artifact().filename().string());
    // Publishing must leave no temporary name behind once it has succeeded.
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp"));
    }
}

TEST_F(CompletedTerminalTest, ARunWithoutHistoryOrArtifact) {
    // One written row on a six-row screen scrolls nothing out; the history and its metadata are
    // cleared as well, so the capture is sure to have none.
    CompletedTerminal terminal = captured(0);
    terminal.history.clear();
    terminal.history_metadata.clear();
    auto nothing = store().load(record, key);
    // A run without an artifact is a successful load that holds nothing, which callers have to
    // tell apart from a failed load.
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing->has_value());
    ASSERT_TRUE(store().publish(record, key, terminal, record.status.exit));
    auto loaded = store().load(record, key);
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_TRUE((*loaded)->history.empty());
    // Publishing the same run again never replaces it.
    auto again = store().publish(record, key, captured(), record.status.exit);
    // The second capture offered has 40 lines and so a history. Finding the history still empty
    // below proves that the first file was kept, not merely that an error was returned.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, Kind::io);
    auto still = store().load(record, key);
    ASSERT_TRUE(still && still->has_value());
    EXPECT_TRUE((*still)->history.empty());
}

// Each damage of a good file and the refusal it must meet, in the reader's
// order of checks.
TEST_F(CompletedTerminalTest, DamagedOrForeignFilesAreRefused) {
    auto good = encode(captured(), key, record.status.exit);
    ASSERT_TRUE(good) << good.error().display();
    // Bytes 8 to 11 hold the length of the metadata, highest byte first. Each char goes through
    // uint8_t before it is widened, or a byte of 0x80 and above could be sign-extended and spoil
    // the sum.
    const std::uint32_t m = (std::uint32_t(std::uint8_t((*good)[8])) << 24) |
                            (std::uint32_t(std::uint8_t((*good)[9])) << 16) |
                            (std::uint32_t(std::uint8_t((*good)[10])) << 8) | std::uint8_t((*good)[11]);
    const std::string metadata = good->substr(header_bytes, m);
    // Swaps in other metadata and rewrites its length, keeping the other header bytes and the
    // payload, so a case tests the metadata itself and not a length that disagrees. For 4097
    // characters the four length bytes become 0, 0, 16 and 1.
    const auto with_metadata = [&](std::string text) {
        std::string file = good->substr(0, 8);
        for (int shift = 24; shift >= 0; shift -= 8) file.push_back(char((text.size() >> shift) & 0xFF));
        file += good->substr(12, 8);
        return file + text + good->substr(header_bytes + m);
    };
    // Changes the first match only, and reports a failure if the text isn't there, so a change in
    // how the metadata is spelled can't quietly leave a case without its damage.
    const auto replaced = [&](std::string_view from, std::string_view to) {
        std::string text = metadata;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return with_metadata(text.replace(at, from.size(), to));
    };
    // Flipping the lowest bit of the last byte keeps all lengths right, so the refusal has to come
    // from the content of the payload.
    std::string flipped = *good;
    flipped.back() = static_cast<char>(flipped.back() ^ 1);
    std::string bad_magic = *good;
    bad_magic[0] = 'X';
    // The expected kinds separate a malformed file (invalid) from a well-formed one of another
    // version, run or exit (wrong_run) and from one over a size limit (too_large).
    const struct {
        const char* what;
        std::string file;
        Kind kind;
    } cases[] = {
        {"one byte after the last section", *good + "x", Kind::invalid},
        {"one payload byte changed", flipped, Kind::invalid},
        {"another magic", bad_magic, Kind::invalid},
        {"version 2", replaced(R"("version":1)", R"("version":2)"), Kind::wrong_run},
        {"an unknown key", replaced(R"("version":1)", R"("version":1,"extra":0)"), Kind::invalid},
        {"another run", replaced(R"("epochOffset":120)", R"("epochOffset":121)"), Kind::wrong_run},
        {"another exit", replaced(R"("code":0)", R"("code":1)"), Kind::wrong_run},
        {"a metadata record past its limit", with_metadata(std::string(4097, ' ')), Kind::too_large},
    };
    for (const auto& c : cases) {
        auto read = decode(c.file, key, record.status.exit);
        ASSERT_FALSE(read) << c.what;
        EXPECT_EQ(read.error().kind, c.kind) << c.what << ": " << read.error().display();
    }
    // The size limit is checked before anything is read.
    const std::string huge(max_file_bytes + 1, '\0');
    // The limit is inclusive. One byte above it is too large, while a file of exactly the limit
    // gets past the size check and is refused for its content instead.
    EXPECT_EQ(decode(huge, key, record.status.exit).error().kind, Kind::too_large);
    EXPECT_EQ(decode(std::string(max_file_bytes, '\0'), key, record.status.exit).error().kind, Kind::invalid);
}

TEST_F(CompletedTerminalTest, CapturesOutsideTheLimitsAreNotWritten) {
    CompletedTerminal too_long = captured(0);
    // The rows are as wide as the screen, so the single row above the limit is the only thing
    // wrong with the history.
    too_long.history.assign(max_history_rows + 1, std::vector<proto::GridCell>(30));
    too_long.history_metadata.clear();
    EXPECT_EQ(check_capture_size(too_long).error().kind, Kind::too_large);

    CompletedTerminal held_back = captured();
    // ESC and a closing bracket open a control string that never ends here. A capture that still
    // holds such bytes back is refused.
    held_back.marker_buffer = "\x1b]";
    EXPECT_EQ(encode(held_back, key, record.status.exit).error().kind, Kind::invalid);

    CompletedTerminal early = captured();
    // With the key bound at 120 this offset is 119, one byte before the run's own output starts.
    early.log_offset = key.epoch_offset - 1;
    EXPECT_EQ(encode(early, key, record.status.exit).error().kind, Kind::invalid);

    // A keyboard snapshot must agree with the keyboard state beside it.
    CompletedTerminal keyboard = captured();
    keyboard.keyboard_snapshot = term::KeyboardSnapshot{{1}, {}, 1};
    EXPECT_EQ(encode(keyboard, key, record.status.exit).error().kind, Kind::invalid);
    // The snapshot stays as it was and only the state beside it changes, so the encoding that
    // follows shows that the disagreement alone caused the refusal above.
    keyboard.keyboard = proto::KeyboardState{proto::KeyboardEnhancements{1}, false, false};
    auto file = encode(keyboard, key, record.status.exit);
    ASSERT_TRUE(file);
    auto read = decode(*file, key, record.status.exit);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->keyboard_snapshot, keyboard.keyboard_snapshot);

    // A history row one column short of the screen.
    CompletedTerminal narrow = captured();
    narrow.history.front().pop_back();
    narrow.history_metadata.clear();
    EXPECT_EQ(encode(narrow, key, record.status.exit).error().kind, Kind::invalid);
}

TEST_F(CompletedTerminalTest, OnlyLocalRunsWithAPlainExitAreKept) {
    proto::SessionRecord remote = record;
    remote.host = "builder";
    EXPECT_EQ(bind(remote, child(), 0).error().kind, Kind::unsupported_exit);
    // Nothing has been published in this test, so a local record would get an empty result here.
    // The error shows that the host is checked before absence is reported.
    EXPECT_EQ(store().load(remote, key).error().kind, Kind::unsupported_exit);
    proto::SessionRecord long_id = record;
    long_id.id.value = std::string(257, 'a');
    EXPECT_EQ(bind(long_id, child(), 0).error().kind, Kind::invalid);

    // The reason and its numbers have to agree: a code belongs to an exit and a nonzero signal to
    // a signalled end. A code with a signal beside it, signal zero and a daemon restart are all
    // refused.
    proto::ExitInfo signaled;
    signaled.reason = proto::ExitReason::signaled;
    signaled.signal = 9;
    proto::ExitInfo both = exited(1);
    both.signal = 9;
    proto::ExitInfo zero_signal = signaled;
    zero_signal.signal = 0;
    proto::ExitInfo restart;
    restart.reason = proto::ExitReason::daemon_restart;
    EXPECT_TRUE(supported_exit(exited(3)));
    EXPECT_TRUE(supported_exit(signaled));
    EXPECT_FALSE(supported_exit(both));
    EXPECT_FALSE(supported_exit(zero_signal));
    EXPECT_FALSE(supported_exit(restart));

    // A record that did not end as the capture says is not published.
    EXPECT_EQ(store().publish(record, key, captured(), exited(1)).error().kind, Kind::unsupported_exit);
    // The record, capture and exit agree this time; only the session named in the key differs,
    // which makes it the wrong run and not an unsupported exit.
    proto::CompletedRunKey other = key;
    other.session_id.value = "s_0000000000b2";
    EXPECT_EQ(store().publish(record, other, captured(), record.status.exit).error().kind, Kind::wrong_run);
}

TEST_F(CompletedTerminalTest, LinkedOrSharedFilesAndFoldersAreNotTrusted) {
    ASSERT_TRUE(store().publish(record, key, captured(), record.status.exit));
    // Read permission for the group is enough for a refusal. The mode is put back afterwards so
    // that the hard link is the only fault in the next check.
    ASSERT_EQ(::chmod(artifact().c_str(), 0640), 0);
    EXPECT_EQ(store().load(record, key).error().kind, Kind::invalid);
    ASSERT_EQ(::chmod(artifact().c_str(), 0600), 0);
    const fs::path second = dir.path() / "second-link";
    // The second name lies outside the store folder, but it raises the link count of the file
    // itself. Loading works again once that name is removed, so the contents were never the cause.
    fs::create_hard_link(artifact(), second);
    EXPECT_EQ(store().load(record, key).error().kind, Kind::invalid);
    fs::remove(second);
    EXPECT_TRUE(store().load(record, key));

    const fs::path link = dir.path() / "linked";
    // The link leads to a folder that opens under its own path, so it is the link itself that is
    // refused.
    fs::create_directory_symlink(folder, link);
    EXPECT_EQ(Store::open(link).error().kind, Kind::invalid);
    auto missing = Store::open(dir.path() / "missing");
    ASSERT_FALSE(missing);
    // A missing folder is an io error that keeps the platform's not_found inside it, unlike a
    // folder that exists but is refused as invalid.
    EXPECT_EQ(missing.error().kind, Kind::io);
    EXPECT_EQ(missing.error().io.kind, platform::ErrorKind::not_found);
    // Comes last because the fixture's own folder can't be opened as a store after this.
    ASSERT_EQ(::chmod(folder.c_str(), 0750), 0);
    EXPECT_EQ(Store::open(folder).error().kind, Kind::invalid);
}

TEST_F(CompletedTerminalTest, PruningKeepsTheNewestOfTheKeptArtifacts) {
    Store s = store();
    // Pads the number with zeros to 64 characters so that the name has the shape of a real
    // artifact; 50 becomes 62 zeros followed by 50.
    const auto name_of = [](int n) {
        std::string hex = std::to_string(n);
        return "completed-" + std::string(64 - hex.size(), '0') + hex + ".bin";
    };
    // Sets the modification time explicitly, so the order of age doesn't depend on how fast the
    // files are made or how finely the file system keeps time.
    const auto make = [&](const std::string& name, std::size_t size, std::int64_t age_s) {
        std::ofstream(folder / name) << std::string(size, 'x');
        const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(age_s);
        fs::last_write_time(folder / name, when);
    };
    std::set<std::string> keep;
    for (int i = 0; i < 5; ++i) {
        // Ages run from 100 seconds for file 0 down to 96 for file 4, so a higher number means a
        // newer file.
        make(name_of(i), 1, 100 - i);
        keep.insert(name_of(i));
    }
    make(name_of(50), 1, 1);                                  // newest, but not kept
    fs::create_directory(folder / name_of(60));               // a folder named like one
    fs::create_symlink(folder / name_of(0), folder / name_of(61));
    std::ofstream(folder / ".completed-0123.tmp") << "partial";  // never touched

    // The limits are four files and 1,000 bytes. The kept files hold five bytes together, so only
    // the count can force one of them out.
    ASSERT_TRUE(s.retain_within(keep, 4, 1'000));
    // Looks at the entry itself without following it. Entry 61 is a link to file 0, which has just
    // been pruned, so a plain existence check would report the dangling link as gone.
    const auto present = [&](int n) { return fs::exists(fs::symlink_status(folder / name_of(n))); };
    EXPECT_FALSE(present(0));  // the oldest kept one goes for the count
    for (int i = 1; i < 5; ++i) EXPECT_TRUE(present(i)) << i;
    EXPECT_FALSE(present(50));
    EXPECT_TRUE(present(60));
    EXPECT_TRUE(present(61));
    EXPECT_TRUE(fs::exists(folder / ".completed-0123.tmp"));

    // Then by size: three bytes allowed, one-byte files, the oldest go.
    ASSERT_TRUE(s.retain_within(keep, 256, 3));
    EXPECT_FALSE(present(1));
    EXPECT_TRUE(present(2) && present(3) && present(4));
    EXPECT_TRUE(s.discard(key));  // nothing to discard is no failure
}

TEST_F(CompletedTerminalTest, AThirdOperationAtOnceIsBusy) {
    // Publishing has to happen before the slots are taken, since it needs one itself.
    ASSERT_TRUE(store().publish(record, key, captured(), record.status.exit));
    {
        // Two slots are all there are, and they are shared between stores: the stores opened below
        // are new objects and still find none free. Opening a store takes no slot, and the inner
        // scope gives both back.
        auto first = OperationSlot::take();
        auto second = OperationSlot::take();
        ASSERT_TRUE(first && second);
        EXPECT_EQ(active_operations(), 2u);
        const auto busy = store().load(record, key);
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error().display(), "completed terminal storage is busy");
        EXPECT_EQ(store().publish(record, key, captured(), record.status.exit).error().kind, Kind::busy);
        EXPECT_EQ(store().retain_within({}, 256, 1).error().kind, Kind::busy);
        // Deleting takes no slot.
        EXPECT_TRUE(store().unlink("completed-none.bin"));
    }
    EXPECT_EQ(active_operations(), 0u);
    // Slots are given back on every path, refusals included.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(store().load(record, key));
    proto::SessionRecord remote = record;
    remote.host = "builder";
    EXPECT_FALSE(store().load(remote, key));
    EXPECT_EQ(active_operations(), 0u);
}

}  // namespace
}  // namespace pemu::engine::completed_terminal

namespace pemu::engine::completed_terminal {
namespace {

// The registry's side: a run is found only for an ended local record whose
// key it knows, and a reloaded registry keeps the artifact of the key its
// record's recovery folder names.
TEST_F(CompletedTerminalTest, TheRegistryFindsAndKeepsOnlyTheRunsItsRecordsName) {
    // The registry is given only this path. The recovery folders under sessions and the store
    // folder both lie beside the file, and that is where it finds them.
    const fs::path state = dir.path() / "state.json";
    const std::string& id = record.id.value;
    const fs::path recovery = dir.path() / "sessions" / id;
    {
        Registry registry(state.string());
        registry.insert(record);
        EXPECT_FALSE(registry.completed_run(id)) << "no binding and no completed-run.json";
        ASSERT_TRUE(proto::write_json_atomic(recovery, proto::SessionRecoveryStore::completed_run_file, key));
        // The key file was written after the registry was created, and the run is found without a
        // reload.
        auto handle = registry.completed_run(id);
        ASSERT_TRUE(handle);
        EXPECT_EQ(handle->key, key);
        // The handle is taken before the artifact exists and used again after publishing, so each
        // load looks at the folder afresh rather than remembering the first answer.
        auto none = handle->load();
        ASSERT_TRUE(none && !*none) << "the artifact is not written yet";
        ASSERT_TRUE(store().publish(record, key, captured(), exited(0)));
        auto loaded = handle->load();
        ASSERT_TRUE(loaded && *loaded);
        EXPECT_EQ(**loaded, captured());

        ASSERT_TRUE(registry.reserve_launch(id, false));
        EXPECT_FALSE(registry.completed_run(id)) << "a launch is pending";
        // The reservation has to end first, or the pending launch would by itself explain the
        // refusals below.
        registry.end_launch(id);
        proto::SessionRecord changed = record;
        changed.status = proto::SessionStatus::starting();
        registry.insert(changed);
        EXPECT_FALSE(registry.completed_run(id)) << "not ended";
        changed = record;
        changed.host = "host-1";
        registry.insert(changed);
        EXPECT_FALSE(registry.completed_run(id)) << "remote";
        // Puts the ended local record back before saving, because the registries loaded below need
        // state.json to hold a record that its key can match.
        registry.insert(record);
        ASSERT_TRUE(registry.persist_now());
    }
    Registry again(state.string());
    ASSERT_TRUE(again.load());
    // Nothing was bound in this registry, so the name to keep comes from the reloaded record
    // together with the key in its recovery folder.
    EXPECT_EQ(again.completed_retention().keep, std::set<std::string>{*artifact_name(key)});
    ASSERT_TRUE(again.completed_retention().apply());
    EXPECT_TRUE(fs::exists(artifact()));

    // A key left by an earlier record under the same id binds nothing, so its
    // artifact goes at the next pruning.
    proto::CompletedRunKey stale = key;
    // Only the creation time differs: 1 ms against 1,700,000,000,123.5 ms in the record. The
    // session id still matches, so the id alone isn't enough to tie a key to a record.
    stale.record_created_at = proto::DateMillis(1.0);
    ASSERT_TRUE(proto::write_json_atomic(recovery, proto::SessionRecoveryStore::completed_run_file, stale));
    Registry third(state.string());
    ASSERT_TRUE(third.load());
    EXPECT_TRUE(third.completed_retention().keep.empty());
    ASSERT_TRUE(third.completed_retention().apply());
    EXPECT_FALSE(fs::exists(artifact()));
}

}  // namespace
}  // namespace pemu::engine::completed_terminal
