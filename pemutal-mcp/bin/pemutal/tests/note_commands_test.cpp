// `pemutal note` through the real program: its words, texts and exit codes,
// changes under the store's lock with their versions, and the daemon's part
// (note sessions, the soft failure while it is away, adoption when it comes
// back, the person check of a restore).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/notes/store.hpp"
#include "pemu/pemutal/notes.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/daemon.hpp"
#include "pemutal_run.hpp"

namespace pemu::pemutal {
namespace {

namespace fs = std::filesystem;
using pemu::test::eventually;

// Reads the number from a row of `history --json`. The row must hold a numeric "version"; nothing
// is checked here.
std::uint64_t version_number(const json::Value& version) { return version.find("version")->if_number()->u64(); }

// A notes folder, a project folder and, when started, a daemon over a
// support folder of their own; the daemon can be stopped and started again
// over the same folders.
class NoteCommand : public ::testing::Test {
  protected:
    // The folders are built from `root`, so it has to be declared first. Members are destroyed in
    // reverse order, which also means that the daemon is gone before its folder is removed.
    pemu::test::TempDir root{"pemutal-notes"};
    fs::path home = root.path() / "home";
    fs::path support = root.path() / "support";
    fs::path notes_dir = root.path() / "notes";
    fs::path project = root.path() / "project";
    // Empty until start() is called, so a test that never calls it shows how the command behaves
    // with no daemon.
    std::optional<pemu::test::DaemonRun> daemon;
    // Opens the same folder as the program under test, so that a test can inspect or change notes
    // without going through the command.
    pemu::notes::NoteStore store{notes_dir};

    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(support);
        fs::create_directories(project);
        // The child process reports its working folder with symbolic links resolved, and notes
        // record that path. Without this step the comparison would fail wherever the temporary
        // folder lies behind a link.
        project = fs::canonical(project);
    }
    // Stops the daemon first, then kills the processes whose pid files are left under "holders".
    // In a test without a daemon that folder doesn't exist; the error code turns this into an
    // empty loop instead of an exception.
    void TearDown() override {
        daemon.reset();
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(support / "holders", error)) {
            if (entry.path().extension() != ".pid") continue;
            std::ifstream in(entry.path());
            long pid = 0;
            // Pids up to 1 are skipped, because kill gives them a special meaning: 0 is the
            // caller's own process group, -1 is every process it may signal, and 1 is init.
            if (in >> pid && pid > 1) (void)::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }

    // Starts a daemon over the fixture's folders. The ASSERT inside leaves this helper but not the
    // test that called it.
    void start(const std::map<std::string, std::string>& env = {}) {
        pemu::test::DaemonRun::Options options;
        options.env["SHELL"] = "/bin/sh";
        options.env["PEMU_NOTES_DIR"] = notes_dir.string();
        // Applied after the defaults, so a value from the test replaces them.
        for (const auto& [name, value] : env) options.env[name] = value;
        daemon.emplace(test::daemon_program, home, support, std::move(options));
        ASSERT_TRUE(daemon->wait_serving()) << daemon->err();
    }

    // Returns a fresh client each time, so a test can change its environment without affecting
    // later commands. The socket path is set whether or not a daemon listens there. The working
    // folder is the project, which `note` takes as the default project of a new note.
    test::Cli cli() const {
        test::Cli cli;
        cli.env["PEMUTAL_SOCKET"] = (support / "daemon.sock").string();
        cli.env["PEMU_NOTES_DIR"] = notes_dir.string();
        cli.env["HOME"] = home.string();
        cli.cwd = project.string();
        return cli;
    }

    pemu::test::SplitRun note(const std::vector<std::string>& words) const { return note_with(cli(), words); }
    // The words are taken by value because "note" is put in front of them.
    static pemu::test::SplitRun note_with(const test::Cli& cli, std::vector<std::string> words) {
        words.insert(words.begin(), "note");
        return cli.run(words);
    }

    // The new note's id from an add's output.
    static std::string id_of(const pemu::test::SplitRun& run) {
        // The id is the first line of the output. A failed command is recorded here with its error
        // text, and empty output gives "" so that the caller can carry on.
        EXPECT_EQ(run.status, 0) << run.err;
        return run.out.empty() ? std::string() : run.out.substr(0, run.out.find('\n'));
    }

    // An unreadable answer or one without "sessions" gives an empty list. That lets a test poll
    // while the daemon is still coming up.
    std::vector<json::Value> sessions() const {
        const auto listed = cli().run({"session", "list", "--json"});
        auto parsed = json::parse(listed.out);
        std::vector<json::Value> out;
        if (!parsed || parsed->find("sessions") == nullptr) return out;
        for (const auto& record : parsed->find("sessions")->as_array()) out.push_back(record);
        return out;
    }
    // Finds the session that belongs to a note through its "noteId". Records that lack the field
    // or hold another type there are passed over.
    std::optional<json::Value> session_of_note(const std::string& note_id) const {
        for (const auto& record : sessions()) {
            const json::Value* id = record.find("noteId");
            if (id != nullptr && id->is_string() && id->as_string() == note_id) return record;
        }
        return std::nullopt;
    }
    // A note that can't be loaded and a field that isn't set both give "".
    std::string front(const std::string& note_id, std::string_view key) const {
        auto note = store.load(note_id);
        return note ? std::string(note->front.get(key).value_or("")) : std::string();
    }
};

// A bare `note` and the help words print the same text, and a further word after "help" changes
// nothing. Counting the lines catches a command that is added or dropped without a look at this
// test.
TEST_F(NoteCommand, HelpPathAndTheFolder) {
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{}, {"help"}, {"-h"}, {"--help"}, {"help", "add"}}) {
        const auto run = note(words);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, notes::help_text());
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 15);
    }
    EXPECT_TRUE(notes::help_text().starts_with("pemutal note TEXT                     write a quick note"));
    EXPECT_TRUE(notes::help_text().ends_with("  pemutal note path                      print the folder where notes are kept\n"));
    struct stat facts {};
    ASSERT_EQ(::stat(notes_dir.c_str(), &facts), 0);
    // The mask keeps the setuid, setgid and sticky bits in the comparison as well, so the folder
    // must be open to its owner and carry no other mode bit.
    EXPECT_EQ(facts.st_mode & 07777, 0700u);
    EXPECT_EQ(note({"path", "ignored"}).out, notes_dir.string() + "\n");
}

// Exit status 1 means that the command was worded wrongly, 3 that it was well formed but matched
// no note.
TEST_F(NoteCommand, WordErrors) {
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string err;
    };
    // The version is checked before the note is looked up, so "12a" fails with 1 even though the
    // note doesn't exist. "+3" counts as a number, so that case gets as far as the lookup and ends
    // with 3. The value with twenty nines is beyond 64 bits, whose largest number is
    // 18446744073709551615, and must be refused rather than wrapped.
    const std::vector<Case> cases{
        {{"add", "x", "--title"}, 1, "pemutal: --title needs a value\n"},
        {{"add", "x", "-t"}, 1, "pemutal: --title needs a value\n"},
        {{"list", "-p"}, 1, "pemutal: --project needs a value\n"},
        {{"edit", "n", "--old"}, 1, "pemutal: --old needs a value\n"},
        {{"show"}, 1, "pemutal: usage: pemutal note show NOTE\n"},
        {{"append"}, 1, "pemutal: usage: pemutal note append NOTE TEXT\n"},
        {{"edit", "n", "--old", "a"}, 1, "pemutal: usage: pemutal note edit NOTE --old TEXT --new TEXT [--all]\n"},
        {{"check", "n"}, 1, "pemutal: usage: pemutal note check NOTE TODO [--undo]\n"},
        {{"link", "n", "t"}, 1, "pemutal: usage: pemutal note link NOTE TODO SESSION\n"},
        {{"history"}, 1, "pemutal: usage: pemutal note history NOTE [VERSION]\n"},
        {{"restore", "n"}, 1, "pemutal: usage: pemutal note restore NOTE VERSION\n"},
        {{"history", "no-such", "12a"}, 1, "pemutal: 12a is not a version number (see pemutal note history)\n"},
        {{"history", "no-such", "-3"}, 1, "pemutal: -3 is not a version number (see pemutal note history)\n"},
        {{"history", "no-such", "99999999999999999999"}, 1,
         "pemutal: 99999999999999999999 is not a version number (see pemutal note history)\n"},
        {{"show", "no-such-thing"}, 3, "pemutal: no note matches \"no-such-thing\"\n"},
        {{"history", "no-such", "+3"}, 3, "pemutal: no note matches \"no-such\"\n"},
        {{"list", "--mentions", "me"}, 1, "pemutal: --mentions me needs PEMUTAL_SESSION_ID (run inside a Pemu session)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        const auto run = note(c.words);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
    // The folder is checked before the note is written; the empty store below shows that nothing
    // was left behind by this add or by those in the table.
    const auto missing = note({"add", "x", "--project", "/no/such/folder"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.err.starts_with("pemutal: project /no/such/folder: ")) << missing.err;
    EXPECT_TRUE(store.list()->empty());
}

TEST_F(NoteCommand, TextFromWordsPipesAndTerminals) {
    // Titles and bodies as the words and pipes give them (no daemon: each
    // note is written as a file, with the warning).
    const std::string quick = id_of(note({"hello", "world"}));
    // With no command word the rest of the line is the text, joined with single spaces. The note
    // is filed under the working folder and has no session, as no daemon was there to make one.
    EXPECT_EQ(store.load(quick)->doc.title, "hello world");
    EXPECT_EQ(front(quick, "project"), project.string());
    EXPECT_EQ(front(quick, "session"), "");

    // The title comes from the first line that isn't blank, without its indent and with repeated
    // heading marks removed, so "  # # Plan" becomes "Plan". The checklist line stays in the body
    // and counts as one to-do.
    const auto piped = cli().run_with({"note", "add"}, "\n  # # Plan\n- [ ] first\n");
    const std::string plan = id_of(piped);
    EXPECT_EQ(piped.err, "pemutal: Pemu isn't running; saved the note as a file only, it has no sidebar entry yet\n");
    auto loaded = store.load(plan);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->doc.title, "Plan");
    EXPECT_EQ(store.meta(plan)->todos_total, 1u);

    // An explicit --title wins over the heading in the piped text, and --inbox leaves the project
    // unset although the command runs inside one.
    const std::string titled = id_of(cli().run_with({"note", "add", "--title", "T", "--inbox", "--pin"}, "# Head\nbody\n"));
    EXPECT_EQ(store.load(titled)->doc.title, "T");
    EXPECT_EQ(front(titled, "pinned"), "true");
    EXPECT_EQ(front(titled, "project"), "");

    // Standard input that isn't a terminal but holds nothing is accepted as an empty note. The
    // terminal cases below are refused instead.
    const std::string empty = id_of(note({"add", "--inbox"}));
    EXPECT_EQ(store.load(empty)->doc.title, "");

    // A terminal on standard input has nothing to give.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The other side of a pseudo terminal can't be opened until it has been granted and unlocked,
    // so both calls come before its name is used. The master stays open until the commands have
    // run.
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    test::Cli terminal = cli();
    terminal.stdin_redirect = std::string("<") + ::ptsname(master);
    const std::size_t before = store.list()->size();
    // Four commands that read standard input when they get no text. With a terminal there they
    // must stop at once rather than wait for typing, and the count taken before must still hold
    // afterwards.
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"add"}, {"append", quick}, {"replace-section", quick, "## H"}, {"todo"}}) {
        const auto run = note_with(terminal, words);
        EXPECT_EQ(run.status, 1) << words.front();
        EXPECT_EQ(run.err, "pemutal: nothing to write: pass TEXT or pipe it on stdin\n") << words.front();
    }
    ::close(master);
    EXPECT_EQ(store.list()->size(), before);
}

TEST_F(NoteCommand, ResolutionAndListing) {
    // The order of creation matters below: c is newer than b and is listed before it, and both
    // have the title "Plan" to make that name ambiguous.
    const std::string a = id_of(note({"add", "--inbox", "Groceries"}));
    const std::string b = id_of(note({"add", "--inbox", "Plan"}));
    const std::string c = id_of(note({"add", "--inbox", "Plan"}));
    const std::string archived = id_of(note({"add", "--inbox", "Old stuff"}));
    ASSERT_TRUE(store.update<bool>(archived, pemu::notes::Author::cli(), [](pemu::notes::Note& n) -> pemu::notes::Result<bool> {
        n.front.set_flag("archived", true);
        return true;
    }));
    // "groc" is enough to find "Groceries": part of a title will do, in any case, as long as one
    // note matches.
    ASSERT_EQ(note({"append", "groc", "- [x] milk\n- [x] eggs\n- [ ] bread"}).status, 0);
    // Pinned through the store. It is the oldest note, so its place at the top of the list can't
    // come from its age.
    ASSERT_TRUE(store.update<bool>(a, pemu::notes::Author::cli(), [](pemu::notes::Note& n) -> pemu::notes::Result<bool> {
        n.front.set_flag("pinned", true);
        return true;
    }));

    EXPECT_EQ(note({"show", b}).out, "# Plan\n\n");
    // Two matches are a mistake in the wording, status 1, not a missing note. The message lists
    // the ids, newest first, so that the user can pick one.
    const auto ambiguous = note({"show", "plan"});
    EXPECT_EQ(ambiguous.status, 1);
    EXPECT_EQ(ambiguous.err, "pemutal: \"plan\" matches 2 notes: Plan (" + c + "), Plan (" + b + ")\n");
    // Part of a title doesn't find an archived note, but the full title does, whatever its case.
    EXPECT_EQ(note({"show", "old"}).status, 3);
    EXPECT_EQ(note({"show", "OLD STUFF"}).status, 0);

    // The pinned note comes first, then the others from new to old. The bytes are the pushpin sign
    // in UTF-8, and [2/3] says that two of three to-dos are done. The archived note is left out.
    const auto listed = note({"list"});
    EXPECT_EQ(listed.out, a + "  \xF0\x9F\x93\x8C Groceries  [2/3]\n" + c + "  Plan\n" + b + "  Plan\n");
    EXPECT_EQ(test::Cli(cli()).run({"notes", "list"}).out, listed.out);
    // --all brings the archived note back: three active and one archived make four rows.
    auto rows = json::parse(note({"list", "--all", "--json"}).out);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->as_array().size(), 4u);
    // Looks a row up by id, so the checks don't depend on the order. An unknown id gives a default
    // Value.
    const auto row = [&](const std::string& id) {
        for (const auto& r : rows->as_array()) {
            if (r.find("id")->as_string() == id) return r;
        }
        return json::Value();
    };
    EXPECT_EQ(row(archived).find("archived")->as_bool(), true);
    EXPECT_EQ(row(b).find("title")->as_string(), "Plan");
    const json::Value groceries = row(a);
    EXPECT_EQ(json::to_text(*groceries.find("todos")), "{\"done\":2,\"total\":3}");
    EXPECT_EQ(json::to_text(*groceries.find("open_todos")), "[\"bread\"]");
    EXPECT_TRUE(groceries.find("project")->is_null());
    // "." is resolved against the working folder, which is the project. All four notes were made
    // with --inbox and belong to no project, so the list is empty.
    EXPECT_EQ(note({"list", "--project", "."}).out, "");
}

TEST_F(NoteCommand, EditsGoThroughTheLockAndTheHistory) {
    const std::string id = id_of(note({"add", "--inbox", "Plan\n## Steps\nold step\n"}));
    // Kept to be compared with the oldest version in the history further down.
    const std::string first_text = note({"show", id}).out;
    const auto edited = note({"edit", "Plan", "--old", "old step", "--new", "new step"});
    EXPECT_EQ(edited.status, 0) << edited.err;
    EXPECT_NE(store.load(id)->to_markdown().find("new step"), std::string::npos);
    // Replacing text with itself is refused instead of being recorded as a version that changes
    // nothing.
    const auto same = note({"edit", "Plan", "--old", "new step", "--new", "new step"});
    EXPECT_EQ(same.status, 1);
    EXPECT_EQ(same.err, "pemutal: old_string and new_string are the same, so nothing would change\n");

    // The section is named by its heading line, and the new body comes from the pipe because no
    // text is given.
    const auto replaced = cli().run_with({"note", "replace-section", "Plan", "## Steps"}, "- one\n- two\n");
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_NE(store.load(id)->to_markdown().find("- two"), std::string::npos);

    // A hand edit just before a command is kept, and recorded as the file's.
    const fs::path file = notes_dir / (id + ".md");
    // Written straight to the file, past the store and its history, as an editor would do.
    std::string text = pemu::test::file_bytes(file);
    text += "\nhand written\n";
    pemu::test::write_file(file, text);
    ASSERT_EQ(note({"append", id, "appended"}).out, id + "\n");
    const std::string now = store.load(id)->to_markdown();
    EXPECT_NE(now.find("hand written"), std::string::npos);
    EXPECT_NE(now.find("appended"), std::string::npos);

    // History runs from new to old: the append by the command is in front, and the hand edit must
    // appear as an entry of its own behind it, not be credited to the command.
    const auto history = json::parse(note({"history", id, "--json"}).out);
    ASSERT_TRUE(history);
    std::vector<std::string> by;
    for (const auto& v : history->as_array()) by.push_back(v.find("by")->as_string());
    EXPECT_NE(std::find(by.begin(), by.end(), "a direct file edit"), by.end());
    EXPECT_EQ(by.front(), "the command line");
    // The last row is the first version, and printing it must give back exactly the text that was
    // shown right after the note was made.
    const std::uint64_t oldest = version_number(history->as_array().back());
    const auto printed = note({"history", id, std::to_string(oldest)});
    EXPECT_EQ(printed.out, first_text);
    // An unknown version is a missing thing for `history`, status 3, while `restore` below reports
    // the same case as a failed change, status 1.
    const auto unknown = note({"history", id, "5"});
    EXPECT_EQ(unknown.status, 3);
    EXPECT_EQ(unknown.err, "pemutal: note " + id + " has no version 5\n");
    const auto text_list = note({"history", id});
    // Author words are padded to 16 characters and never cut.
    EXPECT_NE(text_list.out.find("  by a direct file edit  "), std::string::npos) << text_list.out;
    EXPECT_NE(text_list.out.find("  by the command line  "), std::string::npos) << text_list.out;

    // A failed restore leaves the file as it was.
    const std::string kept = pemu::test::file_bytes(file);
    const auto failed = note({"restore", id, "5"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "pemutal: cannot restore: note " + id + " has no version 5\n");
    EXPECT_EQ(pemu::test::file_bytes(file), kept);
}

TEST_F(NoteCommand, ToDosChecksAndLinksWithoutADaemon) {
    // Each line that isn't blank becomes one to-do. The checkbox mark and the surrounding spaces
    // are dropped, so three lines with a blank one between them give two items.
    const std::string id = id_of(cli().run_with({"note", "todo"}, "- [ ] milk\n\n  buy milk  \n"));
    EXPECT_EQ(store.load(id)->doc.title, "To-dos");
    EXPECT_EQ(store.meta(id)->todos_total, 2u);
    // A second call adds to the same list instead of starting another note.
    EXPECT_EQ(id_of(note({"todo", "ship it"})), id);
    EXPECT_EQ(note({"todo", "   "}).err, "pemutal: nothing to add\n");

    // Blocks: 0 "milk", 1 "buy milk", 2 "ship it", then a paragraph.
    ASSERT_EQ(note({"append", id, "a paragraph"}).status, 0);
    // "milk" is also part of "buy milk", yet it isn't ambiguous, because a to-do with exactly that
    // text wins. The output is the note's id and the block's index.
    EXPECT_EQ(note({"check", "To-dos", "milk"}).out, id + " 0\n");
    // The letter i occurs in "milk", "buy milk" and "ship it" but equals none of them, so the
    // command asks for an index. Index 3 then exists but is the paragraph, which can't be checked.
    const auto several = note({"check", "To-dos", "i"});
    EXPECT_EQ(several.status, 1);
    EXPECT_EQ(several.err, "pemutal: cannot update note: \"i\" matches 3 to-dos (blocks 0, 1, 2); pass an index\n");
    EXPECT_EQ(note({"check", "To-dos", "3"}).err, "pemutal: cannot update note: block 3 is not a to-do\n");
    // Still one item done: neither of the two refused commands changed the note.
    EXPECT_EQ(store.meta(id)->todos_done, 1u);
    // `done` is another word for `check`, and "+0" is read as the index 0, not as text to search
    // for.
    EXPECT_EQ(note({"done", "To-dos", "+0", "--undo"}).out, id + " 0\n");
    EXPECT_EQ(store.meta(id)->todos_done, 0u);

    // Linking writes a mention of the session into the to-do's text, so the store reports it among
    // the note's mentions. The session id isn't looked up, as no daemon is running.
    const auto linked = note({"link", "To-dos", "ship", "s_0000000000aa"});
    EXPECT_EQ(linked.out, id + " 2\n");
    const auto mentions = store.meta(id)->mentions;
    ASSERT_EQ(mentions.size(), 1u);
    EXPECT_EQ(mentions[0].id, "s_0000000000aa");
    const std::string once = store.load(id)->to_markdown();
    EXPECT_NE(once.find("@s_0000000000aa"), std::string::npos) << once;
    // Linking the same session again succeeds with the same output but must not add a second
    // mention.
    EXPECT_EQ(note({"link", "To-dos", "ship", "s_0000000000aa"}).out, id + " 2\n");
    EXPECT_EQ(store.load(id)->to_markdown(), once);
}

TEST_F(NoteCommand, VersionsNameTheSessionOnlyWhenItsIdIsValid) {
    const std::string id = id_of(note({"add", "--inbox", "Log"}));
    struct Case {
        std::string variable;
        std::string by;
    };
    // The variable comes from the environment and may hold anything. A space, a letter outside
    // ASCII and a text of 129 characters are not accepted as ids; the command still succeeds, and
    // the version is credited to the command line.
    const std::vector<Case> cases{{"s_0123456789ab", "s_0123456789ab"},
                                  {"has space", "the command line"},
                                  {"s_\xc3\xa9", "the command line"},
                                  {std::string(129, 'a'), "the command line"}};
    // Numbers the appended lines so that each append changes the note in a different way. The
    // front row of the history is then the version just written.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        test::Cli inside = cli();
        inside.env["PEMUTAL_SESSION_ID"] = c.variable;
        ASSERT_EQ(note_with(inside, {"append", id, "line " + std::to_string(++n)}).status, 0);
        const auto versions = json::parse(note({"history", id, "--json"}).out);
        ASSERT_TRUE(versions && !versions->as_array().empty());
        EXPECT_EQ(versions->as_array().front().find("by")->as_string(), c.by);
    }
}

// The note and its session point at each other: the session carries the note's id, and the note's
// front matter carries the session's id. Both directions are checked.
TEST_F(NoteCommand, AddWithTheDaemonMakesANoteSession) {
    start();
    const auto added = note({"add", "Buy milk", "--project", project.string()});
    const std::string id = id_of(added);
    // No warning this time, because the daemon could be reached.
    EXPECT_EQ(added.err, "");
    auto record = session_of_note(id);
    ASSERT_TRUE(record);
    EXPECT_EQ(json::to_text(*record->find("kind")), "{\"agent\":{\"id\":\"note\"}}");
    EXPECT_EQ(record->find("title")->as_string(), "Buy milk");
    EXPECT_NE(record->find("status")->find("idle"), nullptr) << json::to_text(*record);
    EXPECT_EQ(front(id, "session"), record->find("id")->as_string());

    // The inbox never asks the daemon, even while it runs.
    const auto inbox = note({"add", "--inbox", "--open", "Private"});
    // The message is the same as with no daemon. The note itself is saved, outside any project,
    // and the status stays 0, which id_of checks.
    EXPECT_EQ(inbox.err, "pemutal: the note is saved, but Pemu isn't running to show it\n");
    EXPECT_EQ(front(id_of(inbox), "project"), "");
    // With the daemon running and no --inbox, --open succeeds. The size check also shows that the
    // first line is the bare id, 20 characters long.
    EXPECT_EQ(id_of(note({"add", "--open", "Shown"})).size(), 20u);
}

TEST_F(NoteCommand, NotesWrittenWhileTheDaemonIsAwayAreAdoptedWhenItComesBack) {
    // A missing daemon is a warning and not a failure: the id is printed, the status is 0, and the
    // note waits without a session.
    const auto away = note({"add", "hello"});
    EXPECT_EQ(away.status, 0);
    EXPECT_EQ(away.err, "pemutal: Pemu isn't running; saved the note as a file only, it has no sidebar entry yet\n");
    const std::string id = id_of(away);
    EXPECT_EQ(front(id, "session"), "");
    start();
    // Adoption happens some time after the daemon starts to serve, so both ends are polled. The
    // session can appear before its id is in the note's file, hence two waits.
    ASSERT_TRUE(eventually([&] { return session_of_note(id).has_value(); }, std::chrono::seconds(10)));
    ASSERT_TRUE(eventually([&] { return !front(id, "session").empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(session_of_note(id)->find("id")->as_string(), front(id, "session"));
    // One note gives one session; adopting it twice would show up here.
    EXPECT_EQ(sessions().size(), 1u);
}

TEST_F(NoteCommand, OnlyThePersonRestoresVersions) {
    // A copy of all the manifests, so that one can be altered without touching the build folder
    // that other tests read.
    const pemu::test::TempDir manifests{"pemutal-manifests"};
    for (const auto& entry : fs::directory_iterator(pemu::test::binary_dir() + "/bin/manifests")) {
        fs::copy_file(entry.path(), manifests.path() / entry.path().filename());
    }
    std::string manifest = pemu::test::file_bytes(pemu::test::binary_dir() + "/bin/manifests/claude-code.json");
    const std::string from = "\"binary\": \"claude\"";
    const auto found = manifest.find(from);
    // The text to replace must be there: string::replace throws when it is given npos as the
    // position.
    ASSERT_NE(found, std::string::npos);
    const std::string fake_agent = pemu::test::binary_dir() + "/pemu-engine/probe/fake-agent";
    // Points the agent's manifest at a test program, so that the daemon starts an agent session
    // without the real tool. The path goes through the JSON writer, which adds the quotes and
    // escapes what needs it.
    manifest.replace(found, from.size(), "\"binary\": " + json::to_text(json::Value(fake_agent)));
    pemu::test::write_file(manifests.path() / "claude-code.json", manifest);
    start({{"PEMU_MANIFESTS_DIR", manifests.path().string()}});

    const std::string id = id_of(note({"todo", "ship it"}));
    // A second change after the to-do was added, so the history holds more than one state to go
    // back to.
    ASSERT_EQ(note({"check", "To-dos", "ship"}).status, 0);
    const auto versions = json::parse(note({"history", "To-dos", "--json"}).out);
    ASSERT_TRUE(versions && !versions->as_array().empty());
    for (const auto& v : versions->as_array()) {
        const std::string& by = v.find("by")->as_string();
        EXPECT_TRUE(by == "you" || by == "the command line") << by;
    }
    const std::uint64_t oldest = version_number(versions->as_array().back());
    // Remembered now, because the restore names the old version by this time in its output.
    const std::string oldest_when = versions->as_array().back().find("when")->as_string();

    auto spawned = json::parse(cli().run({"session", "spawn", "claude", "--json"}).out);
    ASSERT_TRUE(spawned && spawned->find("id"));
    test::Cli agent = cli();
    // The command's idea of who is calling comes from this variable. The daemon knows that the
    // session it names is an agent, and the restore must be refused before the file is touched.
    agent.env["PEMUTAL_SESSION_ID"] = spawned->find("id")->as_string();
    const fs::path file = notes_dir / (id + ".md");
    const std::string before = pemu::test::file_bytes(file);
    const auto refused = note_with(agent, {"restore", "To-dos", std::to_string(oldest)});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "pemutal: only the person restores versions; " + spawned->find("id")->as_string() +
                               " is an agent. Ask them to use Version history in the note, or run this in their own terminal.\n");
    EXPECT_EQ(pemu::test::file_bytes(file), before);

    // The counterpart: a shell session is a person's own terminal, so the same command with its id
    // is let through.
    auto shell = json::parse(cli().run({"session", "spawn", "shell", "--json"}).out);
    ASSERT_TRUE(shell && shell->find("id"));
    test::Cli person = cli();
    person.env["PEMUTAL_SESSION_ID"] = shell->find("id")->as_string();
    const auto restored = note_with(person, {"restore", "To-dos", std::to_string(oldest)});
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(restored.out, "Restored \"To-dos\" to the version from " + oldest_when +
                                " (UTC). The text it replaced is in its history.\n");
    // The oldest version dates from before the to-do was added, so no items are left after the
    // restore.
    EXPECT_EQ(store.meta(id)->todos_total, 0u);
    // Restoring old text must not cut the note off from its session, so the link is compared with
    // the running session's id.
    EXPECT_EQ(front(id, "session"), session_of_note(id)->find("id")->as_string());
    const auto after = json::parse(note({"history", "To-dos", "--json"}).out);
    ASSERT_TRUE(after);
    // The restore is recorded as a new version on top, credited to the shell session, so the
    // replaced text can still be found below it.
    EXPECT_EQ(after->as_array().front().find("by")->as_string(), shell->find("id")->as_string());
    EXPECT_TRUE(after->as_array().front().find("summary")->as_string().starts_with("restored the version from "));
}

}  // namespace
}  // namespace pemu::pemutal
