// The browser sidecar pool against a stand-in sidecar run by the real
// Node.js: ids, the reply rules, a crash mid-call, time limits, idle
// recycling, stopping the process group, and which script and node are
// trusted.

#include "pemu/engine/browser/browser_pool.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "pemu/json/json.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path stand_in = fs::path(pemu::test::source_dir()) / "pemu-engine/tests/data/browser/server.js";

// A parse failure is recorded with EXPECT and not ASSERT, because ASSERT cannot be used in a
// function that returns a value. The caller then gets a default Value and the test runs on,
// already marked as failed.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : json::Value();
}

// Returns -1 when the key is missing, when its value is not a number and when the number is not
// held as unsigned. Real ids and pids are positive, so -1 cannot be mistaken for one.
std::int64_t int_at(const json::Value& v, std::string_view key) {
    const json::Value* member = v.find(key);
    const json::Number* n = member != nullptr ? member->if_number() : nullptr;
    return n != nullptr && n->is_u64() ? static_cast<std::int64_t>(n->u64()) : -1;
}

// Signal 0 delivers nothing and only asks whether the pid exists. A child that has ended but has
// not been collected still answers it, so the state letter in /proc is read as well and Z counts
// as dead.
bool process_alive(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself hold spaces or a parenthesis, so the
    // last one is searched for. In "42 (node) Z 1" it is at index 8, and the state letter follows
    // two places on, at index 10.
    const auto close = text.rfind(')');
    // If the stat file has gone or is cut short, the process is reported alive; a caller that
    // polls gets the final answer on its next round.
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// The real node on PATH and the stand-in script.
SidecarSearch stand_in_search(const fs::path& script = stand_in) {
    SidecarSearch search;
    // A fixed list instead of the environment's PATH, and the same one SetUp tries, so a test is
    // skipped exactly when this search would find no node.
    search.path = "/usr/local/bin:/usr/bin:/bin";
    // Naming the script stands for the environment variable, which is tried before any folder is
    // climbed.
    search.sidecar = script.string();
    return search;
}

// Gives each test a folder of its own. As a member of the fixture it outlives the pools, which are
// locals of the test bodies, so a sidecar is stopped before its folder goes.
class BrowserPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip raised in SetUp also keeps the test body from running, so a machine without
        // Node.js reports these tests as skipped and not as failed.
        if (!resolve_node(std::string("/usr/local/bin:/usr/bin:/bin"))) GTEST_SKIP() << "no node";
    }
    pemu::test::TempDir root{"pemu-pool"};
};

TEST_F(BrowserPoolTest, FirstCallHasIdOneAndThePoolsArtifactFolder) {
    BrowserPool pool(root.path() / "logs", stand_in_search());
    // The artifactDir given here is meant to lose: the pool must put its own folder in its place
    // and leave the other members, such as action, as they were.
    auto reply = pool.browse(parse(R"({"sessionID":"s","action":"goto","artifactDir":"/elsewhere"})"));
    ASSERT_TRUE(reply) << reply.error();
    const json::Value* received = reply->find("received");
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(int_at(*received, "id"), 1);
    EXPECT_EQ(received->find("method")->as_string(), "browser");
    const std::string folder = (root.path() / "logs" / "test-artifacts").string();
    EXPECT_EQ(received->find("params")->find("artifactDir")->as_string(), folder);
    EXPECT_EQ(received->find("params")->find("action")->as_string(), "goto");
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode; what is left must give access to the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // request and browse draw ids from one counter and share one process, hence id 2 with the pid
    // of the first reply.
    auto second = pool.request("run", parse(R"({"mode":"echo"})"));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(int_at(*second->find("received"), "id"), 2);
    // One sidecar serves both.
    EXPECT_EQ(int_at(*second, "pid"), int_at(*reply, "pid"));
}

TEST_F(BrowserPoolTest, RepliesAreMatchedByIdWhateverElseTheSidecarPrints) {
    BrowserPool pool(root.path(), stand_in_search());
    struct Case {
        const char* params;
        const char* want;  // the result or "error: ..."
    };
    // All cases go through one pool in turn, so a reply left over from one case would show up as a
    // wrong answer in the next.
    const Case cases[] = {
        // Log lines, a string id and a stray id do not disturb the reply.
        {R"({"mode":"noise"})", "received"},
        // A non-string error is a success; without "result" it is null.
        {R"({"mode":"object_error"})", "null"},
        {R"({"mode":"string_error"})", "error: page crashed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        auto reply = pool.request("run", parse(c.params));
        // The order of the tests matters: an error has no value to look into, and null is told
        // apart before a member is searched for.
        const std::string got = !reply ? "error: " + reply.error()
                                : reply->is_null() ? "null"
                                : reply->find("received") != nullptr ? "received"
                                                                      : json::to_text(*reply);
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(BrowserPoolTest, ACrashFailsTheWaitingCallAtOnceAndTheNextCallStartsAnother) {
    BrowserPool pool(root.path(), stand_in_search());
    auto first = pool.request("run", parse(R"({"mode":"echo"})"));
    ASSERT_TRUE(first) << first.error();
    const auto started = std::chrono::steady_clock::now();
    // request blocks until its reply comes, and this one never does, so it needs a thread of its
    // own while the test kills the process.
    auto waiting = std::async(std::launch::async, [&] { return pool.request("run", parse(R"({"mode":"hang"})")); });
    // Still waiting after 300 ms shows that the call is pending. Without this pause the kill could
    // come before the call was sent, and the test would no longer cover a crash in mid-call.
    ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
    ::kill(static_cast<pid_t>(int_at(*first, "pid")), SIGKILL);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    auto failed = waiting.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "sidecar exited");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    // Nothing restarts the sidecar by hand; the call itself brings up a new process. The echo had
    // id 1 and the hanging call id 2, so this one has id 3.
    auto next = pool.request("run", parse(R"({"mode":"echo"})"));
    ASSERT_TRUE(next) << next.error();
    EXPECT_NE(int_at(*next, "pid"), int_at(*first, "pid"));
    EXPECT_EQ(int_at(*next->find("received"), "id"), 3);  // ids go on across sidecars
}

TEST_F(BrowserPoolTest, ALateReplyTimesOutAndTheSameSidecarServesTheNextCall) {
    PoolLimits limits;
    // The call gives up after about 300 ms while the reply is held back for 800 ms. With the sleep
    // of 700 ms the next call goes out at about 1000 ms, startup time aside, when the reply to id
    // 1 has already come.
    limits.request = 300ms;
    BrowserPool pool(root.path(), stand_in_search(), limits);
    auto late = pool.request("run", parse(R"({"mode":"delay","ms":800})"));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "sidecar timed out");
    std::this_thread::sleep_for(700ms);  // the late reply arrives and is dropped
    auto next = pool.request("run", parse(R"({"mode":"echo"})"));
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(int_at(*next->find("received"), "id"), 2);
    // The call that timed out brought back no pid, so two later calls are compared with each other
    // instead.
    auto again = pool.request("run", parse(R"({"mode":"echo"})"));
    ASSERT_TRUE(again);
    EXPECT_EQ(int_at(*again, "pid"), int_at(*next, "pid"));
}

TEST_F(BrowserPoolTest, AnIdleSidecarIsRecycledUnlessASessionHasAnOpenPage) {
    PoolLimits limits;
    // The sleep of 600 ms below is three times the idle limit and spans about twelve checks, so a
    // sidecar that is still alive was kept because of the open page and not for lack of time.
    limits.idle = 200ms;
    limits.idle_check = 50ms;
    BrowserPool pool(root.path(), stand_in_search(), limits);

    auto opened = pool.browse(parse(R"({"sessionID":"a","action":"open"})"));
    ASSERT_TRUE(opened) << opened.error();
    const auto pid = static_cast<pid_t>(int_at(*opened, "pid"));
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(process_alive(pid)) << "recycled with a page open";

    // Closing the page of session "a" lifts the hold its "open" placed on the sidecar. Both go
    // through browse, which sees the session and the action.
    ASSERT_TRUE(pool.browse(parse(R"({"sessionID":"a","action":"close"})")));
    // Polled, because the sidecar goes at a later idle check and not during the close call.
    EXPECT_TRUE(pemu::test::eventually([&] { return !process_alive(pid); }, 5s)) << "never recycled";
    auto next = pool.request("run", parse(R"({"mode":"echo"})"));
    ASSERT_TRUE(next) << next.error();
    EXPECT_NE(int_at(*next, "pid"), pid);
}

TEST_F(BrowserPoolTest, ShutdownEndsTheWholeGroupAndFailsWaitingCalls) {
    BrowserPool pool(root.path(), stand_in_search());
    // In this mode the sidecar starts a process of its own and reports its pid as "child", which
    // lets the test see whether the stop reaches further than the sidecar.
    auto spawned = pool.request("run", parse(R"({"mode":"child"})"));
    ASSERT_TRUE(spawned) << spawned.error();
    const auto sidecar = static_cast<pid_t>(int_at(*spawned, "pid"));
    const auto grandchild = static_cast<pid_t>(int_at(*spawned, "child"));
    auto waiting = std::async(std::launch::async, [&] { return pool.request("run", parse(R"({"mode":"hang"})")); });
    ASSERT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    pool.shutdown();
    auto failed = waiting.get();
    ASSERT_FALSE(failed);
    // A deliberate stop has a text of its own, different from the "sidecar exited" of a crash.
    EXPECT_EQ(failed.error(), "browser sidecar stopped");
    // No polling here: the sidecar must be gone by the time shutdown returns. The grandchild is a
    // child of the sidecar and not of this process, so its end may come a little later and is
    // waited for.
    EXPECT_FALSE(process_alive(sidecar));
    EXPECT_TRUE(pemu::test::eventually([&] { return !process_alive(grandchild); }, 5s));
    // The pool stays usable.
    EXPECT_TRUE(pool.request("run", parse(R"({"mode":"echo"})")));
}

TEST_F(BrowserPoolTest, DroppingTheLastHandleStopsTheSidecar) {
    pid_t pid = 0;
    {
        BrowserPool pool(root.path(), stand_in_search());
        // Copies are handles to one pool. The call goes through the copy, and only when the block
        // ends and both handles are gone may the sidecar stop.
        BrowserPool copy = pool;
        auto reply = copy.request("run", parse(R"({"mode":"echo"})"));
        ASSERT_TRUE(reply);
        pid = static_cast<pid_t>(int_at(*reply, "pid"));
    }
    // The group is signalled and the child collected before the pool goes;
    // on a loaded machine the kernel may take a moment to let the pid go.
    EXPECT_TRUE(pemu::test::eventually([&] { return !process_alive(pid); }, 2s));
}

// ---------------------------------------------------------------------------
// Finding node and the script.

void write_file(const fs::path& path, mode_t mode) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so the file is closed at the end of this statement. The mode is
    // set afterwards with chmod, which the umask does not narrow.
    std::ofstream(path) << "// script\n";
    ::chmod(path.c_str(), mode);
}

TEST(SidecarSearchTest, OnlyATrustedScriptIsUsed) {
    pemu::test::TempDir root("pemu-search");
    // Seven folders below the root, as many as the search climbs, so that
    // it never reaches a sidecar/server.js outside the test's folder.
    const fs::path deep = root.path() / "a/b/c/d/e/f/g";
    fs::create_directories(deep);
    const fs::path found_up = root.path() / "a" / "sidecar" / "server.js";

    struct Case {
        const char* what;
        std::optional<std::string> env;
        // 0644 has neither the group's nor the others' write bit, 0664 has the group's (020) and
        // 0666 has both (022). Only the first is accepted.
        mode_t script_mode;  // of the script in a parent of the current folder
        bool want_found;
    };
    const Case cases[] = {
        {"owner-only script in a parent", std::nullopt, 0644, true},
        {"a variable naming no file goes on searching", (root.path() / "missing.js").string(), 0644, true},
        {"group-writable script", std::nullopt, 0664, false},
        {"world-writable script", std::nullopt, 0666, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(found_up, c.script_mode);
        SidecarSearch search;
        search.sidecar = c.env;
        // The search starts in the deepest folder and finds the script six folders up, in "a".
        search.current_folder = deep;
        const auto found = locate_sidecar(search);
        EXPECT_EQ(found.has_value(), c.want_found);
        if (found && c.want_found) {
            EXPECT_EQ(*found, found_up);
        }
    }

    // The variable's own file must be trusted too: a script of mode 0666 is
    // skipped as absent.
    const fs::path named = root.path() / "named.js";
    write_file(named, 0666);
    // Leaves the named script as the only candidate, so the results below depend on its mode
    // alone.
    fs::remove(found_up);
    SidecarSearch search;
    search.sidecar = named.string();
    EXPECT_FALSE(locate_sidecar(search).has_value());
    ::chmod(named.c_str(), 0600);
    EXPECT_EQ(locate_sidecar(search), named);
}

TEST(SidecarSearchTest, NodeIsTheFirstRegularFileOnPath) {
    pemu::test::TempDir root("pemu-node");
    write_file(root.path() / "second" / "node", 0644);  // execute bits are not looked at
    fs::create_directories(root.path() / "first" / "node");  // a folder is no program
    const std::string path = (root.path() / "first").string() + ":" + (root.path() / "second").string();
    EXPECT_EQ(resolve_node(path), root.path() / "second" / "node");
    EXPECT_FALSE(resolve_node(std::nullopt));
    EXPECT_FALSE(resolve_node((root.path() / "first").string()));

    // An empty entry is the current folder.
    const fs::path before = fs::current_path();
    // The current folder belongs to the whole process, so it is put back before the result is
    // checked.
    fs::current_path(root.path() / "second");
    // The list splits into "/nonexistent", an empty entry and "/also-not". The empty entry yields
    // the relative path "node", with no folder in front.
    const auto here = resolve_node("/nonexistent::/also-not");
    fs::current_path(before);
    EXPECT_EQ(here, fs::path("node"));
}

TEST(SidecarSearchTest, UnavailableReasonsNameWhatIsMissing) {
    pemu::test::TempDir root("pemu-reason");
    SidecarSearch none;
    none.path = (root.path()).string();
    // Script and node are both missing here, and the missing script is the one reported.
    EXPECT_EQ(BrowserPool(root.path(), none).unavailable_reason(),
              "The browser tool is not available in this build of Pemu: its Playwright sidecar is not installed "
              "with the app. Retrying will not help; check the page another way (for example curl, or ask the "
              "person to look).");
    SidecarSearch no_node = none;
    no_node.sidecar = stand_in.string();
    EXPECT_EQ(BrowserPool(root.path(), no_node).unavailable_reason(),
              "The browser tool needs Node.js, and none was found on PATH. Install Node.js and restart Pemu to use "
              "it; retrying will not help until then.");
    // A direct request fails with a shorter text of its own, not with the sentence
    // unavailable_reason gives.
    auto direct = BrowserPool(root.path(), no_node).request("run", json::Value(json::Object{}));
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), "node not found on PATH \u2014 install Node.js to use test_run");
}

TEST(SidecarSearchTest, ArtifactFolderReplacesTheCallersAndLeavesNonObjectsAlone) {
    json::Value object = parse(R"({"artifactDir":"/tmp/x","spec":"a"})");
    inject_artifact_dir(object, "/logs/test-artifacts");
    // The key keeps its place and the other members stay untouched; only the value is replaced.
    EXPECT_EQ(json::to_text(object), R"({"artifactDir":"/logs/test-artifacts","spec":"a"})");
    json::Value list = parse("[1]");
    inject_artifact_dir(list, "/logs/test-artifacts");
    EXPECT_EQ(json::to_text(list), "[1]");
}

}  // namespace
}  // namespace pemu::engine::browser
