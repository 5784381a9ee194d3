// Session ownership on real files and processes: flock held by another
// program (util-linux flock) and by another descriptor of this process, the
// token digest file, the Holder socket path and live pids.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "pemu/remote/digest.hpp"
#include "pemu/remote/state.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::remote {
namespace ownership_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string probe() { return pemu::test::binary_dir() + "/pemu-remote/remote-probe"; }

SessionPaths paths_in(const test::TempDir& dir) {
    SessionPaths paths;
    paths.session_dir = dir.path().string();
    paths.auth_sha256 = dir / "auth.sha256";
    return paths;
}

// A foreign lock holder: util-linux flock running sleep with the lock held,
// in a group of its own so that both go together.
struct ForeignLock {
    pid_t pid = -1;
    explicit ForeignLock(const std::string& path) {
        pid = ::fork();
        if (pid == 0) {
            ::setsid();
            ::execlp("flock", "flock", "-n", path.c_str(), "sleep", "60", nullptr);
            ::_exit(127);
        }
    }
    ~ForeignLock() {
        ::kill(-pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

const proto::SessionToken token("correct-horse-battery-staple");

TEST(Ownership, Sha256HexMatchesSha256sum) {
    for (std::string input :
         {std::string(), std::string("abc"), std::string(1000, 'q'), std::string("\0\xff\n", 3)}) {
        const test::TempDir dir{"pemu-sha"};
        test::write_file(dir / "in", input);
        const auto reference = test::run_shell("sha256sum " + (dir / "in") + " | cut -d' ' -f1");
        EXPECT_EQ(sha256_hex(input) + "\n", reference.out);
    }
}

TEST(Ownership, TheHolderLockIsExclusiveAcrossProgramsAndDescriptors) {
    const test::TempDir dir{"pemu-lock"};
    const std::string lock = dir / "holder.lock";
    // A probe of a missing lock leaves an empty private file.
    EXPECT_EQ(probe_lock(lock).value(), false);
    EXPECT_EQ(fs::file_size(lock), 0u);
    EXPECT_EQ(test::mode_of(lock), 0600u);

    {
        ForeignLock held(lock);
        ASSERT_TRUE(test::eventually([&] { return probe_lock(lock).value_or(false); }));
        EXPECT_EQ(test::run_shell(probe() + " lock-probe " + lock).out, "true\n");
        auto taken = lock_exclusive(lock);
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error().kind, ErrorKind::already_exists);
        EXPECT_EQ(taken.error().message, "a Holder already owns this session");
    }
    EXPECT_EQ(test::run_shell(probe() + " lock-probe " + lock).out, "false\n");

    // Our own lock through one descriptor refuses a second one of ours.
    ::chmod(lock.c_str(), 0644);
    auto owner = lock_exclusive(lock);
    ASSERT_TRUE(owner) << owner.error().message;
    EXPECT_EQ(test::mode_of(lock), 0600u);
    EXPECT_EQ(probe_lock(lock).value(), true);
    EXPECT_EQ(lock_exclusive(lock).error().message, "a Holder already owns this session");

    // A blocking taker waits for the owner to let go.
    auto waiter = std::async(std::launch::async, [&] { return lock_blocking(lock); });
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
    owner->reset();
    auto got = waiter.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(probe_lock(lock).value(), true);

    fs::create_symlink(lock, dir / "link.lock");
    for (auto* taker : {+[](const std::string& p) { return probe_lock(p).error(); },
                        +[](const std::string& p) { return lock_exclusive(p).error(); },
                        +[](const std::string& p) { return lock_blocking(p).error(); }}) {
        EXPECT_EQ(taker(dir / "link.lock").message, "refusing to follow a symlink in remote state");
    }
}

TEST(Ownership, TheTokenDigestFile) {
    const test::TempDir dir{"pemu-token"};
    const SessionPaths paths = paths_in(dir);
    const std::string digest = sha256_hex(token.value());

    auto missing = verify_session_token(paths, token);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::not_found);

    ASSERT_TRUE(bind_session_token(paths, token));
    EXPECT_EQ(test::file_bytes(paths.auth_sha256), digest + "\n");
    EXPECT_EQ(fs::file_size(paths.auth_sha256), 65u);
    EXPECT_EQ(test::mode_of(paths.auth_sha256), 0600u);
    ASSERT_TRUE(bind_session_token(paths, token));
    EXPECT_EQ(test::file_bytes(paths.auth_sha256), digest + "\n");
    auto other = bind_session_token(paths, proto::SessionToken("another-token-entirely"));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, ErrorKind::permission_denied);
    EXPECT_EQ(other.error().message, "session token does not match the existing Holder");
    EXPECT_EQ(verify_session_token(paths, token).value(), true);
    EXPECT_EQ(verify_session_token(paths, proto::SessionToken("another-token-entirely")).value(),
              false);

    std::string upper = digest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string stored;
        bool matches;
    };
    const Case cases[] = {
        {digest + "  \r\n", true},
        {"\t " + digest + "\xc2\xa0\xe3\x80\x80", true},  // no-break and ideographic space
        {upper + "\n", false},
        {digest.substr(0, 63), false},
        {digest + "0", false},
        {digest + std::string(5000, ' '), false},  // past the bound: never read whole
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        test::write_file(paths.auth_sha256, c.stored);
        EXPECT_EQ(verify_session_token(paths, token).value(), c.matches);
        EXPECT_EQ(bind_session_token(paths, token).has_value(), c.matches);
    }
    test::write_file(paths.auth_sha256, "\xff\xfe");
    EXPECT_EQ(verify_session_token(paths, token).error().message,
              "stream did not contain valid UTF-8");

    // Links are refused before anything is read, dangling ones too.
    fs::remove(paths.auth_sha256);
    test::write_file(dir / "planted", digest + "\n");
    fs::create_symlink(dir / "planted", paths.auth_sha256);
    EXPECT_EQ(verify_session_token(paths, token).error().message,
              "refusing to follow a symlink in remote state");
    EXPECT_EQ(bind_session_token(paths, token).error().message,
              "refusing to follow a symlink in remote state");
    fs::remove(dir / "planted");
    EXPECT_EQ(bind_session_token(paths, token).error().message,
              "refusing to follow a symlink in remote state");
    EXPECT_FALSE(fs::exists(dir / "planted"));

    // Through the probe, as a separate program.
    const test::TempDir fresh{"pemu-token"};
    const std::string t = "probe-token-0123456789";
    EXPECT_EQ(test::run_shell(probe() + " token-bind " + fresh.path().string() + " " + t).status,
              0);
    EXPECT_EQ(test::run_shell(probe() + " token-verify " + fresh.path().string() + " " + t).out,
              "true\n");
    EXPECT_EQ(test::run_shell(probe() + " token-verify " + fresh.path().string() + " x" + t).out,
              "false\n");
}

TEST(Ownership, ConstantTimeComparison) {
    EXPECT_TRUE(constant_time_equal("", ""));
    EXPECT_TRUE(constant_time_equal("abc", "abc"));
    EXPECT_FALSE(constant_time_equal("abc", "abd"));
    EXPECT_FALSE(constant_time_equal("abc", "ab"));
    EXPECT_FALSE(constant_time_equal(std::string("ab\0", 3), "ab"));
}

TEST(Ownership, OnlyAStaleSocketIsRemoved) {
    const test::TempDir dir{"pemu-sock"};
    const std::string path = dir / "h.sock";
    EXPECT_TRUE(remove_stale_socket(path));

    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(sock);
    fs::create_symlink(path, dir / "link.sock");
    test::write_file(dir / "file.sock", "");
    fs::create_directory(dir / "dir.sock");
    for (const char* name : {"link.sock", "file.sock", "dir.sock"}) {
        auto refused = remove_stale_socket(dir / name);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().kind, ErrorKind::permission_denied);
        EXPECT_EQ(refused.error().message, "refusing to replace a non-socket Holder path");
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir / name))) << name;
    }
    EXPECT_TRUE(remove_stale_socket(path));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST(Ownership, ProcessExists) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_FALSE(process_exists(child));
    EXPECT_TRUE(process_exists(1));
    EXPECT_TRUE(process_exists(::getpid()));
    EXPECT_FALSE(process_exists(-1));
}

}  // namespace
}  // namespace ownership_test
}  // namespace pemu::remote
