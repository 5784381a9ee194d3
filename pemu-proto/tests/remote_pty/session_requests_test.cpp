#include "pemu/proto/remote_pty/session_requests.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pemu/record/record.hpp"

namespace pemu::proto {
namespace {

const std::string token16(16, 't');

SessionSelector selector(std::string id, std::string token,
                         std::optional<std::string> incarnation = std::nullopt) {
    return {std::move(id), SessionToken(token), std::move(incarnation)};
}

LaunchRequest good_launch() {
    LaunchRequest r;
    r.session_id = "s1";
    r.session_token = SessionToken(token16);
    r.argv = {"/bin/sh", ""};
    r.cwd = "/";
    r.environment = {{"TERM", "xterm"}};
    r.cols = 80;
    r.rows = 24;
    r.persistence = PersistenceCapability::user_supervisor;
    return r;
}

std::string display_of(const RemoteResult<>& r) { return r ? "ok" : r.error().display(); }

// ---- selector validation --------------------------------------------------------

TEST(SessionSelector, ValidationCases) {
    const std::string secret = std::string("0123456789") + '\0' + "abcdefghi";
    struct Case {
        SessionSelector sel;
        bool ok;
        std::string text_part;
    } cases[] = {
        {selector(std::string(128, 'a'), token16), true, ""},
        {selector(std::string(129, 'a'), token16), false, "session id"},
        {selector("", token16), false, "session id"},
        {selector("aZ09._-", token16), true, ""},
        {selector("a b", token16), false, "\"a b\""},
        {selector("a/b", token16), false, "\"a/b\""},
        {selector("caf\xc3\xa9", token16), false, "session id"},
        {selector("s", std::string(512, 'x')), true, ""},
        {selector("s", std::string(15, 'x')), false, "invalid session token"},
        {selector("s", std::string(513, 'x')), false, "invalid session token"},
        {selector("s", secret), false, "invalid session token"},
        {selector("s", token16, "inc-1"), true, ""},
        {selector("s", token16, ""), false, "expected incarnation"},
        // The id is checked before the token, the token before the incarnation.
        {selector("", "short", ""), false, "session id"},
        {selector("s", "short", ""), false, "invalid session token"},
    };
    for (const auto& c : cases) {
        auto r = c.sel.validate();
        EXPECT_EQ(r.has_value(), c.ok) << c.sel.session_id;
        if (!c.ok && r) continue;
        if (!c.ok) {
            EXPECT_NE(r.error().display().find(c.text_part), std::string::npos)
                << r.error().display();
            EXPECT_EQ(r.error().display().find("0123456789"), std::string::npos);
            EXPECT_EQ(r.error().debug().find("0123456789"), std::string::npos);
        }
    }
}

TEST(SessionSelector, WritesAbsentIncarnationAsNullAndReadsBack) {
    auto sel = selector("s1", token16);
    EXPECT_EQ(record::write_text(sel),
              R"({"sessionId":"s1","sessionToken":"tttttttttttttttt","expectedIncarnation":null})");
    auto back = record::read_bytes<SessionSelector>(
        R"({"sessionToken":"tttttttttttttttt","x":1,"sessionId":"s1"})");
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, sel);
}

// ---- launch request validation ---------------------------------------------------

TEST(LaunchRequest, ValidationCases) {
    using Edit = void (*)(LaunchRequest&);
    struct Case {
        const char* name;
        Edit edit;
        std::string expected;  // "ok" or the error's text
    };
    const std::string argv_count = "invalid launch request: argv must contain 1..=512 entries";
    const std::string env_count = "invalid launch request: environment exceeds 4096 entries";
    const std::string cwd_bad = "invalid launch request: cwd must be an absolute NUL-free path";
    const std::string env_bad =
        "invalid launch request: environment contains an invalid name or NUL byte";
    const std::string env_long = "invalid launch request: environment value exceeds 65536 bytes";
    const std::string payload = "invalid launch request: launch payload exceeds 1048576 bytes";
    const std::string dims = display_of(validate_terminal_dimensions(0, 24));
    const Case cases[] = {
        {"good", [](LaunchRequest&) {}, "ok"},
        {"bad id and empty argv",
         [](LaunchRequest& r) {
             r.session_id = "a b";
             r.argv.clear();
         },
         display_of(check_identifier("session id", "a b"))},
        {"short token", [](LaunchRequest& r) { r.session_token = SessionToken("x"); },
         "invalid session token"},
        {"empty argv and relative cwd",
         [](LaunchRequest& r) {
             r.argv.clear();
             r.cwd = "tmp";
         },
         argv_count},
        {"512 argv", [](LaunchRequest& r) { r.argv.assign(512, "a"); }, "ok"},
        {"513 argv", [](LaunchRequest& r) { r.argv.assign(513, "a"); }, argv_count},
        {"4096 env", [](LaunchRequest& r) { r.environment.assign(4096, {"A", "b"}); }, "ok"},
        {"4097 env", [](LaunchRequest& r) { r.environment.assign(4097, {"A", "b"}); }, env_count},
        {"empty cwd", [](LaunchRequest& r) { r.cwd.clear(); }, cwd_bad},
        {"relative cwd", [](LaunchRequest& r) { r.cwd = "home/u"; }, cwd_bad},
        {"NUL in cwd", [](LaunchRequest& r) { r.cwd = std::string("/a\0b", 4); }, cwd_bad},
        {"cols 0 and empty cwd",
         [](LaunchRequest& r) {
             r.cols = 0;
             r.cwd.clear();
         },
         cwd_bad},
        {"cols 0", [](LaunchRequest& r) { r.cols = 0; }, dims},
        {"NUL in argv", [](LaunchRequest& r) { r.argv.push_back(std::string("a\0", 2)); },
         "invalid launch request: argv contains a NUL byte"},
        {"= in name", [](LaunchRequest& r) { r.environment = {{"A=B", "c"}}; }, env_bad},
        {"empty name", [](LaunchRequest& r) { r.environment = {{"", "c"}}; }, env_bad},
        {"NUL in value", [](LaunchRequest& r) { r.environment = {{"A", std::string("\0", 1)}}; },
         env_bad},
        {"value 65536",
         [](LaunchRequest& r) { r.environment = {{"A", std::string(65536, 'v')}}; }, "ok"},
        {"value 65537",
         [](LaunchRequest& r) { r.environment = {{"A", std::string(65537, 'v')}}; }, env_long},
        // A bad name is found before a long value of a later entry.
        {"bad name then long value",
         [](LaunchRequest& r) {
             r.environment = {{"A", std::string(65537, 'v')}, {"", ""}};
         },
         env_long},
        {"payload 1048576",
         [](LaunchRequest& r) {
             // cwd "/" (1) + argv "x" (1) + 16 x (name 1 + value 65534) = 1048562, + name/value 14
             r.argv = {"x"};
             r.environment.assign(16, {"A", std::string(65534, 'v')});
             r.environment.push_back({"B", std::string(13, 'v')});
         },
         "ok"},
        {"payload 1048577",
         [](LaunchRequest& r) {
             r.argv = {"x"};
             r.environment.assign(16, {"A", std::string(65534, 'v')});
             r.environment.push_back({"B", std::string(14, 'v')});
         },
         payload},
    };
    for (const auto& c : cases) {
        auto r = good_launch();
        c.edit(r);
        EXPECT_EQ(display_of(r.validate()), c.expected) << c.name;
    }
}

TEST(LaunchRequest, KeyboardEnhancementsIsWrittenOnlyWhenSet) {
    auto r = good_launch();
    r.environment.clear();
    r.argv = {"sh"};
    const std::string plain =
        R"({"sessionId":"s1","sessionToken":"tttttttttttttttt","argv":["sh"],"cwd":"/",)"
        R"("environment":[],"cols":80,"rows":24,"persistence":"user-supervisor"})";
    EXPECT_EQ(record::write_text(r), plain);
    EXPECT_EQ(record::write_count(r), plain.size());
    auto back = record::read_bytes<LaunchRequest>(plain);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, r);

    r.keyboard_enhancements = true;
    const std::string set = plain.substr(0, plain.size() - 1) + R"(,"keyboardEnhancements":true})";
    EXPECT_EQ(record::write_text(r), set);
    back = record::read_bytes<LaunchRequest>(set);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_TRUE(back->keyboard_enhancements);

    const std::string null_flag =
        plain.substr(0, plain.size() - 1) + R"(,"keyboardEnhancements":null})";
    EXPECT_FALSE(record::read_bytes<LaunchRequest>(null_flag));
}

TEST(LaunchRequest, ReaderRefusesMalformedRecords) {
    const std::string head = R"({"sessionId":"s1","sessionToken":"tttttttttttttttt","argv":["sh"],)";
    const char* bad[] = {
        R"("cwd":"/","environment":[],"cols":80,"rows":24})",                          // persistence
        R"("cwd":"/","environment":[],"cols":70000,"rows":24,"persistence":"non-persistent"})",
        R"("cwd":"/","environment":[],"cols":80,"rows":24,"persistence":"non_persistent"})",
        R"("cwd":"/","cwd":"/","environment":[],"cols":80,"rows":24,"persistence":"check"})",
        R"("cwd":"/","environment":[{"name":"A"}],"cols":80,"rows":24,"persistence":"non-persistent"})",
    };
    for (const char* tail : bad) EXPECT_FALSE(record::read_bytes<LaunchRequest>(head + tail)) << tail;
    auto missing = record::read_bytes<LaunchRequest>(head + R"("environment":[]})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().display().find("missing field `cwd`"), std::string::npos)
        << missing.error().display();
}

// ---- enumerations and small records ---------------------------------------------

TEST(PersistenceCapability, SpellingsAreExact) {
    EXPECT_EQ(record::read_bytes<PersistenceCapability>(R"("user-supervisor")"),
              PersistenceCapability::user_supervisor);
    EXPECT_EQ(record::read_bytes<PersistenceCapability>(R"({"native-detach":null})"),
              PersistenceCapability::native_detach);
    for (const char* bad : {R"("USER-SUPERVISOR")", R"("user_supervisor")", R"("")", "1"}) {
        EXPECT_FALSE(record::read_bytes<PersistenceCapability>(bad)) << bad;
    }
    const auto p = PersistenceCapability::non_persistent;
    EXPECT_EQ(record::write_text(p), R"("non-persistent")");
    EXPECT_EQ(record::write_count(p), record::write_text(p).size());
    EXPECT_EQ(record::write_value(p), json::Value(std::string("non-persistent")));
}

TEST(HelperProbe, RequiresEveryKeyAndIgnoresExtras) {
    const std::string body =
        R"("protocol":{"major":1,"minor":17},"buildId":"b","artifactSha256":")" +
        std::string(64, 'a') +
        R"(","target":"x86_64-unknown-linux-musl","os":"linux","arch":"x86_64","supported":true,)";
    auto ok = record::read_bytes<HelperProbe>(
        "{" + body + R"("holderAvailable":true,"capabilities":["grid-resume-v1"],"more":[1]})");
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_TRUE(ok->holder_available);
    EXPECT_EQ(ok->capabilities, std::vector{RemoteCapability::grid_resume_v1});
    EXPECT_EQ(record::read_bytes<HelperProbe>(record::write_text(*ok)), *ok);

    auto missing = record::read_bytes<HelperProbe>("{" + body + R"("capabilities":[]})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().display().find("holderAvailable"), std::string::npos);
}

TEST(PersistenceProbe, RecordsRoundTrip) {
    PersistenceProbeRequest req{"0123456789abcdef0123456789abcdef",
                                PersistenceProbeAction::begin_supervisor};
    EXPECT_EQ(record::write_text(req),
              R"({"nonce":"0123456789abcdef0123456789abcdef","action":"begin-supervisor"})");
    EXPECT_EQ(record::read_bytes<PersistenceProbeRequest>(record::write_text(req)), req);
    EXPECT_FALSE(record::read_bytes<PersistenceProbeRequest>(R"({"nonce":"n","action":"Check"})"));
    EXPECT_EQ(record::read_bytes<PersistenceProbeResult>(R"({"alive":true})"),
              PersistenceProbeResult{true});
    EXPECT_FALSE(record::read_bytes<PersistenceProbeResult>(R"({})"));
}

TEST(LaunchResult, ReadsAndChecksWidths) {
    auto r = record::read_bytes<LaunchResult>(
        R"({"sessionId":"s","sessionIncarnation":"i","holderPid":1,"processPid":4294967295,)"
        R"("persistence":"native-detach"})");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->process_pid, 4294967295u);
    EXPECT_FALSE(record::read_bytes<LaunchResult>(
        R"({"sessionId":"s","sessionIncarnation":"i","holderPid":1,"processPid":4294967296,)"
        R"("persistence":"native-detach"})"));
}

// ---- the failure object ----------------------------------------------------------

TEST(RemoteManagementFailure, ReadsTheErrorKeyOnly) {
    auto r = record::read_bytes<RemoteManagementFailure>(R"({"message":"x","error":"stop_pending"})");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->error, RemoteManagementFailure::Kind::StopPending);
    for (const char* bad : {R"({})", R"({"error":"StopPending"})", R"({"error":"stop-pending"})",
                            R"({"error":null})"}) {
        EXPECT_FALSE(record::read_bytes<RemoteManagementFailure>(bad)) << bad;
    }
    EXPECT_EQ(record::write_text(*r), R"({"error":"stop_pending"})");
}

TEST(RemoteManagementFailure, TextsAndErrorKinds) {
    using K = RemoteManagementFailure::Kind;
    using E = platform::ErrorKind;
    struct Case {
        K kind;
        std::string_view debug;
        E io;
        std::string_view text;
    } cases[] = {
        {K::HolderUnavailable, "HolderUnavailable", E::not_connected,
         "remote Holder owner is unavailable; Agent exit is unknown"},
        {K::ProcessIdentityUnavailable, "ProcessIdentityUnavailable", E::not_found,
         "remote process birth could not be verified; Agent exit is unknown"},
        {K::ProcessFactsUnsupported, "ProcessFactsUnsupported", E::unsupported,
         "remote Holder cannot supply identity-bound process facts"},
        {K::ProcessFactsTimedOut, "ProcessFactsTimedOut", E::timed_out,
         "process inspection deadline expired"},
        {K::StopUnsupported, "StopUnsupported", E::unsupported,
         "remote Holder does not support identity-safe stop"},
        {K::StopPending, "StopPending", E::timed_out,
         "remote stop has not completed; no Agent exit is asserted"},
        {K::StopIdentityMismatch, "StopIdentityMismatch", E::invalid_data,
         "remote session identity changed while stopping"},
    };
    for (const auto& c : cases) {
        RemoteManagementFailure f{c.kind};
        EXPECT_EQ(f.display(), c.text);
        EXPECT_EQ(f.debug(), c.debug);
        auto io = f.into_io_error();
        EXPECT_EQ(io.error.kind, c.io) << c.debug;
        EXPECT_EQ(io.error.message, c.text);
        EXPECT_EQ(io.failure, f);
    }
}

// ---- inspection -----------------------------------------------------------------

TEST(ProcessInspectionRequest, DefaultsAndWriter) {
    auto r = record::read_bytes<ProcessInspectionRequest>(
        R"({"sessionId":"s","sessionToken":"tttttttttttttttt","expectedIncarnation":null})");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_FALSE(r->include_process_facts);
    EXPECT_EQ(r->timeout_ms, 1000u);
    EXPECT_FALSE(r->expected_incarnation);
    EXPECT_EQ(r->selector(), selector("s", token16));

    ProcessInspectionRequest w{"s", SessionToken(token16), "inc", true, 250};
    EXPECT_EQ(record::write_text(w),
              R"({"sessionId":"s","sessionToken":"tttttttttttttttt","expectedIncarnation":"inc",)"
              R"("includeProcessFacts":true,"timeoutMs":250})");
    EXPECT_EQ(record::read_bytes<ProcessInspectionRequest>(record::write_text(w)), w);
    EXPECT_FALSE(record::read_bytes<ProcessInspectionRequest>(
        R"({"sessionId":"s","sessionToken":"tttttttttttttttt","timeoutMs":4294967296})"));
}

const std::string inspection_head =
    R"({"sessionId":"s","sessionIncarnation":"i","holderBuildId":"h","holderPid":7,)"
    R"("processState":{"state":"running","pid":42},)";
const std::string inspection_tail =
    R"("cols":80,"rows":24,"outputOffset":5,"snapshotSequence":6,"controllerEpoch":3,)"
    R"("persistence":"native-detach"})";

TEST(SessionInspection, OptionalIdentityAndFacts) {
    auto without = record::read_bytes<SessionInspection>(inspection_head + inspection_tail);
    ASSERT_TRUE(without) << without.error().display();
    EXPECT_FALSE(without->child_identity);
    EXPECT_FALSE(without->process_facts);
    EXPECT_EQ(without->controller_epoch, 3u);
    EXPECT_EQ(record::read_bytes<SessionInspection>(record::write_text(*without)), *without);
    EXPECT_EQ(record::write_text(*without).find("childIdentity"), std::string::npos);

    auto nulls = record::read_bytes<SessionInspection>(
        inspection_head + R"("childIdentity":null,"processFacts":null,)" + inspection_tail);
    ASSERT_TRUE(nulls) << nulls.error().display();
    EXPECT_EQ(*nulls, *without);

    const std::string identity =
        R"({"pid":42,"birth":{"platform":"linux","bootId":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",)"
        R"("startTicks":5,"clockTicksPerSecond":100}})";
    auto with = record::read_bytes<SessionInspection>(
        inspection_head + R"("childIdentity":)" + identity + "," + inspection_tail);
    ASSERT_TRUE(with) << with.error().display();
    ASSERT_TRUE(with->child_identity);
    EXPECT_EQ(with->child_identity->pid, 42);
    EXPECT_EQ(record::read_bytes<SessionInspection>(record::write_text(*with)), *with);
}

TEST(SessionInspection, MalformedRecordsFailWhole) {
    const std::string no_epoch =
        inspection_head +
        R"("cols":80,"rows":24,"outputOffset":5,"snapshotSequence":6,"persistence":"native-detach"})";
    auto r = record::read_bytes<SessionInspection>(no_epoch);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("controllerEpoch"), std::string::npos);
    const std::string bad[] = {
        inspection_head + R"("childIdentity":{"pid":1},)" + inspection_tail,
        inspection_head + R"("processFacts":{},)" + inspection_tail,
        R"({"sessionId":"s","sessionIncarnation":"i","holderBuildId":"h","holderPid":7,)"
        R"("processState":{"state":"sleeping"},)" + inspection_tail,
    };
    for (const auto& text : bad) EXPECT_FALSE(record::read_bytes<SessionInspection>(text)) << text;
}

}  // namespace
}  // namespace pemu::proto
