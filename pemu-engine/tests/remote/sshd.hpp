#pragma once
// A private OpenSSH server on 127.0.0.1 for the remote host tests: a free
// port, a generated host key, a generated client key as its only authorized
// key, no PAM and a remote home of its own. It runs unprivileged as the
// account it serves: the test's own user, or, when the tests run as root, a
// test account created once; root never logs in over ssh. The client side is
// an `ssh` wrapper that adds the fixture's configuration (alias, port, key,
// known hosts) and logs each run.
//
// What runs on the host runs as that account, which reaches only what every
// account may: a clone inside a folder of mode 0700 (a home folder, `mktemp
// -d`) keeps the build tree from it. So that a test handing it a path of the
// build or source tree fails wherever the clone lies, the server runs, under
// root, in a mount namespace of its own where both trees are hidden; the
// programs a test gives the host go to the remote home (`install_program`),
// and what the host was handed is checked after each test (`handed_trees`).

#include <sys/types.h>

#include <cstddef>
#include <expected>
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

    // Why the account cannot use `path` as `need` asks (an access(2) mode),
    // naming the folder in the way; or why it may not be handed at all (it
    // lies in the build or source tree). None when the host may use it.
    std::optional<std::string> unreachable(const std::string& path, int need) const;
    // `program` copied into the remote home's `folder` (created, owned by
    // the account), runnable there: its path on the host, or why not.
    std::expected<std::string, std::string> install_program(const std::string& program,
                                                            const std::string& folder,
                                                            const std::string& name = "") const;
    // The paths of the build or source tree named in the ssh runs from run
    // `first_run` on and in the remote home's login files: each one a path
    // the host cannot reach wherever the clone lies.
    std::vector<std::string> handed_trees(std::size_t first_run) const;
    // Whether the server runs where the trees are hidden (under root, where
    // this machine allows mount namespaces).
    bool hides_trees() const { return hides_trees_; }

  private:
    Sshd() = default;
    void stop();
    std::string root_;
    std::string client_;
    std::string server_;
    std::string home_;
    std::string user_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool hides_trees_ = false;
    int port_ = 0;
    pid_t pid_ = -1;
};

// The real `ssh` with the fixture's client configuration.
std::string system_ssh();

}  // namespace pemu::engine::remote::testing
