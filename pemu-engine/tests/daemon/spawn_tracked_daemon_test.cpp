// session.spawn_tracked against the real daemon: real shells launched at
// most once per sender and operation id, the receipt of every repeat, the
// refusals that launch nothing, and the store on disk read with sqlite3
// and its identities recomputed with sha256sum.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "daemon/daemon_fixture.hpp"
#include "pemu/test/command.hpp"

namespace pemu::engine::control::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sends tracked spawns to a live daemon and checks that a sender and operation id together launch
// at most one session. tracked() makes the call, at() walks into the answer, and session_count()
// before and after shows whether anything started; sqlite() and sha256_of() check the stored row
// without relying on the daemon's own code. at() yields a shared null for a missing key, so
// lookups can be chained, and otherwise a reference into its argument. That argument must outlive
// the reference, which is why results taken from a temporary answer are copied into a Value.
const json::Value& at(const json::Value& v, std::string_view key) {
    static const json::Value none;
    const json::Value* found = v.find(key);
    return found != nullptr ? *found : none;
}

// Inside single quotes the shell treats everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// What sha256sum prints for the bytes.
std::string sha256_of(const std::string& text) {
    // printf '%s' adds no newline, which would otherwise be hashed too and change the digest.
    const auto run = pemu::test::run_shell("printf '%s' " + shell_quote(text) +
                                           " | sha256sum");
    // sha256sum prints 64 hex digits and then a file name column, which is cut off here.
    return run.out.substr(0, 64);
}

// Runs one statement in the sqlite3 command line tool. Trailing newlines are dropped so that a
// single value compares directly; several columns come back joined by |, the tool's default
// separator.
std::string sqlite(const fs::path& db, const std::string& sql) {
    auto run = pemu::test::run_shell("sqlite3 " + shell_quote(db.string()) + " " +
                                     shell_quote(sql));
    while (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
    return run.out;
}

class SpawnTracked : public DaemonTest {
  protected:
    SpawnTracked() : DaemonTest("pemu-optrack") {}

    // The file does not exist until a first operation is reserved, which the refusal test relies
    // on.
    fs::path store() const { return support / "operations-v1.sqlite"; }

    // One session.spawn_tracked on a connection of its own, waited for as
    // long as a launch may take.
    json::Value tracked(const std::string& sender, const std::string& operation,
                        const std::string& spawn) {
        // A connection per call lets several threads call tracked() at once without mixing up
        // their answers. The sender and operation are quoted here, but spawn is pasted in as it is
        // and must already be JSON.
        control::test::Client client(socket);
        client.send_line(R"({"id":7,"method":"session.spawn_tracked","params":{"senderID":)" +
                         quoted(sender) + R"(,"operationID":)" + quoted(operation) +
                         R"(,"spawn":)" + spawn + "}}");
        return client.read_json(120s);
    }

    // The text in more lands just before the closing brace, so it has to start with a comma, as in
    // ,"title":"other". A parent equal to the sender meets the ownership rule.
    static std::string shell_under(const std::string& parent, const std::string& more = "") {
        return R"({"kind":"shell","cwd":"/","parent":)" + quoted(parent) + more + "}";
    }

    // A refusal arrives under err, unlike a launch that was tried and failed, which still answers
    // under ok with a receipt.
    static void expect_refused(const json::Value& answer, std::string_view code,
                               std::string_view message) {
        const json::Value& err = at(answer, "err");
        EXPECT_EQ(text_of(err.find("code")), code) << json::to_text(answer);
        EXPECT_EQ(text_of(err.find("message")), message) << json::to_text(answer);
    }
};

TEST_F(SpawnTracked, ARepeatAnswersTheFirstLaunchAndStartsNothing) {
    const std::string caller = spawn_shell();
    // Counted after the caller's own shell is up, so a difference of one is the child alone.
    const std::size_t before = session_count();

    const json::Value first = at(tracked(caller, "op-1", shell_under(caller)), "ok");
    const json::Value& receipt = at(first, "spawn_receipt");
    const std::string child = text_of(receipt.find("session_id"));
    ASSERT_FALSE(child.empty()) << json::to_text(first);
    EXPECT_EQ(text_of(first.find("id")), child);
    EXPECT_EQ(at(first, "ok"), json::Value(true));
    EXPECT_EQ(at(first, "parent"), json::Value(caller));
    EXPECT_EQ(at(receipt, "operation_id"), json::Value("op-1"));
    EXPECT_EQ(at(receipt, "outcome"), json::Value("completed"));
    EXPECT_EQ(at(receipt, "duplicate"), json::Value(false));
    EXPECT_EQ(at(receipt, "session_present"), json::Value(true));
    // at() gives null for a missing key as well, so this and the next two checks accept an absent
    // field or an explicit null.
    EXPECT_TRUE(at(receipt, "error_code").is_null());
    EXPECT_TRUE(at(receipt, "error").is_null());
    EXPECT_TRUE(at(receipt, "worktree_branch").is_null());
    EXPECT_EQ(text_of(receipt.find("note")),
              "This operation never launches twice. Reuse operation_id on retries. Unknown or "
              "failed may have left a session or worktree; inspect session_id before recovery.");
    EXPECT_EQ(session_count(), before + 1);

    // The same request again, and once more with only the pane changed.
    for (const std::string& spawn :
         {shell_under(caller), shell_under(caller, R"(,"pane":{"type":"detached"})")}) {
        // The second pass adds a pane the first launch did not have and is still a duplicate, so
        // the pane is no part of what makes two requests equal.
        const json::Value again = at(tracked(caller, "op-1", spawn), "ok");
        const json::Value& repeat = at(again, "spawn_receipt");
        EXPECT_EQ(text_of(repeat.find("session_id")), child) << json::to_text(again);
        EXPECT_EQ(at(repeat, "duplicate"), json::Value(true));
        EXPECT_EQ(at(repeat, "outcome"), json::Value("completed"));
        EXPECT_EQ(at(repeat, "session_present"), json::Value(true));
        EXPECT_EQ(at(again, "ok"), json::Value(true));
        EXPECT_EQ(text_of(again.find("id")), child);
        EXPECT_EQ(text_of(again.find("cwd")), "/");
    }
    EXPECT_EQ(session_count(), before + 1);

    // The row on disk: its identity is the digest of [sender, operation].
    const std::string identity =
        sha256_of("[" + quoted(caller) + "," + quoted("op-1") + "]");
    // The identity is hashed over a compact JSON array of both strings, with no space after the
    // comma. Selecting without a where clause also shows that the repeats added no rows, as each
    // would print another line.
    EXPECT_EQ(sqlite(store(), "select identity, resource, outcome from spawn_operations_v1"),
              identity + "|" + child + "|completed");
    // The keys stand here as cwd, kind, parent although shell_under() sends kind first, so the
    // digest is taken over a reordered form and not over the text received.
    const std::string fingerprint = sha256_of(R"({"cwd":"/","kind":"shell","parent":)" +
                                              quoted(caller) + "}");
    EXPECT_EQ(sqlite(store(), "select fingerprint from spawn_operations_v1"), fingerprint);
    // SQLite keeps the text of the CREATE TABLE statement, so even a change of its line breaks or
    // indentation fails here.
    EXPECT_EQ(sqlite(store(), "select sql from sqlite_master where name='spawn_operations_v1'"),
              "CREATE TABLE spawn_operations_v1 (\n        identity TEXT PRIMARY KEY, fingerprint "
              "TEXT NOT NULL,\n        resource TEXT NOT NULL, outcome TEXT NOT NULL\n    )");
    // Exactly mode 0600: the owner may read and write, and nobody else has access.
    EXPECT_EQ(fs::status(store()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SpawnTracked, TheIdentityIsSenderAndOperationAndGuardsItsParameters) {
    const std::string caller = spawn_shell();
    const std::string other = spawn_shell();
    const json::Value mine = at(tracked(caller, "op", shell_under(caller)), "ok");
    const std::string child = text_of(at(mine, "spawn_receipt").find("session_id"));
    ASSERT_FALSE(child.empty()) << json::to_text(mine);

    // Another sender's "op" is its own operation.
    const json::Value theirs = at(tracked(other, "op", shell_under(other)), "ok");
    const std::string second = text_of(at(theirs, "spawn_receipt").find("session_id"));
    EXPECT_FALSE(second.empty()) << json::to_text(theirs);
    EXPECT_NE(second, child);
    EXPECT_EQ(at(at(theirs, "spawn_receipt"), "duplicate"), json::Value(false));

    // Other parameters under a known identity launch nothing.
    const std::size_t before = session_count();
    // Unlike the pane, a title counts towards the fingerprint, so the same identity with a new
    // title is a conflict and not a repeat.
    expect_refused(tracked(caller, "op", shell_under(caller, R"(,"title":"other")")),
                   "operation_id_conflict",
                   "operation_id already identifies a different spawn; nothing was launched");
    EXPECT_EQ(session_count(), before);
    // The two rows are the caller's op and the other sender's op; the conflicting request left
    // none.
    EXPECT_EQ(sqlite(store(), "select count(*) from spawn_operations_v1"), "2");
}

TEST_F(SpawnTracked, RefusalsComeBeforeAnythingIsReservedOrLaunched) {
    const std::string caller = spawn_shell();
    const std::string other = spawn_shell();
    const std::size_t before = session_count();
    const std::string ownership = "tracked spawn must belong to its sender or to a note";
    const std::string identity = "invalid operation identity";
    struct Case {
        std::string sender, operation, spawn, code, message;
    };
    // The first two cases break ownership, with no parent and with a parent other than the sender.
    // The next four break the operation id: empty, 257 bytes long, holding a tab, and holding
    // U+0085, a control character outside ASCII that takes two bytes in UTF-8. The last has a
    // valid owner and id, so the missing kind is what gets reported.
    const std::vector<Case> cases = {
        {caller, "op", R"({"kind":"shell","cwd":"/"})", "bad_request", ownership},
        {caller, "op", shell_under(other), "bad_request", ownership},
        {caller, "", shell_under(caller), "bad_request", identity},
        {caller, std::string(257, 'x'), shell_under(caller), "bad_request", identity},
        {caller, "a\tb", shell_under(caller), "bad_request", identity},
        {caller, "op\xc2\x85", shell_under(caller), "bad_request", identity},
        {caller, "op", R"({"cwd":"/","parent":)" + quoted(caller) + "}", "bad_request",
         "missing field `kind`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation + " " + c.spawn);
        expect_refused(tracked(c.sender, c.operation, c.spawn), c.code, c.message);
    }
    // The request itself: unknown and missing keys, a wrong type.
    control::test::Client client(socket);
    // These requests are written out by hand because tracked() can build neither extra keys nor
    // wrongly typed ones.
    expect_refused(client.call(R"({"id":1,"method":"session.spawn_tracked","params":{"senderID":"a","operationID":"b","spawn":{},"extra":1}})"),
                   "bad_request",
                   "unknown field `extra`, expected one of `senderID`, `operationID`, `spawn`");
    const json::Value typed = client.call(
        R"({"id":2,"method":"session.spawn_tracked","params":{"senderID":1,"operationID":"b","spawn":{}}})");
    EXPECT_EQ(text_of(at(typed, "err").find("code")), "bad_request");
    // Params given as an array are judged by length, and two elements fall short of the three
    // fields.
    expect_refused(client.call(R"({"id":3,"method":"session.spawn_tracked","params":["a","b"]})"),
                   "bad_request",
                   "invalid length 2, expected struct SessionSpawnTrackedParams with 3 elements");
    EXPECT_EQ(session_count(), before);
    EXPECT_FALSE(fs::exists(store())) << "no reservation was made";

    // 256 bytes is the longest operation id.
    const json::Value longest = tracked(caller, std::string(256, 'y'), shell_under(caller));
    // Accepted at 256 where the table above was refused at 257, which pins the limit from both
    // sides.
    EXPECT_EQ(at(at(at(longest, "ok"), "spawn_receipt"), "outcome"), json::Value("completed"))
        << json::to_text(longest);
}

TEST_F(SpawnTracked, AFailedLaunchIsAReceiptWithItsCode) {
    const std::string caller = spawn_shell();
    const std::size_t before = session_count();
    // The loop variable doubles as the expected duplicate flag: the first pass makes the launch
    // that fails, the second repeats the same operation.
    for (bool repeat : {false, true}) {
        const json::Value answer = at(tracked(caller, "remote", shell_under(caller, R"(,"host":"far")")), "ok");
        const json::Value& receipt = at(answer, "spawn_receipt");
        const std::string id = text_of(receipt.find("session_id"));
        // This ok is the field inside the answer. The call itself succeeded and carries a receipt,
        // while the field says that the launch did not.
        EXPECT_EQ(at(answer, "ok"), json::Value(false)) << json::to_text(answer);
        EXPECT_EQ(at(receipt, "outcome"), json::Value("failed"));
        EXPECT_EQ(at(receipt, "session_present"), json::Value(false));
        EXPECT_EQ(at(receipt, "duplicate"), json::Value(repeat));
        // Only the launch that failed knows its code: a host that
        // hosts.json does not name.
        EXPECT_EQ(at(receipt, "error_code"), repeat ? json::Value() : json::Value("bad_request"));
        // and its message, which says what to do about it.
        if (repeat) {
            EXPECT_TRUE(at(receipt, "error").is_null());
        } else {
            EXPECT_FALSE(text_of(receipt.find("error")).empty()) << json::to_text(receipt);
        }
        // The bare session value holds the reserved id alone.
        json::Object bare = answer.as_object();
        // With the two tracking fields taken out, nothing but the id may remain: no cwd and no
        // parent, as there is no session to describe.
        bare.erase("ok");
        bare.erase("spawn_receipt");
        EXPECT_EQ(json::to_text(json::Value(bare)), "{\"id\":" + quoted(id) + "}");
    }
    EXPECT_EQ(session_count(), before);
    // One line of output means one row: the repeat found the failed operation and did not reserve
    // another.
    EXPECT_EQ(sqlite(store(), "select outcome from spawn_operations_v1"), "failed");
}

TEST_F(SpawnTracked, ANewWorktreeGetsABranchNamedAfterTheReservedSession) {
    const fs::path repo = root.path() / "repo";
    fs::create_directories(repo);
    // The new branch needs a commit to start from, and an empty one will do. Name and email are
    // passed on the command line so that the test does not depend on the machine's git settings.
    const auto made = pemu::test::run_shell(
        "cd " + shell_quote(repo.string()) +
        " && git init -q && git -c user.name=t -c user.email=t@t commit -q --allow-empty -m first"
        " 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string caller = spawn_shell();
    const json::Value answer =
        at(tracked(caller, "wt", R"({"kind":"shell","cwd":)" + quoted(repo.string()) +
                                     R"(,"newWorktree":true,"parent":)" + quoted(caller) + "}"),
           "ok");
    const json::Value& receipt = at(answer, "spawn_receipt");
    const std::string id = text_of(receipt.find("session_id"));
    ASSERT_FALSE(id.empty()) << json::to_text(answer);
    EXPECT_EQ(at(receipt, "outcome"), json::Value("completed")) << json::to_text(answer);
    EXPECT_EQ(at(receipt, "worktree_branch"), json::Value("pemu/mcp-" + id));
    // Asks git itself, so the branch must exist and not merely be named in the receipt. The output
    // is searched, not compared, because git puts padding or a marker before branch names.
    const auto branches = pemu::test::run_shell(
        "git -C " + shell_quote(repo.string()) + " branch --list 'pemu/mcp-*'");
    EXPECT_NE(branches.out.find("pemu/mcp-" + id), std::string::npos) << branches.out;
}

// The connection closes while the launch runs; the retry is answered from
// the store, and one session exists however the two met.
TEST_F(SpawnTracked, ALostReplyIsRecoveredByRepeatingTheCall) {
    const std::string caller = spawn_shell();
    const std::size_t before = session_count();
    {
        control::test::Client client(socket);
        client.send_line(
            R"({"id":1,"method":"session.spawn_tracked","params":{"senderID":)" + quoted(caller) +
            R"(,"operationID":"lost","spawn":)" + shell_under(caller) + "}}");
        // Closes without reading the answer, as a caller that lost its connection would.
        client.close();
    }
    std::string child;
    ASSERT_TRUE(pemu::test::eventually(
        [&] {
            // A retry may overtake the first request and launch the session itself. Its receipt
            // then says duplicate false and the poll goes round again, so child is taken from a
            // repeat in either case.
            const json::Value again = at(tracked(caller, "lost", shell_under(caller)), "ok");
            const json::Value& receipt = at(again, "spawn_receipt");
            if (at(receipt, "duplicate") != json::Value(true)) return false;
            child = text_of(receipt.find("session_id"));
            // A repeat that meets a launch still under way is polled again until its outcome is
            // completed.
            return at(receipt, "outcome") == json::Value("completed");
        },
        120s));
    EXPECT_TRUE(listed(child).has_value());
    EXPECT_EQ(session_count(), before + 1);
}

TEST_F(SpawnTracked, ConcurrentIdenticalRequestsLaunchOnce) {
    const std::string caller = spawn_shell();
    const std::size_t before = session_count();
    std::vector<std::future<json::Value>> calls;
    for (int i = 0; i < 4; ++i) {
        // launch::async gives each call its own thread; a deferred call would not run until get(),
        // one after the other, and there would be no race.
        calls.push_back(std::async(std::launch::async,
                                   [&] { return tracked(caller, "race", shell_under(caller)); }));
    }
    std::size_t fresh = 0;
    std::string child;
    for (auto& call : calls) {
        const json::Value receipt = at(at(call.get(), "ok"), "spawn_receipt");
        // Exactly one of the four may report a fresh launch; the others must be duplicates that
        // name the same session.
        if (at(receipt, "duplicate") == json::Value(false)) ++fresh;
        const std::string id = text_of(receipt.find("session_id"));
        if (child.empty()) child = id;
        EXPECT_EQ(id, child);
    }
    EXPECT_EQ(fresh, 1u);
    EXPECT_EQ(session_count(), before + 1);
}

TEST_F(SpawnTracked, AFullStoreRefusesANewOperationButAnswersKnownOnes) {
    const std::string caller = spawn_shell();
    const json::Value first = at(tracked(caller, "kept", shell_under(caller)), "ok");
    ASSERT_EQ(at(at(first, "spawn_receipt"), "outcome"), json::Value("completed"));
    // Adds 99999 rows to the one already there, which makes 100000. The filler identities are not
    // 64-digit digests, so they cannot match a real operation.
    sqlite(store(),
           "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 99999) "
           "INSERT INTO spawn_operations_v1 SELECT 'filler' || x, 'f', 'r', 'unknown' FROM n");
    ASSERT_EQ(sqlite(store(), "select count(*) from spawn_operations_v1"), "100000");
    const std::size_t before = session_count();
    expect_refused(tracked(caller, "one-more", shell_under(caller)), "operation_storage_full",
                   "operation storage is full; nothing was launched");
    // A known operation is still answered when the store is full, since a repeat needs no new row.
    const json::Value known = at(tracked(caller, "kept", shell_under(caller)), "ok");
    EXPECT_EQ(at(at(known, "spawn_receipt"), "duplicate"), json::Value(true));
    EXPECT_EQ(session_count(), before);
}

}  // namespace
}  // namespace pemu::engine::control::test
