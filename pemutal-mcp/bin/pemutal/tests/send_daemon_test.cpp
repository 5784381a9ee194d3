// `pemutal send` against the real daemon, holders and programs: an Enter
// after text reaches an agent that takes fast input as a paste as a key of
// its own, a send the program does not take stops and says how much went
// in, and concurrent sends to busy shells each run once or type nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pemu/test/conditions.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"
#include "pemutal_run.hpp"

namespace pemu::pemutal {
namespace {

using namespace std::chrono_literals;
using pemu::test::eventually;

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

std::uintmax_t size_of(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

TEST(SendSubmit, EnterAfterTextSubmitsToAnAgentThatTakesFastInputAsAPaste) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    const pemu::test::TempDir dir("pemutal-send-paste");
    const std::string log = (dir.path() / "agent.log").string();
    const std::string id = test::start_session(
        cli, {"--", "env", "FAKE_AGENT_PASTE_BURST_MS=20", "FAKE_AGENT_LOG=" + log,
              pemu::test::binary_dir() + "/pemu-engine/probe/fake-agent"});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(eventually(
        [&] { return cli.run({"session", "read", id}).out.find("? for shortcuts") != std::string::npos; },
        30s))
        << cli.run({"session", "read", id}).out;

    // Text and its Enter in one write are one paste to this agent: the
    // Enter is a newline in its composer and nothing is submitted.
    const auto pasted = cli.run({"send", id, "-l", "first\r"});
    EXPECT_EQ(pasted.status, 0) << pasted.err;
    ASSERT_TRUE(eventually([&] { return file_text(log).find("enter: taken as a pasted newline") !=
                                        std::string::npos; },
                           30s))
        << file_text(log);
    EXPECT_EQ(file_text(log).find("submit:"), std::string::npos) << file_text(log);

    // The token Enter after text is pressed on its own, and submits.
    const auto sent = cli.run({"send", id, "second", "Enter"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    ASSERT_TRUE(eventually([&] { return file_text(log).find("submit: first\nsecond\n") !=
                                        std::string::npos; },
                           30s))
        << file_text(log);
    for (const std::string word : {"third", "fourth"}) {
        const auto again = cli.run({"send", id, word, "Enter"});
        EXPECT_EQ(again.status, 0) << again.err;
        ASSERT_TRUE(eventually([&] { return file_text(log).find("submit: " + word + "\n") !=
                                            std::string::npos; },
                               30s))
            << file_text(log);
    }
    const std::string seen = file_text(log);
    EXPECT_EQ(occurrences(seen, "submit:"), 3u) << seen;
    EXPECT_EQ(occurrences(seen, "enter: taken as a pasted newline"), 1u) << seen;
}

TEST(SendFailure, InputTheProgramDoesNotTakeStopsAndSaysHowMuchWentIn) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    const pemu::test::TempDir dir("pemutal-send-stop");
    struct Case {
        const char* name;
        // Reads its input into "got", in raw mode so the terminal keeps
        // every byte it was given.
        std::string program;
        // Whether the program reads only once told to ("go" exists).
        bool waits = false;
    };
    const std::string got = (dir.path() / "got").string();
    const std::string go = (dir.path() / "go").string();
    const std::vector<Case> cases = {
        // Takes nothing until after the failure: what reaches it then is
        // what the terminal took before it.
        {"not reading", "stty raw -echo; echo ready; while [ ! -e '" + go +
                            "' ]; do sleep 0.05; done; exec cat > '" + got + "'",
         true},
        // Keeps reading, far slower than the text comes: the holder could
        // go on typing long after the daemon gave up.
        {"reading slowly", "stty raw -echo; echo ready; while :; do dd bs=128 count=1 2>/dev/null >> '" +
                               got + "'; sleep 0.02; done"},
    };
    const std::string text(120'000, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(got);
        std::filesystem::remove(go);
        const std::string id = test::start_session(cli, {"--", "sh", "-c", c.program});
        ASSERT_FALSE(id.empty());
        ASSERT_TRUE(eventually(
            [&] { return cli.run({"session", "read", id}).out.find("ready") != std::string::npos; }, 30s));

        const auto sent = cli.run_with({"send", id}, text);
        EXPECT_EQ(sent.status, 1);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(
            sent.err, match,
            std::regex("pemutal: internal: session input is not being read; ([0-9]+) of 120000 "
                       "bytes went in\n")))
            << sent.err;
        const std::uintmax_t went_in = std::stoull(match[1].str());
        EXPECT_LT(went_in, text.size());
        if (c.waits) pemu::test::write_file(go, "");
        // The program reads what went in, and then nothing more ever comes.
        EXPECT_TRUE(eventually([&] { return size_of(got) == went_in; }, 60s))
            << size_of(got) << " of " << went_in;
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(size_of(got), went_in);
        EXPECT_EQ(cli.run({"session", "release", id}).status, 0);
    }
}

TEST(SendUnderLoad, ConcurrentSendsToBusyShellsRunOnceOrTypeNothing) {
    const test::Daemon daemon;
    const test::Cli cli = daemon.cli();
    const pemu::test::TempDir dir("pemutal-send-load");
    constexpr std::size_t sessions = 24;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < sessions; ++i) {
        ids.push_back(test::start_session(cli, {"--", "sh", "-c", "seq 1 300000; exec sh"}));
        ASSERT_FALSE(ids.back().empty());
    }
    std::vector<pemu::test::SplitRun> runs(sessions);
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < sessions; ++i) {
        senders.emplace_back([&, i] {
            const std::string file = (dir.path() / ("ran." + std::to_string(i))).string();
            runs[i] = cli.run({"send", ids[i], "echo ran >> '" + file + "'", "Enter"});
        });
    }
    for (std::thread& sender : senders) sender.join();

    std::size_t succeeded = 0;
    for (std::size_t i = 0; i < sessions; ++i) {
        SCOPED_TRACE(ids[i]);
        const auto file = dir.path() / ("ran." + std::to_string(i));
        if (runs[i].status == 0) {
            ++succeeded;
            EXPECT_TRUE(eventually([&] { return file_text(file) == "ran\n"; }, 120s))
                << file_text(file) << cli.run({"session", "read", ids[i]}).out;
        } else {
            // A failure types nothing: the text it names as typed is none.
            EXPECT_EQ(runs[i].err.find("typed before it"), std::string::npos) << runs[i].err;
        }
    }
    // Whatever failed never runs, and nothing ran twice.
    std::string last;
    EXPECT_TRUE(eventually(
        [&] {
            for (const std::string& id : ids) {
                // The count's end, then the shell's prompt.
                const std::string shown = cli.run({"session", "read", id}).out;
                last = shown;
                const auto end = shown.find("300000\n");
                if (end == std::string::npos || shown.find_first_of("$#", end) == std::string::npos) return false;
            }
            return true;
        },
        120s))
        << last;
    for (std::size_t i = 0; i < sessions; ++i) {
        const auto file = dir.path() / ("ran." + std::to_string(i));
        EXPECT_EQ(file_text(file), runs[i].status == 0 ? "ran\n" : "") << runs[i].err;
    }
    EXPECT_EQ(succeeded, sessions);
}

}  // namespace
}  // namespace pemu::pemutal
