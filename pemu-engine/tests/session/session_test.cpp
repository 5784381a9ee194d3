// The session object: its small rules, direct sessions on real
// pseudo-terminals (bash, cat -v, Python), and held sessions through the real
// launcher, job runner and holder program.

#include "pemu/engine/session/session.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "pemu/engine/hooks/text.hpp"
#include "pemu/engine/held/held_pump.hpp"
#include "pemu/engine/holder/launch_wait.hpp"
#include "pemu/platform/thread_name.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/environment.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/processes.hpp"
#include "pemu/test/temp_dir.hpp"
#include "telemetry_spool.hpp"

namespace pemu::engine {
namespace session_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::TempDir;
using Case = proto::SessionStatus::Case;
using testing::process_telemetry;
using testing::recorded;

const std::string bin = pemu::test::binary_dir();
const std::string holder_program = bin + "/holder/pemu-holder";
// The fixture for held sessions points PEMU_LAUNCHCTL at this program, so jobs go through it under
// a private folder.
const std::string runner = bin + "/pemu-platform/jobrunner/pemu-launchctl";
const std::string session_probe = bin + "/pemu-engine/probe/session-probe";

// The process id keeps ids apart between test processes and the counter within one, so log files,
// sockets and telemetry records found by id belong to one session.
std::string next_id() {
    static int n = 0;
    return "s_sess" + std::to_string(::getpid()) + "_" + std::to_string(++n);
}

// An engine with no manifests loaded, for tests that do not depend on agent detection.
Manifests no_manifests() { return std::make_shared<const detect::ManifestEngine>(); }

// Describes a direct session; held_spec() adds the holder to the result. Logs go under the test's
// own folder, which must outlive the session.
SessionSpec spec_for(const TempDir& folder, std::vector<std::string> argv,
                     std::string agent = "shell", std::uint16_t cols = 80,
                     std::uint16_t rows = 24) {
    SessionSpec spec;
    spec.session_id = next_id();
    spec.argv = std::move(argv);
    // A fixed environment keeps the caller's settings out. PS1 matters most: tests wait for its
    // dollar sign before they type into bash.
    spec.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                {"TERM", "xterm-256color"},
                {"HOME", folder.path().string()},
                {"PS1", "$ "},
                {"LC_ALL", "C"}};
    spec.cwd = "/";
    spec.cols = cols;
    spec.rows = rows;
    spec.agent_id = std::move(agent);
    spec.log_folder = folder / "logs";
    return spec;
}

// Joins the screen's rows with a newline after each, so a test can look for a whole line as
// "\nhi\n". It takes the screen lock, so a caller must not hold that lock already.
std::string screen_of(const Session& session) {
    std::string all;
    auto screen = session.shared()->screen.lock();
    for (const auto& line : screen->lines()) all += line + "\n";
    return all;
}

// Polls the screen until the text appears or the limit passes. Text that is already there
// satisfies it at once, so a test must wait for something that only the awaited step can print.
bool shows(const Session& session, std::string_view text,
           std::chrono::milliseconds limit = 15s) {
    return eventually([&] { return screen_of(session).find(text) != std::string::npos; }, limit);
}

// Counts matches that do not overlap. The needle must not be empty, because the search moves on by
// its length.
std::size_t count_of(std::string_view haystack, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string_view::npos;
         at = haystack.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

// The names of this process's threads.
std::multiset<std::string> thread_names() {
    // A multiset, because names cut to the system's limit can be the same for several threads and
    // the tests compare how many there are.
    std::multiset<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string name = test::file_bytes(task.path() / "comm");
        // The kernel ends the name in comm with a newline, which would spoil the comparison with
        // session_thread_name().
        if (!name.empty() && name.back() == '\n') name.pop_back();
        names.insert(name);
    }
    return names;
}

// Walking the folder opens a descriptor that is itself listed. Each call includes its own, so two
// results can still be compared.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// ---------------------------------------------------------------------------
// Small rules.

TEST(SessionRules, SubmitKeys) {
    // A submit is one whole write: a lone y or n, a carriage return, a newline, the pair \r\n,
    // Ctrl-C or Escape. The same bytes doubled or in another order, as in \n\n or \n\r, do not
    // count.
    const std::pair<std::string_view, bool> cases[] = {
        {"y", true},     {"n", true},      {"\r", true},  {"\r\n", true}, {"\x03", true},
        {"\x1b", true},  {"\n", true},     {"yes", false}, {"\n\n", false}, {"\x08", false},
        {"\x7f", false}, {"a", false},     {"", false},   {"\n\r", false},
    };
    // The length is printed in place of the bytes, which are mostly control characters.
    for (const auto& [bytes, submit] : cases) EXPECT_EQ(is_submit(bytes), submit) << bytes.size();
}

// Each key is one write as it would come from the terminal, and the buffer carries over from one
// to the next.
TEST(SessionRules, PromptBufferEdits) {
    struct Edit {
        std::vector<std::string> keys;
        std::string buffer;                 // after the keys
        std::optional<std::string> line;    // what the last key submitted
    };
    // In the first row the erase takes the x from "add a menx", u completes the word, and the
    // return hands the line over and empties the buffer. Ctrl-W on "one two  " drops the trailing
    // spaces and the word but keeps the space after "one".
    const Edit cases[] = {
        {{"a", "d", "d", " ", "a", " ", "m", "e", "n", "x", "\x08", "u", "\r"}, "", "add a menu"},
        // A whole UTF-8 character goes with one erase.
        {{"caf\xc3\xa9", "\x7f"}, "caf", std::nullopt},
        {{"one two  ", "\x17"}, "one ", std::nullopt},
        {{"one two", "\x15"}, "", std::nullopt},
        {{"\x1b[200~pasted\x1b[201~"}, "pasted", std::nullopt},
        // Control bytes and escapes leave the buffer alone.
        {{"ab", "\x1b[A"}, "ab", std::nullopt},
        {{"ab", "\x01"}, "ab", std::nullopt},
        {{"ab", "\xff\xfe"}, "ab", std::nullopt},
        {{"  ", "\n"}, "", "  "},
        {{"\x08"}, "", std::nullopt},
    };
    for (const auto& c : cases) {
        std::string buffer;
        std::optional<std::string> line;
        // Every key overwrites the result, so what is compared is what the last key submitted; an
        // earlier submission would go unnoticed here.
        for (const auto& key : c.keys) line = edit_prompt_buffer(buffer, key);
        EXPECT_EQ(buffer, c.buffer) << c.keys.front();
        EXPECT_EQ(line, c.line) << c.keys.front();
    }
}

TEST(SessionRules, BracketedPasteTurnsControlsIntoSpaces) {
    // The literal is split because a hex escape takes in every hex digit that follows, and b is
    // one.
    EXPECT_EQ(bracket_paste("a\x1b" "b"), "\x1b[200~a b\x1b[201~");
    // Tab, newline and carriage return are the controls that pass through unchanged.
    EXPECT_EQ(bracket_paste("x\ty\nz\r"), "\x1b[200~x\ty\nz\r\x1b[201~");
    // U+0085 (a C1 control) is a space; é and U+00A0 stay.
    EXPECT_EQ(bracket_paste("\xc2\x85\xc3\xa9\xc2\xa0\x7f"), "\x1b[200~ \xc3\xa9\xc2\xa0 \x1b[201~");
}

TEST(SessionRules, PixelSizesStopAt65535) {
    using P = std::pair<std::uint16_t, std::uint16_t>;
    // Columns times cell width and rows times cell height: 80 * 16 = 1280 and 24 * 34 = 816.
    EXPECT_EQ(pixel_size(80, 24, 16, 34), (P{1280, 816}));
    // 5000 * 16 is 80000, which does not fit in sixteen bits. It must stop at 65535, since a
    // wrapped value would tell the program a far too small width.
    EXPECT_EQ(pixel_size(5000, 24, 16, 34), (P{65535, 816}));
    // The two sides are limited separately: 4095 * 16 = 65520 still fits, while 2000 * 34 = 68000
    // does not.
    EXPECT_EQ(pixel_size(4095, 2000, 16, 34), (P{65520, 65535}));
    EXPECT_EQ(pixel_size(500, 10, 200, 20), (P{65535, 200}));
}

// Text that is not a whole number, or a number too large to hold, gives the default of 32 MiB. A
// number that parses but is below 1 MiB is raised to 1 MiB, which is why -5 and a lone minus sign
// end differently.
TEST(SessionRules, HolderLogCapacityFromTheEnvironment) {
    const std::pair<const char*, std::int64_t> cases[] = {
        {nullptr, 33'554'432},   {"", 33'554'432},       {"lots", 33'554'432},
        {"-5", 1'048'576},       {"1", 1'048'576},       {"1048577", 1'048'577},
        {"+2000000", 2'000'000}, {"+", 33'554'432},      {"-", 33'554'432},
        {"12x", 33'554'432},     {"99999999999999999999", 33'554'432},
    };
    for (const auto& [value, bytes] : cases) {
        EXPECT_EQ(parse_holder_log_capacity(value), bytes) << (value ? value : "unset");
    }
    // The same value through the real variable shows that holder_log_capacity() reads the
    // environment and applies the same parsing.
    const test::EnvVar set("PEMUTAL_HOLDER_LOG_BYTES", "+2000000");
    EXPECT_EQ(holder_log_capacity(), 2'000'000);
}

TEST(SessionRules, ThreadNamesAreCut) {
    // The prefix takes 13 of the 15 characters Linux allows for a thread name, so two characters
    // of the id are left. All ids that begin with s_ therefore share one name, and the thread
    // tests below count names instead of looking for one.
    EXPECT_EQ(session_thread_name("s_1"), "pemu-session-s_");
    EXPECT_EQ(session_thread_name("").size(), 13U);
    EXPECT_LE(session_thread_name("s_0123456789abcdef").size(), 15U);
}

// ---------------------------------------------------------------------------
// Transport choice.

TEST(SessionSpawn, BadRemoteLaunchesAreRefusedBeforeAnythingStarts) {
    // Set up before the first spawn, because the refusal's record is read back below.
    process_telemetry();
    const TempDir folder{"pemu-sess"};
    SessionSpec spec = spec_for(folder, {"/bin/true"});
    spec.remote = RemoteSessionSpec{};
    spec.remote->host_id = "host-1";
    // A remote session and a local holder exclude each other; this clash is reported even though
    // the remote request is still empty.
    spec.holder = HolderConfig{folder / "h", holder_program};
    auto both = Session::spawn(spec, no_manifests());
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().kind, platform::ErrorKind::invalid_input);
    EXPECT_EQ(both.error().message, both_holders_text);
    const auto failed = recorded("session.launch_failed", spec.session_id);
    // Exactly one record: the refusal is logged once, with the transport that was asked for.
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_NE(failed[0].find("\"transport\":\"remote\""), std::string::npos) << failed[0];
    EXPECT_NE(failed[0].find("\"stage\":\"spawn\""), std::string::npos) << failed[0];

    // With the holder gone the clash is over, so the next check is reached and turns down the
    // request that was never filled in.
    spec.holder.reset();
    auto invalid = Session::spawn(spec, no_manifests());
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().kind, platform::ErrorKind::other) << "an empty launch request";

    // A reference into the spec, so the fields set here are what the third spawn sees. All the
    // others are filled in sensibly so that the mismatched session id is the one thing left to
    // refuse.
    proto::LaunchRequest& request = spec.remote->request;
    request.session_id = "s_another";
    request.session_token = proto::SessionToken(std::string(64, 'a'));
    request.argv = {"bash"};
    request.cwd = "/";
    request.cols = 80;
    request.rows = 24;
    auto other = Session::spawn(spec, no_manifests());
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, platform::ErrorKind::invalid_input) << other.error().message;
    EXPECT_EQ(other.error().message, "remote launch session id does not match SessionSpec");
    // None of the three refusals got as far as making the log folder or the holders folder.
    EXPECT_FALSE(fs::exists(folder / "logs"));
    EXPECT_FALSE(fs::exists(folder / "h"));
}

// ---------------------------------------------------------------------------
// Direct sessions.

TEST(DirectSessionLaunch, TypedCommandRunsAndTheExitCodeIsKept) {
    process_telemetry();
    const TempDir folder{"pemu-sess"};
    // Without startup files the prompt stays the PS1 from spec_for() and no one's shell settings
    // change the output.
    const SessionSpec spec = spec_for(folder, {"bash", "--norc", "--noprofile"});
    auto session = Session::spawn(spec, no_manifests());
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_TRUE(session->direct());
    EXPECT_GT(session->shared()->child_pid.load(), 0);
    // Typing begins once the prompt is drawn, so the shell is known to be reading.
    ASSERT_TRUE(shows(*session, "$"));
    // The return key sends \r; the terminal turns it into the newline that bash waits for.
    ASSERT_TRUE(session->write_input("echo hi; exit 3\r"));
    ASSERT_TRUE(eventually([&] { return session->shared()->exited.load(); }, 15s));
    // The newlines on both sides select the output line. The echoed command also contains "hi",
    // but with other text on its row.
    EXPECT_NE(screen_of(*session).find("\nhi\n"), std::string::npos) << screen_of(*session);
    // The code is 3 and there is no signal, so a normal exit can be told from a killed program.
    EXPECT_EQ(*session->shared()->exit.lock(), (ChildExit{3, std::nullopt}));
    EXPECT_EQ(session->shared()->status.lock()->which, Case::exited);
    // The log folder holds the session's output log.
    EXPECT_TRUE(fs::exists(folder / ("logs/" + spec.session_id + ".bin")));
    // Input to an exited session is refused.
    auto late = session->write_input("x");
    // The write after the exit must fail with a clear error instead of being dropped silently.
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, platform::ErrorKind::broken_pipe);
    EXPECT_EQ(late.error().message, session_exited_text);

    const auto launches = recorded("session.launch", spec.session_id);
    // One launch gives one record, and it carries the transport and the time taken.
    ASSERT_EQ(launches.size(), 1U);
    EXPECT_NE(launches[0].find("\"transport\":\"direct\""), std::string::npos) << launches[0];
    EXPECT_NE(launches[0].find("\"ms\":"), std::string::npos) << launches[0];
}

TEST(DirectSessionLaunch, ThePumpThreadIsNamedAndEndsWithTheSession) {
    const TempDir folder{"pemu-sess"};
    const SessionSpec spec = spec_for(folder, {"cat"});
    const std::string name = session_thread_name(spec.session_id);
    EXPECT_EQ(name, platform::cut_thread_name("pemu-session-" + spec.session_id));
    // The count is taken before the spawn because the cut name may already belong to another
    // session's thread.
    const auto before = thread_names().count(name);
    {
        // The inner block ends the session, and its destructor is what the check after it is
        // about.
        auto session = Session::spawn(spec, no_manifests());
        ASSERT_TRUE(session) << session.error().message;
        // Polled, since spawn() returning does not mean that the new thread already shows its
        // name.
        EXPECT_TRUE(eventually([&] { return thread_names().count(name) == before + 1; }));
        const pid_t child = session->shared()->child_pid.load();
        ASSERT_GT(child, 0);
    }
    // Released: the pump joined, the child's group killed. A joined thread
    // can still be listed for a moment, until the kernel has reaped it.
    EXPECT_TRUE(eventually([&] { return thread_names().count(name) == before; }))
        << thread_names().count(name);
}

TEST(DirectSessionLaunch, AFailedLaunchLeavesNothingBehind) {
    const TempDir folder{"pemu-sess"};
    // The log folder cannot be made: its parent is a file.
    test::write_file(folder / "file", "x");
    SessionSpec spec = spec_for(folder, {"sleep", "1000"});
    spec.log_folder = folder / "file/logs";
    const std::string marker = "pemu-marker-" + spec.session_id;
    spec.argv = {"sh", "-c", "exec sleep 1000", marker};
    // Descriptors and pump threads are counted right before the spawn, so anything left over
    // afterwards comes from the failed launch.
    const std::size_t descriptors = open_descriptors();
    const std::string pump_name = session_thread_name(spec.session_id);
    const auto pumps = thread_names().count(pump_name);
    auto session = Session::spawn(spec, no_manifests());
    ASSERT_FALSE(session);
    // Checked at once, without polling: the cleanup must be finished by the time spawn() returns
    // its error.
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(thread_names().count(pump_name), pumps);
    // The child that had started is gone (collected or at least killed).
    EXPECT_TRUE(eventually([&] { return test::processes_with_argument(marker).empty(); }));

    // A program that does not exist fails the same clean way or runs to 127.
    SessionSpec missing = spec_for(folder, {"/nonexistent/program"});
    auto absent = Session::spawn(missing, no_manifests());
    // Both outcomes are accepted. If the launch itself succeeds, the child must end with 127, the
    // code shells use for a command that was not found.
    if (absent) {
        ASSERT_TRUE(eventually([&] { return absent->shared()->exited.load(); }));
        EXPECT_EQ(absent->shared()->exit.lock()->value().code, 127);
    }
}

// Three writers with 20 lines each, plus "ready", make 61 lines. They fit in the 80 rows asked
// for, so nothing scrolls away before the screen is read.
TEST(DirectSessionInput, KeysArriveWholeAndInOrderFromEveryThread) {
    const TempDir folder{"pemu-sess"};
    // No echo, so only what cat writes back is on the screen.
    auto session = Session::spawn(
        spec_for(folder, {"sh", "-c", "stty -echo; echo ready; exec cat -v"}, "shell", 80, 80),
        no_manifests());
    ASSERT_TRUE(session) << session.error().message;
    // Waiting for "ready" makes sure echo is already off, otherwise each line would appear twice.
    ASSERT_TRUE(shows(*session, "ready"));
    std::vector<std::thread> writers;
    for (char who : {'a', 'b', 'c'}) {
        // The letter is captured by value because the loop variable changes while the thread runs.
        writers.emplace_back([&, who] {
            for (int i = 0; i < 20; ++i) {
                ASSERT_TRUE(session->write_input(std::string(1, who) + std::to_string(i) + "\r"));
            }
        });
    }
    for (auto& t : writers) t.join();
    ASSERT_TRUE(shows(*session, "c19"));
    // Any of the writers may finish last, so seeing c19 does not mean the other two are complete.
    ASSERT_TRUE(eventually([&] {
        const std::string text = screen_of(*session);
        return text.find("a19") != std::string::npos && text.find("b19") != std::string::npos;
    }));
    const std::string text = screen_of(*session);
    for (char who : {'a', 'b', 'c'}) {
        std::size_t last = 0;
        for (int i = 0; i < 20; ++i) {
            // With a newline at both ends, a1 cannot match the start of a10 or a19, and a line
            // broken up by another writer is not found at all.
            const std::string line = "\n" + std::string(1, who) + std::to_string(i) + "\n";
            const auto at = text.find(line);
            ASSERT_NE(at, std::string::npos) << line << text;
            // Lines of different writers may be mixed, but within one writer each must come after
            // the one before it.
            EXPECT_GE(at, last) << line;
            last = at;
        }
    }
}

TEST(DirectSessionInput, TheKeyboardGateStopsTypingButNotTheMouse) {
    const TempDir folder{"pemu-sess"};
    auto session = Session::spawn(
        spec_for(folder, {"sh", "-c", "stty -echo; echo ready; exec cat -v"}), no_manifests());
    ASSERT_TRUE(session) << session.error().message;
    ASSERT_TRUE(shows(*session, "ready"));
    // Clearing the flag makes the keyboard modes unknown. Keys could then be encoded wrongly for
    // the program, so typing and pasting are refused.
    session->shared()->keyboard_tracked = false;
    EXPECT_TRUE(session->enhanced_keyboard_owner());
    EXPECT_EQ(session->keyboard_state().enhancements,
              term::ScreenKeyboardState::Enhancements::unknown);
    // While the modes are unknown, the answer depends on the argument: false is turned away and
    // true is let in.
    EXPECT_FALSE(session->allows_keyboard_controller(false));
    EXPECT_TRUE(session->allows_keyboard_controller(true));
    auto typed = session->write_input("secret\r");
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().kind, platform::ErrorKind::unsupported);
    EXPECT_EQ(typed.error().message, InputModesUnavailable::text);
    auto pasted = session->paste_text("pasted\r");
    ASSERT_FALSE(pasted);
    // The mouse report goes through as raw bytes. The text and return after it complete a line,
    // which the terminal needs before cat gets to read anything.
    ASSERT_TRUE(session->write_mouse("\x1b[<0;1;1Mmouse\r"));
    ASSERT_TRUE(shows(*session, "mouse"));
    // Input arrives in order, so once "mouse" is visible, the earlier "secret" and "pasted" would
    // be visible too if they had been let through.
    const std::string text = screen_of(*session);
    EXPECT_NE(text.find("^[[<0;1;1Mmouse"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("pasted"), std::string::npos) << text;
}

TEST(DirectSessionInput, BracketedPasteWrapsAndBlanksControls) {
    const TempDir folder{"pemu-sess"};
    auto session = Session::spawn(
        spec_for(folder, {"sh", "-c", "stty -echo; printf '\\033[?2004hready\\n'; exec cat -v"}),
        no_manifests());
    ASSERT_TRUE(session) << session.error().message;
    ASSERT_TRUE(shows(*session, "ready"));
    // The wrapping depends on the mode the program asked for, so the paste must wait until the
    // session has seen that request.
    ASSERT_TRUE(eventually([&] { return session->bracketed_paste(); }));
    // The Escape inside the text becomes a space. Left in, it could start a control sequence or
    // end the paste early in the program.
    ASSERT_TRUE(session->paste_text("a\x1b" "b"));
    // The return is sent as typed input after the paste, so it falls outside the closing marker
    // and releases the line to cat.
    ASSERT_TRUE(session->write_input("\r"));
    ASSERT_TRUE(shows(*session, "^[[200~a b^[[201~")) << screen_of(*session);
}

// An agent session whose program neither echoes nor prints, so that only
// the test decides its status.
class PromptTitle : public ::testing::Test {
  protected:
    // Runs before each test, so every test starts with no title, an empty prompt buffer and a live
    // program to write to.
    void SetUp() override {
        auto spawned = Session::spawn(
            // Raw mode: a line read without echo would look like a password prompt.
            spec_for(folder, {"sh", "-c", "stty raw -echo; exec cat >/dev/null"}, "codex"),
            no_manifests());
        ASSERT_TRUE(spawned) << spawned.error().message;
        session.emplace(std::move(*spawned));
    }

    void type_keys(Case status) {
        // The keys spell "add a menx", erase the x and add u before the return, so the captured
        // prompt is "add a menu" only if the erase is applied.
        for (const std::string key : {"a", "d", "d", " ", "a", " ", "m", "e", "n", "x", "\x7f",
                                      "u", "\r"}) {
            *session->shared()->status.lock() = proto::SessionStatus::of(status);
            ASSERT_TRUE(session->write_input(key));
        }
    }

    TempDir folder{"pemu-sess"};
    std::optional<Session> session;
};

TEST_F(PromptTitle, TheFirstPromptTypedWhileWorkingBecomesTheTitle) {
    // Taken before typing, so that the new title can be shown to raise the revision, which tells
    // others that the record changed.
    const auto revision = session->shared()->revision.load();
    type_keys(Case::working);
    // The expected title goes through the same function as the hooks use, so the test does not
    // depend on how a prompt is shortened.
    const std::string title = hooks::title_from_prompt("add a menu");
    // An empty title would make the comparison below say little.
    ASSERT_FALSE(title.empty());
    EXPECT_EQ(*session->shared()->prompt_title.lock(), std::optional<std::string>(title));
    EXPECT_GT(session->shared()->revision.load(), revision);
    // A later prompt never replaces the first.
    session->capture_prompt_title("something else");
    EXPECT_EQ(*session->shared()->prompt_title.lock(), std::optional<std::string>(title));
}

TEST_F(PromptTitle, KeysWhileTheAgentAsksCaptureNothing) {
    type_keys(Case::needs_input);
    EXPECT_FALSE(session->shared()->prompt_title.lock()->has_value());
    // The keys are not even collected while the agent asks. Leftover text would otherwise end up
    // in front of the next real prompt.
    EXPECT_TRUE(session->shared()->prompt_input.lock()->empty());
}

TEST(DirectSessionInput, SubmitAndInputSignalsFollowTheKeys) {
    const TempDir folder{"pemu-sess"};
    auto session = Session::spawn(spec_for(folder, {"sh", "-c", "exec cat >/dev/null"}, "codex"),
                                  no_manifests());
    ASSERT_TRUE(session) << session.error().message;
    // The observer may be called from another thread, so the list is guarded.
    std::mutex mutex;
    std::vector<bool> submits;
    set_signal_observer([&](std::string_view id, const PumpSignal& sent) {
        // The observer is set for the whole process, so signals of other sessions have to be
        // filtered out.
        if (id != session->id()) return;
        const std::lock_guard lock(mutex);
        if (std::holds_alternative<signal::Submit>(sent)) submits.push_back(true);
        if (std::holds_alternative<signal::Input>(sent)) submits.push_back(false);
    });
    // Each write gives one signal: submit for y, \r\n and Ctrl-C, plain input for "yes" and
    // backspace. Ctrl-C comes last because the terminal turns it into an interrupt that ends cat.
    for (const std::string key : {"y", "yes", "\r\n", "\x08", "\x03"}) {
        ASSERT_TRUE(session->write_input(key));
    }
    // The observer refers to local variables, so it must be removed before they go away. After
    // this the list is read without the lock.
    set_signal_observer({});
    EXPECT_EQ(submits, (std::vector<bool>{true, false, true, false, true}));
}

TEST(DirectSessionInput, WheelScrollingFollowsTheProgramsMouseMode) {
    const TempDir folder{"pemu-sess"};
    // The file lets the test decide when mouse reporting comes on, so the wheel can be tried both
    // before and after.
    const std::string flag = folder / "mouse-on";
    // Mouse reporting comes on (SGR encoding) once the flag file appears.
    auto session = Session::spawn(
        spec_for(folder, {"sh", "-c",
                          "stty -echo; echo ready; while [ ! -e " + flag +
                              " ]; do sleep 0.05; done; printf '\\033[?1000h\\033[?1006hon\\n'; "
                              "exec cat -v"}),
        no_manifests());
    ASSERT_TRUE(session) << session.error().message;
    ASSERT_TRUE(shows(*session, "ready"));
    // No mouse mode: the wheel sends nothing.
    ASSERT_TRUE(session->scroll(true, 1, 4, 2));
    test::write_file(flag, "");
    // The program prints "on" after both mode switches, so once the word is on the screen the
    // modes have been read too.
    ASSERT_TRUE(shows(*session, "on"));
    // One step up at column 4, row 2, counted from zero; the report counts from one and so says 5
    // and 3.
    ASSERT_TRUE(session->scroll(true, 1, 4, 2));
    // The wheel report does not end a line, so a return is needed before cat can read it and write
    // it back.
    ASSERT_TRUE(session->write_input("\r"));
    // Wheel up at column 5, row 3 (one-based on the wire).
    ASSERT_TRUE(shows(*session, "^[[<64;5;3M")) << screen_of(*session);
    // Just one report: the scroll made before mouse reporting was on must have sent nothing.
    EXPECT_EQ(count_of(screen_of(*session), "^[[<64"), 1U) << screen_of(*session);
}

TEST(DirectSessionInput, AHibernatedSessionQueuesInputAndStillReportsIt) {
    const TempDir folder{"pemu-sess"};
    auto session = Session::spawn(
        spec_for(folder, {"sh", "-c", "stty -echo; echo ready; exec cat -v"}), no_manifests());
    ASSERT_TRUE(session) << session.error().message;
    ASSERT_TRUE(shows(*session, "ready"));
    std::mutex mutex;
    int inputs = 0;
    set_signal_observer([&](std::string_view id, const PumpSignal& sent) {
        const std::lock_guard lock(mutex);
        if (id == session->id() && std::holds_alternative<signal::Input>(sent)) ++inputs;
    });
    // From here on input is held in the record instead of going to the program.
    session->shared()->hibernated.store(true);
    ASSERT_TRUE(session->write_input("asleep"));
    ASSERT_TRUE(session->write_mouse("\x1b[<0;1;1M"));
    set_signal_observer({});
    // Typed and mouse bytes share one queue and keep their order.
    EXPECT_EQ(*session->shared()->queued_input.lock(), "asleep\x1b[<0;1;1M");
    // Two writes but one signal: typing is reported even while asleep, a mouse report is not.
    EXPECT_EQ(inputs, 1);
    // Clearing the flag by hand lets new input through but does not send the queue, so "asleep"
    // must still be missing once "awake" has arrived.
    session->shared()->hibernated.store(false);
    ASSERT_TRUE(session->write_input("awake\r"));
    ASSERT_TRUE(shows(*session, "awake"));
    EXPECT_EQ(screen_of(*session).find("asleep"), std::string::npos);
}

TEST(DirectSessionTerminal, ResizeReachesTheProgramAndTheScreen) {
    const TempDir folder{"pemu-sess"};
    // The script prints its terminal size at the start and again on each SIGWINCH, so the screen
    // shows what the program itself was told.
    const std::string script =
        "import signal, os, sys, time\n"
        "def report(*_):\n"
        "    c, r = os.get_terminal_size(0)\n"
        "    print(f'size {c}x{r}', flush=True)\n"
        "signal.signal(signal.SIGWINCH, report)\n"
        "report()\n"
        "while True: time.sleep(1)\n";
    auto session =
        Session::spawn(spec_for(folder, {"python3", "-c", script}), no_manifests());
    ASSERT_TRUE(session) << session.error().message;
    // The first report comes after the handler is installed, so a resize from here on cannot be
    // missed.
    ASSERT_TRUE(shows(*session, "size 80x24"));
    auto resized = session->resize_pty(100, 30);
    ASSERT_TRUE(resized) << resized.error().message;
    // A resize has two steps. The terminal is resized first, and the value handed back is then
    // applied to the screen; until that happens requested_size holds the new size.
    ASSERT_TRUE(resized->has_value());
    EXPECT_EQ(*session->shared()->requested_size.lock(), (std::pair<std::uint16_t, std::uint16_t>{100, 30}));
    // Applying uses the value up and yields the replies the screen owes the program, which have to
    // be written back.
    session->write_reports(std::move(**resized).apply());
    EXPECT_FALSE(session->shared()->requested_size.lock()->has_value());
    {
        // The block frees the screen before shows(), which takes the same lock.
        auto screen = session->shared()->screen.lock();
        EXPECT_EQ(screen->cols(), 100U);
        EXPECT_EQ(screen->rows(), 30U);
    }
    ASSERT_TRUE(shows(*session, "size 100x30"));
}

TEST(DirectSessionTerminal, SignalsResetsAndClears) {
    const TempDir folder{"pemu-sess"};
    auto session = Session::spawn(spec_for(folder, {"sleep", "1000"}), no_manifests());
    ASSERT_TRUE(session) << session.error().message;
    // A direct session has no separate holder to carry out a reset or a clear, so both are refused
    // with their own text.
    auto reset = session->reset_terminal();
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().message, direct_reset_text);
    auto clear = session->clear_scrollback();
    ASSERT_FALSE(clear);
    EXPECT_EQ(clear.error().message, direct_clear_text);
    auto signalled = session->signal_tree(SIGTERM);
    ASSERT_TRUE(signalled) << signalled.error().message;
    // For a direct session the returned value is empty on success; the held test expects the
    // opposite.
    EXPECT_TRUE(signalled->empty());
    ASSERT_TRUE(eventually([&] { return session->shared()->exited.load(); }));
    // The signal is kept as the cause of the end, with sleep having no handler of its own for
    // SIGTERM.
    EXPECT_EQ(session->shared()->exit.lock()->value().signal, SIGTERM);
    // After the exit the same call fails with another kind, since being ended is reported ahead of
    // the direct session's own refusal.
    auto after = session->reset_terminal();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind, platform::ErrorKind::not_connected);
}

TEST(DirectSessionSecrets, APasswordPromptIsSeenAndKeptOutOfTheTitle) {
    const TempDir folder{"pemu-sess"};
    auto session = Session::spawn(
        spec_for(folder,
                 {"python3", "-c", "import getpass; getpass.getpass('Password: '); print('done')"},
                 "codex"),
        no_manifests());
    ASSERT_TRUE(session) << session.error().message;
    ASSERT_TRUE(shows(*session, "Password:"));
    // getpass turns echo off but still reads by line, and this is how the session recognises a
    // secret prompt. Polled, since the prompt text and the terminal mode are seen separately.
    ASSERT_TRUE(eventually([&] { return session->refresh_secret_input(); }));
    *session->shared()->status.lock() = proto::SessionStatus::working();
    // With the status at working, these keys would become a title as in the PromptTitle tests.
    // Only the secret prompt keeps them out.
    for (const std::string key : {"h", "u", "n", "t", "e", "r", "2", "\r"}) {
        ASSERT_TRUE(session->write_input(key));
    }
    // The script prints "done" after getpass returns, so the whole password has been read before
    // the checks.
    ASSERT_TRUE(shows(*session, "done"));
    EXPECT_FALSE(session->shared()->prompt_title.lock()->has_value());
    EXPECT_EQ(screen_of(*session).find("hunter2"), std::string::npos);
}

TEST(DirectSessionReads, ScrollbackAndFindCapture) {
    const TempDir folder{"pemu-sess"};
    auto session = Session::spawn(
        spec_for(folder, {"sh", "-c", "seq 1 100; exec sleep 1000"}, "shell", 80, 24),
        no_manifests());
    ASSERT_TRUE(session) << session.error().message;
    // The last number is printed after all the others, so the history is complete. A hundred lines
    // do not fit in 24 rows, so most of them are in the scrollback.
    ASSERT_TRUE(shows(*session, "100"));
    // Ten rows from the very top, which lie above the visible part of the screen.
    const auto window = session->scrollback_reader().read(0, 10);
    EXPECT_EQ(window.row_count, 10);
    EXPECT_EQ(window.cols, 80);
    EXPECT_GE(window.total_rows, 100);
    auto capture = session->scrollback_reader().capture_find("finder");
    ASSERT_TRUE(capture) << capture.error().message;
    EXPECT_EQ(capture->owner, "finder");
    EXPECT_EQ(capture->session_id.value, session->id());
    EXPECT_EQ(capture->visible_rows, 24U);
    EXPECT_FALSE(capture->is_alt_screen);
    const auto next = session->scrollback_reader().capture_find("finder");
    ASSERT_TRUE(next);
    // Each capture by the same owner gets the next revision, so an older one can be told from a
    // newer one.
    EXPECT_EQ(next->capture_revision, capture->capture_revision + 1);

    // 400 by 400 is the largest a capture may be; one more row is too large.
    session->shared()->screen.lock()->resize(400, 401);
    // At 400 by 401 the capture is refused with a code and a message, and not cut down to fit.
    auto large = session->scrollback_reader().capture_find("finder");
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().code, "find_capture_too_large");
    EXPECT_EQ(large.error().message, capture_too_large_text);
    // Back at exactly 400 by 400 the limit is met but not passed. This also shows that a refusal
    // does not block later captures.
    session->shared()->screen.lock()->resize(400, 400);
    EXPECT_TRUE(session->scrollback_reader().capture_find("finder"));
}

// ---------------------------------------------------------------------------
// Held sessions: the real launcher, job runner and holder program under a
// private holders folder. Every manager of the folder is killed, every job
// booted out and every child collected at the end.

class HeldSessions : public ::testing::Test {
  protected:
    // Being a subreaper, the test process inherits the holders' orphaned processes, so TearDown
    // can collect them with waitpid().
    void SetUp() override {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        fs::create_directory(jobs);
        // The jobs folder is open to its owner alone, replacing whatever the umask gave it.
        fs::permissions(jobs, fs::perms::owner_all, fs::perm_options::replace);
    }

    void TearDown() override {
        // Every holder process has the private holders folder among its arguments, which picks out
        // this test's processes and no one else's.
        for (const pid_t pid : test::processes_with_argument(holders)) ::kill(pid, SIGKILL);
        for (const auto& entry : fs::directory_iterator(jobs)) {
            const std::string name = entry.path().filename();
            if (!name.ends_with(".job")) continue;
            // The job's label is the file name without its four characters ".job". Errors are
            // discarded, as a job may already be gone.
            test::run_shell(runner + " bootout gui/" + std::to_string(::getuid()) + "/" +
                            name.substr(0, name.size() - 4) + " 2>/dev/null");
        }
        // Unlike the collection below, a process that survives here fails the test.
        EXPECT_TRUE(eventually([&] { return test::processes_with_argument(holders).empty(); }));
        // Zero from waitpid() means that children are still running, so the loop tries again;
        // ECHILD means that none are left. The result is not checked, so a slow child costs up to
        // five seconds but does not fail the test.
        eventually(
            [] {
                int status = 0;
                while (::waitpid(-1, &status, WNOHANG) > 0) {
                }
                return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
            },
            5s);
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    // Same as spec_for() but run through the holder program. With deferred set, the program starts
    // only when a size is proposed or the wait for one runs out.
    SessionSpec held_spec(std::vector<std::string> argv, bool deferred = false,
                          std::uint16_t cols = 80, std::uint16_t rows = 24) {
        SessionSpec spec = spec_for(dir, std::move(argv), "shell", cols, rows);
        spec.holder = HolderConfig{holders, holder_program};
        spec.deferred = deferred;
        return spec;
    }

    // The order of these members matters: the two paths are built from the folder, and the
    // variables below point at those paths.
    TempDir dir{"pemu-held"};
    std::string holders = dir / "h";
    std::string jobs = dir / "jobs";
    // The variables are set before SetUp() runs, so the launcher and the holder it starts see the
    // private folders from the beginning.
    test::EnvVar job_dir{"PEMU_JOB_DIR", jobs.c_str()};
    test::EnvVar launchctl{"PEMU_LAUNCHCTL", runner.c_str()};
    test::EnvVar holder_path{"PEMUTAL_HOLDER_PATH", holder_program.c_str()};
    test::EnvVar idle{"PEMU_HOLDER_IDLE_SECONDS", "120"};
    test::EnvVar launcher{"PEMUTAL_AGENT_LAUNCHER", "0"};
    test::EnvVar app_support{"PEMUTAL_APP_SUPPORT", (dir / "support").c_str()};
};

TEST_F(HeldSessions, TypingResizeAndKillReachTheHeldProgram) {
    process_telemetry();
    const SessionSpec spec = held_spec({"bash", "--norc", "--noprofile"});
    auto session = Session::spawn(spec, no_manifests());
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_TRUE(session->held());
    ASSERT_TRUE(shows(*session, "$")) << screen_of(*session);
    // Noted while the session is alive, to check later that the real process is gone and not just
    // marked as exited.
    const pid_t child = session->shared()->child_pid.load();
    EXPECT_GT(child, 0);
    EXPECT_TRUE(session->shared()->child_identity.lock()->has_value());

    // The shell works out 6 * 7, so the echoed command does not contain "typed-42" and a match
    // proves that the command ran.
    ASSERT_TRUE(session->write_input("echo typed-$((6*7))\r"));
    ASSERT_TRUE(shows(*session, "typed-42"));
    // The pump that just drew the output runs on the session's thread (an
    // idle one gives it up a while after the last activity).
    EXPECT_EQ(thread_names().count(session_thread_name(spec.session_id)), 1U);
    // 101 is an unusual width on purpose: it differs from the default of 80, so the later answer
    // can come only from this resize.
    auto resized = session->resize_pty(101, 30);
    ASSERT_TRUE(resized) << resized.error().message;
    ASSERT_TRUE(resized->has_value());
    session->write_reports(std::move(**resized).apply());
    ASSERT_TRUE(session->write_input("echo cols=$(tput cols)\r"));
    ASSERT_TRUE(shows(*session, "cols=101")) << screen_of(*session);

    auto killed = session->signal_tree(SIGKILL);
    ASSERT_TRUE(killed) << killed.error().message;
    // A held session's tree is signalled through another path than a direct one, and here the
    // returned value is not empty.
    EXPECT_FALSE(killed->empty());
    ASSERT_TRUE(eventually([&] { return session->shared()->exited.load(); }, 20s));
    EXPECT_EQ(session->shared()->exit.lock()->value().signal, SIGKILL);
    // Signal 0 sends nothing and only asks whether the process exists. A process that has ended
    // but is not yet collected still counts, hence the polling.
    EXPECT_TRUE(eventually([&] { return ::kill(child, 0) != 0; }));

    const auto launches = recorded("session.launch", spec.session_id);
    ASSERT_EQ(launches.size(), 1U);
    EXPECT_NE(launches[0].find("\"transport\":\"held\""), std::string::npos) << launches[0];
}

TEST_F(HeldSessions, ResetsAndClearsAreLeftToThePump) {
    auto session = Session::spawn(held_spec({"sh", "-c", "echo ready; exec cat"}), no_manifests());
    ASSERT_TRUE(session) << session.error().message;
    ASSERT_TRUE(shows(*session, "ready"));
    // The pump takes each request when it wakes, on a busy machine before
    // the test can look at it: what shows is that the pump took it.
    const auto resets = session->shared()->reset_generation.load();
    auto cleared = session->clear_scrollback();
    ASSERT_TRUE(cleared) << cleared.error().message;
    // True means that the request was accepted for the pump; the pump clears the flag when it
    // takes it.
    EXPECT_TRUE(*cleared);
    EXPECT_TRUE(eventually([&] { return !session->shared()->clear_requested.load(); }));
    ASSERT_TRUE(session->reset_terminal());
    EXPECT_TRUE(eventually([&] { return session->shared()->reset_generation.load() > resets; }));
    EXPECT_FALSE(session->shared()->reset_requested.load());

    // The alternate screen is never cleared.
    ASSERT_TRUE(session->write_input("\x1b[?1049h\r"));
    // cat writes the typed escape back unchanged, and the screen then switches to the alternate
    // buffer. The terminal's own echo would show it as visible text instead.
    ASSERT_TRUE(eventually([&] {
        return (session->shared()->screen.lock()->screen().core().mode &
                term::termmode::kAltScreen) != 0;
    }));
    cleared = session->clear_scrollback();
    ASSERT_TRUE(cleared);
    // False is a success with nothing to do: there is no error, and no request may be left for the
    // pump to find later.
    EXPECT_FALSE(*cleared);
    EXPECT_FALSE(session->shared()->clear_requested.load());

    // Without a terminal owner neither can be applied.
    session->set_terminal_owner(false);
    auto no_reset = session->reset_terminal();
    ASSERT_FALSE(no_reset);
    EXPECT_EQ(no_reset.error().kind, platform::ErrorKind::not_connected);
    EXPECT_EQ(no_reset.error().message, no_reset_owner_text);
    auto no_clear = session->clear_scrollback();
    ASSERT_FALSE(no_clear);
    EXPECT_EQ(no_clear.error().message, no_clear_owner_text);
    ASSERT_TRUE(session->signal_tree(SIGKILL));
}

TEST_F(HeldSessions, ALaunchOverAnEarlierLogStartsAtItsEnd) {
    SessionSpec spec = held_spec({"sh", "-c", "echo second-run; exec sleep 1000"});
    // What an earlier run of the same session left in the log.
    {
        // The block closes the writer before the launch, so the holder is the one writing to the
        // log after that.
        auto log = OutputLog::writer(spec.log_folder, spec.session_id);
        ASSERT_TRUE(log);
        ASSERT_TRUE(log->append("first-run\r\n"));
        // Flushed to disk so that the holder, a separate process, finds the earlier run's bytes.
        ASSERT_TRUE(log->sync_now());
    }
    auto session = Session::spawn(spec, no_manifests());
    ASSERT_TRUE(session) << session.error().message;
    ASSERT_TRUE(shows(*session, "second-run"));
    // New output is appended after the old, and the screen must be built from that point on, not
    // from the start of the file.
    EXPECT_EQ(screen_of(*session).find("first-run"), std::string::npos) << screen_of(*session);
    ASSERT_TRUE(session->signal_tree(SIGKILL));
}

// The whole output log a holder wrote for a session.
std::string held_log(const SessionSpec& spec) {
    // Opened as a view, so reading does not disturb the holder that is still writing.
    auto view = OutputLog::view(spec.log_folder, spec.session_id, 0,
                                OutputLog::holder_default_file_capacity, true);
    // A log that cannot be opened yet reads as empty, which lets callers simply poll until their
    // text is there.
    if (!view.open_or_recover()) return {};
    // Reads from offset 0 and at most 1 MiB, far more than these tests write.
    return view.read(0, 1 << 20).bytes;
}

TEST_F(HeldSessions, DeferredInputArrivesOnceBeforeLaterInput) {
    // The screen will be 2 by 2: the log, not the screen, shows the order.
    // Input queued before the launch may reach the terminal before the
    // program could turn echo off, so only the program's marked copy of
    // each line is counted, never the terminal's echo.
    const SessionSpec spec = held_spec({"sh", "-c", "exec sed -u 's/^/got:/'"}, true, 1, 0);
    // sed runs unbuffered, so each marked line reaches the log at once instead of when the program
    // ends.
    auto session = Session::spawn(spec, no_manifests());
    ASSERT_TRUE(session) << session.error().message;
    ASSERT_TRUE(session->deferred());
    // Typed before any size is known: queued.
    ASSERT_TRUE(session->write_input("early-1\r"));
    ASSERT_TRUE(session->write_input("early-2\r"));
    // No size is proposed, so the launch happens after the size wait; the limit covers that wait
    // as well as the start of the holder.
    ASSERT_TRUE(eventually(
        [&] { return held_log(spec).find("got:early-2") != std::string::npos; }, 20s));
    // Sent only after the queue was delivered, so it goes the direct way and must still come last.
    ASSERT_TRUE(session->write_input("late\r"));
    ASSERT_TRUE(
        eventually([&] { return held_log(spec).find("got:late") != std::string::npos; }, 15s));
    // Without a proposal the program starts at the description's size raised
    // to 2 by 2.
    {
        auto screen = session->shared()->screen.lock();
        EXPECT_EQ(screen->cols(), 2U);
        EXPECT_EQ(screen->rows(), 2U);
    }
    const std::string log = held_log(spec);
    // Exactly one copy each: the queued lines must be neither lost nor sent a second time when the
    // launch completes.
    EXPECT_EQ(count_of(log, "got:early-1"), 1U) << log;
    EXPECT_EQ(count_of(log, "got:early-2"), 1U) << log;
    EXPECT_LT(log.find("got:early-1"), log.find("got:early-2"));
    EXPECT_LT(log.find("got:early-2"), log.find("got:late"));
    ASSERT_TRUE(session->signal_tree(SIGKILL));
}

TEST_F(HeldSessions, AProposedSizeStartsTheProgramAtOnceWithIt) {
    const SessionSpec spec = held_spec({"bash", "--norc", "--noprofile"}, true);
    auto session = Session::spawn(spec, no_manifests());
    ASSERT_TRUE(session) << session.error().message;
    // There is no terminal to resize yet, so nothing comes back to apply. The size is kept for the
    // launch instead.
    auto proposed = session->resize_pty(120, 40);
    ASSERT_TRUE(proposed);
    EXPECT_FALSE(proposed->has_value());
    // The shell works the numbers out itself, so they show the size it was started with and not
    // the size in the description, 80 by 24.
    ASSERT_TRUE(session->write_input("echo cols=$(tput cols) lines=$(tput lines)\r"));
    ASSERT_TRUE(shows(*session, "cols=120 lines=40")) << screen_of(*session);
    ASSERT_TRUE(session->signal_tree(SIGKILL));
}

TEST_F(HeldSessions, EndingADeferredSessionBeforeItsSizeStartsNothing) {
    const std::string marker = "pemu-never-" + next_id();
    const SessionSpec spec = held_spec({"sh", "-c", "exec sleep 1000", marker}, true);
    {
        // Leaving the block destroys the session while its launch is still waiting for a size.
        auto session = Session::spawn(spec, no_manifests());
        ASSERT_TRUE(session) << session.error().message;
        // Queued input alone must not set off the launch.
        ASSERT_TRUE(session->write_input("queued\r"));
    }
    // Well past the size wait: nothing was started.
    std::this_thread::sleep_for(DeferredLaunch::size_wait * 2);
    EXPECT_TRUE(test::processes_with_argument(marker).empty());
    // A holder that had been started would have left its socket here.
    EXPECT_FALSE(fs::exists(holders + "/" + spec.session_id + ".sock"));
}

TEST_F(HeldSessions, AFailedHeldLaunchEndsWithCode127) {
    process_telemetry();
    // A holder program that cannot run: the launch fails.
    test::write_file(dir / "broken-holder", "#!/bin/sh\nexit 1\n", 0755);
    // Both the variable and the spec name the broken program, so no path can lead to the working
    // one.
    test::EnvVar broken{"PEMUTAL_HOLDER_PATH", (dir / "broken-holder").c_str()};
    SessionSpec spec = held_spec({"sh", "-c", "exec sleep 1000"});
    spec.holder->holder_program = dir / "broken-holder";
    const std::string pump_name = session_thread_name(spec.session_id);
    const auto pumps = thread_names().count(pump_name);
    // Without deferral the launch runs inside spawn(), so its failure comes back as the error and
    // no pump thread may remain.
    auto sync = Session::spawn(spec, no_manifests());
    ASSERT_FALSE(sync);
    EXPECT_EQ(sync.error().kind, platform::ErrorKind::other);
    EXPECT_TRUE(sync.error().message.starts_with("holder ")) << sync.error().message;
    EXPECT_EQ(thread_names().count(pump_name), pumps);

    // A fresh id keeps the records of the second launch apart from those of the first.
    spec.session_id = next_id();
    spec.deferred = true;
    auto deferred = Session::spawn(spec, no_manifests());
    // A deferred spawn succeeds because nothing has been launched yet. The failure can then be
    // shown only as an exit, with code 127.
    ASSERT_TRUE(deferred) << deferred.error().message;
    // Proposing a size starts the launch at once, without the size wait.
    ASSERT_TRUE(deferred->resize_pty(80, 24));
    ASSERT_TRUE(eventually([&] { return deferred->shared()->exited.load(); }, 60s));
    EXPECT_EQ(*deferred->shared()->exit.lock(), (ChildExit{127, std::nullopt}));
    EXPECT_EQ(deferred->shared()->status.lock()->which, Case::exited);
    const auto failed = recorded("session.launch_failed", spec.session_id);
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_NE(failed[0].find("\"stage\":\"holder_launch\""), std::string::npos) << failed[0];
}

// ---------------------------------------------------------------------------
// The probe, as a person would drive it.

// session-probe on two pipes: one command a line in, one answer a line out.
class Probe {
  public:
    // The argument strings are owned by this constructor, and the pointers built from them in the
    // child stay good until it becomes the probe.
    explicit Probe(std::vector<std::string> args) {
        int in[2];
        int out[2];
        // The pipe ends close on exec, so no stray copies stay open in the child. The copies that
        // dup2() puts on 0 and 1 do survive the exec.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(session_probe.c_str()));
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(session_probe.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // Only the parent's two ends are kept. Since it has closed the child's ends, reading finds
        // the end of file when the probe is gone.
        to_ = in[1];
        from_ = ::fdopen(out[0], "r");
    }
    // Asks the probe to leave and closes both pipes before waiting, so a probe that still reads or
    // writes notices it and the wait does not hang on it.
    ~Probe() {
        (void)send("exit");
        ::close(to_);
        std::fclose(from_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // True only if the line and its newline went out in one write. It does not wait for the probe
    // to act on the command.
    bool send(const std::string& line) {
        const std::string with = line + "\n";
        return ::write(to_, with.data(), with.size()) == static_cast<ssize_t>(with.size());
    }
    // Blocks until a whole line is there. At the end of the stream it returns a marker text, so
    // that a comparison fails visibly instead of hanging.
    std::string answer() {
        char buffer[4096];
        if (std::fgets(buffer, sizeof buffer, from_) == nullptr) return "<eof>";
        std::string line = buffer;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }
    // For commands that answer. Those without an answer go through send(), because waiting for
    // their reply would take the next command's answer or block.
    std::string ask(const std::string& line) {
        send(line);
        return answer();
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1;
    FILE* from_ = nullptr;
};

TEST(SessionProbe, BashTypedCommandShowsItsOutputAndExitCode) {
    Probe probe({"--", "env", "PS1=$ ", "bash", "--norc", "--noprofile"});
    EXPECT_EQ(probe.ask("wait $"), "ok");
    // The backslash and r are sent as two characters, so the command stays one line on the pipe;
    // the probe turns them into the return key.
    EXPECT_TRUE(probe.send("type echo hi; exit 3\\r"));
    EXPECT_EQ(probe.ask("wait hi"), "ok");
    std::string status;
    // The last answer is kept outside the lambda, so the one that ended the polling can be
    // compared below.
    ASSERT_TRUE(eventually([&] { return (status = probe.ask("status")) != "running"; }, 15s));
    EXPECT_EQ(status, "exited code 3");
}

TEST_F(HeldSessions, TheProbeDrivesAHeldShell) {
    Probe probe({"--held", holders, "--", "env", "PS1=$ ", "bash", "--norc", "--noprofile"});
    EXPECT_EQ(probe.ask("wait $"), "ok");
    // Sent before the command, and the probe reads its commands in order, so the shell already has
    // 77 columns when it answers.
    EXPECT_TRUE(probe.send("resize 77 20"));
    EXPECT_TRUE(probe.send("type echo cols=$(tput cols)\\r"));
    EXPECT_EQ(probe.ask("wait cols=77"), "ok");
    EXPECT_TRUE(probe.send("signal KILL"));
    std::string status;
    ASSERT_TRUE(eventually([&] { return (status = probe.ask("status")) != "running"; }, 20s));
    // 9 is SIGKILL, and the status names a signal here where the direct shell's gave a code.
    EXPECT_EQ(status, "exited signal 9");
}

TEST_F(HeldSessions, TheProbeQueuesDeferredInput) {
    const std::string size = dir / "size";
    const std::string typed = dir / "typed";
    {
        // The proposed 0 by 1 is raised to 2 by 2. The script writes the size before cat starts,
        // so once the typed line is in its file the size file is complete.
        Probe probe({"--held", holders, "--defer", "--cols", "0", "--rows", "1", "--", "sh",
                     "-c", "stty -echo; echo $(tput cols)x$(tput lines) >" + size +
                               "; exec cat >" + typed});
        EXPECT_TRUE(probe.send("type once\\r"));
        // The program's file is compared as a whole, so a second copy of the queued line would not
        // match. The terminal has turned the return into a newline.
        ASSERT_TRUE(eventually([&] { return test::file_bytes(typed) == "once\n"; }, 20s))
            << test::file_bytes(typed);
        EXPECT_EQ(test::file_bytes(size), "2x2\n");
        EXPECT_TRUE(probe.send("signal KILL"));
    }
    // Read again after the probe has ended, to show that shutting down did not deliver the queued
    // line once more.
    EXPECT_EQ(test::file_bytes(typed), "once\n");
}

}  // namespace
}  // namespace session_test
}  // namespace pemu::engine
