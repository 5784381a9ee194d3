// The control socket end to end: real sockets, real connections, the
// server's own threads.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "control_fixture.hpp"
#include "pemu/proto/control/method_catalog.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/other_user.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/wire/frames.hpp"

namespace pemu::engine::control::test {
namespace {

using ControlSocket = ServerFixture;

// Sends what it can; the daemon may close in the middle.
void send_quietly(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
        // turns a closed peer into an error return; without it SIGPIPE would end the test program.
        // Unlike Client::send, a failure here does not fail the test.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

TEST_F(ControlSocket, HelloAnswersWhoTheEngineIs) {
    Client client(socket());
    // A `proto` that is a string, a fraction or negative is treated like a missing one and not
    // refused; the integer 2 is refused in a test of its own below.
    const std::string hello_params[] = {
        R"({"id":1,"method":"hello"})",
        R"({"id":1,"method":"hello","params":null})",
        R"({"id":1,"method":"hello","params":{}})",
        R"({"id":1,"method":"hello","params":{"proto":"2"}})",
        R"({"id":1,"method":"hello","params":{"proto":1.5}})",
        R"({"id":1,"method":"hello","params":{"proto":-3}})",
        R"({"id":1,"method":"hello","params":{"proto":1,"build":"pemutal 1.0","token":"t"}})",
    };
    std::optional<json::Value> first;
    for (const auto& line : hello_params) {
        SCOPED_TRACE(line);
        auto answer = client.call(line);
        const json::Value* ok = member(answer, "ok");
        ASSERT_NE(ok, nullptr);
        const auto& o = ok->as_object();
        EXPECT_EQ(o.at("proto"), json::Value(1));
        EXPECT_EQ(o.at("engineKind"), json::Value(proto::engine_kind));
        const std::string& build = o.at("build").as_string();
        // The prefix "pemu-engine-0.1.0+catalog." has 26 characters and the SHA-256 digest 64 in
        // hexadecimal, which makes 90.
        EXPECT_EQ(build.size(), 90U);
        EXPECT_TRUE(std::regex_match(build, std::regex(R"(pemu-engine-0\.1\.0\+catalog\.[0-9a-f]{64})")));
        EXPECT_TRUE(std::regex_match(o.at("engineInstanceId").as_string(), std::regex("[0-9a-f]{32}")));
        EXPECT_TRUE(std::regex_match(o.at("executableHash").as_string(), std::regex("[0-9a-f]{64}")));
        // The server runs inside the test program, so its pid is the test's own.
        EXPECT_EQ(o.at("pid"), json::Value(static_cast<std::int64_t>(::getpid())));
        if (first) {
            EXPECT_EQ(*ok, *first);  // nothing in the params changes the answer
        }
        first = *ok;
    }
    // Members in sorted order on the wire.
    client.send_line(R"({"id":2,"method":"hello"})");
    // Read as raw text, because comparing parsed values would not show the order of the members.
    auto raw = client.read_line();
    ASSERT_TRUE(raw);
    EXPECT_TRUE(std::regex_match(*raw, std::regex(R"(\{"id":2,"ok":\{"build":"[^"]+","engineInstanceId":"[0-9a-f]+","engineKind":"pemu-engine-core","executableHash":"[0-9a-f]+","pid":[0-9]+,"proto":1\}\})")))
        << *raw;

    // Another server is another run: another instance id.
    auto other = ControlServer::create(make_registry(), root.path() / "other" / "daemon.sock").value();
    // The other server is never bound, so the id exists from creation on.
    EXPECT_NE(HandlerContext(*other).instance_id(), HandlerContext(*server).instance_id());
}

// The instance id is the random source's bytes in hexadecimal; a source that
// fails gives no id rather than a made-up one.
TEST(InstanceId, ComesFromTheRandomSourceOrFails) {
    const RandomSource counting = [](unsigned char* buffer, std::size_t size) {
        // Multiplying by 17 gives bytes with two equal digits: 1 becomes 0x11 and 15 becomes 0xff.
        // Sixteen bytes make the 32 digits expected below, and a swapped or skipped byte would be
        // visible.
        for (std::size_t i = 0; i < size; ++i) buffer[i] = static_cast<unsigned char>(i * 17);
        return true;
    };
    EXPECT_EQ(new_instance_id(counting), "00112233445566778899aabbccddeeff");

    const RandomSource broken = [](unsigned char* buffer, std::size_t size) {
        if (size > 0) buffer[0] = 0x5a;  // what a source leaves behind is not used
        return false;
    };
    auto refused = new_instance_id(broken);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "the system's random source gave no engine instance id");
}

// Clients compare both digests with their own: the build with the catalogue
// they speak, the hash with the program file they started.
TEST_F(ControlSocket, HelloDigestsAreWhatSha256sumReads) {
    Client client(socket());
    auto answer = client.call(R"({"id":1,"method":"hello"})");
    const json::Value* ok = member(answer, "ok");
    ASSERT_NE(ok, nullptr);
    const auto catalog = pemu::test::run_with_input("sha256sum", proto::method_catalog_text());
    ASSERT_EQ(catalog.status, 0);
    // sha256sum prints the 64 digits first and a file name after them, so only the front is
    // compared.
    EXPECT_EQ(ok->as_object().at("build").as_string(),
              std::string(proto::engine_build_prefix) + catalog.out.substr(0, 64));
    // The test program is the server's process, well over one read block.
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    // The quotes keep a build path with spaces a single argument for the shell.
    const auto executable = pemu::test::run_shell("sha256sum '" + program + "'");
    ASSERT_EQ(executable.status, 0);
    EXPECT_EQ(ok->as_object().at("executableHash").as_string(), executable.out.substr(0, 64));
}

TEST_F(ControlSocket, AnotherProtocolIsRefusedWordForWord) {
    Client client(socket());
    client.send_line(R"({"id":1,"method":"hello","params":{"proto":2}})");
    // Compared as the raw line, so the order of the members is pinned along with the wording.
    EXPECT_EQ(client.read_line(),
              R"({"id":1,"err":{"code":"version_mismatch","message":"client speaks protocol 2, this engine speaks 1"}})");
    // Requests need no hello first, and the connection goes on.
    EXPECT_NE(member(client.call(R"({"id":2,"method":"session.list"})"), "ok"), nullptr);
}

TEST_F(ControlSocket, ALineOfTheLimitIsAnsweredAndOneByteMoreClosesSilently) {
    // 4 MiB, counted without the newline: the first line below has exactly this size before
    // send_line adds one.
    constexpr std::size_t limit = 4'194'304;
    const std::string head = R"({"id":7,"method":"hello","params":{"pad":")";
    const std::string tail = R"("}})";
    // The padding takes up what head and tail leave, so the line is a valid hello of exactly the
    // limit.
    std::string line = head + std::string(limit - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(line.size(), limit);
    {
        Client client(socket());
        client.send_line(line);
        auto answer = client.read_json();
        EXPECT_EQ(answer_id(answer), 7U);
        EXPECT_NE(member(answer, "ok"), nullptr);
    }
    {
        Client client(socket());
        // The extra byte goes into the padding string. The line stays valid JSON, so its length is
        // the only reason to refuse it.
        line.insert(head.size(), "x");
        ASSERT_EQ(line.size(), limit + 1);
        // The daemon may close before it has taken the whole line, which Client::send would report
        // as a test failure. The check after it accepts a reset as a close, since closing a socket
        // with unread input can reset the connection.
        send_quietly(client.fd(), line + "\n");
        EXPECT_TRUE(client.closed_silently());
    }
    // The daemon is unharmed.
    Client client(socket());
    EXPECT_EQ(answer_id(client.call(R"({"id":8,"method":"hello"})")), 8U);
}

TEST_F(ControlSocket, GarbageIsAnsweredAndTheConnectionStaysUsable) {
    Client client(socket());
    // The second line carries an id, but a line that does not parse is answered with id 0. Three
    // spaces are not a blank line: they get an error, while empty lines are skipped without an
    // answer.
    const std::string garbage[] = {"not json", "{\"id\":1,\"method\":", "[1,2]", "   ", "{\"id\":-1}"};
    for (const auto& line : garbage) {
        SCOPED_TRACE(line);
        auto answer = client.call(line);
        EXPECT_EQ(answer_id(answer), 0U);
        EXPECT_EQ(error_code(answer), "bad_request");
        EXPECT_EQ(error_message(answer).rfind("could not parse control message: ", 0), 0U)
            << error_message(answer);
    }
    // The first letter could begin `null`, so the error is found at the second column.
    EXPECT_EQ(error_message(client.call("not json")),
              "could not parse control message: expected ident at line 1 column 2");
    EXPECT_EQ(answer_id(client.call(R"({"id":9,"method":"hello"})")), 9U);
}

TEST_F(ControlSocket, ResponsesAndEventsFromClientsAreDroppedAndBlankLinesSkipped) {
    Client client(socket());
    // None of these lines may be answered. An answer to one of them would be read next, in place
    // of the one with id 4.
    client.send("\n\n" R"({"id":3,"ok":null})" "\n" R"({"event":"x","seq":1,"params":null})" "\n\n");
    EXPECT_EQ(answer_id(client.call(R"({"id":4,"method":"hello"})")), 4U);
    // A preview request after the first line is an ordinary control line
    // (one that does not read as a message), not a preview stream.
    auto preview = client.call(R"({"preview":"s_1","version":1})");
    EXPECT_EQ(answer_id(preview), 0U);
    EXPECT_EQ(error_code(preview), "bad_request");
    EXPECT_EQ(answer_id(client.call(R"({"id":5,"method":"hello"})")), 5U);
}

TEST_F(ControlSocket, TheLastBytesWithoutANewlineAreALine) {
    Client client(socket());
    // The shutdown after this closes only the sending side: the daemon sees the end of the input
    // while the client can still read the answer.
    client.send(R"({"id":5,"method":"hello"})");
    ::shutdown(client.fd(), SHUT_WR);
    auto answer = client.read_json();
    EXPECT_EQ(answer_id(answer), 5U);
    EXPECT_TRUE(client.closed_silently());
}

TEST_F(ControlSocket, APreviewSetLineThatIsNoPreviewSetGoesOnAsAControlLine) {
    // Each line differs from a request for preview set version 1 in one point: the version, the
    // value false, a string for the boolean, or an extra member.
    const std::string first_lines[] = {
        R"({"preview_set":true,"version":2})",
        R"({"preview_set":false,"version":1})",
        R"({"preview_set":"yes","version":1})",
        R"({"preview_set":true,"version":1,"extra":0})",
    };
    for (const auto& first : first_lines) {
        SCOPED_TRACE(first);
        // A new connection for each case, because the special treatment belongs to the first line
        // of a connection.
        Client client(socket());
        auto answer = client.call(first);
        EXPECT_EQ(error_code(answer), "bad_request");
        EXPECT_EQ(answer_id(client.call(R"({"id":2,"method":"hello"})")), 2U);
    }
}

TEST_F(ControlSocket, FirstLineStreamsThatCannotBeServedCloseWithoutAnAnswer) {
    // Leading blank lines do not use up the first line, so the preview after them still counts as
    // one. A preview of another version closes the connection, whereas a preview set of another
    // version goes on as a control line.
    const std::string first_lines[] = {
        "\n\n" R"({"preview":"s_1","version":1})" "\n",
        R"({"preview":"s_1","version":2})" "\n",
    };
    for (const auto& first : first_lines) {
        SCOPED_TRACE(first);
        Client client(socket());
        // The hello travels in the same write. Silence therefore shows that nothing after the
        // first line was read as a control request.
        client.send(first + R"({"id":1,"method":"hello"})" "\n");
        EXPECT_TRUE(client.closed_silently());
    }
}

TEST_F(ControlSocket, AttachingToANoteIsRejectedWithAFrame) {
    proto::SessionRecord note;
    note.id.value = "s_note00000001";
    note.kind = proto::AgentKind("note");
    registry->lock()->insert(note);
    Client client(socket());
    client.send_line(R"({"attach":"s_note00000001","enhancedKeyboard":true})");
    auto expected = proto::FrameCodec::encode(
        proto::Frame::attach_rejected(proto::AttachRejection::not_terminal()));
    ASSERT_TRUE(expected.has_value());
    // All bytes up to the close are compared, so a control line or a second frame beside the
    // rejection would fail the test.
    EXPECT_EQ(client.read_to_end(),
              std::string(reinterpret_cast<const char*>(expected->data()), expected->size()));
}

// Keeps session.kill requests inside their handlers until the gate opens, which lets a test fill
// the background slots and look at the server meanwhile. Other methods reach their real handlers.
class ControlBackground : public ServerFixture {
protected:
    void SetUp() override {
        // Set through `prepare`, before the server is shared and the accept loop starts, so that
        // no request can run ahead of the override.
        start([this](ControlServer& s) { s.set_handler_override_for_test(held.override_for({"session.kill"}, false)); });
    }
    void TearDown() override {
        // Opened before the server stops, so that a test which ended early leaves no handler
        // waiting. A second opening changes nothing.
        held.open();
        ServerFixture::TearDown();
    }
    // The override keeps a pointer to this object. As a member of the derived class it is
    // destroyed before the server in the base, so handlers must have left it by then.
    HeldHandlers held;
};

TEST_F(ControlBackground, TheThirtyThirdRequestIsBusyWhileInlineMethodsAreStillAnswered) {
    Client client(socket());
    // All 32 go out on one connection without an answer being read. The sessions need not exist,
    // because the override answers before the real handler would look for them.
    for (int i = 1; i <= 32; ++i) {
        client.send_line(kill_request(i, "s_" + std::to_string(i)));
    }
    // Without this wait the next request could arrive while some of the 32 had not yet reached
    // their handlers.
    ASSERT_TRUE(held.wait_entered(32));
    EXPECT_EQ(server->background_request_count(), 32U);
    auto busy = client.call(kill_request(33, "s_33"));
    EXPECT_EQ(answer_id(busy), 33U);
    EXPECT_EQ(error_code(busy), "busy");
    EXPECT_EQ(error_message(busy), "Too many operations are starting. Wait for one to finish and retry.");
    // Another connection shares the limit.
    Client other(socket());
    EXPECT_EQ(error_code(other.call(kill_request(1, "s_x"))), "busy");
    // The connection thread still reads and answers inline methods.
    auto listed = client.call(R"({"id":34,"method":"session.list"})");
    EXPECT_EQ(answer_id(listed), 34U);
    EXPECT_EQ(answer_id(client.call(R"({"id":35,"method":"hello"})")), 35U);

    // From here the held handlers return "admitted" and their answers go out on the first
    // connection.
    held.open();
    // Answers may come in any order, so the ids are collected in a set. 32 answers with 32
    // different ids mean one for each request.
    std::set<std::uint64_t> answered;
    for (int i = 0; i < 32; ++i) {
        auto answer = client.read_json();
        EXPECT_EQ(*member(answer, "ok"), json::Value("admitted"));
        answered.insert(answer_id(answer));
    }
    EXPECT_EQ(answered.size(), 32U);
    // Polled, because an answer can reach the client before its slot is given back.
    EXPECT_TRUE(pemu::test::eventually([&] { return server->background_request_count() == 0; }));
}

TEST_F(ControlBackground, AnAnswerWhoseClientLeftIsDroppedAndItsSlotReturned) {
    {
        // The inner block destroys the client, and with it the connection, while three handlers
        // still wait at the gate.
        Client client(socket());
        for (int i = 1; i <= 3; ++i) {
            client.send_line(kill_request(i, "s_" + std::to_string(i)));
        }
        ASSERT_TRUE(held.wait_entered(3));
    }
    EXPECT_TRUE(pemu::test::eventually([&] { return server->connection_count() == 0; }));
    // The connection is gone but its three requests still hold their slots: the connection does
    // not wait for them, and leaving does not free a slot early.
    EXPECT_EQ(server->background_request_count(), 3U);
    held.open();
    EXPECT_TRUE(pemu::test::eventually([&] { return server->background_request_count() == 0; }));
    // A new client shows that the server still serves after finishing requests whose client had
    // left.
    Client client(socket());
    EXPECT_EQ(answer_id(client.call(R"({"id":1,"method":"hello"})")), 1U);
}

TEST_F(ControlSocket, EventsMayComeBeforeTheSubscribeAnswer) {
    // Published before the client exists. `sinceSeq` 0 asks for the events already kept, so this
    // one can be written ahead of the answer.
    server->events().publish("test.before", json::Value(json::Object{{"n", 1}}), std::nullopt);
    Client client(socket());
    client.send_line(R"({"id":1,"method":"events.subscribe","params":{"sinceSeq":0}})");
    // A braced list is evaluated from left to right, so the two reads keep the order of the wire.
    std::vector<json::Value> lines{client.read_json(), client.read_json()};
    const auto is_answer = [](const json::Value& v) { return member(v, "id") != nullptr; };
    // Exactly one of the two lines may be the answer; the loop then requires the other to be the
    // event, in either order.
    ASSERT_EQ(std::count_if(lines.begin(), lines.end(), is_answer), 1);
    for (const auto& v : lines) {
        if (is_answer(v)) {
            EXPECT_EQ(*member(v, "ok"), json::Value(json::Object{{"subscribed", true}}));
        } else {
            EXPECT_EQ(*member(v, "event"), json::Value("test.before"));
            EXPECT_EQ(*member(v, "params"), json::Value(json::Object{{"n", 1}}));
        }
    }
}

TEST_F(ControlSocket, ASecondSubscriptionReplacesTheFirst) {
    Client client(socket());
    EXPECT_EQ(answer_id(client.call(R"({"id":1,"method":"events.subscribe"})")), 1U);
    EXPECT_EQ(answer_id(client.call(R"({"id":2,"method":"events.subscribe","params":{"kinds":["test.b"]}})")), 2U);
    // The first subscription had no filter. Had it survived, its stream would bring this event to
    // the client, and the next line read has to be test.b.
    server->events().publish("test.a", json::Value(nullptr), std::nullopt);
    server->events().publish("test.b", json::Value(nullptr), std::nullopt);
    auto event = client.read_json();
    EXPECT_EQ(*member(event, "event"), json::Value("test.b"));
    // Not a second copy from the first stream.
    EXPECT_EQ(client.read_line(600ms), std::nullopt);
    // Parameters that do not read are a subscription without filter.
    EXPECT_EQ(answer_id(client.call(R"({"id":3,"method":"events.subscribe","params":{"kinds":7}})")), 3U);
}

TEST_F(ControlSocket, LinesOfOneConnectionNeverInterleave) {
    Client client(socket());
    EXPECT_EQ(answer_id(client.call(R"({"id":1,"method":"events.subscribe"})")), 1U);
    std::thread publisher([&] {
        // Large events and large requests make it likely that a write is split, which is when two
        // writers without a common lock would mix their bytes.
        const json::Value big(json::Object{{"text", std::string(20000, 'e')}});
        for (int i = 0; i < 200; ++i) server->events().publish("test.big", big, std::nullopt);
    });
    // The client writes from its own thread and reads here, as a real one
    // must: the daemon's answers and events fill the socket meanwhile.
    std::thread requester([&] {
        const std::string pad(30000, 'p');
        for (int i = 0; i < 200; ++i) {
            // The ids run from 10 to 209, apart from the subscription's id 1.
            send_quietly(client.fd(), R"({"id":)" + std::to_string(i + 10) +
                                          R"(,"method":"hello","params":{"pad":")" + pad + "\"}}\n");
        }
    });
    int answers = 0, events = 0;
    // Mixed lines would fail to parse. Events carry no id, which is how the two kinds are told
    // apart, and the loop ends only when all 200 of both have arrived whole.
    while (answers < 200 || events < 200) {
        auto line = client.read_line();
        ASSERT_TRUE(line.has_value());
        auto value = json::parse(*line);
        ASSERT_TRUE(value.has_value()) << line->substr(0, 200);
        (member(*value, "id") ? answers : events)++;
    }
    publisher.join();
    requester.join();
}

TEST_F(ControlSocket, AVanishedClientNeverKillsTheDaemon) {
    for (int round = 0; round < 20; ++round) {
        Client client(socket());
        std::string burst;
        // The client leaves without reading any of the 200 answers, so the daemon is likely to
        // write to a closed connection. The server shares the test's process, so a SIGPIPE there
        // would end the test program itself.
        for (int i = 0; i < 200; ++i) burst += R"({"id":1,"method":"hello"})" "\n";
        client.send(burst);
        client.close();
    }
    // Reaching zero means that none of the 20 connections is left hanging.
    EXPECT_TRUE(pemu::test::eventually([&] { return server->connection_count() == 0; }));
    Client client(socket());
    EXPECT_EQ(answer_id(client.call(R"({"id":2,"method":"hello"})")), 2U);
}

TEST_F(ControlSocket, EveryDescriptorIsCloseOnExec) {
    Client client(socket());
    // The subscription comes first so that a connection with a running event stream is among the
    // descriptors checked.
    EXPECT_EQ(answer_id(client.call(R"({"id":1,"method":"events.subscribe"})")), 1U);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        // Standard streams and the client's own end are not the server's.
        if (fd <= 2 || fd == client.fd()) continue;
        // The server's descriptors are its sockets; whatever the test
        // runner left open is not ours to judge.
        std::error_code ignored;
        // The overload with an error code does not throw when a descriptor has gone since it was
        // listed; the empty path it then gives is skipped.
        if (std::filesystem::read_symlink(entry.path(), ignored).string().rfind("socket:", 0) != 0) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0) continue;  // the directory's own descriptor
        // Without the flag a program started from this process would inherit the socket and keep
        // it open after the server closed it.
        EXPECT_TRUE(flags & FD_CLOEXEC) << fd << " -> "
                                        << std::filesystem::read_symlink(entry.path()).string();
    }
}

TEST_F(ControlSocket, BindRefusesALiveSocketAndReplacesADeadOne) {
    struct stat st {};
    ASSERT_EQ(::stat(socket().c_str(), &st), 0);
    // The mask removes the file type bits, leaving the permissions: only the owner may use the
    // socket or enter its folder.
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    ASSERT_EQ(::stat(server->socket_path().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);

    // The accept loop is serving this very path, so a second bind finds a live socket even though
    // the same server asks.
    auto again = server->bind();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, platform::ErrorKind::address_in_use);
    EXPECT_EQ(again.error().message, "something is already serving " + socket());

    // A socket file nobody serves any more is taken over.
    const auto dead_path = root.path() / "dead" / "daemon.sock";
    // The listener opened next is closed at the end of its block. Closing a Unix socket does not
    // remove its file, and that leftover file is the dead socket bind has to replace.
    std::filesystem::create_directories(dead_path.parent_path());
    { auto dead = platform::stream_socket::listen(dead_path.string()); ASSERT_TRUE(dead.has_value()); }
    auto dead_server = ControlServer::create(make_registry(), dead_path).value();
    auto bound = dead_server->bind();
    ASSERT_TRUE(bound.has_value()) << bound.error().message;
    // Dropping the server removes its socket file, and a missing file is fine.
    bound->reset();
    dead_server.reset();
    EXPECT_FALSE(std::filesystem::exists(dead_path));
}

TEST(ControlServerPaths, FoldersFollowTheSocketPath) {
    // Each row gives the logs folder and then the configuration folder. A bare file name, the root
    // and an empty path all fall back to the working folder.
    const std::pair<std::filesystem::path, std::pair<std::string, std::string>> cases[] = {
        {"/run/u/daemon.sock", {"/run/u/logs", "/run/u"}},
        {"daemon.sock", {"logs", "."}},
        {"/", {"logs", "."}},
        {"", {"logs", "."}},
    };
    // Relative folders land in the working folder: make it a private one.
    pemu::test::TempDir work("pemu-control-cwd");
    // The working folder belongs to the whole process, so the old one is kept for the tests that
    // follow.
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(work.path());
    for (const auto& [socket_path, expected] : cases) {
        auto server = ControlServer::create(make_registry(), socket_path).value();
        EXPECT_EQ(HandlerContext(*server).logs_dir().string(), expected.first) << socket_path;
        EXPECT_EQ(HandlerContext(*server).config_dir().string(), expected.second) << socket_path;
    }
    // Restored before `work` goes out of scope, so that the process does not stand in a folder
    // being removed.
    std::filesystem::current_path(before);
}

}  // namespace
}  // namespace pemu::engine::control::test

namespace pemu::engine::control::test {
namespace {

// The harness program, driven from a shell the way a reviewer would.
TEST(ControlHarness, SocatSeesTheVersionMismatchWordForWord) {
    pemu::test::TempDir root("pemu-control-harness");
    const std::string harness =
        pemu::test::binary_dir() + "/pemu-engine/control-harness/control-harness";
    const std::string socket = root / "run/daemon.sock";
    // The loop waits for the socket file for up to 200 times 0.05 seconds, ten in all. `-t2` lets
    // socat stay two seconds for the answer after its input ends. The harness's own output is
    // discarded, so what remains is what the two clients received.
    const std::string script =
        harness + " " + root.path().string() + " --note s_note00000001 >/dev/null 2>&1 & pid=$!; "
        "for i in $(seq 200); do [ -S " + socket + " ] && break; sleep 0.05; done; "
        "printf '{\"id\":1,\"method\":\"hello\",\"params\":{\"proto\":2}}\\n' | socat -t2 - UNIX-CONNECT:" + socket + "; "
        "printf '{\"id\":2,\"method\":\"session.read_screen\",\"params\":{\"sessionID\":\"s_note00000001\"}}\\n' | "
        "socat -t2 - UNIX-CONNECT:" + socket + "; "
        "{ kill $pid; wait $pid; } 2>/dev/null";
    auto run = pemu::test::run_shell(script);
    // Each request has its own connection, and the whole output is compared, so any extra line
    // fails the test.
    EXPECT_EQ(run.out,
              "{\"id\":1,\"err\":{\"code\":\"version_mismatch\",\"message\":\"client speaks protocol 2, this "
              "engine speaks 1\"}}\n"
              "{\"id\":2,\"err\":{\"code\":\"session_has_no_terminal\",\"message\":\"s_note00000001 is a note, "
              "which has no terminal; session.read_screen applies only to agents and terminals\"}}\n");
}

// A peer of another user is closed without an answer and named once on
// standard error; the harness's own user is served.
TEST(ControlHarness, PeersOfAnotherUserAreRefused) {
    // Only root can start the harness under another user id and remain a client with a different
    // one.
    if (!pemu::test::running_as_root()) GTEST_SKIP() << "needs root to run the harness as another user";
    const std::string as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    // Missing tools fail the test and do not skip it, so an incomplete setup cannot pass
    // unnoticed.
    if (pemu::test::run_shell("command -v setpriv >/dev/null && command -v socat >/dev/null").status != 0) {
        FAIL() << "setpriv or socat is missing: run scripts/setup";
    }
    // The build tree may lie in a folder only its owner enters.
    const pemu::test::SharedProgram shared(pemu::test::binary_dir() +
                                           "/pemu-engine/control-harness/control-harness");
    // Checked first, because a harness that could not start would leave both clients without an
    // answer and hide the real cause.
    if (auto unreachable = shared.unreachable_by(pemu::test::other_uid, pemu::test::other_uid))
        FAIL() << *unreachable;
    const std::string& harness = shared.path();
    pemu::test::TempDir root("pemu-control-peer");
    // The harness runs as 65534 and has to create its folders in here, which a folder owned by
    // root would not allow.
    ASSERT_EQ(::chown(root.path().c_str(), 65534, 65534), 0);
    const std::string socket = root / "run/daemon.sock";
    const std::string err = root / "err";
    const std::string hello = "printf '{\"id\":1,\"method\":\"hello\"}\\n' | ";
    // Root's client goes first, then the marker line, then the harness's own user. The marker
    // divides the output into what each client received.
    const std::string script =
        as_user + harness + " " + root.path().string() + " >/dev/null 2>" + err + " & pid=$!; "
        "for i in $(seq 200); do [ -S " + socket + " ] && break; sleep 0.05; done; " +
        hello + "socat -t2 - UNIX-CONNECT:" + socket + "; echo end of root; " +
        hello + as_user + "socat -t2 - UNIX-CONNECT:" + socket + "; "
        "{ kill $pid; wait $pid; } 2>/dev/null";
    auto run = pemu::test::run_shell(script);
    const auto root_end = run.out.find("end of root\n");
    ASSERT_NE(root_end, std::string::npos) << run.out;
    // The marker at position 0 means that root's client received not a single byte.
    EXPECT_EQ(root_end, 0U) << run.out;
    // 12 is the length of "end of root" with its newline, so the rest is the second client's
    // answer.
    EXPECT_TRUE(run.out.substr(root_end + 12).starts_with("{\"id\":1,\"ok\":{")) << run.out;
    // The whole file is compared: the refusal is named once, with the peer's user id, and the
    // served client leaves no line.
    EXPECT_EQ(pemu::test::file_bytes(err), "pemu-engine: refused control connection from uid 0\n");
}

}  // namespace
}  // namespace pemu::engine::control::test
