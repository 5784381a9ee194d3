#pragma once
// Helpers of the terminal library's tests.

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace pemu::test {

// A private temporary folder (mode 0700, a fresh name for every instance),
// removed with everything in it when it goes, so that test runs sharing a
// build tree never meet. Stands in until temp_dir.hpp's TempDir is there: to
// be replaced by pemu::test::TempDir.
class ScratchDir {
  public:
    explicit ScratchDir(std::string_view prefix = "pemu-term-test") {
        std::string name =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(name.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + name);
        }
        path_ = name;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

}  // namespace pemu::test
