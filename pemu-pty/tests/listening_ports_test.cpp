// The TCP ports a list of processes listens on, from their descriptors and
// the kernel's socket tables: over a table made for the test (states,
// IPv6, duplicates, names) and over the real one with a socket of ours.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pemu/platform/tcp_socket.hpp"
#include "pemu/pty/foreground.hpp"
#include "pemu/test/temp_dir.hpp"

namespace listening_ports_test {

using pemu::platform::ProcFs;
using pemu::pty::foreground::listening_ports_of;
using pemu::test::TempDir;
using pemu::test::write_file;

namespace {

constexpr const char* header =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// One row: the local port in hexadecimal, the state and the inode.
std::string row(const char* local, const char* state, const char* inode) {
    return std::string("   0: ") + local + " 00000000:0000 " + state +
           " 00000000:00000000 00:00000000 00000000  1000        0 " + inode +
           " 1 0000000000000000 100 0 0 10 0\n";
}

void process(const TempDir& root, int pid, const std::string& comm,
             const std::vector<std::string>& targets) {
    const std::filesystem::path dir = root / std::to_string(pid);
    std::filesystem::create_directories(dir / "fd");
    write_file(dir / "stat", std::to_string(pid) + " (" + comm +
                                 ") S 1 1 1 0 1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 1000 100 0\n");
    int fd = 3;
    for (const auto& target : targets) {
        std::filesystem::create_symlink(target, dir / "fd" / std::to_string(fd++));
    }
}

}  // namespace

TEST(ListeningPorts, SocketsOfTheProcessesInListeningRowsAreTheirPorts) {
    TempDir root;
    std::filesystem::create_directories(root / "net");
    // 0BB8 = 3000 (listening on v4 and v6), 1538 = 5432, 0050 = 80 only
    // connected (state 01), 1F90 = 8080 listening but held by no process
    // of the list.
    write_file(root / "net/tcp", std::string(header) + row("00000000:0BB8", "0A", "111") +
                                     row("0100007F:0050", "01", "222") +
                                     row("00000000:1F90", "0A", "999"));
    write_file(root / "net/tcp6", std::string(header) +
                                      row("00000000000000000000000000000000:0BB8", "0A", "333") +
                                      row("00000000000000000000000001000000:1538", "0A", "444"));
    process(root, 10, "node", {"socket:[111]", "socket:[222]", "pipe:[5]", "/dev/pts/3"});
    process(root, 11, "postgres", {"socket:[444]", "socket:[333]"});
    process(root, 12, "other", {"socket:[999]"});

    const ProcFs procfs(root.path());
    auto ports = listening_ports_of({10, 11}, procfs);
    ASSERT_TRUE(ports) << ports.error().message;
    ASSERT_EQ(ports->size(), 2u);
    EXPECT_EQ((*ports)[0].port, 3000);
    EXPECT_EQ((*ports)[0].process_name, "node");  // first holder of the port wins
    EXPECT_EQ((*ports)[1].port, 5432);
    EXPECT_EQ((*ports)[1].process_name, "postgres");

    EXPECT_TRUE(listening_ports_of({}, procfs).value().empty());
    EXPECT_TRUE(listening_ports_of({77}, procfs).value().empty());  // a process that is gone

    TempDir bare;  // no socket table at all: the ports are unknown
    EXPECT_FALSE(listening_ports_of({10}, ProcFs(bare.path())));
}

TEST(ListeningPorts, OwnListeningSocketIsFound) {
    auto listener = pemu::platform::tcp_socket::listen_loopback(0);
    ASSERT_TRUE(listener) << listener.error().message;
    const auto port = pemu::platform::tcp_socket::local_port(listener->get()).value();
    auto ports = listening_ports_of({::getpid()}, ProcFs());
    ASSERT_TRUE(ports) << ports.error().message;
    bool found = false;
    for (const auto& info : *ports) found = found || info.port == port;
    EXPECT_TRUE(found) << port;
}

}  // namespace listening_ports_test
