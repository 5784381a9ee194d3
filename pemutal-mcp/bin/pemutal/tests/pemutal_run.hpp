#pragma once
// Running the real pemutal program against a real control socket: the
// control harness (a control server over a fresh registry) stands in for
// the daemon, on a short socket path of its own.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pemu/platform/child.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::pemutal::test {

inline const std::string pemutal_program = PEMU_BINARY_DIR "/pemutal-mcp/bin/pemutal/pemutal";
inline const std::string harness_program =
    PEMU_BINARY_DIR "/pemu-engine/control-harness/control-harness";
inline const std::string fixtures = PEMU_TEST_DATA_DIR;

// A word as the shell reads it back unchanged.
inline std::string shell_quote(std::string_view word) {
    std::string out = "'";
    for (const char ch : word) {
        if (ch == '\'') {
            out += "'\\''";
        } else {
            out += ch;
        }
    }
    return out + "'";
}

// One pemutal command line with its own environment: every PEMUTAL_
// variable the tool reads is removed unless the test sets it.
struct Cli {
    std::map<std::string, std::string> env;
    std::string stdin_redirect = "</dev/null";

    std::string line(const std::vector<std::string>& args) const {
        std::string text =
            "env -u PEMUTAL_SOCKET -u PEMUTAL_SESSION_ID "
            "-u PEMUTAL_SESSION_RECOVERY_DIR -u PEMUTAL_APP_SUPPORT";
        for (const auto& [name, value] : env) text += " " + name + "=" + shell_quote(value);
        text += " " + pemutal_program;
        for (const std::string& arg : args) text += " " + shell_quote(arg);
        return text + " " + stdin_redirect;
    }
    pemu::test::SplitRun run(const std::vector<std::string>& args) const {
        return pemu::test::run_shell_split(line(args));
    }
    // The JSON text on standard input.
    pemu::test::SplitRun run_with(const std::vector<std::string>& args,
                                  const std::string& input) const {
        const pemu::test::TempDir dir{"pemutal-stdin"};
        pemu::test::write_file(dir.path() / "in", input);
        Cli copy = *this;
        copy.stdin_redirect = "<" + shell_quote((dir.path() / "in").string());
        return copy.run(args);
    }
};

// The control harness serving ROOT/run/daemon.sock until the test ends;
// stopped processes are continued before they are killed.
class Daemon {
  public:
    explicit Daemon(std::vector<std::string> extra = {}) {
        platform::ChildCommand command;
        command.program = harness_program;
        command.args = {root_.path().string()};
        for (auto& arg : extra) command.args.push_back(std::move(arg));
        command.stdout_mode = platform::Stdio::null;
        command.new_session = true;
        auto child = platform::spawn_child(command);
        EXPECT_TRUE(child.has_value());
        if (child) child_ = std::move(*child);
        EXPECT_TRUE(pemu::test::eventually(
            [&] {
                std::error_code ignored;
                return std::filesystem::is_socket(socket(), ignored);
            },
            std::chrono::seconds(30)));
    }
    ~Daemon() {
        (void)child_.kill(SIGCONT);
        (void)child_.kill(SIGKILL);
        (void)child_.wait();
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    std::filesystem::path socket() const { return root_.path() / "run" / "daemon.sock"; }
    const std::filesystem::path& root() const { return root_.path(); }
    pid_t pid() const { return child_.pid(); }
    void stop() { (void)child_.kill(SIGSTOP); }
    void resume() { (void)child_.kill(SIGCONT); }

    Cli cli() const {
        Cli cli;
        cli.env["PEMUTAL_SOCKET"] = socket().string();
        return cli;
    }

  private:
    pemu::test::TempDir root_{"pemutal-d"};
    platform::ChildProcess child_;
};

}  // namespace pemu::pemutal::test
