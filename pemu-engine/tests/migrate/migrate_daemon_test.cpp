// session.migrate through the real daemon: a Claude Code session (the fake
// agent under the manifest's name) moves with its branch, its uncommitted
// work and its transcript to the loopback sshd host and back, and every
// refusal leaves the session where it was.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "daemon/daemon_fixture.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/environment.hpp"
#include "remote/sshd_suite.hpp"
#include "remote/support.hpp"

namespace pemu::engine::control::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using remote::testing::sh_quote;

class Migration : public remote::testing::WithSshd<DaemonTest> {
  protected:
    Migration() : WithSshd("pemu-migration") {}

    fs::path manifests = root.path() / "manifests";
    fs::path agent_log = root.path() / "agent.log";
    fs::path gitconfig = root.path() / "gitconfig";
    fs::path local_checkout = root.path() / "app";
    // On the host: origin (which both sides reach by path) and the clones
    // that its defaultCwd holds.
    std::string host_base;
    std::string origin;
    std::string host_repos;
    std::string host_checkout;
    std::string host_log;
    std::vector<std::string> spawned_;
    std::optional<pemu::test::EnvVar> git_config_;

    void SetUp() override {
        if (!sshd_) GTEST_FAIL() << "sshd cannot be started here: " << why_;
        host_base = sshd_->remote_home() + "/" + root.path().filename().string();
        origin = host_base + "/origin.git";
        host_repos = host_base + "/repos";
        host_checkout = host_repos + "/app";
        host_log = host_base + "/agent.log";
        // Git as the test's user reaches origin, which the host's account owns.
        std::ofstream(gitconfig) << "[safe]\n\tdirectory = *\n[user]\n\tname = t\n\temail = t@example.com\n";
        git_config_.emplace("GIT_CONFIG_GLOBAL", gitconfig.string());
        sh("mkdir -p " + sh_quote(host_repos) + " && git init -q --bare " + sh_quote(origin));
        sh("git clone -q " + sh_quote(origin) + " " + sh_quote(local_checkout.string()) + " 2>/dev/null");
        sh("cd " + sh_quote(local_checkout.string()) +
           " && git checkout -q -b main && echo base > a.txt && git add a.txt && git commit -q -m base && "
           "git push -q origin main 2>/dev/null");
        sh("git clone -q " + sh_quote(origin) + " " + sh_quote(host_checkout) + " 2>/dev/null");
        sh("cd " + sh_quote(local_checkout.string()) +
           " && git checkout -q -b feature && echo one > b.txt && git add b.txt && git commit -q -m one");
        // The host's account: its own git identity, and the fake agent's log.
        std::ofstream(sshd_->remote_home() + "/.gitconfig") << "[user]\n\tname = h\n\temail = h@example.com\n";
        std::ofstream(sshd_->remote_home() + "/.profile") << "export FAKE_AGENT_LOG=" << sh_quote(host_log) << "\n";
        sh("chown -R " + sh_quote(sshd_->user()) + " " + sh_quote(host_base) + " " +
           sh_quote(sshd_->remote_home() + "/.gitconfig") + " " + sh_quote(sshd_->remote_home() + "/.profile"));
        // The manifest serves both ends of a move; the host's account can
        // reach only a copy of the agent in its own home.
        const auto agent =
            sshd_->install_program(fake_agent_program, root.path().filename().string() + "/bin");
        ASSERT_TRUE(agent) << agent.error();
        write_fake_claude_manifest(manifests, *agent);
        fs::copy_file(pemu::test::binary_dir() + "/bin/manifests/shell.json", manifests / "shell.json");
        WithSshd::SetUp();
    }
    void TearDown() override {
        DaemonTest::TearDown();
        // The Holders this test left on the host; other tests share the account.
        for (const std::string& id : spawned_) {
            (void)pemu::test::run_shell_split("for p in $(pgrep -u " + sshd_->user() +
                                              " -f __holder); do readlink /proc/$p/fd/2 2>/dev/null | grep -q '/" +
                                              id + "/holder.log' && kill -KILL $p; done; true");
        }
        git_config_.reset();
    }
    void configure(pemu::test::DaemonRun::Options& options) override {
        DaemonTest::configure(options);
        // scp runs ssh by its own path: this one hands it the fixture's
        // wrapper, and the old protocol, as the fixture's server has no
        // sftp subsystem.
        const fs::path bin = root.path() / "bin";
        fs::create_directories(bin);
        std::ofstream(bin / "scp") << "#!/bin/sh\nexec /usr/bin/scp -O -S " << sh_quote(sshd_->ssh_wrapper())
                                   << " \"$@\"\n";
        fs::permissions(bin / "scp", fs::perms::owner_all);
        put_first_on_path(options, {bin, sshd_->bin_dir()});
        options.env["PEMU_MANIFESTS_DIR"] = manifests.string();
        options.env["FAKE_AGENT_LOG"] = agent_log.string();
        options.env["GIT_CONFIG_GLOBAL"] = gitconfig.string();
        fs::create_directories(support);
        std::ofstream(support / "hosts.json")
            << R"({"hosts":[{"id":"h1","ssh":")" << remote::testing::Sshd::alias << R"(","defaultCwd":)"
            << quoted(host_repos) << "}]}";
    }

    std::string sh(const std::string& line) {
        const auto ran = pemu::test::run_shell_split(line);
        EXPECT_EQ(ran.status, 0) << line << "\n" << ran.err;
        return ran.out;
    }
    std::string git(const std::string& folder, const std::string& args) {
        std::string out = sh("git -C " + sh_quote(folder) + " " + args);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    std::vector<std::string> starts(const std::string& log) {
        std::vector<std::string> found;
        std::istringstream in(read_file(log));
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("argv:") && !line.ends_with(" --version")) found.push_back(line);
        }
        return found;
    }
    json::Value spawn_claude(const fs::path& folder) {
        json::Value record = ok("session.spawn", R"({"kind":"claude-code","cwd":)" + quoted(folder.string()) + "}");
        spawned_.push_back(text_of(member(record, "id")));
        return record;
    }
    // A move is a chain of git, ssh and scp runs and the agent's start at
    // the other end, each within its own limit: on a busy machine the whole
    // takes longer than a plain request's ten seconds of patience.
    json::Value migrate(const std::string& id, const std::string& target = "") {
        return call("session.migrate", with_session(id, target.empty() ? "" : ",\"targetHost\":" + quoted(target)),
                    std::chrono::minutes(3));
    }
    std::optional<json::Value> listed(const std::string& id) {
        const json::Value list = ok("session.list", "{}");
        const json::Value* sessions = member(list, "sessions");
        if (sessions == nullptr) return std::nullopt;
        for (const json::Value& record : sessions->as_array()) {
            if (text_of(member(record, "id")) == id) return record;
        }
        return std::nullopt;
    }
};

std::string claude_line(const std::string& type, const std::string& text) {
    return "{\"type\":\"" + type + "\",\"message\":{\"content\":" + quoted(text) + "}}\n";
}

TEST_F(Migration, AClaudeSessionMovesToTheHostWithItsWorkAndConversationAndBack) {
    const json::Value spawned = spawn_claude(local_checkout);
    const std::string id = text_of(member(spawned, "id"));
    const std::string conversation = text_of(member(spawned, "agentSessionID"));
    const std::string transcript = text_of(member(spawned, "transcriptPath"));
    ASSERT_FALSE(conversation.empty()) << json::to_text(spawned);
    ASSERT_TRUE(pemu::test::eventually([&] { return starts(agent_log.string()).size() == 1; }, 60s));
    fs::create_directories(fs::path(transcript).parent_path());
    std::ofstream(transcript) << claude_line("user", "where were we") << claude_line("assistant", "at the move");
    std::ofstream(local_checkout / "wip.txt") << "not yet committed\n";
    const std::string published = git(local_checkout.string(), "rev-parse HEAD");

    const json::Value there = migrate(id, "h1");
    const json::Value* result = member(there, "ok");
    ASSERT_NE(result, nullptr) << json::to_text(there) << run->err();
    EXPECT_EQ(json::to_text(*member(*result, "transcriptMigrated")), "true") << json::to_text(there);
    EXPECT_EQ(member(*result, "warning"), nullptr) << json::to_text(there);
    const json::Value* moved = member(*result, "session");
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(text_of(member(*moved, "host")), "h1");
    EXPECT_EQ(text_of(member(*moved, "cwd")), host_checkout);
    EXPECT_EQ(text_of(member(*moved, "gitBranch")), "feature");
    EXPECT_EQ(member(*moved, "transcriptPath"), nullptr);

    // The host's checkout is on the branch with the work uncommitted; origin
    // got the branch but never the snapshot that carried the work.
    EXPECT_EQ(git(host_checkout, "rev-parse --abbrev-ref HEAD"), "feature");
    EXPECT_EQ(read_file(host_checkout + "/wip.txt"), "not yet committed\n");
    EXPECT_EQ(git(host_checkout, "status --porcelain"), "?? wip.txt");
    EXPECT_EQ(git(origin, "rev-parse refs/heads/feature"), published);
    EXPECT_TRUE(git(local_checkout.string(), "log -1 --format=%s").starts_with("WIP: handoff to h1 @"));
    // The conversation went along, into the host checkout's project folder,
    // and the agent there resumes it.
    std::string slug = host_checkout;
    for (char& c : slug) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    }
    EXPECT_EQ(read_file(sshd_->remote_home() + "/.claude/projects/" + slug + "/" + conversation + ".jsonl"),
              read_file(transcript));
    ASSERT_TRUE(pemu::test::eventually([&] { return !starts(host_log).empty(); }, 60s)) << read_file(host_log);
    EXPECT_NE(starts(host_log).front().find("--resume " + conversation), std::string::npos)
        << starts(host_log).front();

    // A fork there runs on the same host and branches the conversation.
    const json::Value fork = ok("session.fork", with_session(id));
    spawned_.push_back(text_of(member(fork, "id")));
    EXPECT_EQ(text_of(member(fork, "host")), "h1") << json::to_text(fork);
    EXPECT_EQ(text_of(member(fork, "parent")), id);
    EXPECT_EQ(text_of(member(fork, "cwd")), host_checkout);
    EXPECT_TRUE(text_of(member(fork, "title")).starts_with("Fork of ")) << json::to_text(fork);
    ASSERT_TRUE(pemu::test::eventually([&] { return starts(host_log).size() == 2; }, 60s)) << read_file(host_log);
    EXPECT_NE(starts(host_log).back().find("--resume " + conversation + " --fork-session"), std::string::npos)
        << starts(host_log).back();
    ok("session.kill", with_session(text_of(member(fork, "id"))));

    // Back to this computer: host cleared, transcript path at the copy, the
    // work and the conversation here again.
    std::ofstream(host_checkout + "/wip.txt", std::ios::app) << "and more from the host\n";
    const json::Value back = migrate(id);
    const json::Value* returned = member(back, "ok");
    ASSERT_NE(returned, nullptr) << json::to_text(back);
    EXPECT_EQ(json::to_text(*member(*returned, "transcriptMigrated")), "true") << json::to_text(back);
    const json::Value* local = member(*returned, "session");
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(member(*local, "host"), nullptr) << json::to_text(*local);
    EXPECT_EQ(text_of(member(*local, "cwd")), local_checkout.string());
    EXPECT_EQ(text_of(member(*local, "transcriptPath")), transcript);
    EXPECT_EQ(read_file(local_checkout / "wip.txt"), "not yet committed\nand more from the host\n");
    EXPECT_EQ(git(local_checkout.string(), "rev-parse HEAD"), published);
    ASSERT_TRUE(pemu::test::eventually([&] { return starts(agent_log.string()).size() == 2; }, 60s))
        << read_file(agent_log);
    EXPECT_NE(starts(agent_log.string()).back().find("--resume " + conversation), std::string::npos)
        << starts(agent_log.string()).back();
}

TEST_F(Migration, RefusalsComeInOrderAndLeaveTheSessionAlone) {
    const fs::path plain = root.path() / "plain";
    fs::create_directories(plain);
    const fs::path elsewhere = root.path() / "elsewhere";
    sh("git init -q " + sh_quote(elsewhere.string()) + " && git -C " + sh_quote(elsewhere.string()) +
       " remote add origin https://example.invalid/other.git");
    const std::string claude = text_of(member(spawn_claude(local_checkout), "id"));
    const std::string unversioned = text_of(member(spawn_claude(plain), "id"));
    const std::string unknown_origin = text_of(member(spawn_claude(elsewhere), "id"));
    const std::string shell = spawn_shell();
    struct Case {
        std::string session;
        std::string target;
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"s_00000000dead", "h1", "not_found", "s_00000000dead"},
        {shell, "h1", "bad_request", "only Claude Code sessions can move between hosts"},
        {claude, "", "bad_request", "session is already local"},
        {claude, "nowhere", "bad_request", "unknown host \"nowhere\"; check hosts.json"},
        {unversioned, "h1", "bad_request",
         "session cwd is not inside a git repository with an 'origin' remote: " + plain.string()},
        {unknown_origin, "h1", "bad_request",
         "repo not cloned on h1 \u2014 clone https://example.invalid/other.git under " + host_repos + " first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.session + " -> " + c.target);
        const json::Value answer = migrate(c.session, c.target);
        EXPECT_EQ(error_code(answer), c.code) << json::to_text(answer);
        EXPECT_EQ(error_message(answer), c.message);
    }

    // The host's checkout holds work of its own: refused after the push,
    // the session still running here with its record unchanged.
    std::ofstream(host_checkout + "/theirs.txt") << "x";
    const json::Value dirty = migrate(claude, "h1");
    EXPECT_EQ(error_code(dirty), "bad_request");
    EXPECT_EQ(error_message(dirty), "target checkout " + host_checkout +
                                        " has uncommitted changes \u2014 commit or stash them there first");
    const auto record = listed(claude);
    ASSERT_TRUE(record);
    EXPECT_EQ(member(*record, "host"), nullptr);
    EXPECT_EQ(text_of(member(*record, "cwd")), local_checkout.string());
    EXPECT_NE(text_of(member(*record, "status")), "exited");
    EXPECT_EQ(member(*record, "status")->find("exited"), nullptr) << json::to_text(*record);
}

TEST_F(Migration, AFailedReconcileLeavesTheSessionStoppedWhereItWas) {
    // The snapshot of prepare passes; the one of the changes made while the
    // session stopped is refused by the checkout's own hook.
    const std::string hooks = local_checkout.string() + "/.git/hooks";
    std::ofstream(hooks + "/pre-commit") << "#!/bin/sh\n[ -e .git/second ] && exit 1\ntouch .git/second\n";
    std::ofstream(hooks + "/post-commit") << "#!/bin/sh\necho late > late.txt\n";
    sh("chmod +x " + sh_quote(hooks + "/pre-commit") + " " + sh_quote(hooks + "/post-commit"));
    const std::string id = text_of(member(spawn_claude(local_checkout), "id"));
    std::ofstream(local_checkout / "wip.txt") << "w\n";

    const json::Value answer = migrate(id, "h1");
    EXPECT_EQ(error_code(answer), "migrate_reconcile_failed") << json::to_text(answer);
    const std::string message = error_message(answer);
    EXPECT_TRUE(message.starts_with("session " + id +
                                    " was stopped but not moved: changes made while it was moving could not be "
                                    "carried to the target (could not snapshot the changes made while the session "
                                    "was moving"))
        << message;
    EXPECT_TRUE(message.ends_with("). All work is still in " + local_checkout.string() +
                                  "; resume the session there."))
        << message;
    const auto record = listed(id);
    ASSERT_TRUE(record);
    EXPECT_EQ(member(*record, "host"), nullptr);
    EXPECT_EQ(text_of(member(*record, "cwd")), local_checkout.string());
    EXPECT_NE(member(*record, "status")->find("exited"), nullptr) << json::to_text(*record);
    EXPECT_EQ(read_file(local_checkout / "late.txt"), "late\n");
}

TEST_F(Migration, ASecondMoveMeanwhileIsRefused) {
    const std::string id = text_of(member(spawn_claude(local_checkout), "id"));
    // Both at once: whichever comes second meets the first still moving
    // (a move takes seconds of ssh round trips).
    auto one = std::async(std::launch::async, [&] { return migrate(id, "h1"); });
    auto two = std::async(std::launch::async, [&] { return migrate(id, "h1"); });
    const json::Value a = one.get();
    const json::Value b = two.get();
    const bool a_moved = member(a, "ok") != nullptr;
    const bool b_moved = member(b, "ok") != nullptr;
    EXPECT_NE(a_moved, b_moved) << json::to_text(a) << "\n" << json::to_text(b);
    const json::Value& refused = a_moved ? b : a;
    EXPECT_EQ(error_message(refused), "Another operation is already changing this session. Wait for it to finish.")
        << json::to_text(refused);
}

}  // namespace
}  // namespace pemu::engine::control::test
