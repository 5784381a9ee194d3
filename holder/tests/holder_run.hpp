#pragma once

// Running pemu-holder from the tests: the program, a session folder with a
// spec, and the session's output log read back.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <expected>
#include <future>
#include <string>
#include <vector>

#include "pemu/engine/holder/protocol.hpp"
#include "pemu/engine/log/output_log.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/record/record.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/other_user.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::holder_test {

using engine::HolderExitMarker;
using engine::HolderExitStatus;

inline const std::string holder_program = pemu::test::binary_dir() + "/holder/pemu-holder";

struct HolderRun {
    std::string out;
    std::string err;
    int status = -1;
};

inline HolderRun run_holder(const std::string& args, const std::string& prefix = "",
                            const std::string& program = holder_program) {
    const test::TempDir scratch{"h-err"};
    const std::string err_path = scratch / "err";
    auto run = test::run_shell(prefix + program + " " + args + " 2>" + err_path);
    return {run.out, test::file_bytes(err_path), run.status};
}

// Why a test cannot run a program as another user here. A machine may
// simply not allow it (no root): a skip. A missing tool that scripts/setup
// installs, or a copy of the holder that the user cannot reach, is a
// failure.
struct NoOrdinaryUser {
    std::string why;
    bool failure = false;
};

// How a test runs a program as the ordinary user 65534: the command prefix,
// and the holder program copied where that user reaches it (the build tree
// may lie in a folder only its owner enters).
struct OrdinaryUser {
    std::string prefix;
    std::string holder;
};

inline std::expected<OrdinaryUser, NoOrdinaryUser> as_ordinary_user() {
    if (!test::running_as_root()) {
        return std::unexpected(NoOrdinaryUser{"needs root to switch to an ordinary user"});
    }
    if (test::run_shell("command -v setpriv >/dev/null").status != 0) {
        return std::unexpected(NoOrdinaryUser{"setpriv (util-linux) is missing: run scripts/setup", true});
    }
    static const test::SharedProgram shared(holder_program);
    if (auto unreachable = shared.unreachable_by(test::other_uid, test::other_uid)) {
        return std::unexpected(NoOrdinaryUser{*unreachable, true});
    }
    return OrdinaryUser{"setpriv --reuid=65534 --regid=65534 --clear-groups ", shared.path()};
}

// What the holder sent on a connection until it closed it; none when it was
// still open at the deadline.
inline std::optional<std::string> until_closed(int fd, std::chrono::seconds limit) {
    std::string got;
    const auto deadline = platform::Clock::now() + limit;
    std::array<char, 4096> buffer{};
    for (;;) {
        auto n = platform::stream_socket::receive_before(fd, buffer, deadline);
        if (!n) return got;  // reset by the holder: closed as well
        if (!*n) return std::nullopt;
        if (**n == 0) return got;
        got.append(buffer.data(), **n);
    }
}

// A session folder with a spec for one program.
class Session {
  public:
    explicit Session(std::vector<std::string> argv, std::uint16_t cols = 80, std::uint16_t rows = 24)
        : dir_("hs") {
        spec_.session_id = "s_1";
        spec_.socket_path = dir_ / "s_1.sock";
        spec_.pid_file_path = dir_ / "s_1.pid";
        spec_.log_file_path = dir_ / "s_1.bin";
        spec_.argv = std::move(argv);
        spec_.cwd = "/";
        spec_.environment = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
        spec_.cols = cols;
        spec_.rows = rows;
        write_spec();
    }

    void write_spec() { test::write_file(spec_path(), record::write_text(spec_)); }
    std::string spec_path() const { return dir_ / "launch.json"; }
    const test::TempDir& dir() const { return dir_; }
    engine::HolderLaunchSpec& spec() { return spec_; }
    const engine::HolderLaunchSpec& spec() const { return spec_; }

    HolderRun run() { return run_holder("--spec " + spec_path()); }
    std::future<HolderRun> start() {
        return std::async(std::launch::async, [path = spec_path()] { return run_holder("--spec " + path); });
    }

    // The child's pid once the holder has written its record.
    pid_t child_pid() const {
        const std::string path = dir_ / "s_1.child";
        pid_t pid = 0;
        test::eventually([&] {
            auto record = engine::HolderChildRecord::read(path);
            if (!record) return false;
            pid = record->child_pid;
            return true;
        });
        return pid;
    }

    engine::LogRead log() const {
        auto log = engine::OutputLog::view(dir_.path().string(), "s_1", 0,
                                           engine::OutputLog::holder_default_file_capacity, true);
        EXPECT_TRUE(log.open_or_recover());
        return log.read(0, 64 << 20);
    }

    // The output before the marker, and the marker's status.
    std::pair<std::string, std::optional<HolderExitStatus>> output() const {
        std::string pending = log().bytes;
        auto drained = HolderExitMarker::drain(pending);
        return {drained.output, drained.status};
    }

  private:
    test::TempDir dir_;
    engine::HolderLaunchSpec spec_;
};


}  // namespace pemu::holder_test
