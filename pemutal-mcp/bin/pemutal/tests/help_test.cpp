// The command table's generated texts: help of one command, the cheat
// sheet, the help selector, and what the entry prints for help.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "pemu/pemutal/command_table.hpp"
#include "pemutal_run.hpp"

namespace pemu::pemutal {
namespace {

// Checks the texts generated from the command table, first by calling the library and then by
// running the program. The Help tests compare help_for's answers, where no value means the words
// are left to the command or to the entry. The CheatSheet tests check the Markdown rows and the
// table behind them. The Entry tests build their expected output from the same library texts, so
// they mainly pin what the program adds: the choice of text, the final newlines, the stream and
// the exit status.
std::optional<std::string> help_of(std::vector<std::string> words) { return help_for(words); }

// The newline that ends a text does not produce an extra empty line, so for such a text the number
// of lines equals the number of newlines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(Help, CommandHelpIsWordForWord) {
    struct Case {
        std::vector<std::string> words;
        std::string text;
    };
    // The cases mix the leading word "help" with a trailing --help or -h, since both forms must
    // reach the same kind of text. Column widths are worked out per command: in "ls" the widest
    // option is "--json", while "session list" also has "--status PREFIX" and so moves its
    // descriptions to the right.
    const Case cases[] = {
        {{"help", "session", "wait"},
         "Wait for a status (default done)\n"
         "\n"
         "Usage: pemutal session wait [OPTIONS] TARGET\n"
         "\n"
         "Options:\n"
         "  --until STATUS     Status (repeatable) [done, idle, working, needsInput, blocked, "
         "exited, starting, unknown]\n"
         "  --timeout SECONDS  Default 600\n"
         "  --json             Print JSON\n"},
        {{"worktree", "--help"},
         "List, create and remove git worktrees\n"
         "\n"
         "Usage: pemutal worktree COMMAND\n"
         "\n"
         "Commands:\n"
         "  list [REPO]       List worktrees\n"
         "  create [REPO]     Create a worktree\n"
         "  remove REPO PATH  Remove a worktree\n"},
        {{"completion", "-h"},
         "Print a fish, zsh or bash completion script\n\nUsage: pemutal completion SHELL\n"},
        // The path as typed: through the alias.
        {{"help", "ls"},
         "List sessions\n\nUsage: pemutal ls [OPTIONS]\nAlias: ls\n\nOptions:\n"
         "  --all   Include archived sessions\n  --json  Print JSON\n"},
        {{"session", "list", "--help"},
         "List sessions\n\nUsage: pemutal session list [OPTIONS]\nAlias: ls\n\nOptions:\n"
         "  --all            Include archived sessions\n"
         "  --status PREFIX  Filter by status\n"
         "  --json           Print JSON\n"},
        {{"help", "pane", "zoom"},
         "Zoom\n\nUsage: pemutal pane zoom [OPTIONS] TAB PANE|none\n\nOptions:\n"
         "  --revision N  Fail if the layout changed\n"},
    };
    for (const Case& c : cases) {
        // Comparing the optional itself means a missing answer fails the check without being
        // dereferenced.
        EXPECT_EQ(help_of(c.words), c.text) << c.words.front();
    }
}

TEST(Help, ColumnsFollowTheWidestEntry) {
    // run: options before the usage, column 18 wide ("--timeout DURATION").
    const auto run = help_of({"run", "--help"});
    ASSERT_TRUE(run);
    const auto lines = lines_of(*run);
    EXPECT_EQ(lines[0], "Run a command in a new tab, or a split with --split");
    // Index 2, because an empty line separates the summary from the usage.
    EXPECT_EQ(lines[2], "Usage: pemutal run [OPTIONS] -- PROGRAM [ARG...]");
    EXPECT_NE(run->find("\n  --timeout DURATION  Stop waiting after 30s, 2m, ...\n"),
              std::string::npos);
    // "-c, --cwd PATH" has 14 characters, so it gets 4 blanks to fill the 18 wide column and 2
    // more as the gap, 6 in all.
    EXPECT_NE(run->find("\n  -c, --cwd PATH      Working directory (default: here)\n"),
              std::string::npos);
    EXPECT_NE(run->find("\n  --focus[=BOOL]      Show the new session in the app (default "
                        "false) [true, false]\n"),
              std::string::npos);

    // A subcommand with an empty usage keeps its blank before the padding;
    // hidden and alias words never show in the list.
    const auto session = help_of({"help", "session"});
    ASSERT_TRUE(session);
    EXPECT_NE(session->find("\nCommands:\n  list                     List sessions\n"),
              std::string::npos);
    // The gap here is more than two blanks, so a longer entry elsewhere in the list sets the
    // width, and both descriptions checked here start in that same column.
    EXPECT_NE(session->find("\n  reset-terminal ID        Reset the emulator, not the "
                            "process\n"),
              std::string::npos);
    const auto top = help_of({"help", "pemutal"});
    EXPECT_FALSE(top);  // the root is not a command word
}

TEST(Help, SelectorLeavesSomeCommandsToThemselves) {
    struct Case {
        std::vector<std::string> words;
        bool answered;
    };
    // The form matters as much as the command: "note --help" is left to the command, while "help
    // note" is answered here. An argument or option between the command and the help flag, as in
    // "wait X --help" or "list --json --help", also makes the selector decline. Unknown words get
    // no value, which lets the entry decide what to print.
    const Case cases[] = {
        {{"note", "--help"}, false},
        {{"notes", "-h"}, false},
        {{"help", "note"}, true},
        {{"help", "notes", "add"}, true},
        {{"session", "run", "--help"}, false},
        {{"session", "spawn", "-h"}, false},
        {{"session", "terminal-title", "--help"}, false},
        {{"session", "reset-terminal", "--help"}, false},
        {{"help", "session", "run"}, true},
        {{"session", "inspect", "-h"}, true},
        {{"wait", "X", "--help"}, false},  // left to the verb's own parser
        {{"wait", "--help"}, true},
        {{"help", "frob"}, false},
        {{"frob", "--help"}, false},
        {{"help", "completion", "extra"}, false},  // below a command without subcommands
        {{"help"}, false},
        {{"help", "hook"}, true},  // hidden, but it has help
        {{"list", "--json", "--help"}, false},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& w : c.words) joined += w + " ";
        EXPECT_EQ(help_of(c.words).has_value(), c.answered) << joined;
    }
}

TEST(CheatSheet, RowsComeFromTheTable) {
    // The generated sheet does not end with a newline; the entry adds one when printing, and so
    // does this test.
    const std::string sheet = spec::cheat_sheet() + "\n";
    const auto lines = lines_of(sheet);
    // Two heading lines and 72 command rows. Adding a visible command or subcommand to the table
    // changes this number, and also the newline count in the Entry test. The ASSERT also guards
    // the indexing below.
    ASSERT_EQ(lines.size(), 74U);
    EXPECT_EQ(lines[0], "| Command | Options | What it does |");
    EXPECT_EQ(lines[1], "| --- | --- | --- |");
    EXPECT_EQ(lines[2], "| `list` | `--all`, `--json` | List sessions (alias `ls`) |");
    EXPECT_EQ(lines[3], "| `status` | `--json` | List every session, archived ones included |");
    EXPECT_TRUE(
        lines[5].starts_with("| `run -- PROGRAM [ARG...]` | `--wait`, `--timeout "
                             "DURATION`, `--rm`, `-c, --cwd PATH`, "))
        << lines[5];
    // A command without options keeps an empty cell, seen as two blanks, so each row still has
    // three columns.
    EXPECT_NE(sheet.find("\n| `completion SHELL` |  | Print a fish, zsh or bash completion "
                         "script |\n"),
              std::string::npos);
    EXPECT_NE(sheet.find("\n| `help [COMMAND]` |  | Print usage |\n"), std::string::npos);
    // The bar in "PANE|none" is written with a backslash, because a plain one would end the
    // Markdown cell and shift the rest of the row.
    EXPECT_NE(sheet.find("\n| `pane zoom TAB PANE\\|none` | `--revision N` | Zoom |\n"),
              std::string::npos);
    EXPECT_NE(sheet.find("`--focus[=BOOL]`"), std::string::npos);
    EXPECT_NE(sheet.find("\n| `session list` | `--all`, `--status PREFIX`, `--json` | List "
                         "sessions (alias `ls`) |\n"),
              std::string::npos);
    // These checks look for rows that must be absent. The note commands are left out although the
    // table does not mark them hidden, and the prefix "note" does not catch "notify".
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("`hook"), std::string::npos) << line;
        EXPECT_EQ(line.find("mcp-stdio"), std::string::npos) << line;
        EXPECT_FALSE(line.starts_with("| `note")) << line;
        // Families with only subcommands get no row of their own.
        EXPECT_FALSE(line.starts_with("| `session` ")) << line;
        // The closing backtick and the blank limit the match to the bare family name, so a row
        // such as "events wait" would not trip it.
        EXPECT_FALSE(line.starts_with("| `events` ")) << line;
    }
}

TEST(CheatSheet, FlagUsageForms) {
    const std::string_view choices[] = {"true", "false"};
    struct Case {
        spec::Flag flag;
        std::string usage;
    };
    // The fields are the name, the choices, the help text, the value's name and the short letter.
    // The two --focus cases give the same result though one has no choices and another value name,
    // so the bracketed form depends on neither of them.
    const Case cases[] = {
        {{"--cwd", {}, "", "PATH", 'c'}, "-c, --cwd PATH"},
        {{"--json", {}, "Print JSON", {}, {}}, "--json"},
        {{"--focus", choices, "", "BOOL", {}}, "--focus[=BOOL]"},
        {{"--focus", {}, "", "ANYTHING", {}}, "--focus[=BOOL]"},
        {{"--literal", {}, "", {}, 'l'}, "-l, --literal"},
    };
    for (const Case& c : cases) EXPECT_EQ(spec::flag_usage(c.flag), c.usage);
}

TEST(CheatSheet, TableHasTheCommandsItPromises) {
    const spec::Command& root = spec::root();
    EXPECT_EQ(root.name, "pemutal");
    // A fixed number, so adding or removing a top-level command has to be matched here. Hidden
    // commands are in the list and count too.
    EXPECT_EQ(root.subcommands.size(), 37U);
    std::vector<std::string> hidden;
    for (const spec::Command& command : root.subcommands) {
        if (command.hidden) hidden.emplace_back(command.name);
        // Each top-level command has a function to run and its subcommands have none, so a
        // subcommand is carried out through the function of its parent. A new subcommand therefore
        // needs handling there as well as a row in the table.
        EXPECT_NE(command.run, nullptr) << command.name;
        for (const spec::Command& sub : command.subcommands) {
            EXPECT_EQ(sub.run, nullptr) << sub.name;
            EXPECT_FALSE(sub.hidden) << sub.name;
        }
        // Only the flags of top-level commands are visited here; those of subcommands are not
        // checked for this wording.
        for (const spec::Flag& flag : command.flags) {
            if (flag.name == "--json") {
                EXPECT_EQ(flag.help, "Print JSON");
            }
        }
    }
    // The vectors are compared element by element, so the order of the hidden commands in the
    // table matters too.
    EXPECT_EQ(hidden, (std::vector<std::string>{"hook", "mcp-stdio"}));
    // The two pointers must be equal: an alias leads to the same table entry, not to a copy of it.
    EXPECT_EQ(spec::find_subcommand(root, "notes"), spec::find_subcommand(root, "note"));
    EXPECT_EQ(spec::find_subcommand(root, "api"), nullptr);
}

// The entry, run as a program.
TEST(Entry, HelpWordsAndNoArguments) {
    // No daemon is started for this test, so these texts must come out without one.
    const test::Cli cli;
    const std::string overview(spec::usage_overview());
    // The full help is the overview, an empty line and the section on verbs. Both parts come from
    // the library, so a change in wording does not break the comparison, only a change in how they
    // are joined.
    const std::string full = overview + "\n" + std::string(spec::verbs_section()) + "\n";

    const auto bare = cli.run({});
    EXPECT_EQ(bare.status, 0);
    // Without arguments the overview is printed as it is, with no newline added, as it already
    // ends with one.
    EXPECT_EQ(bare.out, overview);
    EXPECT_EQ(bare.err, "");
    EXPECT_TRUE(overview.starts_with("pemutal — Pemu automation CLI\n\nUsage:\n"));
    EXPECT_NE(overview.find("\nDeferred on Linux: companion forwarding (pemutal forward).\n"),
              std::string::npos);
    EXPECT_TRUE(overview.ends_with(
        "  pemutal note path                      print the folder where notes are kept\n"));

    for (const std::string word : {"help", "-h", "--help"}) {
        const auto run = cli.run({word});
        EXPECT_EQ(run.status, 0) << word;
        EXPECT_EQ(run.out, full) << word;
    }
    // A word that names no command falls through to the full help.
    EXPECT_EQ(cli.run({"help", "frob"}).out, full);

    const auto markdown = cli.run({"help", "--markdown"});
    EXPECT_EQ(markdown.status, 0);
    EXPECT_EQ(markdown.out, spec::cheat_sheet() + "\n");
    EXPECT_EQ(std::count(markdown.out.begin(), markdown.out.end(), '\n'), 74);  // | wc -l

    const auto run_help = cli.run({"run", "--help"});
    EXPECT_EQ(run_help.status, 0);
    EXPECT_TRUE(run_help.out.starts_with("Run a command in a new tab, or a split with --split\n"));
    EXPECT_NE(run_help.out.find("\nUsage: pemutal run [OPTIONS] -- PROGRAM [ARG...]\n"),
              std::string::npos);
    // The generated help already ends with a newline and the entry adds another, so the output
    // closes with an empty line.
    EXPECT_TRUE(run_help.out.ends_with("Print JSON\n\n"));
}

// Standard error is compared as a whole, so a message printed twice, or with a usage text after
// it, would fail. Standard output must stay empty, which keeps errors out of a pipe.
TEST(Entry, FailuresGoToStandardErrorOnce) {
    const test::Cli cli;
    struct Case {
        std::vector<std::string> args;
        std::string err;
        int status;
    };
    // Command names are case-sensitive, so "LIST" is unknown although "list" exists. A known
    // option without its value and an unknown option get different messages from notify, and
    // "forward" is recognised but refused with a reason of its own. All of them share status 1.
    const Case cases[] = {
        {{"frob"}, "pemutal: unknown command: frob\n", 1},
        {{"frob", "--help"}, "pemutal: unknown command: frob\n", 1},
        // Options are never global: one placed first is a command word.
        {{"--json", "list"}, "pemutal: unknown command: --json\n", 1},
        {{"LIST"}, "pemutal: unknown command: LIST\n", 1},
        {{"forward"},
         "pemutal: companion TCP forwarding is not part of this engine; pemutal forward is not "
         "available\n",
         1},
        {{"notify", "--title"}, "pemutal: notify expects --title TEXT and --body TEXT\n", 1},
        {{"notify", "--colour", "red"}, "pemutal: notify supports --title and --body\n", 1},
        {{"version", "--bogus"},
         "pemutal: unknown option --bogus for pemutal version; see pemutal version --help\n",
         1},
    };
    for (const Case& c : cases) {
        const auto run = cli.run(c.args);
        EXPECT_EQ(run.err, c.err) << c.args.front();
        EXPECT_EQ(run.out, "") << c.args.front();
        EXPECT_EQ(run.status, c.status) << c.args.front();
    }
}

TEST(Entry, ArgumentsThatAreNotTextAreRefused) {
    // printf gives the shell the raw byte; the tool must not guess a meaning.
    const auto bad = pemu::test::run_shell_split("env -u PEMUTAL_SOCKET " + test::pemutal_program +
                                                 " notify --title \"$(printf 'a\\377')\"");
    // The byte written as octal 377 is 0xFF, which cannot occur in UTF-8. Arguments are counted
    // from 1 after the program name: notify is 1, --title is 2, and the bad text is 3.
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "pemutal: argument 3 is not valid UTF-8 text\n");
    // A request for help does not get round the check: the text of the arguments is examined
    // first, so the bad first argument is reported and no help is printed.
    const auto help =
        pemu::test::run_shell_split(test::pemutal_program + " \"$(printf '\\377')\" --help");
    EXPECT_EQ(help.status, 1);
    EXPECT_EQ(help.err, "pemutal: argument 1 is not valid UTF-8 text\n");
}

}  // namespace
}  // namespace pemu::pemutal
