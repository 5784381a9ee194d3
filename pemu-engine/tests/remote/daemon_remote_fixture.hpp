#pragma once
// The real daemon with the suite's sshd as host "h1": the daemon's PATH and
// login shell reach the fixture's ssh wrapper, sessions are spawned there
// and waited for until their channel is up, and the Holders a test leaves on
// the host go with the test (other tests share the host's account).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/daemon_fixture.hpp"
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
        put_first_on_path(options, {sshd_->bin_dir()});
        write_hosts(hosts());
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
};

}  // namespace pemu::engine::remote::testing
