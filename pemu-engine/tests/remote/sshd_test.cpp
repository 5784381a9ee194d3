// The remote host client against a real OpenSSH server on loopback.

#include "sshd.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "pemu/engine/remote/manager.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"
#include "support.hpp"

namespace pemu::engine::remote {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Tests of installing, reusing, running and failing over ssh, all sharing a single server that
// lives for the whole suite. A test builds a manager whose commands go through the logging
// wrapper, then checks the result against the log and against the remote home, which is read
// directly because it lies on this machine. The log and the home carry over from one test to the
// next, so log counts are compared with a count taken earlier in the same test.
// InstallsOnceThenReusesTheVerifiedCopy expects its first call to upload, so it has to run before
// ProbeProgramEnsuresAndClassifies, which leaves the same build on the host.
class RealSshd : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        why_.clear();
        auto started = testing::Sshd::start(&why_);
        // Sshd cannot be move-assigned, so the started server is moved into a new heap object.
        // When the start fails, sshd_ stays null and why_ keeps the reason for SetUp to report.
        if (started) sshd_ = std::make_unique<testing::Sshd>(std::move(*started));
    }
    // Ends the server with the suite instead of leaving it to the destruction of statics at
    // program exit.
    static void TearDownTestSuite() { sshd_.reset(); }
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, which is why the helpers
        // below use sshd_ without a check.
        if (!sshd_) FAIL() << "sshd cannot be started here: " << why_;
    }

    static proto::HostEntry host() {
        proto::HostEntry h;
        h.id = "h1";
        // The alias resolves through the configuration that the wrapper adds, so the entry needs
        // no port, key or user of its own.
        h.ssh = testing::Sshd::alias;
        return h;
    }
    static RemoteManager manager(ArtifactCatalog catalog) {
        // Running the wrapper instead of plain ssh is what puts the manager's commands into the
        // log that uploads() and run_count() read.
        auto made = RemoteManager::make(ProcessExecutor(sshd_->ssh_wrapper(), std::nullopt), std::move(catalog),
                                        sshd_->control_dir());
        EXPECT_TRUE(made) << made.error().message;
        return std::move(*made);
    }
    static ArtifactCatalog native_catalog() {
        auto catalog = ArtifactCatalog::from_native_helper(testing::helper_build());
        EXPECT_TRUE(catalog) << catalog.error().message;
        return std::move(*catalog);
    }
    static std::string version_dir(const std::string& build_id) {
        // Repeats the folder layout the manager uses on the host, with protocol major 1 written
        // in; it has to follow a change of either. For "failing-build" it gives
        // <home>/.cache/pemu/bin/protocol-1/failing-build.
        return sshd_->remote_home() + "/.cache/pemu/bin/protocol-1/" + build_id;
    }
    static std::size_t uploads() {
        std::size_t n = 0;
        for (const auto& run : sshd_->runs()) {
            // An upload is recognised by this text in its logged command. If the upload command
            // stops containing it, or another command starts to, the counts in these tests go
            // wrong.
            if (run.find("umask 077") != std::string::npos) ++n;
        }
        return n;
    }
    static std::vector<std::string> leftovers(const std::string& dir) {
        std::vector<std::string> names;
        std::error_code ignored;
        // With the error code, a folder that does not exist gives an empty list instead of an
        // exception. An empty result therefore does not prove that anything was uploaded; a caller
        // has to check that separately.
        for (const auto& entry : fs::directory_iterator(dir, ignored)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(".tmp-")) names.push_back(name);
        }
        return names;
    }
    // Three generated builds beside a manifest; the x86-64 one is a copy of
    // `x86_source`, each listed with its true length and digest.
    static ArtifactCatalog manifest_catalog(const pemu::test::TempDir& dir, const std::string& build_id,
                                            const std::string& x86_source) {
        // The JSON is joined by hand without escaping, so build ids and target names must not
        // contain quotes or backslashes.
        std::string body = "{\"protocolMajor\": 1, \"buildId\": \"" + build_id + "\", \"artifacts\": [";
        bool first = true;
        for (RemoteTarget t : all_targets) {
            const std::string leaf(target_name(t));
            if (t == RemoteTarget::x86_64_linux_musl) {
                fs::copy_file(x86_source, dir / leaf);
            } else {
                // The target name is part of the content, so these stand-alone files differ from
                // one another in digest.
                pemu::test::write_file(dir / leaf, "other build " + leaf);
            }
            // Size and digest are read back from the file just written, so the file has to be
            // complete before this line. The path is the bare file name, next to manifest.json in
            // the same folder.
            body += std::string(first ? "" : ",") + "{\"target\": \"" + leaf + "\", \"path\": \"" + leaf +
                    "\", \"length\": " + std::to_string(fs::file_size(dir / leaf)) + ", \"sha256\": \"" +
                    sha256_file(dir / leaf).value_or("") + "\"}";
            first = false;
        }
        pemu::test::write_file(dir / "manifest.json", body + "]}");
        auto catalog = ArtifactCatalog::from_manifest(dir / "manifest.json");
        EXPECT_TRUE(catalog) << catalog.error().message;
        return std::move(*catalog);
    }

    static inline std::unique_ptr<testing::Sshd> sshd_;
    static inline std::string why_;
};

TEST_F(RealSshd, InstallsOnceThenReusesTheVerifiedCopy) {
    // Asked in the single tests and not in SetUp, because the others send generated builds or
    // plain commands and can run without an uploadable helper.
    PEMU_REQUIRE_UPLOADABLE_HELPER();
    const std::size_t uploads_before = uploads();
    const RemoteManager first = manager(native_catalog());
    std::string label;
    auto installed = first.ensure_helper(host(), &label);
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(label, "bootstrap");
    EXPECT_EQ(installed->protocol.major, 1);
    EXPECT_EQ(installed->target, RemoteTarget::x86_64_linux_musl);
    EXPECT_EQ(uploads(), uploads_before + 1);
    const std::string dir = version_dir(installed->build_id);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the check
    // demands exactly 0700 with none of them set.
    EXPECT_EQ(pemu::test::mode_of(dir) & 07777, 0700u);
    EXPECT_EQ(pemu::test::mode_of(dir + "/pemu-remote") & 07777, 0700u);
    EXPECT_EQ(sha256_file(dir + "/pemu-remote"), sha256_file(testing::helper_build()));
    EXPECT_TRUE(leftovers(dir).empty());

    // Later calls of the same manager: one ssh command each.
    for (int i = 0; i < 2; ++i) {
        const std::size_t before = sshd_->run_count();
        auto again = first.ensure_helper(host(), &label);
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(label, "cached");
        EXPECT_EQ(sshd_->run_count(), before + 1);
        EXPECT_EQ(*again, *installed);
    }

    // A new manager (a restarted daemon) finds the copy and uploads nothing.
    const RemoteManager second = manager(native_catalog());
    auto found = second.ensure_helper(host(), &label);
    ASSERT_TRUE(found) << found.error().message;
    // The label tells that this manager had nothing cached, not that it uploaded: here it is
    // "bootstrap" again while the upload count stays the same.
    EXPECT_EQ(label, "bootstrap");
    EXPECT_EQ(uploads(), uploads_before + 1);

    // A reinstall uploads even over an intact copy.
    auto reinstalled = second.reinstall_helper(host());
    ASSERT_TRUE(reinstalled) << reinstalled.error().message;
    EXPECT_EQ(uploads(), uploads_before + 2);
    EXPECT_TRUE(leftovers(dir).empty());

    auto existing = second.existing_helper(host(), installed->build_id, 1);
    ASSERT_TRUE(existing) << existing.error().message;
    EXPECT_EQ(existing->protocol, installed->protocol);
    // The same intact build is refused once another protocol major is asked for, so a matching
    // build id alone is not enough.
    auto wrong_major = second.existing_helper(host(), installed->build_id, 2);
    ASSERT_FALSE(wrong_major);
    EXPECT_EQ(wrong_major.error().message, "existing remote Helper identity or protocol does not match");
}

TEST_F(RealSshd, AFailedStepCleansUpItsUpload) {
    const pemu::test::TempDir dir("pemu-fake-build");
    const std::string fake = dir / "fake";
    // A script that runs on the host but fails there, so the upload itself succeeds and the step
    // after it breaks. Its exit status 3 and its stderr line, newline included, reappear in the
    // expected message.
    pemu::test::write_file(fake, "#!/bin/sh\necho 'not a Helper' >&2\nexit 3\n");
    const std::size_t uploads_before = uploads();
    const RemoteManager m = manager(manifest_catalog(dir, "failing-build", fake));
    auto installed = m.ensure_helper(host());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, "temporary Helper verification failed with exit status: 3: not a Helper\n");
    EXPECT_EQ(uploads(), uploads_before + 1);
    const auto runs = sshd_->runs();
    ASSERT_FALSE(runs.empty());
    // The last logged command is the removal, so it ran after the failed verification. Together
    // with the upload counted above, this gives the empty leftovers list its meaning.
    EXPECT_NE(runs.back().find("rm -f"), std::string::npos) << runs.back();
    EXPECT_TRUE(leftovers(version_dir("failing-build")).empty());
    // A failed install must not be remembered as the host's current helper.
    EXPECT_FALSE(m.current_helper(host()));
}

TEST_F(RealSshd, ABuildOverSixtyFourMebibytesIsRefusedBeforeUpload) {
    const pemu::test::TempDir dir("pemu-big-build");
    const std::string big = dir / "big";
    pemu::test::write_file(big, "");
    // Grows the empty file to one byte past the limit without writing its content. The manifest
    // lists this true size, so the refusal comes from the limit and not from a length mismatch.
    fs::resize_file(big, packaged_helper_limit + 1);
    const std::size_t uploads_before = uploads();
    const RemoteManager m = manager(manifest_catalog(dir, "big-build", big));
    auto installed = m.ensure_helper(host());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind, platform::ErrorKind::invalid_data);
    EXPECT_EQ(installed.error().message, "packaged Helper exceeds 64 MiB");
    EXPECT_EQ(uploads(), uploads_before);
    // Not even the build's folder exists, so the refusal came before the install wrote there.
    EXPECT_FALSE(fs::exists(version_dir("big-build")));
}

TEST_F(RealSshd, ARunPastItsLimitTimesOut) {
    const RemoteManager m = manager(native_catalog());
    const auto t = m.transport(host());
    // The sleep has to outlast the 3 second limit clearly, while the limit leaves time to connect.
    auto ran = m.run_ssh(t.channel("echo started; sleep 10"), "", 3s, 1024);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind, platform::ErrorKind::timed_out);
    EXPECT_EQ(ran.error().message, "SSH command timed out");
    // The next command still reaches the host, with its own home.
    auto next = m.run_ssh(t.channel("echo \"$HOME\""), "", 60s, 1024);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->out, sshd_->remote_home() + "\n");
}

TEST_F(RealSshd, RealFailuresGetTheirClass) {
    const pemu::test::TempDir dir("pemu-ssh-failures");
    const std::string port = std::to_string(sshd_->port());
    const std::string target = sshd_->user() + "@127.0.0.1";
    const std::string wrong_key = dir / "wrong";
    ASSERT_EQ(pemu::test::run_shell("ssh-keygen -q -t ed25519 -N '' -f " + testing::sh_quote(wrong_key)).status, 0);
    const std::string empty_hosts = dir / "empty_hosts";
    pemu::test::write_file(empty_hosts, "");
    const std::string changed_hosts = dir / "changed_hosts";
    // A known_hosts line for a port other than 22 has the form "[address]:port key". It lists the
    // wrong key's public half for this server, so the key the server really shows counts as
    // changed; the empty file makes it unknown instead.
    pemu::test::write_file(changed_hosts, "[127.0.0.1]:" + port + " " + pemu::test::file_bytes(wrong_key + ".pub"));
    const std::string known = sshd_->known_hosts();
    struct Case {
        std::vector<std::string> args;
        SshFailureClass expected;
    };
    // Each case should fail for one reason. "-F /dev/null" shuts out configuration files and
    // BatchMode stops prompts that would hang the test. The wrong-key case uses the real known
    // hosts, so the host check passes and login is what fails, and IdentitiesOnly keeps an agent's
    // keys from being offered. Names under .invalid are reserved and do not resolve. The unknown
    // option Foo stops ssh before it connects.
    const std::vector<Case> cases{
        {{"-F", "/dev/null", "-o", "BatchMode=yes", "-p", "1", "127.0.0.1", "true"}, SshFailureClass::refused},
        {{"-F", "/dev/null", "-o", "BatchMode=yes", "x.invalid", "true"}, SshFailureClass::unresolved_host},
        {{"-F", "/dev/null", "-o", "BatchMode=yes", "-o", "UserKnownHostsFile=" + known, "-o", "IdentitiesOnly=yes",
          "-i", wrong_key, "-p", port, target, "true"},
         SshFailureClass::auth_failed},
        {{"-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o",
          "UserKnownHostsFile=" + empty_hosts, "-p", port, target, "true"},
         SshFailureClass::host_key},
        {{"-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o",
          "UserKnownHostsFile=" + changed_hosts, "-p", port, target, "true"},
         SshFailureClass::host_key_changed},
        {{"-o", "Foo=bar", "127.0.0.1", "true"}, SshFailureClass::config},
    };
    const ProcessExecutor ssh(testing::system_ssh(), std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(class_name(c.expected)));
        auto ran = ssh.run(CommandSpec{"ssh", c.args}, "", 60s, 1024);
        ASSERT_TRUE(ran) << ran.error().message;
        // ssh exits with 255 for its own errors and otherwise passes on the remote status, which
        // for `true` would be 0.
        EXPECT_TRUE(ran->exited_with(255)) << ran->err;
        auto checked = require_success(*ran, "remote platform probe");
        ASSERT_FALSE(checked);
        ASSERT_TRUE(checked.error().ssh) << checked.error().message;
        EXPECT_EQ(checked.error().ssh->failure_class, c.expected) << ran->err;
        EXPECT_EQ(checked.error().kind, class_error_kind(c.expected));
        // Just the start is compared, because what follows may carry ssh's own wording.
        EXPECT_TRUE(checked.error().message.starts_with("remote platform probe failed: " +
                                                        std::string(class_user_text(c.expected))))
            << checked.error().message;
    }
}

TEST_F(RealSshd, ProbeProgramEnsuresAndClassifies) {
    PEMU_REQUIRE_UPLOADABLE_HELPER();
    // A prefix of assignments for a single shell command. The wrapper's folder comes first on
    // PATH, so the `ssh` the probe program finds is the logged one.
    const std::string env = "PATH=" + testing::sh_quote(sshd_->bin_dir()) + ":\"$PATH\" PEMU_REMOTE_HELPER_PATH=" +
                            testing::sh_quote(testing::helper_build()) + " ";
    const auto ensure = pemu::test::run_shell(env + testing::sh_quote(testing::client_probe()) + " ensure " +
                                              testing::Sshd::alias + " h1 --times 2 --control " +
                                              testing::sh_quote(sshd_->control_dir()));
    ASSERT_EQ(ensure.status, 0) << ensure.out;
    // Without a newline, find gives npos and adding 1 wraps to 0, so the check below sees the
    // first line again and fails on "bootstrap" instead of throwing.
    const auto second_line = ensure.out.find('\n') + 1;
    EXPECT_TRUE(ensure.out.starts_with("bootstrap build=")) << ensure.out;
    EXPECT_TRUE(ensure.out.substr(second_line).starts_with("cached build=")) << ensure.out;
    // The cached call ran one command after the install's last one, the
    // installed copy's probe, as the install's final check did.
    const auto runs = sshd_->runs();
    ASSERT_GE(runs.size(), 2u);
    EXPECT_NE(runs[runs.size() - 1].find("probe --format=json"), std::string::npos);
    EXPECT_NE(runs[runs.size() - 2].find("probe --format=json"), std::string::npos);

    const std::string probe = testing::sh_quote(testing::client_probe());
    const std::string control = " --control " + testing::sh_quote(sshd_->control_dir());
    // The single quotes keep $1 from the local shell. On the host it is empty, giving "hi " and a
    // newline, and cat then copies the input "in", which has no newline.
    const auto ran = pemu::test::run_shell(env + probe + " run " + testing::Sshd::alias +
                                           " 'echo \"hi $1\"; cat' --limit 60 --input in" + control);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, "status 0\nhi \nin");
    const auto late = pemu::test::run_shell(env + probe + " run " + testing::Sshd::alias + " 'sleep 10' --limit 1" +
                                            control + " 2>&1");
    EXPECT_EQ(late.status, 1);
    EXPECT_EQ(late.out, "SSH command timed out\n");

    // Run without the prefix, so ssh comes from the ordinary PATH. Its stderr is piped into the
    // classifier, and the first line of the output names the class.
    const auto refused =
        pemu::test::run_shell("ssh -F /dev/null -o BatchMode=yes -p 1 127.0.0.1 true 2>&1 | " + probe + " classify");
    EXPECT_TRUE(refused.out.starts_with("ssh_refused\nThe host refused the SSH connection.")) << refused.out;
    EXPECT_NE(refused.out.find("(ssh: ssh: connect to host 127.0.0.1 port 1: Connection refused)"), std::string::npos)
        << refused.out;
    const auto unresolved = pemu::test::run_shell("ssh -F /dev/null x.invalid true 2>&1 | " + probe + " classify");
    EXPECT_TRUE(unresolved.out.starts_with("ssh_unresolved_host\n")) << unresolved.out;
}

// What a test gives the host: a copy in the remote home is the account's to
// run; a path of the build tree is refused by name, and under root (where
// the account is another one) the host does not see the tree at all, as in
// a clone inside a private folder, wherever this clone lies.
TEST_F(RealSshd, TheHostRunsWhatIsInstalledThereAndNeverMeetsTheTrees) {
    const std::string built = pemu::test::binary_dir() + "/pemu-engine/probe/fake-agent";
    const auto refused = sshd_->unreachable(built, X_OK);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(
        refused->starts_with(built + " lies in the build tree (" + pemu::test::binary_dir() + ")"))
        << *refused;

    const auto installed = sshd_->install_program(built, "reach-check");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(sshd_->unreachable(*installed, X_OK), std::nullopt);
    // Commands added to this prefix pass two shells, the local one and the host's, so a path is
    // quoted once for the host and the whole command once more for the local shell.
    const std::string on_host = sshd_->ssh_wrapper() + " " + testing::Sshd::alias + " ";
    EXPECT_EQ(pemu::test::run_shell(on_host +
                                    testing::sh_quote("test -x " + testing::sh_quote(*installed)))
                  .status,
              0);
    // Without root the account is the test's own user, who may enter its own private folders, so
    // nothing below would be blocked.
    if (::geteuid() != 0) return;

    // The account is asked itself, and the folder in the way is named.
    const pemu::test::TempDir private_dir("pemu-reach");
    // The file itself is readable by everyone, which leaves the 0700 folder above it as the sole
    // obstacle.
    pemu::test::write_file(private_dir / "file", "x", 0644);
    const auto blocked = sshd_->unreachable(private_dir / "file", R_OK);
    ASSERT_TRUE(blocked);
    EXPECT_TRUE(blocked->find("cannot enter " + private_dir.path().string() +
                              " (mode 0700, owner 0)") != std::string::npos)
        << *blocked;
    if (sshd_->hides_trees()) {
        for (const std::string& tree : {pemu::test::binary_dir(), pemu::test::source_dir()}) {
            // A failed connection would also give a nonzero status, but the `test -x` above
            // already succeeded through the same prefix.
            EXPECT_NE(
                pemu::test::run_shell(on_host + testing::sh_quote("ls " + testing::sh_quote(tree)))
                    .status,
                0)
                << tree;
        }
    }
}

}  // namespace
}  // namespace pemu::engine::remote
