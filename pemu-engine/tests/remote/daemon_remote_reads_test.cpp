// What a remote session produced beside its text, read through the real
// daemon as for a local one: the diff of its checkout on the host, the
// pictures its programs placed there, and its agent's status. The host is
// the loopback sshd fixture, so what the host holds can be checked here.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <vector>

#include "daemon/daemon_fixture.hpp"
#include "pemu/json/json.hpp"
#include "pemu/proto/methods/base64_bytes.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/temp_dir.hpp"
#include "daemon_remote_fixture.hpp"
#include "sshd_suite.hpp"
#include "support.hpp"

namespace pemu::engine::remote {
namespace {

using namespace std::chrono_literals;
using control::test::member;
using control::test::text_of;
using control::test::with_session;
using testing::sh_quote;

class DaemonRemoteReads : public testing::RemoteDaemonTest {
  protected:
    DaemonRemoteReads() : RemoteDaemonTest("pemu-remote-reads") {}
    void TearDown() override {
        RemoteDaemonTest::TearDown();
        std::error_code ignored;
        for (const auto& path : host_paths_) std::filesystem::remove_all(path, ignored);
    }
    // A fresh folder in the host account's home, removed after the test.
    std::filesystem::path host_folder(const std::string& name) {
        const std::filesystem::path folder = std::filesystem::path(sshd_->remote_home()) / name;
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        host_paths_.push_back(folder);
        return folder;
    }
    void own_for_host(const std::filesystem::path& path) {
        const auto owned = pemu::test::run_shell_split("chown -R " + sshd_->user() + " " +
                                                       sh_quote(path.string()));
        ASSERT_EQ(owned.status, 0) << owned.err;
    }
    // The fake agent as `program`, first on the host account's login PATH.
    void install_host_agent(const std::string& program) {
        const std::filesystem::path folder = host_folder("reads-agents");
        const auto installed =
            sshd_->install_program(control::test::fake_agent_program, folder.filename().string());
        ASSERT_TRUE(installed) << installed.error();
        pemu::test::write_file(
            folder / program,
            "#!/bin/sh\nexec " + sh_quote((folder / "fake-agent").string()) + " \"$@\"\n");
        for (const std::string& file : {std::string("fake-agent"), program}) {
            std::filesystem::permissions(folder / file, std::filesystem::perms(0755));
        }
        put_first_on_host_path(folder);
    }
    // The shipped manifest `name` with `rules`, as the daemon's override.
    void override_rules(const std::string& name, const std::string& rules) {
        // The shipped manifest with only its rules replaced.
        auto manifest = json::parse(control::test::read_file(pemu::test::binary_dir() + "/bin/manifests/" + name));
        auto replaced = json::parse(rules);
        ASSERT_TRUE(manifest.has_value() && manifest->if_object() != nullptr) << name;
        ASSERT_TRUE(replaced.has_value()) << rules;
        manifest->if_object()->insert_or_assign("rules", std::move(*replaced));
        std::filesystem::create_directories(support / "manifests" / "overrides");
        pemu::test::write_file(support / "manifests" / "overrides" / name, json::to_text(*manifest));
        restart();
    }
    std::vector<std::filesystem::path> host_paths_;
};

// git run here on the host's folder, as this test's user; the host's
// account may own the checkout.
std::string local_git(const std::filesystem::path& repo, const std::string& args) {
    const auto ran = pemu::test::run_shell_split("cd " + sh_quote(repo.string()) +
                                                 " && LC_ALL=C git -c safe.directory='*' " + args);
    EXPECT_TRUE(ran.status == 0 || ran.status == 1) << args << ": " << ran.err;
    return ran.out;
}

std::string patch_of(const json::Value& answer) {
    auto bytes = proto::base64_bytes::deserialize(*member(answer, "patch"));
    EXPECT_TRUE(bytes) << json::to_text(answer);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The diff of a checkout on the host is the one git gives for that folder
// here: commits since the default branch, the uncommitted edit and
// deletion, and the new file as a diff from /dev/null, byte for byte.
TEST_F(DaemonRemoteReads, TheDiffOfACheckoutOnTheHostIsGitsOwn) {
    const std::filesystem::path repo = host_folder("diff-repo");
    const std::string made =
        "git init -q -b main . && printf 'one\\ntwo\\n' > kept.txt && "
        "printf 'gone\\n' > removed.txt && git add . && "
        "git -c user.name=t -c user.email=t@t commit -q -m first && "
        "git checkout -q -b feature && printf 'branch\\n' > branch.txt && git add . && "
        "git -c user.name=t -c user.email=t@t commit -q -m second && "
        "printf 'one\\nTWO \\377\\n' > kept.txt && rm removed.txt && "
        "printf 'fresh\\n' > 'new file.txt'";
    const auto built = pemu::test::run_shell_split("cd " + sh_quote(repo.string()) + " && " + made);
    ASSERT_EQ(built.status, 0) << built.err;
    own_for_host(repo);
    const std::string id = spawn_remote(R"({"kind":"shell","host":"h1","cwd":"~/diff-repo"})");
    ASSERT_FALSE(id.empty());

    const std::string fresh =
        local_git(repo, "diff --no-index --no-color --unified=3 -- /dev/null 'new file.txt'");
    ASSERT_NE(fresh.find("+fresh"), std::string::npos) << fresh;
    const std::string merge_base = local_git(repo, "merge-base main HEAD");
    struct Case {
        std::string base;
        std::string base_ref;
        std::string expected;
    };
    const Case cases[] = {
        {"", "main",
         local_git(repo, "diff --no-ext-diff --no-color --unified=3 " + merge_base.substr(0, 40) +
                             " --") +
             fresh},
        {R"(,"base":"head")", "HEAD",
         local_git(repo, "diff --no-ext-diff --no-color --unified=3 HEAD --") + fresh},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base_ref);
        const json::Value answer = ok("session.read_diff", with_session(id, c.base));
        EXPECT_EQ(text_of(member(answer, "repoRoot")), repo.string()) << json::to_text(answer);
        EXPECT_EQ(text_of(member(answer, "baseRef")), c.base_ref);
        EXPECT_EQ(json::to_text(*member(answer, "truncated")), "false");
        const std::string patch = patch_of(answer);
        EXPECT_EQ(patch, c.expected);
        for (const char* part : {"-gone", "+TWO \xff", "+fresh"})
            EXPECT_NE(patch.find(part), std::string::npos) << part;
        EXPECT_EQ(patch.find("+branch") != std::string::npos, c.base_ref == "main") << patch;
    }

    // A folder that is no checkout answers git's own complaint; a host gone
    // from hosts.json is named.
    const std::string plain = spawn_remote(R"({"kind":"shell","host":"h1","cwd":"~"})");
    const json::Value refused = call("session.read_diff", with_session(plain));
    EXPECT_EQ(member(refused, "ok"), nullptr) << json::to_text(refused);
    EXPECT_NE(control::test::error_message(refused).find("not a git repository"), std::string::npos)
        << json::to_text(refused);
    write_hosts("[]");
    const json::Value unknown = call("session.read_diff", with_session(id));
    EXPECT_EQ(control::test::error_code(unknown), "bad_request") << json::to_text(unknown);
    EXPECT_EQ(control::test::error_message(unknown), "unknown host \"h1\"; check hosts.json");
}

std::vector<std::uint8_t> decoded(const json::Value& answer) {
    const json::Value* data = member(answer, "data");
    if (data == nullptr) {
        ADD_FAILURE() << json::to_text(answer).substr(0, 400);
        return {};
    }
    auto bytes = proto::base64_bytes::deserialize(*data);
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// Pictures a program on the host places (kitty and iTerm2 forms) are kept by
// the host's screen and read back through the daemon with their exact bytes,
// chunk by chunk.
TEST_F(DaemonRemoteReads, PicturesPrintedOnTheHostAreReadBackWhole) {
    const std::filesystem::path folder = host_folder("images");
    // 300 × 300 RGBA pixels: more than one chunk of the host's answers.
    constexpr std::uint32_t side = 300;
    std::vector<std::uint8_t> pixels(std::size_t{side} * side * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<std::uint8_t>(i * 7 % 251);
    const std::string encoded = proto::base64_bytes::encode(pixels);
    std::string kitty;
    for (std::size_t at = 0; at < encoded.size(); at += 4096) {
        kitty += at == 0 ? "\x1b_Ga=T,f=32,s=300,v=300,i=7,q=2,c=8,r=4," : "\x1b_G";
        kitty += at + 4096 >= encoded.size() ? "m=0;" : "m=1;";
        kitty += encoded.substr(at, 4096) + "\x1b\\";
    }
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x03\0\0\0\x02\x08\x06\0\0\0", 29);
    png += "rest of the file";
    const std::vector<std::uint8_t> png_bytes(png.begin(), png.end());
    const std::string iterm =
        "\x1b]1337;File=inline=1:" + proto::base64_bytes::encode(png_bytes) + "\x07";
    pemu::test::write_file(folder / "kitty.seq", kitty + "\n");
    pemu::test::write_file(folder / "iterm.seq", iterm + "\n");
    own_for_host(folder);

    const std::string id = spawn_remote(R"({"kind":"shell","host":"h1","cwd":"~/images"})");
    ASSERT_FALSE(id.empty());
    type(id, "cat kitty.seq iterm.seq; echo SHOWN-$((6*7))");
    ASSERT_TRUE(screen_shows(id, "SHOWN-42", 30s)) << screen_text(id);

    // The keys come from the host's rows, as the screen's anchors name them.
    std::vector<std::string> keys;
    ASSERT_TRUE(pemu::test::eventually(
        [&] {
            const std::string cells =
                json::to_text(ok("session.read_scrollback_cells",
                                 with_session(id, R"(,"firstRow":0,"maxRows":200)")));
            static const std::regex anchor("pemu-image:([0-9A-Za-z.-]+)/");
            keys.clear();
            for (auto it = std::sregex_iterator(cells.begin(), cells.end(), anchor);
                 it != std::sregex_iterator(); ++it) {
                if (std::find(keys.begin(), keys.end(), (*it)[1]) == keys.end())
                    keys.push_back((*it)[1]);
            }
            return keys.size() == 2;
        },
        30s))
        << keys.size();

    struct Case {
        std::string format;
        std::uint32_t width, height;
        const std::vector<std::uint8_t>& bytes;
    };
    const Case cases[] = {{"rgba", side, side, pixels}, {"png", 3, 2, png_bytes}};
    for (std::size_t i = 0; i < 2; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.format);
        const auto image_params = [&](std::uint64_t offset) {
            return with_session(id, ",\"key\":" + control::test::quoted(keys[i]) +
                                        ",\"offset\":" + std::to_string(offset));
        };
        std::vector<std::uint8_t> whole;
        std::size_t chunks = 0;
        for (;;) {
            const json::Value chunk = ok("session.read_image", image_params(whole.size()));
            ASSERT_EQ(text_of(member(chunk, "format")), c.format)
                << json::to_text(chunk).substr(0, 300);
            EXPECT_EQ(control::test::int_of(member(chunk, "width")), c.width);
            EXPECT_EQ(control::test::int_of(member(chunk, "height")), c.height);
            ASSERT_EQ(control::test::int_of(member(chunk, "total")),
                      static_cast<std::int64_t>(c.bytes.size()));
            ASSERT_EQ(control::test::int_of(member(chunk, "offset")),
                      static_cast<std::int64_t>(whole.size()));
            const std::vector<std::uint8_t> part = decoded(chunk);
            ASSERT_FALSE(part.empty());
            whole.insert(whole.end(), part.begin(), part.end());
            ++chunks;
            if (whole.size() >= c.bytes.size()) break;
        }
        EXPECT_TRUE(whole == c.bytes) << "the chunks put together are not the picture printed";
        EXPECT_EQ(chunks > 1, c.bytes.size() > 262144) << chunks;
        // Past the end: an empty chunk at the end.
        const json::Value beyond = ok("session.read_image", image_params(c.bytes.size() + 10));
        EXPECT_EQ(control::test::int_of(member(beyond, "offset")),
                  static_cast<std::int64_t>(c.bytes.size()));
        EXPECT_TRUE(decoded(beyond).empty());
    }
    for (const std::string key : {"ffff.9", "not/a key"}) {
        const json::Value refused =
            call("session.read_image",
                 with_session(id, ",\"key\":" + control::test::quoted(key) + ",\"offset\":0"));
        EXPECT_EQ(control::test::error_code(refused), "image_not_found")
            << key << " " << json::to_text(refused);
        EXPECT_EQ(control::test::error_message(refused), "No such image");
    }
}

// An agent on the host takes its status from the host's screen as the
// manifest's rules read it: it leaves "starting" once the startup grace is
// over and the next evaluation sees its prompt, and a screen that means work
// turns it "working".
TEST_F(DaemonRemoteReads, AnAgentOnTheHostTakesItsStatusFromItsScreen) {
    install_host_agent("claude");
    override_rules("claude-code.json",
                   R"([{"id":"typed-work","state":"working","priority":20,)"
                   R"("region":"whole_recent","when":{"contains":"> go-work"}},)"
                   R"({"id":"composer-idle","state":"idle","priority":10,)"
                   R"("region":"whole_recent","when":{"contains":"? for shortcuts"}}])");
    const std::string id = spawn_remote(R"({"kind":"claude-code","host":"h1","cwd":"~"})");
    ASSERT_FALSE(id.empty());
    const auto spawned_at = std::chrono::steady_clock::now();
    std::string record;
    const auto reaches = [&](const std::string& status, const std::string& rule) {
        return pemu::test::eventually(
            [&] {
                const auto listed_record = listed(id);
                record = listed_record ? json::to_text(*listed_record) : "no record";
                const json::Value* evidence =
                    listed_record ? member(*listed_record, "statusEvidence") : nullptr;
                return listed_record &&
                       json::to_text(*member(*listed_record, "status")) == status &&
                       evidence != nullptr &&
                       text_of(member(*evidence, "source")) == "screenRule" &&
                       text_of(member(*evidence, "matchedRuleId")) == rule;
            },
            30s);
    };
    ASSERT_TRUE(reaches(R"({"idle":{}})", "composer-idle")) << record << "\n" << screen_text(id);
    // The grace is 3 s and the idle pump evaluates every second; the rest is
    // room for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - spawned_at, 12s);

    type(id, "go-work");
    EXPECT_TRUE(reaches(R"({"working":{}})", "typed-work")) << record << "\n" << screen_text(id);
}

// An agent whose status only its process tells (no screen rules, no hooks)
// turns "working" when the host's program writes.
TEST_F(DaemonRemoteReads, AnAgentOnTheHostWithoutRulesWorksWhenItWrites) {
    install_host_agent("gemini");
    const std::string id = spawn_remote(R"({"kind":"gemini","host":"h1","cwd":"~"})");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(screen_shows(id, "? for shortcuts", 30s)) << screen_text(id);
    type(id, "hello");
    std::string record;
    EXPECT_TRUE(pemu::test::eventually(
        [&] {
            const auto listed_record = listed(id);
            record = listed_record ? json::to_text(*listed_record) : "no record";
            const json::Value* evidence =
                listed_record ? member(*listed_record, "statusEvidence") : nullptr;
            return listed_record &&
                   json::to_text(*member(*listed_record, "status")) == R"({"working":{}})" &&
                   evidence != nullptr && text_of(member(*evidence, "source")) == "processLiveness";
        },
        30s))
        << record;
}

}  // namespace
}  // namespace pemu::engine::remote
