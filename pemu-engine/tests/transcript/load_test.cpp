// Reading an agent's transcript back as turns: which files are refused and
// with what words, how turns are chosen, cleaned and clipped, and the Codex
// context usage.

#include <gtest/gtest.h>

#include <fstream>

#include "pemu/engine/transcript/transcript.hpp"
#include "pemu/json/json.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::transcript {
namespace {

namespace fs = std::filesystem;

// Serves both as the session id and as the stem of the Claude file's name, since load refuses a
// Claude file whose name and session id differ.
const std::string cid = "7f3e0000-1111-4222-8333-444455556666";

// Binary mode keeps carriage returns and control bytes as given. The temporary stream closes
// before the function returns, so a load right after it sees the whole text.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The content is pasted in as JSON, not escaped: a caller passes a string with its quotes, or an
// array of content parts.
std::string claude_line(const std::string& type, const std::string& content_json) {
    return "{\"type\":\"" + type + "\",\"message\":{\"content\":" + content_json + "}}\n";
}

// Goes through the JSON writer so that control bytes and carriage returns are escaped; pasted raw,
// they would make the line invalid JSON and no turn would come of it.
std::string quoted(const std::string& text) { return json::to_text(json::Value(text)); }

// The members are initialised in the order they are declared: the folder first, then home from it,
// then the two transcript paths from home. Moving one above what it is built from would read an
// unset path.
class Transcripts : public ::testing::Test {
  protected:
    pemu::test::TempDir dir{"pemu-transcript"};
    fs::path home = dir.path();
    fs::path claude = home / ".claude/projects/-w" / (cid + ".jsonl");
    fs::path codex = home / ".codex/sessions/2026/01/01/rollout-x-t1.jsonl";

    // Loads without an earlier fingerprint and unwraps the result. A failure is recorded with
    // EXPECT, because ASSERT can't be used in a function that returns a value; the caller then
    // gets an empty Loaded, so a test that goes on to index turns asserts their number first.
    Loaded loaded(const fs::path& path, std::string_view provider, std::string_view id,
                  std::string_view cwd = "/w") {
        auto result = load(home, path, provider, id, cwd, std::nullopt);
        EXPECT_TRUE(result) << (result ? "" : result.error().message);
        if (!result || !std::holds_alternative<Loaded>(*result)) return {};
        return std::get<Loaded>(std::move(*result));
    }
};

TEST_F(Transcripts, RefusesFilesWithTheirOwnWords) {
    write(claude, claude_line("user", "\"hi\""));
    write(home / "elsewhere" / (cid + ".jsonl"), claude_line("user", "\"hi\""));
    fs::create_symlink(claude, home / ".claude/projects/-w/link.jsonl");
    write(home / ".claude/projects/-w/other.jsonl", claude_line("user", "\"hi\""));
    write(home / ".claude/projects/-w/foreign.jsonl", claude_line("user", "\"hi\""));
    // Giving a file to another user takes privilege, so the test stops here when it runs without
    // it.
    ASSERT_EQ(::chown((home / ".claude/projects/-w/foreign.jsonl").c_str(), 65534, 65534), 0);
    write(codex, "{\"type\":\"session_meta\",\"payload\":{\"id\":\"t1\",\"cwd\":\"/w\"}}\n");
    write(home / ".codex/sessions/bad.jsonl", "not json\n");
    // One line of 614,400 bytes, too long to be taken as the metadata line, so it is refused by
    // size before its content counts.
    write(home / ".codex/sessions/big.jsonl", std::string(600 * 1024, 'x') + "\n");

    struct Case {
        fs::path path;
        std::string provider;
        std::string id;
        std::string cwd;
        std::string message;
    };
    const auto in_w = [&](const char* name) { return home / ".claude/projects/-w" / name; };
    // Each case breaks one rule and meets the others, so the message shows which check refused.
    // The foreign file is asked for under the id "foreign", its own name; with another id the
    // identity check could answer instead of the ownership check. An id with a dot or of 129
    // characters is refused for its form, although the path is a good one.
    const Case cases[] = {
        {claude, "claude-code", "a.b", "/w", "invalid provider session identity"},
        {claude, "claude-code", std::string(129, 'a'), "/w", "invalid provider session identity"},
        {home / "elsewhere" / (cid + ".jsonl"), "claude-code", cid, "/w",
         "transcript is outside the provider store"},
        {claude, "claude-code", "another-id", "/w", "Claude transcript identity does not match the session"},
        {in_w("other.jsonl"), "claude-code", cid, "/w", "Claude transcript identity does not match the session"},
        {in_w("foreign.jsonl"), "claude-code", "foreign", "/w", "transcript is not owned by this user"},
        {codex, "codex", "t2", "/w", "Codex transcript identity does not match the session"},
        // No normalisation: the same folder spelled otherwise is another one.
        {codex, "codex", "t1", "/w/", "Codex transcript identity does not match the session"},
        {home / ".codex/sessions/bad.jsonl", "codex", "t1", "/w", "Codex transcript metadata is malformed"},
        {home / ".codex/sessions/big.jsonl", "codex", "t1", "/w",
         "Codex transcript metadata is missing or oversized"},
    };
    for (const Case& c : cases) {
        auto result = load(home, c.path, c.provider, c.id, c.cwd, std::nullopt);
        ASSERT_FALSE(result) << c.path << " " << c.id;
        EXPECT_EQ(result.error().message, c.message) << c.path << " " << c.id;
    }
    // A link inside the store is refused at the open, not followed.
    auto linked = load(home, in_w("link.jsonl"), "claude-code", "link", "/w", std::nullopt);
    // The id equals the link's own name and the target is a good transcript, so the link itself is
    // what is refused. The words aren't compared here, only the failure.
    EXPECT_FALSE(linked);
    // Another kind reads nothing, touching nothing.
    auto other = load(home, "/no/such/file", "gemini", "x", "/w", std::nullopt);
    ASSERT_TRUE(other);
    // An unknown provider gives an empty success, not an error, even for a path that doesn't
    // exist.
    EXPECT_TRUE(std::get<Loaded>(*other).turns.empty());
}

TEST_F(Transcripts, KeepsTheLatestDistinctReadableTurns) {
    // Eight lines make four turns. The tool call, the broken line and the blank text give none,
    // and the repeated assistant line folds into the one before it.
    std::string text;
    text += claude_line("user", "[{\"type\":\"tool_use\",\"name\":\"x\"}]");  // no text: no turn
    text += "not json\n";
    text += claude_line("assistant", "[{\"type\":\"input_text\",\"text\":\"a\"},{\"type\":\"output_text\",\"text\":\"b\"}]");
    text += claude_line("assistant", "[{\"type\":\"input_text\",\"text\":\"a\"},{\"type\":\"output_text\",\"text\":\"b\"}]");
    // The same words from the other role are not a repeat: both turns stay.
    text += claude_line("user", "\"same\"");
    text += claude_line("assistant", "\"same\"");
    text += claude_line("user", "\"   \"");
    text += claude_line("user", quoted("x\r\ny\rz\x01\x1b\tq\xc2\x85"));
    write(claude, text);
    const Loaded got = loaded(claude, "claude-code", cid);
    ASSERT_EQ(got.turns.size(), 4u);
    // The text parts of one message are joined with a line feed, whether their type is input_text
    // or output_text.
    EXPECT_EQ(got.turns[0].text, "a\nb");
    EXPECT_EQ(got.turns[0].role, "Claude");
    // Lines count from 1 and include those that gave no turn. Of the two identical assistant
    // lines, 3 and 4, the first one is reported.
    EXPECT_EQ(got.turns[0].line, 3u);
    EXPECT_EQ(got.turns[1].text, "same");
    EXPECT_EQ(got.turns[1].role, "You");
    EXPECT_EQ(got.turns[2].role, "Claude");
    // A CR LF pair and a lone CR both become one line feed. The control characters 0x01, 0x1B and
    // U+0085 each become one U+FFFD, the two bytes of U+0085 together, while the tab stays.
    EXPECT_EQ(got.turns[3].text, "x\ny\nz\xef\xbf\xbd\xef\xbf\xbd\tq\xef\xbf\xbd");

    std::string many;
    // The number makes each text different, so nothing folds together and only the limit of 100
    // turns shortens the list: 150 turns lose the first 50, leaving 50 to 149.
    for (int i = 0; i < 150; ++i) many += claude_line(i % 2 ? "assistant" : "user", quoted("turn " + std::to_string(i)));
    write(claude, many);
    const Loaded last = loaded(claude, "claude-code", cid);
    ASSERT_EQ(last.turns.size(), 100u);
    EXPECT_EQ(last.turns.front().text, "turn 50");
    EXPECT_EQ(last.turns.back().text, "turn 149");
}

TEST_F(Transcripts, ReadsOnlyTheLast8MiB) {
    std::string text = claude_line("user", quoted("far away"));
    const std::string pad = claude_line("assistant", quoted(std::string(1000, 'p')));
    while (text.size() < 10u * 1024 * 1024) text += pad;
    text += claude_line("user", "\"the end\"");
    write(claude, text);
    const Loaded got = loaded(claude, "claude-code", cid);
    ASSERT_FALSE(got.turns.empty());
    EXPECT_EQ(got.turns.back().text, "the end");
    // Identical padding collapses to one turn; the first line is beyond reach.
    for (const auto& turn : got.turns) EXPECT_NE(turn.text, "far away");
    EXPECT_EQ(got.turns.size(), 2u);
}

TEST(BoundedText, ClipsLongTurnsAtACharacter) {
    // The dots are U+2026, three bytes each, which brings the marker to 31 bytes. The marker
    // counts towards the limit of 262,144, so 262,144 - 31 = 262,113 bytes of the turn's own text
    // remain.
    const std::string marker = "\n[\xE2\x80\xA6 turn clipped by pemu \xE2\x80\xA6]";
    ASSERT_EQ(marker.size(), 31u);
    const std::string ascii(300000, 'a');
    EXPECT_EQ(bounded_text(ascii), ascii.substr(0, 262113) + marker);
    // A text of exactly the limit is returned whole, without a marker.
    EXPECT_EQ(bounded_text(std::string(262144, 'b')), std::string(262144, 'b'));
    // Byte 262,113 inside a two-byte character: the cut comes before it.
    std::string split(262112, 'c');
    // These two bytes sit at offsets 262,112 and 262,113. A cut after 262,113 bytes would keep
    // only the first of them and leave broken UTF-8, so the character goes as a whole and the
    // result is one byte shorter than the limit.
    split += "\xc3\xa9";
    split += std::string(1000, 'c');
    EXPECT_EQ(bounded_text(split), std::string(262112, 'c') + marker);
}

TEST_F(Transcripts, FollowsCodexContextUsageAndCompaction) {
    const std::string meta = "{\"type\":\"session_meta\",\"payload\":{\"id\":\"t1\",\"cwd\":\"/w\"}}\n";
    // The numbers are passed as text so that a case can write 5.0, which has to reach the reader
    // as a float.
    const auto usage = [](const std::string& total, const std::string& window) {
        return "{\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":{\"last_token_usage\":{\"total_tokens\":" +
               total + "},\"model_context_window\":" + window + "}}}\n";
    };
    const std::string compacted = "{\"type\":\"event_msg\",\"payload\":{\"type\":\"context_compacted\"}}\n";
    const std::string turns =
        "{\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\",\"message\":\"do it\"}}\n"
        "{\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":\"assistant\",\"content\":[{\"type\":\"output_text\",\"text\":\"done\"}]}}\n";
    struct Case {
        const char* what;
        std::string tail;
        std::optional<ContextUsage> usage;
    };
    // The last event decides. A compaction clears the usage reported before it, and a report after
    // it counts again: 50000, compacted, then 10 gives 10. A window of zero or a total written as
    // 5.0 gives no usage at all.
    const Case cases[] = {
        {"reported", usage("50000", "200000"), ContextUsage{50000, 200000}},
        {"compacted after", usage("50000", "200000") + compacted, std::nullopt},
        {"reported after compaction", usage("50000", "200000") + compacted + usage("10", "200000"),
         ContextUsage{10, 200000}},
        {"window of zero", usage("5", "0"), std::nullopt},
        {"float total", usage("5.0", "100"), std::nullopt},
    };
    for (const Case& c : cases) {
        // The same path is written again for each case, which works because loaded passes no
        // fingerprint and so never gets Unchanged. The metadata line comes first, as the identity
        // check needs it.
        write(codex, meta + turns + c.tail);
        const Loaded got = loaded(codex, "codex", "t1");
        EXPECT_EQ(got.context_usage, c.usage) << c.what;
        // The usage events and the compaction add no turns, so the count stays at two in each
        // case.
        ASSERT_EQ(got.turns.size(), 2u) << c.what;
        EXPECT_EQ(got.turns[0].role, "You");
        EXPECT_EQ(got.turns[1].role, "Codex");
        EXPECT_EQ(got.turns[1].text, "done");
    }
}

TEST_F(Transcripts, AnUnchangedFileIsNotReadAgain) {
    write(claude, claude_line("user", "\"one\""));
    const Loaded first = loaded(claude, "claude-code", cid);
    // Handing back the fingerprint of the first load is what lets load answer Unchanged; the
    // caller then keeps the turns it already has.
    auto again = load(home, claude, "claude-code", cid, "/w", first.fingerprint);
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::holds_alternative<Unchanged>(*again));
    std::ofstream(claude, std::ios::app) << claude_line("assistant", "\"two\"");
    auto grown = load(home, claude, "claude-code", cid, "/w", first.fingerprint);
    ASSERT_TRUE(grown && std::holds_alternative<Loaded>(*grown));
    // After a change the file is read as a whole again: both turns come back, not just the
    // appended one.
    EXPECT_EQ(std::get<Loaded>(*grown).turns.size(), 2u);
}

}  // namespace
}  // namespace pemu::engine::transcript
