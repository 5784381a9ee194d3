// The login environment: the framed dump and its bounds, the reader that
// finds it in a shell's output, and whole captures through a real login
// shell that execs the built program.

#include "pemu/remote/environment.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "pemu/platform/fd.hpp"
#include "pemu/test/environment.hpp"
#include "pemu/test/temp_dir.hpp"
#include "remote_program.hpp"

namespace pemu::remote::environment {
namespace {

std::string framed(std::string_view body) {
    std::string out(dump_marker);
    const std::uint64_t n = body.size();
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
    out += body;
    return out;
}

std::string body_of(std::string_view cwd, const std::vector<std::string>& entries) {
    std::string body(cwd);
    body.push_back('\0');
    for (const auto& e : entries) {
        body += e;
        body.push_back('\0');
    }
    return body;
}

TEST(EnvironmentDump, ParsesFiltersSortsAndRefusesByItsBounds) {
    const auto parsed = parse_environment_dump(
        framed(body_of("/work", {"ZED=1", "=empty", "PWD=/x", "SSH_AUTH_SOCK=s", "PEMU_ENV_CAPTURE=1",
                                 "_=/bin/sh", "A=x=y", "SHLVL=2", "OLDPWD=/", "A=second"})) +
        "ignored trailing bytes");
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->first, "/work");
    const Pairs expected{{"", "empty"}, {"A", "x=y"}, {"A", "second"}, {"ZED", "1"}};
    EXPECT_EQ(parsed->second, expected);

    // Only the folder, without a terminating zero byte.
    const auto bare = parse_environment_dump(framed("/only"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->first, "/only");
    EXPECT_TRUE(bare->second.empty());

    const std::vector<std::string> many_ok(max_variables, "V=1");
    EXPECT_TRUE(parse_environment_dump(framed(body_of("/", many_ok))));
    auto too_many = many_ok;
    too_many.push_back("PWD=skipped-does-not-count");
    EXPECT_TRUE(parse_environment_dump(framed(body_of("/", too_many))));
    too_many.push_back("W=1");

    struct Case {
        std::string payload;
        std::string message;
    };
    const Case cases[] = {
        {"PEMUENV", "environment marker is missing"},
        {"PEMUENV2" + std::string(9, '\0'), "environment marker is missing"},
        {std::string(dump_marker) + "1234", "environment length header is incomplete"},
        {framed("/a").substr(0, 18), "captured environment is incomplete"},
        {framed(body_of("relative", {})), "captured cwd is not absolute"},
        {framed(body_of("/", {"NOEQUALS"})), "captured environment entry has no '='"},
        {framed(body_of("/", {"V=" + std::string(max_value + 1, 'v')})),
         "captured environment value exceeds 64 KiB"},
        {framed(body_of("/", too_many)), "captured environment exceeds 4096 variables"},
        {framed(body_of("/", {"V=\xff"})), "UTF-8"},
    };
    for (const auto& c : cases) {
        const auto failed = parse_environment_dump(c.payload);
        ASSERT_FALSE(failed) << c.message;
        EXPECT_EQ(failed.error().kind, platform::ErrorKind::invalid_data);
        EXPECT_NE(failed.error().message.find(c.message), std::string::npos)
            << failed.error().message;
    }
    EXPECT_TRUE(parse_environment_dump(framed(body_of("/", {"V=" + std::string(max_value, 'v')}))));
}

DumpStream read_written(const std::vector<std::string>& writes) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    platform::UniqueFd read_end(fds[0]);
    std::thread writer([&, fd = fds[1]] {
        for (const auto& w : writes) {
            std::size_t at = 0;
            while (at < w.size()) {
                const auto n = ::write(fd, w.data() + at, w.size() - at);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ::close(fd);
    });
    auto stream = read_dump_stream(read_end.get());
    writer.join();
    EXPECT_TRUE(stream);
    return stream ? *stream : DumpStream{};
}

TEST(EnvironmentDump, TheReaderFindsASplitMarkerAndKeepsOutputAroundItAsNoise) {
    const std::string dump = framed(body_of("/w", {"A=1"}));
    // 16,384-byte reads: the marker straddles the first two.
    const std::string before(16384 - 4, 'n');
    const auto split = read_written({before + dump.substr(0, 4), dump.substr(4), "after-the-dump"});
    EXPECT_EQ(split.noise, before + "after-the-dump");
    EXPECT_EQ(split.payload, dump);
    EXPECT_FALSE(split.payload_exceeded);

    // Output written right after the dump, arriving in the same read as its
    // last bytes, is noise again.
    const auto joined = read_written({"before-" + dump + "-after"});
    EXPECT_EQ(joined.noise, "before--after");
    EXPECT_EQ(joined.payload, dump);

    // Eight bytes that only look like the start of a marker stay noise.
    const auto lookalike = read_written({"hello PEMUENV1"});
    EXPECT_EQ(lookalike.noise, "hello PEMUENV1");
    EXPECT_TRUE(lookalike.payload.empty());

    const std::string at_limit = framed(std::string(max_dump_body, 'x'));
    EXPECT_FALSE(read_written({at_limit}).payload_exceeded);
    EXPECT_TRUE(read_written({framed(std::string(max_dump_body + 1, 'x'))}).payload_exceeded);
}

class Capture : public ::testing::Test {
  protected:
    void SetUp() override {
        test::write_file(home_ / ".profile",
                         "echo profile-noise\nexport FROM_PROFILE=yes\nmkdir -p \"$HOME/work\"\n");
    }
    proto::EnvironmentCaptureRequest request(std::optional<std::string> cwd,
                                             std::uint64_t timeout = 5000) {
        return {std::move(cwd), timeout};
    }
    test::TempDir home_{"pemu-env-home"};
    test::EnvVar home_var_{"HOME", home_.path().string()};
};

TEST_F(Capture, TheLoginShellsEnvironmentAndFolderComeBackWithItsNoise) {
    const auto program = testing::remote_program();
    for (const auto& [cwd, expected] :
         std::vector<std::pair<std::optional<std::string>, std::string>>{
             {std::nullopt, home_.path().string()},
             {"~", home_.path().string()},
             {"~/work", (home_ / "work")},
             {(home_ / "work"), (home_ / "work")}}) {
        auto result = capture_environment(request(cwd), program, "/bin/sh");
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->cwd, expected);
        EXPECT_EQ(result->shell, "/bin/sh");
        bool found = false;
        for (const auto& v : result->environment) {
            EXPECT_FALSE(v.name.starts_with("PEMU_") || v.name == "PWD" || v.name == "_") << v.name;
            if (v.name == "FROM_PROFILE") found = v.value == "yes";
        }
        EXPECT_TRUE(found);
        EXPECT_EQ(result->diagnostics, "profile-noise\nprofile-noise\n");
    }
}

TEST_F(Capture, BadRequestsAFailingCdAndAHangingShellFailAsTheyShould) {
    const auto program = testing::remote_program();
    for (const auto& [req, message] :
         std::vector<std::pair<proto::EnvironmentCaptureRequest, std::string>>{
             {request(std::nullopt, 0),
              "invalid launch request: environment timeout must be between 1 and 10000 ms"},
             {request(std::nullopt, 10001),
              "invalid launch request: environment timeout must be between 1 and 10000 ms"},
             {request("relative"), "invalid launch request: environment cwd must be absolute or "
                                   "home-relative, normalized and NUL-free"},
             {request("/srv/../etc"), "invalid launch request: environment cwd must be absolute or "
                                      "home-relative, normalized and NUL-free"}}) {
        const auto failed = capture_environment(req, program, "/bin/sh");
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, platform::ErrorKind::invalid_input);
        EXPECT_EQ(failed.error().message, message);
    }
    const auto missing = capture_environment(request("/no/such/folder"), program, "/bin/sh");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("login shell exited with exit status: "))
        << missing.error().message;
    EXPECT_NE(missing.error().message.find("/no/such/folder"), std::string::npos);

    test::write_file(home_ / ".profile", "sleep 1000 &\nsleep 1000\n");
    const auto started = std::chrono::steady_clock::now();
    const auto hung = capture_environment(request(std::nullopt, 200), program, "/bin/sh");
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().kind, platform::ErrorKind::timed_out);
    EXPECT_EQ(hung.error().message, "login environment capture timed out");
    // The readers returned, so the whole group (the background sleep with
    // its copy of the pipes) was killed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(DumpEnvironmentVerb, RefusesToDumpUnlessTheCaptureAskedForIt) {
    const auto run = testing::run_copy(testing::remote_program(), {"__dump-environment"},
                                       std::map<std::string, std::string>{{"PATH", "/bin"}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "pemu-remote: environment capture was not requested\n");
}

}  // namespace
}  // namespace pemu::remote::environment
