/*
 * Checks what is recorded when the process dies, step by step and then as a whole. The first tests
 * feed hand-written traces to the functions that split a trace into frames, choose the signature,
 * resolve the source place, cut the trace at the failing frame and build the scrubbed fields. The
 * last test makes the probe binary fail in several ways and reads the event from its spool. It
 * also checks that the process still ends by the same signal and that the error message stays out
 * of the record.
 */
#include "pemu/telemetry/panic.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <source_location>
#include <string>
#include <string_view>

#include "pemu/json/json.hpp"
#include "pemu/platform/child_run.hpp"
#include "pemu/platform/system_tools.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"
#include "telemetry_test_support.hpp"

namespace pemu::telemetry::panic {
namespace {

namespace fs = std::filesystem;

TEST(PanicFrames, KeepsNumberedFramesWithoutTheirHashSuffix) {
    struct Case {
        std::string trace;
        std::vector<std::string> kept;
    };
    // A hash suffix is "::h" and exactly sixteen hex digits of either case; with 15, with 17 or
    // with a "g" among them the name is kept whole. The frame number must fit in 32 bits, so
    // 4294967295 is accepted and 4294967296 is not. A leading plus is allowed before digits but
    // not alone, and spaces after the name are trimmed.
    const Case cases[] = {
        {"   12: app::session::spawn::h0123456789abcdef\n", {"app::session::spawn"}},
        {"1: a::b::h0123456789ABCDEF\r\n", {"a::b"}},
        {"1: a::b::h0123456789abcde\n", {"a::b::h0123456789abcde"}},
        {"1: a::b::h0123456789abcdef0\n", {"a::b::h0123456789abcdef0"}},
        {"1: a::b::h0123456789abcdeg\n", {"a::b::h0123456789abcdeg"}},
        {"1: a::hb::c::h0123456789abcdef\n", {"a::hb::c"}},
        {"0: main\n      at ./src/main.cpp:4\n", {"main"}},
        {"+: x\n-: x\n: x\n4294967296: x\n-1: x\nno colon\n", {}},
        {"+7: seven\n4294967295: last  \n", {"seven", "last"}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(frames(c.trace), c.kept) << c.trace;

    std::string sixty;
    // Sixty frames go in and the first 48 are kept, f0 to f47: the cut falls on the outer callers,
    // not on the frames near the failure.
    for (int i = 0; i < 60; ++i) sixty += std::to_string(i) + ": f" + std::to_string(i) + "\n";
    const auto kept = frames(sixty);
    ASSERT_EQ(kept.size(), 48u);
    EXPECT_EQ(kept.back(), "f47");
}

TEST(PanicSignature, IsTheFirstFrameOfOurOwnCode) {
    struct Case {
        std::vector<std::string> frames;
        std::string signature;
    };
    // The hook's own frame is passed over although it lies in the pemu namespace, as are the
    // standard library, the unwinder and the exception runtime. When nothing else is left, as in
    // the second case, the signature is empty.
    const Case cases[] = {
        {{"pemu::telemetry::panic::on_terminate()", "__cxxabiv1::__terminate(void (*)())", "std::terminate()",
          "_Unwind_RaiseException", "__cxa_throw", "pemu::engine::Registry::load()", "main"},
         "pemu::engine::Registry::load()"},
        {{"std::terminate()", "__gnu_cxx::__verbose_terminate_handler()", "<std::vector<int> as x>::f",
          "__libc_start_main", "<unknown>"},
         ""},
        {{}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(signature(c.frames), c.signature);
}

TEST(PanicLocation, NamesTheFileInTheTreeWithLineAndColumn) {
    const SourceRoots roots{"/src/tree", "/src/tree/build"};
    struct Case {
        std::string_view file;
        std::string absolute;
    };
    // A leading "./" or "../" resolves against the tree, an absolute path stays as it is, and any
    // other relative path belongs to the build folder.
    const Case cases[] = {{"./a/b.cpp", "/src/tree/a/b.cpp"},
                          {"../a/b.cpp", "/src/tree/a/b.cpp"},
                          {"/abs/c.cpp", "/abs/c.cpp"},
                          {"gen/d.cpp", "/src/tree/build/gen/d.cpp"}};
    for (const Case& c : cases) EXPECT_EQ(roots.absolute(c.file), c.absolute) << c.file;
    const auto here = std::source_location::current();
    const std::string text = location_text(here, roots);
    // The expected line and column come from the same location object, so edits above do not break
    // the test.
    EXPECT_TRUE(text.ends_with("panic_test.cpp:" + std::to_string(here.line()) + ":" + std::to_string(here.column())))
        << text;

    try {
        throw FatalError("never recorded");
    } catch (...) {
        // The trace is empty, so the place can only come from the exception itself.
        EXPECT_NE(location_of(std::current_exception(), "", SourceRoots{"/r", "/r/b"}).find("panic_test.cpp:"), std::string::npos);
    }
    try {
        throw std::runtime_error("no place of its own");
    } catch (...) {
        // A standard exception carries no place, so the one under app::run() is used. It gives a
        // line but no column, which is written as 0: "./app/run.cpp:12" becomes
        // "/r/app/run.cpp:12:0". The second trace has no place at all, hence "<unknown>".
        const std::string trace = "0: pemu::telemetry::x()\n1: app::run()\n      at ./app/run.cpp:12\n";
        EXPECT_EQ(location_of(std::current_exception(), trace, SourceRoots{"/r", "/r/b"}), "/r/app/run.cpp:12:0");
        EXPECT_EQ(location_of(std::current_exception(), "0: app::run()\n", SourceRoots{"/r", "/r/b"}), "<unknown>");
    }
}

// With debug information a trace names the functions inlined into the
// failing one ahead of it (a checked accessor, a helper that reports for its
// caller): the trace is kept from the frame at the reported place on.
TEST(PanicFailingFrame, IsTheFirstFrameAtTheReportedPlace) {
    // The traces below are built around this line, which plays the part of the reported place.
    const auto here = std::source_location::current();
    const std::string line = std::to_string(here.line());
    // The compiler's spelling of this file without its leading "./", "../"
    // and "/": what the compiler names relative to the build folder has as
    // many of those as the build folder lies away from the tree, anywhere.
    std::string_view name = here.file_name();
    while (name.starts_with("./") || name.starts_with("../") || name.starts_with("/")) {
        // Removes one leading component per turn: "../../a/b.cpp" becomes "../a/b.cpp" and then
        // "a/b.cpp". For a leading slash, find gives 0 and just the slash goes.
        name.remove_prefix(name.find('/') + 1);
    }
    const std::string tail(name);
    ASSERT_TRUE(tail.ends_with("pemu-telemetry/tests/panic_test.cpp")) << here.file_name();
    const std::string inlined = "0: as_string\n      at ./pemu-proto/json/include/pemu/json/value.hpp:205\n";
    const std::string rest = "2: main\n      at /r/app/main.cpp:3\n";
    struct Case {
        std::string name;
        std::string trace;
        std::size_t kept_from;  // where the answer starts in the trace
    };
    // The folder /r differs from the real one on purpose: frames are matched by the end of the
    // path and the line, not by the full spelling.
    const std::string at_place = "1: app::run()\n      at /r/" + tail + ":" + line + "\n";
    const std::string other_line = "1: app::run()\n      at /r/" + tail + ":" + std::to_string(here.line() + 1) + "\n";
    // The extra x makes the last part of the path look alike without starting at a folder
    // boundary, which must not count as a match.
    const std::string other_file = "1: app::run()\n      at /r/x" + tail + ":" + line + "\n";
    const std::string relative = "1: app::run()\n      at ../" + tail + ":" + line + "\n";
    const Case cases[] = {
        {"inlined frames ahead go", inlined + at_place + rest, inlined.size()},
        {"the build folder's spelling of the file", inlined + relative + rest, inlined.size()},
        {"the first frame is the place", at_place + rest, 0},
        {"no frame on that line", inlined + other_line + rest, 0},
        {"a file that only ends alike", inlined + other_file + rest, 0},
        {"no places at all", "0: as_string\n1: app::run()\n", 0},
        {"empty", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a matching frame nothing is cut and the whole trace comes back, which is what a
        // kept_from of 0 means there.
        EXPECT_EQ(from_failing_frame(c.trace, here), std::string_view(c.trace).substr(c.kept_from));
    }
}

TEST(PanicFields, AreScrubbedLikeEveryFreeTextThatLeaves) {
    const auto home = platform::home_dir();
    ASSERT_TRUE(home.has_value());
    const Fields fields =
        panic_fields(*home + "/src/x.cpp:1:2", {"std::terminate()", "app::f(" + *home + "/a b@example.com)"});
    // The signature is taken from the second frame, because std::terminate() is passed over, and
    // it is scrubbed like the frames. Comparing the whole text also fixes the key order.
    EXPECT_EQ(to_json(fields),
              R"j({"location":"~/src/x.cpp:1:2","signature":"app::f(~/a <email>)","frames":["std::terminate()","app::f(~/a <email>)"]})j");
}

// The name a frame gives a function of the probe: the symbol table's
// qualified one, or the debug information's bare one, by build type.
std::string bare_function(std::string symbol) {
    // "(anonymous namespace)::fail_in_probe()" becomes "fail_in_probe"; a name that is already
    // bare passes through unchanged.
    constexpr std::string_view anonymous = "(anonymous namespace)::";
    if (symbol.starts_with(anonymous)) symbol.erase(0, anonymous.size());
    if (symbol.ends_with("()")) symbol.resize(symbol.size() - 2);
    return symbol;
}

// The probe installs the hook, and then a thread ends the process: by an
// exception that escapes it, or by the tree's fatal-error path, taken
// directly or by a function that reports the error for its caller. The
// caller is the failing place: its file and its name are recorded, never
// the reporter's.
TEST(PanicHook, RecordsWhereAndTheFailingFunctionThenEndsTheProcessAsBefore) {
    // The mode is handed to the probe as its second argument, and function is the bare name
    // expected as the signature.
    struct Case {
        std::string mode;
        std::string function;
        std::string said;  // what the previous handler or the site says
    };
    const Case cases[] = {
        {"panic", "fail_in_probe",
         "terminate called after throwing an instance of 'pemu::telemetry::panic::FatalError'"},
        {"fatal", "fail_fatally_in_probe", "telemetry-probe: probe secret: an impossible state"},
        {"reported", "fail_through_a_report", "telemetry-probe: probe secret: an impossible state"},
        {"term", "fail_in_terminal_state_check",
         "pemu terminal state: internal fault: probe secret: out of bounds access"},
        {"json-member", "fail_on_a_missing_member", "telemetry-probe: probe secret: a member taken for granted"},
        {"json-kind", "fail_on_a_value_of_another_kind", "telemetry-probe: probe secret: a kind taken for granted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const test::TempDir dir("pemu-panic");
        platform::ChildCommand command;
        command.program = test::binary_dir() + "/pemu-telemetry/telemetry-probe";
        command.args = {dir.path().string(), c.mode};
        // A home above the source tree: the place is written from "~".
        const std::string home = fs::path(test::source_dir()).parent_path().string();
        command.env = platform::EnvPairs{{"PATH", "/usr/bin:/bin"}, {"HOME", home}};
        auto run = platform::run_child(std::move(command));
        ASSERT_TRUE(run.has_value()) << run.error().message;
        // WTERMSIG has a meaning only for a process ended by a signal, so that is checked first.
        // Ending by SIGABRT shows that the hook does not turn the failure into an ordinary exit.
        EXPECT_TRUE(WIFSIGNALED(run->wait_status)) << run->wait_status;
        EXPECT_EQ(WTERMSIG(run->wait_status), SIGABRT);
        EXPECT_NE(run->err.find(c.said), std::string::npos) << run->err;
        // The message must reach stderr in all modes, while the spool must not contain it; the
        // search through everything below is the other half of this rule.
        EXPECT_NE(run->err.find("probe secret"), std::string::npos) << run->err;

        std::vector<std::string> panics;
        // Collects lines of all kinds, so the search for the message covers events other than the
        // panic too.
        std::string everything;
        for (const auto& name :
             test_support::file_names((dir.path() / "telemetry" / "spool").string())) {
            for (const auto& line :
                 test_support::lines_of((dir.path() / "telemetry" / "spool" / name).string())) {
                everything += line + "\n";
                if (line.find("\"k\":\"panic\"") != std::string::npos) panics.push_back(line);
            }
        }
        // One failure gives one event, even where the fatal path records first and the abort
        // follows.
        ASSERT_EQ(panics.size(), 1u) << everything;
        EXPECT_EQ(everything.find("probe secret"), std::string::npos);
        auto event = json::parse(panics[0]);
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(*event->find("s")->if_string(), "incident");
        const json::Value* f = event->find("f");
        const std::string location = *f->find("location")->if_string();
        EXPECT_TRUE(location.starts_with("~/")) << location;
        EXPECT_NE(location.find("pemu-telemetry/probe/telemetry_probe.cpp:"), std::string::npos)
            << location;
        // Searches the whole field object, because a home path could also slip in through a frame
        // or the signature.
        EXPECT_EQ(json::to_text(*f).find(home), std::string::npos);
        const json::Array* frames = f->find("frames")->if_array();
        ASSERT_NE(frames, nullptr);
        // An empty list would pass the loop below without showing anything.
        ASSERT_FALSE(frames->empty());
        // The reporting code is in no frame, whatever its symbols say.
        const std::string listed = json::to_text(*f->find("frames"));
        for (const std::string_view own : {"on_terminate", "on_fatal", "record_panic", "fatal_error",
                                           "report_for_caller", "term::fatal", "fatal("}) {
            EXPECT_EQ(listed.find(own), std::string::npos) << own << " in " << listed;
        }
        EXPECT_EQ(bare_function(*f->find("signature")->if_string()), c.function)
            << json::to_text(*f);
        // A panic also leaves this entry in the spool, and it has to exist by the time the process
        // has died.
        EXPECT_TRUE(fs::exists(dir.path() / "telemetry" / "spool" / "urgent"));
    }
}

}  // namespace
}  // namespace pemu::telemetry::panic
