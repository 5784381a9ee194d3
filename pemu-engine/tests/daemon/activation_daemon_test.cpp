// First-use milestones through the real daemon with telemetry on: the first
// two agent sessions of an installation are milestones, later ones and
// shells are not.

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/daemon_fixture.hpp"
#include "pemu/json/json.hpp"
#include "pemu/test/conditions.hpp"

namespace pemu::engine::control::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pemu::test::eventually;

// Runs a daemon with telemetry switched on and reads back the lines it spools to disk. The fixture
// puts two manifests in a directory under the test's root and points the daemon at it. The tests
// then spawn sessions and poll the spool files until the expected events appear. One test counts
// milestones over several spawns, the other compares the sequence numbers of a milestone and of
// the spawn that reached it.
class ActivationDaemon : public DaemonTest {
  protected:
    ActivationDaemon() : DaemonTest("pemu-activation-daemon") {}

    fs::path manifests = root.path() / "manifests";

    void SetUp() override {
        // The manifest writer has to run first, because copy_file does not create the directory it
        // copies into. Both files are in place before the base SetUp runs.
        write_fake_claude_manifest(manifests);
        fs::copy_file(pemu::test::binary_dir() + "/bin/manifests/shell.json", manifests / "shell.json");
        DaemonTest::SetUp();
    }

    void configure(pemu::test::DaemonRun::Options& options) override {
        DaemonTest::configure(options);
        options.env["PEMU_MANIFESTS_DIR"] = manifests.string();
        options.env["PEMU_TELEMETRY"] = "on";
    }

    // Every spooled line mentioning the event.
    std::vector<std::string> spooled(const std::string& event) {
        std::vector<std::string> lines;
        std::error_code ec;
        // With the error code, a telemetry directory that does not exist yet gives an empty list
        // instead of an exception, so a poll can start early.
        for (const auto& entry : fs::recursive_directory_iterator(support / "telemetry", ec)) {
            if (!entry.is_regular_file() || entry.path().parent_path().filename() == "activation") continue;
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) {
                // The added quotes make this match a whole JSON string, but in whatever field it
                // stands, so a caller may have to filter further.
                if (line.find("\"" + event + "\"") != std::string::npos) lines.push_back(line);
            }
        }
        return lines;
    }

    std::string spawn_agent() {
        return text_of(member(ok("session.spawn", R"({"kind":"claude-code","cwd":"/"})"), "id"));
    }
};

TEST_F(ActivationDaemon, TheFirstTwoAgentSessionsAreMilestonesAndNothingLater) {
    ASSERT_TRUE(eventually([&] { return fs::exists(support / "telemetry" / "activation" / "origin.json"); }, 10s));
    EXPECT_NE(read_file(support / "telemetry" / "activation" / "origin.json").find("\"preexisting\":false"),
              std::string::npos);

    ASSERT_FALSE(spawn_agent().empty());
    ASSERT_TRUE(eventually([&] { return spooled("activation.first_session").size() == 1; }, 10s));
    ASSERT_FALSE(spawn_agent().empty());
    ASSERT_TRUE(eventually([&] { return spooled("activation.second_session").size() == 1; }, 10s));
    const std::string second = spooled("activation.second_session").front();
    EXPECT_NE(second.find("\"concurrent\":true"), std::string::npos) << second;
    EXPECT_NE(second.find("\"agent\":\"claude-code\""), std::string::npos) << second;

    ASSERT_FALSE(spawn_agent().empty());
    ASSERT_FALSE(spawn_shell().empty());
    // An absent event cannot be waited for, so a fixed pause gives a wrong third milestone time to
    // reach the spool.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(spooled("activation.first_session").size(), 1u);
    EXPECT_EQ(spooled("activation.second_session").size(), 1u);
    EXPECT_TRUE(spooled("activation.first_helper").empty());
}

// The "seq" of a spool line: the order in which its process recorded it.
std::int64_t sequence_of(const std::string& line) {
    auto event = json::parse(line);
    return event ? int_of(event->find("seq")) : -1;
}

TEST_F(ActivationDaemon, TheMilestoneIsRecordedBeforeTheSpawnThatReachedIt) {
    const std::string id = spawn_agent();
    ASSERT_FALSE(id.empty());
    // Emptied at the start of each poll, so that a retry does not count the same line twice.
    std::vector<std::string> spawns;
    ASSERT_TRUE(eventually(
        [&] {
            // Not the "rpc.op" of the call, which names the method too.
            spawns.clear();
            for (const std::string& line : spooled("session.spawn")) {
                if (line.find("\"k\":\"session.spawn\"") != std::string::npos)
                    spawns.push_back(line);
            }
            return !spawns.empty() && spooled("activation.first_session").size() == 1;
        },
        10s));
    ASSERT_EQ(spawns.size(), 1u);
    EXPECT_NE(spawns[0].find(id), std::string::npos) << spawns[0];
    const std::string milestone = spooled("activation.first_session").front();
    EXPECT_LT(sequence_of(milestone), sequence_of(spawns[0])) << milestone << "\n" << spawns[0];
    // A line that does not parse yields -1, which would pass the comparison above; this check
    // rejects it.
    EXPECT_GE(sequence_of(milestone), 0) << milestone;
}

}  // namespace
}  // namespace pemu::engine::control::test
