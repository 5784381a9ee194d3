/*
 * Pins the commands that SshTransport builds and what some of their remote texts do when run. The
 * first tests compare program and arguments word for word: options, "--", the host, then one
 * string of shell text wrapped by posix_shell_command. The last ones run such texts under the
 * local /bin/sh with HOME set to a temporary folder and read the exit status: 0 for done, 73 when
 * the guard on .cache refuses, 74 when the upload's name is already taken.
 */
#include "pemu/engine/remote/ssh.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pemu/proto/hosts/hosts.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/temp_dir.hpp"
#include "pemu/proto/remote_pty/shared_values.hpp"
#include "support.hpp"

namespace pemu::engine::remote {
namespace {

using Args = std::vector<std::string>;

// Five options, ten arguments, expected in this order right after the control options. With an
// interval of 20 seconds and a count of 3, ssh gives up on a silent server after about a minute.
const Args keepalives{"-o", "ConnectTimeout=10",     "-o", "ConnectionAttempts=1", "-o",
                      "ServerAliveInterval=20", "-o", "ServerAliveCountMax=3", "-o", "TCPKeepAlive=yes"};

// Makes the transport that most tests share. batch_mode is set after construction, so the flag has
// to take effect when a command is built and not when the transport is made.
SshTransport transport(bool batch = false) {
    SshTransport t("me@box", "/tmp/ctl/abc", std::nullopt);
    t.batch_mode = batch;
    return t;
}

Args concat(std::initializer_list<Args> parts) {
    Args all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(SshTransport, ChannelArgumentsInOrder) {
    const std::string text = "echo hi";
    const Args head{"-T", "-o", "ControlMaster=auto", "-o", "ControlPersist=60", "-o", "ControlPath=/tmp/ctl/abc"};
    const Args tail{"--", "me@box", "exec /bin/sh -c 'echo hi'"};
    const auto plain = transport().channel(text);
    EXPECT_EQ(plain.program, "ssh");
    EXPECT_EQ(plain.args, concat({head, keepalives, tail}));
    // 7 arguments of head, 10 of keepalives and 3 of tail make 20; batch mode puts 4 more before
    // the "--", which makes 24.
    EXPECT_EQ(plain.args.size(), 20u);
    const auto batch = transport(true).channel(text);
    EXPECT_EQ(batch.args, concat({head, keepalives, {"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes"}, tail}));
    EXPECT_EQ(batch.args.size(), 24u);
}

// ControlMaster=no together with ControlPath=none keeps ssh away from a shared connection, so this
// verb gets one of its own. Keepalives and batch options stay as they are for a channel.
TEST(SshTransport, PersistenceRunsOnAFreshConnection) {
    auto spec = transport(true).helper_command("b1", HelperVerb::persistence);
    ASSERT_TRUE(spec);
    const Args head{"-T", "-o", "ControlMaster=no", "-o", "ControlPersist=no", "-o", "ControlPath=none"};
    const Args batch{"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes"};
    EXPECT_EQ(spec->args,
              concat({head, keepalives, batch,
                      {"--", "me@box", posix_shell_command(helper_command_text("b1", HelperVerb::persistence))}}));
    // Both directions are checked for the other verbs: the shared path is present and "none" is
    // absent.
    for (const auto verb : {HelperVerb::launch, HelperVerb::usage, HelperVerb::list_dir}) {
        auto other = transport().helper_command("b1", verb);
        ASSERT_TRUE(other);
        EXPECT_NE(std::find(other->args.begin(), other->args.end(), "ControlPath=/tmp/ctl/abc"), other->args.end());
        EXPECT_EQ(std::find(other->args.begin(), other->args.end(), "ControlPath=none"), other->args.end());
    }
}

// "-O exit" talks to a running master through its socket and opens no connection, so the
// keepalives have no place here. Batch mode is switched on to show that it adds nothing either.
TEST(SshTransport, ControlExitCarriesNoOtherOptions) {
    EXPECT_EQ(transport(true).control_exit().args,
              (Args{"-T", "-O", "exit", "-o", "ControlPath=/tmp/ctl/abc", "--", "me@box"}));
}

// The transport value decides over host.ssh, whose text appears nowhere in the result. With --exec
// no login shell stands between wsl.exe and /bin/sh, so the text goes in as it is; a wrapping
// would only add a layer. Batch mode changes nothing here.
TEST(SshTransport, WslHostsUseWslExeWithTheTextUnwrapped) {
    proto::HostEntry host;
    host.ssh = "ignored";
    host.transport.value = proto::HostTransport::Wsl{"Ubuntu"};
    SshTransport t(host, "/tmp/ctl/x");
    t.batch_mode = true;
    const auto spec = t.channel("echo 'a'");
    EXPECT_EQ(spec.program, "wsl.exe");
    EXPECT_EQ(spec.args, (Args{"--distribution", "Ubuntu", "--exec", "/bin/sh", "-c", "echo 'a'"}));
    auto persistence = t.helper_command("b1", HelperVerb::persistence);
    ASSERT_TRUE(persistence);
    EXPECT_EQ(persistence->program, "wsl.exe");
}

// The sample mixes both kinds of quotes, a backslash and a dollar sign. "$HOME" must come out
// literally: if one of the shells on the way expanded it, a path would be printed instead.
TEST(SshTransport, WrappedTextSurvivesTheLoginShell) {
    const std::string text = "echo 'a'; printf '%s\\n' \"b c\" '$HOME'";
    const std::string wrapped = posix_shell_command(text);
    // Each inner single quote becomes '"'"': close the string, add a quote inside double quotes,
    // open the string again.
    EXPECT_EQ(posix_shell_command("echo 'a'"), "exec /bin/sh -c 'echo '\"'\"'a'\"'\"''");
    // ssh hands the argument to the login shell as one line.
    const auto run = pemu::test::run_shell("/bin/sh -c " + testing::sh_quote(wrapped));
    EXPECT_EQ(run.out, "a\nb c\n$HOME\n");
}

// Build and session ids end up in paths inside shell text, so separators, blanks, quotes and the
// names "." and ".." are refused before a command exists. The length limit is tested from both
// sides: 129 characters fail, 128 pass.
TEST(SshTransport, ComponentsAreCheckedBeforeAnySpec) {
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", std::string(129, 'a'), "a/b", "a b", "a'b"}) {
        SCOPED_TRACE(bad);
        auto spec = transport().helper_command(bad, HelperVerb::launch);
        ASSERT_FALSE(spec);
        ASSERT_TRUE(spec.error().bootstrap);
        EXPECT_EQ(spec.error().message, "invalid build id " + proto::debug_quoted(bad));
        EXPECT_FALSE(transport().helper_probe(bad));
        EXPECT_FALSE(transport().helper_attach_command(bad, "s1"));
    }
    // The build id is a good one here, so the refusal must come from the session id.
    auto session = transport().helper_attach_command("b1", "../x");
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message, "invalid session id \"../x\"");
    EXPECT_TRUE(transport().helper_command(std::string(128, 'a'), HelperVerb::gc));
}

TEST(SshTransport, OnlyUsageMayFollowTheProbe) {
    auto launch = transport().helper_probe_then("b1", HelperVerb::launch);
    ASSERT_FALSE(launch);
    EXPECT_EQ(launch.error().message, "invalid probe-fused command \"launch\"");
    auto usage = transport().helper_probe_then("b1", HelperVerb::usage);
    ASSERT_TRUE(usage);
    // Because of set -e, a failing probe ends the shell before usage starts. The probe reads from
    // /dev/null so that it cannot swallow input meant for the command after it. The guard wants
    // .cache to be a real folder and not a link.
    EXPECT_EQ(usage->args.back(),
              posix_shell_command("set -eu; [ -d \"$HOME/.cache\" ] && [ ! -L \"$HOME/.cache\" ] || exit 73; "
                                  "h=\"$HOME/.cache/pemu/bin/protocol-1/b1/pemu-remote\"; \"$h\" probe "
                                  "--format=json </dev/null; exec \"$h\" usage"));
}

// 16 bytes written as 32 hex digits plus the 5 characters of ".sock" make 37, whether the id has 1
// character or 128.
TEST(SshTransport, AttachSocketNameIsTheHoldersName) {
    for (const std::string& id : std::vector<std::string>{"s", "session-1", std::string(128, 'z')}) {
        const std::string name = attach_socket_name(id);
        EXPECT_EQ(name.size(), 37u);
        EXPECT_TRUE(name.ends_with(".sock"));
    }
    // The first 16 bytes of SHA-256("abc").
    EXPECT_EQ(attach_socket_name("abc"), "ba7816bf8f01cfea414140de5dae2223.sock");
}

// The spec makes a round trip through a separate program and JSON. Its counts match those of a
// plain and a batch channel, 20 and 24, and its last argument must equal the text built in this
// process.
TEST(SshTransport, ProbePrintsTheSpecAsJson) {
    const std::string probe = testing::sh_quote(testing::client_probe());
    for (const auto& [flags, count] : std::vector<std::pair<std::string, std::size_t>>{{"", 20}, {" --batch", 24}}) {
        const auto run = pemu::test::run_shell(probe + " argv helper_command b1 launch" + flags);
        ASSERT_EQ(run.status, 0) << run.out;
        auto spec = record::read_bytes<CommandSpec>(run.out);
        ASSERT_TRUE(spec) << run.out;
        EXPECT_EQ(spec->args.size(), count);
        EXPECT_EQ(spec->args.back(), posix_shell_command(helper_command_text("b1", HelperVerb::launch)));
        EXPECT_TRUE(spec->args.back().starts_with("exec /bin/sh -c 'set -eu; [ -d \"$HOME/.cache\" ]"));
    }
    // Both streams are joined, so the comparison below also shows that the message is all that
    // gets printed.
    const auto bad = pemu::test::run_shell(probe + " argv helper_command .. launch 2>&1");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "invalid build id \"..\"\n");
}

// The remote texts run here with /bin/sh and a home of the test's own.
int run_text(const std::string& home, const std::string& text, std::string_view input = {}) {
    // HOME is set for this one command. The path goes in unquoted, so it must hold no blanks or
    // shell characters; the text itself is quoted.
    return pemu::test::run_with_input("HOME=" + home + " /bin/sh -c " + testing::sh_quote(text), input)
        .status;
}

TEST(SshTransport, UploadTextInstallsPrivatelyAndNeverOverwrites) {
    const pemu::test::TempDir home("pemu-upload");
    auto layout = RemoteInstallLayout::make("build-1", "n0nce");
    ASSERT_TRUE(layout);
    // The upload stops at this temporary name, made from the nonce, inside the build's folder.
    const std::string tmp = home / ".cache/pemu/bin/protocol-1/build-1/.tmp-n0nce";
    EXPECT_EQ(run_text(home.path(), upload_text(*layout), "helper bytes"), 0);
    EXPECT_EQ(pemu::test::file_bytes(tmp), "helper bytes");
    // The mask 07777 drops the file type and keeps the permission bits along with setuid, setgid
    // and sticky.
    EXPECT_EQ(pemu::test::mode_of(tmp) & 07777, 0700u);
    for (const char* dir : {"/.cache/pemu", "/.cache/pemu/bin", "/.cache/pemu/bin/protocol-1",
                            "/.cache/pemu/bin/protocol-1/build-1"}) {
        EXPECT_EQ(pemu::test::mode_of(home.path().string() + dir) & 07777, 0700u) << dir;
    }
    // A second upload under the same name is refused, the file unchanged.
    EXPECT_EQ(run_text(home.path(), upload_text(*layout), "other"), 74);
    EXPECT_EQ(pemu::test::file_bytes(tmp), "helper bytes");
    // The clean-up text removes it; the guard passes.
    const auto cleanup = transport().cleanup_upload(*layout);
    // The last argument is the wrapped remote text, so it passes through one shell more than the
    // upload text above.
    EXPECT_EQ(run_text(home.path(), cleanup.args.back()), 0);
    EXPECT_FALSE(std::filesystem::exists(tmp));
}

// The link points to a real folder, so a test with -d alone would let it pass; the extra -L test
// is what gives 73.
TEST(SshTransport, GuardRefusesALinkedCache) {
    const pemu::test::TempDir home("pemu-upload");
    const pemu::test::TempDir elsewhere("pemu-elsewhere");
    std::filesystem::create_directory_symlink(elsewhere.path(), home.path() / ".cache");
    auto layout = RemoteInstallLayout::make("build-1", "n0nce");
    ASSERT_TRUE(layout);
    EXPECT_EQ(run_text(home.path(), upload_text(*layout), "x"), 73);
    EXPECT_EQ(run_text(home.path(), helper_command_text("build-1", HelperVerb::gc)), 73);
    // Nothing may be written through the link before the guard has spoken.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

}  // namespace
}  // namespace pemu::engine::remote
