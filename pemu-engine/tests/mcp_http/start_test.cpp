// The control server starts the endpoint once: the files beside the socket,
// the agents' HTTP configuration, and the same address on a second call.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "pemu/engine/control/server.hpp"
#include "pemu/engine/mcp_http/endpoint.hpp"
#include "pemu/platform/tcp_socket.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::mcp_http {
namespace {

// Starts the MCP endpoint through ControlServer and checks what a start leaves on disk. The calls
// go in order: create, with_injection, then start_mcp_http; without with_injection the start
// returns an error and makes no key file. The last test needs no server and gives a
// SessionAuthenticator an endpoint and a registry built by hand. Comparing inodes shows whether a
// second start replaced the key file.
ino_t inode_of(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_ino;
}

TEST(McpHttpStart, StartsOnceBesideTheSocketAndAnswersTheSameAddressAgain) {
    const test::TempDir dir{"pemu-mcp-start"};
    // The folder of the socket path decides where the key and port files go, here rt.
    auto server = control::ControlServer::create(make_registry(), dir.path() / "rt/daemon.sock").value();
    server->with_injection(inject::InjectionConfig{dir / "inject", dir / "pemutal"});
    EXPECT_FALSE(server->mcp_endpoint());

    auto url = server->start_mcp_http();
    ASSERT_TRUE(url.has_value()) << url.error().message;
    const auto endpoint = server->mcp_endpoint();
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(*url, endpoint->url());
    EXPECT_EQ(test::file_bytes(dir / "rt/mcp-http.port"), std::to_string(endpoint->port()) + "\n");
    EXPECT_EQ(test::file_bytes(dir / "rt/mcp-http.key").size(), 32U);
    // The agents' configuration must name the very URL that the start returned.
    EXPECT_NE(test::file_bytes(dir / "inject/claude-mcp-http.json").find(*url), std::string::npos);
    EXPECT_TRUE(platform::tcp_socket::connect_loopback(endpoint->port()).has_value());

    const ino_t key = inode_of(dir / "rt/mcp-http.key");
    EXPECT_EQ(server->start_mcp_http(), url);
    EXPECT_EQ(server->mcp_endpoint(), endpoint);
    EXPECT_EQ(inode_of(dir / "rt/mcp-http.key"), key);
}

TEST(McpHttpStart, WithoutInjectionThereIsNoEndpoint) {
    const test::TempDir dir{"pemu-mcp-start"};
    auto server = control::ControlServer::create(make_registry(), dir.path() / "daemon.sock").value();
    auto url = server->start_mcp_http();
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().message, "MCP injection is not configured");
    EXPECT_FALSE(server->mcp_endpoint());
    // The socket lies directly in dir this time, so a key file would appear there.
    EXPECT_FALSE(std::filesystem::exists(dir / "mcp-http.key"));
}

TEST(McpHttpAuthenticator, AGenuineTokenOfASessionThatIsNotLiveHereIsRefused) {
    Key key{};
    key.fill(3);
    const McpHttpEndpoint endpoint(1, key);
    const SharedRegistry registry = make_registry();
    proto::SessionRecord record;
    record.id = proto::SessionId{"s_0123456789ab"};
    registry->lock()->insert(record);
    const SessionAuthenticator authenticator(endpoint, registry);
    // Stored but not running in this daemon.
    EXPECT_FALSE(authenticator.session(endpoint.token("s_0123456789ab")));
    // Three refusals: a stored session that is not running, a correctly signed id with no record,
    // and a bare id without a digest.
    EXPECT_FALSE(authenticator.session(endpoint.token("s_unknown")));
    EXPECT_FALSE(authenticator.session("s_0123456789ab"));
}

}  // namespace
}  // namespace pemu::engine::mcp_http
