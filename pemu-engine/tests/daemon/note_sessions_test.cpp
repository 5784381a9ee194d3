// Note sessions through the real daemon: spawning a note (new or existing),
// deleting it with its note, reopening it from the trash, and the start-up
// pass that gives notes written while no daemon ran their sessions.

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/control_fixture.hpp"
#include "daemon/daemon_fixture.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/json/json.hpp"
#include "pemu/notes/store.hpp"
#include "pemu/record/record.hpp"

namespace pemu::engine {
namespace note_sessions_test {
namespace {

namespace fs = std::filesystem;
using control::test::error_code;
using control::test::error_message;
using control::test::int_of;
using control::test::member;
// Runs a daemon over a notes folder of its own and compares the session records, read through the
// socket, with the note files, read through a NoteStore on the same folder. A note and its session
// point at each other: the record holds noteId, and the note's front matter holds a session key.
// Spawning, deleting, reopening and the start-up pass have to keep these two ends in step. Tests
// of the start-up pass stop the daemon, change the folders by hand and then call restart().
std::string q(const std::string& text) { return control::test::quoted(text); }
using control::test::text_of;
using control::test::with_session;

class NoteSessions : public control::test::DaemonTest {
  protected:
    NoteSessions() : DaemonTest("pemu-note-sessions") {}

    // The base class is built before these members, so `root` is ready for their initialisers.
    fs::path notes_dir = root.path() / "notes";
    fs::path project = root.path() / "project";
    // Works on the daemon's folder from the test's side, so tests can prepare and inspect notes
    // without the socket. It must stay declared after notes_dir, because members are initialised
    // in order of declaration.
    notes::NoteStore store{notes_dir};

    // Adds the notes folder to the base class's options. restart() comes through here as well, so
    // a second daemon is pointed at the same notes as the first.
    void configure(pemu::test::DaemonRun::Options& options) override {
        DaemonTest::configure(options);
        options.env["PEMU_NOTES_DIR"] = notes_dir.string();
    }

    void SetUp() override {
        fs::create_directories(project);
        fs::create_directories(notes_dir);
        // Replaces whatever mode the umask left with access for the owner alone.
        fs::permissions(notes_dir, fs::perms::owner_all, fs::perm_options::replace);
        // Comes last so that both folders are in place before the base class brings the daemon up.
        DaemonTest::SetUp();
    }

    // Starts (again) a daemon over whatever the folders hold now.
    void restart() {
        // The old daemon has to go first, as both use the same home and support folders. Assigning
        // the new one straight to `run` would build it while the old one still existed.
        run.reset();
        fs::create_directories(home);
        pemu::test::DaemonRun::Options options;
        configure(options);
        run = std::make_unique<pemu::test::DaemonRun>(control::test::daemon_program, home, support,
                                                      std::move(options));
        // A failed ASSERT leaves only this helper; the calling test carries on with its next line.
        ASSERT_TRUE(run->wait_serving()) << run->err();
    }

    // `rest` continues the JSON object after cwd, so it is either empty or starts with a comma.
    // The whole answer is returned, for tests that expect a refusal.
    json::Value spawn_note(const std::string& rest) {
        return call("session.spawn", R"({"kind":"note","cwd":)" + q(project.string()) + rest + "}");
    }

    // A note written straight into the folder, as pemutal does without a
    // daemon; `front` adds front-matter keys.
    std::string write_note(const std::string& title, const std::map<std::string, std::string>& front = {}) {
        // No session is passed, so the note starts without a link, which is the state the start-up
        // pass looks for.
        auto made = store.create_for_session(notes::Document::make(title, {}), project.string(), std::nullopt,
                                             notes::Author::cli());
        EXPECT_TRUE(made) << (made ? "" : made.error().message);
        if (!made) return {};
        if (!front.empty()) {
            // The extra keys go in as a second write, after the note exists. A "session" key given
            // here makes the note name a session that its creation knew nothing of.
            auto changed = store.update<bool>(made->first, notes::Author::cli(), [&](notes::Note& note) -> notes::Result<bool> {
                for (const auto& [key, value] : front) note.front.set(key, value);
                return true;
            });
            EXPECT_TRUE(changed);
        }
        return made->first;
    }

    // Gathers every match and does not stop at the first, so that a test can notice two records
    // for one note.
    std::vector<json::Value> note_records(const std::string& note_id) {
        std::vector<json::Value> found;
        const json::Value list = ok("session.list", "{}");
        for (const json::Value& record : *member(list, "sessions")->if_array()) {
            if (text_of(member(record, "noteId")) == note_id) found.push_back(record);
        }
        return found;
    }

    // An empty string means either that the note has no session key or that its metadata could not
    // be read, so a caller polling for a link can simply wait for a non-empty one.
    std::string front_session(const std::string& note_id) {
        auto meta = store.meta(note_id);
        return meta && meta->session ? *meta->session : std::string();
    }
};

TEST_F(NoteSessions, BlankTitledSpawnMakesAnUntitledIdleSessionLinkedBothWays) {
    // A title of three spaces counts as no title at all.
    const json::Value answer = spawn_note(R"(,"title":"   ","initialPrompt":"- [ ] first thing")");
    const json::Value* record = member(answer, "ok");
    ASSERT_NE(record, nullptr) << json::to_text(answer);
    const std::string id = text_of(member(*record, "id"));
    const std::string note_id = text_of(member(*record, "noteId"));
    ASSERT_FALSE(note_id.empty());
    EXPECT_EQ(text_of(member(*record, "title")), "Untitled");
    // A session that got its name this way has 0 here, while a title given in the spawn yields 3,
    // as the next test shows.
    EXPECT_EQ(int_of(member(*record, "titleSource")), 0);
    EXPECT_EQ(text_of(member(*record, "resumability")), "notResumable");
    EXPECT_EQ(text_of(member(*record, "cwd")), project.string());

    auto note = store.load(note_id);
    ASSERT_TRUE(note);
    // "Untitled" belongs to the session record alone; the note keeps an empty title.
    EXPECT_EQ(note->doc.title, "");
    EXPECT_EQ(note->front.get("project").value_or(""), project.string());
    EXPECT_EQ(note->front.get("session").value_or(""), id);
    EXPECT_NE(note->to_markdown().find("first thing"), std::string::npos);
    // Read without waiting: the saved state has to hold the link soon enough that a spawn which
    // has answered is already on disk.
    EXPECT_NE(control::test::read_file(support / "state.json").find(note_id), std::string::npos);

    auto listed = this->listed(id);
    ASSERT_TRUE(listed);
    // The status is an object with the state's name as its key, so finding the member is the
    // check.
    EXPECT_NE(member(*member(*listed, "status"), "idle"), nullptr) << json::to_text(*listed);

    // The same note again: its record, no second one.
    const json::Value again = spawn_note(",\"noteId\":" + q(note_id));
    EXPECT_EQ(text_of(member(*member(again, "ok"), "id")), id);
    EXPECT_EQ(note_records(note_id).size(), 1u);
}

TEST_F(NoteSessions, TitledSpawnNamesTheSessionForTheUser) {
    const json::Value record = ok("session.spawn", R"({"kind":"note","cwd":)" + q(project.string()) +
                                                       R"(,"title":"  Buy milk "})");
    // The blanks around "  Buy milk " are trimmed, both in the record and in the note's own title
    // below.
    EXPECT_EQ(text_of(member(record, "title")), "Buy milk");
    EXPECT_EQ(int_of(member(record, "titleSource")), 3);
    auto meta = store.meta(text_of(member(record, "noteId")));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->title, "Buy milk");
}

TEST_F(NoteSessions, SpawnRefusals) {
    struct Case {
        std::string rest;
        std::string code;
        std::string message;
    };
    // The last two cases differ in kind. The first id is well formed but has no note, so it is
    // not_found; "../x" would step out of the notes folder as a file name and is refused for its
    // form, as bad_request.
    const std::vector<Case> cases{
        {R"(,"host":"box")", "bad_request", "notes are stored on this computer; they cannot be opened on a remote host"},
        {R"(,"newWorktree":true)", "bad_request", "a note has no worktree"},
        {R"(,"noteId":"20200101-000000-none")", "not_found", "no note \"20200101-000000-none\""},
        {R"(,"noteId":"../x")", "bad_request", "invalid note id \"../x\""},
    };
    for (const Case& c : cases) {
        const json::Value answer = spawn_note(c.rest);
        EXPECT_EQ(error_code(answer), c.code) << c.rest;
        EXPECT_EQ(error_message(answer), c.message) << c.rest;
    }
    // The cwd is trimmed before it is checked, so the message quotes the path without its blanks.
    const json::Value missing = call("session.spawn", R"({"kind":"note","cwd":"  /no/such/folder "})");
    EXPECT_EQ(error_code(missing), "cwd_missing");
    EXPECT_EQ(error_message(missing), "cwd \"/no/such/folder\" is not a directory");
    // Checked after all the refusals: none of them may leave a session behind.
    EXPECT_EQ(session_count(), 0u);
}

TEST_F(NoteSessions, SpawnOfANoteWhoseProjectWentAwayUsesTheGivenFolder) {
    const fs::path gone = root.path() / "gone";
    fs::create_directories(gone);
    // Its key names a session, so the start-up pass leaves it to the spawn.
    auto made = store.create_for_session(notes::Document::make("Moved", {}), gone.string(), "s_0000000000ee",
                                         notes::Author::cli());
    ASSERT_TRUE(made);
    // The folder existed while the note was made, so the note now names a project path that leads
    // nowhere.
    fs::remove(gone);
    const json::Value record = ok("session.spawn", R"({"kind":"note","cwd":)" + q(project.string()) +
                                                       ",\"noteId\":" + q(made->first) + "}");
    EXPECT_EQ(text_of(member(record, "cwd")), project.string());
    EXPECT_EQ(text_of(member(record, "title")), "Moved");
    // The spawn replaces the old key, s_0000000000ee, with the id of the session it made;
    // otherwise the note would go on naming a session that does not exist.
    EXPECT_EQ(front_session(made->first), text_of(member(record, "id")));
}

TEST_F(NoteSessions, ANoteFileLinkedToADeviceIsRefusedAtOnce) {
    // Its key names a session from the start, so the start-up pass never
    // takes it.
    auto made = store.create_for_session(notes::Document::make("Zero", {}), project.string(), "s_0000000000ee",
                                         notes::Author::cli());
    ASSERT_TRUE(made);
    const std::string note_id = made->first;
    const fs::path file = notes_dir / (note_id + ".md");
    fs::remove(file);
    // Reading /dev/zero never reaches an end, so code that read the file through the link would
    // hang or fill memory. The time limit below turns that into a failure, and the message shows
    // that the file's type was the reason for the refusal.
    fs::create_symlink("/dev/zero", file);
    const auto started = std::chrono::steady_clock::now();
    const json::Value answer = spawn_note(",\"noteId\":" + q(note_id));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_NE(error_message(answer).find("note is not a regular file"), std::string::npos) << json::to_text(answer);
    EXPECT_EQ(session_count(), 0u);
}

TEST_F(NoteSessions, ANoteSessionHasNoTerminal) {
    const std::string id = text_of(member(ok("session.spawn", R"({"kind":"note","cwd":)" + q(project.string()) + "}"), "id"));
    for (const std::string method : {"session.read_screen", "session.send_text"}) {
        const json::Value answer = call(method, with_session(id, R"(,"text":"x")"));
        EXPECT_EQ(error_code(answer), "session_has_no_terminal") << method;
    }
    // The refused calls must not disturb the session: it is still listed and still idle.
    auto listed = this->listed(id);
    ASSERT_TRUE(listed);
    EXPECT_NE(member(*member(*listed, "status"), "idle"), nullptr);
}

TEST_F(NoteSessions, DeleteNoteTrashesTheNoteAndReopenBringsBothBack) {
    const json::Value record = ok("session.spawn", R"({"kind":"note","cwd":)" + q(project.string()) +
                                                       R"(,"title":"Plan"})");
    const std::string id = text_of(member(record, "id"));
    const std::string note_id = text_of(member(record, "noteId"));
    const fs::path file = notes_dir / (note_id + ".md");
    ASSERT_TRUE(fs::exists(file));

    // Deleting drops the session from the list and moves the file into .trash under the same name,
    // which is what lets the reopen below find it.
    EXPECT_EQ(json::to_text(ok("session.delete_note", with_session(id))), "{}");
    EXPECT_FALSE(listed(id));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(notes_dir / ".trash" / (note_id + ".md")));

    // No id is given: the session closed last comes back. It keeps its old id, so the session key
    // in the restored note still fits.
    const json::Value reopened = ok("session.reopen_last", "{}");
    EXPECT_EQ(text_of(member(reopened, "id")), id);
    EXPECT_TRUE(listed(id));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(notes_dir / ".trash" / (note_id + ".md")));
    EXPECT_EQ(front_session(note_id), id);
}

TEST_F(NoteSessions, DeleteNoteOfOtherSessionsAndOfAGoneNote) {
    const std::string shell = spawn_shell();
    const json::Value refused = call("session.delete_note", with_session(shell));
    EXPECT_EQ(error_code(refused), "bad_request");
    EXPECT_EQ(error_message(refused), "session " + q(shell) + " is not a note");
    // The kind is checked before anything is removed, so the refused shell session lives on.
    EXPECT_TRUE(listed(shell));

    const json::Value unknown = call("session.delete_note", with_session("s_000000000000"));
    EXPECT_EQ(error_code(unknown), "not_found");
    EXPECT_EQ(error_message(unknown), "s_000000000000");

    const json::Value record = ok("session.spawn", R"({"kind":"note","cwd":)" + q(project.string()) + "}");
    const std::string id = text_of(member(record, "id"));
    // The file vanishes behind the daemon's back. Deleting must still succeed and drop the
    // session, or a note lost this way would leave a session that this call could not clear.
    fs::remove(notes_dir / (text_of(member(record, "noteId")) + ".md"));
    EXPECT_EQ(json::to_text(ok("session.delete_note", with_session(id))), "{}");
    EXPECT_FALSE(listed(id));
}

TEST_F(NoteSessions, NotesAreNeverWrittenUnderTheRegistryLock) {
    // While the notes folder's lock is taken elsewhere, a note spawn waits
    // for it, and the rest of the daemon answers meanwhile.
    auto held = store.lock();
    ASSERT_TRUE(held);
    // The spawn blocks until the lock is free, so it runs on its own thread and over its own
    // connection, leaving the fixture's calls usable.
    auto spawned = std::async(std::launch::async, [&] {
        control::test::Client client(socket);
        return client.call(R"({"id":1,"method":"session.spawn","params":{"kind":"note","cwd":)" +
                           q(project.string()) + R"(,"title":"Waits"}})");
    });
    // Still no answer after half a second shows that the spawn is really waiting for the folder.
    EXPECT_EQ(spawned.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    const auto asked = std::chrono::steady_clock::now();
    // Listing the sessions needs the registry. If the waiting spawn held the registry's lock, this
    // call would wait as well and miss the limit below. The count of 0 also shows that no record
    // appears before the note can be written.
    EXPECT_EQ(session_count(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
    // Has to come before get(), which would otherwise wait for a spawn that itself waits for this
    // lock.
    held->reset();
    const json::Value answer = spawned.get();
    EXPECT_EQ(text_of(member(*member(answer, "ok"), "title")), "Waits");
}

TEST_F(NoteSessions, StartUpAdoptsNotesWrittenWhileNoDaemonRan) {
    // A removed note session whose note still names it, and a note session
    // that lost its link.
    const json::Value removed = ok("session.spawn", R"({"kind":"note","cwd":)" + q(project.string()) +
                                                        R"(,"title":"Removed"})");
    const std::string removed_note = text_of(member(removed, "noteId"));
    // Unlike session.delete_note, this drops only the session; the note file stays in the folder
    // with its key.
    ok("session.remove", with_session(text_of(member(removed, "id"))));
    // The daemon must be down before state.json is edited by hand, so that it neither misses the
    // change nor writes over it.
    run.reset();

    // A note record with no note id, as if its link had been lost. It is saved as exited, so the
    // idle status checked later must come from the new daemon.
    proto::SessionRecord unlinked;
    unlinked.id.value = "s_0000000000aa";
    unlinked.kind.id = "note";
    unlinked.cwd = project.string();
    unlinked.title = "Lost link";
    proto::ExitInfo exit;
    exit.reason = proto::ExitReason::exited;
    unlinked.status = proto::SessionStatus::exited(exit);
    unlinked.created_at = proto::DateMillis(1'700'000'000'000.0);
    unlinked.updated_at = unlinked.created_at;
    {
        Registry writer((support / "state.json").string());
        // Loading first keeps what the file already holds, since the registry is written back
        // afterwards. The block ends the writer before a new daemon opens the same file.
        ASSERT_TRUE(writer.load());
        writer.insert(unlinked);
        ASSERT_TRUE(writer.persist_now());
    }
    // Four notes for four outcomes: one without a key is adopted, an archived one is left alone,
    // one that names an unknown session is left alone, and one that names the record above gets
    // its link back.
    const std::string fresh = write_note("Written offline");
    const std::string archived = write_note("Put away", {{"archived", "true"}});
    const std::string names_gone = write_note("Names a gone session", {{"session", "s_0000000000ff"}});
    const std::string relinks = write_note("Relinks", {{"session", unlinked.id.value}});

    restart();
    // The record comes first, then the note's key that names it.
    ASSERT_TRUE(pemu::test::eventually([&] { return !front_session(fresh).empty(); }, std::chrono::seconds(10)));
    const std::vector<json::Value> adopted = note_records(fresh);
    ASSERT_EQ(adopted.size(), 1u);
    EXPECT_EQ(text_of(member(adopted[0], "title")), "Written offline");
    EXPECT_EQ(text_of(member(adopted[0], "cwd")), project.string());
    EXPECT_EQ(front_session(fresh), text_of(member(adopted[0], "id")));

    const std::vector<json::Value> relinked = note_records(relinks);
    ASSERT_EQ(relinked.size(), 1u);
    // The existing record is linked again under its own id; a new record would have left two
    // sessions for one note.
    EXPECT_EQ(text_of(member(relinked[0], "id")), unlinked.id.value);
    EXPECT_NE(member(*member(relinked[0], "status"), "idle"), nullptr);

    EXPECT_TRUE(note_records(archived).empty());
    EXPECT_TRUE(note_records(names_gone).empty());
    // Its key still names the removed session, so the pass takes it as removed on purpose and does
    // not bring it back.
    EXPECT_TRUE(note_records(removed_note).empty());
    // One session adopted for the fresh note plus the relinked one; the other three notes add
    // none.
    EXPECT_EQ(session_count(), 2u);
}

TEST_F(NoteSessions, ASpawnRacingTheStartUpPassMakesOneRecordPerNote) {
    // The notes must be written with no daemon running, so that the next start finds all 24
    // without a session.
    run.reset();
    std::vector<std::string> ids;
    for (int i = 0; i < 24; ++i) ids.push_back(write_note("Race " + std::to_string(i)));
    restart();
    // Every note opened by a client while the pass may still run.
    std::vector<std::future<json::Value>> opened;
    for (const std::string& note_id : ids) {
        // Each task has its own connection, so the 24 spawns can overlap with one another and with
        // the pass.
        opened.push_back(std::async(std::launch::async, [&, note_id] {
            control::test::Client client(socket);
            return client.call(R"({"id":1,"method":"session.spawn","params":{"kind":"note","cwd":)" +
                               q(project.string()) + ",\"noteId\":" + q(note_id) + "}}");
        }));
    }
    for (auto& answer : opened) {
        const json::Value value = answer.get();
        // A spawn that finds the pass got there first must still succeed, answering with the
        // record that exists.
        EXPECT_NE(member(value, "ok"), nullptr) << json::to_text(value);
    }
    // Waits for at least 24 and not exactly 24, so a surplus record does not end as a bare timeout
    // but reaches the checks below, which name the note.
    ASSERT_TRUE(pemu::test::eventually([&] { return session_count() >= ids.size(); }, std::chrono::seconds(10)));
    // Let the pass finish whatever it still had in hand.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const std::string& note_id : ids) {
        const auto records = note_records(note_id);
        ASSERT_EQ(records.size(), 1u) << note_id;
        // The note has to name the one record that was kept; a key left by the losing side of the
        // race would differ.
        EXPECT_EQ(front_session(note_id), text_of(member(records[0], "id")));
    }
    // The loop looks only at records tied to these notes; the total also catches a stray record
    // tied to none of them.
    EXPECT_EQ(session_count(), ids.size());
}

}  // namespace
}  // namespace note_sessions_test
}  // namespace pemu::engine
