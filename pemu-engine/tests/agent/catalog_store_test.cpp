// The agent settings store: opening agents.json (missing, default, too
// new, unsafe), preferences by host, the five-minute cache, and the checks
// of a user's program path against real files.

#include "pemu/engine/agent/catalog_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "pemu/test/environment.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::agent {
namespace {

namespace fs = std::filesystem;

platform::Result<AgentCatalogStore> open_text(const fs::path& file, std::string_view text,
                                              mode_t mode = 0600) {
    test::write_file(file, text);
    ::chmod(file.c_str(), mode);
    return AgentCatalogStore::open(file.string());
}

TEST(AgentCatalogStore, OpeningTable) {
    const test::TempDir dir("pemu-agents");
    const fs::path file = dir.path() / "agents.json";

    auto missing = AgentCatalogStore::open(file.string());
    ASSERT_TRUE(missing) << missing.error().message;
    EXPECT_EQ(missing->version(), 0u);
    EXPECT_EQ(missing->preference(std::nullopt, "codex"), AgentPreference{});

    auto defaulted = open_text(file, "{}");
    ASSERT_TRUE(defaulted) << defaulted.error().message;
    EXPECT_EQ(defaulted->version(), 1u);

    auto stored = open_text(file, R"({"version":1,"targets":{
        "local":{"codex":{"executablePath":"~/bin/codex","showInQuickCreate":false,
                          "launchArgs":["--x"]},
                 "claude-code":{"executablePath":null}},
        "box":{"codex":{"launchArgs":["--remote"]}}}})");
    ASSERT_TRUE(stored) << stored.error().message;
    const AgentPreference local = stored->preference(std::nullopt, "codex");
    EXPECT_EQ(local.executable_path, "~/bin/codex");
    EXPECT_EQ(local.show_in_quick_create, false);
    EXPECT_EQ(local.launch_args, std::vector<std::string>{"--x"});
    EXPECT_EQ(stored->preference(std::string("local"), "codex"), local);
    EXPECT_EQ(stored->preference(std::string("box"), "codex").launch_args,
              std::vector<std::string>{"--remote"});
    EXPECT_EQ(stored->preference(std::nullopt, "claude-code"), AgentPreference{});
    EXPECT_EQ(stored->preference(std::string("elsewhere"), "codex"), AgentPreference{});

    auto newer = open_text(file, R"({"version":2})");
    ASSERT_FALSE(newer);
    EXPECT_EQ(newer.error().message, "Agent configuration was written by a newer Pemu build");

    auto wrong = open_text(file, R"({"targets":[1]})");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, platform::ErrorKind::invalid_data);

    auto shared = open_text(file, "{}", 0644);
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().message, "file ownership or permissions are unsafe");

    const fs::path link = dir.path() / "linked.json";
    ::chmod(file.c_str(), 0600);
    fs::create_symlink(file, link);
    EXPECT_FALSE(AgentCatalogStore::open(link.string()));
}

TEST(AgentCatalogStore, CacheLastsFiveMinutesPerHost) {
    AgentCatalogStore store = AgentCatalogStore::empty("agents.json");
    const auto start = AgentCatalogStore::Clock::now();
    proto::AgentReadinessResult result;
    result.agents.push_back(proto::AgentReadinessItem{});
    result.agents.back().kind = "codex";
    store.cache(std::nullopt, result, start);
    EXPECT_EQ(store.cached(std::string("local"), start + std::chrono::seconds(300)), result);
    EXPECT_FALSE(store.cached(std::nullopt,
                              start + std::chrono::seconds(300) + std::chrono::nanoseconds(1)));
    EXPECT_FALSE(store.cached(std::string("box"), start));
    store.invalidate(std::string("local"));
    EXPECT_FALSE(store.cached(std::nullopt, start));
}

TEST(AgentCatalogStore, UserPathTable) {
    const std::string not_normalized =
        "executable path must be normalized and absolute or home-relative";
    struct Case {
        std::string path;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"/usr/local/bin/codex", ""},
        {"/usr//local/bin/codex", ""},
        {"~", ""},
        {"~/bin/codex", ""},
        {"/usr/bin/", ""},
        {"bin/codex", not_normalized},
        {"~user/bin", not_normalized},
        {"/usr/local/../bin/codex", not_normalized},
        {"/usr/./bin", not_normalized},
        {"~/..", not_normalized},
        {"", "executable path must be non-empty, NUL-free, and at most 4096 bytes"},
        {std::string("/a\0b", 4),
         "executable path must be non-empty, NUL-free, and at most 4096 bytes"},
        {"/" + std::string(4096, 'a'),
         "executable path must be non-empty, NUL-free, and at most 4096 bytes"},
    };
    for (const Case& c : cases) {
        const auto checked = validate_user_path(c.path);
        EXPECT_EQ(checked ? std::string() : checked.error().message, c.error) << c.path;
    }
}

TEST(AgentCatalogStore, ExecutablesAndResolution) {
    const test::TempDir dir("pemu-agents-exec");
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    const fs::path program = bin / "pemu-test-agent";
    test::write_file(program, "#!/bin/sh\n");
    fs::permissions(program, fs::perms::owner_all);
    const fs::path plain = bin / "plain";
    test::write_file(plain, "text");
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);

    const test::EnvVar home("HOME", dir.path().string());
    EXPECT_EQ(validate_executable(program.string()).value_or("?"), program.string());
    EXPECT_EQ(validate_executable("~/bin/pemu-test-agent").value_or("?"), program.string());
    for (const fs::path& refused : {plain, bin, bin / "missing"}) {
        const auto checked = validate_executable(refused.string());
        ASSERT_FALSE(checked) << refused;
        EXPECT_EQ(checked.error().message, "path is not an executable regular file");
    }
    {
        const test::EnvVar no_home("HOME", std::nullopt);
        const auto checked = validate_executable("~/bin/pemu-test-agent");
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message, "HOME is not set");
    }

    const test::EnvVar path("PATH", bin.string() + ":/usr/bin:/bin");
    const ExecutableResolution found = resolve_local("pemu-test-agent", plain.string());
    EXPECT_EQ(found.detected_path, program.string());
    EXPECT_FALSE(found.configured_path);
    EXPECT_EQ(found.configured_error, "path is not an executable regular file");
    const ExecutableResolution chosen =
        resolve_local("pemu-missing-agent", "~/bin/pemu-test-agent");
    EXPECT_FALSE(chosen.detected_path);
    EXPECT_EQ(chosen.configured_path, program.string());
    EXPECT_FALSE(chosen.configured_error);
}

}  // namespace
}  // namespace pemu::engine::agent
