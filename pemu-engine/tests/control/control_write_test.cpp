// Answer and event lines, the I/O error mapping and the byte counter.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "pemu/engine/control/write.hpp"
#include "pemu/engine/events/event_bus.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/proto/control/control_message.hpp"
#include "pemu/record/record.hpp"

namespace pemu::engine::control {
namespace {

// Checks what the control connection puts on the wire, byte for byte, and how engine failures turn
// into control errors. The writing tests move end a of a socket pair into a ConnectionWriter,
// write one line and read it back from end b, which stays with the pair. The mapping tests need no
// socket: they build an error and compare the code and message that come out. The last test runs
// the byte counter beside the real text writer and expects equal lengths.
struct SocketPair {
    platform::UniqueFd a, b;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
    std::string read_available() {
        char buffer[4096];
        // One receive of at most 4096 bytes, so an expected line has to fit in the buffer. A
        // failed receive becomes an empty string, which then shows up as a mismatch in the
        // caller's comparison.
        auto n = platform::stream_socket::receive(b.get(), buffer);
        return n ? std::string(buffer, *n) : std::string();
    }
};

TEST(ControlWrite, AnswersAreOneCompactLine) {
    struct Case {
        std::uint64_t id;
        std::expected<json::Value, proto::ControlError> outcome;
        std::string line;
    };
    // The object in the second case is built with b before a, but the expected line has a first:
    // the order of the initializer does not reach the wire.
    const Case cases[] = {
        {7, json::Value(nullptr), "{\"id\":7,\"ok\":null}\n"},
        {8, json::Value(json::Object{{"b", 1}, {"a", true}}),
         "{\"id\":8,\"ok\":{\"a\":true,\"b\":1}}\n"},
        {0,
         std::unexpected(proto::ControlError(proto::ControlCode::bad_request,
                                             "could not parse control message: x")),
         "{\"id\":0,\"err\":{\"code\":\"bad_request\",\"message\":\"could not parse control "
         "message: x\"}}\n"},
    };
    for (const auto& c : cases) {
        // A new pair for each case, so bytes left over from one answer cannot be read as part of
        // the next.
        SocketPair pair;
        auto shared = ConnectionWriter(std::move(pair.a));
        ASSERT_TRUE(write_answer(shared, c.id, c.outcome).has_value());
        EXPECT_EQ(pair.read_available(), c.line);
    }
}

TEST(ControlWrite, EventLinesEscapeTheNameAndCopyTheParams) {
    // The params are already JSON text and go in untouched, so the odd spaces in {"x" : [1, 2]}
    // must survive. The name is plain text and is escaped, as the quote and newline in the next
    // case show.
    EXPECT_EQ(event_frame("session.updated", 42, R"({"x" : [1, 2]})"),
              "{\"event\":\"session.updated\",\"seq\":42,\"params\":{\"x\" : [1, 2]}}\n");
    EXPECT_EQ(event_frame("a\"b\nc", 0, "null"),
              "{\"event\":\"a\\\"b\\nc\",\"seq\":0,\"params\":null}\n");

    SocketPair pair;
    ConnectionWriter writer(std::move(pair.a));
    Event event{"events.dropped", std::nullopt, std::make_shared<const std::string>(R"({"dropped":3})"), 0};
    ASSERT_TRUE(write_event_frame(writer, event).has_value());
    EXPECT_EQ(pair.read_available(), "{\"event\":\"events.dropped\",\"seq\":0,\"params\":{\"dropped\":3}}\n");
}

TEST(ControlWrite, AWriteToAVanishedPeerIsAnErrorNotASignal) {
    SocketPair pair;
    ConnectionWriter writer(std::move(pair.a));
    // Closing the reading end first makes the write hit a broken pipe. By default that raises
    // SIGPIPE, which would end the whole test process, so merely reaching the expectation below
    // proves that the signal was held back.
    pair.b.reset();
    auto written = write_answer(writer, 1, json::Value(nullptr));
    EXPECT_FALSE(written.has_value());
}

TEST(ControlWrite, IoErrorsBecomeControlErrors) {
    // Payloads decide before the kind.
    EXPECT_EQ(io_control_error(IoError{platform::Error::make(platform::ErrorKind::not_found, "x"),
                                       RemoteTransportFailed{}}),
              proto::ControlError(proto::ControlCode::remote_transport_failed,
                                  "Remote transport failed; the Agent's last state is preserved."));
    // The SSH payload supplies both halves: its class picks the code and its own text becomes the
    // message. The "x" of the platform error is dropped.
    EXPECT_EQ(
        io_control_error(IoError{platform::Error::make(platform::ErrorKind::other, "x"),
                                 SshFailure{SshFailureClass::auth_failed, "Sign-in failed."}}),
        proto::ControlError(proto::ControlCode::ssh_auth_failed, "Sign-in failed."));
    EXPECT_EQ(io_control_error(IoError{platform::Error::make(platform::ErrorKind::other, "x"),
                                       InputModesUnavailable{"no modes"}}),
              proto::ControlError(proto::ControlCode::input_modes_unavailable, "no modes"));

    auto missing = platform::read_file("/nonexistent/pemu/file");
    ASSERT_FALSE(missing.has_value());
    auto not_found = io_control_error(missing.error());
    EXPECT_EQ(not_found.code, "not_found");
    EXPECT_EQ(not_found.message, missing.error().message);
    EXPECT_NE(not_found.message.find("os error 2"), std::string::npos) << not_found.message;

    // EACCES is 13 on Linux. Unlike a missing file it has no code of its own here and ends up as
    // internal, with the errno still readable in the message.
    auto denied = io_control_error(platform::Error::from_errno(EACCES));
    EXPECT_EQ(denied.code, "internal");
    EXPECT_NE(denied.message.find("os error 13"), std::string::npos);
}

TEST(ControlWrite, SshClassesHaveTheirCodes) {
    // The table is written by hand and nothing walks the enum, so a new class needs its own row.
    // The code does not always repeat the class name: other becomes ssh_failed.
    const std::pair<SshFailureClass, std::string_view> cases[] = {
        {SshFailureClass::unresolved_host, "ssh_unresolved_host"},
        {SshFailureClass::refused, "ssh_refused"},
        {SshFailureClass::unreachable, "ssh_unreachable"},
        {SshFailureClass::timeout, "ssh_timeout"},
        {SshFailureClass::auth_failed, "ssh_auth_failed"},
        {SshFailureClass::host_key, "ssh_host_key"},
        {SshFailureClass::host_key_changed, "ssh_host_key_changed"},
        {SshFailureClass::connection_closed, "ssh_connection_closed"},
        {SshFailureClass::config, "ssh_config"},
        {SshFailureClass::control_master, "ssh_control_master"},
        {SshFailureClass::other, "ssh_failed"},
    };
    for (const auto& [c, code] : cases) EXPECT_EQ(proto::wire_text(remote::class_code(c)), code);
}

TEST(ControlWrite, MigrationErrorsKeepTheirMessage) {
    // The kind changes the code only: unsupported is reported as bad_request, and the text passes
    // through unchanged.
    EXPECT_EQ(migrate_control_error({MigrateError::Kind::internal, "disk"}),
              proto::ControlError(proto::ControlCode::internal, "disk"));
    EXPECT_EQ(migrate_control_error({MigrateError::Kind::unsupported, "only Claude Code"}),
              proto::ControlError(proto::ControlCode::bad_request, "only Claude Code"));
}

TEST(ControlWrite, TheCounterMeasuresCompactText) {
    const json::Value values[] = {
        json::Value(nullptr), json::Value(true), json::Value(false),
        json::Value(json::Object{{"a\"b", 1}, {"c", json::Array{1, "x", nullptr}}}),
        json::Value("line\nfeed"),
    };
    // Lengths of null, true and false counted by hand, for the first three values only; the i < 3
    // guard below keeps the index inside this array.
    const std::uint64_t expected_simple[] = {4, 4, 5};
    for (std::size_t i = 0; i < std::size(values); ++i) {
        encoded_len::Count count;
        count.value(values[i]);
        std::string text;
        json::StringWriter w(text);
        w.value(values[i]);
        // Escapes count at their written size: "line\nfeed" holds 9 characters, but takes 12 bytes
        // with its two quotes and the two-byte \n.
        EXPECT_EQ(count.count(), text.size()) << text;
        if (i < 3) {
            EXPECT_EQ(count.count(), expected_simple[i]);
        }
    }
    proto::ControlError record(proto::ControlCode::not_found, "no session s_1");
    encoded_len::Count count;
    record::write_to(count, record);
    EXPECT_EQ(count.count(), record::write_text(record).size());
}

}  // namespace
}  // namespace pemu::engine::control
