// Finding and running gh, the argument vectors of the single and batched
// fetches, and reading their answers.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "pemu/engine/pr_monitor/pr_monitor.hpp"
#include "pemu/json/json.hpp"
#include "pemu/test/temp_dir.hpp"
#include "pr_monitor_fixture.hpp"

namespace pemu::engine::pr_monitor {
namespace gh_test {
namespace {

using pr_test::FakeClock;
using pr_test::graphql_node;
using pr_test::RecordingGh;

// The stream is a temporary, so the text is flushed and the file closed before chmod runs and
// before a caller executes it; Linux refuses to execute a script's file while it is open for
// writing. The explicit chmod also makes the mode independent of the umask. A failed ASSERT leaves
// only this helper, so the calling test goes on.
void write_file(const std::string& path, const std::string& text, int mode) {
    std::ofstream(path) << text;
    ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
}

TEST(PrGh, ResolveTakesTheFirstRunnableGhInPathOrder) {
    test::TempDir dir("pemu-resolve-gh");
    const std::string a = dir / "a", b = dir / "b", c = dir / "c", folder = dir / "folder";
    for (const auto& f : {a, b, c, folder}) std::filesystem::create_directories(f);
    std::filesystem::create_directories(folder + "/gh");   // a folder named gh
    write_file(a + "/gh", "#!/bin/sh\n", 0644);             // not runnable
    write_file(b + "/gh", "#!/bin/sh\n", 0755);
    write_file(c + "/gh", "#!/bin/sh\n", 0755);
    std::filesystem::create_directories(dir / "linked");
    std::filesystem::create_symlink(b + "/gh", dir / "linked/gh");

    // path is the value of PATH handed to resolve_gh, with nullopt for an unset variable; found is
    // the exact string expected back.
    struct Row {
        std::optional<std::string> path;
        std::optional<std::string> found;
    };
    // In the third row the folder named gh and the file without an execute bit are passed over,
    // and c/gh wins over b/gh because c stands first. A link comes back under its own name, not
    // its target's. The last row shows that a missing folder is skipped and that the entry is
    // joined with a slash as it stands, so "c/" gives "c//gh".
    const Row rows[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {folder + ":" + a + ":" + c + ":" + b, c + "/gh"},
        {b + ":" + c, b + "/gh"},
        {dir / "linked", dir / "linked/gh"},
        {a + ":" + folder, std::nullopt},
        {dir / "missing" + ":" + c + "/", c + "//gh"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path.value_or("(unset)"));
        EXPECT_EQ(resolve_gh(r.path), r.found);
    }
}

TEST(PrGh, AnEmptyPathEntryStandsForTheWorkingFolder) {
    test::TempDir dir("pemu-resolve-cwd");
    write_file(dir / "gh", "#!/bin/sh\n", 0755);
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    // The value splits into three entries, the middle one empty. That one yields the bare name
    // "gh", with no "./" or absolute folder in front.
    const auto found = resolve_gh(std::string("/nonexistent::/also-missing"));
    // The working folder belongs to the whole process, so it is put back before the result is
    // checked and before the temporary folder goes away; later tests would otherwise start in a
    // removed folder.
    std::filesystem::current_path(before);
    EXPECT_EQ(found, std::optional<std::string>("gh"));
}

TEST(PrGh, BatchRefParsing) {
    struct Row {
        const char* url;
        std::optional<BatchRef> ref;
    };
    const Row rows[] = {
        {"https://WWW.GitHub.COM/Acme/My.App_x/pull/42/files",
         BatchRef{"https://WWW.GitHub.COM/Acme/My.App_x/pull/42/files", "github.com", "Acme",
                  "My.App_x", 42}},
        {"https://ghe.corp/o/r/pull/7x", BatchRef{"https://ghe.corp/o/r/pull/7x", "ghe.corp", "o", "r", 7}},
        {"https://github.com/o/r/pull/0", std::nullopt},
        {"https://github.com:443/o/r/pull/1", std::nullopt},
        {"http://github.com/o/r/pull/1", std::nullopt},
        {"HTTPS://github.com/o/r/pull/1", std::nullopt},
        {"https://github.com/o/r/pulls/1", std::nullopt},
        {"https://github.com/o/r/pull/", std::nullopt},
        {"https://github.com/o/r/pull", std::nullopt},
        {"https://github.com/o/r/pull/x1", std::nullopt},
        {"https://github.com/o/r/pull/99999999999999999999", std::nullopt},
        {"https://github.com//r/pull/1", std::nullopt},
        {"https://github.com/o$/r/pull/1", std::nullopt},
        {"https://github.com", std::nullopt},
        {"https://", std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.url);
        EXPECT_EQ(BatchRef::parse(r.url), r.ref);
    }
}

TEST(PrGh, PrCoordinates) {
    using C = std::tuple<std::string, std::string, std::int64_t>;
    struct Row {
        const char* url;
        std::optional<C> found;
    };
    // This reading is looser about the host than BatchRef::parse: "h" will do. It needs an owner
    // and a repository before the "pull" segment and digits after it, so "pull/1" alone gives
    // nothing and "5abc" gives 5.
    const Row rows[] = {
        {"https://github.com/owner/repo/pull/17/files", C{"owner", "repo", 17}},
        {"https://h/O/R/pull/5abc", C{"O", "R", 5}},
        {"https://h/o/r/pull", std::nullopt},
        {"https://h/o/r/pull/x", std::nullopt},
        {"https://h/o/r/pull/-3", std::nullopt},
        {"pull/1", std::nullopt},
        {"https://h/o/r/issues/1", std::nullopt},
        // Only the first "pull" is tried.
        {"https://h/o/r/pull/x/pull/3", std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.url);
        EXPECT_EQ(pr_coordinates(r.url), r.found);
    }
}

TEST(PrGh, FragmentsAndTheTwoEntryDocument) {
    // The sizes pin the fragment texts: an edit that changes a length has to be repeated here.
    EXPECT_EQ(fragment_p.size(), 602u);
    EXPECT_EQ(fragment_t.size(), 81u);
    // The flag says whether review threads are due. It is set for the first entry only, so p0
    // spreads both P and T and p1 spreads just P.
    const std::vector<BatchEntry> entries{
        {*BatchRef::parse("https://github.com/acme/app/pull/42"), true},
        {*BatchRef::parse("https://github.com/beta/lib/pull/7"), false}};
    const BatchQuery query = batch_query(entries);
    const std::string head =
        "query($o0:String!,$n0:String!,$p0:Int!,$o1:String!,$n1:String!,$p1:Int!){p0:repository("
        "owner:$o0,name:$n0){pullRequest(number:$p0){...P ...T}}p1:repository(owner:$o1,name:$n1)"
        "{pullRequest(number:$p1){...P}}}";
    EXPECT_EQ(query.document, head + std::string(fragment_p) + std::string(fragment_t));
    // Variables are numbered by the entry's position. Owner and name go with -f, which gh sends as
    // plain strings; the number goes with -F, which gh converts to an integer, as the Int! in the
    // document requires.
    const std::vector<std::pair<std::string, std::string>> fields{
        {"-f", "o0=acme"}, {"-f", "n0=app"}, {"-F", "p0=42"},
        {"-f", "o1=beta"}, {"-f", "n1=lib"}, {"-F", "p1=7"}};
    EXPECT_EQ(query.fields, fields);
    // With no threads due, fragment T has to be left out: GraphQL rejects a document that defines
    // a fragment it never uses.
    EXPECT_EQ(batch_query({entries[1]}).document.find("fragment T"), std::string::npos);
}

TEST(PrGh, BatchCallAndAnswers) {
    FakeClock clock;
    RecordingGh gh(clock);
    // p0 answers, p1 is an error: gh exits 1 and the first still counts.
    gh.answer = [](const std::vector<std::string>&) {
        return GhRun{false, R"({"data":{"p0":{"pullRequest":)" + graphql_node(42, "OPEN", true) +
                                R"(},"p1":null},"errors":[{"message":"not found"}]})"};
    };
    const std::vector<BatchEntry> entries{
        {*BatchRef::parse("https://github.com/acme/app/pull/42"), true},
        {*BatchRef::parse("https://github.com/acme/app/pull/43"), false}};
    const auto results = fetch_batch(entries, gh.gh());
    ASSERT_EQ(results.size(), 2u);
    ASSERT_TRUE(results[0]);
    EXPECT_FALSE(results[1]);
    EXPECT_EQ(results[0]->number, 42);
    EXPECT_EQ(results[0]->resolved_threads, 1);
    EXPECT_EQ(results[0]->total_threads, 3);
    EXPECT_EQ(results[0]->fetched_at.millis, clock.wall_ms);
    ASSERT_EQ(gh.calls.size(), 1u);
    const auto& argv = gh.calls[0];
    // Six arguments come first: api, graphql, --hostname, the host, -f and the query. Each entry
    // then adds three flag and value pairs, so two entries give 6 + 2 * 6 = 18, and index 17 holds
    // the last entry's number.
    ASSERT_EQ(argv.size(), 18u);
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 5),
              (std::vector<std::string>{"api", "graphql", "--hostname", "github.com", "-f"}));
    EXPECT_EQ(argv[5], "query=" + batch_query(entries).document);
    EXPECT_EQ(argv[6], "-f");
    EXPECT_EQ(argv[7], "o0=acme");
    EXPECT_EQ(argv[17], "p1=43");

    // An empty batch must not start gh at all; the call count stays at the one made above.
    EXPECT_TRUE(fetch_batch({}, gh.gh()).empty());
    EXPECT_EQ(gh.calls.size(), 1u);
}

TEST(PrGh, BatchEntriesThatGiveNothing) {
    const std::vector<BatchEntry> entries{
        {*BatchRef::parse("https://github.com/a/b/pull/1"), true},
        {*BatchRef::parse("https://github.com/a/b/pull/2"), false},
        {*BatchRef::parse("https://github.com/a/b/pull/3"), false}};
    // Threads due but not in the answer; a list with a further page; a
    // plain node without threads is fine.
    const std::string more = R"({"number":2,"comments":{"nodes":[],"pageInfo":{"hasNextPage":true}},)"
                             R"("reviews":{"nodes":[],"pageInfo":{"hasNextPage":false}},"commits":{"nodes":[]}})";
    // Results are matched to entries by position through p0, p1 and p2. The first node comes
    // without threads although its entry wants them, the second says its comments go on to a
    // further page, and the third lacks only threads nobody asked for.
    const std::string answer = R"({"data":{"p0":{"pullRequest":)" + graphql_node(1, "OPEN", false) +
                               R"(},"p1":{"pullRequest":)" + more + R"(},"p2":{"pullRequest":)" +
                               graphql_node(3, "MERGED", false) + "}}}";
    const auto results = parse_batch(answer, entries, proto::DateMillis{1});
    ASSERT_EQ(results.size(), 3u);
    EXPECT_FALSE(results[0]);
    EXPECT_FALSE(results[1]);
    ASSERT_TRUE(results[2]);
    EXPECT_EQ(results[2]->state, "MERGED");
    EXPECT_FALSE(results[2]->total_threads);
    // An unreadable answer still gives one empty result per entry, so callers can index the
    // results by entry. "null" is valid JSON but holds no data.
    for (std::string_view unreadable : {"", "not json", "null"}) {
        const auto none = parse_batch(unreadable, entries, proto::DateMillis{1});
        EXPECT_EQ(std::ranges::count_if(none, [](const auto& s) { return !s; }), 3);
    }
}

TEST(PrGh, ThreadCounts) {
    json::Array nodes;
    // The first 40 of these 100 nodes are resolved.
    for (int i = 0; i < 100; ++i) {
        nodes.push_back(json::Value(json::Object{{"isResolved", json::Value(i < 40)}}));
    }
    // A string "true" is not a boolean and must not count as resolved, so the count stays at 40.
    // The total of 150 comes from totalCount, not from the 101 nodes listed.
    nodes.push_back(json::Value(json::Object{{"isResolved", json::Value("true")}}));
    const json::Value threads(json::Object{{"totalCount", json::Value(150)},
                                           {"nodes", json::Value(std::move(nodes))}});
    EXPECT_EQ(thread_counts(threads), (std::pair<std::int64_t, std::int64_t>{40, 150}));
    // Both members are needed in the right form: a whole number for totalCount and an array for
    // nodes. Otherwise there are no counts, rather than zeros.
    for (std::string_view odd : {R"({"totalCount":1.5,"nodes":[]})", R"({"totalCount":1})",
                                 R"({"nodes":[]})", R"({"totalCount":2,"nodes":{}})"}) {
        EXPECT_FALSE(thread_counts(*json::parse(odd))) << odd;
    }
    // A node without isResolved counts as unresolved, hence 1 of 2.
    EXPECT_EQ(parse_threads(R"({"data":{"repository":{"pullRequest":{"reviewThreads":)"
                            R"({"totalCount":2,"nodes":[{"isResolved":true},{}]}}}}})"),
              (std::pair<std::int64_t, std::int64_t>{1, 2}));
    EXPECT_FALSE(parse_threads("{"));
}

TEST(PrGh, SingleFetchArgumentsAndThreads) {
    FakeClock clock;
    RecordingGh gh(clock);
    gh.answer = [](const std::vector<std::string>& argv) -> std::optional<GhRun> {
        // The first argument tells the two calls apart: "pr" is the view, and "api" is the thread
        // query that follows it.
        if (argv[0] == "pr") return GhRun{true, R"({"number":17,"title":"t"})"};
        return GhRun{true, R"({"data":{"repository":{"pullRequest":{"reviewThreads":)"
                           R"({"totalCount":5,"nodes":[{"isResolved":true},{"isResolved":true}]}}}}})"};
    };
    const std::string url = "https://github.com/owner/repo/pull/17";
    const auto status = fetch(url, gh.gh(), true);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->resolved_threads, 2);
    // The total is again totalCount, 5, though only two nodes are listed.
    EXPECT_EQ(status->total_threads, 5);
    ASSERT_EQ(gh.calls.size(), 2u);
    EXPECT_EQ(gh.calls[0],
              (std::vector<std::string>{
                  "pr", "view", url, "--json",
                  "number,title,author,body,baseRefName,headRefName,state,isDraft,reviewDecision,"
                  "mergeable,mergeStateStatus,additions,deletions,changedFiles,comments,reviews,"
                  "statusCheckRollup"}));
    EXPECT_EQ(gh.calls[1],
              (std::vector<std::string>{
                  "api", "graphql", "-f",
                  "query=query($owner:String!,$name:String!,$number:Int!){repository(owner:$owner,"
                  "name:$name){pullRequest(number:$number){reviewThreads(first:100){totalCount "
                  "nodes{isResolved}}}}}",
                  "-f", "owner=owner", "-f", "name=repo", "-F", "number=17"}));

    // A failing thread query keeps the status without counts; a failing
    // view gives nothing.
    gh.calls.clear();
    gh.answer = [](const std::vector<std::string>& argv) -> std::optional<GhRun> {
        if (argv[0] == "pr") return GhRun{true, R"({"number":17})"};
        return GhRun{false, "{}"};
    };
    const auto without = fetch(url, gh.gh(), true);
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->total_threads);
    // The output is readable, yet the failed exit alone discards it. fetch_batch differs: there a
    // failing gh may still have answered for some of the entries.
    gh.answer = [](const std::vector<std::string>&) { return GhRun{false, R"({"number":17})"}; };
    EXPECT_FALSE(fetch(url, gh.gh(), false));
}

TEST(PrGh, OnlyWebAddressesReachGh) {
    FakeClock clock;
    RecordingGh gh(clock);
    gh.answer = [](const std::vector<std::string>&) { return GhRun{true, R"({"number":1})"}; };
    // The address is handed to gh as an argument of its own, where a leading dash would be read as
    // an option. Anything without a web scheme is therefore refused before gh is run, even
    // "github.com/o/r/pull/1".
    for (std::string_view url : {"--repo=evil/pull/1", "-R", "file:///pull/1", "github.com/o/r/pull/1"}) {
        EXPECT_FALSE(fetch(std::string(url), gh.gh(), false)) << url;
    }
    EXPECT_TRUE(gh.calls.empty());
    // Plain http is accepted for a single fetch, although BatchRef::parse refuses it.
    EXPECT_TRUE(fetch("http://ghe.local/o/r/pull/1", gh.gh(), false));
    EXPECT_EQ(gh.calls.size(), 1u);
}

// The real runner against small scripts: environment, standard input, the
// exit status and the time limit.
TEST(PrGh, RunnerEnvironmentInputAndExitStatus) {
    test::TempDir dir("pemu-run-gh");
    const std::string script = dir / "gh";
    // The script reports what it was given: the two GH variables, "null|" if standard input is
    // /dev/null, then each argument followed by a comma. The noise on standard error must not show
    // up in the output. EXIT reaches the script through the environment it inherits from this
    // process.
    write_file(script,
               "#!/bin/sh\n"
               "printf '%s|%s|' \"$GH_PROMPT_DISABLED\" \"$GH_NO_UPDATE_NOTIFIER\"\n"
               "if [ \"$(readlink /proc/$$/fd/0)\" = /dev/null ]; then printf 'null|'; fi\n"
               "printf '%s,' \"$@\"\n"
               "echo noise >&2\n"
               "exit \"$EXIT\"\n",
               0755);
    ::setenv("EXIT", "0", 1);
    auto ran = run_gh_with_status(script, {"a b", "-f", "query=x"});
    ASSERT_TRUE(ran);
    EXPECT_TRUE(ran->success);
    EXPECT_EQ(ran->output, "1|1|null|a b,-f,query=x,");
    ::setenv("EXIT", "1", 1);
    // A non-zero exit still returns a value, with success false and the output kept. The lone
    // comma is printf running its format once when there are no arguments.
    ran = run_gh_with_status(script, {});
    ::unsetenv("EXIT");
    ASSERT_TRUE(ran);
    EXPECT_FALSE(ran->success);
    EXPECT_EQ(ran->output, "1|1|null|,");
    // A program that cannot be started gives no value at all, unlike one that ran and failed.
    EXPECT_FALSE(run_gh_with_status(dir / "missing", {}));
}

TEST(PrGh, RunnerKillsAndReapsAChildPastTheLimit) {
    test::TempDir dir("pemu-slow-gh");
    const std::string script = dir / "gh";
    const std::string pid_file = dir / "pid";
    // exec keeps the shell's process id, so the id in the file is that of the sleeping process,
    // and killing it leaves no separate sleep behind. The "partial" line shows that output printed
    // before the limit does not turn a timed-out run into a result.
    write_file(script, "#!/bin/sh\necho $$ > " + pid_file + "\necho partial\nexec sleep 60\n", 0755);
    const auto started = std::chrono::steady_clock::now();
    const auto ran = run_gh_with_status(script, {});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(ran);
    // The lower bound shows that the runner waited for its limit instead of failing early; the
    // upper bound, well under the script's 60 seconds, shows that it did not wait for the sleep to
    // end.
    EXPECT_GE(took, std::chrono::seconds(14));
    EXPECT_LT(took, std::chrono::seconds(30));
    std::ifstream in(pid_file);
    int pid = 0;
    in >> pid;
    // If the id could not be read, pid would be 0 and the check below would pass without proving
    // anything, as /proc has no entry 0.
    ASSERT_GT(pid, 1);
    // Reaped: the process is gone, not a zombie waiting to be collected.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

}  // namespace
}  // namespace gh_test
}  // namespace pemu::engine::pr_monitor
