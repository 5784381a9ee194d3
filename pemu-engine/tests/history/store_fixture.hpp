#pragma once
// Small agent stores written into a temporary home for the store readers.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace pemu::engine::history::testing {

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string codex_meta(const std::string& id, const std::string& cwd,
                              const std::string& extra = "") {
    return R"({"type":"session_meta","payload":{"id":")" + id + R"(","cwd":")" + cwd + "\"" +
           extra + "}}\n";
}

// The descriptors this process has open now.
inline std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

}  // namespace pemu::engine::history::testing
