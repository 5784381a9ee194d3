/*
 * Checks the reader that turns an agent block into a descriptor, and the shipped manifests that
 * depend on it. The first test states only which blocks are accepted, the second looks at the
 * values read, and the third pins down the default descriptor and independent copies. The last one
 * loads whole manifest folders through the detection engine and spot-checks the agents whose
 * launch behaviour matters. A change to the reading rules can therefore fail both on a small row
 * and on a real manifest.
 */
#include "pemu/engine/agent/descriptor.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "pemu/engine/detect/engine.hpp"
#include "pemu/record/record.hpp"
#include "pemu/test/paths.hpp"

namespace pemu::engine::agent {
namespace {

struct ReadCase {
    const char* block;
    // Whether the block is accepted as a whole; a single bad key is enough to reject it.
    bool reads;
};

// The reading rules of the agent block: unknown keys skipped whatever their
// value, a duplicate fails even after null, null only for "or null" keys,
// enumerations as text or as a one-member object.
TEST(Descriptor, ReadingRules) {
    // Numbers are checked for range: catalogOrder takes 65535 but not 65536, -1 or 1.5. A block
    // may also be an array with its fields in order, and the 19-element row reads while the same
    // row with a twentieth element fails. In "resume" the style is required and the token is
    // optional, so ["flag"] reads and [] does not. An unknown style such as "other" also reads; it
    // is refused later, when a conversation plan is asked for.
    const std::vector<ReadCase> cases{
        {R"({})", true},
        {R"({"displayName":null,"displayName":"x"})", false},
        {R"({"displayName":"x","displayName":"x"})", false},
        {R"({"aliases":null})", false},
        {R"({"firstClass":null})", false},
        {R"({"injection":null})", false},
        {R"({"env":null})", false},
        {R"({"spawnArgs":null})", false},
        {R"({"displayName":null})", true},
        {R"({"resume":null})", true},
        {R"({"catalogOrder":null})", true},
        {R"({"catalogOrder":65535})", true},
        {R"({"catalogOrder":65536})", false},
        {R"({"catalogOrder":-1})", false},
        {R"({"catalogOrder":1.5})", false},
        {R"({"statusAuthority":"hooks"})", true},
        {R"({"statusAuthority":{"hooks":null}})", true},
        {R"({"statusAuthority":"Hooks"})", false},
        {R"({"statusAuthority":{"hooks":1}})", false},
        {R"({"statusAuthority":{"hooks":null,"screen":null}})", false},
        {R"({"conversation":{"stripArgs":[{"value":"any"}]}})", false},
        {R"({"conversation":{"stripArgs":[{"token":"-r"}]}})", true},
        {R"({"conversation":{"stripArgs":[["-r","nonoption"]]}})", true},
        {R"({"conversation":{"stripArgs":["-r"]}})", false},
        {R"({"resume":{"token":"--resume"}})", false},
        {R"({"resume":{"style":"other"}})", true},
        {R"({"resume":["flag"]})", true},
        {R"({"resume":[]})", false},
        {R"({"glyph":{"a":[1,null]},"id":"x","deny":null,"unknown":[]})", true},
        {R"({"env":{"A":1}})", false},
        {R"({"injection":{"claudeHooks":null}})", false},
        {R"(["a","b",[],false,null,null,null,false,null,null,[],{},null,null,{},[],null,null,null])",
         true},
        {R"(["a","b",[],false,null,null,null,false,null,null,[],{},null,null,{},[],null,null,null,1])",
         false},
        {R"("claude")", false},
        {R"(null)", false},
    };
    for (const auto& c : cases) {
        const auto read = record::read_bytes<AgentDescriptor>(c.block);
        EXPECT_EQ(read.has_value(), c.reads) << c.block;
    }
}

TEST(Descriptor, ReadValues) {
    // This text differs from the accepted one below only in the injection array, so the string
    // "true" in place of a boolean is what makes it fail.
    const auto d = record::read_bytes<AgentDescriptor>(R"({
        "statusAuthority": {"hooks": null},
        "env": {"A": "1", "B": "x", "A": "2"},
        "conversation": {"freshArgs": ["--session-id", "{newId}"],
                         "stripArgs": [{"token": "--resume"}, ["-m", "any"]]},
        "injection": ["true" , true]})");
    EXPECT_FALSE(d.has_value()) << "injection flags are booleans";

    const auto ok = record::read_bytes<AgentDescriptor>(R"({
        "statusAuthority": {"hooks": null},
        "env": {"A": "1", "B": "x", "A": "2"},
        "conversation": {"freshArgs": ["--session-id", "{newId}"],
                         "stripArgs": [{"token": "--resume"}, ["-m", "any"]]},
        "injection": [false, true]})");
    // ASSERT is needed because the lines below dereference the result.
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    EXPECT_EQ(ok->status_authority, StatusAuthority::hooks);
    // Inside the env map a repeated name is allowed and the last value wins, so A is "2". This is
    // unlike a repeated key of the block itself, which fails the read.
    EXPECT_EQ(ok->env, (std::map<std::string, std::string>{{"A", "2"}, {"B", "x"}}));
    ASSERT_TRUE(ok->conversation);
    ASSERT_EQ(ok->conversation->strip_args.size(), 2u);
    EXPECT_EQ(ok->conversation->strip_args[0].value, StripValue::none);
    EXPECT_EQ(ok->conversation->strip_args[1].value, StripValue::any);
    // The array form fills the flags by position: false goes to claude_hooks and true to
    // claude_mcp, which would be swapped if the fields changed order.
    EXPECT_TRUE(ok->injection.claude_mcp);
    EXPECT_FALSE(ok->injection.claude_hooks);
}

TEST(Descriptor, EmptyObjectIsTheDefaultAndCopiesAreDeep) {
    const auto d = record::read_bytes<AgentDescriptor>("{}");
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, AgentDescriptor{});
    EXPECT_FALSE(d->binary);
    // Without a binary there is nothing to run, so both the local and the remote launch give no
    // spec instead of one with an empty program.
    EXPECT_FALSE(d->spawn_spec("/", {}, {}));
    EXPECT_FALSE(d->remote_spawn_spec("/", {}, {}));

    AgentDescriptor shared;
    shared.conversation =
        ConversationSpec{{"--new"}, ConversationCommandSpec{{"--resume", "{id}"}, {}}, {}, {}};
    shared.env["A"] = "1";
    AgentDescriptor copy = shared;
    // The change goes through the nested optional and its vector. If copies shared that storage,
    // the source would show three arguments below instead of two.
    copy.conversation->resume->exact_args.push_back("extra");
    copy.env["A"] = "2";
    EXPECT_EQ(shared.conversation->resume->exact_args.size(), 2u);
    EXPECT_EQ(shared.env.at("A"), "1");
}

// The defaults a fresh install needs: every shipped manifest loads with the
// real reader, from the source tree and from the copy beside the binaries.
TEST(Descriptor, ShippedManifestsLoad) {
    // Adding or removing a shipped manifest means changing this set too, since it is compared for
    // equality and not just for inclusion.
    const std::set<std::string> expected{"antigravity", "claude-code", "codex",  "copilot",
                                         "cursor",      "droid",       "gemini", "generic",
                                         "grok",        "kimi",        "pi",     "shell"};
    // The second folder lies in the build tree, so the manifests must have been copied there
    // before this test runs. A folder that does not exist makes directory_iterator throw, which
    // also fails the test.
    for (const std::string& folder : {pemu::test::source_dir() + "/pemu-engine/manifests",
                                      pemu::test::binary_dir() + "/bin/manifests"}) {
        std::set<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            // The stem, such as "codex" for codex.json, is compared with the same set as the
            // manifest ids below, so file names and ids have to agree.
            if (entry.path().extension() == ".json") files.insert(entry.path().stem().string());
        }
        EXPECT_EQ(files, expected) << folder;

        auto loaded = detect::ManifestEngine::load_dir(folder);
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        // failed.front() is evaluated only when the expectation fails, that is, when the list has
        // an entry, so it is not called on an empty list.
        EXPECT_TRUE(loaded->failed.empty()) << folder << ": " << loaded->failed.front();
        const auto ids = loaded->engine.ids();
        EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), expected) << folder;

        const auto& engine = loaded->engine;
        // These two have no agent block and are judged by their process alone.
        for (const char* id : {"shell", "generic"}) {
            ASSERT_NE(engine.manifest(id), nullptr);
            EXPECT_FALSE(engine.manifest(id)->agent) << id;
            EXPECT_EQ(engine.manifest(id)->status_model, detect::StatusModel::process_only);
        }
        const auto* claude = engine.manifest("claude-code");
        // Stops the whole test, the second folder included, because everything after it follows
        // these pointers.
        ASSERT_TRUE(claude && claude->agent);
        EXPECT_EQ(claude->agent->binary, "claude");
        EXPECT_TRUE(claude->agent->injection.claude_hooks && claude->agent->injection.claude_mcp);
        EXPECT_EQ(claude->agent->status_authority, StatusAuthority::hooks);
        EXPECT_TRUE(claude->agent->mints_conversation_id());
        const auto* codex = engine.manifest("codex");
        ASSERT_TRUE(codex && codex->agent);
        EXPECT_TRUE(codex->agent->injection.codex_notify && codex->agent->injection.codex_mcp);
        // Codex has no conversation block, so its conversation plans cannot draw on fresh, resume
        // or fork lists.
        EXPECT_FALSE(codex->agent->conversation);
        const auto* gemini = engine.manifest("gemini");
        ASSERT_TRUE(gemini && gemini->agent);
        EXPECT_EQ(gemini->agent->status_authority, StatusAuthority::process);
        // Equality with a default InjectionSpec covers every flag at once, including ones added
        // later.
        EXPECT_EQ(gemini->agent->injection, InjectionSpec{});
    }
}

}  // namespace
}  // namespace pemu::engine::agent
