// Shell integration: which launches are changed and how, the private
// files, and the marks and kept shell state of real bash and zsh shells on
// real pseudo-terminals loading the installed scripts.

#include "pemu/engine/inject/shell_integration.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pemu/pty/pty.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::inject {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

// Calling this again with the same folder plays a second start of the program, which the file
// tests below rely on.
ShellIntegration installed(const fs::path& folder) {
    auto made = ShellIntegration::install(folder);
    EXPECT_TRUE(made) << (made ? "" : made.error().message);
    return *made;
}

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison with
// 0700 or 0600 also fails when one of those is set.
mode_t mode_of(const fs::path& path) {
    struct stat facts {};
    EXPECT_EQ(::stat(path.c_str(), &facts), 0) << path;
    return facts.st_mode & 07777;
}

// An absent name gives nullopt, which stays distinct from a variable set to the empty string. The
// scan goes on after a match so that a name listed twice fails the test.
std::optional<std::string> value_of(const Env& env, std::string_view name) {
    std::optional<std::string> found;
    int count = 0;
    for (const auto& [key, value] : env) {
        if (key == name) {
            found = value;
            ++count;
        }
    }
    EXPECT_LE(count, 1) << name << " appears " << count << " times";
    return found;
}

// No shell is started here: apply only edits the launch description, and the table states the
// three variables expected afterwards. nullopt means the variable must be absent.
TEST(ShellIntegration, ApplyChangesOnlyLoginShellsOfZshAndBash) {
    pemu::test::TempDir dir{"pemu-shell-int"};
    const ShellIntegration integration = installed(dir.path());
    const std::string zdot = (integration.root() / "zsh").string();
    const std::string boot = bash_bootstrap((integration.root() / "pemu.bash").string());
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        Env env;
        std::optional<std::string> zdotdir;
        std::optional<std::string> users_zdotdir;
        std::optional<std::string> prompt_command;
    };
    // A stale PEMU_ZSH_ZDOTDIR must be replaced, and when ZDOTDIR already names our own folder no
    // user folder may be recorded, or zsh would be sent back to our scripts as if they were the
    // user's. A hook of blanks counts as no hook, so the bootstrap stands alone. Other argument
    // lists, such as "-l -i" or no "-l", leave the environment as it was.
    const std::vector<Case> cases = {
        {"zsh with the user's folder", {"/bin/zsh", "-l"},
         {{"ZDOTDIR", "/Users/me/.config/zsh"}, {"PEMU_ZSH_ZDOTDIR", "stale"}}, zdot,
         "/Users/me/.config/zsh", std::nullopt},
        {"zsh without one", {"/bin/zsh", "-l"}, {{"HOME", "/h"}}, zdot, std::nullopt, std::nullopt},
        {"zsh that inherited ours", {"/usr/bin/zsh", "-l"}, {{"ZDOTDIR", zdot}}, zdot, std::nullopt,
         std::nullopt},
        {"bash with a hook", {"/bin/bash", "-l"}, {{"PROMPT_COMMAND", "update_title"}},
         std::nullopt, std::nullopt, boot + "\nupdate_title"},
        {"bash with a blank hook", {"/bin/bash", "-l"}, {{"PROMPT_COMMAND", " \t"}}, std::nullopt,
         std::nullopt, boot},
        {"bash without one", {"/bin/bash", "-l"}, {}, std::nullopt, std::nullopt, boot},
        {"zsh -l -i", {"/bin/zsh", "-l", "-i"}, {{"ZDOTDIR", "/u"}}, "/u", std::nullopt,
         std::nullopt},
        {"zsh alone", {"/bin/zsh"}, {}, std::nullopt, std::nullopt, std::nullopt},
        {"fish", {"/usr/local/bin/fish", "-l"}, {{"PROMPT_COMMAND", "x"}}, std::nullopt,
         std::nullopt, "x"},
        {"sh", {"/bin/sh", "-l"}, {}, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pty::PtySpec launch(c.argv, "/");
        launch.env = c.env;
        integration.apply(launch);
        // The arguments must come through untouched, since the integration works through the
        // environment alone.
        EXPECT_EQ(launch.argv, c.argv);
        EXPECT_EQ(value_of(launch.env, "ZDOTDIR"), c.zdotdir);
        EXPECT_EQ(value_of(launch.env, "PEMU_ZSH_ZDOTDIR"), c.users_zdotdir);
        EXPECT_EQ(value_of(launch.env, "PROMPT_COMMAND"), c.prompt_command);
    }
}

TEST(ShellIntegration, FilesArePrivateAndAnUnchangedOneIsNotRewritten) {
    pemu::test::TempDir dir{"pemu-shell-int"};
    const ShellIntegration integration = installed(dir.path());
    const fs::path root = integration.root();
    EXPECT_EQ(root, dir.path() / "shell-integration");
    EXPECT_EQ(mode_of(root), 0700U);
    EXPECT_EQ(mode_of(root / "zsh"), 0700U);
    for (const fs::path& file : {root / "zsh" / ".zshenv", root / "zsh" / "pemu.zsh", root / "pemu.bash"}) {
        EXPECT_EQ(mode_of(file), 0600U) << file;
    }
    // A second start finds the same scripts and leaves them be.
    const fs::path bash = root / "pemu.bash";
    // An hour in the past is far enough from now that a rewrite could not leave the same time by
    // chance.
    const auto old = fs::file_time_type::clock::now() - 1h;
    fs::last_write_time(bash, old);
    installed(dir.path());
    EXPECT_EQ(fs::last_write_time(bash), old);
    // A changed file is replaced, owner-only, and no temporary stays.
    std::ofstream(bash) << "changed";
    // This leaves the file at mode 0604, so the 0600 expected below shows that the install does
    // not carry over the mode it finds.
    fs::permissions(bash, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    installed(dir.path());
    EXPECT_NE(fs::last_write_time(bash), old);
    EXPECT_EQ(mode_of(bash), 0600U);
    for (const auto& entry : fs::directory_iterator(root)) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
    // The folders are tightened when they existed loose.
    fs::permissions(root, fs::perms::all);
    // The root is at 0777 when this install starts, and creating a folder that already exists
    // would not change its mode, so the install has to set it explicitly.
    installed(dir.path());
    EXPECT_EQ(mode_of(root), 0700U);
}

TEST(ShellIntegration, AnUninstallableFolderIsAnError) {
    pemu::test::TempDir dir{"pemu-shell-int"};
    // A regular file stands where a folder is needed, so nothing can be created below it. Unlike a
    // folder without write permission, this also fails for root.
    std::ofstream(dir.path() / "file") << "x";
    EXPECT_FALSE(ShellIntegration::install(dir.path() / "file"));
}

// A login shell on a real terminal: lines typed one after another, what
// it printed.
class Shell {
  public:
    // Spawns the shell with exactly the given environment, starting in "/". The stream is obtained
    // from the terminal, so the terminal is put in place first.
    Shell(std::vector<std::string> argv, Env env) {
        pty::PtySpec spec(std::move(argv), "/");
        spec.env = std::move(env);
        auto spawned = pty::Pty::spawn(spec);
        EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error().message);
        if (!spawned) return;
        pty_.emplace(std::move(*spawned));
        auto stream = pty_->writer();
        if (stream) stream_.emplace(std::move(*stream));
    }
    ~Shell() {
        // The tests leave the shell waiting at its prompt and never type an exit, so it is killed
        // here together with its process group.
        if (pty_) (void)pty_->kill_group(SIGKILL);
    }

    // Reads until `marker` was printed (or `limit` passed).
    void read_until(const std::string& marker, std::chrono::milliseconds limit = 10s) {
        // The search covers everything printed so far, so a marker that arrived earlier returns at
        // once. The deadline is looked at between reads, so the wait can run over by about one 100
        // ms poll.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (output.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            if (!read_some()) return;
        }
    }
    // Takes what the shell printed within 100 ms; false once it hung up.
    bool read_some() {
        // The wait is given as seconds and nanoseconds. A quiet terminal is not an error: it
        // returns true with nothing added, and the calling loop decides by its own deadline
        // whether to go on.
        auto ready = stream_->wait_readable(0, 100'000'000);
        if (!ready) return false;
        if (!*ready) return true;
        char buffer[4096];
        auto got = stream_->read(buffer, sizeof buffer);
        // A read error or zero bytes both mean that the shell is gone, which ends the caller's
        // loop early instead of letting it run to the deadline.
        if (!got || *got == 0) return false;
        output.append(buffer, *got);
        return true;
    }
    // A carriage return is what the Enter key sends on a terminal.
    void type(const std::string& line) { (void)stream_->write_all(line + "\r"); }
    // Reads until the shell has drawn `n` prompts.
    void read_prompts(std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The B mark ends a prompt, so its count is the number of prompts fully drawn. n is the
        // total since the shell started, not the number still to come.
        while (count_of("\x1b]133;B\a") < n && std::chrono::steady_clock::now() < deadline) {
            if (!read_some()) return;
        }
    }
    std::size_t count_of(const std::string& part) const {
        std::size_t n = 0;
        for (auto at = output.find(part); at != std::string::npos; at = output.find(part, at + 1)) ++n;
        return n;
    }

    std::string output;

  private:
    std::optional<pty::Pty> pty_;
    // Declared after pty_ so that it is destroyed first, before the terminal it came from.
    std::optional<pty::PtyStream> stream_;
};

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Runs one bash session that has its own hook, its own DEBUG trap and set -u, then checks the
// marks in the output and what the hook and trap saw.
TEST(ShellIntegration, BashMarksCommandsAndKeepsStatusLastArgumentHooksAndTraps) {
    pemu::test::TempDir dir{"pemu-shell-int"};
    const ShellIntegration integration = installed(dir.path());
    const fs::path home = dir.path() / "home";
    fs::create_directories(home);
    // The user's own start file: strict variables and a DEBUG trap that logs
    // what it sees.
    std::ofstream(home / ".bash_profile")
        << "set -u\ntrap 'printf \"%s|%s\\n\" \"$?\" \"$_\" >> \"$HOME/trap.log\"' DEBUG\nPS1='$ '\n";
    // HOME points into the temporary folder, so the login shell reads the .bash_profile written
    // above and not that of whoever runs the tests.
    pty::PtySpec launch({"/bin/bash", "-l"}, "/");
    launch.env = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}, {"TERM", "xterm"},
                  {"PROMPT_COMMAND", "echo hook-$?"}};
    integration.apply(launch);
    Shell shell(launch.argv, launch.env);
    // Each line is typed at its own prompt, so nothing is typed ahead.
    std::size_t prompts = 1;
    shell.read_prompts(prompts);
    for (const std::string line :
         {"bash -c 'exit 3'", "", "echo one two; echo last=$_ status=$?",
          "echo pc=$(echo \"$PROMPT_COMMAND\" | grep -c pemu.bash) env=$(env | grep -c PROMPT_COMMAND)",
          "echo finished"}) {
        // prompts goes up before the wait, so the first typed line waits for prompt 2 and the
        // fifth for prompt 6.
        shell.type(line);
        shell.read_prompts(++prompts);
    }
    const std::string& out = shell.output;

    EXPECT_NE(out.find("\x1b]133;C\a"), std::string::npos);
    EXPECT_NE(out.find("\x1b]133;D;3\a"), std::string::npos) << out;
    // One C and one D per command line; the empty line sends neither.
    EXPECT_EQ(count(out, "\x1b]133;C\a"), 4U) << out;
    // Five lines are typed and one is empty, which leaves four commands. D carries the exit
    // status, so this part stops before the number.
    EXPECT_EQ(count(out, "\x1b]133;D;"), 4U) << out;
    EXPECT_EQ(count(out, "\x1b]133;A\a"), count(out, "\x1b]133;B\a"));
    // The user's hook saw the command's status; the bootstrap is gone and
    // PROMPT_COMMAND is no longer exported.
    EXPECT_NE(out.find("hook-3"), std::string::npos);
    // The echo of the typed line shows "pc=$(", so this text can only come from the command's own
    // output. The terminal turns the newline into \r\n.
    EXPECT_NE(out.find("pc=0 env=0\r\n"), std::string::npos) << out;
    // $_ is the last argument of the command before. Code run by a DEBUG trap between the two
    // echoes could overwrite it, and this shows that it is kept.
    EXPECT_NE(out.find("last=two status=0\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("unbound variable"), std::string::npos) << out;
    // The user's trap still runs and sees what it would have seen.
    std::ifstream log(home / "trap.log");
    const std::string seen((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    // The trap runs before the next command, so it logs the status and last argument of the one
    // before: for bash -c 'exit 3' that is 3 and "exit 3".
    EXPECT_NE(seen.find("3|exit 3\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("0|two\n"), std::string::npos) << seen;
}

TEST(ShellIntegration, ZshGetsTheUsersZdotdirBackAndMarksCommands) {
    if (!fs::exists("/usr/bin/zsh")) GTEST_SKIP() << "no zsh";
    pemu::test::TempDir dir{"pemu-shell-int"};
    const ShellIntegration integration = installed(dir.path());
    const fs::path user = dir.path() / "user-zsh";
    fs::create_directories(user);
    // In a zsh prompt %% prints a single percent sign. The echo shows whether this file was read
    // at all.
    std::ofstream(user / ".zshrc") << "PS1='%% '\necho user-rc-loaded\n";
    for (const bool with_user_folder : {true, false}) {
        SCOPED_TRACE(with_user_folder ? "with ZDOTDIR" : "without ZDOTDIR");
        pty::PtySpec launch({"/usr/bin/zsh", "-l"}, "/");
        // HOME is the parent of user-zsh and holds no .zshrc, so the second round must not print
        // user-rc-loaded.
        launch.env = {{"HOME", dir.path().string()}, {"PATH", "/usr/bin:/bin"}, {"TERM", "xterm"}};
        if (with_user_folder) launch.env.emplace_back("ZDOTDIR", user.string());
        integration.apply(launch);
        Shell shell(launch.argv, launch.env);
        shell.read_prompts(1);
        shell.type("false");
        shell.read_prompts(2);
        // The form ${NAME-unset} gives "unset" only for a variable that does not exist, so an
        // empty leftover would show. The quotes in e''nd vanish when zsh runs the line, so the
        // echo of the typing cannot match the " end" waited for next.
        shell.type("echo Z=${ZDOTDIR-unset} P=${PEMU_ZSH_ZDOTDIR-unset} e''nd");
        shell.read_until(" end\r\n");
        const std::string& out = shell.output;
        const std::string want = with_user_folder ? "Z=" + user.string() + " P=unset end"
                                                  : "Z=unset P=unset end";
        EXPECT_NE(out.find(want), std::string::npos) << out;
        EXPECT_EQ(out.find("user-rc-loaded") != std::string::npos, with_user_folder) << out;
        // The command false exits with 1, and the D mark has to carry that status.
        EXPECT_NE(out.find("\x1b]133;D;1\a"), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace pemu::engine::inject
