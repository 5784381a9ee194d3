// At-most-once delivery against a real SQLite receipt store: what a repeat,
// a conflict, a full store and a failed write answer, and that the write
// runs once however many callers race on one identity.

#include <sqlite3.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pemu/engine/store/message_delivery.hpp"
#include "pemu/json/json.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::control::message_delivery {
namespace {

// Drives deliver against an SQLite file in a temporary folder, with a callback that stands for the
// write to the agent and counts its runs. Sender, session and message id together identify a
// message; text and submit mode form a fingerprint that a repeat has to match. The tests follow
// one receipt through its states: reserved as unknown, turned to sent once the callback succeeds,
// and from then on answered without another write. Where the answer alone does not show this, the
// query helper reads the table through a connection of its own.
constexpr std::string_view sent_note =
    "Input was sent once. This is not an acknowledgement that the agent has started or finished.";
constexpr std::string_view unknown_note =
    "Input may have reached the agent. Do not resend with a new message_id; inspect the target "
    "session.";

// The defaults make two calls with the same id the same message in every part, so each test spells
// out only the part it varies.
proto::DeliverMessageParams message(std::string message_id, std::string text = "hello",
                                    bool submit = true, std::string sender = "agent-a",
                                    std::string session = "s_000000000001") {
    proto::DeliverMessageParams params;
    params.session_id.value = std::move(session);
    params.sender_id = std::move(sender);
    params.message_id = std::move(message_id);
    params.text = std::move(text);
    params.submit = submit;
    return params;
}

// A missing key or a value of another type reads as an empty string, so a malformed answer fails
// the comparison instead of dereferencing null.
std::string text_at(const json::Value& value, std::string_view key) {
    const json::Value* member = value.find(key);
    return member != nullptr && member->if_string() != nullptr ? *member->if_string() : "";
}

bool flag_at(const json::Value& value, std::string_view key) {
    const json::Value* member = value.find(key);
    return member != nullptr && member->if_bool() != nullptr && *member->if_bool();
}

// Raw SQL against the store, for what the tests set up or look at.
std::vector<std::vector<std::string>> query(const std::string& path, const std::string& sql) {
    // Each call opens its own connection, so it sees only what other connections have committed.
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    // A statement that failed to prepare leaves stmt null and skips the loop. One that returns no
    // rows, such as an INSERT, does all its work in the first step, which answers SQLITE_DONE.
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            const auto* text = sqlite3_column_text(stmt, i);
            // The text belongs to SQLite and is valid only until the next step, so it is copied
            // here. SQL NULL becomes an empty string.
            row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
        }
        rows.push_back(std::move(row));
    }
    // Finalizing has to come before closing: sqlite3_close refuses to close a connection that
    // still has a live statement.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

class MessageDelivery : public ::testing::Test {
  protected:
    // Declared before store, whose initializer uses its path; members are initialized in
    // declaration order.
    pemu::test::TempDir root{"pemu-md"};
    std::string store = (root.path() / "message-receipts-v1.sqlite").string();
    int writes = 0;

    std::expected<json::Value, proto::ControlError> send(const proto::DeliverMessageParams& params,
                                                         bool write_succeeds = true) {
        return deliver(store, params, [&] {
            // Counted before the result is returned, so a write that reports failure counts as an
            // attempt too.
            ++writes;
            return write_succeeds;
        });
    }
};

TEST_F(MessageDelivery, ARepeatIsAnsweredFromItsReceiptAndWritesNothing) {
    auto first = send(message("m1"));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(text_at(*first, "message_id"), "m1");
    EXPECT_EQ(text_at(*first, "delivery"), "sent");
    EXPECT_FALSE(flag_at(*first, "duplicate"));
    EXPECT_EQ(text_at(*first, "note"), sent_note);

    auto again = send(message("m1"));
    ASSERT_TRUE(again);
    EXPECT_EQ(text_at(*again, "delivery"), "sent");
    EXPECT_TRUE(flag_at(*again, "duplicate"));
    // The note follows the delivery alone, duplicate or not.
    EXPECT_EQ(text_at(*again, "note"), sent_note);
    EXPECT_EQ(writes, 1);

    // Another sender, another session or another id is another message.
    ASSERT_TRUE(send(message("m1", "hello", true, "agent-b")));
    ASSERT_TRUE(send(message("m1", "hello", true, "agent-a", "s_000000000002")));
    ASSERT_TRUE(send(message("m2")));
    // One write for the first m1 and one for each of the three variants; the repeat in between
    // added none.
    EXPECT_EQ(writes, 4);
}

TEST_F(MessageDelivery, TheSameIdWithOtherTextOrSubmitModeIsAConflictAndTheRowStays) {
    ASSERT_TRUE(send(message("m1", "hello", true)));
    // Both variants keep the identity of m1 and change one half of the fingerprint: first the
    // text, then the submit mode.
    for (const auto& changed : {message("m1", "hello!", true), message("m1", "hello", false)}) {
        auto answer = send(changed);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().code, "message_id_conflict");
        EXPECT_EQ(answer.error().message,
                  "message_id was already used for different text or submit mode; nothing was "
                  "sent");
    }
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(query(store, "SELECT outcome FROM message_receipts_v1"),
              (std::vector<std::vector<std::string>>{{"sent"}}));
}

TEST_F(MessageDelivery, AFailedWriteIsAnUnknownReceiptForEveryRetry) {
    auto failed = send(message("m1"), false);
    ASSERT_TRUE(failed);
    EXPECT_EQ(text_at(*failed, "delivery"), "unknown");
    EXPECT_FALSE(flag_at(*failed, "duplicate"));
    EXPECT_EQ(text_at(*failed, "note"), unknown_note);
    // This retry would succeed if its callback ran, but the stored unknown outcome answers first,
    // so writes stays at 1. The first attempt may have reached the agent in part, and a second
    // could deliver the text twice.
    auto retry = send(message("m1"));
    ASSERT_TRUE(retry);
    EXPECT_EQ(text_at(*retry, "delivery"), "unknown");
    EXPECT_TRUE(flag_at(*retry, "duplicate"));
    EXPECT_EQ(writes, 1);
}

TEST_F(MessageDelivery, TheReservationIsCommittedBeforeTheWrite) {
    std::vector<std::vector<std::string>> seen;
    auto answer = deliver(store, message("m1"), [&] {
        // Another connection already sees the spent identity.
        seen = query(store, "SELECT outcome FROM message_receipts_v1");
        return true;
    });
    ASSERT_TRUE(answer);
    // The row reads unknown while the write is still running. Were the process to die at this
    // point, a retry would find the identity spent rather than free, and would not send again.
    EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"unknown"}}));
}

TEST_F(MessageDelivery, IdentityPartsAreOneTo256BytesWithoutControlCharacters) {
    struct Case {
        std::string part;
        bool valid;
    };
    // The limit counts bytes, and control characters are judged after decoding UTF-8: U+0085 and
    // U+00A0 both start with the byte c2, yet only the first is refused.
    const std::vector<Case> cases = {
        {std::string(256, 'x'), true},
        {std::string(257, 'x'), false},
        {"", false},
        {"a\tb", false},
        {"a\x7f", false},
        {"a\xc2\x85", false},   // U+0085
        {"a\xc2\xa0", true},    // U+00A0 is not a control character
        {"\xe2\x9d\xaf", true},  // U+276F
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.part);
        EXPECT_EQ(valid_identity_part(c.part), c.valid);
        for (int which = 0; which < 3; ++which) {
            // The conditional yields a reference, so the assignment lands in the chosen field: 0
            // is the sender, 1 the message id, 2 the session. The other two parts stay valid, so a
            // refusal can only come from the part under test.
            auto params = message("m");
            (which == 0 ? params.sender_id : which == 1 ? params.message_id
                                                        : params.session_id.value) = c.part;
            auto answer = send(params);
            if (c.valid) {
                EXPECT_TRUE(answer);
            } else {
                ASSERT_FALSE(answer);
                EXPECT_EQ(answer.error().code, "bad_request");
                EXPECT_EQ(answer.error().message, "invalid message identity");
            }
        }
    }
}

TEST_F(MessageDelivery, TheStoredIdentityIsTheDigestOfTheCanonicalArray) {
    ASSERT_TRUE(send(message("m\"1\\", "tab\there\x01", false, "agent-a")));
    // Compact JSON, the quote and backslash escaped, controls as short
    // escapes, SHA-256 in lower-case hex.
    const std::string identity = digest(json::parse(R"(["agent-a","s_000000000001","m\"1\\"])").value());
    const std::string fingerprint = digest(json::parse(R"(["tab\there\u0001",false])").value());
    // SHA-256 gives 32 bytes, written as two hex digits each.
    EXPECT_EQ(identity.size(), 64U);
    EXPECT_EQ(query(store, "SELECT identity, fingerprint FROM message_receipts_v1"),
              (std::vector<std::vector<std::string>>{{identity, fingerprint}}));
    // The digests of known texts, computed elsewhere: "[]", and
    // ["tab\there\u0001",false] with its escapes written exactly so.
    EXPECT_EQ(digest(json::Value(json::Array{})),
              "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
    // The comparison with the stored row uses digest on both sides and would still hold if digest
    // itself changed. The fixed value catches that: with another encoding, receipts already on
    // disk would no longer match and a repeat would be sent again.
    EXPECT_EQ(fingerprint, "e87b8013958e171ab44916ef80ab78d5d0d8ba020272b365e0ff615c2221d8a7");
    EXPECT_EQ(query(store, "SELECT sql FROM sqlite_master WHERE name = 'message_receipts_v1'"),
              (std::vector<std::vector<std::string>>{
                  {"CREATE TABLE message_receipts_v1 (identity TEXT PRIMARY KEY, fingerprint TEXT "
                   "NOT NULL, outcome TEXT NOT NULL CHECK (outcome IN ('unknown', 'sent')))"}}));
}

TEST_F(MessageDelivery, AFullStoreRefusesNewIdentitiesAndStillAnswersStoredOnes) {
    ASSERT_TRUE(send(message("kept")));
    // The recursion yields 1 to 99999, which with the row for "kept" makes exactly 100000, the
    // count at which a new identity is refused.
    query(store,
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
          "INSERT INTO message_receipts_v1 SELECT 'filler-' || i, 'f', 'sent' FROM n");
    EXPECT_EQ(query(store, "SELECT COUNT(*) FROM message_receipts_v1"),
              (std::vector<std::vector<std::string>>{{"100000"}}));
    auto refused = send(message("new"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "message_receipts_full");
    EXPECT_EQ(refused.error().message, "message receipt storage is full; nothing was sent");
    // A stored identity has to be looked up before the capacity is checked, or a full store would
    // refuse repeats that need no new row.
    auto repeat = send(message("kept"));
    ASSERT_TRUE(repeat);
    EXPECT_TRUE(flag_at(*repeat, "duplicate"));
    EXPECT_EQ(writes, 1);
}

TEST_F(MessageDelivery, CallersRacingOnOneIdentityWriteOnce) {
    // Atomic because the callbacks run on several threads; the fixture's send is avoided here
    // since its counter is a plain int.
    std::atomic<int> raced_writes{0};
    std::atomic<int> duplicates{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) {
        callers.emplace_back([&] {
            auto answer = deliver(store, message("race"), [&] {
                ++raced_writes;
                return true;
            });
            ASSERT_TRUE(answer) << answer.error().message;
            if (flag_at(*answer, "duplicate")) ++duplicates;
        });
    }
    // The threads hold references to these locals, so all of them must finish before the counts
    // are read and the scope ends.
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(raced_writes.load(), 1);
    // Of three callers one writes, and the other two are answered from its receipt.
    EXPECT_EQ(duplicates.load(), 2);
}

TEST_F(MessageDelivery, AStoreThatCannotBeOpenedSafelyRefusesBeforeWriting) {
    const std::string target = (root.path() / "elsewhere.sqlite").string();
    // The link sits at the store's own path and its target was never created. The refusal must
    // come before the callback, which is why writes is still 0.
    std::filesystem::create_symlink(target, store);
    auto answer = send(message("m1"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "message_receipts_unavailable");
    EXPECT_EQ(answer.error().message, "cannot safely open message receipt storage; nothing was sent");
    EXPECT_EQ(writes, 0);
}

}  // namespace
}  // namespace pemu::engine::control::message_delivery
