#pragma once
// A private OpenSSH server on 127.0.0.1 for the remote host tests: a free
// port, a generated host key, a generated client key as its only authorized
// key, no PAM and a remote home of its own. It runs unprivileged as the
// account it serves: the test's own user, or, when the tests run as root, a
// test account created once; root never logs in over ssh. The client side is
// an `ssh` wrapper that adds the fixture's configuration (alias, port, key,
// known hosts) and logs each run.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace pemu::engine::remote::testing {

class Sshd {
  public:
    // The server, or none with the reason in `why` when sshd cannot start.
    static std::optional<Sshd> start(std::string* why);
    Sshd(Sshd&& other) noexcept;
    Sshd& operator=(Sshd&&) = delete;
    ~Sshd();

    static constexpr const char* alias = "pemu-test";
    int port() const { return port_; }
    // The listening server; the connections it serves are its children.
    pid_t pid() const { return pid_; }
    // The account sshd serves and the client logs in as.
    const std::string& user() const { return user_; }
    // The folder whose `ssh` is the wrapper; put it first on PATH.
    std::string bin_dir() const { return client_ + "/bin"; }
    std::string ssh_wrapper() const { return client_ + "/bin/ssh"; }
    std::string client_config() const { return client_ + "/config"; }
    std::string known_hosts() const { return client_ + "/known_hosts"; }
    std::string client_dir() const { return client_; }
    std::string remote_home() const { return home_; }
    // One line per ssh run through the wrapper: its arguments.
    std::vector<std::string> runs() const;
    std::size_t run_count() const { return runs().size(); }
    // A folder for control sockets that the fixture closes at the end.
    std::string control_dir() const { return client_ + "/ctl"; }

  private:
    Sshd() = default;
    void stop();
    std::string root_;
    std::string client_;
    std::string server_;
    std::string home_;
    std::string user_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// The real `ssh` with the fixture's client configuration.
std::string system_ssh();

}  // namespace pemu::engine::remote::testing
