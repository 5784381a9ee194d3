// What the engine records about itself: the "session.spawn" fields of a
// record (order, nulls, the folder only as a digest, the rounding of "ms"),
// and, from a real daemon recording into its spool, "session.spawn" of a
// spawned shell and of a note, the manifest catalog of start-up
// ("engine.catalog", and "engine.no_manifests" when nothing loads), the
// "panic" of a fatal error, and the held sessions' manager recording into
// the same spool.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/daemon_fixture.hpp"
#include "pemu/engine/telemetry/session_spawn.hpp"
#include "pemu/json/json.hpp"
#include "pemu/test/conditions.hpp"

namespace pemu::engine {
namespace engine_telemetry_test {
namespace {

namespace fs = std::filesystem;
namespace t = ::pemu::telemetry;
using control::test::DaemonTest;
using control::test::text_of;
using telemetry::SpawnMode;

// Sets no optional field, so the cases can show each one's null or false. The folder name contains
// "secret-project", the text that must not turn up in the output.
proto::SessionRecord bare_record() {
    proto::SessionRecord record;
    record.id = proto::SessionId{"s_0123456789ab"};
    record.kind.id = "shell";
    record.cwd = "/home/someone/secret-project";
    return record;
}

TEST(SessionSpawnTelemetry, FieldsInOrderWithNullsAndADigestOfTheFolder) {
    // Computed with the telemetry library's own function, so the cases establish that the field
    // carries this digest, not how the digest is made.
    const std::string project = t::value::path_hash("/home/someone/secret-project");
    proto::SessionRecord full = bare_record();
    full.kind.id = "claude-code";
    full.agent_session_id = "0f3c2a9e-1111-2222-3333-444455556666";
    full.host = "devbox";
    full.worktree_path = "/home/someone/secret-project/.worktrees/a";
    full.parent = proto::SessionId{"s_aaaaaaaaaaaa"};
    // A profile with no contents is enough for "account" to be true. Like the worktree path and
    // the prompt, it is reported only as present or not.
    full.account_profile.emplace();
    full.originating_prompt = "fix it";
    proto::SessionRecord empty_prompt = bare_record();
    empty_prompt.originating_prompt = "";
    proto::SessionRecord odd_ids = bare_record();
    odd_ids.host = "has space";

    struct Case {
        const char* name;
        proto::SessionRecord record;
        SpawnMode mode;
        std::chrono::nanoseconds elapsed;
        std::string expected;
    };
    // The times pin the rounding to two decimals: 12344 microseconds are 12.344 ms and give 12.34,
    // 1235 are 1.235 ms and give 1.24, and 4999 nanoseconds are 0.004999 ms and give 0.0. A whole
    // number keeps one decimal, as in 2.0. A host with a space is replaced by "!invalid" and not
    // passed on.
    const std::vector<Case> cases = {
        {"bare shell", bare_record(), SpawnMode::fresh, std::chrono::microseconds(12'344),
         R"({"session":"s_0123456789ab","agent":"shell","mode":"fresh","conv":null,"host":null,"project":")" +
             project +
             R"(","worktree":false,"parent":null,"account":false,"prompt":false,"ms":12.34})"},
        {"everything set, from history", full, SpawnMode::history, std::chrono::microseconds(1'235),
         R"({"session":"s_0123456789ab","agent":"claude-code","mode":"history","conv":"0f3c2a9e-1111-2222-3333-444455556666","host":"devbox","project":")" +
             project +
             R"(","worktree":true,"parent":"s_aaaaaaaaaaaa","account":true,"prompt":true,"ms":1.24})"},
        {"an empty prompt is no prompt", empty_prompt, SpawnMode::fresh, std::chrono::milliseconds(2),
         R"({"session":"s_0123456789ab","agent":"shell","mode":"fresh","conv":null,"host":null,"project":")" +
             project +
             R"(","worktree":false,"parent":null,"account":false,"prompt":false,"ms":2.0})"},
        {"an identifier out of shape", odd_ids, SpawnMode::fresh, std::chrono::nanoseconds(4'999),
         R"({"session":"s_0123456789ab","agent":"shell","mode":"fresh","conv":null,"host":"!invalid","project":")" +
             project +
             R"(","worktree":false,"parent":null,"account":false,"prompt":false,"ms":0.0})"},
    };
    for (const auto& c : cases) {
        // Compared as one string, so a change in the order of the fields fails as well as a change
        // in their values.
        const std::string text = t::to_json(telemetry::session_spawn_fields(c.record, c.mode, c.elapsed));
        EXPECT_EQ(text, c.expected) << c.name;
        EXPECT_EQ(text.find("secret-project"), std::string::npos) << c.name;
    }
}

// A daemon that records telemetry into its spool (never uploading it).
class RecordingDaemon : public DaemonTest {
  protected:
    RecordingDaemon() : DaemonTest("pemu-engine-telemetry") {}

    // The base goes first so that the entries set here win over any it made under the same names.
    // Tests that start a second daemon call this themselves to get the same environment.
    void configure(pemu::test::DaemonRun::Options& options) override {
        DaemonTest::configure(options);
        options.env["PEMU_TELEMETRY"] = std::nullopt;
        options.env["PEMU_TELEMETRY_ENDPOINT"] = "off";
        options.env["PEMU_MANIFESTS_DIR"] = manifests.string();
    }

    void SetUp() override {
        // The shipped manifests and one that cannot be read as a manifest.
        fs::create_directories(manifests);
        // The manifests are copied, not used in place, because a broken one is added beside them
        // and one test deletes the others.
        for (const auto& entry : fs::directory_iterator(pemu::test::binary_dir() + "/bin/manifests")) {
            if (entry.path().extension() == ".json") fs::copy_file(entry.path(), manifests / entry.path().filename());
        }
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the base's SetUp runs. An opening brace alone is not valid JSON, which makes this
        // name appear under "failed".
        std::ofstream(manifests / "broken.json") << "{";
        DaemonTest::SetUp();
    }

    // Initialised from the base's root folder, which exists by then because base members are
    // constructed first.
    fs::path manifests = root.path() / "manifests";
};

// The spool lines of `event` that the daemon under `support` wrote.
std::vector<std::string> spooled(const fs::path& support, const std::string& event) {
    std::vector<std::string> found;
    // With an error code, a folder that does not exist yet gives an empty loop instead of an
    // exception. That matters because tests poll this function while the daemon may still be
    // creating its folders.
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(support, ec)) {
        if (!entry.is_regular_file() || entry.path().parent_path().filename() != "spool") continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            // A text match on compact JSON: the closing quote keeps a longer event name with the
            // same beginning from matching, and a space after the colon would make it miss.
            if (line.find("\"k\":\"" + event + "\"") != std::string::npos) found.push_back(line);
        }
    }
    return found;
}

// The text of the field map of a spool line.
std::string fields_of(const std::string& line) {
    const auto at = line.find("\"f\":");
    // Skips the four characters of the key and its colon, so the result starts at the opening
    // brace. It runs to the end of the line, including whatever follows the map, so callers
    // compare a beginning or search within it.
    return at == std::string::npos ? std::string() : line.substr(at + 4);
}

TEST_F(RecordingDaemon, SpawnedShellAndManifestCatalogAreRecorded) {
    const std::string shell = spawn_shell();
    ASSERT_FALSE(shell.empty());

    std::vector<std::string> spawns;
    ASSERT_TRUE(pemu::test::eventually(
        [&] {
            // The event reaches the file some time after the spawn call has returned, so the spool
            // is read again until the line is there or 30 seconds have passed.
            spawns = spooled(support, "session.spawn");
            return !spawns.empty();
        },
        std::chrono::seconds(30)));
    ASSERT_EQ(spawns.size(), 1u);
    const std::string fields = fields_of(spawns[0]);
    // A search backwards from position 0 can match only at the start, so this is a prefix test. It
    // stops at "ms" because the measured time differs from run to run.
    EXPECT_EQ(fields.rfind(R"({"session":")" + shell + R"(","agent":"shell","mode":"fresh","conv":null,"host":null,"project":")" +
                               t::value::path_hash("/") +
                               R"(","worktree":false,"parent":null,"account":false,"prompt":false,"ms":)",
                           0),
              0u)
        << spawns[0];

    // No waiting here: the catalog belongs to start-up, which came before the spawn that has
    // already been found in the spool.
    const std::vector<std::string> catalogs = spooled(support, "engine.catalog");
    ASSERT_EQ(catalogs.size(), 1u);
    const std::string catalog = fields_of(catalogs[0]);
    EXPECT_NE(catalog.find(R"("manifests":[)"), std::string::npos) << catalog;
    EXPECT_NE(catalog.find(R"("claude-code")"), std::string::npos) << catalog;
    EXPECT_NE(catalog.find(R"("shell")"), std::string::npos) << catalog;
    EXPECT_NE(catalog.find(R"("failed":["broken.json"])"), std::string::npos) << catalog;
    // One unreadable manifest among good ones is listed as failed but does not count as having
    // none.
    EXPECT_TRUE(spooled(support, "engine.no_manifests").empty());
}

TEST_F(RecordingDaemon, NoManifestAtAllIsRecordedWithTheFailedNames) {
    // Ends the daemon that SetUp started, so that the manifests are not removed under a running
    // one.
    run.reset();
    for (const auto& entry : fs::directory_iterator(manifests)) {
        if (entry.path().filename() != "broken.json") fs::remove(entry.path());
    }
    // A support folder of its own keeps the first daemon's lines out of the counts below.
    const fs::path second = root.path() / "as-empty";
    pemu::test::DaemonRun::Options options;
    configure(options);
    pemu::test::DaemonRun refused(control::test::daemon_program, home, second, std::move(options));
    // With nothing but a broken manifest the daemon must refuse to run and exit with status 1.
    // Once it has ended, its spool can be read without polling.
    EXPECT_EQ(refused.wait_exit(), 1) << refused.err();

    const std::vector<std::string> catalogs = spooled(second, "engine.catalog");
    ASSERT_EQ(catalogs.size(), 1u) << refused.err();
    EXPECT_NE(fields_of(catalogs[0]).find(R"({"manifests":[],"failed":["broken.json"]})"), std::string::npos)
        << catalogs[0];
    const std::vector<std::string> refusals = spooled(second, "engine.no_manifests");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_NE(fields_of(refusals[0]).find(R"({"failed":["broken.json"]})"), std::string::npos) << refusals[0];
}

// The name a frame gives a function: the symbol table's qualified one, or
// the debug information's bare one, by build type.
std::string bare_function(std::string symbol) {
    constexpr std::string_view anonymous = "(anonymous namespace)::";
    // This step must come before the cut at the first parenthesis, because "(anonymous namespace)"
    // contains one itself. For example, "a::(anonymous namespace)::f(int)" becomes "f(int)" and
    // then "f"; cutting first would leave "a::". A bare "f" passes through unchanged.
    if (const auto at = symbol.rfind(anonymous); at != std::string::npos)
        symbol.erase(0, at + anonymous.size());
    if (const auto open = symbol.find('('); open != std::string::npos) symbol.resize(open);
    return symbol;
}

// The spool files under `support` whose names start with `prefix`.
std::vector<fs::path> spool_files(const fs::path& support, const std::string& prefix) {
    // Looks in the one expected folder, not recursively, so a file found here also shows that the
    // spool is where it should be.
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(support / "telemetry" / "spool", ec)) {
        if (entry.is_regular_file() && entry.path().filename().string().starts_with(prefix)) {
            found.push_back(entry.path());
        }
    }
    return found;
}

TEST_F(RecordingDaemon, AFatalErrorLeavesOnePanicThatNamesTheFailingFunction) {
    run.reset();
    const fs::path second = root.path() / "as-fatal";
    pemu::test::DaemonRun::Options options;
    configure(options);
    // Set after configure, so this run differs from the fixture's usual daemon only in being told
    // to fail.
    options.env["PEMU_TEST_FATAL_ERROR"] = "1";
    pemu::test::DaemonRun failing(control::test::daemon_program, home, second, std::move(options));
    std::vector<std::string> panics;
    ASSERT_TRUE(pemu::test::eventually(
        [&] {
            panics = spooled(second, "panic");
            return !panics.empty();
        },
        std::chrono::seconds(30)))
        << failing.err();
    // Ended by the abort, which is no exit status of its own.
    EXPECT_FALSE(failing.wait_exit(std::chrono::seconds(30)).has_value());
    EXPECT_NE(failing.err().find("pemu-engine: a fatal error, as PEMU_TEST_FATAL_ERROR asks"),
              std::string::npos)
        << failing.err();
    // Read again after the process has ended, so that a second panic written after the first was
    // seen would be counted too.
    ASSERT_EQ(spooled(second, "panic").size(), 1u);
    const auto event = json::parse(panics[0]);
    ASSERT_TRUE(event.has_value()) << panics[0];
    const json::Value* fields = event->find("f");
    ASSERT_NE(fields, nullptr);
    EXPECT_EQ(bare_function(text_of(fields->find("signature"))), "fail_as_tests_ask") << panics[0];
    // The line number after the colon is left open, so editing startup.cpp does not break the
    // test.
    EXPECT_NE(text_of(fields->find("location")).find("pemu-engine/src/daemon/startup.cpp:"),
              std::string::npos)
        << panics[0];
    // The panic carries source locations and text, so it is checked that the user's home folder
    // appears nowhere in the line.
    EXPECT_EQ(panics[0].find(home.string()), std::string::npos) << panics[0];
    // In the daemon's own spool file.
    std::string engine_lines;
    for (const fs::path& file : spool_files(second, "engine-")) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) engine_lines += line + "\n";
    }
    // The search by event accepts a file of any name in the spool; this narrows it to those
    // starting with "engine-", the daemon's own.
    EXPECT_NE(engine_lines.find(panics[0]), std::string::npos) << engine_lines;
}

// A held session's manager is handed the daemon's telemetry folder and
// records into the same spool, as the holder.
TEST_F(RecordingDaemon, AHeldSessionsManagerRecordsIntoTheDaemonsSpool) {
    ASSERT_FALSE(spawn_shell().empty());
    // The spool file is made before its first line is written: read until
    // the start event is there, not only the file.
    std::string lines;
    EXPECT_TRUE(pemu::test::eventually(
        [&] {
            // Each attempt reads the files from the beginning, so lines kept from the attempt
            // before would appear twice.
            lines.clear();
            for (const fs::path& file : spool_files(support, "holder-")) {
                std::ifstream in(file);
                for (std::string line; std::getline(in, line);) lines += line + "\n";
            }
            return lines.find("\"k\":\"process.start\"") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << lines << run->err();
    EXPECT_EQ(lines.find(home.string()), std::string::npos) << lines;
    // The home folder and the test's root are checked separately, so a path under either one in
    // the manager's lines fails the test.
    EXPECT_EQ(lines.find(root.path().string()), std::string::npos) << lines;
    // The daemon keeps writing to a file of its own; the manager's lines stand beside it in the
    // same folder, not in place of it.
    EXPECT_FALSE(spool_files(support, "engine-").empty());
}

// A daemon with a notes folder: a note is a session like any other to the
// spawn event.
class RecordingNotesDaemon : public RecordingDaemon {
  protected:
    fs::path notes_dir = root.path() / "notes";
    fs::path project = root.path() / "project";

    // Goes through RecordingDaemon's version, so the telemetry and manifest settings stay in force
    // and the notes folder is added to them.
    void configure(pemu::test::DaemonRun::Options& options) override {
        RecordingDaemon::configure(options);
        options.env["PEMU_NOTES_DIR"] = notes_dir.string();
    }
    void SetUp() override {
        fs::create_directories(project);
        fs::create_directories(notes_dir);
        // Sets the mode to owner access alone, whatever the umask left. Like both folders, it has
        // to be in place before the base's SetUp.
        fs::permissions(notes_dir, fs::perms::owner_all, fs::perm_options::replace);
        RecordingDaemon::SetUp();
    }
};

TEST_F(RecordingNotesDaemon, ANoteSpawnRecordsItsSpawnAndNoMilestone) {
    // The id in the reply is needed to build the expected line, which ties the recorded event to
    // this very session.
    const std::string id = text_of(control::test::member(
        ok("session.spawn",
           R"({"kind":"note","cwd":)" + control::test::quoted(project.string()) + "}"),
        "id"));
    ASSERT_FALSE(id.empty());
    std::vector<std::string> spawns;
    ASSERT_TRUE(pemu::test::eventually(
        [&] {
            spawns = spooled(support, "session.spawn");
            return !spawns.empty();
        },
        std::chrono::seconds(30)));
    ASSERT_EQ(spawns.size(), 1u);
    // The same prefix test as for a shell, with "note" as the agent and the digest of the project
    // folder, which shows that the given cwd is used and not the notes folder.
    EXPECT_EQ(fields_of(spawns[0]).rfind(
                  R"({"session":")" + id + R"(","agent":"note","mode":"fresh","conv":null,)" +
                      R"("host":null,"project":")" + t::value::path_hash(project.string()) +
                      R"(","worktree":false,"parent":null,"account":false,"prompt":false,"ms":)",
                  0),
              0u)
        << spawns[0];
    // Looked up after the spawn event has arrived, since an empty result before that would prove
    // nothing.
    EXPECT_TRUE(spooled(support, "activation.first_session").empty());
}

}  // namespace
}  // namespace engine_telemetry_test
}  // namespace pemu::engine
