#pragma once
// What the fatal-error hook recorded in a state folder, and the place and
// name a test expects it to give: for the tests of the engine's checks that
// report a fatal error on their caller's behalf.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pemu/test/paths.hpp"

namespace pemu::engine::test_fatal {

// The recorded panic events of the state folder `folder`, one JSON line each.
inline std::vector<std::string> panics_in(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    const std::filesystem::path spool = folder / "telemetry" / "spool";
    if (!std::filesystem::is_directory(spool)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(spool)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            if (line.find("\"k\":\"panic\"") != std::string::npos) out.push_back(line);
        }
    }
    return out;
}

// "file:N:" of the one line of a tree's file that holds `text`.
inline std::string place_of(const std::string& file, const std::string& text) {
    std::ifstream in(std::filesystem::path(pemu::test::source_dir()) / file);
    unsigned number = 0;
    std::string found;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line.find(text) == std::string::npos) continue;
        if (!found.empty()) return "more than one line holds " + text;
        found = file + ":" + std::to_string(number) + ":";
    }
    return found.empty() ? "no line holds " + text : found;
}

// The symbol table qualifies a name and gives its parameters; the debug
// information gives the bare name.
inline bool names(const std::string& signature, const std::string& qualified,
                  const std::string& bare) {
    return signature == bare || signature.starts_with(qualified + "(");
}

}  // namespace pemu::engine::test_fatal
