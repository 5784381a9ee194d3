// The task methods over a real control socket, with message delivery
// stood in for by a handler that keeps what would be typed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../control/control_fixture.hpp"
#include "pemu/engine/registry/live_session.hpp"
#include "pemu/test/command.hpp"

namespace pemu::engine::control::test {
namespace {

// A member of an object, or null when it is missing.
const json::Value& at(const json::Value& v, std::string_view key) {
    // Static because callers receive a reference that must outlast this call.
    static const json::Value none;
    const json::Value* found = v.find(key);
    return found != nullptr ? *found : none;
}

// Returns a copy, so the result stays usable after the reply it came from is gone.
std::string str(const json::Value& v, std::string_view key) {
    const std::string* s = at(v, key).if_string();
    return s != nullptr ? *s : std::string();
}

// A running session as far as the registry can tell: it only answers for
// itself and ends when asked.
class StandInSession final : public LiveSession {
  public:
    explicit StandInSession(std::string id) : id_(std::move(id)) {}
    const std::string& id() const override { return id_; }
    bool held() const override { return false; }
    proto::SessionStatus status() const override { return {}; }
    platform::Result<SessionExitStatus> terminate(std::chrono::milliseconds) override {
        // Reports a clean exit at once, whatever the timeout, so a test can end the session
        // without a real process.
        return SessionExitStatus{0, std::nullopt};
    }
    platform::Result<std::vector<SignalledProcess>> signal_tree(int) override {
        return std::vector<SignalledProcess>{};
    }
    platform::Result<void> set_hibernated(bool) override { return {}; }
    bool hibernated() const override { return false; }

  private:
    std::string id_;
};

// Requests travel through a client, the control socket and the server's own task methods to the
// store on disk. Only session.deliver_message is intercepted, and its params land in typed for the
// test to inspect.
class TaskSocket : public ServerFixture {
  protected:
    void SetUp() override {
        start([this](ControlServer& s) {
            s.set_handler_override_for_test([this](std::string_view method,
                                                   const std::optional<json::Value>& params)
                                                -> std::optional<MethodResult> {
                // An empty result leaves the method to the server, so the task methods under test
                // run for real.
                if (method != "session.deliver_message") return std::nullopt;
                // The handler runs on the server's threads while the test body reads typed, so
                // both sides take the mutex.
                std::lock_guard lock(mutex);
                typed.push_back(params ? *params : json::Value());
                return MethodResult(json::Value(json::Object{{"delivery", json::Value("sent")}}));
            });
        });
        (void)registry->lock()->install_session(std::make_shared<StandInSession>("s_worker"),
                                                std::nullopt);
    }
    // Opens a new connection for each request, which is why the fixed id 1 cannot clash. The
    // params are spliced in as raw text and must already be valid JSON.
    json::Value call(std::string_view method, std::string_view params) {
        Client client(socket());
        return client.call(R"({"id":1,"method":")" + std::string(method) + R"(","params":)" +
                           std::string(params) + "}");
    }
    std::string store() const { return (root.path() / "run" / "tasks-v1.sqlite").string(); }

    // Guards typed. It must not be held across call() for a method that delivers a message,
    // because the handler needs it before the reply can come.
    std::mutex mutex;
    std::vector<json::Value> typed;
};

TEST_F(TaskSocket, SubmitReportAndTheStoreOnDisk) {
    auto submitted = call("task.submit",
                          R"({"caller_id":"s_sender","request_id":"req-1","session_id":"s_worker",)"
                          R"("text":"Run the tests"})");
    const json::Value& ok = at(submitted, "ok");
    // The outer ok member wraps the method's result, and that result has a boolean ok of its own,
    // checked next.
    ASSERT_TRUE(ok.is_object()) << json::to_text(submitted);
    EXPECT_EQ(at(ok, "ok"), json::Value(true));
    const json::Value& task = at(ok, "task");
    EXPECT_EQ(at(task, "revision"), json::Value(1));
    // Works out the id with an outside program: the SHA-256 of the compact JSON array of caller
    // and request id. The first 64 characters are the hex digest, and the cut drops the file name
    // column and newline that sha256sum adds.
    const auto sum =
        pemu::test::run_shell("printf '[\"s_sender\",\"req-1\"]' | sha256sum").out.substr(0, 64);
    const std::string id = "task_" + sum;
    EXPECT_EQ(str(task, "task_id"), id);
    {
        // The braces release the lock before the next request is made.
        std::lock_guard lock(mutex);
        ASSERT_EQ(typed.size(), 1U);
        const std::string text = str(typed[0], "text");
        // The id and sender open the typed text and the request's own text closes it, with the
        // reporting instructions in between.
        EXPECT_TRUE(text.starts_with("[Pemu task " + id + " from session s_sender]\n")) << text;
        EXPECT_TRUE(text.ends_with("\n\nRun the tests")) << text;
    }

    // The refusal leaves the task as it was, so the acknowledgement that follows is still
    // accepted.
    auto early = call("task.report", R"({"caller_id":"s_worker","task_id":")" + id +
                                         R"(","status":"completed","result":"done"})");
    EXPECT_EQ(error_code(early), "task_not_acknowledged");
    EXPECT_EQ(error_message(early),
              "acknowledge this task before reporting progress or completion");
    auto ack = call("task.report", R"({"caller_id":"s_worker","task_id":")" + id +
                                       R"(","status":"acknowledged"})");
    ASSERT_TRUE(at(ack, "ok").is_object()) << json::to_text(ack);
    // A result of two spaces counts as no evidence, even though the member is present. The task
    // stays open, and the next report completes it.
    auto blank = call("task.report", R"({"caller_id":"s_worker","task_id":")" + id +
                                         R"(","status":"completed","result":"  "})");
    EXPECT_EQ(error_message(blank), "a terminal task report requires result evidence");
    auto done = call("task.report", R"({"caller_id":"s_worker","task_id":")" + id +
                                        R"(","status":"completed","result":"42 passed"})");
    ASSERT_TRUE(at(done, "ok").is_object()) << json::to_text(done);
    EXPECT_EQ(str(at(done, "ok"), "status"), "completed");

    // Owner read and write only, since the records hold message text. The newline comes from stat.
    EXPECT_EQ(pemu::test::run_shell("stat -c %a '" + store() + "'").out, "600\n");
    // SQLite keeps the CREATE statement as it was written, so this match includes its indentation
    // and line breaks. Reformatting the statement in the store's code would fail here even with
    // the same columns.
    EXPECT_EQ(pemu::test::run_shell("sqlite3 '" + store() + "' '.schema tasks_v1'").out,
              "CREATE TABLE tasks_v1 (\n        id TEXT PRIMARY KEY, fingerprint TEXT NOT NULL, "
              "record TEXT NOT "
              "NULL\n    );\n");

    // Answer and cancel run on background request threads and still answer.
    auto second = call("task.submit",
                       R"({"caller_id":"s_sender","request_id":"req-2","session_id":"s_worker",)"
                       R"("text":"Second"})");
    // The id sits three levels down: the reply's ok, then task, then task_id.
    const std::string id2 = str(at(at(second, "ok"), "task"), "task_id");
    auto answered = call("task.answer",
                         R"({"caller_id":"s_sender","task_id":")" + id2 + R"(","text":"Go on"})");
    ASSERT_TRUE(at(answered, "ok").is_object()) << json::to_text(answered);
    EXPECT_EQ(str(at(answered, "ok"), "delivery"), "sent");
    // The reason may be left out entirely.
    auto cancelled = call("task.cancel", R"({"caller_id":"s_sender","task_id":")" + id2 + R"("})");
    ASSERT_TRUE(at(cancelled, "ok").is_object()) << json::to_text(cancelled);
    // By now one task is completed and the other cancelled, so both are terminal and the flag is
    // needed to list them.
    auto listed = call("task.list", R"({"caller_id":"s_sender","include_terminal":true})");
    ASSERT_TRUE(at(listed, "ok").is_object());
    const json::Array* tasks = at(at(listed, "ok"), "tasks").if_array();
    ASSERT_NE(tasks, nullptr);
    EXPECT_EQ(tasks->size(), 2U);
}

TEST_F(TaskSocket, SubmitToASessionThatIsNotRunning) {
    ASSERT_TRUE(registry->lock()->terminate("s_worker", std::chrono::milliseconds(0)));
    auto refused = call("task.submit",
                        R"({"caller_id":"s_sender","request_id":"req-1","session_id":"s_worker",)"
                        R"("text":"Run the tests"})");
    EXPECT_EQ(error_code(refused), "not_found");
    EXPECT_EQ(error_message(refused), "task target");
    // A refused target must not leave an empty store behind.
    EXPECT_FALSE(std::filesystem::exists(store()));
    // No task x exists, yet the answer is bad_request and not not_found, so the params are checked
    // before the lookup.
    auto unknown_key = call("task.get", R"({"caller_id":"s_sender","task_id":"x","extra":true})");
    EXPECT_EQ(error_code(unknown_key), "bad_request");
}

}  // namespace
}  // namespace pemu::engine::control::test
