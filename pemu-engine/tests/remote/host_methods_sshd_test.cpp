// The host methods through the real daemon over its socket: this machine's
// folders, and a real OpenSSH server on loopback with the real remote agent
// for the host side.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/daemon_fixture.hpp"
#include "pemu/proto/hosts/host_methods.hpp"
#include "pemu/test/command.hpp"
#include "sshd_suite.hpp"
#include "support.hpp"

namespace pemu::engine::control::test {
namespace {


std::string error_message(const json::Value& answer) {
    return member(answer, "err") ? text_of(member(*member(answer, "err"), "message")) : json::to_text(answer);
}

class HostMethods : public remote::testing::WithSshd<DaemonTest> {
  protected:
    HostMethods() : WithSshd("pemu-host-methods") {}
    void configure(pemu::test::DaemonRun::Options& options) override {
        DaemonTest::configure(options);
        if (sshd_) {
            // A stand-in `wsl.exe` runs the distribution's command here (this
            // machine has no WSL) and logs the distribution it was asked for.
            std::filesystem::create_directories(wsl_bin());
            pemu::test::write_file(wsl_bin() + "/wsl.exe",
                                   "#!/bin/sh\nprintf '%s\\n' \"$2\" >> '" + wsl_bin() +
                                       "/runs'\n[ \"$1\" = --distribution ] && [ \"$3\" = --exec ] || exit 2\n"
                                       "shift 3\nexec \"$@\"\n");
            std::filesystem::permissions(wsl_bin() + "/wsl.exe", std::filesystem::perms::owner_all);
            put_first_on_path(options, {sshd_->bin_dir(), wsl_bin()});
        }
        std::filesystem::create_directories(support);
        std::ofstream(support / "hosts.json")
            << R"({"hosts":[{"id":"h1","transport":{"kind":"ssh"},"ssh":")" << remote::testing::Sshd::alias
            << R"("},{"id":"far","name":"Far","transport":{"kind":"ssh"},"ssh":"unreachable.invalid"},)"
            << R"({"id":"ubuntu","transport":{"kind":"wsl","distribution":"Ubuntu"},"ssh":"ubuntu"}]})";
    }
    std::string wsl_bin() const { return root / "wsl-bin"; }
    std::size_t persistence_runs() const {
        std::size_t n = 0;
        for (const auto& r : sshd_->runs()) n += r.find(" persistence") != std::string::npos ? 1U : 0U;
        return n;
    }
};

TEST_F(HostMethods, InitializeInstallsProbesOnceAndTellsNoEnvironment) {
    const auto version = pemu::test::run_shell_split(remote::testing::helper_build() + " version");
    const auto answer = ok("host.initialize", R"({"host":"h1"})");
    const std::string text = json::to_text(answer);
    EXPECT_EQ("pemu-remote " + text_of(member(answer, "helperBuildId")) + "\n", version.out);
    EXPECT_EQ(json::to_text(*member(answer, "protocol")), R"({"major":1,"minor":23})");
    EXPECT_EQ(text_of(member(answer, "persistence")), "native-detach");
    EXPECT_EQ(std::filesystem::weakly_canonical(text_of(member(answer, "cwd"))),
              std::filesystem::weakly_canonical(sshd_->remote_home()));
    EXPECT_FALSE(text_of(member(answer, "shell")).empty());
    EXPECT_EQ(member(answer, "environment"), nullptr) << text;
    EXPECT_EQ(member(answer, "diagnostics"), nullptr) << text;

    const auto probed = persistence_runs();
    EXPECT_GT(probed, 0U);
    const auto again = ok("host.initialize", R"({"host":"h1"})");
    EXPECT_EQ(text_of(member(again, "persistence")), "native-detach");
    EXPECT_EQ(persistence_runs(), probed) << "the second call runs no persistence step";
}

TEST_F(HostMethods, ListDirectoriesOnTheHostAndHere) {
    std::filesystem::create_directories(sshd_->remote_home() + "/zz-folder");
    std::filesystem::create_directories(sshd_->remote_home() + "/aa-folder");
    const auto remote = ok("host.list_directories", R"({"host":"h1","path":"~"})");
    std::vector<std::string> names;
    for (const auto& entry : member(remote, "entries")->as_array()) names.push_back(text_of(member(entry, "name")));
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_NE(std::find(names.begin(), names.end(), "aa-folder"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "zz-folder"), names.end());

    const auto bad = call("host.list_directories", R"({"host":"h1","path":"/srv/../etc"})");
    EXPECT_NE(error_message(bad).find(
                  "directory path must be absolute or home-relative, normalized, NUL-free, and at most 4096 bytes"),
              std::string::npos)
        << json::to_text(bad);

    std::filesystem::create_directories(home / "b");
    std::filesystem::create_directories(home / "a");
    const auto here = ok("host.list_directories", "{\"path\":" + quoted(home.string()) + "}");
    ASSERT_EQ(member(here, "entries")->as_array().size(), 2U) << json::to_text(here);
    EXPECT_EQ(text_of(member(member(here, "entries")->as_array()[0], "name")), "a");
    EXPECT_EQ(member(here, "truncated")->if_bool() != nullptr && *member(here, "truncated")->if_bool(), false);
}

TEST_F(HostMethods, LookupsAndRefusals) {
    EXPECT_EQ(error_message(call("host.initialize", R"({"host":"no\"such"})")),
              R"(unknown host "no\"such"; check hosts.json)");
    EXPECT_EQ(json::to_text(ok("host.locate_repo", "{}")), "{}");
    EXPECT_EQ(error_message(call("host.locate_repo", R"({"host":"nope","originURL":"x"})")),
              R"(unknown host "nope"; check hosts.json)");
    EXPECT_EQ(error_message(call("host.locate_repo", R"({"sessionID":"no-such-session"})")), "no-such-session");
    // Nothing to push: both tools succeed without contacting the host.
    const auto nothing = record::read_value<proto::HostSyncPrefsResult>(ok("host.sync_prefs", R"({"host":"far"})"));
    ASSERT_TRUE(nothing);
    const proto::HostSyncPrefsResult expected{{{"claude", true, {}, std::nullopt}, {"codex", true, {}, std::nullopt}}};
    EXPECT_EQ(*nothing, expected);
    // With an item, the unreachable host is named in the report.
    std::filesystem::create_directories(home / ".claude");
    std::ofstream(home / ".claude/settings.json") << "{}";
    const auto far = ok("host.sync_prefs", R"({"host":"far"})");
    const auto& claude = member(far, "tools")->as_array()[0];
    EXPECT_EQ(member(claude, "ok")->if_bool() != nullptr && *member(claude, "ok")->if_bool(), false);
    EXPECT_TRUE(text_of(member(claude, "error")).starts_with("ssh to Far ")) << json::to_text(far);
}

TEST_F(HostMethods, PrefsGoToTheHostAndACheckoutIsFoundByItsOrigin) {
    std::filesystem::create_directories(home / ".claude");
    std::ofstream(home / ".claude/settings.json") << R"({"theme":"dark"})";
    const auto answer = ok("host.sync_prefs", R"({"host":"h1"})");
    const auto pushed = record::read_value<proto::HostSyncPrefsResult>(answer);
    ASSERT_TRUE(pushed) << json::to_text(answer);
    const proto::HostSyncPrefsResult expected{
        {{"claude", true, {"settings.json"}, std::nullopt}, {"codex", true, {}, std::nullopt}}};
    EXPECT_EQ(*pushed, expected) << json::to_text(answer);
    EXPECT_EQ(read_file(sshd_->remote_home() + "/.claude/settings.json"), R"({"theme":"dark"})");

    // A checkout on the host, owned by the account that reads it.
    const std::string checkout = sshd_->remote_home() + "/tool";
    std::filesystem::create_directories(checkout);
    std::filesystem::create_directories(sshd_->remote_home() + "/not-a-checkout");
    ASSERT_EQ(pemu::test::run_shell_split("git -C '" + checkout + "' init -q && git -C '" + checkout +
                                          "' remote add origin https://srv/team/tool && chown -R '" +
                                          sshd_->user() + "' '" + checkout + "'")
                  .status,
              0);
    const auto found = ok("host.locate_repo", R"({"host":"h1","originURL":"git@srv:Team/Tool.git"})");
    EXPECT_EQ(std::filesystem::weakly_canonical(text_of(member(found, "path"))),
              std::filesystem::weakly_canonical(checkout))
        << json::to_text(found);
    EXPECT_EQ(text_of(member(found, "originURL")), "git@srv:Team/Tool.git");
    const auto missing = ok("host.locate_repo", R"({"host":"h1","originURL":"https://srv/other"})");
    EXPECT_EQ(member(missing, "path"), nullptr);
}

TEST_F(HostMethods, AWslSharePathIsListedInsideItsDistribution) {
    const std::filesystem::path inside = home / "wsl-root";
    std::filesystem::create_directories(inside / "b-folder");
    std::filesystem::create_directories(inside / "a-folder");
    const std::string share = "//wsl$/ubuntu" + inside.string();
    // The listing runs inside the distribution the share path names, not
    // here: this machine lists the same folder, so the runs tell the two
    // apart.
    const auto runs = [&] {
        std::vector<std::string> seen;
        std::istringstream lines(read_file(wsl_bin() + "/runs"));
        for (std::string line; std::getline(lines, line);) seen.push_back(line);
        return seen;
    };
    for (const std::string extra : {"", R"("host":"ubuntu",)"}) {
        const std::size_t before = runs().size();
        const auto listed = ok("host.list_directories", "{" + extra + "\"path\":" + quoted(share) + "}");
        const auto& entries = member(listed, "entries")->as_array();
        ASSERT_EQ(entries.size(), 2U) << json::to_text(listed);
        EXPECT_EQ(text_of(member(entries[0], "name")), "a-folder");
        EXPECT_EQ(text_of(member(listed, "path")), inside.string()) << json::to_text(listed);
        const auto after = runs();
        EXPECT_GT(after.size(), before) << extra;
        for (const auto& name : after) EXPECT_EQ(name, "Ubuntu");
    }

    struct Case {
        std::string params;
        std::string code;
        std::string message;
    };
    const Case refused[] = {
        {R"({"host":"h1","path":"//wsl$/Ubuntu/home"})", "bad_request",
         "The path belongs to a different WSL distribution"},
        {R"({"path":"//wsl$/Debian/home"})", "not_found", "WSL distribution is not registered"},
    };
    for (const auto& c : refused) {
        const auto answer = call("host.list_directories", c.params);
        EXPECT_EQ(error_code(answer), c.code) << c.params << ": " << json::to_text(answer);
        EXPECT_EQ(error_message(answer), c.message) << c.params;
    }
}

}  // namespace
}  // namespace pemu::engine::control::test
