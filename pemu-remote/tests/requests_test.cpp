// How request bytes become records: required, defaulted and optional
// members, the array form, the list-dir selector read from the buffered
// remainder, nesting bounds, and the Holder start record's form.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "pemu/proto/remote_pty/host_requests.hpp"
#include "pemu/remote/attach_frame.hpp"
#include "pemu/remote/dispatch.hpp"
#include "pemu/remote/json_io.hpp"

namespace pemu::remote {
namespace {

using proto::DirectoryListMode;
using proto::DirectoryListRequest;
using proto::ExecutableDiscoveryRequest;
using proto::LaunchRequest;
using proto::ListDirRequest;

const std::string launch_members =
    R"("sessionId":"s1","sessionToken":"0123456789abcdef","argv":["sh","-l"],"cwd":"/home/u",)"
    R"("environment":[{"name":"A","value":"1"}],"cols":80,"rows":24,"persistence":"non-persistent")";
const std::string launch_values =
    R"("s1","0123456789abcdef",["sh","-l"],"/home/u",[{"name":"A","value":"1"}],80,24,"non-persistent")";

template <class T>
std::string error_of(std::string_view text) {
    auto decoded = decode_request<T>(text);
    if (decoded) return "decoded";
    EXPECT_EQ(decoded.error().kind, ErrorKind::invalid_data);
    return decoded.error().message;
}

TEST(LaunchRequestDecoding, TheSwitchDefaultsToFalseButRefusesNull) {
    auto plain = decode_request<LaunchRequest>("{" + launch_members + "}");
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_FALSE(plain->keyboard_enhancements);
    EXPECT_EQ(plain->argv, (std::vector<std::string>{"sh", "-l"}));
    auto on = decode_request<LaunchRequest>("{" + launch_members +
                                            R"(,"keyboardEnhancements":true,"x":{"y":[1]}})");
    ASSERT_TRUE(on);
    EXPECT_TRUE(on->keyboard_enhancements);
    EXPECT_EQ(error_of<LaunchRequest>("{" + launch_members + R"(,"keyboardEnhancements":null})"),
              "invalid type: null, expected a boolean at line 1 column 206");
}

TEST(LaunchRequestDecoding, TheArrayFormMayLeaveOnlyTheTrailingSwitchOff) {
    auto nine = decode_request<LaunchRequest>("[" + launch_values + ",true]");
    ASSERT_TRUE(nine) << nine.error().message;
    EXPECT_TRUE(nine->keyboard_enhancements);
    auto eight = decode_request<LaunchRequest>("[" + launch_values + "]");
    ASSERT_TRUE(eight) << eight.error().message;
    EXPECT_FALSE(eight->keyboard_enhancements);
    EXPECT_EQ(*eight, decode_request<LaunchRequest>("{" + launch_members + "}").value());
    const std::string seven = R"(["s1","0123456789abcdef",["sh"],"/",[],80,24])";
    EXPECT_EQ(
        error_of<LaunchRequest>(seven),
        "invalid length 7, expected struct LaunchRequest with 9 elements at line 1 column 45");
    EXPECT_NE(error_of<LaunchRequest>("[" + launch_values + ",true,1]").find("trailing characters"),
              std::string::npos);
}

TEST(LaunchRequestDecoding, MembersAreTypedAndCheckedForWidth) {
    struct Case {
        std::string cols;
        std::string error;
    };
    const std::vector<Case> cases{
        {"65535", "decoded"},
        {"65536", "invalid value: integer `65536`, expected u16"},
        {"-1", "invalid value: integer `-1`, expected u16"},
        {"80.0", "invalid type: floating point `80.0`, expected u16"},
        {"\"80\"", "invalid type: string \"80\", expected u16"},
    };
    for (const auto& c : cases) {
        std::string text = "{" + launch_members + "}";
        text.replace(text.find("\"cols\":80"), 9, "\"cols\":" + c.cols);
        const std::string error = error_of<LaunchRequest>(text);
        EXPECT_TRUE(error.starts_with(c.error)) << c.cols << ": " << error;
    }
    EXPECT_EQ(error_of<LaunchRequest>("{" + launch_members + R"(,"cols":1})"),
              "duplicate field `cols` at line 1 column 185");
    EXPECT_TRUE(error_of<LaunchRequest>(R"({"sessionId":"s"})")
                    .starts_with("missing field `sessionToken`"));
    std::string shouting = "{" + launch_members + "}";
    shouting.replace(shouting.find("non-persistent"), 14, "Non-Persistent");
    EXPECT_TRUE(error_of<LaunchRequest>(shouting).starts_with(
        "unknown variant `Non-Persistent`, expected one of `native-detach`, `user-supervisor`, "
        "`non-persistent`"));
}

TEST(ListDirRequestDecoding, TheSelectorComesFromTheMembersTheRequestLeavesOver) {
    auto minimal = decode_request<ListDirRequest>(
        R"({"sessionId":"s1","other":{"deep":[1,{"x":[]}]},"sessionToken":"0123456789abcdef"})");
    ASSERT_TRUE(minimal) << minimal.error().message;
    EXPECT_EQ(minimal->selector.session_id, "s1");
    EXPECT_EQ(minimal->selector.session_token.value(), "0123456789abcdef");
    EXPECT_FALSE(minimal->selector.expected_incarnation);
    EXPECT_EQ(minimal->path, "");
    EXPECT_FALSE(minimal->include_files);
    EXPECT_EQ(minimal->prefix, "");
    EXPECT_EQ(minimal->limit, 2000u);
    EXPECT_EQ(minimal->timeout_ms, 1000u);

    auto full = decode_request<ListDirRequest>(
        R"({"path":"src","includeFiles":true,"prefix":"a","limit":0,"timeoutMs":4294967295,)"
        R"("sessionId":"s1","sessionToken":"0123456789abcdef","expectedIncarnation":"inc"})");
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->selector.expected_incarnation, "inc");
    EXPECT_EQ(full->limit, 0u);  // bounds belong to the command's own check

    EXPECT_TRUE(error_of<ListDirRequest>(R"(["s1","0123456789abcdef",null])")
                    .starts_with("invalid type: sequence"));
    EXPECT_TRUE(error_of<ListDirRequest>(R"({"sessionToken":"0123456789abcdef"})")
                    .starts_with("missing field `sessionId`"));
    EXPECT_TRUE(error_of<ListDirRequest>(
                    R"({"sessionId":"a","sessionId":"b","sessionToken":"0123456789abcdef"})")
                    .starts_with("duplicate field `sessionId`"));
    EXPECT_TRUE(error_of<ListDirRequest>(R"({"sessionId":1,"sessionToken":"0123456789abcdef"})")
                    .starts_with("invalid type: integer `1`, expected a string"));
    EXPECT_TRUE(error_of<ListDirRequest>(
                    R"({"sessionId":"s","sessionToken":"0123456789abcdef","path":"a","path":"b"})")
                    .starts_with("duplicate field `path`"));
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(RequestNesting, BufferedMembersCountTowardTheDepthLimitSkippedOnesDoNot) {
    const std::string selector = R"("sessionId":"s","sessionToken":"0123456789abcdef")";
    // The request object is level one: 126 more levels pass, 127 do not.
    EXPECT_EQ(error_of<ListDirRequest>("{" + selector + R"(,"x":)" + nested(126) + "}"), "decoded");
    EXPECT_TRUE(error_of<ListDirRequest>("{" + selector + R"(,"x":)" + nested(127) + "}")
                    .starts_with("recursion limit exceeded"));
    // A skipped value of another request is not bounded that way.
    EXPECT_EQ(error_of<DirectoryListRequest>(R"({"path":"/","x":)" + nested(500) + "}"), "decoded");
}

TEST(OtherRequestDecoding, DefaultsAndSpellingsFollowEachRecord) {
    auto directories = decode_request<DirectoryListRequest>(R"({"path":"~"})");
    ASSERT_TRUE(directories);
    EXPECT_EQ(directories->mode, DirectoryListMode::directories);
    EXPECT_EQ(
        decode_request<DirectoryListRequest>(R"({"path":"~","mode":{"executables":null}})")->mode,
        DirectoryListMode::executables);
    EXPECT_TRUE(
        error_of<DirectoryListRequest>(R"({"path":"~","mode":"Directories"})")
            .starts_with("unknown variant `Directories`, expected `directories` or `executables`"));

    auto executables =
        decode_request<ExecutableDiscoveryRequest>(R"({"queries":[],"timeout_millis":0})");
    ASSERT_TRUE(executables);
    EXPECT_EQ(executables->timeout_millis, 0u);
    auto defaulted = decode_request<ExecutableDiscoveryRequest>(
        R"({"queries":[{"id":"claude","binary":"claude","configuredPath":null}],"cwd":null})");
    ASSERT_TRUE(defaulted) << defaulted.error().message;
    EXPECT_EQ(defaulted->timeout_millis, 10000u);
    EXPECT_FALSE(defaulted->queries[0].configured_path);
    EXPECT_TRUE(error_of<ExecutableDiscoveryRequest>(R"({"queries":[],"timeoutMillis":5})")
                    .starts_with("decoded"));

    EXPECT_TRUE(error_of<proto::EnvironmentCaptureRequest>(R"({"cwd":"/"})")
                    .starts_with("missing field `timeoutMillis`"));
    EXPECT_EQ(decode_request<proto::EnvironmentCaptureRequest>(R"([null,5])")->timeout_millis, 5u);
    EXPECT_TRUE(decode_request<proto::TranscriptUsageRequest>("{}")->profiles.empty());
    EXPECT_TRUE(error_of<WitnessStart>("[]").starts_with(
        "invalid length 0, expected struct WitnessStart with 1 element"));
    EXPECT_TRUE(
        error_of<proto::PersistenceProbeRequest>(R"({"nonce":"n","action":"Check"})")
            .starts_with(
                "unknown variant `Check`, expected one of `begin-native`, `begin-supervisor`, "
                "`check`, `cleanup`"));
}

TEST(ListDirRequestWriting, TheSelectorIsWrittenFlatWithAnAbsentIncarnationAsNull) {
    ListDirRequest request;
    request.selector.session_id = "s1";
    request.selector.session_token = proto::SessionToken("0123456789abcdef");
    EXPECT_EQ(record::write_text(request),
              R"({"sessionId":"s1","sessionToken":"0123456789abcdef","expectedIncarnation":null,)"
              R"("path":"","includeFiles":false,"limit":2000,"timeoutMs":1000})");
    request.prefix = "sr";
    EXPECT_EQ(decode_request<ListDirRequest>(record::write_text(request)).value(), request);
}

TEST(HolderStartRecord, TheSwitchIsWrittenOnlyWhenOnAndTextIsEscapedOnce) {
    auto request = decode_request<LaunchRequest>("{" + launch_members + "}").value();
    request.argv = {"say", "quote\" back\\ tab\t bell\x07 caf\xc3\xa9"};
    const std::string encoded = encode_holder_start(request, "inc1").value();
    EXPECT_EQ(encoded,
              R"({"request":{"sessionId":"s1","sessionToken":"0123456789abcdef","argv":["say",)"
              R"("quote\" back\\ tab\t bell\u0007 caf)"
              "\xc3\xa9"
              R"("],"cwd":"/home/u","environment":[{"name":"A","value":"1"}],"cols":80,"rows":24,)"
              R"("persistence":"non-persistent"},"incarnation":"inc1"})");
    request.keyboard_enhancements = true;
    const std::string with_switch = encode_holder_start(request, "inc1").value();
    EXPECT_NE(with_switch.find(R"("persistence":"non-persistent","keyboardEnhancements":true},)"),
              std::string::npos);
    auto back = decode_request<HolderStart>(with_switch);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->request, request);
    EXPECT_EQ(back->incarnation, "inc1");
}

TEST(ResultWriting, ListAndGcReportAreCompactLines) {
    std::string out;
    write_session_list(out, {});
    EXPECT_EQ(out, "[]\n");
    out.clear();
    write_json_line(out, GcReport{1, 2, 3, 4});
    EXPECT_EQ(
        out,
        R"({"removedSessions":1,"retainedSessions":2,"removedHelperBuilds":3,"retainedHelperBuilds":4})"
        "\n");
    EXPECT_EQ(failure_line({proto::RemoteManagementFailure::Kind::StopPending}),
              "{\"error\":\"stop_pending\"}\n");
}

// The first attach frame, fed through a real pipe.
Result<std::string> first_frame_of(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::write(fds[1], bytes.data() + at, bytes.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
    });
    auto frame = read_first_attach_frame(fds[0]);
    ::close(fds[0]);
    writer.join();
    return frame;
}

std::string header(unsigned char type, std::uint32_t length) {
    return std::string{static_cast<char>(type), static_cast<char>(length >> 24),
                       static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                       static_cast<char>(length)};
}

TEST(FirstAttachFrame, ReadsExactlyOneFrameWithinTheLimit) {
    EXPECT_EQ(first_frame_of(header(8, 0) + "next").value(), header(8, 0));
    EXPECT_EQ(first_frame_of(header(8, 3) + "abcdef").value(), header(8, 3) + "abc");
    const std::string big(16777216, 'p');
    auto at_limit = first_frame_of(header(8, 16777216) + big);
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->size(), 5u + 16777216u);
    auto over = first_frame_of(header(8, 16777217));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "first attach frame exceeds the protocol limit");
    EXPECT_EQ(over.error().kind, ErrorKind::invalid_data);
    EXPECT_EQ(first_frame_of(header(8, 4) + "ab").error().kind, ErrorKind::unexpected_eof);
    EXPECT_EQ(first_frame_of("\x08\x00").error().kind, ErrorKind::unexpected_eof);
}

}  // namespace
}  // namespace pemu::remote

namespace pemu::remote {
namespace {

TEST(FailureReport, ANamedFailurePrintsItsObjectLineBeforeTheErrorLine) {
    // Both streams into one pipe show the order the lines are written in.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const CommandError pending(
        proto::RemoteManagementFailure{proto::RemoteManagementFailure::Kind::StopPending}
            .into_io_error());
    EXPECT_EQ(report_failure(pending, fds[1], fds[1]), 1);
    const CommandError plain(
        Error::make(ErrorKind::invalid_data, "JSON request exceeds its size limit"));
    EXPECT_EQ(report_failure(plain, fds[1], fds[1]), 1);
    ::close(fds[1]);
    char buffer[512];
    std::string written;
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        written.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    EXPECT_EQ(written,
              "{\"error\":\"stop_pending\"}\n"
              "pemu-remote: remote stop has not completed; no Agent exit is asserted\n"
              "pemu-remote: JSON request exceeds its size limit\n");
}

}  // namespace
}  // namespace pemu::remote
