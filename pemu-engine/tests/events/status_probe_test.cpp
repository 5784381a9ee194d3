// status-probe activity from a shell: records in, delivered events out, the
// history file beside.

#include <gtest/gtest.h>

#include <string>

#include "pemu/proto/session/session_record.hpp"
#include "pemu/record/record.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace {

using namespace pemu;

// The text ends in a line feed because the probe reads one record per line. The test below also
// uses it as expected output and cuts that last byte off.
std::string record_line(std::string id, proto::SessionStatus status, std::string title) {
    proto::SessionRecord r;
    r.id.value = std::move(id);
    r.status = std::move(status);
    r.title = std::move(title);
    r.kind.id = "claude";
    return record::write_text(r) + "\n";
}

TEST(StatusProbeActivity, PrintsEachDeliveredEventAndKeepsTheHistory) {
    test::TempDir dir{"status-probe"};
    // The test does not create logs-parent, so the history can only appear if the run makes the
    // folder.
    const std::string file = dir / "logs-parent/activity-log.jsonl";
    // Four lines: a start, its exact repeat, a change to idle and a line that does not parse. They
    // should give two events, two history entries and exit status 1.
    const std::string input = record_line("s1", proto::SessionStatus::working(), "a") +
                              record_line("s1", proto::SessionStatus::working(), "a") +
                              record_line("s1", proto::SessionStatus::idle(), "a") + "not a record\n";
    const auto run = test::run_with_input(pemu::test::binary_dir() +
                                              "/pemu-engine/status-probe/status-probe activity '" +
                                              file + "' 2>/dev/null",
                                          input);
    EXPECT_EQ(run.status, 1) << "the bad line is reported";
    const std::string first = "{\"seq\":1,\"event\":\"session.updated\",\"sessionId\":\"s1\",\"params\":" +
                              record_line("s1", proto::SessionStatus::working(), "a");
    // Replaces the record's line feed with the closing brace, so params must repeat the input
    // record byte for byte.
    ASSERT_TRUE(run.out.starts_with(first.substr(0, first.size() - 1) + "}\n")) << run.out;
    EXPECT_NE(run.out.find("{\"seq\":2,"), std::string::npos);
    EXPECT_EQ(run.out.find("{\"seq\":3,"), std::string::npos) << "the repeat is not published";
    const std::string history = test::file_bytes(file);
    // One line feed per entry: the repeat and the bad line leave no trace.
    EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), 2);
    EXPECT_NE(history.find("\"kind\":\"started\""), std::string::npos);
    EXPECT_NE(history.find("\"kind\":\"finished\""), std::string::npos);
}

}  // namespace
