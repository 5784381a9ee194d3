#pragma once

// The telemetry recorder of the session test program (one per process,
// under a folder that lasts as long) and the spool lines it wrote.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pemu/telemetry/recorder.hpp"
#include "pemu/test/environment.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::testing {

// The recorder of this test process, under a folder that lasts as long.
inline std::string process_telemetry() {
    static pemu::test::TempDir folder{"pemu-pump-telemetry"};
    static const bool started = [] {
        pemu::test::EnvVar unset("PEMU_TELEMETRY", nullptr);
        return pemu::telemetry::init(pemu::telemetry::ProcessKind::engine, folder.path().string());
    }();
    (void)started;
    return pemu::telemetry::recording_state_dir().value_or("");
}

// The spool lines that record `event` for `session`.
inline std::vector<std::string> recorded(const std::string& event, const std::string& session) {
    pemu::telemetry::flush(std::chrono::seconds(2));
    std::vector<std::string> found;
    const std::string spool = process_telemetry() + "/telemetry/spool";
    if (!std::filesystem::exists(spool)) return found;
    for (const auto& entry : std::filesystem::directory_iterator(spool)) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            if (line.find("\"k\":\"" + event + "\"") != std::string::npos &&
                line.find(session) != std::string::npos) {
                found.push_back(line);
            }
        }
    }
    return found;
}

}  // namespace pemu::engine::testing
