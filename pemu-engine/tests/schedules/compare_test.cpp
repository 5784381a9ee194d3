// The cron arithmetic and the file patterns held against independent
// implementations (python3-croniter and fnmatch) through engine-probe.
#include <gtest/gtest.h>

#include <string>

#include "pemu/test/command.hpp"
#include "pemu/test/paths.hpp"

namespace {

const std::string probe = pemu::test::binary_dir() + "/pemu-engine/probe/engine-probe";
const std::string scripts = pemu::test::source_dir() + "/pemu-engine/tests/schedules/";

TEST(Comparison, CronAgreesWithCroniterInThreeZones) {
    // `2>&1` folds the script's error output into `run.out`, so a failed comparison prints what
    // the script reported and not just a status.
    const auto run =
        pemu::test::run_shell("/usr/bin/python3 " + scripts + "cron_compare.py " + probe + " 2>&1");
    EXPECT_EQ(run.status, 0) << run.out;
}

TEST(Comparison, GlobAgreesWithFnmatch) {
    const auto run =
        pemu::test::run_shell("/usr/bin/python3 " + scripts + "glob_compare.py " + probe + " 2>&1");
    EXPECT_EQ(run.status, 0) << run.out;
}

TEST(Comparison, ProbeCommands) {
    using pemu::test::run_shell;
    EXPECT_EQ(run_shell(probe + " cron-parse '60 * * * *'").out, "`60` is outside 0-59\n");
    EXPECT_EQ(run_shell(probe + " cron-parse '5/20 * * * *'").out, "ok\n");
    // A start with a step and no end runs to the top of the field: `5/20` gives minutes 5, 25 and
    // 45, then 5 of the next hour. From time 0 that is 300000, 1500000, 2700000 and 3900000 ms.
    EXPECT_EQ(run_shell("TZ=UTC " + probe + " cron-next '5/20 * * * *' 0 4").out,
              "300000\n1500000\n2700000\n3900000\n");
    // February has no 31st, so the search must end with `none` rather than run on.
    EXPECT_EQ(run_shell("TZ=UTC " + probe + " cron-next '0 0 31 2 *' 0 2").out, "none\n");
    EXPECT_EQ(run_shell(probe + " glob '*.PDF, *.png' Invoice.pdf scan.PNG notes.txt").out,
              "true\ntrue\nfalse\n");
    EXPECT_EQ(run_shell(probe + " quote \"$(printf 'a\\tb\\342\\200\\256c')\"").out,
              "\"a\\tb\\u202ec\"\n");
}

}  // namespace
