// The host helpers on this machine: quoting, URL keys, bounded runs whose
// children die at the limit, origins and checkouts of real git folders, and
// a preference push with nothing to push.

#include "pemu/engine/agent/hosts.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::hosts {
namespace {

// A shell expands a tilde only when it is unquoted, so "~/a b" becomes ~/'a b', with the slash
// outside as well. "~user" is quoted whole and stays a literal name, and an empty path still
// yields '' so that the argument does not vanish.
TEST(HostQuoting, TheTildeStaysOutsideTheQuotes) {
    const std::pair<std::string, std::string> cases[] = {
        {"~", "~"}, {"~/", "~/''"}, {"~/a b", "~/'a b'"}, {"/tmp/it's", "'/tmp/it'\\''s'"}, {"", "''"},
        {"~user", "'~user'"}};
    for (const auto& [path, quoted] : cases) EXPECT_EQ(shell_quote_path(path), quoted) << path;
}

TEST(GitUrlKey, EveryFormOfOneRepositoryGivesOneKey) {
    // The key drops scheme, user, port, trailing slash, a .git ending in either case and outer
    // spaces, then lowercases the rest, letters beyond ASCII included. In the second row the slash
    // has to go before .git can be seen as the ending. "dir/a:b" keeps its colon because a slash
    // comes before it, so dir/a is not taken for a host.
    const std::pair<std::string, std::string> cases[] = {
        {"git@srv:Team/Tool.git", "srv/team/tool"},
        {"https://user@SRV/Team/Tool.git/", "srv/team/tool"},
        {"ssh://git@srv:22/team/tool", "srv/team/tool"},
        {"  https://srv/team/tool  ", "srv/team/tool"},
        {"file:///srv/git/Tool.GIT", "/srv/git/tool"},
        {"dir/a:b", "dir/a:b"},
        {"", ""},
        {"   ", ""},
        {"HTTP://Srv/ÄÖ/Tool", "srv/äö/tool"},
    };
    for (const auto& [url, key] : cases) EXPECT_EQ(normalize_git_url(url), key) << url;
}

TEST(HostRun, CapturesBothStreamsAndKillsWhatOutlivesItsLimit) {
    // A non-zero exit is still a result: the run has a value, and only success and code tell that
    // the command failed.
    const auto ran = run_shell(nullptr, "printf out; printf err >&2; exit 3", std::chrono::seconds(5));
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->stdout_text, "out");
    EXPECT_EQ(ran->stderr_text, "err");
    EXPECT_EQ(ran->code, 3);
    EXPECT_FALSE(ran->success);

    // A million bytes is far more than a pipe usually holds, so the output has to be drained while
    // the child runs. Waiting for the exit first would block both sides until the limit.
    const auto big = run_argv("/bin/sh", {"-c", "head -c 1000000 /dev/zero | tr '\\0' x"}, std::chrono::seconds(10));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->stdout_text.size(), 1000000U);
    EXPECT_TRUE(big->success);

    const test::TempDir dir{"pemu-hosts"};
    const auto marker = dir / "child.pid";
    const auto started = std::chrono::steady_clock::now();
    // The shell writes the background child's pid before it sleeps itself, so both processes are
    // alive when the 300 ms limit strikes.
    const auto silent = run_shell(nullptr, "sleep 100 & echo $! > '" + marker + "'; sleep 100",
                                  std::chrono::milliseconds(300));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(silent);
    // The 250 ms on top allow for killing and collecting the child; a run that waited for either
    // sleep would take 100 seconds.
    EXPECT_LT(took, std::chrono::milliseconds(300 + 250));
    const auto background = std::stoi(test::file_bytes(marker));
    // The whole group went, the background child with it.
    EXPECT_TRUE(test::eventually([&] { return ::kill(background, 0) != 0; }));

    EXPECT_FALSE(run_argv("/no/such/program", {}, std::chrono::seconds(1)));
}

TEST(HostRepositories, OriginsAndCheckoutsOfRealGitFolders) {
    const test::TempDir dir{"pemu-hosts"};
    const auto make_repo = [&](const std::string& name, const std::string& url) {
        const std::string path = dir / name;
        std::filesystem::create_directories(path);
        // ASSERT leaves only this lambda, so after a failed git call the test goes on and the
        // lookups below fail as well.
        ASSERT_EQ(test::run_shell_split("git -C '" + path + "' init -q && git -C '" + path +
                                        "' remote add origin '" + url + "'")
                      .status,
                  0);
    };
    make_repo("one", "https://srv/team/tool");
    make_repo("two", "git@srv:Other/Thing.git");
    std::filesystem::create_directories(dir / "plain");
    EXPECT_EQ(origin_of_cwd(dir / "one", nullptr), "https://srv/team/tool");
    EXPECT_FALSE(origin_of_cwd(dir / "plain", nullptr));
    EXPECT_FALSE(origin_of_cwd(dir / "missing", nullptr));

    // The folders that cannot match come first, so locate has to pass over them instead of giving
    // up at the first one without an origin.
    const std::vector<std::string> roots{dir / "missing", dir / "plain", dir / "two", dir / "one"};
    // The match is made on normalized keys: this address and the origin of "one" both become
    // srv/team/tool. The result is the root as it was passed in.
    EXPECT_EQ(locate("git@srv:Team/Tool.git", nullptr, roots), dir / "one");
    EXPECT_EQ(locate("https://SRV/other/thing/", nullptr, roots), dir / "two");
    EXPECT_FALSE(locate("https://srv/none", nullptr, roots));
    EXPECT_FALSE(locate("https://srv/team/tool", nullptr, {}));
}

TEST(HostPrefs, NothingToPushRunsNothingOnTheHost) {
    const test::TempDir home{"pemu-hosts-home"};
    proto::HostEntry host;
    host.id = "h1";
    host.ssh = "unreachable.invalid";  // never contacted
    const auto reports = sync_prefs(host, home.path().string());
    // The vector is compared in order, so claude is expected before codex, each successful with
    // nothing listed. The empty temporary home is what leaves nothing to push.
    const std::vector<PrefsSyncToolReport> expected{{"claude", true, {}, std::nullopt},
                                                    {"codex", true, {}, std::nullopt}};
    EXPECT_EQ(reports, expected);
}

}  // namespace
}  // namespace pemu::engine::hosts
