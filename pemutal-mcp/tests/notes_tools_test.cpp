// The note tools through the bridge, on a notes folder of the test's own and
// the facts of a real daemon's sessions.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "json_text.hpp"
#include "live_daemon.hpp"
#include "pemu/mcp/notes.hpp"
#include "pemu/notes/store.hpp"
#include "pemu/test/command.hpp"

namespace pemu::mcp {
namespace {

namespace fs = std::filesystem;

// Calls the note tools in process and compares their JSON replies, exact error texts and the
// resulting files. The daemon is shared by a suite, but SetUp gives each test its own notes
// folder, a seeded note plan-1 and a fresh shell session that acts as the caller. Tests place
// further notes straight through NoteStore, then go through call when a refusal is expected or
// ok_call when success is. NotesInterop reuses this setup to drive the separate program from Node,
// and the last test calls the report function directly with hand-built session records.
class NoteTools : public LiveDaemon {
  protected:
    void SetUp() override {
        folder_ = std::make_unique<pemu::test::TempDir>("pemu-note-tools");
        dir_ = folder_->path() / "notes";
        caller_ = spawn_shell();
        // Stops here if the spawn failed, so no test runs with an empty caller id.
        ASSERT_FALSE(caller_.empty());
        pemu::notes::NoteStore store(dir_);
        fs::create_directories(dir_);
        // Later tests rely on these details: the open to-do has index 0 and the ticked one index
        // 1, the word "soon" is in the body, and the pinned line must survive an edit.
        ASSERT_TRUE(store.write("plan-1", "---\nid: plan-1\ncreated: 2024-01-02T03:04:05Z\npinned: true\n---\n"
                                          "# Plan\n\n- [ ] Write the store\n- [x] Read the brief\n\nShip it **soon**.\n"));
    }
    // Built anew for each call. The caller id tells the tools which session is acting, and
    // notes_folder points them at this test's folder.
    Bridge caller_bridge() const {
        Bridge b = bridge(caller_);
        b.notes_folder = dir_;
        return b;
    }
    // Hands the error text back without failing the test, so refusals can be compared word for
    // word.
    std::expected<json::Value, std::string> call(std::string_view tool, std::string_view arguments) const {
        return caller_bridge().call(tool, test_json::parse(arguments));
    }
    // For calls that must succeed: an error is recorded as a test failure and an empty value is
    // returned.
    json::Value ok_call(std::string_view tool, std::string_view arguments) const {
        auto reply = call(tool, arguments);
        EXPECT_TRUE(reply) << tool << ": " << reply.error();
        return reply ? std::move(*reply) : json::Value();
    }
    std::string text_of(const fs::path& p) const { return pemu::test::file_bytes(p); }

    std::unique_ptr<pemu::test::TempDir> folder_;
    fs::path dir_;
    std::string caller_;
};

TEST_F(NoteTools, ReadNoteGivesMarkdownTodosAndBacklinks) {
    pemu::notes::NoteStore store(dir_);
    ASSERT_TRUE(store.write("other-1", "# Other\n\nsee [@Plan](pemu://note/plan-1)\n"));
    // Lower case on purpose: the lookup still finds the note titled Plan.
    const json::Value reply = ok_call("read_note", R"({"note":"plan"})");
    EXPECT_EQ(reply.find("id")->as_string(), "plan-1");
    // The text starts at the heading: the front matter between the --- lines is left out of the
    // reply.
    EXPECT_EQ(reply.find("markdown")->as_string(), "# Plan\n\n- [ ] Write the store\n- [x] Read the brief\n\nShip it **soon**.\n");
    const auto& todos = *reply.find("todos")->if_array();
    ASSERT_EQ(todos.size(), 2u);
    // The pointer is tested before it is read, so a checked field of another type fails the
    // comparison instead of dereferencing null.
    EXPECT_EQ(todos[1].find("checked")->if_bool() != nullptr && *todos[1].find("checked")->if_bool(), true);
    const auto& backlinks = *reply.find("backlinks")->if_array();
    ASSERT_EQ(backlinks.size(), 1u);
    EXPECT_EQ(backlinks[0].find("title")->as_string(), "Other");
    // Numbers are compared as JSON text, which checks value and form without picking a number
    // type.
    EXPECT_EQ(json::to_text(*reply.find("backlinks_total")), "1");
    EXPECT_EQ(reply.find("sessions_unavailable"), nullptr);

    EXPECT_EQ(call("read_note", R"({"note":"nothing like it"})").error(), "no note matches \"nothing like it\"");
    // The word origin is not looked up as a title: it asks for the note among the caller's
    // ancestors. The caller was spawned without a parent, so there is none.
    EXPECT_EQ(call("read_note", R"({"note":"origin"})").error(),
              "this session was not started from a note (no note session among its ancestors)");
}

TEST_F(NoteTools, EditNoteChangesTheFileAndRecordsTheCallersVersion) {
    const json::Value read = ok_call("read_note", R"({"note":"Plan"})");
    ASSERT_NE(read.find("markdown"), nullptr);
    const json::Value edited = ok_call("edit_note", R"({"note":"Plan","old_string":"Ship it **soon**.","new_string":"Ship it today."})");
    EXPECT_EQ(json::to_text(*edited.find("replacements")), "1");
    EXPECT_NE(text_of(dir_ / "plan-1.md").find("Ship it today."), std::string::npos);
    // The edit replaces text in the body and must leave the front matter in place.
    EXPECT_NE(text_of(dir_ / "plan-1.md").find("pinned: true"), std::string::npos);
    bool found = false;
    for (const auto& e : fs::directory_iterator(dir_ / ".history" / "plan-1")) {
        const std::string name = e.path().filename().string();
        // A version's file name holds its number, the writing session and the operation, parted by
        // tildes. Entries by other writers, and the file named last, do not end this way and are
        // passed over.
        if (name.ends_with("~" + caller_ + "~write.md")) {
            found = true;
            EXPECT_EQ(pemu::test::mode_of(e.path()), 0600u);
            // The part before the first tilde is the version: a name such as 12~caller~write.md
            // would give 12, which must equal the number in the reply.
            EXPECT_EQ(json::to_text(*edited.find("version")), name.substr(0, name.find('~')));
        }
    }
    // Without this the test would pass when no file matched, since the checks in the loop would
    // not run.
    EXPECT_TRUE(found);
    // Folders must be 0700 and files 0600, so the owner alone can read the notes, their history
    // and the lock file.
    EXPECT_EQ(pemu::test::mode_of(dir_), 0700u);
    EXPECT_EQ(pemu::test::mode_of(dir_ / "plan-1.md"), 0600u);
    EXPECT_EQ(pemu::test::mode_of(dir_ / ".lock"), 0600u);
    EXPECT_EQ(pemu::test::mode_of(dir_ / ".history"), 0700u);
    EXPECT_EQ(pemu::test::mode_of(dir_ / ".history" / "plan-1"), 0700u);
    EXPECT_EQ(pemu::test::mode_of(dir_ / ".history" / "plan-1" / "last"), 0600u);

    const std::string before = text_of(dir_ / "plan-1.md");
    // Differs from the text now in the note by letter case alone. The match is exact, so the edit
    // is refused, but the error points out the near match.
    const auto refused = call("edit_note", R"({"note":"Plan","old_string":"ship IT today.","new_string":"x"})");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("old_string was not found in the note.")) << refused.error();
    EXPECT_NE(refused.error().find("It matches if spaces, line breaks, or capital letters are ignored"), std::string::npos);
    // A refused edit must leave the file byte for byte as it was.
    EXPECT_EQ(text_of(dir_ / "plan-1.md"), before);
}

TEST_F(NoteTools, WriteNoteLinksWikiTitlesAndHistoryListsNewestFirst) {
    pemu::notes::NoteStore store(dir_);
    ASSERT_TRUE(store.write("other-1", "# Other\n"));
    // Each wiki title is looked up: Plan exists and becomes a link to plan-1, while Nowhere
    // matches no note and is reported back.
    const json::Value wrote = ok_call("write_note", R"({"note":"Other","append":"see [[Plan]] and [[Nowhere]]"})");
    EXPECT_EQ(json::to_text(*wrote.find("changes")), R"(["appended"])");
    EXPECT_EQ(json::to_text(*wrote.find("linked_notes")), R"(["plan-1"])");
    EXPECT_EQ(json::to_text(*wrote.find("unlinked_titles")), R"(["Nowhere"])");
    const json::Value links = ok_call("note_links", R"({"note":"Plan","depth":1})");
    const auto& back = *links.find("backlinks")->if_array();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].find("title")->as_string(), "Other");
    // At depth 1 the graph holds Plan and its one neighbour, Other. That the link shows up here
    // proves the append stored a real link and not just the bracketed title.
    EXPECT_EQ(links.find("graph")->find("nodes")->if_array()->size(), 2u);

    ASSERT_TRUE(call("write_note", R"({"note":"Other","entry":"Found the cause"})"));
    const json::Value history = ok_call("note_history", R"({"note":"Other"})");
    const auto& versions = *history.find("versions")->if_array();
    // The store's first write, the append and the entry are three changes. The bound is a minimum,
    // so further versions do not break the test.
    ASSERT_GE(versions.size(), 3u);
    EXPECT_GT(versions[0].find("version")->if_number()->u64(), versions[1].find("version")->if_number()->u64());
    EXPECT_EQ(versions[0].find("by")->as_string(), caller_);
    const std::string newest = json::to_text(*versions[0].find("version"));
    // The number is spliced in without quotes, exactly as the listing printed it, so it stays a
    // JSON number.
    const json::Value one = ok_call("note_history", std::string(R"({"note":"Other","version":)") + newest + "}");
    EXPECT_NE(one.find("markdown")->as_string().find("Found the cause"), std::string::npos);
    // A number that is not in the history is refused, and the error names the note by id though
    // the call used its title.
    EXPECT_EQ(call("note_history", R"({"note":"Other","version":5})").error(),
              "cannot read that version: note other-1 has no version 5");
}

TEST_F(NoteTools, WriteNoteRefusalsAreExact) {
    struct Case {
        const char* arguments;
        std::string message;
    };
    // The first four rows break rules about which arguments go together. The last is well formed
    // and fails when the to-do is looked up, so its message also names the note.
    const std::vector<Case> cases = {
        {R"({"note":"Plan","todo":"a","todo_index":1,"checked":true})", "pass todo or todo_index, not both"},
        {R"({"note":"Plan"})", "write_note needs entry, checked, link_session, or append"},
        {R"({"note":"Plan","checked":true})", "checked and link_session need todo or todo_index"},
        {R"({"note":"Plan","todo":"store","append":"x"})", "todo selects a to-do for entry, checked, or link_session; pass one"},
        {R"({"note":"Plan","todo":"nothing","checked":true})", "cannot write note plan-1: no to-do matches \"nothing\""},
    };
    for (const auto& c : cases) {
        const auto reply = call("write_note", c.arguments);
        ASSERT_FALSE(reply) << c.arguments << ": " << json::to_text(*reply);
        EXPECT_EQ(reply.error(), c.message) << c.arguments;
    }
    // One character over the limit of 500.
    const std::string long_entry = std::string(R"({"note":"Plan","entry":")") + std::string(501, 'x') + "\"}";
    EXPECT_EQ(call("write_note", long_entry).error(),
              "an entry is at most 500 characters: one or two short sentences. Put longer write-ups in a note of "
              "their own with create_note.");
    json::Object big{{"note", json::Value("Plan")}, {"append", json::Value(std::string(65'537, 'x'))}};
    // The schema allows 65,536 characters; a text of fewer characters but
    // more bytes is refused by the tool itself.
    std::string wide;
    // Each of these characters takes two bytes in UTF-8: 40,000 of them stay under 65,536
    // characters but make 80,000 bytes.
    for (int i = 0; i < 40'000; ++i) wide += "\xc3\xa9";
    big.insert_or_assign("append", json::Value(wide));
    const auto too_big = caller_bridge().call("write_note", json::Value(std::move(big)));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(), "append is larger than 65536 bytes");

    // Same folder but no caller id, so the refusal comes from the missing session and not from the
    // note.
    Bridge outsider = bridge();
    outsider.notes_folder = dir_;
    const auto outside = outsider.call("write_note", test_json::parse(R"({"note":"Plan","append":"x"})"));
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), "MCP writes require PEMUTAL_SESSION_ID and must run inside a live Pemu session");

    // Part of the text is enough to select a to-do: store matches "Write the store" and not "Read
    // the brief".
    const json::Value ticked = ok_call("write_note", R"({"note":"Plan","todo":"store","checked":true})");
    EXPECT_EQ(json::to_text(*ticked.find("changes")), R"(["checked"])");
    // Index 0 is the to-do just ticked. Ticking it again succeeds and reports no changes, so a
    // repeated call does no harm.
    const json::Value again = ok_call("write_note", R"({"note":"Plan","todo_index":0,"checked":true})");
    EXPECT_EQ(json::to_text(*again.find("changes")), "[]");
}

TEST_F(NoteTools, ListNotesFiltersByQueryAndLinks) {
    pemu::notes::NoteStore store(dir_);
    ASSERT_TRUE(store.write("other-1", "# Other\n\nsee [@Plan](pemu://note/plan-1)\n"));
    const json::Value all = ok_call("list_notes", R"({"project":"all"})");
    EXPECT_EQ(json::to_text(*all.find("total")), "2");
    EXPECT_EQ(all.find("notes_dir")->as_string(), dir_.string());
    // The query ignores letter case and searches the body: it finds "soon" in plan-1, and other-1
    // has no such word.
    const json::Value found = ok_call("list_notes", R"({"project":"all","query":"SOON"})");
    EXPECT_EQ(json::to_text(*found.find("total")), "1");
    const json::Value linking = ok_call("list_notes", R"({"project":"all","links_to":"Plan"})");
    // The filter was given as a title, and the reply shows the id it resolved to.
    EXPECT_EQ(linking.find("links_to")->as_string(), "plan-1");
    ASSERT_EQ(linking.find("notes")->if_array()->size(), 1u);
    EXPECT_EQ(linking.find("notes")->if_array()->at(0).find("id")->as_string(), "other-1");
}

}  // namespace
}  // namespace pemu::mcp

namespace pemu::mcp {
namespace {

// The note sessions that create_note opens come from the daemon; until it
// offers them the tool says so and nothing is created.
TEST_F(NoteTools, CreateAndDeleteNoteGoThroughTheDaemon) {
    // Either outcome is accepted, depending on whether the daemon offers note sessions. The checks
    // below must hold in both cases.
    const auto created = call("create_note", R"({"title":"Fresh","markdown":"see [[Plan]]","project":"/"})");
    std::size_t files = 0;
    // Looks at the top level alone, so version files under .history are not counted. A refused
    // create must leave just the seeded plan-1, hence the 1 below.
    for (const auto& e : fs::directory_iterator(dir_)) if (e.path().extension() == ".md") ++files;
    if (!created) {
        EXPECT_EQ(created.error(), "cannot create the note: the running Pemu Engine predates note sessions");
        EXPECT_EQ(files, 1u);
    } else {
        EXPECT_TRUE(created->find("note") && created->find("session_id")) << json::to_text(*created);
    }
    // The project folder is checked whatever the daemon offers, so this message is the same after
    // either outcome above.
    EXPECT_EQ(call("create_note", R"({"title":"Fresh","project":"/no/such/folder"})").error(), "/no/such/folder is not a folder");
    // The store wrote plan-1 directly, so neither the caller nor a sub-agent of it created the
    // note, and deletion is denied with the file left in place.
    const auto refused = call("delete_note", R"({"note":"Plan"})");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("delete_note denied: an agent may delete only notes it or its sub-agents created"))
        << refused.error();
    EXPECT_TRUE(fs::exists(dir_ / "plan-1.md"));
}

}  // namespace
}  // namespace pemu::mcp

namespace pemu::mcp {
namespace {

// The official MCP client on the real pemutal-mcp program, inside a live
// session, with the notes folder given by PEMU_NOTES_DIR.
class NotesInterop : public NoteTools {
  protected:
    // Builds the command line without running it, so that one test can run it alone and another
    // can join two in one shell line. Paths are quoted, but mode is not and must be a plain word
    // such as tools or entries:e.
    std::string node(const std::string& mode, const std::string& session) const {
        const fs::path interop = fs::path(pemu::test::source_dir()) / "pemutal-mcp" / "tests" / "interop";
        const std::string program = pemu::test::binary_dir() + "/bin/pemutal-mcp";
        return "cd '" + interop.string() + "' && env PEMUTAL_SOCKET='" + socket_ + "' PEMUTAL_SESSION_ID='" +
               session + "' PEMU_NOTES_DIR='" + dir_.string() + "' node notes_client.mjs '" + program + "' " + mode;
    }
    void SetUp() override {
        // GoogleTest calls just the most derived SetUp, so the base one has to be called by hand
        // to make the folder, the seeded note and the caller.
        NoteTools::SetUp();
        if (pemu::test::run_shell("command -v node >/dev/null").status != 0) GTEST_FAIL() << "node is missing: run scripts/setup";
    }
};

TEST_F(NotesInterop, TheOfficialClientReadsEditsLinksAndListsHistory) {
    pemu::notes::NoteStore store(dir_);
    ASSERT_TRUE(store.write("other-1", "# Other\n\nsee [@Plan](pemu://note/plan-1)\n"));
    const auto run = pemu::test::run_shell_split(node("tools", caller_));
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("read_note: plan-1\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("tools answered\n"), std::string::npos) << run.out;
    // Read from disk, so this shows the separate program wrote to the folder named in its
    // environment.
    EXPECT_NE(pemu::test::file_bytes(dir_ / "plan-1.md").find("Ship it today."), std::string::npos);
}

// Two programs write entries to one note at the same time: the folder's
// lock serialises them, and every entry lands exactly once.
TEST_F(NotesInterop, TwoProgramsWritingAtOnceLoseNothing) {
    pemu::notes::NoteStore store(dir_);
    ASSERT_TRUE(store.write("log-1", "# Log\n"));
    // Gives the second program a caller of its own, so the two writers act as different sessions.
    const std::string second = spawn_shell();
    // The first program runs in the background with its output in a file, the second in the
    // foreground. wait yields the first one's exit status, so a failure of either reaches status,
    // which is saved because rm would replace it. The shell's pid in the file name keeps parallel
    // runs apart.
    const auto run = pemu::test::run_shell_split("(" + node("entries:e", caller_) + ") > /tmp/pemu-notes-a.$$ 2>&1 & (" +
                                                 node("entries:f", second) + ") && wait $! && cat /tmp/pemu-notes-a.$$; "
                                                 "status=$?; rm -f /tmp/pemu-notes-a.$$; exit $status");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const std::string text = pemu::test::file_bytes(dir_ / "log-1.md");
    for (const char* prefix : {"e", "f"}) {
        for (int i = 1; i <= 4; ++i) {
            // An em dash, the prefix, a number from 1 to 4 and a line end. The line end keeps e1
            // from matching a longer entry such as e10.
            const std::string entry = std::string("\xe2\x80\x94 ") + prefix + std::to_string(i) + "\n";
            const auto at = text.find(entry);
            EXPECT_NE(at, std::string::npos) << entry << text;
            // Searching on from the first hit finds a duplicate. If there was no hit, npos + 1
            // wraps to 0 and the whole text is searched again, still without a match.
            EXPECT_EQ(text.find(entry, at + 1), std::string::npos) << entry << text;
        }
    }
}

}  // namespace
}  // namespace pemu::mcp

namespace pemu::mcp {
namespace {

// Fills in just the fields the report test sets, so no daemon session has to exist for these ids.
proto::SessionRecord record_of(std::string id, std::string kind, std::string title, std::optional<std::string> note) {
    proto::SessionRecord r;
    r.id.value = std::move(id);
    r.kind.id = std::move(kind);
    r.title = std::move(title);
    r.note_id = std::move(note);
    return r;
}

TEST_F(NoteTools, ReportsGoUnderTheCallersTodoOrIntoUpdates) {
    pemu::notes::NoteStore store(dir_);
    ASSERT_TRUE(store.write("task-1", "# Task\n\n- [ ] Fix it [@Codex: fixer](pemu://session/s-child)\n"));
    const auto parent = record_of("s-note", "note", "Task", "task-1");
    const auto child = record_of("s-child", "codex", "fixer", std::nullopt);
    // The to-do in task-1 links to s-child, which is how the report finds its place. The status
    // becomes the word before the text and the files follow in brackets.
    const auto under = mcp::notes::report_into_note(caller_bridge(), parent, child, "done", "Fixed", {"a.txt", "b.txt"});
    ASSERT_TRUE(under) << under.error();
    EXPECT_EQ(json::to_text(*under->find("todo")), "0");
    EXPECT_NE(pemu::test::file_bytes(dir_ / "task-1.md").find("Done: Fixed (a.txt, b.txt)"), std::string::npos);

    const auto other = record_of("s-other", "claude-code", "", std::nullopt);
    // No to-do links to s-other, so the report goes to the Updates section, which the note did not
    // have before.
    const auto updates = mcp::notes::report_into_note(caller_bridge(), parent, other, "update", "Halfway", {});
    ASSERT_TRUE(updates) << updates.error();
    EXPECT_TRUE(updates->find("todo")->is_null());
    EXPECT_EQ(updates->find("note")->as_string(), "Your parent is a note: the report was added to its Updates section.");
    const std::string text = pemu::test::file_bytes(dir_ / "task-1.md");
    // The title is empty, so the link's label is derived from the session kind. What follows the
    // middle dot is left out of this check, and the next one picks up the message at the end of
    // the line.
    EXPECT_NE(text.find("## Updates\n\n- [@Claude Code](pemu://session/s-other) \xc2\xb7 "), std::string::npos) << text;
    EXPECT_NE(text.find(" Halfway\n"), std::string::npos) << text;

    // Two ways a parent can lack a note: this record has no note id at all, so the error names the
    // session. The next has an id with no file behind it, so the error names the note.
    EXPECT_EQ(mcp::notes::report_into_note(caller_bridge(), record_of("s-x", "note", "", std::nullopt), child, "done", "x", {}).error(),
              "note session s-x has no note file");
    EXPECT_TRUE(mcp::notes::report_into_note(caller_bridge(), record_of("s-y", "note", "", "gone-1"), child, "done", "x", {})
                    .error()
                    .starts_with("cannot write note gone-1: "));
}

}  // namespace
}  // namespace pemu::mcp
