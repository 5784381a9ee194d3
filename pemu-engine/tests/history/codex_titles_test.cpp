// The titles Codex keeps for its threads, from its state databases (made
// here with the sqlite3 program) and its session index.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>

#include <gtest/gtest.h>

#include "pemu/engine/history/codex_titles.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/temp_dir.hpp"
#include "store_fixture.hpp"

namespace pemu::engine::history {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Checks how a thread's title is picked when several sources offer one. The tests fill a temporary
// profile with state databases and a session index, then ask for titles by thread id. A name in a
// database comes first, then the index, then the database's title. The second test leaves the
// databases out and rewrites the index to show when its remembered content is used again. File
// times count in both tests, so they are set by hand after the writes.
void sqlite(const fs::path& db, const std::string& sql) {
    // The SQL sits inside double quotes in the shell command, so it must not contain a double
    // quote, a dollar sign or a backquote.
    const auto run = pemu::test::run_shell("sqlite3 '" + db.string() + "' \"" + sql + "\"");
    // A failed ASSERT leaves this helper but not the test that called it; the test carries on with
    // the failure recorded.
    ASSERT_EQ(run.status, 0) << sql << run.out;
}

// Sets the access and modification times to the same whole second.
void age(const fs::path& path, std::int64_t seconds) {
    const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimes(path.c_str(), times);
}

using proto::TitleSource;

TEST(CodexTitles, NameThenIndexThenTitleWithItsSource) {
    const pemu::test::TempDir dir{"pemu-codex-titles"};
    const fs::path codex = dir.path() / ".codex";
    fs::create_directories(codex);
    const fs::path newer = codex / "state_2.sqlite";
    const fs::path older = codex / "state_1.sqlite";
    sqlite(newer,
           "CREATE TABLE threads(id TEXT, name TEXT, title TEXT, first_user_message TEXT);"
           "INSERT INTO threads VALUES('named','Chosen name','A title','first');"
           "INSERT INTO threads VALUES('prompt',NULL,'fix it','fix it');"
           "INSERT INTO threads VALUES('titled',NULL,'Real  title','fix it');"
           "INSERT INTO threads VALUES('empty',NULL,NULL,NULL);"
           "INSERT INTO threads VALUES('indexed',NULL,'From the database','x');"
           "INSERT INTO threads VALUES('number',NULL,X'3432','x');");
    // Without a title column; and an id the newer one answered is not asked again.
    sqlite(older,
           "CREATE TABLE threads(id TEXT, name TEXT, first_user_message TEXT);"
           "INSERT INTO threads VALUES('old','Old name','x');"
           "INSERT INTO threads VALUES('empty','Older name','x');");
    age(older, 1'700'000'000);
    // Done after the sqlite3 runs, because each of them writes to its file and would move the time
    // again. The gap of 100 s makes state_2 clearly the newer one.
    age(newer, 1'700'000'100);
    write_file(codex / "session_index.jsonl",
               "{\"id\":\"indexed\",\"thread_name\":\"From the index\"}\n"
               "{\"id\":\"named\",\"thread_name\":\"Index loses to a name\"}\n"
               "{\"id\":\"only-index\",\"thread_name\":\"  spaced\\tout  \"}\n");

    // The last two ids are in neither source, and "with space" also checks that an odd id does no
    // harm to the others.
    const auto titles = profile_codex_title_details(
        nullptr, dir.path(),
        {"named", "prompt", "titled", "empty", "indexed", "number", "old", "only-index", "with space", "missing"});
    // The comparison covers the whole map, so an id without a title must have no entry at all.
    // That holds for "empty", whose row in the newer database hides the older name, and for
    // "number", whose title is a blob and not text. "prompt" is marked as a prompt because its
    // title equals the first user message. Runs of blanks and tabs shrink to one space.
    const std::map<std::string, ProviderTitle> expected{
        {"named", {"Chosen name", TitleSource::agent_reported}},
        {"prompt", {"fix it", TitleSource::prompt}},
        {"titled", {"Real title", TitleSource::agent_reported}},
        {"indexed", {"From the index", TitleSource::agent_reported}},
        {"old", {"Old name", TitleSource::agent_reported}},
        {"only-index", {"spaced out", TitleSource::agent_reported}},
    };
    EXPECT_EQ(titles, expected);
}

TEST(CodexTitles, AnUnchangedIndexIsReadOnce) {
    const pemu::test::TempDir dir{"pemu-codex-index"};
    const fs::path index = dir.path() / ".codex/session_index.jsonl";
    write_file(index, "{\"id\":\"t1\",\"thread_name\":\"First\"}\n");
    // This first call is what fills the memory that the next one is answered from.
    EXPECT_EQ(profile_codex_title_details(nullptr, dir.path(), {"t1"}).at("t1").text, "First");
    // Rewritten in place with the same size and time: the remembered answer.
    struct stat before {};
    ::stat(index.c_str(), &before);
    // "Other" has as many letters as "First", so the file keeps its size. With the times restored
    // to the nanosecond below, nothing but the content differs.
    write_file(index, "{\"id\":\"t1\",\"thread_name\":\"Other\"}\n");
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, index.c_str(), times, 0);
    EXPECT_EQ(profile_codex_title_details(nullptr, dir.path(), {"t1"}).at("t1").text, "First");
    // A line appended changes the file: read again.
    std::ofstream(index, std::ios::app) << "{\"id\":\"t1\",\"thread_name\":\"Latest\"}\n";
    // Two lines now carry the id t1 and the later one wins. The temporary stream closed at the end
    // of its statement, so the line is on disk before this read.
    EXPECT_EQ(profile_codex_title_details(nullptr, dir.path(), {"t1"}).at("t1").text, "Latest");
}

}  // namespace
}  // namespace pemu::engine::history
