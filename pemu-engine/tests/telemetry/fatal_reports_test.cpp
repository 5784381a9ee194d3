// A fatal error that the engine's checks report for their callers is
// recorded by the fatal-error hook under the failing function, never under
// the check that reported it: a full attention sequence under the function
// that appends, a broken layout tree under the function that walked it.

#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fatal_report.hpp"
#include "pemu/engine/attention/attention_lifecycle.hpp"
#include "pemu/engine/workspace/tree.hpp"
#include "pemu/json/json.hpp"
#include "pemu/telemetry/panic.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine {
namespace fatal_reports_test {
namespace {

namespace fs = std::filesystem;

// A moved-from child, which no split may hold, walked as if it held a node.
[[noreturn]] __attribute__((noinline)) void walk_a_moved_from_child() {
    proto::LayoutChild child;
    const proto::LayoutChild taken(std::move(child));
    (void)taken;
    (void)workspace::tree::node_of(child);
    std::abort();
}

// An attention store whose sequence is at its end, appended to.
void append_past_the_last_sequence(const std::string& store) {
    {
        auto life = AttentionLifecycle::open(store);
        life.start_incarnation();
    }
    const std::string last = std::to_string(std::numeric_limits<std::uint64_t>::max());
    // The shell's double quotes keep the statement's own quotes; the store's
    // folder is the test's, with no quote in its name.
    (void)test::run_shell("sqlite3 '" + store +
                          "' \"UPDATE state SET body = replace(body, '\\\"sequence\\\":0', '\\\"sequence\\\":" +
                          last + "')\"");
    auto life = AttentionLifecycle::open(store);
    if (life.state().sequence != std::numeric_limits<std::uint64_t>::max()) std::_Exit(3);
    (void)life.append(proto::AttentionKind::request, std::nullopt, proto::DateMillis(1));
    std::_Exit(4);
}

using test_fatal::names;
using test_fatal::panics_in;
using test_fatal::place_of;

TEST(FatalReports, AreRecordedUnderTheFailingFunctionAndItsPlace) {
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Case {
        std::string name;
        std::function<void(const fs::path& folder)> fail;
        std::string said;      // the report's line on standard error
        std::string file;      // the failing function's file
        std::string check;     // the text of its failing line
        std::string qualified;  // its name in the symbol table
        std::string bare;       // and in the debug information
    };
    const Case cases[] = {
        {"attention sequence",
         [](const fs::path& folder) { append_past_the_last_sequence((folder / "s.attention.sqlite").string()); },
         "attention sequence overflow", "pemu-engine/src/attention/attention_lifecycle.cpp",
         "fatal(\"attention sequence overflow\")",
         "pemu::engine::AttentionLifecycle::append", "append"},
        {"layout tree", [](const fs::path&) { walk_a_moved_from_child(); }, "",
         "pemu-engine/tests/telemetry/fatal_reports_test.cpp", 
         "(void)workspace::tree::" "node_of(child);",  // in two, or this line would hold it too
         "pemu::engine::fatal_reports_test::(anonymous namespace)::walk_a_moved_from_child",
         "walk_a_moved_from_child"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempDir dir("pemu-fatal-report");
        const fs::path folder = dir.path();
        EXPECT_EXIT(
            {
                if (!::pemu::telemetry::init(::pemu::telemetry::ProcessKind::engine, folder.string())) std::_Exit(2);
                ::pemu::telemetry::panic::install_panic_hook();
                c.fail(folder);
            },
            testing::KilledBySignal(SIGABRT), c.said);
        const std::vector<std::string> panics = panics_in(folder);
        ASSERT_EQ(panics.size(), 1u);
        const auto event = json::parse(panics[0]);
        ASSERT_TRUE(event.has_value()) << panics[0];
        const json::Value* fields = event->find("f");
        ASSERT_NE(fields, nullptr) << panics[0];
        const std::string location = *fields->find("location")->if_string();
        EXPECT_NE(location.find(place_of(c.file, c.check)), std::string::npos)
            << place_of(c.file, c.check) << " in " << panics[0];
        EXPECT_TRUE(names(*fields->find("signature")->if_string(), c.qualified, c.bare)) << panics[0];
    }
}

}  // namespace
}  // namespace fatal_reports_test
}  // namespace pemu::engine
