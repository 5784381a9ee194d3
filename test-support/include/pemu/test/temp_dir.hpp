#pragma once

// The one private temporary folder of every library's tests, and the
// whole-file helpers that go with it. Each test gets its own folder, so two
// runs sharing a build tree (or tests running in parallel) never meet.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace pemu::test {

// A fresh folder "<stem>-XXXXXX" under the temporary folder, removed with
// everything in it when the object goes (its owner bits restored first, for
// tests that take them away).
class TempDir {
  public:
    explicit TempDir(std::string_view stem = "pemu-test") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
        // Without a folder every later step of the test would act elsewhere.
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The path of an entry inside, as text: "<path>/<leaf>".
    std::string operator/(std::string_view leaf) const {
        return path_.string() + "/" + std::string(leaf);
    }

  private:
    std::filesystem::path path_;
};

// Sets the process's umask for one scope and puts the old one back, for
// tests that check modes "whatever the umask".
class Umask {
  public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

  private:
    mode_t old_;
};

// The file's bytes; empty when it cannot be read.
inline std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Creates or truncates the file with exactly these bytes and mode.
inline void write_file(const std::filesystem::path& path, std::string_view bytes,
                       mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), mode);
}

// The permission bits of the entry itself (a link is not followed); 0 when
// it does not exist.
inline mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace pemu::test
