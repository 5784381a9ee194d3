#pragma once
// The real daemon with the suite's sshd as host "h1": the daemon's PATH and
// login shell reach the fixture's ssh wrapper, sessions are spawned there
// and waited for until their channel is up, and the Holders a test leaves on
// the host go with the test (other tests share the host's account).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/daemon_fixture.hpp"
#include "pemu/engine/control/method_table.hpp"
#include "pemu/json/json.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"
#include "sshd_suite.hpp"
#include "support.hpp"

namespace pemu::engine::remote::testing {

class RemoteDaemonTest : public WithSshd<control::test::DaemonTest> {
  protected:
    explicit RemoteDaemonTest(std::string_view stem) : WithSshd(stem) {}

    void TearDown() override {
        control::test::DaemonTest::TearDown();
        if (host_profile_written_) {
            std::error_code ignored;
            std::filesystem::remove(std::filesystem::path(sshd_->remote_home()) / ".profile", ignored);
        }
        for (const std::string& id : spawned_) {
            for (const std::string& pid : holder_pids(id)) {
                (void)pemu::test::run_shell_split("kill -KILL " + pid);
            }
            EXPECT_TRUE(pemu::test::eventually([&] { return holder_pids(id).empty(); },
                                               std::chrono::seconds(10)))
                << id;
        }
    }
    void configure(pemu::test::DaemonRun::Options& options) override {
        control::test::DaemonTest::configure(options);
        write_ssh_gate();
        put_first_on_path(options, {ssh_gate(), sshd_->bin_dir()});
        write_hosts(hosts());
    }
    // While `refusing`, every ssh the daemon runs fails as ssh fails against
    // a host whose sshd is down; the fixture's server and the connections
    // already up are left alone.
    void refuse_ssh(bool refusing) {
        const std::filesystem::path flag = ssh_gate() / "refusing";
        if (refusing) {
            std::ofstream(flag) << "";
        } else {
            std::filesystem::remove(flag);
        }
    }
    // `folder`, in the host account's home, first on that account's login
    // PATH: the folder and the login profile become the account's, and the
    // profile goes with the test.
    void put_first_on_host_path(const std::filesystem::path& folder) {
        const std::filesystem::path profile = std::filesystem::path(sshd_->remote_home()) / ".profile";
        pemu::test::write_file(profile, "PATH=" + sh_quote(folder.string()) + ":\"$PATH\"\nexport PATH\n");
        std::filesystem::permissions(profile, std::filesystem::perms(0644));
        host_profile_written_ = true;
        const auto owned = pemu::test::run_shell_split("chown -R " + sshd_->user() + " " + sh_quote(folder.string()) +
                                                       " " + sh_quote(profile.string()));
        EXPECT_EQ(owned.status, 0) << owned.err;
    }
    // The "hosts" list of hosts.json that the daemon starts with.
    virtual std::string hosts() const { return R"([{"id":"h1","ssh":")" + std::string(Sshd::alias) + R"("}])"; }
    void write_hosts(const std::string& list) {
        std::filesystem::create_directories(support);
        std::ofstream(support / "hosts.json") << R"({"hosts":)" << list << "}";
    }

    // The Holders on the host that serve session `id`: a Holder's standard
    // error is its session folder's holder.log, which names the session.
    std::vector<std::string> holder_pids(const std::string& id) const {
        const auto found = pemu::test::run_shell_split("for p in $(pgrep -u " + sshd_->user() +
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
    // The session's "remoteConnection" state as session.list shows it;
    // empty when it shows none.
    std::string connection_state(const std::string& id) {
        const auto record = listed(id);
        const json::Value* connection = record ? control::test::member(*record, "remoteConnection") : nullptr;
        return connection != nullptr ? control::test::text_of(control::test::member(*connection, "state"))
                                     : std::string();
    }
    // The host-side pid of the session's program, as process_info names it.
    std::string agent_pid(const std::string& id) {
        using control::test::member;
        const json::Value info = ask_until_free("session.process_info", control::test::with_session(id));
        const json::Value* process = member(info, "ok") ? member(*member(info, "ok"), "process") : nullptr;
        const json::Value* identity = process != nullptr ? member(*process, "identity") : nullptr;
        const json::Value* pid = identity != nullptr ? member(*identity, "pid") : nullptr;
        return pid != nullptr ? json::to_text(*pid) : std::string();
    }
    // The method's answer once the session is no longer busy with what the
    // daemon does of its own (taking it up again after a start).
    json::Value call_when_free(const std::string& method, const std::string& params) {
        json::Value answer = call(method, params);
        for (int i = 0; i < 300 && control::test::error_message(answer) == control::session_busy_refusal; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            answer = call(method, params);
        }
        return answer;
    }
    // Whether the session's binding is on disk.
    bool binding_kept(const std::string& id) {
        return std::filesystem::exists(support / "remote-bindings" / (id + ".json"));
    }
    // Whether the session's record is on disk, as a daemon started next
    // needs it.
    bool on_disk(const std::string& id) {
        return control::test::read_file((support / "state.json").string()).find(id) != std::string::npos;
    }
    // The daemon killed outright, once the records of the sessions spawned
    // so far are on disk for the next one.
    void kill_daemon_hard() {
        for (const std::string& id : spawned_) {
            EXPECT_TRUE(pemu::test::eventually([&] { return on_disk(id); }, std::chrono::seconds(30))) << id;
        }
        run->kill_hard();
    }
    // A daemon started again after the last one was killed outright.
    void start_after_hard_kill() {
        run->kill_hard();
        pemu::test::DaemonRun::Options options;
        configure(options);
        run = std::make_unique<pemu::test::DaemonRun>(daemon_binary, home, support, std::move(options));
        ASSERT_TRUE(run->wait_serving()) << run->err();
    }
    // A session spawned with `params`, once its channel is up.
    std::string spawn_remote(const std::string& params = R"({"kind":"shell","host":"h1","cwd":"~"})") {
        const json::Value record = ok("session.spawn", params);
        const std::string id = control::test::text_of(control::test::member(record, "id"));
        if (id.empty()) {
            ADD_FAILURE() << json::to_text(record);
            return id;
        }
        spawned_.push_back(id);
        EXPECT_TRUE(pemu::test::eventually([&] { return connection_state(id) == "connected"; },
                                           std::chrono::seconds(30)))
            << id;
        return id;
    }

    std::vector<std::string> spawned_;

  private:
    std::filesystem::path ssh_gate() const { return root.path() / "ssh-gate"; }
    void write_ssh_gate() {
        std::filesystem::create_directories(ssh_gate());
        const std::filesystem::path gate = ssh_gate() / "ssh";
        pemu::test::write_file(gate, "#!/bin/sh\nif [ -e " + sh_quote((ssh_gate() / "refusing").string()) +
                                         " ]; then\n  echo 'ssh: connect to host 127.0.0.1 port " +
                                         std::to_string(sshd_->port()) +
                                         ": Connection refused' >&2\n  exit 255\nfi\nexec " +
                                         sh_quote(sshd_->ssh_wrapper()) + " \"$@\"\n");
        std::filesystem::permissions(gate, std::filesystem::perms(0755));
    }
    bool host_profile_written_ = false;
};

}  // namespace pemu::engine::remote::testing
