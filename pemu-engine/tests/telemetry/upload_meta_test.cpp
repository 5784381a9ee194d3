// The build description each upload batch carries, and how an upload
// outcome becomes the answer of `telemetry.upload_now`.

#include "pemu/engine/telemetry/upload_meta.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::telemetry {
namespace {

namespace fs = std::filesystem;

TEST(UploadMeta, OutsideABundleItIsTheDevBuildOnLinux) {
    const pemu::test::TempDir dir("pemu-upload-meta");
    std::ofstream(dir.path() / "os-release") << "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n";
    // Nothing is created at the program path, only the os-release file beside it, so the answer
    // comes from the path and the folders above it.
    const auto meta = upload_meta((dir.path() / "bin" / "pemutald-svc").string(), (dir.path() / "os-release").string());
    EXPECT_EQ(meta.app_version, "0.11.4");
    EXPECT_EQ(meta.channel, "dev");
    EXPECT_EQ(meta.build, build_id());
    // The whole string has to match, so the catalog part is exactly 64 lowercase hex digits; the
    // dots and the plus are escaped to stand for themselves.
    EXPECT_TRUE(std::regex_match(meta.build, std::regex(R"(pemu-engine-0\.1\.0\+catalog\.[0-9a-f]{64})")));
    EXPECT_EQ(meta.os, "linux");
    EXPECT_EQ(meta.os_version, "12");
    EXPECT_EQ(meta.arch, "x86_64");
    // An os-release file that can't be read leaves the version empty instead of failing the
    // description.
    EXPECT_EQ(upload_meta("/x/y", (dir.path() / "missing").string()).os_version, "");
}

TEST(UploadMeta, TheNearestBundleNamesItsVersion) {
    const pemu::test::TempDir dir("pemu-upload-meta");
    const fs::path contents = dir.path() / "Pemutal.app" / "Contents";
    fs::create_directories(contents / "Resources" / "bin");
    const std::string exe = (contents / "Resources" / "bin" / "pemutald-svc").string();
    // The stream is a temporary, so the file is flushed and closed before app_version reads it.
    std::ofstream(contents / "Info.plist")
        << "<plist><dict>\n  <key>CFBundleShortVersionString</key>\n  <string>2.3.1</string>\n</dict></plist>";
    const auto found = app_version(exe);
    EXPECT_EQ(found.version, "2.3.1");
    EXPECT_EQ(found.channel, "stable");
    // A bundle whose list lacks the version key counts as no bundle for the channel: back to dev.
    std::ofstream(contents / "Info.plist", std::ios::trunc) << "<plist><dict></dict></plist>";
    EXPECT_EQ(app_version(exe).channel, "dev");
}

TEST(UploadMeta, TheOsVersionIsVersionIdOfOsRelease) {
    struct Case {
        std::string text;
        std::string version;
    };
    // The value may be double-quoted, single-quoted or bare, with or without a line feed at the
    // end. VERSION alone is another key and gives nothing, and 80 digits are cut to 64.
    const Case cases[] = {
        {"VERSION_ID=\"12\"\n", "12"},
        {"ID=x\nVERSION_ID=22.04", "22.04"},
        {"VERSION_ID='3'\n", "3"},
        {"VERSION=\"12 (bookworm)\"\n", ""},
        {"VERSION_ID=" + std::string(80, '7') + "\n", std::string(64, '7')},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(os_version_from(c.text), c.version) << c.text;
}

}  // namespace
}  // namespace pemu::engine::telemetry
