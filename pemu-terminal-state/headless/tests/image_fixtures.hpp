/*
 * Runs a Python script before a suite's first test to fill a temporary directory, then gives tests
 * the path, raw bytes or base64 text of a file in it by name. These helpers go through the shared
 * directory pointer, so they work only between suite set-up and tear-down. The encoder is also
 * usable alone, for bytes a test builds itself.
 */
#pragma once
// Small PNG, GIF and JPEG files that data/write_images.py writes once per
// test suite, with a random blob and its base64 forms.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <pemu/test/paths.hpp>
#include <pemu/test/temp_dir.hpp>
#include <string>
#include <string_view>

namespace pemu::term {

class ImageFixtures : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new pemu::test::TempDir("inline-images");
        const std::string cmd = "python3 '" + pemu::test::source_dir() +
                                "/pemu-terminal-state/headless/tests/data/write_images.py' '" +
                                dir_->path().string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::filesystem::path path(const char* name) { return dir_->path() / name; }
    static std::string bytes(const char* name) { return pemu::test::file_bytes(path(name)); }
    // The file in standard base64, padded, on one line.
    static std::string base64(const char* name) { return base64_of(bytes(name)); }
    // A plain char may be signed. Without this cast a byte such as 0xFF would widen to all ones
    // and overwrite its neighbours in the 24-bit group.
    static unsigned byte(char c) { return static_cast<unsigned char>(c); }
    static std::string base64_of(std::string_view data) {
        static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        std::size_t i = 0;
        // Three bytes become four 6-bit digits, highest first: "ABC" is 0x414243, giving 16, 20, 9
        // and 3, or "QUJD".
        for (; i + 3 <= data.size(); i += 3) {
            const unsigned v = (byte(data[i]) << 16) | (byte(data[i + 1]) << 8) | byte(data[i + 2]);
            for (int k = 18; k >= 0; k -= 6) out += abc[(v >> k) & 63];
        }
        // One or two bytes are left over. A single "D" is 0x440000, giving digits 17 and 0 and
        // then two pads, "RA==". Two bytes give three digits and one pad.
        if (i < data.size()) {
            unsigned v = byte(data[i]) << 16;
            if (i + 1 < data.size()) v |= byte(data[i + 1]) << 8;
            out += abc[(v >> 18) & 63];
            out += abc[(v >> 12) & 63];
            out += i + 1 < data.size() ? abc[(v >> 6) & 63] : '=';
            out += '=';
        }
        return out;
    }
    // Being inline, this is one variable for all test files that include the header. Set-up
    // creates the directory and tear-down deletes it.
    static inline pemu::test::TempDir* dir_ = nullptr;
};

}  // namespace pemu::term
