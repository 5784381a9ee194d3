// Typing into one session from several clients at once, through the real
// daemon: each client's text arrives whole.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "control/control_fixture.hpp"
#include "daemon/daemon_fixture.hpp"
#include "pemu/json/json.hpp"
#include "pemu/test/conditions.hpp"

namespace pemu::engine {
namespace terminal_input_daemon_test {
namespace {

using control::test::member;
using control::test::quoted;
using control::test::with_session;

// Checks that two large pastes sent at the same moment reach one shell session whole. The shell's
// terminal is made raw and cat copies what arrives into a file, then two threads send 64 KiB each
// over their own connections. The file is read back once it is long enough and must hold one paste
// after the other, in either order.
class TerminalInput : public control::test::DaemonTest {
  protected:
    TerminalInput() : DaemonTest("pemu-typing") {}
};

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST_F(TerminalInput, TwoClientsPastingIntoOneSessionNeverInterleave) {
    const std::string id = spawn_shell();
    const std::filesystem::path out = root.path() / "typed";
    // A raw terminal passes every byte on as it comes, with no line limit.
    type(id, "stty raw -echo; echo rea''dy; cat > " + out.string());
    // The typed line spells the word as rea''dy, so the terminal's echo of it does not match;
    // ready appears when the echo command runs, after stty.
    ASSERT_TRUE(screen_shows(id, "ready"));

    constexpr std::size_t size = 64 * 1024;
    const std::string first(size, 'a');
    const std::string second(size, 'b');
    auto paste = [&](const std::string& text) {
        control::test::Client client(socket);
        const json::Value answer = client.call(
            R"({"id":1,"method":"session.send_text","params":)" +
            with_session(id, ",\"text\":" + quoted(text) + ",\"submit\":true") + "}");
        EXPECT_NE(member(answer, "ok"), nullptr) << json::to_text(answer);
    };
    std::thread one(paste, first);
    std::thread two(paste, second);
    one.join();
    two.join();

    // Submit adds one carriage return to each paste: 2 * (65,536 + 1) = 131,074 bytes.
    const std::size_t expected = 2 * (size + 1);
    ASSERT_TRUE(pemu::test::eventually([&] { return read_all(out).size() >= expected; },
                                       std::chrono::seconds(60)))
        << read_all(out).size();
    const std::string typed = read_all(out);
    // Either thread may win, so both orders pass. Comparing inside EXPECT_TRUE keeps a failure
    // from printing both long strings.
    EXPECT_TRUE(typed == first + "\r" + second + "\r" || typed == second + "\r" + first + "\r")
        << "the pastes were interleaved";
}

}  // namespace
}  // namespace terminal_input_daemon_test
}  // namespace pemu::engine
