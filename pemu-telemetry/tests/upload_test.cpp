/*
 * Tests the uploader from its small parts up to its thread. A cycle checks consent, reads whole
 * lines past the stored offsets, cleans them, posts them as gzip batches, and then updates
 * offsets.json and removes files that are done with. Most tests put files into a Spool fixture,
 * run a cycle by hand and compare the report, the bodies sent and what is left on disk. Some use a
 * local collector or real curl instead of the fixture's transport. The last ones spawn the
 * uploader and steer it through its handle or the urgent marker.
 */
#include "pemu/telemetry/upload.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sys/wait.h>
#include <thread>

#include "pemu/json/json.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/telemetry_collector.hpp"
#include "pemu/test/temp_dir.hpp"
#include "pemu/telemetry/identity.hpp"
#include "telemetry_test_support.hpp"

namespace pemu::telemetry::upload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Makes the parent folders as needed and replaces the file as a whole, so one call can set up the
// first spool file or spoil an existing offsets.json.
void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Grows the file in place as a running writer would, so offsets stored earlier still point to the
// same bytes.
void append(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Gives one complete spool line with its line feed. The keys stand in the order clean_line gives
// back, so a line without dropped fields comes through a cycle unchanged. Lines with one-digit
// sequence numbers have equal length, which the offset checks rely on.
std::string line(std::uint64_t seq, const std::string& k = "test.event", const std::string& f = "{}") {
    return R"({"t":1000,"seq":)" + std::to_string(seq) + R"(,"p":"engine","pid":1,"k":")" + k +
           R"(","s":"info","f":)" + f + "}\n";
}

// The values reappear in the batch header in this order, from app_version to arch.
const Meta meta{"0.11.4", "pemu-engine-0.1.0+catalog.x", "dev", "linux", "12", "x86_64"};

std::string gunzip(const std::string& bytes) {
    auto out = pipe("/usr/bin/gzip", {"-dc"}, bytes);
    // A failure turns into text that matches no expected body, so the comparing test fails instead
    // of this helper.
    return out ? *out : std::string("<gunzip failed>");
}

// A spool folder with its state folder, and a transport that keeps what it
// is given and answers what the test says.
struct Spool {
    // Must stay the first member: state and spool are initialised from it, in order of
    // declaration.
    test::TempDir dir{"pemu-upload"};
    std::string state = dir.path().string();
    fs::path spool = dir.path() / "telemetry" / "spool";
    std::vector<std::string> bodies;  // gunzipped
    // Read at the moment of each post, so a test may change it after making the uploader.
    std::uint16_t status = 200;

    // Consent is the default here because a cycle without it is declined before anything is sent.
    Spool() { consent(R"({"upload":true,"name":"tester"})"); }

    void consent(const std::string& config) { put(dir.path() / "telemetry" / "config.json", config); }

    Uploader uploader(const std::string& endpoint = "http://127.0.0.1:9/") {
        Uploader u(state, endpoint, meta);
        // The transport keeps a pointer to this fixture, so the Spool must outlive the uploader
        // and stay where it is. The default address is never contacted, as this function answers
        // in place of the network.
        u.transport = [this](const std::string&, const std::string& body,
                             const std::string&) -> platform::Result<std::uint16_t> {
            bodies.push_back(gunzip(body));
            return status;
        };
        return u;
    }

    std::string offsets() const { return test::file_bytes((spool / "offsets.json").string()); }
};

// The record lines of a batch, without its header.
std::vector<std::string> records_of(const std::string& body) {
    std::vector<std::string> lines;
    // Starts at the line feed that ends the header. For "H\nA\nB\n" start is 1, then 3, then 5,
    // giving A and B; at 5 nothing follows and the loop ends. A body without any line feed gives
    // no records.
    std::size_t start = body.find('\n');
    while (start != std::string::npos && start + 1 < body.size()) {
        const auto end = body.find('\n', start + 1);
        lines.push_back(body.substr(start + 1, end - start - 1));
        start = end;
    }
    return lines;
}

TEST(UploadEndpoint, ComesFromTheVariableOrTheBuildAndCanBeSwitchedOff) {
    struct Case {
        const char* variable;
        std::string_view built_in;
        std::optional<std::string> expected;
    };
    // An unset variable leaves the choice to the build, while an empty one or "off" switches
    // uploading off even if the build has an address. The match is exact, so "OFF" is taken as an
    // address. A value that is not valid UTF-8 counts as unset.
    const Case cases[] = {
        {nullptr, "", std::nullopt},
        {nullptr, "https://t.example/", "https://t.example/"},
        {"", "https://t.example/", std::nullopt},
        {"off", "https://t.example/", std::nullopt},
        {"OFF", "", "OFF"},
        {"http://127.0.0.1:1/", "", "http://127.0.0.1:1/"},
        {"\xff", "https://t.example/", "https://t.example/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(endpoint_from(c.variable, c.built_in), c.expected)
            << (c.variable ? c.variable : "(unset)") << " / " << c.built_in;
    }
}

TEST(UploadRequest, CurlIsGivenTheHeadersTheAddressAndTheBodyOnStandardInput) {
    // The answer's body is thrown away and only the status code is printed, which is the text
    // parse_curl_status reads. The batch comes in on standard input, so it never appears among the
    // arguments.
    const std::vector<std::string> expected = {
        "-sS", "-m", "30", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
        "-H", "Content-Type: application/x-ndjson", "-H", "Content-Encoding: gzip",
        "-H", "X-Pemu-Install: abc", "--data-binary", "@-", "https://t.example/v1/ingest"};
    // All trailing slashes go before the path is added, so the three here do not end up in the
    // address.
    EXPECT_EQ(curl_arguments("https://t.example///", "abc"), expected);
    EXPECT_EQ(ingest_address("https://t.example"), "https://t.example/v1/ingest");
}

TEST(UploadRequest, CurlsPrintedStatusIsReadAsADecimal) {
    struct Case {
        std::string_view printed;
        std::optional<std::uint16_t> status;
    };
    // A plus sign and white space around the number are fine, but not inside it. "000" is what
    // curl prints when no answer came; it parses as 0, and the cycle treats that as a failure.
    // 70000 does not fit 16 bits and is refused instead of being wrapped to 4464.
    const Case cases[] = {{"200", 200}, {"+201", 201}, {" 503\n", 503}, {"000", 0},
                          {"", std::nullopt}, {"abc", std::nullopt}, {"70000", std::nullopt},
                          {"-1", std::nullopt}, {"20 0", std::nullopt}};
    for (const Case& c : cases) {
        auto status = parse_curl_status(c.printed);
        if (c.status) {
            ASSERT_TRUE(status.has_value()) << c.printed;
            EXPECT_EQ(*status, *c.status);
        } else {
            ASSERT_FALSE(status.has_value()) << c.printed;
            EXPECT_EQ(status.error().message, "curl printed no status");
        }
    }
}

TEST(UploadPipe, ReturnsTheOutputOrSaysHowTheCommandEnded) {
    // 300000 bytes are more than a pipe holds by default on Linux. Writing all of the input before
    // reading any output would leave both processes blocked, so pipe has to do both at once.
    auto echoed = pipe("/bin/cat", {}, std::string(300000, 'x'));
    ASSERT_TRUE(echoed.has_value()) << echoed.error().message;
    EXPECT_EQ(echoed->size(), 300000u);
    auto failed = pipe("/bin/false", {}, "");
    ASSERT_FALSE(failed.has_value());
    // The message names the command in quotes and its exit code, so a failed upload can be told
    // from a program that could not be started.
    EXPECT_EQ(failed.error().message, "\"/bin/false\" exited exit status: 1");
    EXPECT_FALSE(pipe("/no/such/program", {}, "").has_value());
}

TEST(UploadCleaning, OnlyTheKnownKeysLeaveAndNeverFreeText) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    // The top-level keys come out in a fixed order whatever the input's order, and absent ones are
    // not filled in. Inside f the keys are sorted, also in nested objects, and message and error
    // are dropped from the first event. Some fields go only for certain events: build for
    // client.hello and thread for panic, while the event "other" keeps both. A line that is no
    // object, or whose f is none, is dropped as a whole.
    const Case cases[] = {
        {R"({"t":1,"seq":2,"p":"engine","pid":3,"k":"a.b","s":"info","f":{"z":1,"message":"hi","a":"x","error":"e"},"extra":true})",
         R"({"t":1,"seq":2,"p":"engine","pid":3,"k":"a.b","s":"info","f":{"a":"x","z":1}})"},
        {R"({"k":"client.hello","f":{"build":"b","kind":"app"}})", R"({"k":"client.hello","f":{"kind":"app"}})"},
        {R"({"k":"panic","f":{"thread":"main","location":"~/x.cpp:1:2"}})",
         R"({"k":"panic","f":{"location":"~/x.cpp:1:2"}})"},
        {R"({"k":"other","f":{"build":"b","thread":"t"}})", R"({"k":"other","f":{"build":"b","thread":"t"}})"},
        {R"({"f":{"n":{"b":1,"a":2}},"s":"warn","k":"x"})", R"({"k":"x","s":"warn","f":{"n":{"a":2,"b":1}}})"},
        {R"({"k":"x"})", R"({"k":"x"})"},
        {R"({"k":"x","f":[1]})", std::nullopt},
        {R"([1,2])", std::nullopt},
        {R"(not json)", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(clean_line(c.in), c.out) << c.in;
}

TEST(UploadOffsets, AreWrittenPrivatelyInKeyOrderAndAnythingElseCountsAsEmpty) {
    Spool s;
    // The fixture has made only the telemetry folder so far, so save_offsets must create the spool
    // folder itself.
    ASSERT_TRUE(save_offsets(s.spool.string(), {{"b", 2}, {"a", 1}}).has_value());
    EXPECT_EQ(s.offsets(), R"({"a":1,"b":2})");
    struct stat st {};
    ASSERT_EQ(::stat((s.spool / "offsets.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(load_offsets(s.spool.string()), (Offsets{{"a", 1}, {"b", 2}}));
    // Broken JSON, a list, a negative number and a number in quotes each give an empty map and no
    // error, so the next cycle starts from the beginning of every file.
    for (const char* bad : {"nope", "[1]", R"({"a":-1})", R"({"a":"1"})"}) {
        put(s.spool / "offsets.json", bad);
        EXPECT_TRUE(load_offsets(s.spool.string()).empty()) << bad;
    }
}

TEST(UploadCycle, PostsOneGzipBatchToTheCollectorAndThenHasNothingNew) {
    test::TelemetryCollector collector(200);
    ASSERT_TRUE(collector.ready());
    Spool s;
    put(s.spool / "engine-10-100-0000.jsonl", line(0) + line(1, "x.y", R"({"message":"secret words"})"));
    put(s.spool / "engine-10-200-0000.open", line(2));
    // Built without the fixture's transport, so the batch travels over real HTTP to the collector.
    Uploader u(s.state, collector.endpoint(), meta);

    const CycleReport first = u.run_cycle_with(true);
    EXPECT_FALSE(first.failed);
    EXPECT_EQ(first.batches, 1u);
    EXPECT_EQ(first.records, 3u);
    const auto requests = collector.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto request = json::parse(requests[0]);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(*request->find("method")->if_string(), "POST");
    EXPECT_EQ(*request->find("path")->if_string(), "/v1/ingest");
    const json::Value* headers = request->find("headers");
    // The cycle has already stored an identity, so this loads that one; the header and the batch
    // must carry the same id.
    auto id = Identity::load_or_create(s.state);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*headers->find("Content-Type")->if_string(), "application/x-ndjson");
    EXPECT_EQ(*headers->find("Content-Encoding")->if_string(), "gzip");
    EXPECT_EQ(*headers->find("X-Pemu-Install")->if_string(), id->install_id);
    EXPECT_TRUE(*request->find("gzipped")->if_bool());

    const std::string body = *request->find("body")->if_string();
    const std::string header = body.substr(0, body.find('\n'));
    // A pattern is needed because the install id, the support id and the sending time differ on
    // each run. The order of the keys is fixed, and lines must equal the three records that
    // follow.
    const std::regex shape(
        R"re(\{"v":1,"type":"batch","install":"[0-9a-f-]{36}","support_id":"P-[0-9A-Z]{8}","name":"tester",)re"
        R"re("app_version":"0\.11\.4","build":"pemu-engine-0\.1\.0\+catalog\.x","channel":"dev","os":"linux",)re"
        R"re("os_version":"12","arch":"x86_64","sent_at":[0-9]+,"lines":3\})re");
    EXPECT_TRUE(std::regex_match(header, shape)) << header;
    EXPECT_NE(header.find(id->install_id), std::string::npos);
    const auto records = records_of(body);
    ASSERT_EQ(records.size(), 3u);
    // The message field is gone but its record is not: f stays as an empty object.
    EXPECT_EQ(records[1], R"({"t":1000,"seq":1,"p":"engine","pid":1,"k":"x.y","s":"info","f":{}})");
    EXPECT_EQ(body.find("secret"), std::string::npos);

    // The finished file went; the open one of a gone writer too (pid 10
    // is not ours, but may be alive: only its offset is certain).
    EXPECT_FALSE(fs::exists(s.spool / "engine-10-100-0000.jsonl"));
    EXPECT_EQ(s.offsets().find("engine-10-100-0000.jsonl"), std::string::npos);

    const CycleReport second = u.run_cycle_with(true);
    EXPECT_FALSE(second.failed);
    EXPECT_EQ(second.batches, 0u);
    // Still one request in all, so a cycle with nothing new does not even post an empty batch.
    EXPECT_EQ(collector.requests().size(), 1u);
}

TEST(UploadCycle, AFailedDeliveryLeavesTheOffsetsByteForByteAndSendsAgainLater) {
    test::TelemetryCollector collector(503);
    ASSERT_TRUE(collector.ready());
    Spool s;
    // The test's own pid marks the writer as alive, so clean-up leaves the open file in place.
    const std::string open = "engine-" + std::to_string(::getpid()) + "-100-0000.open";
    put(s.spool / open, line(0));
    Uploader u(s.state, collector.endpoint(), meta);
    ASSERT_EQ(u.run_cycle_with(true).batches, 0u);  // 503 fails; empty offsets are written
    // The file grows between the two failures, so the second attempt carries more than the first
    // and still must not move the offset.
    append(s.spool / open, line(1));
    const std::string before = s.offsets();

    const CycleReport failed = u.run_cycle_with(true);
    EXPECT_TRUE(failed.failed);
    EXPECT_EQ(failed.batches, 0u);
    EXPECT_EQ(s.offsets(), before);
    EXPECT_EQ(collector.requests().size(), 2u);

    collector.set_status(200);
    const CycleReport sent = u.run_cycle_with(true);
    EXPECT_FALSE(sent.failed);
    EXPECT_EQ(sent.records, 2u);
    // The daemon's own open file stays while it runs, even when fully sent.
    EXPECT_TRUE(fs::exists(s.spool / open));
    // Both lines went in one batch once the collector accepted it, so the offset is the length of
    // two lines.
    EXPECT_EQ(s.offsets(), "{\"" + open + "\":" + std::to_string(2 * line(0).size()) + "}");
}

TEST(UploadCycle, FailuresBeforeAnAnswerLoseNothing) {
    struct Case {
        const char* what;
        Transport transport;
    };
    // Covers no status at all, a status of 0, a server error, and curl with a refused connection.
    // In each case the finished file must survive with its offset, ready for another try.
    const Case cases[] = {
        {"transport error",
         [](const std::string&, const std::string&, const std::string&) -> platform::Result<std::uint16_t> {
             return platform::fail(platform::ErrorKind::other, "\"/usr/bin/curl\" exited exit status: 7");
         }},
        {"status 0", [](const std::string&, const std::string&, const std::string&)
                         -> platform::Result<std::uint16_t> { return 0; }},
        {"status 500", [](const std::string&, const std::string&, const std::string&)
                           -> platform::Result<std::uint16_t> { return 500; }},
        {"real curl, nobody listening", &curl_transport},
    };
    for (const Case& c : cases) {
        Spool s;
        put(s.spool / "engine-1-100-0000.jsonl", line(0));
        // Written beforehand with an offset of 0, so that the check can compare the exact text
        // after the failure.
        put(s.spool / "offsets.json", R"({"engine-1-100-0000.jsonl":0})");
        Uploader u = s.uploader("http://127.0.0.1:9/");
        u.transport = c.transport;
        const CycleReport report = u.run_cycle_with(true);
        EXPECT_TRUE(report.failed) << c.what;
        EXPECT_EQ(s.offsets(), R"({"engine-1-100-0000.jsonl":0})") << c.what;
        EXPECT_TRUE(fs::exists(s.spool / "engine-1-100-0000.jsonl")) << c.what;
    }
}

TEST(UploadCycle, ARejectedBatchIsSkippedForGood) {
    // These statuses say that the batch itself is refused, and sending it again would give the
    // same answer. It counts as delivered and the offset moves on, otherwise one bad batch would
    // hold up everything behind it.
    for (const std::uint16_t status : {std::uint16_t{400}, std::uint16_t{413}, std::uint16_t{422}}) {
        Spool s;
        s.status = status;
        put(s.spool / "engine-1-100-0000.jsonl", line(0));
        Uploader u = s.uploader();
        const CycleReport report = u.run_cycle_with(true);
        EXPECT_FALSE(report.failed) << status;
        EXPECT_EQ(report.batches, 1u) << status;
        EXPECT_EQ(u.run_cycle_with(true).batches, 0u) << status;
        EXPECT_EQ(s.bodies.size(), 1u) << status;
    }
}

TEST(UploadCycle, WithoutConsentNothingIsReadOrSentButTheSpoolIsStillPruned) {
    // The empty string stands for a missing config file. Only an explicit true counts as consent,
    // so a false, an absent key and unreadable text are declined alike.
    for (const char* config : {"", R"({"upload":false,"name":"x"})", R"({"name":"x"})", "garbage"}) {
        Spool s;
        if (*config == '\0') {
            fs::remove(s.dir.path() / "telemetry" / "config.json");
        } else {
            s.consent(config);
        }
        put(s.spool / "engine-1-100-0000.jsonl", line(0));
        // Far over the folder's limit: the oldest finished files go.
        std::ofstream(s.spool / "engine-1-50-0000.jsonl").close();
        // One byte over the limit on its own, so pruning must remove it. It is made older
        // afterwards, since resizing renews the time, and so it goes before the small file, which
        // then fits and stays.
        fs::resize_file(s.spool / "engine-1-50-0000.jsonl", spool::folder_limit_bytes + 1);
        fs::last_write_time(s.spool / "engine-1-50-0000.jsonl", fs::file_time_type::clock::now() - 1h);
        Uploader u = s.uploader();
        // A forced cycle is no way around missing consent.
        for (bool forced : {true, false}) {
            const CycleReport report = u.run_cycle_with(forced);
            EXPECT_TRUE(report.declined) << config;
            EXPECT_EQ(report.batches, 0u);
            EXPECT_FALSE(report.failed);
        }
        EXPECT_TRUE(s.bodies.empty()) << config;
        // Declining comes before the identity is loaded, so no install id is created for someone
        // who has not agreed.
        EXPECT_FALSE(fs::exists(s.dir.path() / "telemetry" / "install.json")) << config;
        EXPECT_FALSE(fs::exists(s.spool / "engine-1-50-0000.jsonl")) << config;
        EXPECT_TRUE(fs::exists(s.spool / "engine-1-100-0000.jsonl")) << config;
    }
}

TEST(UploadCycle, ALineWaitsForItsLineFeed) {
    Spool s;
    const std::string open = "engine-" + std::to_string(::getpid()) + "-100-0000.open";
    const std::string whole = line(0);
    const std::string partial = line(1);
    // The second line is cut after 10 bytes, as if the writer were caught in the middle of it. The
    // first cycle must stop its offset at the end of the whole line, so that the next one picks up
    // the second from its first byte.
    put(s.spool / open, whole + partial.substr(0, 10));
    Uploader u = s.uploader();
    EXPECT_EQ(u.run_cycle_with(true).records, 1u);
    append(s.spool / open, partial.substr(10));
    EXPECT_EQ(u.run_cycle_with(true).records, 1u);
    ASSERT_EQ(s.bodies.size(), 2u);
    EXPECT_EQ(records_of(s.bodies[1]), std::vector<std::string>{partial.substr(0, partial.size() - 1)});
}

TEST(UploadCycle, BatchesAndFileReadsStayWithinOneMebibyte) {
    Spool s;
    // Lines of 1000 bytes each.
    const std::string filler(1000 - line(7, "k", R"({"x":""})").size(), 'a');
    auto lines_of_size = [&](std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) out += line(7, "k", R"({"x":")" + filler + "\"}");
        return out;
    };
    put(s.spool / "engine-1-100-0000.jsonl", lines_of_size(900));
    put(s.spool / "engine-1-200-0000.jsonl", lines_of_size(900));
    put(s.spool / "engine-1-300-0000.jsonl", lines_of_size(2100));
    Uploader u = s.uploader();

    const CycleReport first = u.run_cycle_with(true);
    // Two files of 900000 bytes do not fit one batch together, so each gets its own. One mebibyte
    // is 1048576 bytes, which holds 1048 whole lines and leaves 576 bytes over.
    EXPECT_EQ(first.batches, 3u);  // 900 + 900 + 1048 (the big file cut back to a whole line)
    EXPECT_EQ(first.records, 900u + 900u + 1048u);
    EXPECT_EQ(first.bytes, (900u + 900u + 1048u) * 1000u);
    // The limit applies to the record lines; the extra 1000 bytes leave room for the header.
    for (const std::string& body : s.bodies) EXPECT_LE(body.size(), batch_limit_bytes + 1000);
    EXPECT_TRUE(fs::exists(s.spool / "engine-1-300-0000.jsonl"));

    // Each cycle takes at most one read from a file, so the 2100 lines need three cycles: 1048,
    // 1048 and 4. Only after the last is the file removed together with its offset.
    EXPECT_EQ(u.run_cycle_with(true).records, 1048u);
    EXPECT_EQ(u.run_cycle_with(true).records, 4u);
    EXPECT_FALSE(fs::exists(s.spool / "engine-1-300-0000.jsonl"));
    EXPECT_EQ(s.offsets(), "{}");
}

TEST(UploadCycle, ALineTheCleaningDropsStillCountsAsSent) {
    Spool s;
    // The first line is not JSON and the second has a list for f, so cleaning drops both.
    put(s.spool / "engine-1-100-0000.jsonl", "not json\n" + line(0, "k", "[1]"));
    Uploader u = s.uploader();
    const CycleReport report = u.run_cycle_with(true);
    EXPECT_EQ(report.batches, 1u);
    EXPECT_EQ(report.records, 0u);
    ASSERT_EQ(s.bodies.size(), 1u);
    // A batch with only its header is still posted. The offset moves past the dropped lines and
    // the file can go; otherwise they would be read again in every cycle.
    EXPECT_NE(s.bodies[0].find("\"lines\":0}"), std::string::npos);
    EXPECT_FALSE(fs::exists(s.spool / "engine-1-100-0000.jsonl"));
}

TEST(UploadCycle, UnreadableOffsetsSendEverythingAgain) {
    Spool s;
    const std::string open = "engine-" + std::to_string(::getpid()) + "-100-0000.open";
    put(s.spool / open, line(0) + line(1));
    Uploader u = s.uploader();
    EXPECT_EQ(u.run_cycle_with(true).records, 2u);
    EXPECT_EQ(u.run_cycle_with(true).records, 0u);
    // Without usable offsets the file is read from the start again: the same two lines are sent
    // twice rather than being lost.
    put(s.spool / "offsets.json", "{broken");
    EXPECT_EQ(u.run_cycle_with(true).records, 2u);
}

TEST(UploadCleanUp, OpenFilesGoOnlyWhenTheirWriterIsGoneOrTheyAreADayOld) {
    Spool s;
    // A child that has ended and been reaped: its pid names no process.
    const pid_t gone = ::fork();
    // Leaves by _exit so that the child runs none of the test program's exit handlers and does not
    // flush its copied output buffers.
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    // The child has to be waited for, because an ended process keeps its pid until then and would
    // still look alive.
    int status = 0;
    ::waitpid(gone, &status, 0);
    const std::string mine = "engine-" + std::to_string(::getpid()) + "-100-0000.open";
    const std::string old_mine = "engine-" + std::to_string(::getpid()) + "-50-0000.open";
    const std::string dead = "engine-" + std::to_string(gone) + "-100-0000.open";
    // The number fits the unsigned 32 bits a file name allows but not a signed 32-bit pid, so it
    // can name no process and counts as gone.
    const std::string huge_pid = "engine-3000000000-100-0000.open";
    for (const auto& name : {mine, old_mine, dead, huge_pid}) put(s.spool / name, line(0));
    put(s.spool / "unrelated.txt", "kept");
    // Its writer, this process, is still alive, so age alone must be the reason it is removed.
    fs::last_write_time(s.spool / old_mine, fs::file_time_type::clock::now() - 25h);
    Uploader u = s.uploader();
    // All four files are sent in this cycle before any is removed, so clean-up costs no records.
    EXPECT_EQ(u.run_cycle_with(true).records, 4u);
    EXPECT_TRUE(fs::exists(s.spool / mine));
    EXPECT_FALSE(fs::exists(s.spool / old_mine));
    EXPECT_FALSE(fs::exists(s.spool / dead));
    EXPECT_FALSE(fs::exists(s.spool / huge_pid));
    EXPECT_TRUE(fs::exists(s.spool / "unrelated.txt"));
    // Offsets of removed files are dropped as well, which leaves only the file that stays.
    EXPECT_EQ(s.offsets(), "{\"" + mine + "\":" + std::to_string(line(0).size()) + "}");
}

TEST(UploadCycle, AnInstallFileThatDoesNotParseFailsTheCycleAndTouchesNothing) {
    Spool s;
    // Without a readable identity there is no install id to send under, so the cycle fails before
    // it posts a batch or writes offsets. The finished file waits for a later cycle.
    put(s.dir.path() / "telemetry" / "install.json", "{not json");
    put(s.spool / "engine-1-100-0000.jsonl", line(0));
    Uploader u = s.uploader();
    const CycleReport report = u.run_cycle_with(true);
    EXPECT_TRUE(report.failed);
    EXPECT_TRUE(s.bodies.empty());
    EXPECT_TRUE(fs::exists(s.spool / "engine-1-100-0000.jsonl"));
    EXPECT_FALSE(fs::exists(s.spool / "offsets.json"));
}

TEST(UploadHandleQueue, FourRequestsWaitAndAFifthIsAnsweredAtOnce) {
    Spool s;
    put(s.spool / "engine-1-100-0000.jsonl", line(0));
    // The transport refers to these locals from the uploader's thread, so they are declared ahead
    // of the handle and are destroyed after it.
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    std::atomic<int> posts{0};
    Uploader u(s.state, "http://127.0.0.1:9/", meta);
    u.transport = [&](const std::string&, const std::string&, const std::string&)
        -> platform::Result<std::uint16_t> {
        posts.fetch_add(1);
        std::unique_lock lock(mutex);
        // Holds the uploader inside its first post. The condition is checked under the lock, so a
        // release that comes before the wait is not missed.
        changed.wait(lock, [&] { return release; });
        return 200;
    };
    auto handle = Uploader::spawn(std::move(u));
    ASSERT_TRUE(handle.has_value());

    auto busy = std::async(std::launch::async, [&] { return handle->upload_now(30s); });
    // Once the post has begun, the first request has left the queue, and all four places are free
    // for the requests that follow.
    ASSERT_TRUE(test::eventually([&] { return posts.load() == 1; }, 10s));
    std::vector<std::future<UploadHandle::Answer>> waiting;
    std::atomic<int> asking{0};
    for (int i = 0; i < 4; ++i) {
        waiting.push_back(std::async(std::launch::async, [&] {
            asking.fetch_add(1);
            return handle->upload_now(30s);
        }));
    }
    // upload_now queues before it waits: a moment after the four ask, they
    // are there.
    ASSERT_TRUE(test::eventually([&] { return asking.load() == 4; }, 10s));
    std::this_thread::sleep_for(300ms);
    const auto started = std::chrono::steady_clock::now();
    const UploadHandle::Answer fifth = handle->upload_now(30s);
    EXPECT_EQ(fifth.outcome, UploadHandle::Outcome::no_answer);
    // The limit of 5 seconds lies far below the 30 the call may wait, so it shows that a full
    // queue is answered without waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    const auto first = busy.get();
    EXPECT_EQ(first.outcome, UploadHandle::Outcome::report);
    EXPECT_EQ(first.report.batches, 1u);
    for (auto& w : waiting) {
        const auto answer = w.get();
        EXPECT_EQ(answer.outcome, UploadHandle::Outcome::report);
        // The waiting requests each get a cycle's report of their own, but the first cycle has
        // already sent the only line, so they have nothing to deliver.
        EXPECT_EQ(answer.report.batches, 0u);
    }
}

TEST(UploadHandleQueue, WithoutAnInstalledHandleTheUploaderIsNotRunning) {
    // This is the free function, which depends on an installed handle; spawning an uploader in
    // another test does not install one.
    EXPECT_EQ(upload_now(10ms).outcome, UploadHandle::Outcome::not_running);
}

TEST(UploadThread, AnUrgentMarkerBringsAPeriodicCycleEarly) {
    Spool s;
    put(s.spool / "engine-1-100-0000.jsonl", line(0));
    std::atomic<int> posts{0};
    Uploader u(s.state, "http://127.0.0.1:9/", meta);
    u.transport = [&](const std::string&, const std::string&, const std::string&)
        -> platform::Result<std::uint16_t> {
        posts.fetch_add(1);
        return 200;
    };
    // Periodic cycles are an hour apart and the first comes without delay, so a second post within
    // the test can only come from the marker.
    u.schedule = Schedule{std::chrono::hours(1), std::chrono::milliseconds(0), std::chrono::milliseconds(50)};
    {
        auto handle = Uploader::spawn(std::move(u));
        ASSERT_TRUE(handle.has_value());
        // The first periodic cycle is due at once here.
        ASSERT_TRUE(test::eventually([&] { return posts.load() == 1; }, 10s));
        put(s.spool / "engine-1-200-0000.jsonl", line(1));
        std::this_thread::sleep_for(300ms);
        // A new file alone does not bring a cycle forward, which rules it out as the cause of the
        // second post below.
        EXPECT_EQ(posts.load(), 1);  // an hour is not over
        put(s.spool / "urgent", "");
        ASSERT_TRUE(test::eventually([&] { return posts.load() == 2; }, 10s));
        // Checked as soon as the second post is counted, so the marker has to be removed before
        // the cycle posts.
        EXPECT_FALSE(fs::exists(s.spool / "urgent"));
    }
}

}  // namespace
}  // namespace pemu::telemetry::upload
