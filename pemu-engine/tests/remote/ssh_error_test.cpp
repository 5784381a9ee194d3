/*
 * Checks how the text ssh leaves on stderr becomes a failure class, a detail line and the
 * sentences shown to the user. A table of samples goes through classify, which picks the class,
 * and through SshFailure::make, which is handed a class and picks the detail from the same text.
 * The two choices are separate: the class comes from the last line that matches a rule, the detail
 * from the last line that is neither blank nor known noise. The later tests fix the length limit
 * of the detail, the exact wording, and the name and error kind that go with a class.
 */
#include <gtest/gtest.h>

#include <string>

#include "pemu/engine/remote/executor.hpp"
#include "pemu/engine/remote/ssh_error.hpp"

namespace pemu::engine::remote {
namespace ssh_error_test {
namespace {

using C = SshFailureClass;

// One stderr sample and the results expected of it. A detail of nullopt means that no line was
// worth showing, which is not the same as an empty string.
struct ClassCase {
    const char* name;
    std::string stderr_text;
    C expected;
    std::optional<std::string> detail;
};

// "Connection refused" followed by "Permission denied (publickey)." gives auth_failed, as the
// later line decides. Followed by "something else" it gives refused, because a line that matches
// nothing is passed over. The two host key rows end in the same line, so there the warning further
// up has to tell a changed key from an unknown one.
TEST(SshFailureClassify, TellingLinesDecideFromTheEnd) {
    // Noise such as "Warning: Permanently added" counts for neither class nor detail; a text of
    // nothing else gives other and nullopt. Where one line matches two rules, as in "rule order",
    // the order of the rules decides. Case is ignored for matching but kept in the detail, and a
    // carriage return at the end of the line is dropped from it.
    const std::vector<ClassCase> cases{
        {"nodename", "ssh: Could not resolve: nodename nor servname provided\n", C::unresolved_host,
         "ssh: Could not resolve: nodename nor servname provided"},
        {"changed key named earlier",
         "@@@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @@@\nOffending key in x\nHost key verification failed.\n",
         C::host_key_changed, "Host key verification failed."},
        {"plain host key", "No ED25519 host key is known for [h]:22\nHost key verification failed.\n", C::host_key,
         "Host key verification failed."},
        {"benign last line skipped", "Connection closed by 10.0.0.1 port 22\r\nWarning: Permanently added 'h' (ED25519)\n",
         C::connection_closed, "Connection closed by 10.0.0.1 port 22"},
        {"only benign and blank", "Warning: Permanently added 'h'\n\n   \nmux: disabling multiplexing\n", C::other,
         std::nullopt},
        {"mux client", "mux_client_request_session: read from master failed: Broken pipe\n", C::control_master,
         "mux_client_request_session: read from master failed: Broken pipe"},
        {"new master not reached", "Failed to connect to new control master\n", C::control_master,
         "Failed to connect to new control master"},
        {"control socket connect is noise", "Control socket connect(/tmp/x): No such file or directory\n", C::other,
         std::nullopt},
        {"rule order", "Permission denied (publickey); connection refused\n", C::auth_failed,
         "Permission denied (publickey); connection refused"},
        {"upper case", "SSH: CONNECT TO HOST H PORT 1: CONNECTION REFUSED\n", C::refused,
         "SSH: CONNECT TO HOST H PORT 1: CONNECTION REFUSED"},
        {"two phrases needed", "Host key for h has changed and you have requested strict checking.\n",
         C::host_key_changed, "Host key for h has changed and you have requested strict checking."},
        {"one phrase of two is not enough", "keyword without the rest\n", C::other, "keyword without the rest"},
        {"keyword with extra arguments", "line 3: keyword Port extra arguments at end of line\n", C::config,
         "line 3: keyword Port extra arguments at end of line"},
        {"timeout", "ssh: connect to host h port 22: Connection timed out\n", C::timeout,
         "ssh: connect to host h port 22: Connection timed out"},
        {"unreachable", "ssh: connect to host h port 22: No route to host\n", C::unreachable,
         "ssh: connect to host h port 22: No route to host"},
        {"kex", "kex_exchange_identification: read: Connection reset by peer\n", C::connection_closed,
         "kex_exchange_identification: read: Connection reset by peer"},
        {"no final newline", "Bad owner or permissions on /x/config", C::config, "Bad owner or permissions on /x/config"},
        {"last telling line wins", "Connection refused\nPermission denied (publickey).\n", C::auth_failed,
         "Permission denied (publickey)."},
        {"untelling last line is still the detail", "Connection refused\nsomething else\n", C::refused,
         "something else"},
        {"empty", "", C::other, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classify(c.stderr_text), c.expected);
        // The class comes from the row and not from classify, so a wrong class does not also upset
        // the check on the detail.
        const auto failure = SshFailure::make(c.expected, "remote platform probe", c.stderr_text);
        EXPECT_EQ(failure.detail, c.detail);
    }
}

// The bytes 0xff and 0xfe cannot occur in UTF-8. They share a line with the telling phrase, so a
// decoder that dropped the line or gave up on the text would fail here.
TEST(SshFailureClassify, UndecodableBytesAreReplacedNotFatal) {
    // The blank after \xfe ends the hex escape; a letter from a to f placed right behind it would
    // become part of the number.
    EXPECT_EQ(classify("bad \xff\xfe bytes; connection refused\n"), C::refused);
}

// The limit counts characters and not bytes: 1000 one-byte letters shrink to 300 bytes, 400
// two-byte letters to 300 letters, which are 600 bytes.
TEST(SshFailureDetail, CutAtThreeHundredCharactersNeverInsideOne) {
    const std::string ascii(1000, 'x');
    auto failure = SshFailure::make(C::other, "p", ascii + "\n");
    ASSERT_TRUE(failure.detail);
    EXPECT_EQ(failure.detail->size(), 300u);

    std::string wide;
    for (int i = 0; i < 400; ++i) wide += "\xC3\xA9";  // é, two bytes each
    failure = SshFailure::make(C::other, "p", wide);
    ASSERT_TRUE(failure.detail);
    EXPECT_EQ(failure.detail->size(), 600u);
    // Bytes 598 and 599 hold the 300th letter whole; a cut inside it would leave a lone lead byte.
    EXPECT_EQ(failure.detail->substr(598), "\xC3\xA9");
}

TEST(SshFailureText, UserMessageAndDisplay) {
    const auto failure =
        SshFailure::make(C::refused, "remote platform probe", "ssh: connect to host h port 1: Connection refused\n");
    // The doubled "ssh: ssh:" is right: the first comes from the message's own bracket, the second
    // belongs to the quoted line.
    EXPECT_EQ(failure.user_message(),
              "The host refused the SSH connection. Check that sshd is running there and that the port is right "
              "(Port in ~/.ssh/config). (ssh: ssh: connect to host h port 1: Connection refused)");
    EXPECT_EQ(failure.display(), "remote platform probe failed: " + failure.user_message());
    EXPECT_EQ(failure.debug(),
              "SshFailure { class: Refused, phase: \"remote platform probe\", detail: Some(\"ssh: connect to host h "
              "port 1: Connection refused\") }");
    // A text of noise alone leaves no detail, so the message is the bare class sentence without a
    // bracket.
    const auto bare = SshFailure::make(C::other, "x", "Warning: Permanently added 'h'\n");
    EXPECT_EQ(bare.user_message(), class_user_text(C::other));
    // This daemon runs on Linux: the sentence speaks of this computer.
    EXPECT_EQ(class_user_text(C::unreachable),
              "The host is not reachable from this computer. Check the network, VPN or Tailscale connection, and "
              "that the host is awake.");
}

// Several classes share a kind: auth_failed, host_key and host_key_changed all map to
// permission_denied, so the class cannot be recovered from the kind. The table is written by hand;
// a new class is covered here once it has a row.
TEST(SshFailureText, NamesAndKindsFollowTheClass) {
    const std::vector<std::tuple<C, std::string, platform::ErrorKind>> rows{
        {C::unresolved_host, "ssh_unresolved_host", platform::ErrorKind::other},
        {C::refused, "ssh_refused", platform::ErrorKind::connection_refused},
        {C::unreachable, "ssh_unreachable", platform::ErrorKind::other},
        {C::timeout, "ssh_timeout", platform::ErrorKind::timed_out},
        {C::auth_failed, "ssh_auth_failed", platform::ErrorKind::permission_denied},
        {C::host_key, "ssh_host_key", platform::ErrorKind::permission_denied},
        {C::host_key_changed, "ssh_host_key_changed", platform::ErrorKind::permission_denied},
        {C::connection_closed, "ssh_connection_closed", platform::ErrorKind::connection_aborted},
        {C::config, "ssh_config", platform::ErrorKind::other},
        {C::control_master, "ssh_control_master", platform::ErrorKind::other},
        {C::other, "ssh_failed", platform::ErrorKind::other},
    };
    for (const auto& [c, name, kind] : rows) {
        EXPECT_EQ(class_name(c), name);
        EXPECT_EQ(class_error_kind(c), kind);
    }
}

}  // namespace
}  // namespace ssh_error_test
}  // namespace pemu::engine::remote
