/*
 * Evaluates screen snapshots against rule manifests, loads those manifests from folders, and
 * derives what a session can do from its manifest. The small builders below assemble manifest JSON
 * as text, so the tests go through the real reader before an engine is built. An engine then takes
 * a screen and a manifest id and gives a verdict, or nothing when no rule matches. The folder
 * tests write real files with chosen permissions, because these decide whether a manifest is
 * accepted.
 */
#include "pemu/engine/detect/engine.hpp"
#include "pemu/engine/status/reducer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::detect {

namespace engine_test {
namespace {

using Lines = std::vector<std::string>;

// `extra` lands before the `rules` key, so it has to end with a comma. `rules` is pasted inside
// the array and may be empty.
std::string manifest_json(const std::string& id, const std::string& rules, const std::string& extra = "") {
    return R"({"schemaVersion":1,"id":")" + id + R"(","version":"1","statusModel":"full",)" + extra +
           R"("rules":[)" + rules + "]}";
}

// Here `extra` comes last in the object and has to begin with a comma, the reverse of
// manifest_json.
std::string rule(const std::string& id, const std::string& state, int priority, const std::string& when,
                 const std::string& extra = "") {
    return R"({"id":")" + id + R"(","state":")" + state + R"(","priority":)" + std::to_string(priority) +
           R"(,"region":"whole_recent","when":)" + when + extra + "}";
}

// A manifest that can't be read fails the test with the reader's message and yields an empty one,
// so the engine under construction still gets a value.
Manifest manifest(const std::string& id, const std::string& rules) {
    auto m = read_manifest(manifest_json(id, rules));
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error());
    return m ? *m : Manifest{};
}

// The title stays unset, which differs from an empty title. Tests that care about either set it
// themselves.
ScreenSnapshot screen(Lines lines, std::uint64_t generation = 7) {
    ScreenSnapshot s;
    s.lines = std::move(lines);
    s.content_generation = generation;
    return s;
}

// A permission dialog with a token in its command, a question and three numbered choices, one
// carrying the selection marker. It exercises masking and option parsing together.
const Lines boxed_prompt = {
    "Claude wants to run a command",
    "╭──────────────────────────────────────────╮",
    "│ Bash: curl -H 'Authorization: Bearer s3' │",
    "│ Do you want to proceed?                  │",
    "│ ❯ 1. Yes                                 │",
    "│   2. Yes, and don't ask again            │",
    "│   3. No, and tell Claude what to do      │",
    "╰──────────────────────────────────────────╯",
};

// `busy ready` matches three rules: priority 5 beats 0, and of the two with 5 the one written
// earlier wins, so the result is `first`.
TEST(ManifestEngine, FirstMatchByPriorityAndFileOrder) {
    const ManifestEngine engine({manifest(
        "a", rule("low", "idle", 0, R"({"contains":"ready"})") + "," +
                 rule("first", "working", 5, R"({"contains":"busy"})") + "," +
                 rule("second", "idle", 5, R"({"contains":"busy"})") + "," +
                 rule("skip", "skip", 3, R"({"contains":"splash"})"))});
    EXPECT_EQ(engine.evaluate(screen({"busy ready"}), "a")->rule_id, "first");
    // `skip` at priority 3 beats `low` at 0 and comes back as a verdict of its own; evaluation
    // does not fall through to the next match.
    const auto skip = engine.evaluate(screen({"splash ready"}), "a");
    ASSERT_TRUE(skip);
    EXPECT_EQ(skip->state, ManifestState::skip);
    EXPECT_EQ(engine.evaluate(screen({"ready"}), "a")->rule_id, "low");
    EXPECT_FALSE(engine.evaluate(screen({"nothing"}), "a"));
    // An unknown id, an engine without manifests and a manifest without rules all end the same
    // way, with no verdict.
    EXPECT_FALSE(engine.evaluate(screen({"busy"}), "other"));
    EXPECT_FALSE(ManifestEngine().evaluate(screen({"busy"}), "a"));
    EXPECT_FALSE(ManifestEngine({manifest("e", "")}).evaluate(screen({"busy"}), "e"));
}

TEST(ManifestEngine, VerdictDetailsOptionsAndFlags) {
    // Each rule looks for its own word, so every screen below selects exactly one of them.
    const ManifestEngine engine({manifest(
        "a",
        rule("ask", "blockedPermission", 9, R"({"contains":"proceed?"})") + "," +
            rule("work-capture", "working", 8, R"({"contains":"capture me"})",
                 R"(,"capture":{"region":"bottom_non_empty_lines","regionLines":1},"flags":["Turn_Started","stale_after_submit"])") +
            "," +
            rule("work", "working", 7, R"({"contains":"plain"})", R"(,"flags":["turn_started"])") + "," +
            rule("empty", "idle", 6, R"({"contains":"empty"})",
                 R"(,"capture":{"region":"osc_title","maxChars":9})") +
            "," +
            rule("zero", "idle", 5, R"({"contains":"zero"})",
                 R"(,"capture":{"region":"whole_recent","maxChars":0})") +
            "," + rule("short", "blockedQuestion", 4, R"({"contains":"short"})",
                       R"(,"capture":{"region":"whole_recent","maxChars":3})"))});

    const auto blocked = engine.evaluate(screen(boxed_prompt, 42), "a");
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->rule_id, "ask");
    EXPECT_EQ(blocked->priority, 9);
    // The snapshot's generation is carried into the verdict, which ties it to the screen it was
    // made from.
    EXPECT_EQ(blocked->content_generation, 42u);
    ASSERT_TRUE(blocked->detail);
    // The header value is masked in the detail: `Authorization: Bearer s3` turns into
    // `Authorization=•••`, and the token appears nowhere else.
    EXPECT_EQ(blocked->detail->find("s3"), std::string::npos) << *blocked->detail;
    EXPECT_NE(blocked->detail->find("Authorization=•••"), std::string::npos) << *blocked->detail;
    // Borders, marker, numbers and padding are stripped, so `│ ❯ 1. Yes    │` gives `Yes`.
    EXPECT_EQ(blocked->options, (Lines{"Yes", "Yes, and don't ask again", "No, and tell Claude what to do"}));

    const auto captured = engine.evaluate(screen({"capture me", "last line"}), "a");
    ASSERT_TRUE(captured);
    // The capture takes the one bottom line that isn't empty, so the detail is not the line that
    // matched the rule.
    EXPECT_EQ(captured->detail, "last line");
    EXPECT_FALSE(captured->options);
    EXPECT_FALSE(captured->turn_started);  // flags compare exactly
    EXPECT_TRUE(captured->stale_after_submit);

    // The screen has a choice line, but a working rule doesn't report options, and without a
    // capture it has no detail either.
    const auto plain = engine.evaluate(screen({"plain", "❯ 1. Yes"}), "a");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->detail);
    EXPECT_FALSE(plain->options);
    EXPECT_TRUE(plain->turn_started);

    EXPECT_FALSE(engine.evaluate(screen({"empty"}), "a")->detail);  // no title at all
    auto titled = screen({"empty"});
    titled.title = "";
    EXPECT_FALSE(engine.evaluate(titled, "a")->detail);  // an empty title joins to nothing
    // A limit of zero still gives a detail, an empty string, unlike the two cases above where
    // there is none.
    EXPECT_EQ(engine.evaluate(screen({"zero"}), "a")->detail, "");
    // A limit of 3 cuts `short ✓✓` to `sho`.
    const auto cut = engine.evaluate(screen({"short ✓✓"}), "a");
    EXPECT_EQ(cut->detail, "sho");
    EXPECT_FALSE(cut->options);

    // A blocked rule with no box and no marker line: neither detail nor options.
    const auto bare = engine.evaluate(screen({"Do you want to proceed?"}), "a");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->detail);
    EXPECT_FALSE(bare->options);
}

// One const engine is used by eight threads without a lock. Whole verdicts are compared, so a
// difference in any compared field would count.
TEST(ManifestEngine, ConcurrentEvaluationsAgree) {
    const ManifestEngine engine({manifest("a", rule("ask", "blockedPermission", 1, R"({"regex":"(?i)PROCEED"})"))});
    const auto expected = engine.evaluate(screen(boxed_prompt), "a");
    ASSERT_TRUE(expected);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // Mismatches go into an atomic counter that is checked after the joins, which
                // keeps the assertions on the main thread.
                if (engine.evaluate(screen(boxed_prompt), "a") != expected) ++mismatches;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(ManifestEngine, ReporterSlotIsFilledOnce) {
    const ManifestEngine engine;
    std::atomic<int> builds{0};
    std::vector<std::shared_ptr<const ProgramReporters>> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
        threads.emplace_back([&, t] {
            // Each thread writes its own element, so `seen` needs no lock. `t` is captured by
            // value because the loop goes on changing it.
            seen[t] = engine.program_reporters([&] {
                ++builds;
                return std::make_shared<const ProgramReporters>();
            });
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(builds.load(), 1);
    // These are shared pointers, so equality means the same object and not merely equal contents.
    for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

class ManifestFolders : public ::testing::Test {
protected:
    // The mode is set again after writing, since the umask can strip bits when a file is created:
    // 0664 under a umask of 022 would end up as 0644.
    void write(const std::string& folder, const std::string& name, const std::string& text,
               mode_t mode = 0644) {
        std::filesystem::create_directories(folder);
        pemu::test::write_file(folder + "/" + name, text, mode);
        ::chmod((folder + "/" + name).c_str(), mode);
    }
    pemu::test::TempDir dir;
    // Members are initialised in the order they are declared, so `dir` has to stay above the two
    // paths built from it.
    std::string base = dir / "manifests";
    std::string overrides = dir / "config/manifests/overrides";
};

TEST_F(ManifestFolders, LoadingOneFolder) {
    ::chmod(dir.path().c_str(), 0755);
    // Two files share the id `claude-code`. They are taken in name order, so c-claude.json
    // replaces the rules from b-claude.json and `new` wins over `old`.
    write(base, "b-claude.json", manifest_json("claude-code", rule("old", "idle", 0, R"({"all":[]})"), R"("agent":{"binary":"claude"},)"));
    write(base, "c-claude.json", manifest_json("claude-code", rule("new", "idle", 0, R"({"all":[]})")));
    write(base, "a-codex.json", manifest_json("codex", "", R"("agent":{"approve":{}},)"));
    write(base, "broken.json", "{\"id\":");
    write(base, "README.md", "# manifests");
    // The extension is matched with its case, so this file is passed over like README.md: neither
    // loaded nor reported as failed.
    write(base, "upper.JSON", manifest_json("upper", ""));
    // The content is valid, but the group may write the file, and that alone makes it fail.
    write(base, "others-write.json", manifest_json("writable", ""), 0664);
    std::filesystem::create_directories(base + "/folder.json");
    ::chmod(base.c_str(), 0755);

    const auto loaded = ManifestEngine::load_dir(base);
    ASSERT_TRUE(loaded) << loaded.error();
    // Sorted before comparing, so the test does not depend on the order in which ids are returned.
    auto ids = loaded->engine.ids();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (Lines{"claude-code", "codex"}));
    EXPECT_EQ(loaded->failed, (Lines{"broken.json", "folder.json", "others-write.json"}));
    EXPECT_EQ(loaded->engine.manifest("claude-code")->rules.at(0).id, "new");
    // The later file had no agent key: the earlier raw block stays.
    ASSERT_TRUE(loaded->engine.agent_blocks().contains("claude-code"));
    EXPECT_EQ(json::Value(loaded->engine.agent_blocks().find("claude-code")->second),
              *json::parse(R"({"binary":"claude"})"));
    // The raw block outlives the replacement, while the typed manifest is entirely the later one
    // and so has no agent.
    EXPECT_FALSE(loaded->engine.manifest("claude-code")->agent);
    EXPECT_FALSE(ManifestEngine::load_dir(dir / "missing").has_value());
}

TEST_F(ManifestFolders, OverridesReplaceBaseAndUntrustedFoldersFail) {
    write(base, "claude.json", manifest_json("claude-code", rule("base", "idle", 0, R"({"all":[]})")));
    write(base, "codex.json", manifest_json("codex", ""));
    write(overrides, "mine.json", manifest_json("claude-code", rule("override", "idle", 0, R"({"all":[]})")));
    ::chmod(base.c_str(), 0755);
    ::chmod(overrides.c_str(), 0755);
    // Later folders win, so the overrides come last. An absent folder is passed over here, whereas
    // load_dir reports it as an error.
    const std::vector<std::string> folders = {dir / "absent", base, overrides};
    const auto loaded = ManifestEngine::load_dirs(folders);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->engine.manifest("claude-code")->rules.at(0).id, "override");
    EXPECT_TRUE(loaded->engine.manifest("codex"));
    EXPECT_TRUE(loaded->failed.empty());

    const std::vector<std::string> only_overrides = {dir / "absent", overrides};
    EXPECT_EQ(ManifestEngine::load_dirs(only_overrides)->engine.ids(), (Lines{"claude-code"}));

    ::chmod(overrides.c_str(), 0777);
    // Once anyone can write to the overrides folder, its file is reported as failed although the
    // file itself is unchanged, and the base rule applies again.
    const auto shared = ManifestEngine::load_dirs(folders);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->failed, (Lines{"mine.json"}));
    EXPECT_EQ(shared->engine.manifest("claude-code")->rules.at(0).id, "base");
}

TEST_F(ManifestFolders, NoValidManifestLeavesTheEngineEmpty) {
    write(base, "broken.json", "not json");
    write(base, "notes.md", "x");
    ::chmod(base.c_str(), 0755);
    const std::vector<std::string> folders = {base};
    // Finding no usable manifest is not an error: the load succeeds with an empty engine and names
    // the files that failed.
    const auto loaded = ManifestEngine::load_dirs(folders);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->engine.empty());
    EXPECT_EQ(loaded->failed, (Lines{"broken.json"}));
    const std::vector<std::string> none = {dir / "nothing"};
    EXPECT_TRUE(ManifestEngine::load_dirs(none)->engine.empty());
}

TEST(ManifestEngine, SessionCapabilities) {
    auto with_agent = [](const std::string& id, const std::string& agent) {
        return *read_manifest(manifest_json(id, "", R"("agent":)" + agent + ","));
    };
    const ManifestEngine engine({
        with_agent("claude-code", R"({"statusAuthority":"hooks","approve":{},
            "conversation":{"fork":{"exactArgs":["--fork","{id}"]}}})"),
        with_agent("shell", R"({"conversation":{"fork":{"latestArgs":["--continue"]}}})"),
        with_agent("codex", R"({"statusAuthority":"process"})"),
        manifest("plain", ""),
    });
    // One record is changed step by step, so every check also depends on the fields set earlier.
    proto::SessionRecord r;
    r.kind = proto::AgentKind("claude-code");
    r.resumability = proto::Resumability::resumable;
    r.status = proto::SessionStatus::idle();
    auto caps = engine.session_capabilities(r);
    EXPECT_TRUE(caps.resume);
    EXPECT_FALSE(caps.fork);  // exact args need the conversation id
    EXPECT_TRUE(caps.quick_approve);
    EXPECT_TRUE(caps.reliable_completion);
    EXPECT_TRUE(caps.archive);
    EXPECT_TRUE(caps.send_text);
    r.agent_session_id = "abc";
    EXPECT_TRUE(engine.session_capabilities(r).fork);

    // The conversation id is still set here, so it is not what decides: the bare `shell` kind
    // can't fork, and the one given `bash` can.
    r.kind = proto::AgentKind("shell");
    EXPECT_FALSE(engine.session_capabilities(r).fork);
    r.kind = proto::AgentKind("shell", "bash");
    EXPECT_TRUE(engine.session_capabilities(r).fork);

    r.kind = proto::AgentKind("codex");
    EXPECT_FALSE(engine.session_capabilities(r).reliable_completion);
    // The foreground agent takes precedence over the record's kind: codex declares no approve
    // block, claude-code does.
    r.foreground_agent = proto::AgentKind("claude-code");
    EXPECT_TRUE(engine.session_capabilities(r).quick_approve);

    // Cleared first, or the foreground agent would still be consulted instead of `plain`.
    r.foreground_agent.reset();
    r.kind = proto::AgentKind("plain");
    r.status = proto::SessionStatus::exited({});
    caps = engine.session_capabilities(r);
    // With no agent block and an exited status, a single one of the six capabilities is left.
    EXPECT_EQ(caps, (proto::SessionCapabilities{false, false, true, false, false, false}));
    // A default date still counts as set, since it is the presence of the value that marks the
    // session as archived.
    r.archived_at = proto::DateMillis{};
    EXPECT_FALSE(engine.session_capabilities(r).archive);
}

}  // namespace
}  // namespace engine_test
}  // namespace pemu::engine::detect
