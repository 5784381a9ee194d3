// Preview sets on the real daemon's control socket, seen through
// preview-probe: live shells, unknown sessions, repeated and changed
// memberships, refused lines, and the writer thread's end.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/daemon_fixture.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/paths.hpp"

namespace pemu::engine::control::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string member(const std::string& id, std::uint64_t generation) {
    return R"({"sessionId":)" + quoted(id) + R"(,"generation":)" + std::to_string(generation) + "}";
}
// An empty list gives `{"members":[]}`, which a test sends to remove every member.
std::string membership(const std::vector<std::string>& members) {
    std::string out = R"({"members":[)";
    for (std::size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
    return out + "]}";
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Runs preview-probe against the fixture's daemon and returns its output line by line. The tests
// rely on a frame line coming directly after the chunk header it belongs to.
class PreviewSetDaemon : public DaemonTest {
  protected:
    PreviewSetDaemon() : DaemonTest("pemu-preview-set") {}

    // The probe's lines for these membership lines, sent one after another.
    std::vector<std::string> probe(const std::vector<std::string>& lines) {
        // The socket path and each membership line are passed in single quotes, so the double
        // quotes of the JSON reach the probe untouched. No line may contain a single quote itself.
        std::string cmd =
            pemu::test::binary_dir() + "/pemu-engine/probe/preview-probe '" + socket + "'";
        for (const std::string& l : lines) cmd += " '" + l + "'";
        const auto r = pemu::test::run_shell(cmd);
        EXPECT_EQ(r.status, 0) << r.out;
        return lines_of(r.out);
    }

    // How many headers of each kind name the member.
    static std::size_t count(const std::vector<std::string>& out, const std::string& needle) {
        // Counts lines and not occurrences: a line that holds the needle twice adds one.
        std::size_t n = 0;
        for (const std::string& l : out) n += l.find(needle) != std::string::npos ? 1u : 0u;
        return n;
    }

    // A shell that does not get ready is recorded as a failure, but its id is still returned and
    // the test goes on.
    std::string ready() {
        const std::string id = spawn_shell();
        EXPECT_FALSE(shell_pid(id, "READY").empty()) << screen_text(id);
        return id;
    }

    // Threads of the daemon whose name begins with `prefix`. A thread that
    // ends between the listing and the read is simply not counted.
    std::size_t threads_named(const std::string& prefix) {
        std::size_t n = 0;
        // With an error code, the listing of a process that is gone comes out empty instead of
        // throwing, and the count is 0.
        std::error_code ec;
        for (const auto& task :
             fs::directory_iterator("/proc/" + std::to_string(run->pid()) + "/task", ec)) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            // `comm` holds at most 15 characters, so a longer prefix would match no thread.
            // `rfind` from position 0 looks only at the beginning of the name.
            if (std::getline(comm, name) && name.rfind(prefix, 0) == 0) ++n;
        }
        return n;
    }
};

TEST_F(PreviewSetDaemon, LiveSessionsAreSeededAndUnknownOnesReported) {
    const std::string a = ready(), b = ready();
    const auto out =
        probe({membership({member(a, 1), member("s_nosuchsession1", 7), member(b, 2)})});
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], R"({"version":1})");
    for (const auto& [id, generation] : {std::pair{a, 1}, std::pair{b, 2}}) {
        // Stops right after the member object, as the frame size that follows depends on what the
        // shell has drawn.
        const std::string head = R"({"type":"chunk","member":{"sessionId":")" + id +
                                 R"(","generation":)" + std::to_string(generation) + "}";
        std::size_t grid = 0, modes = 0;
        // Lines are taken in pairs, header and frame. Writing the bound as `i + 1 < size` avoids
        // the wrap that `size - 1` would have on empty output.
        for (std::size_t i = 0; i + 1 < out.size(); ++i) {
            if (out[i].rfind(head, 0) != 0) continue;
            grid += out[i + 1].rfind("frame 8 ", 0) == 0 ? 1u : 0u;
            modes += out[i + 1].rfind("frame 10 ", 0) == 0 ? 1u : 0u;
        }
        // At least one and not exactly one, because a live shell may draw again after its seed.
        EXPECT_GE(grid, 1u) << id;
        EXPECT_GE(modes, 1u) << id;
    }
    EXPECT_EQ(
        count(
            out,
            R"({"type":"unavailable","member":{"sessionId":"s_nosuchsession1","generation":7},"reason":"missing"})"),
        1u);
    // The unavailable header above is itself the one line that names this session, so a chunk for
    // it would make the count 2.
    EXPECT_EQ(count(out, "s_nosuchsession1"), 1u) << "nothing else for it";
    EXPECT_EQ(out.back(), "quiet");
}

TEST_F(PreviewSetDaemon, RepeatedMembershipKeepsMembersAndANewGenerationReseeds) {
    const std::string a = ready();
    const std::string one = membership({member(a, 1)});
    // Four lines on one connection: the member, the same again, the member under a new generation,
    // and no members at all.
    const auto out = probe({one, one, membership({member(a, 2)}), membership({})});
    // The brace directly after the number keeps generation 1 from matching 10 or 12, and
    // `frame_bytes` limits the match to chunk headers.
    const std::string gen1 = R"("generation":1},"frame_bytes")";
    const std::string gen2 = R"("generation":2},"frame_bytes")";
    std::size_t seeds1 = 0, seeds2 = 0;
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i + 1].rfind("frame 8 ", 0) != 0) continue;
        seeds1 += out[i].find(gen1) != std::string::npos ? 1u : 0u;
        seeds2 += out[i].find(gen2) != std::string::npos ? 1u : 0u;
    }
    EXPECT_EQ(seeds1, 1u) << "the same membership again makes no new seed";
    EXPECT_EQ(seeds2, 1u);
    EXPECT_EQ(count(out, "unavailable"), 0u) << "removed members get no header";
}

TEST_F(PreviewSetDaemon, RefusedLinesEndTheConnection) {
    std::vector<std::string> many;
    for (int i = 0; i < 65; ++i) many.push_back(member("s_" + std::to_string(i), 1));
    // None of the ids names a running session, yet the reasons expected concern the line itself
    // and not a missing session. The last line is 70,002 bytes long.
    const struct {
        std::string line;
        std::string reason;
    } cases[] = {
        {membership(many), "too many preview subscriptions"},
        {membership({member("s_1", 1), member("s_1", 2)}), "duplicate preview session"},
        {membership({member(std::string(257, 'x'), 1)}), "invalid preview subscription identity"},
        {R"({"members":[],"more":1})", "unknown field `more`"},
        {"{" + std::string(70000, ' ') + "}", "oversized preview membership"},
    };
    // Each case opens a connection of its own, but all share one daemon whose error output adds
    // up. The reasons must therefore differ, or a later case could be satisfied by the text of an
    // earlier one.
    for (const auto& c : cases) {
        const auto out = probe({c.line});
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.front(), R"({"version":1})") << c.reason << ": the ready line still comes";
        EXPECT_EQ(out.back(), "end") << c.reason;
        EXPECT_TRUE(pemu::test::eventually(
            [&] { return run->err().find("preview set closed: " + c.reason) != std::string::npos; },
            10s))
            << run->err();
    }
    // The writers end some time after their connections do, so the count is polled. The name is
    // the 15 characters Linux keeps.
    EXPECT_TRUE(pemu::test::eventually([&] { return threads_named("pemu-preview-wr") == 0; }, 10s));
}

TEST_F(PreviewSetDaemon, SixteenPreviewSinksInTheWholeDaemon) {
    std::vector<std::string> ids;
    // One shell more than the limit: 16 members are admitted and exactly one gets
    // `admissionLimit`. The refusal concerns that member alone, as the connection stays open and
    // the probe finishes with "quiet".
    for (int i = 0; i < 17; ++i) ids.push_back(ready());
    std::vector<std::string> members;
    for (int i = 0; i < 17; ++i) members.push_back(member(ids[static_cast<std::size_t>(i)], 1));
    const auto out = probe({membership(members)});
    EXPECT_EQ(count(out, R"("reason":"admissionLimit")"), 1u);
    EXPECT_NE(out.back().find("quiet"), std::string::npos);
    EXPECT_TRUE(pemu::test::eventually([&] { return threads_named("pemu-preview-wr") == 0; }, 10s));
}

}  // namespace
}  // namespace pemu::engine::control::test
