// The script's control connection against a small fake daemon: the cases the
// real daemon cannot be made to show (another engine kind, lines at the frame
// limit, a request on an event stream, a close right after a request).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "pemu/json/json.hpp"
#include "pemu/proto/control/method_catalog.hpp"
#include "pemu/script/engine.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::script::engine {
namespace {

using namespace std::chrono_literals;

// One accepted connection of the fake daemon.
class Peer {
 public:
  // Takes ownership of the descriptor and closes it in the destructor, so a serve callback ends
  // its connection simply by returning.
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { ::close(fd_); }
  // The next line without its newline; none at the end of the stream.
  std::optional<std::string> line() {
    // Looks in the buffer before receiving, because one recv may bring several lines. With
    // "a\nb\n" in one read, the first call returns "a", and the second returns "b" without
    // touching the socket.
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      char b[65536];
      const ssize_t n = ::recv(fd_, b, sizeof b, 0);
      // An orderly close and a receive error both end the stream here. A partial line still in the
      // buffer is not handed out.
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  void write(std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
      // SIGPIPE, which would end the whole test process. send may also take only part of the text,
      // hence the loop.
      const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // Reads a request and gives its id and method.
  std::pair<std::uint64_t, std::string> request() {
    auto l = line();
    // Id 0 stands for a closed connection or a line that is not JSON. The callback that counts
    // requests relies on it to tell a connection that never made one.
    if (!l) return {0, ""};
    auto v = json::parse(*l);
    if (!v) return {0, ""};
    // A line that parses is expected to be an object with both members, since the lookups are
    // dereferenced unchecked.
    return {v->find("id")->as_number().u64(), v->find("method")->as_string()};
  }
  // ok_json is spliced in as it is, so it must already be JSON text. A string needs its own
  // quotes: reply(4, "\"after\"") sends {"id":4,"ok":"after"}.
  void reply(std::uint64_t id, std::string_view ok_json) {
    write("{\"id\":" + std::to_string(id) + ",\"ok\":" + std::string(ok_json) + "}\n");
  }
  // Answers hello the way the daemon does.
  void hello() {
    // Uses up the first request of the connection, so it has to run before any other request is
    // read. The client's next request then carries id 2.
    auto [id, method] = request();
    hello_ids.push_back(id);
    reply(id, "{\"proto\":1,\"engineKind\":\"" + std::string(proto::engine_kind) + "\"}");
  }
  std::vector<std::uint64_t> hello_ids;

 private:
  int fd_;
  std::string buf_;
};

// Accepts connections one after another and gives each to `serve` in turn.
class FakeEngine {
 public:
  using Serve = std::function<void(Peer&, int index)>;
  // The socket is bound and listening before the constructor returns, so a test may connect at
  // once: the kernel queues a connection that arrives before the thread reaches accept.
  explicit FakeEngine(Serve serve) : serve_(std::move(serve)) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The zeroed address and the byte held back from the copy keep the path terminated.
    std::strncpy(a.sun_path, path().c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 8), 0);
    thread_ = std::thread([this] {
      for (int i = 0;; ++i) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        // The flag is looked at after accept returns, because the destructor's own connection may
        // be what woke it. That one is closed without being counted or served.
        if (fd < 0 || stop_) {
          if (fd >= 0) ::close(fd);
          return;
        }
        // Counted before the serving thread starts, so a client whose hello was answered is
        // already included.
        ++accepted;
        // Each connection on a thread of its own, as the daemon serves them.
        peers_.emplace_back([this, fd, i] {
          {
            // The inner scope closes the socket before finished goes up. A test that sees the
            // count rise therefore knows that its client's next write meets a closed connection.
            Peer peer(fd);
            serve_(peer, i);
          }
          ++finished;
        });
      }
    });
  }
  ~FakeEngine() {
    // Must be set before the accept is woken, or the loop would serve the waking connection as a
    // client.
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    // Wake a blocked accept.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path().c_str(), sizeof a.sun_path - 1);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
    // The accepting thread goes first because it is the one that adds to peers_. After that the
    // list is fixed and can be walked. Joining the peers waits for each callback to return, so a
    // callback must end once its client has closed, which is why many finish with a loop on
    // line().
    thread_.join();
    for (auto& t : peers_) t.join();
    ::close(listen_);
  }
  // dir_ is declared first, so the directory exists before the constructor binds in it and is
  // removed after the threads are gone.
  std::filesystem::path path() const { return dir_.path() / "e.sock"; }
  std::atomic<int> accepted{0};
  std::atomic<int> finished{0};  // connections served and closed

 private:
  pemu::test::TempDir dir_{"script-engine"};
  Serve serve_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> peers_;
};

const json::Value empty = json::Value(json::Object{});

TEST(ScriptConnection, RefusesAnotherProtocolOrEngineKindAndSendsNothingMore) {
  const std::string kind(proto::engine_kind);
  // In order: another protocol number, another engine kind, no kind at all, and a protocol written
  // as 1.0, which equals 1 in value but is refused all the same.
  const std::vector<std::string> replies = {
      R"({"proto":2,"engineKind":")" + kind + "\"}",
      R"({"proto":1,"engineKind":"pemu-engine-xxxx"})",
      R"({"proto":1})",
      R"({"proto":1.0,"engineKind":")" + kind + "\"}",
  };
  for (const auto& hello : replies) {
    std::atomic<int> extra{0};
    {
    // Built anew for each reply inside its own scope. Leaving the scope joins the serving thread,
    // so extra has its final value when it is compared below.
    FakeEngine engine([&](Peer& p, int) {
      auto [id, method] = p.request();
      // Hello has to be the first line on the wire, numbered 1.
      EXPECT_EQ(id, 1u);
      EXPECT_EQ(method, "hello");
      p.reply(id, hello);
      while (p.line()) ++extra;
    });
    auto c = Connection::open(engine.path(), "test-build");
    ASSERT_FALSE(c) << hello;
    EXPECT_EQ(c.error().code, "engine_mismatch");
    EXPECT_EQ(c.error().message, "the running Pemu Engine speaks another protocol; restart Pemu");
    }
    EXPECT_EQ(extra.load(), 0) << hello;
  }
}

// The directory exists but nothing was bound in it, so connect fails with ENOENT, whose text ends
// the message.
TEST(ScriptConnection, UnreachableSocketNamesTheSystemError) {
  pemu::test::TempDir dir{"script-engine"};
  auto c = Connection::open(dir.path() / "none.sock", "b");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, "engine_unreachable");
  EXPECT_EQ(c.error().message, "could not reach the Pemu Engine: No such file or directory");
}

// A reply line of `total` bytes, newline included, to request `id`.
std::string reply_of_size(std::uint64_t id, std::size_t total) {
  // The filler is whatever the wrapping leaves over. For id 2 the head is 14 bytes and the tail 3,
  // so a total of 100 gives 83 x's. The total must not be smaller than the wrapping, since the
  // unsigned subtraction would wrap around.
  const std::string head = "{\"id\":" + std::to_string(id) + ",\"ok\":\"";
  const std::string tail = "\"}\n";
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

TEST(ScriptConnection, ReadsAReplyOfExactlyTheFrameLimitAndRefusesOneByteMore) {
  FakeEngine engine([](Peer& p, int) {
    p.hello();
    auto [a, m1] = p.request();
    // The limit counts the newline: this line is frame_limit bytes with it and must still be
    // accepted.
    p.write(reply_of_size(a, frame_limit));
    auto [b, m2] = p.request();
    p.write(reply_of_size(b, frame_limit + 1));
    auto [c, m3] = p.request();
    p.reply(c, "\"after\"");
    while (p.line()) {
    }
  });
  auto conn = Connection::open(engine.path(), "b");
  ASSERT_TRUE(conn) << conn.error().display();
  auto first = conn->request("session.list", empty, 20s);
  ASSERT_TRUE(first) << first.error().display();
  // The wrapping is 17 bytes for id 2, so the text must arrive with exactly frame_limit - 17
  // characters, nothing cut off.
  EXPECT_EQ(first->as_string().size(), frame_limit - std::string("{\"id\":2,\"ok\":\"\"}\n").size());
  // One byte over the limit fails this request alone, not the connection.
  auto second = conn->request("session.list", empty, 20s);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "frame_too_large");
  EXPECT_EQ(second.error().message, "the Engine sent a reply larger than the frame limit");
  // The rest of the refused line is skipped; the connection stays usable.
  auto third = conn->request("session.list", empty, 20s);
  ASSERT_TRUE(third) << third.error().display();
  EXPECT_EQ(third->as_string(), "after");
}

TEST(ScriptConnection, RefusesARequestOfTheFrameLimitBeforeWritingAnything) {
  std::mutex m;
  std::vector<std::size_t> sizes;
  FakeEngine engine([&](Peer& p, int) {
    p.hello();
    while (auto l = p.line()) {
      {
        std::lock_guard lock(m);
        sizes.push_back(l->size());
      }
      auto v = json::parse(*l);
      p.reply(v->find("id")->as_number().u64(), "null");
    }
  });
  auto conn = Connection::open(engine.path(), "b");
  ASSERT_TRUE(conn);
  // {"id":2,"method":"x","params":"…"} is 33 bytes around the text.
  const std::size_t around = std::string(R"({"id":2,"method":"x","params":""})").size();
  // The line comes to (frame_limit - 1 - 33) + 33 = frame_limit - 1 bytes, and its newline brings
  // it to the limit exactly.
  auto fits = conn->request("x", json::Value(std::string(frame_limit - 1 - around, 'a')), 20s);
  ASSERT_TRUE(fits) << fits.error().display();
  // Two characters more than the request before, so the line is frame_limit + 1 bytes even without
  // its newline. send is used instead of request because its result also tells whether anything
  // was written.
  auto sent = conn->send("x", json::Value(std::string(frame_limit - around + 1, 'a')), 20s);
  ASSERT_FALSE(sent.reply);
  EXPECT_FALSE(sent.written);
  EXPECT_EQ(sent.reply.error().code, "frame_too_large");
  EXPECT_EQ(sent.reply.error().message, "the request is larger than the Engine accepts");
  // Works only if the refused request left no part of itself on the stream; otherwise the fake
  // would read this one joined to that remainder.
  auto after = conn->request("y", empty, 20s);
  ASSERT_TRUE(after);
  // The serving thread fills sizes under the same mutex. The guard is declared after the engine,
  // so it is released before the engine's destructor joins that thread.
  std::lock_guard lock(m);
  // Two lines arrived, the one that fits and "y", and the refused one is not among them. line()
  // strips the newline, hence the minus one below.
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], frame_limit - 1);
}

TEST(ScriptConnection, SkipsEventsAndOtherRepliesAndAssemblesSplitLines) {
  FakeEngine engine([](Peer& p, int) {
    p.hello();
    auto [id, m] = p.request();
    // An event and a reply to an id nobody asked for come first. Neither may be taken for the
    // answer.
    p.write(R"({"event":"session.bell","seq":1,"params":{"sessionId":"a"}})" "\n");
    p.write(R"({"id":99,"ok":"stale"})" "\n");
    // The pause makes it likely that the reply reaches the client in two reads, so it has to keep
    // the first half until the newline comes.
    p.write(R"({"id":)" + std::to_string(id));
    std::this_thread::sleep_for(50ms);
    p.write(R"(,"ok":"mine"})" "\n");
    auto [id2, m2] = p.request();
    p.write(R"({"id":)" + std::to_string(id2) + R"(,"err":{"code":"not_found","message":"no such session"}})" "\n");
    auto [id3, m3] = p.request();
    // Returning from the callback closes the socket. The half line must be reported as a closed
    // connection, not as a malformed reply.
    p.write(R"({"id":)");  // then closes mid-line
  });
  auto conn = Connection::open(engine.path(), "b");
  ASSERT_TRUE(conn);
  auto r = conn->request("a", empty, 20s);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->as_string(), "mine");
  auto e = conn->request("b", empty, 20s);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "not_found: no such session");
  auto closed = conn->request("c", empty, 20s);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), "engine_unreachable: the Pemu Engine closed the connection");
}

TEST(ScriptConnection, UnrelatedTrafficNeverExtendsTheDeadline) {
  std::atomic<bool> done{false};
  FakeEngine engine([&](Peer& p, int) {
    p.hello();
    (void)p.request();
    // An event every 20 ms against a limit of 300 ms: if each line received started the wait
    // afresh, the request would never time out.
    while (!done) {
      p.write(R"({"event":"session.bell","seq":1,"params":{}})" "\n");
      std::this_thread::sleep_for(20ms);
    }
  });
  auto conn = Connection::open(engine.path(), "b");
  ASSERT_TRUE(conn);
  auto r = conn->request("a", empty, 300ms);
  // Set before the assertion, which may leave the test early. The engine's destructor would
  // otherwise wait forever for a callback that is still looping.
  done = true;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "timeout: the Pemu Engine did not answer in time");
}

TEST(ScriptClient, ReconnectsAfterATimeoutWithHelloAsIdOne) {
  std::vector<std::vector<std::uint64_t>> hellos;
  std::mutex m;
  FakeEngine engine([&](Peer& p, int index) {
    p.hello();
    {
      std::lock_guard lock(m);
      hellos.push_back(p.hello_ids);
    }
    auto [id, method] = p.request();
    // The first connection reads the request and stays silent. Its line() returns once the client
    // drops the connection, which lets the thread end.
    if (index == 0) {
      (void)p.line();  // never answers; the client gives up
      return;
    }
    p.reply(id, "\"fresh\"");
    while (p.line()) {
    }
  });
  EngineClient client(engine.path(), "b");
  auto slow = client.request("session.list", empty, 200ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().code, "timeout");
  // A timeout costs the connection, so the next request has to open another one and a late answer
  // to the old request cannot be mistaken for a new one.
  EXPECT_FALSE(client.connected());
  auto next = client.request("session.list", empty, 20s);
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ(next->as_string(), "fresh");
  std::lock_guard lock(m);
  ASSERT_EQ(hellos.size(), 2u);
  // Numbering starts over with each connection: the second hello has id 1 again instead of
  // continuing after the request that timed out.
  EXPECT_EQ(hellos[1], std::vector<std::uint64_t>{1});
}

TEST(ScriptClient, AReplyIsWaitedForOnlyUntilTheRunsEnd) {
  // The first request is answered late, but within its limit; the second
  // never is.
  std::atomic<int> requests{0};
  FakeEngine engine([&](Peer& p, int) {
    p.hello();
    auto [id, method] = p.request();
    ++requests;
    // Long enough to show that a run end which is set but not yet due leaves a wait alone.
    std::this_thread::sleep_for(350ms);
    p.reply(id, "\"late\"");
    (void)p.request();
    ++requests;
    while (p.line()) {
    }
  });
  for (const bool interrupt : {true, false}) {
    SCOPED_TRACE(interrupt);
    requests = 0;
    // Without an interrupt the run ends by its clock. The late reply comes after about 350 ms, and
    // the second request is cut at about 1500 ms, far below its own limit of 60 s.
    auto end = std::make_shared<RunEnd>(interrupt ? std::nullopt : std::optional<Instant>(Clock::now() + 1500ms));
    EngineClient client(engine.path(), "b");
    client.give_up_at(end);
    auto late = client.request("session.list", empty, 60s);
    ASSERT_TRUE(late) << late.error().display();
    EXPECT_EQ(late->as_string(), "late");
    std::thread interrupter;
    // The interrupt waits until the fake has read the second request, so it strikes a wait in
    // progress and not a request that has yet to be sent.
    if (interrupt)
      interrupter = std::thread([&] {
        (void)pemu::test::eventually([&] { return requests.load() == 2; }, 30s);
        end->request();
      });
    const auto start = Clock::now();
    auto cut = client.request("session.list", empty, 60s);
    if (interrupter.joinable()) interrupter.join();
    // Well below the 60 s of the request, so it was the run's end that stopped the wait, and the
    // error says run_ended, not timeout.
    EXPECT_LT(Clock::now() - start, 20s);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().display(), "run_ended: the run is ending");
    EXPECT_TRUE(end->cut_short());
    EXPECT_FALSE(client.connected());
    // Once the end is due nothing more is sent.
    const int accepted = engine.accepted.load();
    auto after = client.request("session.list", empty, 60s);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().code, "run_ended");
    // The connection was dropped, so sending would have needed a new one. An unchanged count shows
    // that the client did not even connect.
    EXPECT_EQ(engine.accepted.load(), accepted);
  }
}

TEST(ScriptClient, SendsAgainOnlyWhatTheDaemonCannotHaveRead) {
  // The first connection takes one request, answers it and closes; the
  // second reads a request and closes without answering; later ones answer.
  std::atomic<int> seen{0};
  FakeEngine engine([&](Peer& p, int index) {
    p.hello();
    auto [id, method] = p.request();
    // A connection that ends before its request is not counted, so seen holds requests actually
    // read.
    if (id == 0) return;
    ++seen;
    if (index == 1) return;  // read, then gone
    p.reply(id, "\"ok\"");
  });
  EngineClient client(engine.path(), "b");
  ASSERT_TRUE(client.request("a", empty, 20s));
  // Waits up to 10 s (2000 times 5 ms) for the first socket to be closed. Were it still open, the
  // next write could succeed and the case under test would not arise.
  for (int i = 0; i < 2000 && engine.finished.load() < 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(engine.finished.load(), 1);
  // The daemon closed the first connection (a restart): the write fails on
  // it, so the request goes once more on a new connection, which reads it
  // and closes without an answer.
  auto lost = client.request("session.spawn", empty, 20s);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code, "engine_unreachable");
  // Not resent: the second connection saw it once, and nobody else did.
  EXPECT_EQ(seen.load(), 2);
  // The third connection answers, so the client recovers by itself after a lost request. The count
  // goes from 2 to 3, one for this request.
  auto again = client.request("b", empty, 20s);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(seen.load(), 3);
}

TEST(ScriptSubscribe, SeedsThenHandsOnEventsAndRefusesARequestOnTheStream) {
  FakeEngine engine([](Peer& p, int index) {
    p.hello();
    auto [id, method] = p.request();
    // The seed is asked for on a connection of its own and is refused here, which must not end the
    // subscription.
    if (method == "session.list") {
      p.write(R"({"id":)" + std::to_string(id) + R"(,"err":{"code":"busy","message":"later"}})" "\n");
      return;
    }
    // The subscribing request has to arrive on the first connection, so the stream is open before
    // the list is read.
    EXPECT_EQ(index, 0);
    p.reply(id, R"({"subscribed":true})");
    // Wait until the seed's own connection has come and gone.
    std::this_thread::sleep_for(100ms);
    // The event precedes the offending line and must still be delivered before subscribe fails on
    // that line.
    p.write(R"({"event":"session.bell","seq":3,"params":{"sessionId":"s1"}})" "\n");
    p.write(R"({"id":7,"method":"hello","params":{}})" "\n");
    while (p.line()) {
    }
  });
  std::vector<std::string> got;
  std::optional<std::size_t> seeded;
  std::vector<std::string> kinds(std::begin(subscribed_events), std::end(subscribed_events));
  auto r = subscribe(engine.path(), "b", kinds,
                     {[&](json::Array s) {
                        seeded = s.size();
                        return true;
                      },
                      [&](std::string name, json::Value params) {
                        got.push_back(name + " " + json::to_text(params));
                        return true;
                      }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "protocol: the Engine sent a request on an event stream");
  // The seed callback ran with an empty list although the daemon answered busy. Had it not been
  // called, seeded would hold no value.
  EXPECT_EQ(seeded, std::optional<std::size_t>(0));
  EXPECT_EQ(got, std::vector<std::string>{R"(session.bell {"sessionId":"s1"})"});
}

TEST(ScriptApi, ReservedMethodsAndTheOfferedList) {
  EXPECT_EQ(api::reserved("hello"), std::optional<std::string_view>("the connection says hello itself"));
  EXPECT_EQ(api::reserved("daemon.shutdown_if_idle"),
            std::optional<std::string_view>("stopping the Engine ends every session"));
  EXPECT_EQ(api::reserved("hook.report"), std::optional<std::string_view>("only Agents' hooks report"));
  EXPECT_FALSE(api::reserved("session.list"));
  // Names are compared exactly, so a different case is not reserved.
  EXPECT_FALSE(api::reserved("Hello"));
  // The offered list is the catalog less ten methods. find agrees with it: reserved names are not
  // found, and neither is events.wait.
  EXPECT_EQ(api::methods().size(), proto::method_count - 10);
  EXPECT_TRUE(api::find("session.list"));
  EXPECT_FALSE(api::find("hello"));
  EXPECT_FALSE(api::find("events.wait"));
  // Catalog order with the reserved ones left out, each with its summary and schema.
  EXPECT_EQ(api::methods().front().name, "workspace.snapshot");
  EXPECT_EQ(api::methods()[1].name, "workspace.mutate");
  EXPECT_EQ(api::methods()[2].name, "session.spawn_tracked");
  EXPECT_EQ(api::methods().back().name, "api.llms");
  for (const auto& m : api::methods()) {
    EXPECT_FALSE(m.summary.empty()) << m.name;
    // Asserted, not just expected, because the next line dereferences the pointer.
    ASSERT_NE(m.params, nullptr) << m.name;
    EXPECT_TRUE(m.params->is_object()) << m.name;
  }
}

}  // namespace
}  // namespace pemu::script::engine
