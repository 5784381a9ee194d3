// Uploads through the real daemon, its uploader thread, gzip and curl, to a
// stand-in service on 127.0.0.1: only with consent, with the batch header
// first, and a failed or refused upload loses or repeats nothing.

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/daemon_fixture.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/sha256.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/telemetry_collector.hpp"

namespace pemu::engine::control::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a real daemon against a local collector and compares what arrives there with what the spool
// holds. SetUp lays down the manifests and the consent file, and configure points the daemon at
// the collector. The tests then cause events, wait for them in the spool, call upload_now and read
// the received bodies; the fields t, seq and pid together tell records apart, which is how a lost
// or repeated one is found. Fixtures derived from this one withhold consent, switch off the
// endpoint or telemetry, or plant a crash report.
class UploadDaemon : public DaemonTest {
  protected:
    UploadDaemon() : DaemonTest("pemu-upload-daemon") {}

    pemu::test::TelemetryCollector collector{200};
    fs::path manifests = root.path() / "manifests";
    // Derived fixtures change this and endpoint_override in their constructors, which run after
    // these initialisers and before SetUp reads them. Without a value no config.json is written,
    // and that means no consent.
    std::optional<std::string> config = R"({"upload":true,"name":"tester"})";
    std::optional<std::string> endpoint_override;

    // What the daemon reads at start has to exist before DaemonTest::SetUp, so that call comes
    // last. copy_file creates no folders, so the fake manifest, which brings the folder into
    // being, is written before shell.json is copied.
    void SetUp() override {
        ASSERT_TRUE(collector.ready());
        write_fake_claude_manifest(manifests);
        fs::copy_file(pemu::test::binary_dir() + "/bin/manifests/shell.json", manifests / "shell.json");
        if (config) {
            fs::create_directories(support / "telemetry");
            std::ofstream(support / "telemetry" / "config.json") << *config;
        }
        DaemonTest::SetUp();
    }

    void configure(pemu::test::DaemonRun::Options& options) override {
        DaemonTest::configure(options);
        options.env["PEMU_MANIFESTS_DIR"] = manifests.string();
        options.env["PEMU_TELEMETRY"] = "on";
        options.env["PEMU_TELEMETRY_ENDPOINT"] = endpoint_override.value_or(collector.endpoint());
    }

    struct Answer {
        std::string status;
        std::int64_t batches = -1;
        std::int64_t records = -1;
    };
    // The tests look at the collector straight after this, without waiting, so the answer has to
    // come once the upload has ended, not when it is queued.
    Answer upload_now() {
        const json::Value result = ok("telemetry.upload_now", "{}");
        return {text_of(control::test::member(result, "status")), int_of(control::test::member(result, "batches")),
                int_of(control::test::member(result, "records"))};
    }

    std::string spawn_agent() {
        return text_of(member(ok("session.spawn", R"({"kind":"claude-code","cwd":"/"})"), "id"));
    }

    // The bodies the collector received, in order.
    std::vector<std::string> bodies() {
        std::vector<std::string> out;
        for (const std::string& line : collector.requests()) {
            auto request = json::parse(line);
            if (request) out.push_back(text_of(request->find("body")));
        }
        return out;
    }

    // Every spooled line naming the event.
    std::vector<std::string> spooled(const std::string& event) {
        std::vector<std::string> lines;
        std::error_code ec;
        // With the error code, a spool that does not exist yet gives an empty loop instead of an
        // exception, so the tests can poll before the first record is written.
        for (const auto& entry : fs::directory_iterator(support / "telemetry" / "spool", ec)) {
            if (entry.path().filename() == "offsets.json") continue;
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) {
                // The closing quote belongs to the match: without it "session.spawn" would also
                // find longer names that begin the same.
                if (line.find("\"k\":\"" + event + "\"") != std::string::npos) lines.push_back(line);
            }
        }
        return lines;
    }

    std::string offsets_digest() {
        return platform::sha256_hex(read_file(support / "telemetry" / "spool" / "offsets.json"));
    }
};

// The record lines of a batch body (after its header), each as "t/seq/pid".
std::set<std::string> record_keys(const std::string& body) {
    // Walks from newline to newline. For "header\n{...}\n" start is 6, the record begins at 7, and
    // the loop ends when nothing follows the last newline. A body without a newline gives no keys.
    // A line that parses must have t, seq and pid, since they are dereferenced here.
    std::set<std::string> keys;
    std::size_t start = body.find('\n');
    while (start != std::string::npos && start + 1 < body.size()) {
        const auto end = body.find('\n', start + 1);
        auto line = json::parse(body.substr(start + 1, end - start - 1));
        if (line) {
            keys.insert(json::to_text(*line->find("t")) + "/" + json::to_text(*line->find("seq")) + "/" +
                        json::to_text(*line->find("pid")));
        }
        start = end;
    }
    return keys;
}

TEST_F(UploadDaemon, WithConsentTheSpoolReachesTheServiceAsOneBatch) {
    ASSERT_FALSE(spawn_shell().empty());
    ASSERT_FALSE(spawn_agent().empty());
    ASSERT_TRUE(pemu::test::eventually([&] { return !spooled("session.spawn").empty(); }, 10s));

    const Answer sent = upload_now();
    EXPECT_EQ(sent.status, "sent");
    EXPECT_EQ(sent.batches, 1);
    EXPECT_GT(sent.records, 0);

    const auto requests = collector.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto request = json::parse(requests[0]);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(text_of(request->find("method")), "POST");
    EXPECT_EQ(text_of(request->find("path")), "/v1/ingest");
    const json::Value* headers = request->find("headers");
    ASSERT_NE(headers, nullptr);
    const std::string install = read_file(support / "telemetry" / "install.json");
    auto identity = json::parse(install);
    ASSERT_TRUE(identity.has_value()) << install;
    const std::string id = text_of(identity->find("install_id"));
    EXPECT_EQ(text_of(headers->find("Content-Type")), "application/x-ndjson");
    EXPECT_EQ(text_of(headers->find("Content-Encoding")), "gzip");
    EXPECT_EQ(text_of(headers->find("X-Pemu-Install")), id);

    const std::string body = text_of(request->find("body"));
    const std::string header = body.substr(0, body.find('\n'));
    EXPECT_NE(header.find("\"os\":\"linux\""), std::string::npos) << header;
    EXPECT_NE(header.find("\"name\":\"tester\""), std::string::npos) << header;
    EXPECT_NE(header.find("\"app_version\":\"0.11.4\",\"build\":\"pemu-engine-0.1.0+catalog."), std::string::npos)
        << header;
    EXPECT_NE(header.find("\"channel\":\"dev\""), std::string::npos) << header;
    EXPECT_NE(body.find("\"k\":\"session.spawn\""), std::string::npos);
    EXPECT_NE(body.find("\"k\":\"process.start\""), std::string::npos);
    // The install id is in the header line and nowhere else of the batch.
    EXPECT_EQ(body.find(id, header.size()), std::string::npos);
    // Nothing of the batch is written to the daemon's log.
    EXPECT_EQ(run->err().find(id), std::string::npos);

    // What follows is only this call's own record of itself.
    const Answer again = upload_now();
    EXPECT_EQ(again.status, "sent");
    const auto all = bodies();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].find("\"k\":\"session.spawn\""), std::string::npos);
    // The first call records its result after its batch is closed, so that record, with batches 1
    // and status sent, can travel in the second batch at the earliest.
    EXPECT_NE(all[1].find("\"k\":\"telemetry.upload_now\",\"s\":\"info\",\"f\":{\"batches\":1,\"status\":\"sent\"}"),
              std::string::npos)
        << all[1];
    for (const std::string& key : record_keys(all[1])) EXPECT_EQ(record_keys(all[0]).count(key), 0u) << key;
}

TEST_F(UploadDaemon, AFailedUploadKeepsTheOffsetsAndARefusedOneIsNotSentAgain) {
    // Sends the start-up records first, so that the later bodies hold what follows and there are
    // offsets to compare.
    ASSERT_EQ(upload_now().status, "sent");
    ASSERT_FALSE(spawn_shell().empty());
    ASSERT_TRUE(pemu::test::eventually([&] { return spooled("session.spawn").size() == 1; }, 10s));

    // A 503 is taken as a passing failure: no batch counts and the offsets stay, so the same
    // records go out at the next call.
    collector.set_status(503);
    const std::string before = offsets_digest();
    const Answer failed = upload_now();
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.batches, 0);
    EXPECT_EQ(offsets_digest(), before);

    // A 413 says the body is too large, which sending it again would not change. The batch counts
    // as done, the offsets move on, and a telemetry.upload_rejected record keeps the status.
    collector.set_status(413);
    const Answer refused = upload_now();
    EXPECT_EQ(refused.status, "sent");  // refused for good counts as done
    EXPECT_EQ(refused.batches, 1);
    ASSERT_TRUE(pemu::test::eventually([&] { return !spooled("telemetry.upload_rejected").empty(); }, 10s));
    const std::string rejected = spooled("telemetry.upload_rejected").front();
    EXPECT_NE(rejected.find("\"status\":413"), std::string::npos) << rejected;
    EXPECT_NE(offsets_digest(), before);

    collector.set_status(200);
    EXPECT_EQ(upload_now().status, "sent");
    const auto all = bodies();
    // In order: the opening upload, the 503, the 413 and the last 200, at indexes 0 to 3.
    ASSERT_EQ(all.size(), 4u);
    // The 413 carried what the 503 did (and the failed call's own record);
    // the 200 after them none of it.
    for (const std::string& key : record_keys(all[1])) EXPECT_EQ(record_keys(all[2]).count(key), 1u) << key;
    EXPECT_NE(all[2].find("\"k\":\"session.spawn\""), std::string::npos);
    for (const std::string& key : record_keys(all[3])) EXPECT_EQ(record_keys(all[2]).count(key), 0u) << key;
    EXPECT_NE(all[3].find("\"k\":\"telemetry.upload_rejected\""), std::string::npos);
}

// The spool lines of the held sessions' manager, once it has written one.
std::vector<std::string> holder_lines(const fs::path& spool) {
    std::vector<std::string> lines;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(spool, ec)) {
        if (!entry.path().filename().string().starts_with("holder-")) continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
}

TEST_F(UploadDaemon, TheHeldSessionsManagerRecordsAreSentWithTheDaemons) {
    ASSERT_FALSE(spawn_shell().empty());
    const fs::path spool = support / "telemetry" / "spool";
    ASSERT_TRUE(pemu::test::eventually([&] { return !holder_lines(spool).empty(); }, 30s))
        << run->err();
    // Taken before the upload: a line the manager writes later may miss the batch, so the check is
    // limited to these.
    const std::vector<std::string> held = holder_lines(spool);
    ASSERT_TRUE(pemu::test::eventually([&] { return !spooled("session.spawn").empty(); }, 10s));

    ASSERT_EQ(upload_now().status, "sent");
    std::set<std::string> sent;
    for (const std::string& body : bodies()) {
        for (const std::string& key : record_keys(body)) sent.insert(key);
        EXPECT_EQ(body.find(home.string()), std::string::npos);
        EXPECT_EQ(body.find(root.path().string()), std::string::npos);
    }
    for (const std::string& line : held) {
        // record_keys skips the first line, so the spool line gets a dummy one in front. The size
        // check also makes the dereference of begin() valid.
        const std::set<std::string> key = record_keys("header\n" + line + "\n");
        ASSERT_EQ(key.size(), 1u) << line;
        EXPECT_EQ(sent.count(*key.begin()), 1u) << line;
    }
    // And the daemon's own records went in the same upload.
    for (const std::string& line : spooled("session.spawn")) {
        // Sent records stay in the spool files, with the offsets marking how far the upload got,
        // so this loop still finds the spawn record seen before the upload.
        EXPECT_EQ(sent.count(*record_keys("header\n" + line + "\n").begin()), 1u) << line;
    }
}

class UploadDaemonWithoutConsent : public UploadDaemon {
  protected:
    UploadDaemonWithoutConsent() { config.reset(); }
};

// A call without consent is not an error: it is answered with zero counts, and not even an install
// id is created.
TEST_F(UploadDaemonWithoutConsent, NothingIsSentAndTheAnswerIsUnavailable) {
    ASSERT_FALSE(spawn_shell().empty());
    const json::Value result = ok("telemetry.upload_now", "{}");
    EXPECT_EQ(json::to_text(result), R"({"batches":0,"records":0,"status":"unavailable"})");
    EXPECT_TRUE(collector.requests().empty());
    EXPECT_FALSE(fs::exists(support / "telemetry" / "install.json"));
}

TEST_F(UploadDaemonWithoutConsent, TheHeldSessionsManagerRecordsAreNotSentEither) {
    ASSERT_FALSE(spawn_shell().empty());
    const fs::path spool = support / "telemetry" / "spool";
    // The spool is written without consent as well; waiting for a line shows there was something
    // to send, so the empty collector means it was held back.
    ASSERT_TRUE(pemu::test::eventually([&] { return !holder_lines(spool).empty(); }, 30s))
        << run->err();
    EXPECT_EQ(upload_now().status, "unavailable");
    EXPECT_TRUE(collector.requests().empty());
}

class UploadDaemonEndpointOff : public UploadDaemon {
  protected:
    // Consent stays given here, so the unavailable answer comes from the endpoint value alone.
    UploadDaemonEndpointOff() { endpoint_override = "off"; }
};

TEST_F(UploadDaemonEndpointOff, BuildsNoUploader) {
    EXPECT_EQ(upload_now().status, "unavailable");
    EXPECT_TRUE(collector.requests().empty());
}

class UploadDaemonTelemetryOff : public UploadDaemon {
  protected:
    void configure(pemu::test::DaemonRun::Options& options) override {
        // The base sets PEMU_TELEMETRY to on, so the 0 has to be written after it.
        UploadDaemon::configure(options);
        options.env["PEMU_TELEMETRY"] = "0";
    }
};

// The consent file is present and the endpoint set, yet the switch in the environment outranks
// both: not even the local spool is made.
TEST_F(UploadDaemonTelemetryOff, AnswersUnavailableAndWritesNoTelemetry) {
    const Answer answer = upload_now();
    EXPECT_EQ(answer.status, "unavailable");
    EXPECT_EQ(answer.batches, 0);
    EXPECT_EQ(answer.records, 0);
    EXPECT_TRUE(collector.requests().empty());
    EXPECT_FALSE(fs::exists(support / "telemetry" / "spool"));
}

// A crash report of one of our programs, put where macOS would write it:
// after start-up one scrubbed "crash.report", in the spool and in the
// upload, and no second one after a restart.
class CrashReportDaemon : public UploadDaemon {
  protected:
    const std::string token = "0123456789abcdef0123456789abcdef01234567";

    // The report has to be in place before the daemon starts. It is two JSON documents, the first
    // ending at the newline. Three private strings sit in separate fields: an email address in
    // subtype, the token in indicator and the home folder in a frame's symbol. The stream is a
    // temporary, closed at the end of its statement, so the file is complete when SetUp goes on.
    void SetUp() override {
        const fs::path reports = home / "Library" / "Logs" / "DiagnosticReports";
        fs::create_directories(reports);
        std::ofstream(reports / "pemu-holder-2026-12-18-101010.ips")
            << R"({"app_name":"pemu-holder","app_version":"0.11.4","incident_id":"INC-1"})" << "\n"
            << R"({"procName":"pemu-holder","exception":{"type":"EXC_CRASH","signal":"SIGABRT",)"
            << R"("subtype":"reported for bob@example.com"},"termination":{"indicator":"Abort trap )" << token
            << R"("},"usedImages":[{"name":"pemu-holder"}],"faultingThread":0,"threads":[{"triggered":true,)"
            << R"("frames":[{"imageIndex":0,"symbol":"crash_here )" << home.string()
            << R"(/src/app/x.cpp:10","symbolLocation":4}]}]})";
        UploadDaemon::SetUp();
    }
};

TEST_F(CrashReportDaemon, IsRecordedOnceScrubbedAndUploaded) {
    ASSERT_TRUE(pemu::test::eventually([&] { return spooled("crash.report").size() == 1; }, 15s));
    const std::string line = spooled("crash.report").front();
    for (const std::string& raw : {home.string(), std::string("bob@example.com"), token}) {
        EXPECT_EQ(line.find(raw), std::string::npos) << raw << " in " << line;
    }
    for (const char* cleaned : {"~/src/app/x.cpp", "<email>", "<redacted>"}) {
        EXPECT_NE(line.find(cleaned), std::string::npos) << cleaned << " not in " << line;
    }
    EXPECT_NE(line.find("\"s\":\"incident\""), std::string::npos) << line;

    ASSERT_EQ(upload_now().status, "sent");
    const auto all = bodies();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_NE(all[0].find("\"k\":\"crash.report\""), std::string::npos);
    // The frame is put together as image!symbol+offset: imageIndex 0 picks pemu-holder from
    // usedImages, the symbol follows with the home folder shortened to ~, and symbolLocation 4
    // gives the +4.
    EXPECT_NE(all[0].find("pemu-holder!crash_here ~/src/app/x.cpp:10+4"), std::string::npos) << all[0];
    for (const std::string& raw : {home.string(), std::string("bob@example.com"), token}) {
        EXPECT_EQ(all[0].find(raw), std::string::npos) << raw;
    }

    restart();
    // The new daemon has started its watcher once it records its own start.
    ASSERT_TRUE(pemu::test::eventually([&] { return spooled("engine.start").size() == 2; }, 15s));
    // That something does not happen cannot be polled for, so the watcher gets a fixed time in
    // which it could record the report again.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(spooled("crash.report").size(), 1u);  // the first daemon's, still in its file
    EXPECT_EQ(upload_now().status, "sent");
    const auto after = bodies();
    ASSERT_EQ(after.size(), 2u);
    // The record is still in the spool after the restart, so its absence here shows that the
    // upload position outlived the first daemon.
    EXPECT_EQ(after[1].find("\"k\":\"crash.report\""), std::string::npos);
}

}  // namespace
}  // namespace pemu::engine::control::test
