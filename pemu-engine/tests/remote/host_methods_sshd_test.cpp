// The host methods through the real daemon over its socket: this machine's
// folders, and a real OpenSSH server on loopback with the real remote agent
// for the host side.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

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
            // The daemon takes its PATH from the login shell, which reads
            // this home's start file: the fixture's ssh comes first there.
            const std::string path = sshd_->bin_dir() + ":" + std::string(std::getenv("PATH"));
            options.env["PATH"] = path;
            std::filesystem::create_directories(home);
            for (const char* file : {".bash_profile", ".profile"}) {
                std::ofstream(home / file) << "export PATH='" << path << "'\n";
            }
        }
        std::filesystem::create_directories(support);
        std::ofstream(support / "hosts.json")
            << R"({"hosts":[{"id":"h1","transport":{"kind":"ssh"},"ssh":")" << remote::testing::Sshd::alias
            << R"("},{"id":"far","name":"Far","transport":{"kind":"ssh"},"ssh":"unreachable.invalid"}]})";
    }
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

}  // namespace
}  // namespace pemu::engine::control::test
