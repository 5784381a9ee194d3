/*
 * Forks a child that gives up root and then, as an ordinary account, starts terminals, observes a
 * process identity and handles private files. The root parent first prepares a folder holding one
 * file of its own and hands over only the folder, so the child meets both a file it owns and one
 * it does not. The child uses no test assertions, since a failure recorded in its memory would
 * never reach the parent. It reports through its exit status alone, which the parent collects and
 * compares with 0.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pemu/platform/private_files.hpp"
#include "pemu/pty/process_identity.hpp"
#include "pemu/pty/pty.hpp"
#include "pty_test_support.hpp"

namespace ordinary_user_test {

using namespace pemu::pty;
using pemu::test::TempDir;

namespace {

constexpr uid_t ordinary = pemu::test::other_uid;

// Runs in a forked child that has dropped to an ordinary account; each failed
// step ends the child with its own status so the parent can name it.
[[noreturn]] void run_as_ordinary_user(const std::string& dir) {
    // The order matters: after setuid the process no longer has the right to change its groups, so
    // supplementary groups and the gid go first.
    if (::setgroups(0, nullptr) != 0 || ::setgid(ordinary) != 0 || ::setuid(ordinary) != 0) {
        ::_exit(10);
    }
    {
        PtySpec spec({"nosuchcmd"}, "/");
        spec.env = {{"PATH", pemu::test::test_path}};
        auto pty = Pty::spawn(spec);
        if (!pty) ::_exit(11);
        pemu::test::Running running(std::move(*pty));
        running.read_all();
        if (running.output() != "pemu: nosuchcmd: command not found\r\n") ::_exit(12);
        auto exit = running.wait_exit();
        if (!exit || *exit != Exit{Exit::Kind::code, 127}) ::_exit(13);
        if (!running.pty().identity()) ::_exit(14);
    }
    {
        auto pty = Pty::spawn(pemu::test::spec_of({"/bin/bash", "--norc", "-c", "read -s x"}));
        if (!pty) ::_exit(15);
        pemu::test::Running running(std::move(*pty));
        // Polled because bash reaches its silent read some time after spawn has returned; a single
        // look could come too early.
        if (!pemu::test::eventually([&] { return running.pty().secret_input(); })) ::_exit(16);
    }
    if (!process_identity::observe(::getpid())) ::_exit(17);
    namespace platform = pemu::platform;
    if (!platform::private_files::create(dir + "/mine")) ::_exit(18);
    if (pemu::test::mode_of(dir + "/mine") != 0600) ::_exit(19);
    if (!platform::security::read_owned(dir + "/mine", true)) ::_exit(20);
    // The root parent wrote this file, so it still belongs to root. Its mode 0644 would let the
    // child read it, so the refusal comes from the ownership check and not from a failed open.
    auto roots = platform::security::read_owned(dir + "/roots", false);
    if (roots || roots.error().message != "file ownership or permissions are unsafe") ::_exit(21);
    if (!platform::PrivateDirectory::open(dir)) ::_exit(22);
    ::_exit(0);
}

}  // namespace

TEST(AsOrdinaryUser, TerminalsIdentityAndPrivateFilesWork) {
    if (!pemu::test::running_as_root()) {
        GTEST_SKIP() << "already an ordinary user: every other test covers this case";
    }
    TempDir dir;
    pemu::test::write_file(dir / "roots", "x", 0644);
    // chown is not recursive: the folder changes owner while the file inside keeps root as its
    // owner, which the child's refusal step depends on.
    ASSERT_EQ(::chown(dir.path().c_str(), ordinary, ordinary), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The call never comes back. It ends in _exit, which skips destructors, so the child's copy of
    // dir does not run its cleanup on the folder the parent still uses.
    if (child == 0) run_as_ordinary_user(dir.path());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step (see the source): " << WEXITSTATUS(status);
}

}  // namespace ordinary_user_test
