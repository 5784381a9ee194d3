// What a remote session produced beside its text, read through the real
// daemon as for a local one: the diff of its checkout on the host, the
// pictures its programs placed there, and its agent's status. The host is
// the loopback sshd fixture, so what the host holds can be checked here.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <vector>

#include "daemon/daemon_fixture.hpp"
#include "pemu/proto/methods/base64_bytes.hpp"
#include "pemu/test/command.hpp"
#include "sshd_suite.hpp"
#include "support.hpp"

namespace pemu::engine::remote {
namespace {

using namespace std::chrono_literals;
using control::test::member;
using control::test::quoted;
using control::test::text_of;
using control::test::with_session;
using testing::sh_quote;

class DaemonRemoteReads : public testing::WithSshd<control::test::DaemonTest> {
  protected:
    DaemonRemoteReads() : WithSshd("pemu-remote-reads") {}
    void TearDown() override {
        DaemonTest::TearDown();
        // Other tests share the host's account: only this test's Holders go.
        for (const std::string& id : spawned_) {
            for (const std::string& pid : holder_pids(id))
                (void)pemu::test::run_shell_split("kill -KILL " + pid);
            EXPECT_TRUE(pemu::test::eventually([&] { return holder_pids(id).empty(); }, 10s));
        }
        std::error_code ignored;
        for (const auto& path : host_paths_) std::filesystem::remove_all(path, ignored);
    }
    void configure(pemu::test::DaemonRun::Options& options) override {
        DaemonTest::configure(options);
        const char* path = std::getenv("PATH");
        options.env["PATH"] = sshd_->bin_dir() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
        std::filesystem::create_directories(home);
        std::ofstream(home / ".bash_profile")
            << "export PATH=" << sh_quote(sshd_->bin_dir()) << ":\"$PATH\"\n";
        write_hosts(R"([{"id":"h1","ssh":")" + std::string(testing::Sshd::alias) + R"("}])");
    }
    void write_hosts(const std::string& hosts) {
        std::filesystem::create_directories(support);
        std::ofstream(support / "hosts.json") << R"({"hosts":)" << hosts << "}";
    }
    // A Holder's standard error is its session folder's holder.log.
    std::vector<std::string> holder_pids(const std::string& id) {
        const auto found =
            pemu::test::run_shell_split("for p in $(pgrep -u " + sshd_->user() +
                                        " -f __holder); do "
                                        "readlink /proc/$p/fd/2 2>/dev/null | grep -q '/" +
                                        id + "/holder.log' && echo $p; done");
        std::vector<std::string> pids;
        std::istringstream lines(found.out);
        for (std::string pid; std::getline(lines, pid);) {
            if (!pid.empty()) pids.push_back(pid);
        }
        return pids;
    }
    std::string connection_state(const std::string& id) {
        const auto record = listed(id);
        const json::Value* connection = record ? member(*record, "remoteConnection") : nullptr;
        return connection != nullptr ? text_of(member(*connection, "state")) : std::string();
    }
    // A session on the host once its channel is up; `spawn` holds the
    // spawn's parameters.
    std::string spawn_remote(const std::string& spawn) {
        const json::Value record = ok("session.spawn", spawn);
        const std::string id = text_of(member(record, "id"));
        if (id.empty()) {
            ADD_FAILURE() << json::to_text(record);
            return id;
        }
        spawned_.push_back(id);
        EXPECT_TRUE(
            pemu::test::eventually([&] { return connection_state(id) == "connected"; }, 30s));
        return id;
    }
    // A fresh folder in the host account's home, removed after the test.
    std::filesystem::path host_folder(const std::string& name) {
        const std::filesystem::path folder = std::filesystem::path(sshd_->remote_home()) / name;
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        host_paths_.push_back(folder);
        return folder;
    }
    void own_for_host(const std::filesystem::path& path) {
        const auto owned = pemu::test::run_shell_split("chown -R " + sshd_->user() + " " +
                                                       sh_quote(path.string()));
        ASSERT_EQ(owned.status, 0) << owned.err;
    }
    std::vector<std::string> spawned_;
    std::vector<std::filesystem::path> host_paths_;
};

// git run here on the host's folder, as this test's user; the host's
// account may own the checkout.
std::string local_git(const std::filesystem::path& repo, const std::string& args) {
    const auto ran = pemu::test::run_shell_split("cd " + sh_quote(repo.string()) +
                                                 " && LC_ALL=C git -c safe.directory='*' " + args);
    EXPECT_TRUE(ran.status == 0 || ran.status == 1) << args << ": " << ran.err;
    return ran.out;
}

std::string patch_of(const json::Value& answer) {
    auto bytes = proto::base64_bytes::deserialize(*member(answer, "patch"));
    EXPECT_TRUE(bytes) << json::to_text(answer);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The diff of a checkout on the host is the one git gives for that folder
// here: commits since the default branch, the uncommitted edit and
// deletion, and the new file as a diff from /dev/null, byte for byte.
TEST_F(DaemonRemoteReads, TheDiffOfACheckoutOnTheHostIsGitsOwn) {
    const std::filesystem::path repo = host_folder("diff-repo");
    const std::string made =
        "git init -q -b main . && printf 'one\\ntwo\\n' > kept.txt && "
        "printf 'gone\\n' > removed.txt && git add . && "
        "git -c user.name=t -c user.email=t@t commit -q -m first && "
        "git checkout -q -b feature && printf 'branch\\n' > branch.txt && git add . && "
        "git -c user.name=t -c user.email=t@t commit -q -m second && "
        "printf 'one\\nTWO \\377\\n' > kept.txt && rm removed.txt && "
        "printf 'fresh\\n' > 'new file.txt'";
    const auto built = pemu::test::run_shell_split("cd " + sh_quote(repo.string()) + " && " + made);
    ASSERT_EQ(built.status, 0) << built.err;
    own_for_host(repo);
    const std::string id = spawn_remote(R"({"kind":"shell","host":"h1","cwd":"~/diff-repo"})");
    ASSERT_FALSE(id.empty());

    const std::string fresh =
        local_git(repo, "diff --no-index --no-color --unified=3 -- /dev/null 'new file.txt'");
    ASSERT_NE(fresh.find("+fresh"), std::string::npos) << fresh;
    const std::string merge_base = local_git(repo, "merge-base main HEAD");
    struct Case {
        std::string base;
        std::string base_ref;
        std::string expected;
    };
    const Case cases[] = {
        {"", "main",
         local_git(repo, "diff --no-ext-diff --no-color --unified=3 " + merge_base.substr(0, 40) +
                             " --") +
             fresh},
        {R"(,"base":"head")", "HEAD",
         local_git(repo, "diff --no-ext-diff --no-color --unified=3 HEAD --") + fresh},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base_ref);
        const json::Value answer = ok("session.read_diff", with_session(id, c.base));
        EXPECT_EQ(text_of(member(answer, "repoRoot")), repo.string()) << json::to_text(answer);
        EXPECT_EQ(text_of(member(answer, "baseRef")), c.base_ref);
        EXPECT_EQ(json::to_text(*member(answer, "truncated")), "false");
        const std::string patch = patch_of(answer);
        EXPECT_EQ(patch, c.expected);
        for (const char* part : {"-gone", "+TWO \xff", "+fresh"})
            EXPECT_NE(patch.find(part), std::string::npos) << part;
        EXPECT_EQ(patch.find("+branch") != std::string::npos, c.base_ref == "main") << patch;
    }

    // A folder that is no checkout answers git's own complaint; a host gone
    // from hosts.json is named.
    const std::string plain = spawn_remote(R"({"kind":"shell","host":"h1","cwd":"~"})");
    const json::Value refused = call("session.read_diff", with_session(plain));
    EXPECT_EQ(member(refused, "ok"), nullptr) << json::to_text(refused);
    EXPECT_NE(control::test::error_message(refused).find("not a git repository"), std::string::npos)
        << json::to_text(refused);
    write_hosts("[]");
    const json::Value unknown = call("session.read_diff", with_session(id));
    EXPECT_EQ(control::test::error_code(unknown), "bad_request") << json::to_text(unknown);
    EXPECT_EQ(control::test::error_message(unknown), "unknown host \"h1\"; check hosts.json");
}

}  // namespace
}  // namespace pemu::engine::remote
