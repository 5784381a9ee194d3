/*
 * Helpers that turn a folder or a file into a vector of strings, for whole comparisons in tests.
 */
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::telemetry::test_support {

// The names of the files in a folder, sorted.
inline std::vector<std::string> file_names(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, so only a sorted list can be compared. A folder that cannot
    // be opened gives an empty one.
    std::sort(names.begin(), names.end());
    return names;
}

inline std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> lines;
    const std::string text = test::file_bytes(path);
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        // Text after the last line feed is left out: "a\nb" gives only a. Empty lines are kept.
        if (end == std::string::npos) break;
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace pemu::telemetry::test_support
