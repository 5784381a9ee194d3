// `executables` through the real program and the account's real login
// shell: the search path comes from the login environment, candidates must
// be executable regular files, and configured paths are judged one by one.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "pemu/proto/remote_pty/host_requests.hpp"
#include "pemu/record/record.hpp"
#include "pemu/test/temp_dir.hpp"
#include "remote_program.hpp"

namespace pemu::remote::testing {
namespace {

class Executables : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string profile =
            "export PATH=\"$HOME/a::$HOME/b:/usr/bin:/bin\"\n";
        for (const char* name : {".profile", ".bash_profile", ".zprofile"}) {
            test::write_file(home_ / name, profile);
        }
        std::filesystem::create_directories(home_ / "a/dir-tool");
        std::filesystem::create_directories(home_ / "b");
        test::write_file(home_ / "a/tool", "not executable");
        test::write_file(home_ / "b/tool", "#!/bin/sh\n");
        ::chmod((home_ / "b/tool").c_str(), 0755);
        std::filesystem::create_directories(home_ / "b/dir-tool");
        ::symlink((home_ / "b/tool").c_str(), (home_ / "b/linked").c_str());
    }
    ProgramRun run(const std::string& request) {
        ProgramSpec spec;
        spec.args = {"executables"};
        spec.input = request;
        spec.env = std::map<std::string, std::string>{{"HOME", home_.path().string()},
                                                      {"PATH", "/usr/bin:/bin"}};
        return run_program(spec);
    }
    test::TempDir home_{"pemu-exec-home"};
};

TEST_F(Executables, FindsProgramsOnTheLoginPathAndJudgesConfiguredPaths) {
    const auto result = run(R"({"queries":[
        {"id":"t","binary":"tool"},
        {"id":"l","binary":"linked"},
        {"id":"d","binary":"dir-tool"},
        {"id":"rel","binary":"./tool"},
        {"id":"home","binary":"~/b/tool"},
        {"id":"c1","binary":"none","configuredPath":"tools/agent"},
        {"id":"c2","binary":"none","configuredPath":"/etc/passwd"},
        {"id":"c3","binary":"none","configuredPath":"~/b/tool"},
        {"id":"t","binary":"tool"}],"cwd":"~","timeout_millis":5000})");
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(result.out.find('\n'), result.out.size() - 1);
    EXPECT_TRUE(result.out.starts_with(R"({"environment":{"shell":)")) << result.out;
    auto parsed = record::read_bytes<proto::ExecutableDiscoveryResult>(result.out);
    ASSERT_TRUE(parsed) << result.out;
    const std::string h = home_.path().string();
    using Item = proto::ExecutableDiscoveryItem;
    const std::vector<Item> expected{
        {"t", h + "/b/tool", std::nullopt, std::nullopt},
        {"l", h + "/b/linked", std::nullopt, std::nullopt},
        {"d", std::nullopt, std::nullopt, std::nullopt},
        {"rel", std::nullopt, std::nullopt, std::nullopt},
        {"home", h + "/b/tool", std::nullopt, std::nullopt},
        {"c1", std::nullopt, std::nullopt, "executable path must be absolute or home-relative"},
        {"c2", std::nullopt, std::nullopt, "path is not an executable regular file"},
        {"c3", std::nullopt, h + "/b/tool", std::nullopt},
        {"t", h + "/b/tool", std::nullopt, std::nullopt},
    };
    EXPECT_EQ(parsed->items, expected);
    EXPECT_EQ(parsed->environment.cwd, h);
    // Absent fields are left out, not written as null.
    EXPECT_EQ(result.out.find("null"), std::string::npos);
}

TEST_F(Executables, RequestsBeyondTheLimitsAreRefusedBeforeAnyShellRuns) {
    std::string many = R"({"queries":[)";
    for (int i = 0; i < 129; ++i) many += std::string(i ? "," : "") + R"({"id":"q","binary":"b"})";
    many += "]}";
    const std::string one = R"({"id":"q","binary":"b"})";
    struct Case {
        std::string request;
        std::string message;
    };
    const Case cases[] = {
        {R"({"queries":[]})", "invalid launch request: executable discovery requires 1..=128 queries"},
        {many, "invalid launch request: executable discovery requires 1..=128 queries"},
        {R"({"queries":[)" + one + R"(],"timeout_millis":99})",
         "invalid launch request: executable discovery timeout must be between 100 and 10000 ms"},
        {R"({"queries":[)" + one + R"(],"timeout_millis":10001})",
         "invalid launch request: executable discovery timeout must be between 100 and 10000 ms"},
        {R"({"queries":[)" + one + R"(],"cwd":"a/b"})",
         "invalid launch request: environment cwd must be absolute or home-relative, normalized "
         "and NUL-free"},
        {R"({"queries":[{"id":"a b","binary":"b"}]})", "invalid agent id \"a b\""},
        {R"({"queries":[{"id":"a/b","binary":"b"}]})", "invalid agent id \"a/b\""},
        {R"({"queries":[{"id":"q","binary":""}]})",
         "invalid launch request: agent binary must be non-empty, NUL-free, and at most 512 bytes"},
        {R"({"queries":[{"id":"q","binary":"b","configuredPath":""}]})",
         "invalid launch request: configured executable path must be NUL-free and at most 4096 "
         "bytes"},
    };
    for (const auto& c : cases) {
        const auto refused = run(c.request);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, "pemu-remote: " + c.message + "\n") << c.request.substr(0, 60);
    }
}

}  // namespace
}  // namespace pemu::remote::testing
