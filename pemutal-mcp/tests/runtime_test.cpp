// The stdio server's scheduling, driven in-process over real pipes with a
// backend whose calls the test holds open and releases: the read-only cap,
// the worker's bounded queue and its order, duplicate ids, cancellation,
// a call that throws, the heartbeat, threads that cannot start, and the end
// of input. (The program itself is driven from outside in
// stdio_program_test.cpp.)

#include "pemu/mcp/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/test/conditions.hpp"
#include "stdio_lines.hpp"

namespace pemu::mcp::runtime {
namespace {

using namespace std::chrono_literals;
using test::cancel_notice;
using test::request;
using test::tool_call;

// What the test sees of the calls and how it steers them. A call is named
// by its argument "label"; with "hold" it waits until the test releases
// that label or its request is cancelled.
struct Calls {
    // Guards the containers below. A test thread and the server's call threads both use them, so
    // code that touches them directly, as the Served destructor does, must take this lock first.
    std::mutex mutex;
    std::condition_variable changed;
    // Labels in the order their calls entered the backend, added before a call holds or throws, so
    // a test can read the order of dispatch from it.
    std::vector<std::string> started;
    std::vector<std::string> finished;
    std::set<std::string> released;
    std::set<std::string> saw_cancel;

    // The label stays in the set, so a release may come before its call starts: a queued change
    // released early passes straight through when its turn comes.
    void release(const std::string& label) {
        std::lock_guard lock(mutex);
        released.insert(label);
        changed.notify_all();
    }
    // The predicate is tested before the first wait, so a call that started earlier is still
    // noticed. The result is false if 60 seconds pass without it.
    bool wait_started(const std::string& label) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [&] {
            return std::find(started.begin(), started.end(), label) != started.end();
        });
    }
    // A call that throws never reaches `finished`, so waiting here for such a label runs to the
    // limit.
    bool wait_finished(const std::string& label) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [&] {
            return std::find(finished.begin(), finished.end(), label) != finished.end();
        });
    }
    // This is a snapshot: false means only "not so far". It proves a refusal once the answer to
    // that request has been read, which is why the tests ask for the answer first.
    bool ran(const std::string& label) {
        std::lock_guard lock(mutex);
        return std::find(started.begin(), started.end(), label) != started.end();
    }
    std::vector<std::string> started_copy() {
        std::lock_guard lock(mutex);
        return started;
    }
};

// A backend made for one call. It carries that call's own cancellation and shares the Calls record
// with the test, which outlives it through the shared pointer.
class HeldBackend {
  public:
    HeldBackend(std::shared_ptr<Calls> calls, Cancellation cancellation)
        : calls_(std::move(calls)), cancellation_(std::move(cancellation)) {}

    // Listing goes through call() with a fixed label and a hold, so a listing that gets this far
    // waits for "tools" to be released or for its cancellation. The Served destructor releases
    // that label for this reason.
    std::expected<json::Value, std::string> tools() {
        auto reply = call("tools/list", json::Object{{"label", "tools"}, {"hold", true}});
        if (!reply) return std::unexpected(reply.error());
        return json::Object{{"tools", json::Array{}}};
    }

    ToolReply call(std::string_view name, const json::Value& arguments) {
        const json::Value* label_value = arguments.find("label");
        // Without a string label the tool's name stands in, so the call is still recorded under
        // something a test can look up.
        const std::string label =
            label_value && label_value->is_string() ? label_value->as_string() : std::string(name);
        const json::Value* hold = arguments.find("hold");
        const json::Value* fail = arguments.find("throw");
        std::unique_lock lock(calls_->mutex);
        calls_->started.push_back(label);
        calls_->changed.notify_all();
        // The label is already in `started` here, so a throwing call counts as run though it never
        // counts as finished.
        if (fail && fail->is_bool() && fail->as_bool()) {
            lock.unlock();
            throw std::runtime_error("a fault inside the call");
        }
        if (hold && hold->is_bool() && hold->as_bool()) {
            // The cancellation has no wake-up of its own for a fake call, so
            // it is looked at between short waits.
            while (!calls_->released.contains(label) && !cancellation_.is_cancelled()) {
                // Waiting gives up the mutex, without which release() could never get in. A
                // release wakes the loop at once; a cancellation is noticed at the next 5 ms
                // timeout at the latest, or soon after.
                calls_->changed.wait_for(lock, 5ms);
            }
        }
        // Read once, so that the record in `saw_cancel` and the reply agree even if a cancellation
        // arrives between them. A call both released and cancelled replies with the error.
        const bool cancelled = cancellation_.is_cancelled();
        if (cancelled) calls_->saw_cancel.insert(label);
        // Recorded after `saw_cancel` and under the same lock, so a test that has seen a label
        // finish can rely on its cancellation mark being there too.
        calls_->finished.push_back(label);
        calls_->changed.notify_all();
        if (cancelled) return std::unexpected(std::string("request cancelled"));
        return json::Object{{"label", label}};
    }

  private:
    std::shared_ptr<Calls> calls_;
    Cancellation cancellation_;
};

json::Value held(std::string label) {
    return json::Object{{"label", std::move(label)}, {"hold", true}};
}

// The entry of a finished request goes just after its answer is written,
// so a new request with the same id may still meet it for a moment: each
// try reads its own answer until one carries `label`.
bool reused_until_accepted(test::LineExchange& io, const json::Value& id, std::string_view tool,
                           const std::string& label) {
    // Ids are compared as compact JSON text, which keeps the number 12 and the string "12" apart.
    const std::string id_text = json::to_text(id);
    // The pauses alone allow about ten seconds before giving up, far longer than an entry should
    // linger after its answer.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        io.send(tool_call(id, tool, json::Object{{"label", label}}));
        while (true) {
            // Lines are taken straight from the stream, not through answer(), because that would
            // find the old answer with the same id among the lines already kept.
            auto line = io.next_line();
            if (!line) return false;
            auto v = json::parse(*line);
            if (!v || !test::LineExchange::answers(*v, id_text)) continue;
            // A duplicate refusal is an error without a result, so its text is empty and cannot
            // contain the label; the loop ends and the request is sent again.
            if (test::result_text(*v).find(label) != std::string::npos) return true;
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A server on its own thread between two pipes.
class Served {
  public:
    explicit Served(ServeOptions options = {}) : calls(std::make_shared<Calls>()) {
        auto input = test::PipePair::make();
        auto output = test::PipePair::make();
        // The server gets bare descriptor numbers while ownership stays with this object. They are
        // read before the moves below, which hand the descriptors to the members without changing
        // the numbers.
        options.input_fd = input.read.get();
        options.output_fd = output.write.get();
        // A test may bring its own backend; otherwise calls go to a HeldBackend. The lambda copies
        // the shared pointer, so it does not depend on this object for the record.
        if (!options.backend_for_call) {
            options.backend_for_call = [calls = calls](const Cancellation& cancellation) {
                return CallBackend(HeldBackend(calls, cancellation));
            };
        }
        server_input_ = std::move(input.read);
        server_output_ = std::move(output.write);
        io = test::LineExchange(std::move(input.write), std::move(output.read));
        // Started last, because the thread uses members of this object and the pipes must be in
        // place before serve() reads from them.
        thread_ = std::thread([this, options = std::move(options)]() mutable {
            serve(std::move(options));
            // Set before the output closes, so a test that has drained the output to its end also
            // finds `returned` true. Closing the write end is what lets drain() see that end.
            returned.store(true);
            server_output_.reset();
        });
    }
    ~Served() {
        // Closing the input comes first: it tells the server that no more requests will come, so
        // letting the held calls go leads to serve() returning.
        io.close_input();
        {
            std::lock_guard lock(calls->mutex);
            for (const std::string& label : calls->started) calls->released.insert(label);
            calls->released.insert("tools");
            calls->changed.notify_all();
        }
        // Anything still held is let go, so the server can end.
        std::thread releaser([calls = calls, this] {
            // One pass is not enough. A queued change appears in `started` only after the one
            // before it ends: with w1 running and w2 queued, w2 can be released by label only on a
            // later round. The loop goes on until serve() has returned.
            while (!returned.load()) {
                {
                    std::lock_guard lock(calls->mutex);
                    for (const std::string& label : calls->started) calls->released.insert(label);
                    calls->changed.notify_all();
                }
                std::this_thread::sleep_for(10ms);
            }
        });
        // The server thread must end before the members it uses are destroyed. The releaser is
        // joined second, since it stops only once `returned` is set.
        thread_.join();
        releaser.join();
    }

    // Completes the handshake under id 0, which leaves the ids from 1 up to the tests. A failed
    // assertion here leaves only this method, but it still marks the test as failed.
    void ready() {
        io.send(test::initialize_request());
        ASSERT_TRUE(io.answer("0").has_value());
        io.send(test::notification("notifications/initialized"));
    }
    bool wait_returned() {
        return pemu::test::eventually([&] { return returned.load(); }, 60s);
    }

    std::shared_ptr<Calls> calls;
    test::LineExchange io;
    // Atomic because the server thread sets it while the test and the releaser poll it.
    std::atomic<bool> returned{false};

  private:
    // These keep the server's ends of the pipes open for as long as serve() works with the bare
    // numbers.
    platform::UniqueFd server_input_;
    platform::UniqueFd server_output_;
    std::thread thread_;
};

// whoami, get_skill and the other read-only tools run beside each other;
// speak and spawn_agent change things and go through the worker.
TEST(StdioRuntime, EightReadOnlyCallsRunAndTheNinthIsBusyWhileAChangeStillQueues) {
    Served s;
    s.ready();
    for (int i = 1; i <= 8; ++i) {
        s.io.send(tool_call(i, "whoami", held("r" + std::to_string(i))));
    }
    // All eight must be inside the backend before the next request goes out; otherwise a place
    // might still be free and the ninth would not have to be refused.
    for (int i = 1; i <= 8; ++i) ASSERT_TRUE(s.calls->wait_started("r" + std::to_string(i)));
    s.io.send(tool_call(9, "get_skill", held("r9")));
    // A listing counts against the same cap as the read-only tools, so it is refused as well,
    // while the change sent next has room of its own.
    s.io.send(request(10, "tools/list"));
    s.io.send(tool_call(11, "speak", held("w1")));
    for (const char* id : {"9", "10"}) {
        auto busy = s.io.answer(id);
        ASSERT_TRUE(busy.has_value()) << id;
        // The whole message is compared, so the refusal must be a successful response holding a
        // tool error, not a protocol error.
        EXPECT_EQ(json::to_text(*busy),
                  json::to_text(success(json::parse(id).value(),
                                        tool_content(std::unexpected(std::string(busy_text))))));
    }
    ASSERT_TRUE(s.calls->wait_started("w1"));
    EXPECT_FALSE(s.calls->ran("r9"));
    for (int i = 1; i <= 8; ++i) s.calls->release("r" + std::to_string(i));
    s.calls->release("w1");
    for (const char* id : {"1", "2", "3", "4", "5", "6", "7", "8", "11"}) {
        auto answer = s.io.answer(id);
        ASSERT_TRUE(answer.has_value()) << id;
        EXPECT_FALSE(test::result_is_error(*answer)) << json::to_text(*answer);
    }
    // With the first eight gone, a read-only call runs again.
    EXPECT_TRUE(reused_until_accepted(s.io, 12, "whoami", "r12"));
}

TEST(StdioRuntime, ChangesRunOneAtATimeInOrderAndTheTenthIsBusy) {
    Served s;
    s.ready();
    s.io.send(tool_call(1, "speak", held("w1")));
    // The first change has to be running, not queued, for the count to hold: one running and eight
    // waiting make nine, and the tenth finds the queue full.
    ASSERT_TRUE(s.calls->wait_started("w1"));
    for (int i = 2; i <= 9; ++i)
        s.io.send(tool_call(i, "spawn_agent", held("w" + std::to_string(i))));
    s.io.send(tool_call(10, "speak", held("w10")));
    auto busy = s.io.answer("10");
    ASSERT_TRUE(busy.has_value());
    EXPECT_TRUE(test::result_is_error(*busy));
    EXPECT_EQ(test::result_text(*busy), busy_text);
    // Nothing queued has started while the first one runs.
    EXPECT_EQ(s.calls->started_copy(), std::vector<std::string>{"w1"});
    // The order of release does not set the order of running. The labels merely become free to
    // pass, and the worker takes them as they were queued, which the list of starts below
    // confirms.
    for (int i = 1; i <= 9; ++i) s.calls->release("w" + std::to_string(i));
    for (int i = 1; i <= 9; ++i) ASSERT_TRUE(s.io.answer(std::to_string(i)).has_value()) << i;
    EXPECT_EQ(s.calls->started_copy(),
              (std::vector<std::string>{"w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8", "w9"}));
    EXPECT_FALSE(s.calls->ran("w10"));
}

TEST(StdioRuntime, ADuplicateIdIsRefusedWhileANumberAndAStringWithTheSameDigitsAreTwoRequests) {
    Served s;
    s.ready();
    s.io.send(tool_call(3, "whoami", held("first")));
    ASSERT_TRUE(s.calls->wait_started("first"));
    s.io.send(tool_call(3, "whoami", json::Object{{"label", "again"}}));
    // The first call is still held and has sent nothing, so the only answer with this id can be
    // the refusal.
    auto refused = s.io.answer("3");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(
        json::to_text(*refused),
        R"({"error":{"code":-32600,"message":"request ID is already in progress; duplicate was not dispatched"},"id":3,"jsonrpc":"2.0"})");
    EXPECT_FALSE(s.calls->ran("again"));
    s.io.send(tool_call("3", "whoami", json::Object{{"label", "string id"}}));
    auto string_answer = s.io.answer(R"("3")");
    ASSERT_TRUE(string_answer.has_value());
    EXPECT_NE(test::result_text(*string_answer).find("string id"), std::string::npos);
    // A cancel for the number leaves the string alone and the other way round.
    s.io.send(tool_call("5", "whoami", held("string five")));
    ASSERT_TRUE(s.calls->wait_started("string five"));
    s.io.send(cancel_notice(5));
    // An id that belongs to no request: the notice must have no effect on the calls still held.
    s.io.send(cancel_notice(404));
    s.calls->release("first");
    s.calls->release("string five");
    // The refusal with id 3 is still among the lines read, and answer() would return it again.
    // Asking for a result passes over it and finds the real answer.
    auto first = s.io.find([](const json::Value& v) {
        return test::LineExchange::answers(v, "3") && v.find("result");
    });
    ASSERT_TRUE(first.has_value());
    EXPECT_NE(test::result_text(*first).find("first"), std::string::npos);
    // This also shows that cancelling the number 5 did not reach the string "5", since a cancelled
    // read-only call gets no answer.
    ASSERT_TRUE(s.io.answer(R"("5")").has_value());
    // Once the first is done its id can be used again.
    EXPECT_TRUE(reused_until_accepted(s.io, 3, "whoami", "reused"));
}

TEST(StdioRuntime, CancellationStopsQueuedAndReadOnlyCallsButNotARunningChange) {
    Served s;
    s.ready();
    s.io.send(tool_call(1, "speak", held("running")));
    ASSERT_TRUE(s.calls->wait_started("running"));
    // Held, so if it ran despite its cancellation it would block the worker and the answer to
    // request 3 would not arrive.
    s.io.send(tool_call(2, "speak", held("queued")));
    s.io.send(tool_call(3, "speak", json::Object{{"label", "after"}}));
    s.io.send(tool_call(4, "wait_for_agent", held("reader")));
    ASSERT_TRUE(s.calls->wait_started("reader"));
    s.io.send(cancel_notice(1));
    s.io.send(cancel_notice(2));
    s.io.send(cancel_notice(4));
    // The read-only call sees its cancellation without being released.
    ASSERT_TRUE(s.calls->wait_finished("reader"));
    // The change is let go only after the reader has ended. Its notice was sent after those for 1
    // and 2, so the server has read these from the pipe by then and "queued" is cancelled before
    // the worker could reach it.
    s.calls->release("running");
    ASSERT_TRUE(s.io.answer("1").has_value());
    ASSERT_TRUE(s.io.answer("3").has_value());
    EXPECT_FALSE(s.calls->ran("queued"));
    // Once the input ends every call has finished before the output ends.
    s.io.close_input();
    s.io.drain();
    // Counted only after the drain, when no further line can come; earlier, a zero might just mean
    // that the answer was late.
    EXPECT_EQ(s.io.count_answers("2"), 0u);
    EXPECT_EQ(s.io.count_answers("4"), 0u);
    // The reader does not wait for the worker, so it starts before "after", which has to wait
    // until "running" ends.
    EXPECT_EQ(s.calls->started_copy(), (std::vector<std::string>{"running", "reader", "after"}));
}

TEST(StdioRuntime, ACancelledReadOnlyIdIsFreeAgainOnceItsCallEnds) {
    Served s;
    s.ready();
    s.io.send(tool_call(7, "read_output", held("long read")));
    ASSERT_TRUE(s.calls->wait_started("long read"));
    s.io.send(cancel_notice(7));
    ASSERT_TRUE(s.calls->wait_finished("long read"));
    EXPECT_TRUE(reused_until_accepted(s.io, 7, "read_output", "second"));
    // Declared after the server object, so the lock is given up before the destructor of `s` takes
    // the same mutex.
    std::lock_guard lock(s.calls->mutex);
    EXPECT_TRUE(s.calls->saw_cancel.contains("long read"));
}

TEST(StdioRuntime, ACallThatThrowsIsAnsweredAsAToolErrorAndTheWorkerGoesOn) {
    Served s;
    s.ready();
    s.io.send(tool_call(1, "speak", json::Object{{"label", "boom"}, {"throw", true}}));
    s.io.send(tool_call(2, "speak", json::Object{{"label", "next"}}));
    s.io.send(tool_call(3, "whoami", json::Object{{"label", "reader"}, {"throw", true}}));
    // Request 1 fails on the worker and request 3 beside it; both must give the same fixed text,
    // without the words of the exception.
    for (const char* id : {"1", "3"}) {
        auto failed = s.io.answer(id);
        ASSERT_TRUE(failed.has_value());
        EXPECT_EQ(json::to_text(*failed),
                  json::to_text(success(
                      json::parse(id).value(),
                      tool_content(std::unexpected(std::string(unexpected_failure_text))))));
    }
    auto next = s.io.answer("2");
    ASSERT_TRUE(next.has_value());
    // Request 2 was queued behind the one that threw, so its ordinary result shows that the worker
    // outlived the exception.
    EXPECT_FALSE(test::result_is_error(*next));
}

TEST(StdioRuntime, AWaitingCallWithAProgressTokenHearsAHeartbeatUntilItEnds) {
    ServeOptions options;
    // A short period lets several heartbeats arrive quickly. The progress value still counts
    // seconds, not beats, so the checks below do not expect it to grow with each one.
    options.heartbeat_period = 20ms;
    Served s(std::move(options));
    s.ready();
    // Tokens come back exactly as sent, a string or a number.
    s.io.send(
        tool_call(1, "wait_for_agent", held("waiting"), json::Object{{"progressToken", "tok-1"}}));
    s.io.send(tool_call(2, "spawn_agents", held("spawning"), json::Object{{"progressToken", 77}}));
    // Long enough for many heartbeats, yet none for these three.
    s.io.send(tool_call(3, "read_note", held("reading"), json::Object{{"progressToken", "tok-3"}}));
    s.io.send(tool_call(4, "wait_any", held("no token")));
    for (const char* token : {R"("tok-1")", "77"}) {
        for (int beat = 0; beat < 3; ++beat) {
            // Each search begins again at the first line kept, so the counter must start from zero
            // with it. For beat 2 it passes over two notices with this token and accepts the
            // third; notices with the other token are not counted.
            int seen = 0;
            auto heard = s.io.find([&](const json::Value& v) {
                const json::Value* params = v.find("params");
                const json::Value* t = params ? params->find("progressToken") : nullptr;
                return t && json::to_text(*t) == token && seen++ == beat;
            });
            ASSERT_TRUE(heard.has_value()) << token << " beat " << beat;
        }
    }
    s.calls->release("waiting");
    ASSERT_TRUE(s.io.answer("1").has_value());
    ASSERT_TRUE(s.calls->wait_started("reading"));
    ASSERT_TRUE(s.calls->wait_started("no token"));
    for (const char* label : {"spawning", "reading", "no token"}) s.calls->release(label);
    for (const char* id : {"2", "3", "4"}) ASSERT_TRUE(s.io.answer(id).has_value());
    s.io.close_input();
    // Every line is needed for the checks below, including heartbeats that arrived after the
    // searches stopped.
    s.io.drain();
    std::size_t heartbeats = 0;
    for (const std::string& line : s.io.lines()) {
        auto v = json::parse(line);
        ASSERT_TRUE(v.has_value());
        const json::Value* method = v->find("method");
        // Answers carry no method, so what remains are notifications, and the only kind allowed
        // here is progress.
        if (!method) continue;
        ++heartbeats;
        EXPECT_EQ(method->as_string(), "notifications/progress");
        const json::Value& params = v->as_object().at("params");
        EXPECT_EQ(params.find("total"), nullptr);
        const std::string token = json::to_text(params.as_object().at("progressToken"));
        ASSERT_TRUE(token == R"("tok-1")" || token == "77") << line;
        const std::string tool = token == "77" ? "spawn_agents" : "wait_for_agent";
        const json::Value& progress = params.as_object().at("progress");
        ASSERT_TRUE(progress.is_number() && progress.as_number().is_u64()) << line;
        // The seconds are taken from the notice itself, so the test checks that number and text
        // agree without depending on how long the calls were held.
        EXPECT_EQ(
            params.as_object().at("message").as_string(),
            tool + ": still waiting after " + std::to_string(progress.as_number().u64()) + "s");
    }
    // Three beats were found for each of two tokens, which makes six the least possible; more may
    // have come while the calls were held.
    EXPECT_GE(heartbeats, 6u);
}

TEST(StdioRuntime, HeartbeatsCountWholeSecondsSinceTheCallBegan) {
    EXPECT_EQ(
        json::to_text(progress_notification("t", "wait_for_agent", 20)),
        R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"wait_for_agent: still waiting after 20s","progress":20,"progressToken":"t"}})");
    struct Case {
        const char* message;
        bool heartbeat;
    };
    // A token counts when its key is present, even with null. The name must begin with "wait_",
    // where the bare prefix is enough, or match a spawning tool exactly: "spawn_agents_x" gets
    // nothing. A missing or empty name gives false rather than a failure.
    const Case cases[] = {
        {R"({"params":{"name":"wait_for_task","_meta":{"progressToken":null}}})", true},
        {R"({"params":{"name":"spawn_agent","_meta":{"progressToken":1}}})", true},
        {R"({"params":{"name":"spawn_agents_x","_meta":{"progressToken":1}}})", false},
        {R"({"params":{"name":"wait_","_meta":{"progressToken":1}}})", true},
        {R"({"params":{"name":"read_note","_meta":{"progressToken":1}}})", false},
        {R"({"params":{"name":"wait_any","_meta":{}}})", false},
        {R"({"params":{"name":"","_meta":{"progressToken":1}}})", false},
        {R"({"params":{"_meta":{"progressToken":1}}})", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wants_heartbeat(json::parse(c.message).value()), c.heartbeat) << c.message;
    }
}

// A starter that the test can make refuse every new thread.
struct Refusing {
    // Shared and atomic: the test flips it while the server may be asking for a thread, and copies
    // of the starter must see the same flag.
    std::shared_ptr<std::atomic<bool>> refuse = std::make_shared<std::atomic<bool>>(false);
    std::function<std::optional<std::thread>(std::function<void()>)> starter() const {
        return [refuse = refuse](std::function<void()> body) -> std::optional<std::thread> {
            // An empty optional is how a starter reports that no thread could be made; the body is
            // then dropped without running.
            if (refuse->load()) return std::nullopt;
            return std::thread(std::move(body));
        };
    }
};

TEST(StdioRuntime, AReadOnlyCallWhoseThreadCannotStartIsBusyAndLeavesNoEntry) {
    Refusing refusing;
    ServeOptions options;
    options.start_thread = refusing.starter();
    Served s(std::move(options));
    s.ready();
    // Set only after the handshake, so the refusal meets the thread for the call below.
    refusing.refuse->store(true);
    s.io.send(tool_call(5, "get_status", json::Object{{"label", "refused"}}));
    auto busy = s.io.answer("5");
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(test::result_text(*busy), busy_text);
    refusing.refuse->store(false);
    // No entry stayed behind: the same id is not a duplicate now.
    s.io.send(tool_call(5, "get_status", json::Object{{"label", "accepted"}}));
    // The busy answer has the same id and stays among the lines kept, so the search passes over it
    // by its error flag.
    auto ran = s.io.find([](const json::Value& v) {
        return test::LineExchange::answers(v, "5") && !test::result_is_error(v);
    });
    ASSERT_TRUE(ran.has_value());
    EXPECT_FALSE(s.calls->ran("refused"));
}

TEST(StdioRuntime, WithoutAWorkerEveryChangeIsBusyAndReadsStillRun) {
    ServeOptions options;
    // The flag sits behind a shared pointer because a std::function may be copied, and all copies
    // must agree on which request for a thread was the first. The exchange yields true once and
    // false from then on.
    options.start_thread = [first = std::make_shared<bool>(true)](
                               std::function<void()> body) -> std::optional<std::thread> {
        if (std::exchange(*first, false)) return std::nullopt;  // the worker
        return std::thread(std::move(body));
    };
    Served s(std::move(options));
    s.ready();
    s.io.send(tool_call(1, "speak", json::Object{{"label", "change"}}));
    auto busy = s.io.answer("1");
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(test::result_text(*busy), busy_text);
    s.io.send(tool_call(2, "whoami", json::Object{{"label", "read"}}));
    auto read = s.io.answer("2");
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(test::result_is_error(*read));
    s.io.close_input();
    // The end of input must still bring serve() to return when there is no worker to wait for.
    EXPECT_TRUE(s.wait_returned());
}

TEST(StdioRuntime, AtTheEndOfInputQueuedChangesRunAndReadsAreCancelled) {
    Served s;
    s.ready();
    s.io.send(tool_call(1, "speak", held("running")));
    ASSERT_TRUE(s.calls->wait_started("running"));
    s.io.send(tool_call(2, "speak", json::Object{{"label", "queued 1"}}));
    s.io.send(tool_call(3, "speak", json::Object{{"label", "queued 2"}}));
    s.io.send(tool_call(4, "whoami", held("reader")));
    ASSERT_TRUE(s.calls->wait_started("reader"));
    s.io.close_input();
    // The reader is cancelled by the end of input; the worker still holds.
    ASSERT_TRUE(s.calls->wait_finished("reader"));
    // The reader has ended but "running" is still held, so the server must be waiting for its
    // worker here.
    EXPECT_FALSE(s.returned.load());
    s.calls->release("running");
    ASSERT_TRUE(s.wait_returned());
    s.io.drain();
    // Exactly one answer each: the changes queued before the input closed are neither lost nor
    // answered twice.
    for (const char* id : {"1", "2", "3"}) EXPECT_EQ(s.io.count_answers(id), 1u) << id;
    EXPECT_EQ(s.io.count_answers("4"), 0u);
    EXPECT_EQ(s.calls->started_copy(),
              (std::vector<std::string>{"running", "reader", "queued 1", "queued 2"}));
}

TEST(StdioRuntime, AClosedOutputLeavesTheQueuedChangesRunning) {
    Served s;
    s.ready();
    s.io.send(tool_call(1, "speak", held("running")));
    ASSERT_TRUE(s.calls->wait_started("running"));
    s.io.send(tool_call(2, "speak", json::Object{{"label", "queued"}}));
    // With the reading end gone, the server can no longer deliver an answer. The ping gives it
    // something to write while the first change is still held.
    s.io.close_output();
    s.io.send(request(3, "ping"));
    s.io.close_input();
    s.calls->release("running");
    // No answers can be read any more, so the test waits for serve() to return and then asks the
    // call record whether the queued change ran.
    ASSERT_TRUE(s.wait_returned());
    EXPECT_TRUE(s.calls->ran("queued"));
}

}  // namespace
}  // namespace pemu::mcp::runtime
