/*
 * Checks how a process name, and for some names the npm package behind its pid, becomes the id of
 * a known program. The table passes a lookup that counts its calls, so it fixes both the answer
 * and whether the process was looked at. Real node children then take the place of that lookup,
 * and are read only once they have exec'd. The last test covers which names count as interpreters.
 */
#include "pemu/engine/recognition/recognize.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pemu/pty/foreground.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::recognition {
namespace {

TEST(Recognize, Table) {
    int asked = 0;
    std::optional<std::string> package;
    // Reads `package` when called, so each row sets its own answer before recognize runs.
    const PackageLookup lookup = [&](pid_t) {
        ++asked;
        return package;
    };
    struct Case {
        std::string name;
        std::optional<pid_t> pid;
        std::optional<std::string> package;
        std::optional<std::string_view> expected;
        int asks;
    };
    // Names that are clear by themselves must not cost a lookup. Short or shared ones such as "cb"
    // need the package to confirm them, and without a pid they stay unrecognized.
    const std::vector<Case> cases = {
        {"aider-chat", 1, std::nullopt, "aider", 0},
        {"kimi-code", 1, std::nullopt, "kimi", 0},
        {"muse-bin-1.2.3", 1, std::nullopt, "muse", 0},
        {"muse-bin-", 1, std::nullopt, std::nullopt, 0},
        {"qoder", 1, "@qoder-ai/qodercli", "qoder", 1},
        {"qoder", std::nullopt, "@qoder-ai/qodercli", std::nullopt, 0},
        {"cb", 1, "codebuff", "codebuff", 1},
        {"cb", 1, "other", std::nullopt, 1},
        {"cmd", std::nullopt, "command-code", std::nullopt, 0},
        {"cmdc", 1, "command-code", "command-code", 1},
        {"cmd", 1, std::nullopt, std::nullopt, 1},  // a failed lookup is asked once
        {"warp-cli", 1, std::nullopt, "warp", 0},
        {"claude", 1, std::nullopt, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        asked = 0;
        package = c.package;
        EXPECT_EQ(recognize(c.name, c.pid, lookup), c.expected) << c.name;
        EXPECT_EQ(asked, c.asks) << c.name;
    }
}

// A node process whose script lies in the given package folder.
class NodeScript {
public:
    NodeScript(const std::string& root, const std::string& package) {
        const std::string folder = root + "/node_modules/" + package + "/bin";
        std::filesystem::create_directories(folder);
        script_ = folder + "/cli.js";
        pemu::test::write_file(script_, "setInterval(() => {}, 1000);\n");
        pid_ = ::fork();
        // The child leaves by _exit if node cannot be started, so it does not run on as a second
        // copy of the tests.
        if (pid_ == 0) {
            ::execlp("node", "node", script_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~NodeScript() {
        // A failed fork leaves -1, and kill(-1) would signal every process it may reach. Waiting
        // after the kill leaves no zombie.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    const std::string& script() const { return script_; }

private:
    std::string script_;
    pid_t pid_ = -1;
};

TEST(Recognize, RealNodeProcessByItsPackage) {
    pemu::test::TempDir dir;
    NodeScript qoder(dir / "a", "@qoder-ai/qodercli");
    NodeScript other(dir / "b", "left-pad");
    ASSERT_GT(qoder.pid(), 0);
    const platform::ProcFs procfs;
    // A child has exec'd node once its argument block names the script.
    auto running = [&](const NodeScript& s) {
        auto args = pty::foreground::leading_arguments(s.pid(), procfs);
        return args && args->argv1 == s.script();
    };
    ASSERT_TRUE(pemu::test::eventually([&] { return running(qoder) && running(other); }));
    EXPECT_EQ(pty::foreground::npm_package(qoder.pid(), procfs).value(), "@qoder-ai/qodercli");
    EXPECT_EQ(recognize("qoder", qoder.pid()), "qoder");
    EXPECT_EQ(pty::foreground::npm_package(other.pid(), procfs).value(), "left-pad");
    EXPECT_EQ(recognize("cb", other.pid()), std::nullopt);
    // The test's own process is no node script: the lookup succeeds and finds no package, which is
    // not an error.
    EXPECT_EQ(pty::foreground::npm_package(::getpid(), procfs).value(), std::nullopt);
}

TEST(Recognize, InterpreterNames) {
    // A version of digits and dots may follow, as in "python3.12", but a letter after it, as in
    // "python3a", rules the name out.
    for (const char* n : {"node", "python3.12", "python", "sh", "nodejs"}) EXPECT_TRUE(pty::foreground::interpreted(n)) << n;
    for (const char* n : {"python3a", "nodes", "claude", ""}) EXPECT_FALSE(pty::foreground::interpreted(n)) << n;
}

}  // namespace
}  // namespace pemu::engine::recognition
