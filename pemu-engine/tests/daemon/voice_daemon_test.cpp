// Reading agents' turns aloud through the real daemon: the app's prefs.json
// decides which sessions are read, agents hand over summaries, and the app
// collects each summary once.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "daemon/daemon_fixture.hpp"
#include "pemu/json/json.hpp"
#include "pemu/proto/files/paths.hpp"
#include "pemu/test/conditions.hpp"

namespace pemu::engine::control::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pemu::test::eventually;

// Drives the voice calls of a running daemon and compares their JSON answers. Each test writes
// prefs.json into the daemon's support directory, then calls speak and the collecting calls, so a
// changed file takes effect without a restart. A fake codex agent logs its command line, which
// shows what instructions a session was started with. The manifests directory has to be filled
// before the base class's set-up runs.
constexpr std::string_view note = "Pemu is not reading this session aloud; there is no need to call speak.";
constexpr std::string_view read_aloud_start = "The developer has Pemu read each of your turns aloud";

class Voice : public DaemonTest {
  protected:
    Voice() : DaemonTest("pemu-voice") {}

    // Both paths build on root, a base class member, which is ready by the time these initialisers
    // run.
    fs::path manifests = root.path() / "manifests";
    fs::path agent_log = root.path() / "agent.log";

    void SetUp() override {
        write_fake_manifest(manifests, "codex.json", "codex");
        // PEMU_MANIFESTS_DIR points at this directory, so the shell manifest is copied in beside
        // the fake codex one for spawn_shell to have a shell kind.
        fs::copy_file(pemu::test::binary_dir() + "/bin/manifests/shell.json", manifests / "shell.json");
        DaemonTest::SetUp();
    }

    // Adds to the base class's options instead of replacing them, so the base call comes first.
    void configure(pemu::test::DaemonRun::Options& options) override {
        DaemonTest::configure(options);
        options.env["PEMU_MANIFESTS_DIR"] = manifests.string();
        options.env["FAKE_AGENT_LOG"] = agent_log.string();
    }

    // The daemon runs with PEMUTAL_APP_SUPPORT, which holds the app's prefs.
    void prefs(std::string_view text) { std::ofstream(support / proto::paths::prefs_file_name) << text; }

    json::Value speak(const std::string& id, std::string_view text) {
        return call("voice.speak", with_session(id, ",\"text\":" + quoted(std::string(text))));
    }

    // Returns the whole answer as text, so an extra or renamed field fails a comparison too.
    std::string talk_state() { return json::to_text(ok("voice.state", "{}")); }

    // Rereads the whole log on each call and keeps the argv lines in the order they were written.
    // A line such as "argv: --version" is skipped, so a version probe is not counted as a started
    // session.
    std::vector<std::string> codex_starts() {
        std::vector<std::string> found;
        std::istringstream in(read_file(agent_log));
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("argv:") && !line.ends_with(" --version")) found.push_back(line);
        }
        return found;
    }
};

TEST_F(Voice, ThePrefsFileDecidesWhichSessionsAreReadAloud) {
    const std::string read = spawn_shell();
    const std::string excepted = spawn_shell();

    // No prefs.json, then a broken one: talk is off and nothing is stored,
    // even for a session the daemon does not know.
    EXPECT_EQ(talk_state(), R"({"talkWithAgent":false})");
    // The second id belongs to no session, yet it gets the same ok answer with the note as the
    // real one.
    for (const std::string& id : {read, std::string("s_00000000dead")}) {
        const json::Value answer = speak(id, "done");
        EXPECT_EQ(json::to_text(*member(answer, "ok")),
                  json::to_text(json::Value(json::Object{{"note", json::Value(note)}, {"spoken", json::Value(false)}})));
    }
    prefs("{not json");
    EXPECT_EQ(talk_state(), R"({"talkWithAgent":false})");
    EXPECT_EQ(json::to_text(*member(*member(speak(read, "done"), "ok"), "spoken")), "false");
    // Both summaries sent so far were turned down, so nothing was kept for this session.
    EXPECT_EQ(json::to_text(ok("voice.latest_spoken", with_session(read))), R"({"text":null,"turn":null})");

    // Read aloud by default, except the listed session; the file is read
    // afresh on every call.
    prefs(R"({"talkWithAgent":true,"talkExceptions":[)" + quoted(excepted) + "]}");
    EXPECT_EQ(talk_state(), R"({"talkWithAgent":true})");
    EXPECT_EQ(json::to_text(*member(speak(read, "  Tests pass.\n"), "ok")), R"({"spoken":true})");
    EXPECT_EQ(text_of(member(*member(speak(excepted, "x"), "ok"), "note")), note);

    // Refusals: white space only, and a session the registry does not have.
    const json::Value blank = speak(read, " \t\n ");
    EXPECT_EQ(error_code(blank), "bad_request");
    EXPECT_EQ(error_message(blank), "speak needs some text");
    // The same unknown id was answered with ok while talk was off; with talk on, the session is
    // looked up and the call is refused.
    const json::Value unknown = speak("s_00000000dead", "x");
    EXPECT_EQ(error_code(unknown), "not_found");
    EXPECT_EQ(error_message(unknown), "s_00000000dead");

    // Mute always wins.
    prefs(R"({"talkWithAgent":true,"mutedNotificationSessions":[)" + quoted(read) + "]}");
    // This prefs text has no talkExceptions, so the mute alone turns the summary down.
    EXPECT_EQ(json::to_text(*member(*member(speak(read, "y"), "ok"), "spoken")), "false");
}

// Follows one summary through its two readers: voice.latest_spoken shows it as often as asked,
// while voice.spoken hands it over once, and only for the matching turn.
TEST_F(Voice, ASummaryIsHandedOutOnceAndKeepsItsFirst3000Characters) {
    prefs(R"({"talkWithAgent":true})");
    const std::string id = spawn_shell();
    ok("voice.speak", with_session(id, R"(,"text":"  Tests pass.  ")"));
    // The stored text has lost its outer spaces, and a session with no finished turn counts as
    // turn 0.
    EXPECT_EQ(json::to_text(ok("voice.latest_spoken", with_session(id))), R"({"text":"Tests pass.","turn":0})");
    // Another turn's collection gets nothing; the right one gets it once.
    EXPECT_EQ(json::to_text(ok("voice.spoken", with_session(id, R"(,"turn":3)"))), R"({"text":null})");
    // The failed try with turn 3 did not use the summary up.
    EXPECT_EQ(json::to_text(ok("voice.spoken", with_session(id, R"(,"turn":0)"))), R"({"text":"Tests pass."})");
    EXPECT_EQ(json::to_text(ok("voice.spoken", with_session(id, R"(,"turn":0)"))), R"({"text":null})");
    // Collecting does not erase the latest summary; it can still be read here.
    EXPECT_EQ(json::to_text(ok("voice.latest_spoken", with_session(id))), R"({"text":"Tests pass.","turn":0})");
    // A collection has to name its turn.
    EXPECT_EQ(error_code(call("voice.spoken", with_session(id))), "bad_request");

    // Characters, not bytes: 5,000 two-byte characters keep 3,000.
    std::string many;
    // These two bytes are one character in UTF-8, so the text is 10,000 bytes long.
    for (int i = 0; i < 5000; ++i) many += "\xc3\xa9";
    const std::string long_text = many;
    ok("voice.speak", with_session(id, ",\"text\":" + quoted(long_text)));
    const json::Value latest = ok("voice.latest_spoken", with_session(id));
    const std::string kept = text_of(member(latest, "text"));
    // 3,000 characters of two bytes each make 6,000 bytes; a limit counted in bytes would have
    // kept 3,000.
    EXPECT_EQ(kept.size(), 6000u);
    EXPECT_TRUE(kept == long_text.substr(0, 6000));
}

// The session is muted in the prefs throughout the calls below, so a spoken summary can only be
// due to the phone reader.
TEST_F(Voice, APhoneReaderHasEverySessionReadAloudUntilItIsCleared) {
    prefs(R"({"talkWithAgent":true,"mutedNotificationSessions":[]})");
    const std::string id = spawn_shell();
    // The id is known only after the spawn, so the prefs are written a second time, replacing the
    // whole file.
    prefs(R"({"talkWithAgent":true,"mutedNotificationSessions":[)" + quoted(id) + "]}");
    EXPECT_EQ(json::to_text(ok("voice.phone_reader", "{}")), R"({"readAloud":false})");
    EXPECT_EQ(json::to_text(ok("voice.phone_reader", R"({"readAloud":true})")), R"({"readAloud":true})");
    // Null params, like a null readAloud below, ask for the current setting and leave it as it
    // was.
    EXPECT_EQ(json::to_text(ok("voice.phone_reader", "null")), R"({"readAloud":true})");
    EXPECT_EQ(json::to_text(ok("voice.phone_reader", R"({"readAloud":null})")), R"({"readAloud":true})");
    EXPECT_EQ(json::to_text(*member(speak(id, "heard"), "ok")), R"({"spoken":true})");
    EXPECT_EQ(error_code(call("voice.phone_reader", R"({"readAloud":"yes"})")), "bad_request");
    EXPECT_EQ(json::to_text(ok("voice.phone_reader", R"({"readAloud":false})")), R"({"readAloud":false})");
    // With the phone reader cleared, the mute in the prefs counts again.
    EXPECT_EQ(json::to_text(*member(*member(speak(id, "heard"), "ok"), "spoken")), "false");
}

// Starts codex twice, before and after talk is switched on, and compares the two logged command
// lines.
TEST_F(Voice, ACodexSessionReadAloudIsToldToCallSpeak) {
    const auto spawn_codex = [&] {
        const json::Value spawned = ok("session.spawn", R"({"kind":"codex","cwd":)" + quoted(root.path().string()) + "}");
        EXPECT_FALSE(text_of(member(spawned, "id")).empty()) << json::to_text(spawned);
    };
    spawn_codex();
    // The agent writes its log on its own time after the spawn is answered, so the test waits for
    // the line.
    ASSERT_TRUE(eventually([&] { return codex_starts().size() == 1; }, 60s)) << read_file(agent_log);
    // There is no prefs.json yet, so the first start must carry no instruction to speak.
    EXPECT_EQ(codex_starts()[0].find(read_aloud_start), std::string::npos) << codex_starts()[0];

    prefs(R"({"talkWithAgent":true})");
    spawn_codex();
    ASSERT_TRUE(eventually([&] { return codex_starts().size() == 2; }, 60s)) << read_file(agent_log);
    // Index 1 is the second start, since the log keeps its earlier lines.
    const std::string argv = codex_starts()[1];
    EXPECT_NE(argv.find(" -c developer_instructions="), std::string::npos) << argv;
    EXPECT_NE(argv.find(read_aloud_start), std::string::npos) << argv;
}

}  // namespace
}  // namespace pemu::engine::control::test
