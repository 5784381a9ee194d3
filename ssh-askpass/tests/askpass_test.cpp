// pemu-ssh-askpass: which question a prompt is, and the real program on a
// real pseudo-terminal and with no terminal at all.

#include "pemu/askpass/askpass.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "pemu/pty/pty.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::askpass {
namespace {

// Each shell line below puts this path between single quotes, so it may contain spaces but no
// single quote.
const std::string program = pemu::test::binary_dir() + "/bin/pemu-ssh-askpass";

TEST(AskpassMode, TheVariableOrTheHostKeyQuestionAsksForAConfirmation) {
    struct Case {
        std::string prompt;
        std::optional<std::string> kind;
        Mode mode;
    };
    // "Confirm" and "none" fall through to the prompt text, which holds no host-key question, so
    // both give a secret. The mixed-case row shows that the phrase is found after a line feed and
    // in any case.
    const Case cases[] = {
        {"user@host's password: ", std::string("confirm"), Mode::confirmation},
        {"user@host's password: ", std::string("Confirm"), Mode::secret},
        {"user@host's password: ", std::string("none"), Mode::secret},
        {"Enter passphrase for key: ", std::nullopt, Mode::secret},
        {"The key is new.\nARE You Sure you want to continue connecting (yes/no)? ", std::nullopt,
         Mode::confirmation},
        {"", std::nullopt, Mode::secret},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mode_of(c.prompt, c.kind ? std::optional<std::string_view>(*c.kind) : std::nullopt), c.mode)
            << c.prompt;
    }
    EXPECT_TRUE(question_text(Mode::secret, "p").starts_with("SSH authentication\n"));
    EXPECT_TRUE(question_text(Mode::confirmation, "p").starts_with("Verify SSH host\n"));
}

// `exit` stays empty when the program did not end in time, so tests assert it before they read its
// value.
struct TerminalRun {
    std::string screen;
    std::optional<pty::Exit> exit;
};

// The program on a pseudo-terminal of its own, its standard output in `out`;
// `typed` is entered once the terminal waits for a line.
TerminalRun on_terminal(const std::string& args, const std::string& out, const std::string& typed, bool secret) {
    // `exec` puts the program in the shell's place, so the exit status collected below is the
    // program's own. With standard output sent to a file, the screen holds only what reaches the
    // terminal itself. `args` goes into the line as it is: the caller quotes it for the shell.
    pty::PtySpec spec({"/bin/sh", "-c", "exec '" + program + "' " + args + " > '" + out + "'"}, "/");
    spec.env = {{"PATH", "/usr/bin:/bin"}};
    auto spawned = pty::Pty::spawn(spec);
    // EXPECT with a plain return, because the ASSERT macros work only in functions that return
    // void.
    EXPECT_TRUE(spawned);
    if (!spawned) return {};
    auto stream = spawned->writer();
    EXPECT_TRUE(stream);
    TerminalRun run;
    // Takes what is ready and returns once nothing more comes, so the polls below can test their
    // condition again.
    const auto read_some = [&] {
        char buffer[4096];
        while (true) {
            auto ready = stream->wait_readable(0, 20'000'000);
            if (!ready || !*ready) return;
            auto n = stream->read(buffer, sizeof buffer);
            if (!n || *n == 0) return;
            run.screen.append(buffer, *n);
        }
    };
    // Both headings contain "SSH". A secret must also wait for hidden input: text typed earlier
    // would be echoed and would spoil the check of the screen.
    EXPECT_TRUE(test::eventually([&] {
        read_some();
        return run.screen.find("SSH") != std::string::npos && (!secret || spawned->secret_input());
    }));
    EXPECT_TRUE(stream->write_all(typed));
    // Reading goes on until the end, so output written after the answer is also part of the
    // screen.
    EXPECT_TRUE(test::eventually([&] {
        read_some();
        auto ended = spawned->try_wait();
        if (ended && *ended) run.exit = **ended;
        return run.exit.has_value();
    }));
    return run;
}

TEST(AskpassProgram, ASecretIsReadWithoutEchoAndPrintedOnce) {
    const test::TempDir dir{"pemu-askpass"};
    const auto run = on_terminal("'Enter passphrase'", dir / "out", "s3cret\n", true);
    ASSERT_TRUE(run.exit);
    EXPECT_EQ(run.exit->value, 0);
    EXPECT_EQ(test::file_bytes(dir / "out"), "s3cret\n");
    EXPECT_NE(run.screen.find("Enter passphrase"), std::string::npos) << run.screen;
    // The program writes the secret only to the file, so finding it on the screen would mean the
    // terminal echoed the typing.
    EXPECT_EQ(run.screen.find("s3cret"), std::string::npos) << "echoed: " << run.screen;
}

TEST(AskpassProgram, AConfirmationPrintsYesOrNothing) {
    const test::TempDir dir{"pemu-askpass"};
    const std::string question = "'Are you sure you want to continue connecting (yes/no)?'";
    const auto allowed = on_terminal(question, dir / "yes", "yes\n", false);
    ASSERT_TRUE(allowed.exit);
    EXPECT_EQ(allowed.exit->value, 0);
    EXPECT_EQ(test::file_bytes(dir / "yes"), "yes\n");
    // The shell creates the file before the program starts, so a refusal leaves it empty, not
    // absent.
    const auto refused = on_terminal(question, dir / "no", "no\n", false);
    ASSERT_TRUE(refused.exit);
    EXPECT_EQ(refused.exit->value, 1);
    EXPECT_EQ(test::file_bytes(dir / "no"), "");
}

// The terminal's settings (as `stty -g` gives them) before and after the
// program, however it ended: by a line, by end of input, by Ctrl-C or by a
// signal from outside.
TEST(AskpassProgram, TheTerminalIsPutBackWhateverEndsTheQuestion) {
    struct Case {
        const char* name;
        std::string typed;  // empty: the program is sent SIGTERM instead
        // As the shell's `$?` gives it: a signal counts as 128 plus its number, so SIGINT (2) is
        // 130 and SIGTERM (15) is 143.
        int status;
        std::string out;
    };
    // After "abc" the first Ctrl-D only hands over the characters waiting, and the second signals
    // the end of input. An unfinished line is no answer, so nothing is printed.
    const Case cases[] = {
        {"a line", "s3cret\n", 0, "s3cret\n"},
        {"an empty line", "\n", 0, "\n"},
        {"Ctrl-D on an empty line", "\x04", 1, ""},
        {"Ctrl-D after some characters, twice", "abc\x04\x04", 1, ""},
        {"Ctrl-C", "ab\x03", 128 + SIGINT, ""},
        {"SIGTERM", "", 128 + SIGTERM, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case, so the waits and checks below cannot be met by files of
        // the case before.
        const test::TempDir dir{"pemu-askpass"};
        const std::string d = dir.path().string();
        // The shell outlives the program: it ignores nothing the program
        // would inherit, and its own trap keeps it from ending on Ctrl-C.
        const std::string script = "stty -g > '" + d + "/before'; trap 'true' INT; '" + program +
                                   "' 'Enter passphrase' > '" + d + "/out' & echo $! > '" + d +
                                   "/pid'; wait $!; echo $? > '" + d + "/status'; stty -g > '" + d +
                                   "/after'; echo DONE";
        // A background job of a shell without job control ignores SIGINT, so
        // Ctrl-C is tried on a program run in the foreground.
        const std::string foreground = "stty -g > '" + d + "/before'; trap 'true' INT; '" +
                                       program + "' 'Enter passphrase' > '" + d +
                                       "/out'; echo $? > '" + d + "/status'; stty -g > '" + d +
                                       "/after'; echo DONE";
        // The foreground script writes no pid file; only the SIGTERM case, which runs the
        // background one, needs it.
        const bool interrupt = c.typed.find('\x03') != std::string::npos;
        pty::PtySpec spec({"/bin/sh", "-c", interrupt ? foreground : script}, "/");
        spec.env = {{"PATH", "/usr/bin:/bin"}};
        auto spawned = pty::Pty::spawn(spec);
        ASSERT_TRUE(spawned);
        auto stream = spawned->writer();
        ASSERT_TRUE(stream);
        std::string screen;
        const auto read_some = [&] {
            char buffer[4096];
            while (true) {
                auto ready = stream->wait_readable(0, 20'000'000);
                if (!ready || !*ready) return;
                auto n = stream->read(buffer, sizeof buffer);
                if (!n || *n == 0) return;
                screen.append(buffer, *n);
            }
        };
        // Waiting for hidden input makes sure the program has already changed the terminal. Ended
        // sooner, it would have nothing to put back and the comparison would prove little.
        ASSERT_TRUE(test::eventually([&] {
            read_some();
            return screen.find("SSH") != std::string::npos && spawned->secret_input();
        })) << screen;
        if (c.typed.empty()) {
            // The question can appear before the shell has written the pid, and the redirection
            // creates the file empty first, so the wait is for content.
            ASSERT_TRUE(test::eventually([&] { return !test::file_bytes(dir / "pid").empty(); }));
            const int pid = std::stoi(test::file_bytes(dir / "pid"));
            ASSERT_EQ(::kill(pid, SIGTERM), 0);
        } else {
            ASSERT_TRUE(stream->write_all(c.typed));
        }
        // DONE is printed after the last `stty -g`, so by then the status and both settings files
        // are complete.
        ASSERT_TRUE(test::eventually([&] {
            read_some();
            return screen.find("DONE") != std::string::npos;
        })) << screen;
        EXPECT_EQ(std::stoi(test::file_bytes(dir / "status")), c.status);
        EXPECT_EQ(test::file_bytes(dir / "out"), c.out);
        // If `stty` failed both times, two empty files would compare equal and the next check
        // would pass without showing anything.
        EXPECT_FALSE(test::file_bytes(dir / "before").empty());
        EXPECT_EQ(test::file_bytes(dir / "after"), test::file_bytes(dir / "before"));
        EXPECT_FALSE(spawned->secret_input());
        // The shell has nothing left to do after DONE, so it must end by itself. It is waited for
        // before the folder goes away at the end of the case.
        EXPECT_TRUE(test::eventually([&] {
            read_some();
            auto ended = spawned->try_wait();
            return ended && *ended;
        }));
    }
}

TEST(AskpassProgram, WithoutATerminalNothingIsPrintedAndTheAnswerIsNo) {
    // `setsid` starts a session without a controlling terminal, even when the tests are run from
    // one, and `-w` waits for the program and passes on its exit status. Standard error is checked
    // too: the program fails without a message.
    const auto run = test::run_shell_split("setsid -w '" + program + "' 'Enter passphrase' < /dev/null");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace pemu::askpass
