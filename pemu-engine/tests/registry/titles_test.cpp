// Which titles a session shows: terminal and conversation titles cleaned of
// decoration, titles that only repeat the agent, the folder or a status word
// refused, conversation titles that respect names chosen by people, stored
// titles repaired on load, on hook reports and on every fold of a live view.

#include "pemu/engine/registry/titles.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pemu/engine/hooks/parse.hpp"
#include "pemu/engine/registry/fold.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/json/json.hpp"
#include "pemu/record/record.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine {
namespace titles_test {
namespace {

using proto::AgentKind;
using proto::TitleSource;
using std::nullopt;

const AgentKind codex("codex");
const AgentKind claude("claude-code");
const AgentKind cursor("cursor");
const AgentKind shell("shell");

// The steps, as the cases show them: take the first line that is not blank, skip to its first
// letter, digit or underscore, drop control characters and trim the end. A line without such a
// start refuses the title, and later lines are not tried.
TEST(NormalizeAgentTitle, KeepsTheFirstLineFromItsFirstLetterWithoutControls) {
    struct Case {
        std::string text;
        std::optional<std::string> title;
    };
    // The Arabic digit counts as a start, so just the opening bracket goes. A tab is dropped and
    // not turned into a blank, which gives thebug. The bytes c2 85 are one control character in
    // UTF-8, U+0085, and go as a pair.
    const Case cases[] = {
        {"", nullopt},
        {"\n   \n\t\r\n⠋ Fix the login bug\nsecond line", "Fix the login bug"},
        {"• Résumé ready\r\n", "Résumé ready"},
        {"🚀 Deploy to staging", "Deploy to staging"},
        {"-- _private helper", "_private helper"},
        {"(٣) Arabic digits count", "٣) Arabic digits count"},
        {"Fix\x01 the\tbug\x7f here\xc2\x85", "Fix thebug here"},
        // Only the first line with something on it counts, even when it has
        // no letter at all.
        {"  ...!!! \nReal title", nullopt},
        {"⠋⠙⠹", nullopt},
        {"ok   \x1b", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_agent_title(c.text), c.title) << c.text;
}

// The limit applies after cleaning. In the last check 20 control characters are dropped first,
// leaving x and 170 letters b, of which x and 159 stay.
TEST(NormalizeAgentTitle, KeepsAtMost160CharactersNotBytes) {
    EXPECT_EQ(normalize_agent_title(std::string(300, 'a')), std::string(160, 'a'));
    std::string accents;
    for (int i = 0; i < 200; ++i) accents += "é";
    const auto cut = normalize_agent_title(accents);
    ASSERT_TRUE(cut);
    // An accented e takes two bytes in UTF-8, so 160 characters are 320 bytes; a cut by bytes
    // would give 160.
    EXPECT_EQ(cut->size(), 320u);
    // Dropped control characters do not use up the allowance.
    EXPECT_EQ(normalize_agent_title("x" + std::string(20, '\x01') + std::string(170, 'b')),
              "x" + std::string(159, 'b'));
}

// A Codex title is judged in parts split by " | ". A part that names the folder or holds nothing
// but spinner signs is dropped and the rest joined again; a part that is a status refuses the
// whole title.
TEST(NormalizeTerminalTitle, CodexLosesItsFolderSegmentSpinnersAndStatusTitles) {
    struct Case {
        AgentKind kind;
        std::string folder;
        std::string title;
        std::optional<std::string> expected;
    };
    // A status must fill its part: Working refuses the title, Working on it does not. Parts are
    // compared with the folder name by exact case, so Project stays beside project, while a whole
    // title such as PROJ in /w/proj is refused whatever its case. A codex kind with its own
    // command does not get the Codex rules and keeps Working | project.
    const Case cases[] = {
        {codex, "/Users/a/project", "⠋ Working | project", nullopt},
        {codex, "/Users/a/project/", "Fix tests | project", "Fix tests"},
        {codex, "/Users/a/project", "Fix tests | /Users/a/project", "Fix tests"},
        {codex, "/Users/a/project", "Fix tests | ⠙ Working", nullopt},
        {codex, "/Users/a/project", "Fix tests | Action required!", nullopt},
        {codex, "/Users/a/project", "Fix tests | ⠙⠹  | notes", "Fix tests | notes"},
        {codex, "/Users/a/project", "Fix tests | other", "Fix tests | other"},
        {codex, "/Users/a/project", "Fix tests | Project", "Fix tests | Project"},
        {codex, "/Users/a/project", "Working on it | project", "Working on it"},
        {codex, "/Users/a/project", "Ready", nullopt},
        {codex, "/Users/a/project", "project", nullopt},
        {codex, "/Users/a/project", "⠋ | project", nullopt},
        // The status and folder rules are Codex's own.
        {claude, "/Users/a/project", "Working | project", "Working | project"},
        {AgentKind("codex", std::string("codex --fast")), "/w/project", "Working | project",
         "Working | project"},
        {claude, "/w/Proj", "✳ proj", nullopt},
        {claude, "/w/proj", "PROJ", nullopt},
        {claude, "/w/proj", "✳ Claude Code", nullopt},
        {claude, "/w/proj", "✳ Refactor the parser", "Refactor the parser"},
        {claude, "/w/proj", "   ", nullopt},
    };
    for (const auto& c : cases) {
        // Title and folder are both strings and stand in another order than in Case; swapped, they
        // would still compile.
        EXPECT_EQ(normalize_terminal_title_for(c.title, c.kind, c.folder), c.expected)
            << c.kind.id << " " << c.title;
    }
}

TEST(GenericTerminalTitle, AgentNamesFolderNamesAndCursorStamps) {
    struct Case {
        AgentKind kind;
        std::string title;
        bool generic;
    };
    // The folder passed below is /Users/a/src/, so src matches and its parent a does not. For
    // cursor, Fix bug - Waiting for you is generic by its ending; under the claude kind the same
    // title is kept, because the stamp rule depends on the kind.
    const Case cases[] = {
        {claude, "src", true},
        {claude, "SRC", true},
        {claude, " /users/a/src ", true},
        {claude, "a", false},
        {claude, "Claude Code", true},
        {claude, "C.O.D.E.X", true},
        {claude, "cursor-agent", true},
        {claude, "Gemini", true},
        {claude, "terminal", true},
        {claude, "SHELL!", true},
        {claude, "claude code review", false},
        // Cursor's agent puts a status after its name or after " - ".
        {cursor, "cursor agent", true},
        {cursor, "Cursor Agent: Thinking…", true},
        {cursor, "cursor-agent — ...", true},
        {cursor, "cursor-agent working on tests", true},
        {cursor, "Cursor Agent - Done", false},
        {cursor, "Fix bug - Waiting for you", true},
        {cursor, "Fix bug - Generating...", true},
        {cursor, "Fix bug - Done", false},
        {cursor, "Fix bug - ready - again", false},
        {cursor, "cursor agent x - queued", true},
        {cursor, "Fix bug", false},
        {claude, "Fix bug - Waiting for you", false},
        {claude, "cursor agent thinking", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_generic_terminal_title(c.title, c.kind, "/Users/a/src/"), c.generic)
            << c.kind.id << " " << c.title;
    }
}

// The two checks take different input. The title check gets raw text and ignores case, spinner and
// end punctuation; the stamp check expects lower-case words pressed together, so Idle fails there
// although idle passes.
TEST(CursorStatus, TitlesAndStamps) {
    for (const char* title : {"⠋ Working…", "NEW CHAT", "Action Required!", "Done.", "idle"}) {
        EXPECT_TRUE(is_cursor_status_title(title)) << title;
    }
    for (const char* title : {"working hard", "", "Doing", "untitled 2"}) {
        EXPECT_FALSE(is_cursor_status_title(title)) << title;
    }
    // Some stamps may have more after them: workingontests passes, as working does. But idle has
    // to stand alone, so idlex fails below.
    for (const char* stamp : {"working", "workingontests", "idle", "movingtocloud",
                              "waitingforconfirmation", "runningshellcommand"}) {
        EXPECT_TRUE(is_cursor_status_stamp(stamp)) << stamp;
    }
    // done is no stamp although Done. is a status title, which fits the generic check above, where
    // a cursor title ending in - Done is kept.
    for (const char* stamp : {"work", "done", "", "Idle", "idlex", "naming"}) {
        EXPECT_FALSE(is_cursor_status_stamp(stamp)) << stamp;
    }
}

// The id is the same on each call, and the registry tests look it up; a test with several records
// must change the others. The default folder makes proj the name that the title rules compare
// with.
proto::SessionRecord titled(AgentKind kind, std::string title, TitleSource source,
                            std::string cwd = "/w/proj") {
    proto::SessionRecord record;
    record.id = proto::SessionId{"s_000000000001"};
    record.kind = std::move(kind);
    record.cwd = std::move(cwd);
    record.title = std::move(title);
    record.title_source = source;
    record.status = proto::SessionStatus::working();
    record.created_at = proto::DateMillis(1000);
    record.updated_at = proto::DateMillis(2000);
    return record;
}

// A prompt replaces a default, an older prompt or a title of unknown source. A title the agent
// reported gives way just when it repeats the prompt; the remaining sources hold.
TEST(ApplyProviderTitle, APromptTitleRespectsChosenNamesAndTheAgentsOwnTitle) {
    // The prompt rule skips a leading file path.
    const std::string text = "/w/proj/main.cpp explain this file";
    const std::string prompt = "explain this file";
    struct Case {
        TitleSource source;
        std::string title;
        bool changed;
        std::string after;
        TitleSource after_source;
    };
    // An agent_reported title equal to the raw text or the cleaned prompt is the prompt sent back,
    // so its source becomes prompt. In the second of these cases the title stays the same, yet the
    // result is true because the source changes. With the same title and source prompt already
    // there, the result is false.
    const Case cases[] = {
        {TitleSource::initial, "codex", true, prompt, TitleSource::prompt},
        {TitleSource::prompt, "older prompt", true, prompt, TitleSource::prompt},
        {TitleSource::prompt, prompt, false, prompt, TitleSource::prompt},
        {TitleSource::unknown, "x", true, prompt, TitleSource::prompt},
        {TitleSource::agent_reported, "Agent named it", false, "Agent named it",
         TitleSource::agent_reported},
        {TitleSource::agent_reported, text, true, prompt, TitleSource::prompt},
        {TitleSource::agent_reported, prompt, true, prompt, TitleSource::prompt},
        {TitleSource::named_for_user, "Mine", false, "Mine", TitleSource::named_for_user},
        {TitleSource::user, "Mine", false, "Mine", TitleSource::user},
        {TitleSource::terminal, "Term", false, "Term", TitleSource::terminal},
        {TitleSource::agent, "Chosen", false, "Chosen", TitleSource::agent},
        {TitleSource::kept, "Kept", false, "Kept", TitleSource::kept},
    };
    for (const auto& c : cases) {
        auto record = titled(codex, c.title, c.source);
        EXPECT_EQ(apply_provider_title(record, {text, TitleSource::prompt}), c.changed)
            << static_cast<int>(c.source) << " " << c.title;
        EXPECT_EQ(record.title, c.after);
        EXPECT_EQ(record.title_source, c.after_source);
    }
    // A title of blanks cleans to nothing and must not wipe the default.
    auto blank = titled(codex, "codex", TitleSource::initial);
    EXPECT_FALSE(apply_provider_title(blank, {"   ", TitleSource::prompt}));
    EXPECT_EQ(blank.title, "codex");
}

// A title from the agent's conversation goes further than a prompt: it also replaces terminal
// titles and older reported ones. The sources user, named_for_user, agent and kept hold against
// both.
TEST(ApplyProviderTitle, AConversationTitleReplacesOnlyDefaultPromptAgentAndTerminalTitles) {
    const std::string text = "⠋ Refactor the parser\nmore";
    const std::string clean = "Refactor the parser";
    struct Case {
        TitleSource source;
        std::string title;
        bool changed;
    };
    // The text is cleaned before it is compared, so a record that already has the clean title
    // counts as unchanged, although the raw text has a spinner and a second line.
    const Case cases[] = {
        {TitleSource::initial, "codex", true},
        {TitleSource::prompt, "explain", true},
        {TitleSource::terminal, "Fix tests", true},
        {TitleSource::unknown, "x", true},
        {TitleSource::agent_reported, "Older title", true},
        {TitleSource::agent_reported, clean, false},
        {TitleSource::named_for_user, "Mine", false},
        {TitleSource::user, "Mine", false},
        {TitleSource::agent, "Chosen", false},
        {TitleSource::kept, "Kept", false},
    };
    for (const auto& c : cases) {
        auto record = titled(codex, c.title, c.source);
        EXPECT_EQ(apply_provider_title(record, {text, TitleSource::agent_reported}), c.changed)
            << static_cast<int>(c.source) << " " << c.title;
        if (c.changed) {
            EXPECT_EQ(record.title, clean);
            EXPECT_EQ(record.title_source, TitleSource::agent_reported);
        } else {
            EXPECT_EQ(record.title_source, c.source);
        }
    }
    // Refused in turn as the agent's name, the name of the default folder /w/proj, a line without
    // a letter, and an empty text.
    for (const char* says_nothing : {"Codex", "proj", "!!!", ""}) {
        auto record = titled(codex, "codex", TitleSource::initial);
        EXPECT_FALSE(apply_provider_title(record, {says_nothing, TitleSource::agent_reported}))
            << says_nothing;
        EXPECT_EQ(record.title, "codex");
    }
}

// Repair cleans a stored title and, when nothing useful is left, falls back to the kind's id with
// source initial. Titles with source user, prompt or initial and the shell's title are left alone,
// even where the text is generic.
TEST(RepairPersistedAgentTitle, StoredAgentAndTerminalTitlesFollowTheCurrentRules) {
    struct Case {
        AgentKind kind;
        TitleSource source;
        // True gives the record an agent_session_id. For Codex this decides whether a reported
        // title is believed.
        bool conversation;
        std::string title;
        bool changed;
        std::string after;
        TitleSource after_source;
    };
    // Codex, agent_reported: with a conversation id even Working stays; without one the title is
    // handled as a terminal title, so Fix tests keeps its words, changes its source, and the
    // result is true. For Claude the source stays without an id, and having one does not protect
    // the title Claude Code from the reset. The last kind falls back to its id generic, not to its
    // command aider.
    const Case cases[] = {
        {shell, TitleSource::terminal, false, "⠋ Working | proj", false, "⠋ Working | proj",
         TitleSource::terminal},
        {codex, TitleSource::terminal, false, "⠋ Working | proj", true, "codex",
         TitleSource::initial},
        {codex, TitleSource::agent_reported, true, "Working", false, "Working",
         TitleSource::agent_reported},
        {codex, TitleSource::agent_reported, false, "Fix tests", true, "Fix tests",
         TitleSource::terminal},
        {codex, TitleSource::agent_reported, false, "Fix tests | proj", true, "Fix tests",
         TitleSource::terminal},
        {codex, TitleSource::terminal, false, "Fix tests | proj", true, "Fix tests",
         TitleSource::terminal},
        {codex, TitleSource::terminal, true, "Fix tests", false, "Fix tests",
         TitleSource::terminal},
        {claude, TitleSource::terminal, false, "✳ Refactor parser", true, "Refactor parser",
         TitleSource::terminal},
        {claude, TitleSource::agent_reported, false, "✳ Refactor parser", true, "Refactor parser",
         TitleSource::agent_reported},
        {claude, TitleSource::agent_reported, true, "Claude Code", true, "claude-code",
         TitleSource::initial},
        {claude, TitleSource::user, false, "claude", false, "claude", TitleSource::user},
        {claude, TitleSource::prompt, false, "Claude", false, "Claude", TitleSource::prompt},
        {claude, TitleSource::initial, false, "claude-code", false, "claude-code",
         TitleSource::initial},
        {AgentKind("generic", std::string("aider")), TitleSource::terminal, false, "proj", true,
         "generic", TitleSource::initial},
    };
    for (const auto& c : cases) {
        auto record = titled(c.kind, c.title, c.source);
        if (c.conversation) record.agent_session_id = "019a-conv";
        // The record is changed in place; the result is true when the title or just its source
        // changed.
        EXPECT_EQ(repair_persisted_agent_title(record), c.changed) << c.kind.id << " " << c.title;
        EXPECT_EQ(record.title, c.after) << c.kind.id << " " << c.title;
        EXPECT_EQ(record.title_source, c.after_source) << c.kind.id << " " << c.title;
        // Repairing twice changes nothing more.
        EXPECT_FALSE(repair_persisted_agent_title(record)) << c.kind.id << " " << c.title;
    }
}

SessionView with_terminal_title(std::optional<std::string> title) {
    SessionView view;
    view.status = proto::SessionStatus::working();
    view.terminal_title = std::move(title);
    return view;
}

TEST(FoldTitles, ACodexStatusTitleIsNotTakenAndAStickyTitleIsKept) {
    auto record = titled(codex, "codex", TitleSource::initial);
    // The status refuses the title, so the default stays. In the next fold the spinner and the
    // proj part are cut, and the rest is taken with source terminal.
    fold_session_view(record, with_terminal_title("⠋ Working | proj"), std::nullopt);
    EXPECT_EQ(record.title, "codex");
    EXPECT_EQ(record.title_source, TitleSource::initial);

    fold_session_view(record, with_terminal_title("⠙ Fix the tests | proj"), std::nullopt);
    EXPECT_EQ(record.title, "Fix the tests");
    EXPECT_EQ(record.title_source, TitleSource::terminal);

    // The spinner's next state reports work again; the title stays.
    fold_session_view(record, with_terminal_title("⠹ Working | proj"), std::nullopt);
    EXPECT_EQ(record.title, "Fix the tests");
    EXPECT_EQ(record.title_source, TitleSource::terminal);

    // A name with source user holds even against a terminal title that passes the rules.
    auto renamed = titled(claude, "My name", TitleSource::user);
    fold_session_view(renamed, with_terminal_title("✳ Refactor the parser"), std::nullopt);
    EXPECT_EQ(renamed.title, "My name");
    EXPECT_EQ(renamed.title_source, TitleSource::user);
}

TEST(FoldTitles, AStoredTitleThatSaysNothingGivesWayToThePrompt) {
    // A prompt does not replace a title of source terminal, so the stored one has to be repaired
    // first: it is just the agent's name, falls back to claude-code with source initial, and then
    // gives way.
    auto record = titled(claude, "✳ Claude Code", TitleSource::terminal);
    SessionView view = with_terminal_title(nullopt);
    view.title = "\n• explain the parser";
    view.title_source = TitleSource::prompt;
    fold_session_view(record, view, std::nullopt);
    EXPECT_EQ(record.title, "explain the parser");
    EXPECT_EQ(record.title_source, TitleSource::prompt);
}

TEST(FoldTitles, AShellNamesItsForegroundAgentsTitleAgainstTheTerminalsFolder) {
    auto record = titled(shell, "shell", TitleSource::initial, "/u/a");
    SessionView view = with_terminal_title("⠋ Working | src");
    // The title is judged by the Codex rules and against the view's folder /u/a/src, not the /u/a
    // the record was made with. Against /u/a the src part would not match and would stay in the
    // title.
    view.foreground_agent = "codex";
    view.working_directory = "/u/a/src";
    fold_session_view(record, view, std::nullopt);
    // The status title says nothing, so the folder names the shell.
    EXPECT_EQ(record.title, "src");
    EXPECT_EQ(record.title_source, TitleSource::terminal);

    view.terminal_title = "Fix tests | src";
    fold_session_view(record, view, std::nullopt);
    EXPECT_EQ(record.title, "Fix tests");
}

class StoredTitles : public ::testing::Test {
  protected:
    test::TempDir dir{"pemu-titles"};
    std::string path = (dir.path() / "state.json").string();
};

TEST_F(StoredTitles, LoadingResetsAStoredCodexStatusTitle) {
    auto spinner = titled(codex, "⠋ Working | proj", TitleSource::terminal);
    auto named = titled(codex, "Fix tests | proj", TitleSource::terminal);
    // The helper gives one fixed id, so the second and third records need their own.
    named.id = proto::SessionId{"s_000000000002"};
    // Same text as the default that a reset gives, but with source user: the source decides, so
    // loading leaves it alone.
    auto chosen = titled(codex, "codex", TitleSource::user);
    chosen.id = proto::SessionId{"s_000000000003"};
    // Written straight to the file, with no registry in between, so loading meets the titles
    // exactly as they were stored.
    test::write_file(
        path, json::to_text(json::Value(json::Object{{"sessions", json::Value(json::Array{
                                                                      record::write_value(spinner),
                                                                      record::write_value(named),
                                                                      record::write_value(chosen),
                                                                  })}})));
    Registry registry(path);
    ASSERT_TRUE(registry.load_with_home(std::nullopt));
    // Working is a status, so the first record falls back to codex; the second just loses its proj
    // part and stays a terminal title.
    EXPECT_EQ(registry.record("s_000000000001")->title, "codex");
    EXPECT_EQ(registry.record("s_000000000001")->title_source, TitleSource::initial);
    EXPECT_EQ(registry.record("s_000000000002")->title, "Fix tests");
    EXPECT_EQ(registry.record("s_000000000002")->title_source, TitleSource::terminal);
    EXPECT_EQ(registry.record("s_000000000003")->title, "codex");
    EXPECT_EQ(registry.record("s_000000000003")->title_source, TitleSource::user);
}

TEST_F(StoredTitles, AHookReportRepairsTheTitleBeforeItsPromptTitleApplies) {
    Registry registry(path);
    // insert keeps the title as given. If it repaired the title here, the later report without a
    // title would find nothing to change.
    registry.insert(titled(claude, "✳ Claude Code", TitleSource::terminal));
    hooks::HookMetadata meta;
    meta.title = "explain the parser";
    // The order matters: while the source is terminal a prompt title is refused. The repair resets
    // the record to claude-code with source initial, and the prompt then applies.
    EXPECT_EQ(registry.accept_hook_metadata("s_000000000001", meta), HookMetadataOutcome::changed);
    EXPECT_EQ(registry.record("s_000000000001")->title, "explain the parser");
    EXPECT_EQ(registry.record("s_000000000001")->title_source, TitleSource::prompt);

    // A terminal title that holds stays: the prompt title does not replace it.
    registry.insert(titled(claude, "Refactor the parser", TitleSource::terminal));
    // The record was inserted again under the same id, so this step starts from the new title and
    // not from the last result.
    EXPECT_EQ(registry.accept_hook_metadata("s_000000000001", meta),
              HookMetadataOutcome::unchanged);
    EXPECT_EQ(registry.record("s_000000000001")->title, "Refactor the parser");

    // The repair alone is a change worth saving.
    registry.insert(titled(claude, "✳ Fix it", TitleSource::terminal));
    EXPECT_EQ(registry.accept_hook_metadata("s_000000000001", hooks::HookMetadata{}),
              HookMetadataOutcome::changed);
    EXPECT_EQ(registry.record("s_000000000001")->title, "Fix it");

    // A prompt that names nothing leaves a default title as it is.
    registry.insert(titled(claude, "claude-code", TitleSource::initial));
    meta.title = "";
    // The repair has nothing to do and the empty title is refused, so neither title nor source
    // changes.
    EXPECT_EQ(registry.accept_hook_metadata("s_000000000001", meta), HookMetadataOutcome::unchanged);
    EXPECT_EQ(registry.record("s_000000000001")->title, "claude-code");
    EXPECT_EQ(registry.record("s_000000000001")->title_source, TitleSource::initial);
}

}  // namespace
}  // namespace titles_test
}  // namespace pemu::engine
