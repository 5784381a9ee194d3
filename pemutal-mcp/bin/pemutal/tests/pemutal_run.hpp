#pragma once
// Running the real pemutal program against the real daemon.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/daemon.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::pemutal::test {

inline const std::string pemutal_program =
    pemu::test::binary_dir() + "/pemutal-mcp/bin/pemutal/pemutal";
inline const std::string daemon_program = pemu::test::binary_dir() + "/bin/pemutald-svc";
inline const std::string fixtures = pemu::test::test_data_dir();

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
    // The folder the tool runs in, when not the test's own: commands that
    // default to the current folder (a repository, a working folder) must
    // not reach the source tree the tests run from.
    std::optional<std::string> cwd;

    std::string line(const std::vector<std::string>& args) const {
        std::string text = cwd ? "cd " + shell_quote(*cwd) + " && " : std::string();
        text +=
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

// The real daemon, with a temporary home and application-support folder of
// its own, serving until the test ends. Files given as `seed` (paths
// relative to the application-support folder) are written before it starts.
using Seed = std::map<std::string, std::string>;

// Starts a command session with `pemutal session run --json <args>` and
// gives its id.
inline std::string start_session(const Cli& cli, std::vector<std::string> args) {
    args.insert(args.begin(), {"session", "run", "--json"});
    const auto run = cli.run(args);
    EXPECT_EQ(run.status, 0) << run.err;
    auto reply = json::parse(run.out);
    if (!reply || reply->find("id") == nullptr || !reply->find("id")->is_string()) {
        ADD_FAILURE() << "no id in " << run.out << run.err;
        return "";
    }
    return reply->find("id")->as_string();
}

class Daemon {
  public:
    explicit Daemon(const Seed& seed = {}, const std::map<std::string, std::string>& env = {}) {
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(support());
        for (const auto& [name, text] : seed) pemu::test::write_file(support() / name, text);
        pemu::test::DaemonRun::Options options;
        options.env["SHELL"] = "/bin/sh";
        for (const auto& [name, value] : env) options.env[name] = value;
        run_.emplace(daemon_program, home(), support(), std::move(options));
        EXPECT_TRUE(run_->wait_serving()) << run_->err();
    }
    ~Daemon() {
        (void)::kill(run_->pid(), SIGCONT);
        run_->stop();
        // Held sessions outlive the daemon by design; end them with the test.
        std::error_code error;
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(support() / "holders", error)) {
            if (entry.path().extension() != ".pid") continue;
            std::ifstream in(entry.path());
            long pid = 0;
            if (in >> pid && pid > 1) (void)::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    std::filesystem::path socket() const { return support() / "daemon.sock"; }
    std::filesystem::path support() const { return root_.path() / "support"; }
    std::filesystem::path home() const { return root_.path() / "home"; }
    pid_t pid() const { return run_->pid(); }
    void stop() { (void)::kill(run_->pid(), SIGSTOP); }
    void resume() { (void)::kill(run_->pid(), SIGCONT); }

    Cli cli() const {
        Cli cli;
        cli.env["PEMUTAL_SOCKET"] = socket().string();
        return cli;
    }

  private:
    pemu::test::TempDir root_{"pemutal-d"};
    std::optional<pemu::test::DaemonRun> run_;
};

}  // namespace pemu::pemutal::test
