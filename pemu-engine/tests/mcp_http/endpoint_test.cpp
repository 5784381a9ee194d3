// The endpoint's identity: HMAC against published vectors, tokens and the
// forms verify refuses, the owner-only key and port files, and the port a
// restarted daemon gets back.

#include "pemu/engine/mcp_http/endpoint.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "pemu/platform/tcp_socket.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::mcp_http {
namespace {

namespace fs = std::filesystem;
using test::file_bytes;
using test::mode_of;
using test::write_file;

// Checks the MCP HTTP endpoint in two layers. The HMAC and token tests build McpHttpEndpoint
// straight from a port number and a key, with no file or socket of their own. The write_private
// and bind tests work in a temporary folder, where the key and port files carry state from one
// bind to the next: bind reads what a test left there, and the test reads back what bind wrote.
// The result of bind holds the listener, so a test of a restart must drop the first result before
// it binds again.
std::string hex(const Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : digest) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

// A key shorter than the block is padded with zero bytes, so these 32-byte
// keys give the digests published for the shorter keys.
Key padded(std::string_view bytes) {
    // Value-initialising clears the whole key, which is where the zero padding comes from.
    // std::copy checks no length, so the argument may hold at most the 32 bytes of a Key.
    Key key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

TEST(McpHttpHmac, MatchesPublishedVectors) {
    struct Case {
        Key key;
        std::string message;
        std::string digest;
    };
    // The key lengths are 20, 4 and 20 bytes. "Jefe" gets 28 zero bytes here and HMAC itself adds
    // 32 more to fill SHA-256's 64-byte block, the same block that the 4-byte key alone would
    // give.
    const std::vector<Case> cases{
        {padded(std::string(20, '\x0b')), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {padded("Jefe"), "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {padded(std::string(20, '\xaa')), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    };
    for (const Case& c : cases) EXPECT_EQ(hex(hmac_sha256(c.key, c.message)), c.digest) << c.message;
}

Key key_of(unsigned char fill) {
    Key key{};
    key.fill(fill);
    return key;
}

TEST(McpHttpToken, IsTheIdADotAndTheLowerCaseDigest) {
    const McpHttpEndpoint endpoint(49152, key_of(7));
    EXPECT_EQ(endpoint.url(), "http://127.0.0.1:49152/mcp");
    const std::string token = endpoint.token("s_0123456789ab");
    // The expected digest is computed over the id alone, so the port in the endpoint must not
    // enter the token.
    EXPECT_EQ(token, "s_0123456789ab." + hex(hmac_sha256(key_of(7), "s_0123456789ab")));
    EXPECT_TRUE(std::regex_match(token, std::regex(R"(s_0123456789ab\.[0-9a-f]{64})"))) << token;
    EXPECT_EQ(endpoint.verify(token), std::optional<std::string_view>("s_0123456789ab"));
    // Same key, same id: the same token; another id or key: another.
    EXPECT_EQ(McpHttpEndpoint(1, key_of(7)).token("s_0123456789ab"), token);
    EXPECT_NE(endpoint.token("s_0123456789ac"), token);
    EXPECT_NE(McpHttpEndpoint(49152, key_of(8)).token("s_0123456789ab"), token);
    // An id with dots of its own keeps them.
    const std::string dotted = endpoint.token("a.b");
    EXPECT_TRUE(dotted.starts_with("a.b.")) << dotted;
    // The id comes back whole only if the token is split at its last dot; a split at the first
    // would give "a". The digest is hex and has no dot, so the last one is always the separator.
    EXPECT_EQ(endpoint.verify(dotted), std::optional<std::string_view>("a.b"));
}

TEST(McpHttpToken, VerifyRefusesEverythingButTheExactToken) {
    const McpHttpEndpoint endpoint(1, key_of(7));
    const McpHttpEndpoint other_key(1, key_of(9));
    const std::string good = endpoint.token("s_a");
    // "s_a." is four characters long, so everything from index 4 on is the 64-digit digest.
    const std::string digest = good.substr(4);
    std::string upper = digest;
    // The cast matters because toupper is undefined for a negative char. The case needs at least
    // one letter in the digest; key and id are fixed, so the digest is the same in every run.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string flipped_last = good;
    // The replacement is again a lower-case hex digit, so the token keeps its form and only its
    // value is wrong. Changing the last digit here and the first below catches a comparison that
    // covers just part of the digest.
    flipped_last.back() = flipped_last.back() == '0' ? '1' : '0';
    std::string flipped_first = good;
    flipped_first[4] = flipped_first[4] == '0' ? '1' : '0';
    const std::vector<std::pair<std::string, std::string>> refused{
        {"empty", ""},
        {"no dot", "s_a" + digest},
        {"leading dot", "." + digest},
        {"empty digest", "s_a."},
        {"upper-case digest", "s_a." + upper},
        {"63 digits", good.substr(0, good.size() - 1)},
        {"65 digits", good + "0"},
        {"last digit wrong", flipped_last},
        {"first digit wrong", flipped_first},
        // Another session's digest under this id: no replay across sessions.
        {"another session's digest", "s_b." + digest},
        {"another key's token", other_key.token("s_a")},
        {"trailing dot", good + "."},
    };
    // Without this check a verify that refuses every token would pass the loop below.
    EXPECT_EQ(endpoint.verify(good), std::optional<std::string_view>("s_a"));
    for (const auto& [what, token] : refused) EXPECT_FALSE(endpoint.verify(token)) << what;
}

TEST(McpHttpFiles, WritePrivateReplacesAtomicallyOwnerOnly) {
    const test::TempDir dir{"pemu-mcp-write"};
    // With the process mask cleared, the modes 0600 and 0700 expected below have to come from
    // write_private itself and not from a strict umask.
    const test::Umask open_umask(0);
    const std::string target = dir / "sub/deeper/mcp-http.key";
    ASSERT_TRUE(write_private(target, "first").has_value());
    EXPECT_EQ(file_bytes(target), "first");
    EXPECT_EQ(mode_of(target), 0600U);
    EXPECT_EQ(mode_of(dir / "sub"), 0700U);
    EXPECT_EQ(mode_of(dir / "sub/deeper"), 0700U);
    // A link in the target's place is replaced, never followed.
    const std::string elsewhere = dir / "elsewhere";
    write_file(elsewhere, "untouched", 0644);
    // create_symlink fails on a name that exists, so the file from the first write has to go
    // first.
    fs::remove(target);
    fs::create_symlink(elsewhere, target);
    // The length is given because the text starts with a zero byte: 1 + 6 letters = 7. Built from
    // the bare literal, the string would end at that byte and be empty.
    ASSERT_TRUE(write_private(target, std::string("\0second", 7)).has_value());
    EXPECT_EQ(file_bytes(target), std::string("\0second", 7));
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(file_bytes(elsewhere), "untouched");
    // Nothing is left beside it.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "sub/deeper")) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"mcp-http.key"});
    // A folder where the parent should be fails and leaves nothing behind.
    write_file(dir / "plain", "x");
    // plain is a regular file, so no folder can exist under that name and the write has to return
    // an error.
    EXPECT_FALSE(write_private(dir / "plain/mcp-http.key", "x").has_value());
}

// A port nothing listens on at the moment.
std::uint16_t free_port() {
    // Listening on port 0 lets the system pick the number. The listener is a local and closes on
    // return, which frees the port for the caller to bind; 0 reports that no listener could be
    // opened.
    auto listener = platform::tcp_socket::listen_loopback(0);
    return listener ? *platform::tcp_socket::local_port(listener->get()) : 0;
}

// Tells whether a path still names the same file. A new file renamed into its place has another
// inode, so equal values before and after a bind mean that the file was not replaced.
struct Stat {
    ino_t inode = 0;
    bool operator==(const Stat&) const = default;
};
Stat stat_of(const std::string& path) {
    // lstat looks at a link itself and not at its target. The struct starts zeroed, so a failed
    // call does not leave an indeterminate inode.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return {st.st_ino};
}

// Gives each test a fresh folder. The two names must match those bind uses inside the folder it is
// given, and dir has to be declared first because both paths are initialised from it.
class McpHttpBind : public ::testing::Test {
  protected:
    test::TempDir dir{"pemu-mcp-bind"};
    std::string key_path = dir / "mcp-http.key";
    std::string port_path = dir / "mcp-http.port";
};

TEST_F(McpHttpBind, FirstBindMakesKeyAndPortFilesAndListensOnLoopback) {
    auto bound = bind(dir.path());
    ASSERT_TRUE(bound.has_value()) << bound.error().message;
    const std::uint16_t port = bound->endpoint.port();
    EXPECT_EQ(bound->endpoint.url(), "http://127.0.0.1:" + std::to_string(port) + "/mcp");
    // Asks the socket itself, so an endpoint that reported a number other than the one really
    // bound would fail here.
    EXPECT_EQ(*platform::tcp_socket::local_port(bound->listener.get()), port);
    EXPECT_EQ(file_bytes(key_path).size(), 32U);
    EXPECT_EQ(mode_of(key_path), 0600U);
    EXPECT_EQ(file_bytes(port_path), std::to_string(port) + "\n");
    EXPECT_EQ(mode_of(port_path), 0600U);
    // The listener takes connections on 127.0.0.1.
    EXPECT_TRUE(platform::tcp_socket::connect_loopback(port).has_value());
}

TEST_F(McpHttpBind, ARestartKeepsKeyTokensAndAFreePortWithoutRewritingIt) {
    std::string token;
    std::uint16_t port = 0;
    {
        // first lives only in this block. Its listener must be closed before the second bind,
        // which would otherwise find the port taken and move to another.
        auto first = bind(dir.path());
        ASSERT_TRUE(first.has_value()) << first.error().message;
        token = first->endpoint.token("s_x");
        port = first->endpoint.port();
    }
    const Stat key_before = stat_of(key_path);
    const Stat port_before = stat_of(port_path);
    ::chmod(key_path.c_str(), 0644);
    auto second = bind(dir.path());
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_EQ(second->endpoint.port(), port);
    EXPECT_EQ(second->endpoint.verify(token), std::optional<std::string_view>("s_x"));
    EXPECT_EQ(stat_of(key_path), key_before);
    EXPECT_EQ(stat_of(port_path), port_before);
    // The mode was loosened to 0644 before the second bind. Since the inode is unchanged, bind
    // must have tightened the existing file rather than written a new one.
    EXPECT_EQ(mode_of(key_path), 0600U);
}

TEST_F(McpHttpBind, AKeyOfAnotherLengthOrNotOurOwnIsReplaced) {
    const std::string outside = dir / "outside.key";
    // The target has the right length, so being a link is the only reason left to refuse it.
    write_file(outside, std::string(32, 'k'));
    struct Case {
        std::string what;
        std::function<void()> prepare;
    };
    const std::vector<Case> cases{
        {"31 bytes", [&] { write_file(key_path, std::string(31, 'k')); }},
        {"33 bytes", [&] { write_file(key_path, std::string(33, 'k')); }},
        {"empty", [&] { write_file(key_path, ""); }},
        {"a link to 32 bytes", [&] { fs::create_symlink(outside, key_path); }},
        {"a folder", [&] { fs::create_directory(key_path); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case before left a key file here, and neither a link nor a folder can be created
        // over an existing name.
        fs::remove_all(key_path);
        c.prepare();
        if (c.what == "a folder") {
            // Nothing can be renamed over a folder: the start fails.
            EXPECT_FALSE(bind(dir.path()).has_value());
            continue;
        }
        auto bound = bind(dir.path());
        ASSERT_TRUE(bound.has_value()) << bound.error().message;
        EXPECT_FALSE(fs::is_symlink(key_path));
        const std::string key = file_bytes(key_path);
        ASSERT_EQ(key.size(), 32U);
        // Rules out a 33-byte key cut down to 32 bytes, and the link's content copied into a file
        // of our own.
        EXPECT_NE(key, std::string(32, 'k'));
        EXPECT_EQ(mode_of(key_path), 0600U);
        // An endpoint rebuilt from the bytes on disk gives the same token, so the key in use is
        // the one that was saved. The port differs without effect.
        EXPECT_EQ(bound->endpoint.token("s"), McpHttpEndpoint(1, padded(key)).token("s"));
    }
    EXPECT_EQ(file_bytes(outside), std::string(32, 'k'));
}

TEST_F(McpHttpBind, ThePortFileIsHonouredOnlyWhenItReadsAsAPort) {
    struct Case {
        std::string text;  // "{}" stands for a free port
        bool honoured;
    };
    // Surrounding whitespace and a plus sign are accepted. 65536 is one above the largest 16-bit
    // port, and 0 would only ask the system to choose.
    const std::vector<Case> cases{
        {"{}\n", true}, {"  {}  \n", true}, {"+{}", true}, {"{}", true},
        {"-{}", false}, {"65536", false}, {"0", false}, {"port", false}, {"", false}, {"1 2", false},
    };
    for (const Case& c : cases) {
        const std::uint16_t wanted = free_port();
        ASSERT_NE(wanted, 0);
        std::string text = c.text;
        // Replaces the two characters of the mark: with port 50123, "  {}  \n" becomes "  50123
        // \n". Texts without the mark go in unchanged.
        if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, std::to_string(wanted));
        SCOPED_TRACE(text);
        write_file(port_path, text);
        auto bound = bind(dir.path());
        ASSERT_TRUE(bound.has_value()) << bound.error().message;
        const std::uint16_t port = bound->endpoint.port();
        if (c.honoured) {
            EXPECT_EQ(port, wanted);
            EXPECT_EQ(file_bytes(port_path), text) << "an honoured file is not rewritten";
        } else {
            // A refused text is overwritten with the port bind chose, so the next start finds a
            // readable one.
            EXPECT_EQ(file_bytes(port_path), std::to_string(port) + "\n");
        }
    }
}

TEST_F(McpHttpBind, ATakenRememberedPortMovesTheEndpointAndRewritesTheFile) {
    // taken stays open to the end of the test, so the port is still in use while bind runs.
    auto taken = platform::tcp_socket::listen_loopback(0);
    ASSERT_TRUE(taken.has_value());
    const std::uint16_t busy = *platform::tcp_socket::local_port(taken->get());
    // The text has the form bind writes itself, which leaves the busy port as the only reason to
    // move.
    write_file(port_path, std::to_string(busy) + "\n");
    auto bound = bind(dir.path());
    ASSERT_TRUE(bound.has_value()) << bound.error().message;
    EXPECT_NE(bound->endpoint.port(), busy);
    EXPECT_EQ(file_bytes(port_path), std::to_string(bound->endpoint.port()) + "\n");
}

}  // namespace
}  // namespace pemu::engine::mcp_http
