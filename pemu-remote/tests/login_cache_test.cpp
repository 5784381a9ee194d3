// login-environment.json: when a cached record still counts, and how the
// file is read and replaced.

#include "pemu/remote/login_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "pemu/test/temp_dir.hpp"

namespace pemu::remote {
namespace {

class Cache : public ::testing::Test {
  protected:
    LoginCache record(std::uint64_t at) const {
        LoginCache r;
        r.shell = "/bin/bash";
        r.home = home_.path().string();
        r.captured_at = at;
        r.startup_files = startup_stamps(home_.path().string());
        r.environment = {{"HOME", "/h"}, {"CODEX_HOME", "/h/.codex"}};
        return r;
    }
    std::string path() const { return home_ / "login-environment.json"; }
    test::TempDir home_{"pemu-login-cache"};
};

TEST_F(Cache, FreshForAnHourWhileNothingAShellReadsChanged) {
    const auto r = record(10'000);
    const auto stamps = startup_stamps(home_.path().string());
    ASSERT_EQ(stamps.size(), 27U);
    const std::string h = home_.path().string();
    EXPECT_TRUE(r.is_fresh("/bin/bash", h, 10'000 + 3599, stamps));
    EXPECT_FALSE(r.is_fresh("/bin/bash", h, 10'000 + 3600, stamps));
    EXPECT_FALSE(r.is_fresh("/bin/bash", h, 9'999, stamps));  // the clock went back
    EXPECT_TRUE(r.is_fresh("/bin//bash", h + "/./", 10'001, stamps));
    EXPECT_FALSE(r.is_fresh("/bin/zsh", h, 10'001, stamps));
    auto wrong = r;
    wrong.version = 2;
    EXPECT_FALSE(wrong.is_fresh("/bin/bash", h, 10'001, stamps));

    // Creating a startup file, or editing one, makes the record stale.
    test::write_file(home_ / ".bashrc", "export A=1\n");
    const auto created = startup_stamps(h);
    EXPECT_FALSE(r.is_fresh("/bin/bash", h, 10'001, created));
    auto after = record(10'000);
    test::write_file(home_ / ".bashrc", "export A=22\n");
    EXPECT_FALSE(after.is_fresh("/bin/bash", h, 10'001, startup_stamps(h)));
}

TEST_F(Cache, WrittenPrivatelyAndReadOnlyWhenItIsAPlainBoundedFile) {
    const auto r = record(5);
    r.write(path());
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    const auto back = LoginCache::read(path());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
    EXPECT_EQ(test::file_bytes(path()).find('\n'), std::string::npos);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_.path()), {}), 1);  // no temporary left

    // A link to a valid cache is ignored, and the rewrite refuses it.
    const std::string real = home_ / "real.json";
    std::filesystem::rename(path(), real);
    ASSERT_EQ(::symlink(real.c_str(), path().c_str()), 0);
    EXPECT_FALSE(LoginCache::read(path()));
    r.write(path());
    EXPECT_TRUE(std::filesystem::is_symlink(path()));
    std::filesystem::remove(path());

    test::write_file(path(), std::string(login_cache_limit + 1, ' '));
    EXPECT_FALSE(LoginCache::read(path()));
    test::write_file(path(), R"({"version":1,"shell":"/bin/sh","home":"/h","captured_at":1,"startup_files":[]})");
    EXPECT_FALSE(LoginCache::read(path())) << "a missing environment key";
    test::write_file(path(), R"({"version":1,"shell":"/bin/sh","home":"/h","captured_at":1,"startup_files":[)"
                             R"({"path":"/p"},{"path":"/q","stamp":[1,2,3,4,5]}],"environment":[],"extra":0})");
    const auto lenient = LoginCache::read(path());
    ASSERT_TRUE(lenient);
    EXPECT_FALSE(lenient->startup_files[0].stamp);
    EXPECT_EQ(lenient->startup_files[1].stamp, (std::array<std::int64_t, 5>{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace pemu::remote
