/*
 * Runs the control client against scripted peers on a real socket, covering replies, request ids,
 * frame limits, timeouts, cancellation and event subscriptions. A request goes out as one line of
 * JSON with an id from a process-wide counter, and the client then reads lines, passing over
 * events, until its reply arrives. Scripts therefore read the request first and copy its id into
 * the answer. Failures are mostly compared by their text, which tells a deadline, a cancel and a
 * closed connection apart.
 */
#include "pemu/mcp/control.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/test/temp_dir.hpp"
#include "scripted_peer.hpp"

namespace pemu::mcp {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;
namespace sock = platform::stream_socket;

// Fires `cancellation` from a second thread after `delay`.
std::jthread cancel_after(const Cancellation& cancellation, std::chrono::milliseconds delay) {
    // The thread takes its own copy, which shares its state with the original: cancelling the copy
    // is what the tests see on theirs. The returned thread joins when destroyed, so it cannot
    // outlive the test.
    return std::jthread([cancellation, delay] {
        std::this_thread::sleep_for(delay);
        cancellation.cancel();
    });
}

// The 10s also becomes the limit for later calls of request, so a peer that stays silent fails the
// test instead of hanging it.
ControlClient connect_to(const ScriptedPeer& peer) {
    auto client = ControlClient::connect(peer.path(), 10s);
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
}

std::string failure_text(const ControlFailure& f) { return f.describe(); }

// Scripted answers to one request, and what the client makes of them.
TEST(ControlClient, RepliesTable) {
    struct Case {
        const char* name;
        // A function and not a fixed text, because the id is known only once the request has been
        // read.
        std::function<std::string(std::uint64_t id)> answer;  // bytes after the request
        bool close_after;
        const char* result;  // compact result, or the failure's text
    };
    // Only events may come before the reply. A reply with another id, or a request from the
    // daemon, ends the call instead of being skipped. A line cut off by the close is reported as a
    // closed connection and not as invalid JSON, since it never got its newline.
    const std::vector<Case> cases = {
        {"plain reply",
         [](auto id) { return "{\"id\":" + std::to_string(id) + ",\"ok\":{\"a\":1}}\n"; }, false,
         R"({"a":1})"},
        {"events first",
         [](auto id) {
             // Both events and the reply leave in one write, so the client has to pass over two
             // whole lines before it finds the 2.
             return std::string("{\"event\":\"x\",\"seq\":1,\"params\":null}\n") +
                    "{\"event\":\"y\",\"seq\":2,\"params\":{}}\n{\"id\":" + std::to_string(id) +
                    ",\"ok\":2}\n";
         },
         false, "2"},
        {"remote error",
         [](auto id) {
             return "{\"id\":" + std::to_string(id) +
                    ",\"err\":{\"code\":\"bad_request\",\"message\":\"no such thing\"}}\n";
         },
         false, "bad_request: no such thing"},
        {"other id",
         [](auto id) { return "{\"id\":" + std::to_string(id + 1000) + ",\"ok\":1}\n"; }, false,
         "unexpected daemon message while waiting for a response"},
        {"request from the daemon",
         [](auto) { return std::string("{\"id\":5,\"method\":\"m\"}\n"); }, false,
         "unexpected daemon message while waiting for a response"},
        {"garbage", [](auto) { return std::string("not json\n"); }, false,
         "invalid daemon response"},
        {"empty line", [](auto) { return std::string("\n"); }, false, "invalid daemon response"},
        {"close mid-line", [](auto) { return std::string("{\"id\":1,\"o"); }, true,
         "daemon closed the control connection"},
        {"close at once", [](auto) { return std::string(); }, true,
         "daemon closed the control connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer([&](UniqueFd& conn) {
            const std::string line = read_request(conn);
            send(conn, c.answer(request_id(line)));
            // Returning ends the script and closes the connection, which the two "close" rows
            // need; the others keep it open so that a close cannot be the cause of their result.
            if (c.close_after) return;
            drain(conn);
        });
        // The client lives only inside this lambda, so its connection is closed before the result
        // is compared and the peer's script can finish.
        auto result = [&] {
            ControlClient client = connect_to(peer);
            return client.request("thing.get", json::Object{});
        }();
        EXPECT_EQ(result ? json::to_text(*result) : failure_text(result.error()), c.result);
    }
}

TEST(ControlClient, TwoRepliesInOneReadStayBuffered) {
    ScriptedPeer peer([](UniqueFd& conn) {
        // One write carries both lines, so the first read may take in both. The second message
        // must then come from what the client kept, as the peer sends nothing more.
        send(
            conn,
            "{\"event\":\"a\",\"seq\":1,\"params\":1}\n{\"event\":\"b\",\"seq\":2,\"params\":2}\n");
        drain(conn);
    });
    ControlClient client = connect_to(peer);
    const auto deadline = platform::Clock::now() + 10s;
    auto first = client.read_message_until(deadline);
    auto second = client.read_message_until(deadline);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(std::get<proto::ControlMessage::Event>(first->value).event, "a");
    EXPECT_EQ(std::get<proto::ControlMessage::Event>(second->value).event, "b");
}

TEST(ControlClient, RequestIdsAreSharedByEveryThread) {
    std::vector<std::uint64_t> seen;
    // Two peers run the same script at the same time and add to one list.
    std::mutex seen_mutex;
    constexpr int per_thread = 20;
    auto serve = [&](UniqueFd& conn) {
        for (int i = 0; i < per_thread; ++i) {
            const std::uint64_t id = request_id(read_request(conn));
            {
                // The id is stored before the reply is sent. A client that has all its replies
                // therefore implies that all its ids are in the list, which makes it complete once
                // both threads are joined.
                std::lock_guard lock(seen_mutex);
                seen.push_back(id);
            }
            send(conn, "{\"id\":" + std::to_string(id) + ",\"ok\":null}\n");
        }
        drain(conn);
    };
    ScriptedPeer a(serve), b(serve);
    auto run = [](const ScriptedPeer& peer) {
        ControlClient client = connect_to(peer);
        for (int i = 0; i < per_thread; ++i) EXPECT_TRUE(client.request("m", nullptr).has_value());
    };
    // Read before either thread starts. Forty requests must then take exactly the ids from here to
    // 39 above: with 7 as the next id, 7 to 46. This holds only while nothing else in the process
    // draws an id.
    const std::uint64_t before = NEXT_REQUEST_ID.load();
    std::thread ta(run, std::cref(a)), tb(run, std::cref(b));
    ta.join();
    tb.join();
    const std::set<std::uint64_t> distinct(seen.begin(), seen.end());
    // Forty distinct values, with the lowest and highest fixed below, leave no room for a gap or a
    // repeat.
    ASSERT_EQ(distinct.size(), 2u * per_thread);
    EXPECT_EQ(*distinct.begin(), before);
    EXPECT_EQ(*distinct.rbegin(), before + 2 * per_thread - 1);
}

// The request text's size for a string parameter of `n` bytes.
std::string request_with_text_of(std::size_t total) {
    // Measures an otherwise equal request with an empty text and fills the rest with x, which
    // needs no escaping and so takes one byte each. The counter is read without being advanced, so
    // the measured id is the one the next request takes; call this right before that request,
    // since an id with one more digit would shift the size. The total must be larger than the
    // overhead, or the unsigned subtraction wraps.
    const std::string overhead = proto::write_control_message(proto::ControlMessage{
        proto::ControlMessage::Request{NEXT_REQUEST_ID.load(), "m", json::Value("")}});
    return std::string(total - overhead.size(), 'x');
}

TEST(ControlClient, OutgoingFrameLimit) {
    std::size_t received = 0;
    {
        ScriptedPeer peer([&](UniqueFd& conn) {
            const std::string line = read_request(conn);
            received = line.size();
            send(conn, "{\"id\":" + std::to_string(request_id(line)) + ",\"ok\":true}\n");
            drain(conn);
        });
        ControlClient client = connect_to(peer);
        // A request of exactly the limit is already too large, while one byte less passes.
        auto refused = client.request("m", request_with_text_of(control_frame_limit));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(failure_text(refused.error()),
                  "daemon request exceeds the frame limit; nothing was sent");
        // Sent on the same client, which shows that a refused request leaves the connection
        // usable.
        auto sent = client.request("m", request_with_text_of(control_frame_limit - 1));
        ASSERT_TRUE(sent.has_value()) << failure_text(sent.error());
    }
    // The first line the peer saw is the one that fitted.
    EXPECT_EQ(received, control_frame_limit - 1);
}

TEST(ControlClient, IncomingFrameLimit) {
    // With 0 the whole line, newline included, is exactly the limit and is accepted; with 1 it is
    // one byte over and is refused.
    for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
        SCOPED_TRACE(extra);
        ScriptedPeer peer([&](UniqueFd& conn) {
            const std::string line = read_request(conn);
            // The filler is computed from the real length of the head, because the id inside it
            // varies in length.
            const std::string head = "{\"id\":" + std::to_string(request_id(line)) + ",\"ok\":\"";
            const std::string tail = "\"}\n";
            send(conn,
                 head + std::string(control_frame_limit + extra - head.size() - tail.size(), 'y') +
                     tail);
            drain(conn);
        });
        ControlClient client = connect_to(peer);
        auto result = client.request("m", nullptr);
        if (extra == 0) {
            ASSERT_TRUE(result.has_value()) << failure_text(result.error());
            EXPECT_TRUE(result->is_string());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(failure_text(result.error()), "daemon message exceeds the frame limit");
        }
    }
}

// Requests that fail before their line leaves: the peer reads nothing.
TEST(ControlClient, RefusedBeforeWritingSendsNothing) {
    enum class Mode { past_deadline, cancelled, endless_timeout };
    struct Case {
        Mode mode;
        const char* failure;
    };
    const std::vector<Case> cases = {
        {Mode::past_deadline, "timed out"},
        {Mode::cancelled, "cancelled"},
        {Mode::endless_timeout, "invalid request timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        // Any value but "" would do: it lets the check below tell a peer that read nothing from a
        // script that never ran.
        std::string received = "unset";
        {
            ScriptedPeer peer([&](UniqueFd& conn) { received = read_request(conn); });
            // Connecting with the longest duration succeeds; it is the later request, which has to
            // turn it into a deadline, that refuses it.
            auto connected = ControlClient::connect(
                peer.path(), c.mode == Mode::endless_timeout ? std::chrono::nanoseconds::max()
                                                             : std::chrono::nanoseconds(10s));
            ASSERT_TRUE(connected.has_value());
            Cancellation cancellation;
            auto client = ControlClient::with_cancellation(std::move(*connected), cancellation);
            ASSERT_TRUE(client.has_value());
            ControlResult<json::Value> result;
            switch (c.mode) {
                case Mode::past_deadline:
                    result = client->request_until("m", nullptr, platform::Clock::now() - 1s);
                    break;
                // The cancel comes after the client was tied to the cancellation, since tying it
                // to one that has already fired would fail.
                case Mode::cancelled:
                    cancellation.cancel();
                    result = client->request("m", nullptr);
                    break;
                case Mode::endless_timeout:
                    result = client->request("m", nullptr);
                    break;
            }
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(failure_text(result.error()), c.failure);
        }
        EXPECT_EQ(received, "");
    }
    // A zero timeout is refused by the socket layer.
    ScriptedPeer unused([](UniqueFd&) {});
    // No request is made here: the connect itself fails, and as a socket error, not as a timeout.
    auto zero = ControlClient::connect(unused.path(), std::chrono::nanoseconds::zero());
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().kind, ControlFailure::Kind::Io);
    // Let the peer's accept return.
    (void)ControlClient::connect(unused.path(), 10s);
}

TEST(ControlClient, CancelFromAnotherThreadEndsABlockedReadAtOnce) {
    ScriptedPeer peer([](UniqueFd& conn) {
        read_request(conn);
        drain(conn);  // never answers
    });
    Cancellation cancellation;
    auto client = ControlClient::with_cancellation(connect_to(peer), cancellation);
    ASSERT_TRUE(client.has_value());
    std::jthread canceller = cancel_after(cancellation, 100ms);
    // The peer never answers: only the cancel can end this wait before its
    // deadline, and the deadline would read "timed out".
    auto result = client->request_until("m", nullptr, platform::Clock::now() + 5s);
    // Waits for the cancelling thread, so that the cancel is complete before the state is checked.
    canceller.join();
    ASSERT_FALSE(result.has_value());
    // A cancel during a read shuts the socket down, so the client sees a closed connection. The
    // text "cancelled" belongs to a cancel that came before the request was sent.
    EXPECT_EQ(failure_text(result.error()), "daemon closed the control connection");
    EXPECT_TRUE(cancellation.is_cancelled());
    // A cancellation that has fired stays fired, so no client can be tied to it any more.
    auto again = ControlClient::with_cancellation(std::move(*client), cancellation);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, ControlFailure::Kind::Cancelled);
}

// A wait whose observer never finishes, cancelled from a second thread,
// returns long before its deadline; a fresh client then works as before.
TEST(ControlClient, CancelledSubscriptionLeavesTheNextClientWorking) {
    ScriptedPeer peer(
        [](UniqueFd& conn) {
            const std::string line = read_request(conn);
            const std::string id = std::to_string(request_id(line));
            // The same script serves both connections and tells them apart by the method: the
            // subscription gets its acknowledgement and then no event, the later hello gets an
            // ordinary reply.
            if (line.find("events.subscribe") != std::string::npos) {
                send(conn, "{\"id\":" + id + ",\"ok\":{\"subscribed\":true}}\n");
            } else {
                send(conn, "{\"id\":" + id + ",\"ok\":{\"proto\":1}}\n");
            }
            drain(conn);
        },
        2);
    Cancellation cancellation;
    auto client = ControlClient::with_cancellation(connect_to(peer), cancellation);
    ASSERT_TRUE(client.has_value());
    std::jthread canceller = cancel_after(cancellation, 100ms);
    // The observer answers true, meaning keep waiting, so it never ends the wait itself.
    auto waited = client->subscribe_observing(
        json::Object{}, platform::Clock::now() + 5s,
        [](const proto::ControlMessage::Event*) -> ControlResult<bool> { return true; });
    canceller.join();
    ASSERT_FALSE(waited.has_value());
    // Not the deadline's "timed out": the cancel ended the wait.
    EXPECT_EQ(failure_text(waited.error()), "daemon closed the control connection");
    { const ControlClient dropped = std::move(*client); }  // closes the first connection

    // This client is not tied to the fired cancellation, so the earlier cancel has no hold on it.
    ControlClient fresh = connect_to(peer);
    auto hello = fresh.request("hello", json::Object{{"proto", 1}});
    ASSERT_TRUE(hello.has_value()) << failure_text(hello.error());
    EXPECT_EQ(json::to_text(*hello), R"({"proto":1})");
}

TEST(ControlClient, OnlyTheLatestCancellationShutsTheClientDown) {
    ScriptedPeer peer([](UniqueFd& conn) {
        const std::string line = read_request(conn);
        // The delay keeps the client waiting in its read for a while, so a shutdown caused by the
        // first cancellation would have time to show.
        std::this_thread::sleep_for(50ms);
        send(conn, "{\"id\":" + std::to_string(request_id(line)) + ",\"ok\":1}\n");
        drain(conn);
    });
    Cancellation first, second;
    auto client = ControlClient::with_cancellation(connect_to(peer), first);
    ASSERT_TRUE(client.has_value());
    // Tying the client to a second cancellation releases it from the first. Were both still
    // attached, the cancel below would close the socket and the request would fail.
    client = ControlClient::with_cancellation(std::move(*client), second);
    ASSERT_TRUE(client.has_value());
    first.cancel();
    auto result = client->request("m", nullptr);
    EXPECT_TRUE(result.has_value()) << failure_text(result.error());
}

TEST(ControlClient, WritingToAVanishedPeerIsAnErrorNotASignal) {
    ScriptedPeer peer([](UniqueFd& conn) { conn.reset(); });
    ControlClient client = connect_to(peer);
    // Gives the peer time to close its end before the write begins.
    std::this_thread::sleep_for(50ms);
    // Large enough that the write cannot vanish into the socket buffer.
    auto result = client.request("m", std::string(2u * 1024u * 1024u, 'z'));
    ASSERT_FALSE(result.has_value());
    // The exact error depends on whether the write or the read notices the close first, so the
    // test rules out only an answer from the daemon. Reaching this line also shows that the
    // process survived: by default, writing to a closed socket raises a signal that ends it.
    EXPECT_NE(result.error().kind, ControlFailure::Kind::Remote);
}

TEST(ControlClient, SubscribeObserving) {
    struct Case {
        const char* name;
        const char* ack;
        // True asks to keep waiting and false ends the wait with success.
        std::vector<bool> answers;  // the observer's answers, in turn
        const char* outcome;        // "ok" or the failure's text
        std::size_t calls;
    };
    // The observer is called once without an event and then once for each event. Done at the
    // second event therefore takes three calls, and a wait that never finishes also stops at
    // three, since the script sends two events. A request from the daemon comes after the first
    // event and ends the wait at two. Without an acknowledgement there is no call at all.
    const std::vector<Case> cases = {
        {"done at once", R"({"subscribed":true})", {false}, "ok", 1},
        {"done at the second event", R"({"subscribed":true})", {true, true, false}, "ok", 3},
        {"never done", R"({"subscribed":true})", {true, true, true, true}, "timed out", 3},
        {"not acknowledged",
         R"({"subscribed":false})",
         {},
         "daemon did not acknowledge the event subscription",
         0},
        {"request on the subscription",
         R"({"subscribed":true})",
         {true, true, true},
         "daemon sent a request on an event subscription",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row's name switches on the extra line in the script, so renaming the row would
        // change what it tests.
        const bool daemon_request = std::string_view(c.name) == "request on the subscription";
        ScriptedPeer peer([&](UniqueFd& conn) {
            const std::string line = read_request(conn);
            send(conn, "{\"id\":" + std::to_string(request_id(line)) + ",\"ok\":" + c.ack + "}\n");
            // Sent right behind the acknowledgement, so an event may already be buffered when the
            // observer is first asked.
            send(conn, "{\"event\":\"e\",\"seq\":1,\"params\":1}\n");
            send(conn, "{\"id\":99999999,\"ok\":1}\n");  // a stray reply is ignored
            if (daemon_request) send(conn, "{\"id\":1,\"method\":\"m\"}\n");
            send(conn, "{\"event\":\"e\",\"seq\":2,\"params\":2}\n");
            drain(conn);
        });
        ControlClient client = connect_to(peer);
        std::size_t calls = 0;
        std::vector<std::uint64_t> seqs;
        auto result = client.subscribe_observing(
            json::Object{{"events", json::Array{"e"}}},
            // Only the wait that never ends runs into its deadline; the others
            // get one that a loaded machine never reaches.
            platform::Clock::now() + (std::string_view(c.outcome) == "timed out" ? 300ms : 30s),
            [&](const proto::ControlMessage::Event* event) -> ControlResult<bool> {
                // The pointer is null in the call that has no event, so it must be tested before
                // use.
                if (event) seqs.push_back(event->seq);
                // at() throws when the observer is called more often than the row has answers, so
                // a surplus call cannot read past the list.
                return c.answers.at(calls++);
            });
        EXPECT_EQ(result ? std::string("ok") : failure_text(result.error()), c.outcome);
        EXPECT_EQ(calls, c.calls);
    }
}

}  // namespace
}  // namespace pemu::mcp
