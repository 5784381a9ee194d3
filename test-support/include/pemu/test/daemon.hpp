#pragma once

// A real daemon for a test: the program started in a session of its own with
// a temporary HOME and PEMUTAL_APP_SUPPORT, its standard error in a file the
// test reads. At the end it stops the daemon, the holder manager it may have
// started, and whatever is left in the daemon's process group.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pemu/test/conditions.hpp"
#include "pemu/test/processes.hpp"

extern char** environ;

namespace pemu::test {

class DaemonRun {
  public:
    struct Options {
        std::vector<std::string> args;
        // Set (a value) or removed (none) on top of the test's environment.
        std::map<std::string, std::optional<std::string>> env;
        std::filesystem::path stderr_file;  // default <home>/../daemon-<n>.err
        std::filesystem::path cwd;          // the daemon's working folder; empty: the test's
    };

    // `home` becomes HOME and `app_support` PEMUTAL_APP_SUPPORT.
    DaemonRun(const std::string& program, const std::filesystem::path& home,
              const std::filesystem::path& app_support, Options options = {})
        : app_support_(app_support) {
        static int counter = 0;
        err_path_ = options.stderr_file.empty()
                        ? home.parent_path() / ("daemon-" + std::to_string(++counter) + ".err")
                        : options.stderr_file;
        std::map<std::string, std::optional<std::string>> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const auto eq = entry.find('=');
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        env["HOME"] = home.string();
        env["PEMUTAL_APP_SUPPORT"] = app_support.string();
        env["PEMU_TELEMETRY"] = "off";
        for (const auto& [name, value] : options.env) env[name] = value;
        std::vector<std::string> entries;
        for (const auto& [name, value] : env) {
            if (value) entries.push_back(name + "=" + *value);
        }
        std::vector<char*> envp;
        for (auto& entry : entries) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<std::string> args{program};
        for (const auto& arg : options.args) args.push_back(arg);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);

        const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const std::string cwd = options.cwd.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(err, 1);
            ::dup2(err, 2);
            if (null > 2) ::close(null);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(err);
    }

    ~DaemonRun() { stop(); }
    DaemonRun(const DaemonRun&) = delete;
    DaemonRun& operator=(const DaemonRun&) = delete;

    pid_t pid() const { return pid_; }
    std::string err() const {
        std::ifstream in(err_path_);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(err());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // Waits until a line of standard error contains `text`.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        return eventually([&] { return err().find(text) != std::string::npos; }, limit);
    }
    bool wait_serving(std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        return wait_for("pemutald-svc: serving ", limit);
    }

    // The exit status once the daemon ended by itself; none when it still
    // runs at the end of the limit or a signal ended it.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        if (exited_) return status_;
        int status = 0;
        const bool ended = eventually(
            [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
        if (!ended) return std::nullopt;
        exited_ = true;
        status_ = WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
        return status_;
    }

    // SIGKILL, as a crash would end it.
    void kill_hard() {
        if (exited_ || pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        status_ = std::nullopt;
    }

    void stop() {
        if (pid_ > 0 && !exited_) {
            ::kill(-pid_, SIGTERM);
            if (!wait_exit(std::chrono::seconds(10))) kill_hard();
        }
        if (pid_ > 0) ::kill(-pid_, SIGKILL);
        stop_manager();
    }

  private:
    // A manager started on demand lives outside the daemon's group, and may
    // come up after the daemon ended and after its pid file was looked for.
    void stop_manager() const { end_processes_in(app_support_ / "holders"); }

    std::filesystem::path app_support_;
    std::filesystem::path err_path_;
    pid_t pid_ = -1;
    bool exited_ = false;
    std::optional<int> status_;
};

}  // namespace pemu::test
