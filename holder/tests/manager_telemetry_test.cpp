// The holder manager's telemetry: started with a telemetry folder, it records
// into that folder's spool as the holder, and a fatal error leaves one
// "panic" there that names the function that failed.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "holder_run.hpp"
#include "pemu/json/json.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::holder_test {
namespace {

namespace fs = std::filesystem;

// Runs pemu-holder as a manager with a variable set that makes it abort, then judges it by its
// exit status, its error text and what it left on disk. spool_lines pairs each recorded line with
// its file name, and bare_function cuts a recorded symbol down so it can be compared with a plain
// name. The run has ended before the spool is read, so nothing here has to poll.
struct Spooled {
    std::string file;
    std::string line;
};

// Every line of the spool files under `state`, with the file it is in.
std::vector<Spooled> spool_lines(const fs::path& state) {
    std::vector<Spooled> lines;
    // With an error code, a spool folder that cannot be opened gives an empty range instead of an
    // exception, so the test fails on its own checks and prints what it found.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(state / "telemetry" / "spool", ec)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);)
            lines.push_back({entry.path().filename().string(), line});
    }
    return lines;
}

// Takes "void a::(anonymous namespace)::f(int)" to "f". The anonymous part has to go first,
// because its own parenthesis would otherwise be taken for the start of the parameters. A symbol
// without that part keeps its return type and qualifiers.
std::string bare_function(std::string symbol) {
    constexpr std::string_view anonymous = "(anonymous namespace)::";
    if (const auto at = symbol.rfind(anonymous); at != std::string::npos)
        symbol.erase(0, at + anonymous.size());
    if (const auto open = symbol.find('('); open != std::string::npos) symbol.resize(open);
    return symbol;
}

TEST(ManagerTelemetry, AFatalErrorLeavesOnePanicNamingTheFailingFunctionInTheHoldersSpool) {
    const test::TempDir dir("pemu-manager-panic");
    const fs::path state = dir.path() / "state";
    const fs::path folder = dir.path() / "holders";
    fs::create_directories(folder);
    const HolderRun run =
        run_holder("--manager " + folder.string() + " --telemetry-state-dir " + state.string(),
                   "env PEMU_TELEMETRY=on PEMU_TEST_FATAL_ERROR=1 ");
    // The shell reports the abort as 128 + SIGABRT.
    EXPECT_EQ(run.status, 128 + SIGABRT) << run.err;
    EXPECT_NE(run.err.find("a fatal error, as PEMU_TEST_FATAL_ERROR asks"), std::string::npos)
        << run.err;

    std::vector<Spooled> panics;
    bool started = false;
    // Gathered as the failure message of the counts below, so a wrong number of panics shows the
    // whole spool.
    std::string everything;
    for (const Spooled& s : spool_lines(state)) {
        everything += s.file + ": " + s.line + "\n";
        EXPECT_TRUE(s.file.starts_with("holder-")) << s.file;
        if (s.line.find("\"k\":\"panic\"") != std::string::npos) panics.push_back(s);
        started = started || s.line.find("\"k\":\"process.start\"") != std::string::npos;
    }
    EXPECT_TRUE(started) << everything;
    // Has to stop the test here, since the first panic is indexed next.
    ASSERT_EQ(panics.size(), 1u) << everything;
    const auto event = json::parse(panics[0].line);
    ASSERT_TRUE(event.has_value()) << panics[0].line;
    const json::Value* fields = event->find("f");
    ASSERT_NE(fields, nullptr);
    const json::Value* signature = fields->find("signature");
    ASSERT_NE(signature, nullptr);
    ASSERT_NE(signature->if_string(), nullptr);
    EXPECT_EQ(bare_function(*signature->if_string()), "fail_as_tests_ask") << panics[0].line;
    const std::string location = *fields->find("location")->if_string();
    EXPECT_NE(location.find("holder/src/entry.cpp:"), std::string::npos) << location;
}

TEST(ManagerTelemetry, WithoutATelemetryFolderTheFatalErrorStillEndsTheManager) {
    const test::TempDir dir("pemu-manager-panic");
    const fs::path folder = dir.path() / "holders";
    fs::create_directories(folder);
    // Telemetry is switched on but has no folder to go to; the abort and its message must be the
    // same as in the run with one.
    const HolderRun run = run_holder("--manager " + folder.string(),
                                     "env PEMU_TELEMETRY=on PEMU_TEST_FATAL_ERROR=1 ");
    EXPECT_EQ(run.status, 128 + SIGABRT) << run.err;
    EXPECT_NE(run.err.find("a fatal error, as PEMU_TEST_FATAL_ERROR asks"), std::string::npos)
        << run.err;
}

}  // namespace
}  // namespace pemu::holder_test
