/*
 * Checks crash report handling from the choice of files to the event in the spool. Reports are
 * built as text in two parts, a JSON header line and a JSON body, and go either straight to parse
 * or through scan_with on a temporary directory with file times set by hand. A watermark file in
 * the state directory carries over from one scan to the next, so the order of put and scan within
 * a test matters. The last test runs the probe as a separate process and reads back what it
 * spooled.
 */
#include "pemu/telemetry/crash_reports.hpp"
#include "pemu/telemetry/recorder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "pemu/json/json.hpp"
#include "pemu/platform/child_run.hpp"
#include "pemu/platform/system_tools.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::telemetry::crash_reports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The same name goes into header and body. body_rest is spliced in after the procName value, so it
// must be empty or begin with a comma.
std::string report(const std::string& proc, const std::string& body_rest = "") {
    return R"({"app_name":")" + proc + R"(","timestamp":"2026-12-18 10:10:10.00 +0000","incident_id":"AB-1"})" +
           "\n" + R"({"procName":")" + proc + "\"" + body_rest + "}";
}

// One reports directory with its own state directory. recorded keeps growing over several scans,
// so an index into it counts from the first scan.
struct Folder {
    test::TempDir dir{"pemu-crash"};
    fs::path reports = dir.path() / "reports";
    std::string state = (dir.path() / "state").string();
    std::vector<Fields> recorded;

    // Ages count from one instant, so that two reports of the same age
    // carry the same time.
    const fs::file_time_type made = fs::file_time_type::clock::now();

    Folder() { fs::create_directories(reports); }

    void put(const std::string& name, const std::string& text, std::chrono::seconds age = 60s) {
        // The stream is a temporary and closes at the end of this statement. The time must be set
        // after that, since writing the contents would change it again.
        std::ofstream(reports / name, std::ios::binary) << text;
        fs::last_write_time(reports / name, made - age);
    }
    std::size_t scan() {
        return scan_with(reports.string(), state, [this](Fields f) { recorded.push_back(std::move(f)); },
                         now_ms());
    }
    fs::path watermark() const { return fs::path(state) / "telemetry" / "crash_watermark.json"; }
    // Gives the field as JSON text, so a string comes back with its quotes. The field must exist,
    // because the result of find is dereferenced unchecked.
    std::string field(std::size_t i, std::string_view key) const { return to_json(*recorded.at(i).find(key)); }
};

TEST(CrashScan, ReadsOnlyOurOwnProgramsReportFiles) {
    struct Case {
        std::string name;
        bool read;
    };
    // The contents are the same valid report throughout, so the file name alone decides. It must
    // start with a whole program name in the right case, which rules out "Pemu-" and "pemutalx-",
    // and end in .ips.
    const Case cases[] = {
        {"pemu-holder-2026-12-18-101010.ips", true},
        {"pemu-2026-12-18-101010.ips", true},
        {"pemutald-svc-1.ips", true},
        {"Pemu-holder-2026-12-18-101010.ips", false},
        {"pemutalx-2026.ips", false},
        {"pemu-holder-2026-12-18-101010.crash", false},
        {"other-2026.ips", false},
    };
    for (const Case& c : cases) {
        // Each case needs a fresh folder: a watermark left by one would hide the next case's file,
        // which is just as old.
        Folder f;
        f.put(c.name, report("pemu-holder"));
        EXPECT_EQ(f.scan(), c.read ? 1u : 0u) << c.name;
    }
}

TEST(CrashScan, PassesOverLinksAndHugeFiles) {
    Folder f;
    f.put("elsewhere.txt", report("pemu-holder"));
    // The target is a well-formed report under a name the scan ignores, so only the link could
    // bring it in.
    fs::create_symlink(f.reports / "elsewhere.txt", f.reports / "pemu-holder-link.ips");
    f.put("pemu-holder-huge.ips", report("pemu-holder"));
    // One byte over the limit, reached by extending a report that would otherwise count.
    fs::resize_file(f.reports / "pemu-holder-huge.ips", max_report_bytes + 1);
    // Resizing changes the modification time, so it is set again to a recent moment. The size, not
    // the age, must be what excludes the file.
    fs::last_write_time(f.reports / "pemu-holder-huge.ips", fs::file_time_type::clock::now() - 10s);
    EXPECT_EQ(f.scan(), 0u);
}

TEST(CrashScan, TheWatermarkMakesEachReportCountOnce) {
    Folder f;
    // Without a watermark the first scan looks back a week.
    f.put("pemu-holder-old.ips", report("pemu-holder"), 8 * 24h);
    EXPECT_EQ(f.scan(), 0u);
    // A scan that finds nothing recent writes no watermark, and the next one falls back on the
    // week again.
    EXPECT_FALSE(fs::exists(f.watermark()));

    // b is put before a and with the same time, so the order expected below can come only from the
    // paths.
    f.put("pemu-holder-b.ips", report("pemu-holder", R"(,"threads":[{"name":"b"}],"faultingThread":0)"), 120s);
    f.put("pemu-holder-a.ips", report("pemu-holder", R"(,"threads":[{"name":"a"}],"faultingThread":0)"), 120s);
    f.put("pemu-holder-other.ips", report("Finder"), 60s);  // another program's: passed, not recorded
    f.put("pemu-holder-broken.ips", "no header line", 30s);
    EXPECT_EQ(f.scan(), 2u);
    ASSERT_EQ(f.recorded.size(), 2u);
    EXPECT_EQ(f.field(0, "thread_name"), "\"a\"");  // same time: path order
    EXPECT_EQ(f.field(1, "thread_name"), "\"b\"");
    struct stat st {};
    ASSERT_EQ(::stat(f.watermark().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The mark stands at the newest file passed, here the broken one, although it produced no
    // event. An unreadable report is therefore not tried again at each scan.
    const auto mark = json::parse(test::file_bytes(f.watermark().string()));
    ASSERT_TRUE(mark.has_value());
    const auto newest = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::file_clock::to_sys(fs::last_write_time(f.reports / "pemu-holder-broken.ips")).time_since_epoch());
    EXPECT_EQ(json::to_text(*mark), R"({"mtime_ms":)" + std::to_string(newest.count()) + "}");

    EXPECT_EQ(f.scan(), 0u);
    // The positional form is read too; an older mark lets the reports in again.
    test::write_file(f.watermark().string(), "[" + std::to_string(newest.count() - 100000) + "]");
    // The broken file is 30 s old and the mark now lies 100 s before it, at an age of 130 s. The
    // two reports aged 120 s are newer than that and count again.
    EXPECT_EQ(f.scan(), 2u);
}

TEST(CrashParse, FindsTheCrashedThreadItsFramesAndTheExceptionName) {
    // Several parts of this body mislead on purpose: faultingThread points past the three threads,
    // a symbol is named like a library, one frame refers to a missing image and another is empty.
    const std::string body = R"({"procName":"pemutald-svc","faultingThread":7,
      "threads":[{"frames":[]},{"triggered":true,"queue":"com.pemu.q","frames":[
        {"imageIndex":1,"symbol":"libsystem_kernel","symbolLocation":8},
        {"imageIndex":0,"symbol":"main","symbolLocation":42},
        {"imageIndex":9,"imageOffset":7982},
        {}]},{"name":"third"}],
      "usedImages":[{"name":"pemutald-svc"},{"name":"libsystem_kernel.dylib"}],
      "exception":{"type":"EXC_CRASH","signal":"SIGABRT"},
      "termination":{"code":-6,"namespace":"SIGNAL"},
      "lastExceptionBacktrace":[{"imageIndex":1,"symbol":"__exceptionPreprocess","symbolLocation":1},
                                {"imageIndex":1,"symbol":"objc_exception_throw"}],
      "asi":{"a":["x"],"b":["*** Terminating app due to uncaught exception 'Bad Name'"],
             "c":["uncaught exception 'NSInvalidArgumentException', reason"]},
      "bundleInfo":{"CFBundleShortVersionString":"1.2.3"}})";
    auto parsed = parse(R"({"name":"x"})"
                        "\n" +
                        body);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->process, "pemutald-svc");
    // The number is taken from faultingThread as it stands, while the frames come from the thread
    // marked as triggered, which is at index 1.
    EXPECT_EQ(parsed->crashed_thread, 7u);
    // The triggered thread has no name of its own, so its queue label is used.
    EXPECT_EQ(parsed->thread_name, "com.pemu.q");
    // A frame reads image!symbol+offset. Without a symbol the image offset appears in hex, 7982
    // being 0x1f2e, and an image that cannot be found becomes "?".
    EXPECT_EQ(parsed->frames, (std::vector<std::string>{"libsystem_kernel.dylib!libsystem_kernel+8",
                                                         "pemutald-svc!main+42", "?!0x1f2e", "?!0x0"}));
    EXPECT_EQ(parsed->app_frames, std::vector<std::string>{"pemutald-svc!main+42"});
    // 'Bad Name' comes first but contains a space and is passed over. The search goes on to the
    // next message.
    EXPECT_EQ(parsed->objc_exception, "NSInvalidArgumentException");
    EXPECT_EQ(parsed->app_version, "1.2.3");
    EXPECT_EQ(parsed->termination_code, -6);
    EXPECT_EQ(parsed->exception_type, "EXC_CRASH");
    // Exception frames that are only machinery leave the thread's frames.
    EXPECT_EQ(parsed->signature(), "pemutald-svc!main+42");

    // A header alone, a process that is not ours and a body that is not JSON each give no report.
    // An empty body object is enough when the header names one of our programs.
    EXPECT_FALSE(parse(R"({"name":"pemu"})").has_value());
    EXPECT_FALSE(parse("{}\n" R"({"procName":"Safari"})").has_value());
    EXPECT_FALSE(parse("{}\nnot json").has_value());
    EXPECT_TRUE(parse(R"({"app_name":"pemu"})" "\n{}").has_value());

    // An empty or non-text name is none: the next choice names the process.
    struct Case {
        std::string text;
        std::string process;
    };
    // The choices run from procName in the body to name and then app_name in the header. In the
    // second case both earlier names are empty, which leaves "pemutal".
    const Case cases[] = {
        {R"({"name":"pemu-holder"})" "\n" R"({"procName":""})", "pemu-holder"},
        {R"({"name":"","app_name":"pemutal"})" "\n" R"({"procName":""})", "pemutal"},
        {R"({"name":"pemu"})" "\n" R"({"procName":7})", "pemu"},
        {R"({"name":"pemu"})" "\n" R"({"procName":"pemutal-mcp"})", "pemutal-mcp"},
    };
    for (const Case& c : cases) {
        const auto named = parse(c.text);
        ASSERT_TRUE(named.has_value()) << c.text;
        EXPECT_EQ(named->process, c.process) << c.text;
    }
    EXPECT_FALSE(parse(R"({"name":""})" "\n" R"({"procName":""})").has_value());
}

TEST(CrashParse, TheSignaturePrefersTheThrowingFrameOfOurOwnPrograms) {
    auto parsed = parse("{}\n" R"({"procName":"pemu","usedImages":[{"name":"CoreFoundation"},{"name":"pemu"}],
      "lastExceptionBacktrace":[{"imageIndex":0,"symbol":"__exceptionPreprocess"},
        {"imageIndex":0,"symbol":"-[NSArray objectAtIndex:]","symbolLocation":3},
        {"imageIndex":1,"symbol":"App.run","symbolLocation":9}],
      "threads":[{"triggered":true,"frames":[{"imageIndex":1,"symbol":"other"}]}]})");
    ASSERT_TRUE(parsed.has_value());
    // The first two exception frames belong to CoreFoundation, so the first one in our own image
    // gives the signature. It wins over "other" from the crashed thread.
    EXPECT_EQ(parsed->signature(), "pemu!App.run+9");
    // With no frames at all the signature is empty text, not an error.
    EXPECT_EQ(parse("{}\n" R"({"procName":"pemu"})")->signature(), "");
}

TEST(CrashReportEvent, EveryFreeTextIsScrubbed) {
    // The real home directory is used because the scrubber replaces that path with "~", whatever
    // it is on the machine running the test.
    const auto home = platform::home_dir();
    ASSERT_TRUE(home.has_value());
    const std::string token = "0123456789abcdef0123456789abcdef01234567";
    auto parsed = parse(R"({"app_name":"pemu-holder","app_version":"0.11.4","timestamp":"t"})"
                        "\n" R"({"procName":"pemu-holder","exception":{"subtype":"sent by bob@example.com"},)"
                        R"("termination":{"indicator":"trap )" + token + R"("},"usedImages":[{"name":"pemu-holder"}],)"
                        R"("threads":[{"triggered":true,"frames":[{"imageIndex":0,"symbol":"run )" + *home +
                        R"(/src/app/x.cpp:3"}]}]})");
    ASSERT_TRUE(parsed.has_value());
    const std::string event = to_json(report_fields(*parsed, 5));
    // Comparing the whole text fixes the order of the keys as well. Missing values are written as
    // null and an empty frame list as [], so the keys are the same for each report. A symbol
    // without a location gets +0.
    EXPECT_EQ(event,
              R"({"process":"pemu-holder","app_version":"0.11.4","incident_id":null,"crashed_at":5,"timestamp":"t",)"
              R"("exception":null,"signal":null,"subtype":"sent by <email>","termination":"trap <redacted>",)"
              R"("namespace":null,"code":null,"thread":null,"thread_name":null,"objc_exception":null,)"
              R"("signature":"pemu-holder!run ~/src/app/x.cpp:3+0","exception_frames":[],)"
              R"("app_frames":["pemu-holder!run ~/src/app/x.cpp:3+0"],"frames":["pemu-holder!run ~/src/app/x.cpp:3+0"]})");
}

// The probe scans as the daemon's watcher does, into a real spool.
TEST(CrashScanProbe, RecordsTheNewReportsOnceAsIncidents) {
    Folder f;
    f.put("pemu-holder-2026-12-18-101010.ips", report("pemu-holder"));
    // The body's empty name gives way to the header's.
    f.put("pemu-holder-2026-12-18-101011.ips", R"({"name":"pemu-holder"})"
                                               "\n"
                                               R"({"procName":""})");
    // Runs the probe with little more than a PATH. A failure to start or a bad exit gives
    // "<failed>", which then shows up in the comparison.
    const auto scan_once = [&] {
        platform::ChildCommand command;
        command.program = test::binary_dir() + "/pemu-telemetry/telemetry-probe";
        command.args = {f.state, "crash-scan", f.reports.string()};
        command.env = platform::EnvPairs{{"PATH", "/usr/bin:/bin"}};
        auto run = platform::run_child(std::move(command));
        return run && run->succeeded() ? run->out : std::string("<failed>");
    };
    EXPECT_EQ(scan_once(), "2\n");
    // This is a new process with no memory of the first run, so only the watermark on disk can
    // bring the count to zero.
    EXPECT_EQ(scan_once(), "0\n");
    std::string reports;
    for (const auto& entry : fs::directory_iterator(fs::path(f.state) / "telemetry" / "spool")) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            // Other kinds of event may share the spool, so only the crash report lines are
            // collected.
            if (line.find("\"k\":\"crash.report\"") != std::string::npos) reports += line + "\n";
        }
    }
    EXPECT_NE(reports.find("\"s\":\"incident\",\"f\":{\"process\":\"pemu-holder\""), std::string::npos) << reports;
    // Counted after both runs: one line for each report file, and none added by the second scan.
    EXPECT_EQ(std::count(reports.begin(), reports.end(), '\n'), 2) << reports;
}

}  // namespace
}  // namespace pemu::telemetry::crash_reports
