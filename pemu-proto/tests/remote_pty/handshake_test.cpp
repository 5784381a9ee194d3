/*
 * Covers the two records that open a remote session, the hello and its acknowledgement: their
 * validation, their JSON text, the resume data a hello may carry and the way through the codec.
 * Most tests start from a valid fixture, change a little and compare the whole error text, so the
 * wording of the messages is pinned too. A last test ties each capability's readable name to its
 * wire name.
 */
#include "pemu/proto/remote_pty/handshake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "pemu/proto/remote_pty/remote_codec.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {
namespace handshake_test {
namespace {

const std::string boot = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// Valid as it stands, with a token of 16 characters, the shortest accepted; the tests cut it to 15
// to have it refused.
Hello good_hello() {
    Hello h;
    h.protocol = {1, 17};
    h.local_build_id = "build-1";
    h.session_id = "s1";
    h.session_token = SessionToken(std::string(16, 't'));
    h.client_nonce = "n1";
    h.required_capabilities = {RemoteCapability::full_snapshot};
    return h;
}

// The minor version 17 and both capabilities would permit a child identity and a resume answer,
// but neither is set; tests add them. The running pid 42 is the one a child identity has to match.
HelloAck good_ack() {
    HelloAck a;
    a.protocol = {1, 17};
    a.holder_build_id = "holder-1";
    a.session_incarnation = "inc-1";
    a.capabilities = {RemoteCapability::process_identity_v1, RemoteCapability::grid_resume_v1};
    a.process_state.value = RemoteProcessRunning{42};
    return a;
}

// Reads the identity from JSON text. EXPECT is used because ASSERT cannot return from a function
// with a result; after a failed read the caller goes on with an empty identity and the test is
// already marked as failed.
ProcessIdentity child(std::int32_t pid) {
    auto id = record::read_bytes<ProcessIdentity>(
        R"({"pid":)" + std::to_string(pid) + R"(,"birth":{"platform":"linux","bootId":")" + boot +
        R"(","startTicks":5,"clockTicksPerSecond":100}})");
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : ProcessIdentity{};
}

// Turns success and failure into one string, so that a table row needs a single expected value.
std::string fault(const RemoteResult<>& r) { return r ? std::string("ok") : r.error().display(); }

TEST(HelloValidate, FirstFaultWins) {
    struct Case {
        // A plain function pointer, so the rows can use only lambdas that capture nothing.
        void (*change)(Hello&);
        std::string error;
    };
    // The second row breaks the build id and the token, and just the build id is reported.
    // Messages about ids quote the refused value, while the one about the token leaves it out. An
    // expected incarnation may be absent, but an empty one is refused.
    const Case cases[] = {
        {[](Hello&) {}, "ok"},
        {[](Hello& h) {
             h.local_build_id = "bad id";
             h.session_token = SessionToken("short");
         },
         R"(invalid local build id "bad id")"},
        {[](Hello& h) { h.session_token = SessionToken(std::string(15, 't')); },
         "invalid session token"},
        {[](Hello& h) { h.session_id = "a b"; }, R"(invalid session id "a b")"},
        {[](Hello& h) { h.expected_incarnation = ""; }, R"(invalid expected incarnation "")"},
        {[](Hello& h) { h.expected_incarnation = std::nullopt; }, "ok"},
        {[](Hello& h) { h.client_nonce = std::string(129, 'n'); },
         "invalid client nonce \"" + std::string(129, 'n') + "\""},
        {[](Hello& h) {
             // Two rows are described but only one digest is given. Each row needs its own, so two
             // digests pass in the next row.
             h.grid_resume = GridResume::make(1, 2, 3, 80, 2, {}, std::vector<std::uint64_t>{1});
         },
         "invalid remote control payload for type 32: grid resume digests do not match its rows"},
        {[](Hello& h) {
             h.grid_resume = GridResume::make(1, 2, 3, 80, 2, {}, std::vector<std::uint64_t>{1, 2});
         },
         "ok"},
        {[](Hello& h) {
             // The digests fit the two rows, but the width is 0. The general check of terminal
             // dimensions catches that, so the message is worded for a launch request.
             h.grid_resume = GridResume::make(1, 2, 3, 0, 2, {}, std::vector<std::uint64_t>{1, 2});
         },
         "invalid launch request: terminal dimensions must be non-zero, at most 4096x4096, and "
         "at most 1000000 cells"},
    };
    for (const auto& c : cases) {
        Hello h = good_hello();
        c.change(h);
        EXPECT_EQ(fault(h.validate()), c.error);
    }
}

TEST(HelloAckValidate, ChildIdentityAndGridResumeNeedTheirVersion) {
    struct Case {
        std::uint16_t minor;
        bool identity_cap, resume_cap, exited, with_child, with_resume;
        std::int32_t child_pid;
        std::string error;
    };
    const std::string child_fault =
        "invalid remote control payload for type 33: child birth identity is inconsistent with "
        "Holder capabilities or PID";
    const std::string resume_fault =
        "invalid remote control payload for type 33: grid resume answer without grid-resume-v1";
    // A child identity needs minor version 10 or later and its capability, and its pid must equal
    // that of a running process. A resume answer needs minor version 17 and its own capability.
    // Both are optional even when allowed: the last row has the identity capability but no child
    // and passes.
    const Case cases[] = {
        {9, true, true, false, true, false, 42, child_fault},
        {10, true, true, true, true, false, 7, "ok"},
        {10, true, true, false, true, false, 7, child_fault},
        {10, false, true, false, true, false, 42, child_fault},
        {10, true, true, false, true, false, 42, "ok"},
        {16, true, true, false, false, true, 42, resume_fault},
        {17, true, false, false, false, true, 42, resume_fault},
        {17, true, true, false, false, true, 42, "ok"},
    };
    for (const auto& c : cases) {
        HelloAck a = good_ack();
        a.protocol.minor = c.minor;
        // The fixture's capabilities are dropped so that the row's two flags alone decide which
        // are present.
        a.capabilities.clear();
        if (c.identity_cap) a.capabilities.push_back(RemoteCapability::process_identity_v1);
        if (c.resume_cap) a.capabilities.push_back(RemoteCapability::grid_resume_v1);
        // Once the process has exited, the child's pid is no longer compared, which is why pid 7
        // passes in the second row and fails in the third.
        if (c.exited) a.process_state.value = RemoteProcessExited{0, std::nullopt};
        if (c.with_child) a.child_identity = child(c.child_pid);
        if (c.with_resume) a.grid_resume = GridResumeOutcome{GridResumeAccepted{5}};
        EXPECT_EQ(fault(a.validate()), c.error) << c.minor;
    }
    HelloAck bad = good_ack();
    bad.holder_build_id = "";
    bad.session_incarnation = "";
    // Both ids are empty, and the build id is reported first.
    EXPECT_EQ(fault(bad.validate()), R"(invalid holder build id "")");
}

TEST(HandshakeJson, WrittenForms) {
    // Absent values are written in two ways: the expected incarnation and the two acknowledged
    // positions appear as null, while an unset grid resume or child identity is left out
    // altogether.
    EXPECT_EQ(record::write_text(good_hello()),
              R"({"protocol":{"major":1,"minor":17},"localBuildId":"build-1","sessionId":"s1",)"
              R"("sessionToken":"tttttttttttttttt","expectedIncarnation":null,)"
              R"("requestedRole":"controller","clientNonce":"n1",)"
              R"("requiredCapabilities":["full-snapshot"],"lastAcknowledgedOutputOffset":null,)"
              R"("lastAcknowledgedGridSequence":null})");
    EXPECT_EQ(record::write_text(good_ack()),
              R"({"protocol":{"major":1,"minor":17},"holderBuildId":"holder-1",)"
              R"("sessionIncarnation":"inc-1",)"
              R"("capabilities":["process-identity-v1","grid-resume-v1"],"controllerEpoch":0,)"
              R"("processState":{"state":"running","pid":42},"outputOffset":0,)"
              R"("snapshotSequence":0})");
    EXPECT_EQ(record::write_text(GridResumeOutcome{GridResumeDeclined{GridResumeDecline::geometry_changed}}),
              R"({"outcome":"declined","reason":"geometry-changed"})");
}

TEST(HandshakeJson, EnumerationsReadUnknownNamesAsUnknown) {
    // A capability may also come as an object with its name as the key and null as the value. An
    // unfamiliar name does not fail the list, but it is lost: "time-travel" is written back as
    // "unknown".
    auto caps = record::read_bytes<std::vector<RemoteCapability>>(
        std::string(R"(["signal","time-travel",{"migration":null}])"));
    ASSERT_TRUE(caps);
    EXPECT_EQ(*caps, (std::vector<RemoteCapability>{RemoteCapability::signal,
                                                    RemoteCapability::unknown,
                                                    RemoteCapability::migration}));
    EXPECT_EQ(record::write_text(*caps), R"(["signal","unknown","migration"])");
    // Roles have no such fallback, so an unfamiliar one fails the read.
    EXPECT_FALSE(record::read_bytes<RemoteRole>(std::string(R"("observer")")));
    // The reason stands before the outcome that decides how it is read, so the order of the keys
    // must not matter.
    auto decline = record::read_bytes<GridResumeOutcome>(
        std::string(R"({"reason":"cosmic-rays","outcome":"declined"})"));
    ASSERT_TRUE(decline);
    EXPECT_EQ(std::get<GridResumeDeclined>(decline->value).reason, GridResumeDecline::unknown);
    EXPECT_FALSE(record::read_bytes<GridResumeOutcome>(std::string(R"({"baseSequence":1})")));
}

TEST(GridResumeRecord, KeyAndDigestsAsText) {
    GridDigestKey key{};
    // 17 is 0x11, so byte i prints as its hex digit doubled: 1 gives 11 and 15 gives ff. A byte
    // out of place would show at once.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 17);
    const std::uint64_t digests[] = {0x0123456789abcdefULL, 1};
    const GridResume r = GridResume::make(1, 2, 3, 80, 2, key, digests);
    EXPECT_EQ(r.digest_key, "00112233445566778899aabbccddeeff");
    // Each digest takes 16 hex digits, highest first and padded with zeros, and they follow one
    // another without a separator.
    EXPECT_EQ(r.row_digests, "0123456789abcdef0000000000000001");
    EXPECT_EQ(r.key(), key);
    GridResume upper = r;
    // The last of the 32 digits. F is a hex digit, but only lower case is accepted, so key()
    // yields nothing and validation calls the key malformed.
    upper.digest_key[31] = 'F';
    EXPECT_FALSE(upper.key());
    EXPECT_EQ(fault(upper.validate()),
              "invalid remote control payload for type 32: grid resume key is malformed");
    // With 10 columns the size stays within the terminal limits, and the missing digests would be
    // a fault as well; the row count is what must be reported.
    GridResume tall = GridResume::make(1, 2, 3, 10, 1025, key, {});
    EXPECT_EQ(fault(tall.validate()),
              "invalid remote control payload for type 32: grid resume describes too many rows");
}

TEST(HandshakeCodec, ChecksRunOnBothSides) {
    Hello h = good_hello();
    auto bytes = RemoteCodec::encode(h);
    ASSERT_TRUE(bytes);
    RemoteCodec codec;
    auto back = codec.feed(*bytes);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ(std::get<Hello>((*back)[0]), h);

    h.session_token = SessionToken(std::string(15, 't'));
    // Starts with one byte to show that a refused message leaves the caller's buffer as it was.
    std::vector<std::uint8_t> out = {1};
    auto refused = RemoteCodec::encode_into(h, out);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "invalid session token");
    EXPECT_EQ(out, std::vector<std::uint8_t>{1});
}

// The daemon shows "required capability {} is unavailable" unchanged, so
// every capability needs a readable variant name, never its wire name.
TEST(RemoteCapabilityNames, VariantNamesFollowTheWireNames) {
    const std::pair<RemoteCapability, std::string_view> cases[] = {
        {RemoteCapability::full_snapshot, "FullSnapshot"},
        {RemoteCapability::terminal_input_modes_v1, "InputModes"},
        {RemoteCapability::process_facts_v1, "ProcessFacts"},
        {RemoteCapability::kitty_keyboard_v1, "KittyKeyboard"},
        {RemoteCapability::scrollback, "Scrollback"},
        {RemoteCapability::session_management, "SessionManagement"},
        {RemoteCapability::list_dir_v1, "ListDir"},
        {RemoteCapability::mcp_stdio, "McpStdio"},
        {RemoteCapability::migration, "Migration"},
        {RemoteCapability::unknown, "Unknown"},
    };
    for (const auto& [cap, name] : cases) {
        EXPECT_EQ(capability_variant_name(cap), name) << record::write_text(cap);
    }
    // Every other name is the wire name in CamelCase without "-v1".
    for (std::size_t i = 0; i <= static_cast<std::size_t>(RemoteCapability::unknown); ++i) {
        // Relies on the enumerators running from 0 without gaps and on unknown being the last. A
        // capability placed after unknown would not be checked here.
        const auto cap = static_cast<RemoteCapability>(i);
        if (cap == RemoteCapability::terminal_input_modes_v1) continue;
        std::string wire = record::write_text(cap);
        // write_text gives a JSON string, so the quotes at both ends are cut off. For example,
        // "kitty-keyboard-v1" then loses its suffix and becomes KittyKeyboard.
        wire = wire.substr(1, wire.size() - 2);
        if (wire.ends_with("-v1")) wire.resize(wire.size() - 3);
        std::string camel;
        bool upper = true;
        for (char ch : wire) {
            if (ch == '-') {
                upper = true;
                continue;
            }
            // The shift to upper case holds only for the letters a to z, so each word of a wire
            // name has to begin with one.
            camel += upper ? static_cast<char>(ch - 'a' + 'A') : ch;
            upper = false;
        }
        EXPECT_EQ(capability_variant_name(cap), camel) << wire;
    }
}

}  // namespace
}  // namespace handshake_test
}  // namespace pemu::proto
