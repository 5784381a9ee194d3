#pragma once

// A stand-in telemetry service on 127.0.0.1 for upload tests: a small
// python3 server that records each request's path, headers and gunzipped
// body and answers the status the test asks for. Ended with the object.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

extern char** environ;

namespace pemu::test {

class TelemetryCollector {
  public:
    explicit TelemetryCollector(int status = 200) : dir_("pemu-collector") {
        set_status(status);
        const std::string script = source_dir() + "/test-support/collector/telemetry_collector.py";
        const std::string folder = dir_.path().string();
        const char* argv[] = {"python3", script.c_str(), folder.c_str(), nullptr};
        if (::posix_spawnp(&pid_, "python3", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            pid_ = -1;
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string port = file_bytes(dir_ / "port");
            if (!port.empty()) {
                port_ = port;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    TelemetryCollector(const TelemetryCollector&) = delete;
    TelemetryCollector& operator=(const TelemetryCollector&) = delete;
    ~TelemetryCollector() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    bool ready() const { return !port_.empty(); }
    // "http://127.0.0.1:PORT/"
    std::string endpoint() const { return "http://127.0.0.1:" + port_ + "/"; }
    void set_status(int status) {
        std::ofstream(dir_ / "status.tmp", std::ios::trunc) << status;
        std::filesystem::rename(dir_ / "status.tmp", dir_ / "status");
    }
    // One JSON line per request received: method, path, headers, gzipped, body.
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        std::ifstream in(dir_ / "requests.jsonl");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

  private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::string port_;
};

}  // namespace pemu::test
