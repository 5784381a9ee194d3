// Which agent programs get the HTTP endpoint: version texts as programs
// print them, the cache of real probes of small fixture programs, and the
// minimum versions for Claude Code and Codex.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pemu/engine/mcp_http/cli_version.hpp"
#include "pemu/engine/mcp_http/endpoint.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/environment.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::mcp_http {
namespace {

namespace fs = std::filesystem;
using cli_version::CliVersions;
using cli_version::Version;
using namespace std::chrono_literals;

// Follows a version from printed text to a decision. Version::parse reads it from the text,
// CliVersions runs a program and caches the result under the program's resolved path, and
// http_allowed compares that result with the agent's minimum. A first lookup returns nothing and
// leaves a probe running, so the tests poll until the entry turns from Pending to Known. An entry
// carries the identity of the file it was made from, so a changed file is probed again. The
// programs are small shell scripts made by write_program.
TEST(CliVersionParse, ReadsTheFirstTokenThatIsAVersion) {
    struct Case {
        std::string text;
        std::optional<Version> version;
    };
    const std::vector<Case> cases{
        {"2.1.289 (Claude Code)", Version{2, 1, 289, true}},
        {"codex-cli 0.160.0", Version{0, 160, 0, true}},
        {"v1.2.3-beta.1", Version{1, 2, 3, false}},
        {"10.20.30+build.5", Version{10, 20, 30, true}},
        {"vv2.0.0", Version{2, 0, 0, true}},
        {"tool 1.2 then 4.5.6", Version{4, 5, 6, true}},
        {"1.2", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1..3", std::nullopt},
        {"1.2.x", std::nullopt},
        {"1.2.18446744073709551616", std::nullopt},
        {"1.2.18446744073709551615", Version{1, 2, 18446744073709551615ULL, true}},
        {"", std::nullopt},
        {"-1.2.3", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(Version::parse(c.text), c.version) << c.text;
}

TEST(CliVersionParse, APreReleaseOrdersBelowItsRelease) {
    const Version v123{1, 2, 3, true};
    // The parentheses around the braces are needed: without them the preprocessor would split the
    // macro's arguments at the commas.
    EXPECT_LT(v123, (Version{1, 2, 4, true}));
    EXPECT_GT(v123, *Version::parse("1.2.3-rc1"));
    EXPECT_GE(*Version::parse("2.1.289"), claude_http_minimum);
    // With the line above this pins the minimum to the release 2.1.289: the release meets it and
    // its own pre-release does not.
    EXPECT_LT(*Version::parse("2.1.289-beta"), claude_http_minimum);
}

// A program that answers "--version" with `output` and `status`, after
// `pause` seconds.
void write_program(const fs::path& path, const std::string& output, int status = 0,
                   int pause = 0) {
    std::string script = "#!/bin/sh\n";
    if (pause > 0) script += "sleep " + std::to_string(pause) + "\n";
    // printf '%s' prints the text as it is and adds no newline. The text stands in single quotes
    // in the script, so it must not contain one itself.
    script += "printf '%s' '" + output + "'\nexit " + std::to_string(status) + "\n";
    // Through a new file, so a running probe of the old one is not disturbed.
    const fs::path temporary = path.string() + ".new";
    test::write_file(temporary, script, 0755);
    // The rename swaps the name in one step, so path never names a half-written script or one that
    // is not yet executable.
    fs::rename(temporary, path);
}

// Waits up to 60 seconds for a finished entry that belongs to the file as it is now, then reads
// the version through get.
std::optional<Version> settled(CliVersions& versions, const std::string& program) {
    std::optional<Version> found;
    pemu::test::eventually(
        [&] {
            const auto identity = cli_version::identify(program);
            if (!identity) return false;
            const auto entry = versions.entry(identity->path);
            if (!entry || !std::holds_alternative<cli_version::Known>(*entry)) return false;
            // After a rewrite the cache can still hold the Known entry of the earlier file.
            // Accepting it would end the wait before the new probe is done.
            if (!(std::get<cli_version::Known>(*entry).identity == *identity)) return false;
            found = versions.get(program);
            return true;
        },
        60s);
    return found;
}

TEST(CliVersions, AFirstLookupStartsAProbeAndLaterOnesAnswerFromTheCache) {
    const test::TempDir dir{"pemu-cli-version"};
    const fs::path program = dir.path() / "agent";
    write_program(program, "2.1.289\nsecond line 9.9.9\n");
    const auto versions = CliVersions::create();
    EXPECT_EQ(versions->get(program), std::nullopt);
    EXPECT_EQ(settled(*versions, program), (Version{2, 1, 289, true}));

    // A link and its target are one entry.
    const fs::path link = dir.path() / "link";
    fs::create_symlink(program, link);
    // The answer is there at once. Had the link an entry of its own, this first lookup would
    // return nothing.
    EXPECT_EQ(versions->get(link), (Version{2, 1, 289, true}));

    // A new file (another size) is probed again.
    write_program(program, "2.1.290-beta\n");
    // The new output has 13 characters against 26 before, so the script's size differs. The old
    // 2.1.289 must not be served while the new probe runs.
    EXPECT_EQ(versions->get(program), std::nullopt);
    EXPECT_EQ(settled(*versions, program), (Version{2, 1, 290, false}));
}

TEST(CliVersions, FailedProbesGiveNoVersionAndAreKept) {
    const test::TempDir dir{"pemu-cli-version"};
    const auto versions = CliVersions::create();
    struct Case {
        std::string what;
        std::string output;
        int status;
    };
    // Each case spoils one thing: a good version is refused after a failing exit status, only the
    // first line is read, and the byte \xff spoils the output even though a version stands before
    // it.
    const std::vector<Case> cases{
        {"exit status 1", "2.1.289\n", 1},
        {"version only on the second line", "Claude Code\n2.1.289\n", 0},
        {"no output", "", 0},
        {"not UTF-8", "2.1.289 \xff\n", 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A name of its own gives each case a path with no earlier entry.
        const fs::path program = dir.path() / ("agent" + std::to_string(n++));
        write_program(program, c.output, c.status);
        const auto identity = cli_version::identify(program);
        ASSERT_TRUE(identity);
        // record has its entry in place when it returns, so nothing needs polling here, unlike
        // after get.
        EXPECT_EQ(versions->record(identity->path, *identity), std::nullopt);
        const auto entry = versions->entry(identity->path);
        ASSERT_TRUE(entry && std::holds_alternative<cli_version::Known>(*entry));
        // Known without a version: no second probe until the file changes.
        EXPECT_EQ(versions->get(program), std::nullopt);
        // A second probe would show as Pending here.
        EXPECT_TRUE(std::holds_alternative<cli_version::Known>(*versions->entry(identity->path)));
    }
    // Neither a missing path nor a folder has an identity.
    EXPECT_FALSE(cli_version::identify(dir / "missing"));
    EXPECT_FALSE(cli_version::identify(dir.path()));
}

TEST(CliVersions, AProgramThatNeverAnswersIsKilledAtTheLimit) {
    const test::TempDir dir{"pemu-cli-version"};
    const fs::path program = dir.path() / "agent";
    // The script sleeps 600 seconds, ten times the 60 that settled waits, so the probe can finish
    // in time only by being cut off.
    write_program(program, "2.1.289\n", 0, 600);
    const auto versions = CliVersions::create();
    EXPECT_EQ(versions->get(program), std::nullopt);
    // While the probe runs no second one starts.
    const auto identity = cli_version::identify(program);
    ASSERT_TRUE(identity);
    EXPECT_TRUE(std::holds_alternative<cli_version::Pending>(*versions->entry(identity->path)));
    EXPECT_EQ(versions->get(program), std::nullopt);
    EXPECT_EQ(settled(*versions, program), std::nullopt);
}

// Agent descriptors whose programs sit in a folder on PATH.
class HttpAllowed : public ::testing::Test {
  protected:
    test::TempDir dir{"pemu-http-allowed"};
    // The folder comes first on PATH, so the scripts are found by bare name, and the old value
    // stays behind it for other programs. PATH must already be set. dir has to be declared before
    // this member, which reads it.
    test::EnvVar path{"PATH", dir.path().string() + ":" + std::string(std::getenv("PATH"))};

    static agent::AgentDescriptor descriptor(std::optional<std::string> binary, bool claude,
                                             bool codex) {
        agent::AgentDescriptor d;
        d.binary = std::move(binary);
        d.injection.claude_mcp = claude;
        d.injection.codex_mcp = codex;
        return d;
    }
};

TEST_F(HttpAllowed, NeedsAKnownVersionAtLeastTheAgentsMinimum) {
    struct Case {
        std::string output;
        bool claude;
        bool codex;
        bool allowed;
    };
    // 0.160.0 passes and 0.159.9 fails, which brackets the Codex minimum. The 1.0.0 case tells the
    // two minimums apart: it is above 0.160.0 but below 2.1.289. With neither flag even 9.9.9 is
    // refused.
    const std::vector<Case> cases{
        {"2.1.289 (Claude Code)", true, false, true},
        {"2.1.290", true, false, true},
        {"2.1.289+build", true, false, true},
        {"2.1.289-beta", true, false, false},
        {"2.1.288", true, false, false},
        {"codex-cli 0.160.0", false, true, true},
        {"codex-cli 0.159.9", false, true, false},
        // Claude's minimum wins when both are asked for.
        {"1.0.0", true, true, false},
        {"9.9.9", false, false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const std::string name = "pemu-test-agent-" + std::to_string(n++);
        write_program(dir.path() / name, c.output + "\n");
        // A fresh cache for each case, so the first http_allowed below meets an unknown program
        // and has to refuse it.
        const auto versions = CliVersions::create();
        const auto d = descriptor(name, c.claude, c.codex);
        // Not known yet the first time.
        EXPECT_FALSE(http_allowed(d, *versions));
        // With neither flag the answer is no whatever the version, so there is no entry to wait
        // for.
        if (c.claude || c.codex) {
            EXPECT_TRUE(pemu::test::eventually(
                [&] { return versions->entry(cli_version::identify(dir / name)->path).has_value() &&
                             std::holds_alternative<cli_version::Known>(
                                 *versions->entry(cli_version::identify(dir / name)->path)); },
                60s));
        }
        // The same call as before the wait, now answered from the finished entry.
        EXPECT_EQ(http_allowed(d, *versions), c.allowed);
    }
    const auto versions = CliVersions::create();
    // An agent without a program, or with one that is not on PATH, is refused and raises no error.
    EXPECT_FALSE(http_allowed(descriptor(std::nullopt, true, false), *versions));
    EXPECT_FALSE(http_allowed(descriptor("pemu-no-such-agent-program", true, false), *versions));
}

TEST_F(HttpAllowed, TheWarmUpProbesOnlyAgentsThatCouldUseTheEndpoint) {
    write_program(dir.path() / "pemu-warm-claude", "2.1.289\n");
    write_program(dir.path() / "pemu-warm-plain", "2.1.289\n");
    const auto versions = CliVersions::create();
    // The program that does not exist must not keep the agent after it from being probed.
    warm_versions({descriptor("pemu-warm-plain", false, false), descriptor("pemu-no-such-program", true, false),
                   descriptor("pemu-warm-claude", true, false)},
                  versions);
    EXPECT_TRUE(pemu::test::eventually(
        [&] { return versions->entry(cli_version::identify(dir / "pemu-warm-claude")->path).has_value(); },
        60s));
    EXPECT_TRUE(http_allowed(descriptor("pemu-warm-claude", true, false), *versions));
    // The plain program exists and prints a good version, so an empty entry shows that it was
    // passed over for lack of either flag.
    EXPECT_FALSE(versions->entry(cli_version::identify(dir / "pemu-warm-plain")->path).has_value());
}

}  // namespace
}  // namespace pemu::engine::mcp_http
