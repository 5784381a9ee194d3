/*
 * Exercises NoteStore on real files in a temporary folder: ids and timestamps, choice of the
 * folder, file modes, trash, summaries and the update cycle. Most tests build a Folder, put a note
 * in place through the store or behind its back, and then look at both the store's answers and the
 * bytes on disk. The state that ties them together is the note file, the last-written mark under
 * .history and the recorded versions. An update compares the file with that mark to find edits
 * made outside the store, so the mark has to follow each accepted write.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "pemu/notes/store.hpp"
#include "pemu/test/environment.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::notes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Members are built in declaration order, and each uses the one before: dir needs tmp, and store
// needs dir. Reordering them would read an object that is not yet built. The folder itself is
// created after the store, in the constructor body, and chmod then fixes its mode at 0700 whatever
// the umask is.
struct Folder {
    test::TempDir tmp{"pemu-notes"};
    fs::path dir = tmp.path() / "notes";
    NoteStore store{dir};
    Folder() { fs::create_directory(dir); ::chmod(dir.c_str(), 0700); }
    fs::path file(const std::string& name) const { return dir / name; }
};

std::string plan_text(const std::string& id) {
    return "---\nid: " + id + "\ncreated: 2024-01-02T03:04:05Z\npinned: true\n---\n# Plan\n\n- [ ] first\n- [x] second\n";
}

// Directory iteration has no fixed order, so the names are sorted to make comparisons stable.
// Hidden entries such as .lock are included.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(NoteIds, RefusedBeforeAnyPathIsBuilt) {
    Folder f;
    // The accepted ids mark the edges of the rule: one character, each kind of character allowed,
    // and the full length of 128.
    for (const std::string& ok : std::vector<std::string>{"a", "A_b-9", std::string(128, 'x')}) {
        EXPECT_TRUE(is_valid_id(ok)) << ok;
        EXPECT_TRUE(f.store.path_for(ok)) << ok;
    }
    // Length 0 and 129 fall just outside the limits, and the others hold a dot, space, slash or
    // non-ASCII bytes. Each operation must give the same error, so a new one that takes an id
    // should make the same check first.
    for (const std::string& bad : std::vector<std::string>{"", std::string(129, 'x'), ".a", "a.b", "a b", "a/b", "..", "\xc3\xa9"}) {
        EXPECT_FALSE(is_valid_id(bad)) << bad;
        for (auto error : {f.store.path_for(bad).error(), f.store.load(bad).error(), f.store.write(bad, "x").error(),
                           f.store.trash(bad).error(), f.store.history().files(bad).error()}) {
            EXPECT_EQ(error.kind, platform::ErrorKind::invalid_input) << bad;
            EXPECT_EQ(error.message, "invalid note id") << bad;
        }
    }
    // The refused calls must have no side effects. A lock file or history folder created before
    // the id check would show up here.
    EXPECT_EQ(names_in(f.dir), std::vector<std::string>{});
}

TEST(NoteIds, NewIdsAndTimestamps) {
    const auto when = sys_days{year{2024} / 3 / 5} + hours{7} + minutes{8} + seconds{9};
    const std::string id = new_id(when);
    // The id is a 16-character prefix, made of date, dash, time and dash, followed by four
    // lower-case hex digits, 20 in all. The digits vary, so only their alphabet is checked.
    ASSERT_EQ(id.size(), 20u);
    EXPECT_EQ(id.substr(0, 16), "20240305-070809-");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 16), std::string::npos);
    EXPECT_EQ(format_timestamp(when), "2024-03-05T07:08:09Z");
    // Times before 1970 are held at the epoch instead of wrapping round or printing a negative
    // year.
    const auto before_epoch = sys_days{year{1960} / 1 / 1};
    EXPECT_EQ(new_id(before_epoch).substr(0, 16), "19700101-000000-");
    EXPECT_EQ(format_timestamp(before_epoch), "1970-01-01T00:00:00Z");
    EXPECT_EQ(nonce().size(), 8u);

    // Surrounding white space is ignored. The form is otherwise strict: the seconds and the final
    // Z are required, fractions are refused, and so are dates before 1970 or a year too large to
    // hold.
    EXPECT_EQ(parse_timestamp("  2024-01-02T03:04:05Z \n"), 1704164645u);
    for (const char* bad : {"2024-01-02T03:04:05", "2024-01-02T03:04:05.5Z", "2024-01-02T03:04Z", "1969-12-31T23:59:59Z",
                            "99999999999999999999-01-01T00:00:00Z"}) {
        EXPECT_FALSE(parse_timestamp(bad)) << bad;
    }
    // The id is the file name without ".md". The extension must match in case and the rest must be
    // a valid id, which keeps lock files, temporary files and names with extra dots from being
    // taken for notes.
    EXPECT_EQ(note_id("/x/Plan.md"), "Plan");
    for (const char* odd : {"/x/Plan.MD", "/x/a.b.md", "/x/.x.md", "/x/.lock", "/x/.a.1234abcd.tmp"}) {
        EXPECT_FALSE(note_id(odd)) << odd;
    }
}

TEST(NoteStoreFolder, DefaultFolderFromTheEnvironment) {
    struct Case {
        // An absent value means the variable is unset, which differs from set but empty; the cases
        // below depend on that difference.
        std::optional<std::string> notes, support, home, profile;
        std::optional<fs::path> expected;
    };
    // The first usable variable wins, in the order of the fields. An empty notes or support value
    // is skipped, so the second case falls through to "x" and gives "x/notes". An empty home is
    // still used and gives a relative path; the profile counts only when home is unset. With none
    // of them there is no folder at all.
    const Case cases[] = {
        {"/n", "/s", "/h", std::nullopt, fs::path("/n")},
        {"", "x", "/h", std::nullopt, fs::path("x/notes")},
        {std::nullopt, std::nullopt, "/h", "/p", fs::path("/h/Library/Application Support/Pemutal/notes")},
        {std::nullopt, "", "", "/p", fs::path("Library/Application Support/Pemutal/notes")},
        {std::nullopt, std::nullopt, std::nullopt, "/p", fs::path("/p/Library/Application Support/Pemutal/notes")},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // All four variables are given in each case, so values from the machine that runs the
        // tests cannot affect the result.
        test::EnvVar a("PEMU_NOTES_DIR", c.notes), b("PEMUTAL_APP_SUPPORT", c.support), h("HOME", c.home),
            p("USERPROFILE", c.profile);
        EXPECT_EQ(NoteStore::resolve_dir(), c.expected);
    }
}

TEST(NoteStoreFiles, SizeLimitAndOnlyRegularFiles) {
    Folder f;
    const std::string head = "# Big\n\n";
    // The file is exactly 4,194,304 bytes: 7 for the heading and blank line, one for the final
    // newline and the rest filler. That size still loads, and one more byte is refused.
    std::string exact = head + std::string(4'194'304 - head.size() - 1, 'x') + "\n";
    test::write_file(f.file("exact.md"), exact);
    test::write_file(f.file("over.md"), exact + "y");
    ASSERT_TRUE(f.store.load("exact"));
    EXPECT_EQ(f.store.load("exact")->doc.title, "Big");
    EXPECT_EQ(f.store.load("over").error().message, "note is too large to open");
    EXPECT_EQ(f.store.load("over").error().kind, platform::ErrorKind::invalid_data);
    EXPECT_EQ(f.store.meta("over").error().message, "note is too large to open");

    // A note replaced by a link to an endless device or to a FIFO answers at
    // once instead of reading without end or blocking.
    fs::create_symlink("/dev/zero", f.file("zero.md"));
    ASSERT_EQ(::mkfifo(f.file("fifo.md").c_str(), 0600), 0);
    fs::create_symlink(f.file("fifo.md"), f.file("tofifo.md"));
    for (const char* id : {"zero", "fifo", "tofifo"}) {
        const auto started = steady_clock::now();
        const auto loaded = f.store.load(id);
        ASSERT_FALSE(loaded) << id;
        EXPECT_EQ(loaded.error().message, "note is not a regular file") << id;
        EXPECT_EQ(loaded.error().kind, platform::ErrorKind::invalid_data) << id;
        EXPECT_LT(steady_clock::now() - started, seconds{5}) << id;
        // An update must meet the same refusal as a load, since it also has to read the note
        // before it can call the function.
        auto updated = f.store.update<int>(id, Author::user(), [](Note&) -> Result<int> { return 1; });
        ASSERT_FALSE(updated) << id;
        EXPECT_EQ(updated.error().message, "note is not a regular file") << id;
    }
    // A link to a regular note loads, as the folder may be linked together.
    test::write_file(f.tmp.path() / "elsewhere.md", "# There\n");
    fs::create_symlink(f.tmp.path() / "elsewhere.md", f.file("linked.md"));
    EXPECT_EQ(f.store.load("linked")->doc.title, "There");

    // Listing keeps the exact note and leaves out everything odd.
    test::write_file(f.file("Plan.MD"), "# x\n");
    test::write_file(f.file("a.b.md"), "# x\n");
    test::write_file(f.file(".x.md"), "# x\n");
    test::write_file(f.file(".exact.0123abcd.tmp"), "# x\n");
    // These two bytes are not valid UTF-8, so the file cannot be read as a note and must not stop
    // the rest of the listing.
    test::write_file(f.file("bad.md"), "\xff\xfe");
    test::write_file(f.file("empty.md"), "");
    fs::create_directory(f.file("folder.md"));
    auto listed = f.store.list();
    ASSERT_TRUE(listed);
    std::vector<std::string> ids;
    for (const auto& m : *listed) ids.push_back(m.id);
    std::sort(ids.begin(), ids.end());
    // "linked" is missing although it loads by id: the listing leaves out links, even those to
    // regular files. The oversized note is left out too, while an empty file counts as a note.
    EXPECT_EQ(ids, (std::vector<std::string>{"empty", "exact"}));
    for (const auto& m : *listed) {
        if (m.id == "empty") {
            EXPECT_EQ(m.todos_total, 0u);
        }
    }
}

TEST(NoteStoreFiles, WriteIsAtomicOwnerOnlyAndSetsTheMark) {
    Folder f;
    ASSERT_TRUE(f.store.write("n1", "# One\n"));
    EXPECT_EQ(test::file_bytes(f.file("n1.md")), "# One\n");
    EXPECT_EQ(test::mode_of(f.file("n1.md")), 0600u);
    // The store keeps a copy of what it last wrote, so that a later update can tell its own text
    // from an outside edit.
    EXPECT_EQ(f.store.history().last_written("n1"), "# One\n");
    EXPECT_EQ(test::mode_of(f.dir / ".history"), 0700u);
    EXPECT_EQ(test::mode_of(f.dir / ".history" / "n1"), 0700u);
    EXPECT_EQ(test::mode_of(f.dir / ".history" / "n1" / "last"), 0600u);
    {
        // The inner block ends the life of this lock before the test asks for another one further
        // down.
        auto held = f.store.lock();
        ASSERT_TRUE(held);
        EXPECT_EQ(test::mode_of(f.file(".lock")), 0600u);
    }
    ::chmod(f.file(".lock").c_str(), 0644);
    // The lock file already exists here with the looser mode 0644. Taking the lock has to set 0600
    // again, not merely use that mode when it first creates the file.
    ASSERT_TRUE(f.store.lock());
    EXPECT_EQ(test::mode_of(f.file(".lock")), 0600u);

    // A rename that fails (a folder in the way) leaves no temporary file.
    fs::create_directory(f.file("n2.md"));
    test::write_file(f.file("n2.md") / "keep", "x");
    EXPECT_FALSE(f.store.write("n2", "# Two\n"));
    for (const auto& name : names_in(f.dir)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
    EXPECT_EQ(test::file_bytes(f.file("n1.md")), "# One\n");
}

TEST(NoteStoreFiles, TrashAndRestoreNeverReplaceALiveNote) {
    Folder f;
    ASSERT_TRUE(f.store.write("n", "# First\n"));
    auto trashed = f.store.trash("n");
    ASSERT_TRUE(trashed);
    EXPECT_EQ(*trashed, f.dir / ".trash" / "n.md");
    EXPECT_EQ(test::mode_of(f.dir / ".trash"), 0700u);
    EXPECT_TRUE(f.store.list()->empty());

    // A new note took the id meanwhile: restoring must not overwrite it.
    ASSERT_TRUE(f.store.write("n", "# Second\n"));
    auto restored = f.store.restore("n");
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().kind, platform::ErrorKind::already_exists);
    EXPECT_EQ(restored.error().message, "note n already exists");
    EXPECT_EQ(test::file_bytes(f.file("n.md")), "# Second\n");
    // The refused restore must leave both copies: the live note keeps its new text and the trashed
    // one stays where it can be restored later.
    EXPECT_EQ(test::file_bytes(f.dir / ".trash" / "n.md"), "# First\n");

    ASSERT_TRUE(fs::remove(f.file("n.md")));
    ASSERT_TRUE(f.store.restore("n"));
    EXPECT_EQ(test::file_bytes(f.file("n.md")), "# First\n");
    // Restoring moves the file, so a second attempt finds nothing in the trash. That answer comes
    // before any complaint that a live note already has the id.
    EXPECT_EQ(f.store.restore("n").error().kind, platform::ErrorKind::not_found);
    EXPECT_EQ(f.store.trash("missing").error().kind, platform::ErrorKind::not_found);
}

TEST(NoteStoreFiles, CreateWritesFrontMatterAndFirstVersion) {
    Folder f;
    auto made = f.store.create_for_session(Document::make("Plan", {}), "/work/app", "s-1", Author::of_session("s-1"));
    ASSERT_TRUE(made);
    const auto& [id, note] = *made;
    EXPECT_TRUE(is_valid_id(id));
    EXPECT_EQ(note.front.pairs.size(), 4u);
    EXPECT_EQ(note.front.pairs[0], (std::pair<std::string, std::string>{"id", id}));
    EXPECT_EQ(note.front.pairs[1].first, "created");
    EXPECT_EQ(note.front.get("project"), "/work/app");
    EXPECT_EQ(note.front.get("session"), "s-1");
    EXPECT_EQ(f.store.load(id)->doc.title, "Plan");
    const auto versions = f.store.history().files(id);
    ASSERT_EQ(versions->size(), 1u);
    EXPECT_EQ(versions->front().author, Author::of_session("s-1"));
    // Only the part from the first "~" is fixed: the author's session and then the kind of
    // version. What comes before it varies from run to run, so it is cut off before the
    // comparison.
    EXPECT_EQ(versions->front().path.filename().string().substr(versions->front().path.filename().string().find('~')),
              "~s-1~write.md");
    EXPECT_EQ(test::mode_of(versions->front().path), 0600u);
}

TEST(NoteStoreSummary, MetaAndLookup) {
    Folder f;
    ASSERT_TRUE(f.store.write("p1", plan_text("p1")));
    auto m = f.store.meta("p1");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->title, "Plan");
    EXPECT_EQ(m->created_secs, 1704164645u);
    EXPECT_TRUE(m->pinned);
    EXPECT_EQ(m->todos_total, 2u);
    EXPECT_EQ(m->todos_done, 1u);
    EXPECT_EQ(m->open_todos, (std::vector<std::pair<std::uint64_t, std::string>>{{0, "first"}}));
    EXPECT_EQ(m->snippet, "first \xc2\xb7 second");
    EXPECT_EQ(m->search_text, "plan\nfirst\nsecond");

    const auto note = [](std::string id, std::string title, bool archived = false) {
        NoteMeta n;
        n.id = std::move(id);
        n.title = std::move(title);
        n.archived = archived;
        return n;
    };
    // The lookup goes from strict to loose. "a1" matches an id and "plan" matches a whole title
    // without regard to case, and both find the archived note. "pla" matches only parts of titles;
    // there the archived note is left out, so two candidates remain and the result is ambiguous.
    const std::vector<NoteMeta> all = {note("a1", "Plan", true), note("b2", "Plan A"), note("c3", "Plan B"),
                                       note("d4", "  ")};
    EXPECT_EQ(resolve(all, "a1").notes.at(0).id, "a1");
    EXPECT_EQ(resolve(all, "plan").notes.at(0).id, "a1");
    const auto several = resolve(all, "pla");
    EXPECT_EQ(several.kind, Resolution::Ambiguous);
    ASSERT_EQ(several.notes.size(), 2u);
    EXPECT_EQ(several.notes[1].id, "c3");
    EXPECT_EQ(resolve(all, "zzz").kind, Resolution::NotFound);
    EXPECT_EQ(all[3].display_title(), "Untitled");
    EXPECT_EQ(note("x", " a ").display_title(), " a ");

    // The 200-character text is cut to a snippet of 140. The note has no "created" field, so the
    // time comes from the last argument, in milliseconds: 5000 gives 5 seconds.
    NoteMeta long_one = NoteMeta::from_note("l", "l.md", parse_note(std::string(200, 'w')), 5000);
    EXPECT_EQ(long_one.snippet.size(), 140u);
    EXPECT_EQ(long_one.created_secs, 5u);
}

TEST(NoteStoreSummary, RepairAndAppend) {
    FrontMatter front{{{"id", "x"}}};
    const FrontMatter earlier{{{"id", "y"}, {"created", "c"}, {"project", "p"}, {"pinned", "true"}}};
    // The id is forced to the given one, and keys missing from the front matter are copied from
    // the earlier one. The return value tells whether anything changed.
    EXPECT_TRUE(repair_front(front, "y", earlier));
    EXPECT_EQ(front.pairs, (decltype(front.pairs){{"id", "y"}, {"created", "c"}, {"project", "p"}, {"pinned", "true"}}));
    // A key that is present keeps its value, even an empty one: project stays "" and is not
    // replaced by "p". With the id already right, nothing is left to repair and the result is
    // false.
    FrontMatter full{{{"id", "y"}, {"created", "1"}, {"project", ""}, {"session", "s"}, {"pinned", "no"}, {"archived", "x"}}};
    const FrontMatter copy = full;
    EXPECT_FALSE(repair_front(full, "y", earlier));
    EXPECT_EQ(full, copy);

    Note note = parse_note("# T\n\n&nbsp;\n");
    // Appending blank text adds no block, so the note's single empty paragraph stays as it was.
    append_markdown(note, "\n\n");
    ASSERT_EQ(note.doc.blocks.size(), 1u);
    EXPECT_TRUE(note.doc.blocks[0].text.empty());
    // The leading "---" must be read as a divider, not as the start of front matter. The empty
    // paragraph gives way to the new text, which is why there are two blocks and not three.
    append_markdown(note, "---\n\nhello");
    ASSERT_EQ(note.doc.blocks.size(), 2u);
    EXPECT_EQ(note.doc.blocks[0].kind.type, BlockKind::Divider);
    EXPECT_EQ(note.doc.blocks[1].id, 2u);
}

TEST(NoteStoreUpdate, UnchangedNoteIsNotWritten) {
    Folder f;
    ASSERT_TRUE(f.store.write("p", plan_text("p")));
    const auto before = fs::last_write_time(f.file("p.md"));
    // The pause separates the two possible write times, so a needless rewrite would show as a
    // changed time stamp.
    std::this_thread::sleep_for(milliseconds{20});
    auto same = f.store.update<std::string>("p", Author::user(), [](Note& n) -> Result<std::string> {
        n.doc.blocks[1].kind.checked = true;  // already checked
        return std::string("value");
    });
    ASSERT_TRUE(same);
    EXPECT_EQ(same->second, "value");
    EXPECT_EQ(test::file_bytes(f.file("p.md")), plan_text("p"));
    EXPECT_EQ(fs::last_write_time(f.file("p.md")), before);
    // The plain write above set the mark without recording a version, and an update that changes
    // nothing adds none either.
    EXPECT_TRUE(f.store.history().files("p")->empty());
}

TEST(NoteStoreUpdate, ChangeRecordsBeforeAndAfter) {
    Folder f;
    ASSERT_TRUE(f.store.write("p", plan_text("p")));
    auto changed = f.store.update<int>("p", Author::of_session("s-9"), [](Note& n) -> Result<int> {
        n.doc.blocks[0].kind.checked = true;
        return 7;
    });
    ASSERT_TRUE(changed);
    EXPECT_TRUE(f.store.load("p")->doc.blocks[0].kind.checked);
    const auto versions = *f.store.history().files("p");
    // No version existed yet, so the update first saves the text it is about to replace and then
    // the new one. Without that first entry the original could not be brought back.
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[0].kind.kind, VersionKind::BeforeWrite);
    EXPECT_EQ(versions[0].author, Author::user());
    EXPECT_EQ(versions[1].author, Author::of_session("s-9"));
    EXPECT_EQ(f.store.history().last_written("p"), test::file_bytes(f.file("p.md")));

    // A refused change leaves the note, its mark and its history as they were.
    const std::string bytes = test::file_bytes(f.file("p.md"));
    // The function alters the note before it fails, which shows that it works on a copy in memory.
    // Nothing reaches the disk unless it returns a value.
    auto refused = f.store.update<int>("p", Author::user(), [](Note& n) -> Result<int> {
        n.doc.title = "changed";
        return platform::fail(platform::ErrorKind::invalid_input, "no such section");
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "no such section");
    EXPECT_EQ(test::file_bytes(f.file("p.md")), bytes);
    EXPECT_EQ(f.store.history().last_written("p"), bytes);
    EXPECT_EQ(f.store.history().files("p")->size(), 2u);

    EXPECT_EQ(f.store.update<int>("missing", Author::user(), [](Note&) -> Result<int> { return 0; }).error().kind,
              platform::ErrorKind::not_found);
}

TEST(NoteStoreUpdate, OutsideEditIsRecordedAndRepaired) {
    Folder f;
    ASSERT_TRUE(f.store.write("p", plan_text("p")));
    // An editor drops "created" and "pinned" and adds a line.
    test::write_file(f.file("p.md"), "---\nid: p\n---\n# Plan\n\n- [ ] first\n- [x] second\n\nby hand\n");
    auto changed = f.store.update<int>("p", Author::of_session("s-1"), [](Note& n) -> Result<int> {
        append_markdown(n, "agent line");
        return 0;
    });
    ASSERT_TRUE(changed);
    const auto note = *f.store.load("p");
    EXPECT_EQ(note.front.get("created"), "2024-01-02T03:04:05Z");
    EXPECT_EQ(note.front.get("pinned"), "true");
    EXPECT_EQ(note.doc.blocks.back().text, "agent line");
    EXPECT_EQ(note.doc.blocks[2].text, "by hand");
    const auto versions = *f.store.history().files("p");
    // Three versions come from one update: the store's last text, then the outside edit under the
    // file author, then the session's change. The outside edit is stored with its lost fields
    // already repaired, which is why "pinned: true" is found in the second one.
    ASSERT_EQ(versions.size(), 3u);
    EXPECT_EQ(versions[0].author, Author::user());
    EXPECT_EQ(versions[0].kind.kind, VersionKind::BeforeWrite);
    EXPECT_EQ(test::file_bytes(versions[0].path), plan_text("p"));
    EXPECT_EQ(versions[1].author, Author::file());
    EXPECT_EQ(versions[1].kind.kind, VersionKind::Write);
    EXPECT_NE(test::file_bytes(versions[1].path).find("pinned: true"), std::string::npos);
    EXPECT_NE(test::file_bytes(versions[1].path).find("by hand"), std::string::npos);
    EXPECT_EQ(versions[2].author, Author::of_session("s-1"));

    // An edit of the front matter alone records no version of its own.
    const std::string now = test::file_bytes(f.file("p.md"));
    std::string moved = now;
    // The length 12 is that of "pinned: true". The new value must survive the update, because
    // repair fills in missing keys and does not restore changed ones.
    moved.replace(moved.find("pinned: true"), 12, "pinned: false");
    test::write_file(f.file("p.md"), moved);
    ASSERT_TRUE(f.store.update<int>("p", Author::user(), [](Note&) -> Result<int> { return 0; }));
    EXPECT_EQ(f.store.history().files("p")->size(), 3u);
    EXPECT_EQ(test::file_bytes(f.file("p.md")), moved);
    // The mark has to move to the edited text even though no version was added. Otherwise the next
    // update would take the same edit for a new one.
    EXPECT_EQ(f.store.history().last_written("p"), moved);
}

TEST(NoteStoreUpdate, WritersInThreadsAreSerialised) {
    Folder f;
    ASSERT_TRUE(f.store.write("p", "# Log\n"));
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value, as the loop variable changes and goes away while
        // the threads run. Each thread opens its own store on the folder, so the order among
        // writers must come from the lock on disk and not from state inside one shared object.
        writers.emplace_back([&, t] {
            NoteStore mine(f.dir);
            for (int k = 0; k < 5; ++k) {
                const std::string entry = "entry " + std::to_string(t) + "-" + std::to_string(k);
                auto done = mine.update<int>("p", Author::user(), [&](Note& n) -> Result<int> {
                    append_markdown(n, entry);
                    return 0;
                });
                EXPECT_TRUE(done);
            }
        });
    }
    // Destroying a jthread joins it, so after this line all writers have finished and the file can
    // be read.
    writers.clear();
    const std::string text = test::file_bytes(f.file("p.md"));
    for (int t = 0; t < 4; ++t) {
        for (int k = 0; k < 5; ++k) {
            const std::string entry = "entry " + std::to_string(t) + "-" + std::to_string(k) + "\n";
            // Each of the 20 entries must appear exactly once. A missing one would mean that two
            // updates read the same text and the later write erased the earlier; the newline in
            // the search text makes the match end where the entry ends.
            const auto at = text.find(entry);
            EXPECT_NE(at, std::string::npos) << entry;
            EXPECT_EQ(text.find(entry, at + 1), std::string::npos) << entry;
        }
    }
}

}  // namespace
}  // namespace pemu::notes
