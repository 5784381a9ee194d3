/*
 * Runs a private sshd on a loopback port, with its own keys, configurations and home folder, and
 * takes it down again. Sshd::start builds the folder, forks the server and waits until the port
 * accepts; then it writes a wrapper named ssh that logs its arguments and calls the real client
 * with the fixture's configuration. runs() and handed_trees() read that log. Under root the server
 * runs as a separate account, so what it needs must change owner and lie within that account's
 * reach. stop(), which the destructor calls, ends shared connections, processes and server before
 * it removes the folder.
 */
#include "sshd.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pemu/test/command.hpp"
#include "pemu/test/other_user.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::remote::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* test_account = "pemu-ssh-test";
// sshd has to be started by its absolute path because it executes itself again for connections.
constexpr const char* sshd_program = "/usr/sbin/sshd";

// Makes one shell word of the text. Nothing but the single quote is special inside single quotes,
// so a'b becomes 'a'\''b'.
std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Runs a command and says whether it ended with status 0. On failure the command and its stderr go
// to `why`, if given; on success `why` is left alone.
bool sh(const std::string& command, std::string* why) {
    const auto run = pemu::test::run_shell_split(command);
    if (run.status == 0) return true;
    if (why != nullptr) *why = command + ": " + run.err;
    return false;
}

// Binds to port 0, which lets the kernel choose, and reads the choice back; 0 means failure. The
// port is released again before sshd binds it, so another program may get there first. start()
// copes by taking a new port for each attempt.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

// Connects and hangs up without an SSH exchange, so true means that something listens there, not
// that a login works.
bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// The account sshd serves: the test's own, or, under root, the test account
// (created once, with a password field sshd does not count as locked).
std::optional<passwd> serving_account(std::string* why) {
    // Without root, sshd cannot switch to another user, so it can serve just the account it runs
    // as.
    if (::geteuid() != 0) {
        const passwd* own = ::getpwuid(::geteuid());
        if (own == nullptr) {
            *why = "the test's own account has no password entry";
            return std::nullopt;
        }
        // The copy is shallow: pw_name still points into storage that a later lookup may
        // overwrite. start() therefore copies the name into a string before it does anything else.
        return *own;
    }
    // Test programs started together on a fresh machine race here. useradd
    // writes the password entry before the shadow one, so a program that
    // merely found the entry could start serving an account that sshd does
    // not let in yet: every check and the creation hold one lock.
    const int lock = ::open("/tmp/pemu-ssh-test-account.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // flock waits here until another test program has finished its check or creation. Closing the
    // descriptor gives the lock back, and O_CLOEXEC keeps the commands run meanwhile from holding
    // it.
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        if (lock >= 0) ::close(lock);
        *why = "cannot lock the test account's creation";
        return std::nullopt;
    }
    std::optional<passwd> account;
    std::string failed;
    if (::getpwnam(test_account) == nullptr) {
        // Home "/": the login's first chdir succeeds, and the remote home is
        // the fixture's own (HOME set by the server's configuration).
        (void)sh(std::string("useradd --system --no-create-home --home-dir / --shell /bin/sh "
                             "--password '*' ") + test_account,
                 &failed);
    }
    // Looked up again whether or not useradd ran. The entry decides, not the exit status; the text
    // in `failed` matters when there is still no entry.
    if (const passwd* found = ::getpwnam(test_account)) account = *found;
    ::close(lock);
    if (!account) *why = "cannot create the test account: " + failed;
    return account;
}

// Reads the direct children from /proc. Names that are not numbers become 0 and are skipped, and a
// process that ends during the scan leaves an empty line without a ")" and is skipped too.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> found;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return found;
    while (const dirent* entry = ::readdir(dir)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The command name stands in parentheses and may itself hold blanks or ")", so the last
        // one counts. In "42 (a) b) S 7" the rest begins at "S", which gives state S and parent 7.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) found.push_back(pid);
    }
    ::closedir(dir);
    return found;
}

// Every process below `root`, parents before their children.
std::vector<pid_t> descendants_of(pid_t root) {
    std::vector<pid_t> found = children_of(root);
    // The list grows while it is walked, so it is indexed: push_back may move the storage and
    // would leave iterators dangling.
    for (std::size_t i = 0; i < found.size(); ++i) {
        for (pid_t child : children_of(found[i])) found.push_back(child);
    }
    return found;
}

// The build and source trees, each with its name.
std::vector<std::pair<std::string, std::string>> trees() {
    return {{"build", pemu::test::binary_dir()}, {"source", pemu::test::source_dir()}};
}

// True for the folder itself and for what lies below it. It compares text and resolves neither
// links nor "..". The slash check keeps /s/build2 out of /s/build, and the index is in range
// because a longer path is certain at that point.
bool inside(const std::string& path, const std::string& folder) {
    return path == folder ||
           (path.starts_with(folder) && (folder.ends_with('/') || path[folder.size()] == '/'));
}

// The shell words that mount an empty private folder over each tree, so the
// served account meets the trees as it does in a clone inside a folder of
// mode 0700; a tree holding the fixture's own folder stays (the server must
// read its configuration). Empty when the trees cannot be hidden here (no
// mount namespaces for this root, as in some containers).
std::string hide_trees(const std::string& fixture_root) {
    if (pemu::test::run_shell_split("unshare --mount --propagation private true").status != 0)
        return "";
    std::vector<std::string> hidden;
    for (const auto& [name, tree] : trees()) {
        if (tree.empty() || tree == "/" || inside(fixture_root, tree)) continue;
        bool covered = false;
        // A tree inside one already hidden gets no mount: its folder no longer exists under the
        // empty one. With the build tree /s/b inside the source tree /s both are mounted, /s/b
        // first and /s over it, which works in that order.
        for (const std::string& other : hidden) covered = covered || inside(tree, other);
        if (!covered) hidden.push_back(tree);
    }
    std::string words;
    for (const std::string& tree : hidden) {
        // The trailing "&&" lets the words stand directly before the launch command, and a mount
        // that fails keeps the server from starting with the tree in view.
        words += "mount -t tmpfs -o mode=0700,size=64k pemu-hidden-tree " + quote(tree) + " && ";
    }
    return words;
}

}  // namespace

// An absolute path, so that the wrapper, itself named ssh, cannot find itself through PATH.
std::string system_ssh() { return "/usr/bin/ssh"; }

// Returns a running server, or nullopt with the reason in `why`, which must not be null.
std::optional<Sshd> Sshd::start(std::string* why) {
    if (::access(sshd_program, X_OK) != 0) {
        *why = std::string(sshd_program) + " is missing (openssh-server): run scripts/setup";
        return std::nullopt;
    }
    if (::access(system_ssh().c_str(), X_OK) != 0) {
        *why = system_ssh() + " is missing (openssh-client): run scripts/setup";
        return std::nullopt;
    }
    auto account = serving_account(why);
    if (!account) return std::nullopt;
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;
    const std::string user = account->pw_name;

    Sshd sshd;
    sshd.user_ = user;
    sshd.uid_ = uid;
    sshd.gid_ = gid;
    std::string pattern = (fs::temp_directory_path() / "pemu-sshd-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        *why = "no temporary folder";
        return std::nullopt;
    }
    // From here on the object owns the folder, so an early return removes it through the
    // destructor. mkdtemp makes it with mode 0700, which would shut out the served account; hence
    // the wider mode next.
    sshd.root_ = pattern;
    ::chmod(sshd.root_.c_str(), 0755);
    sshd.client_ = sshd.root_ + "/client";
    sshd.server_ = sshd.root_ + "/server";
    sshd.home_ = sshd.root_ + "/home";
    for (const std::string& dir : {sshd.client_, sshd.client_ + "/bin", sshd.client_ + "/ctl", sshd.server_, sshd.home_}) {
        ::mkdir(dir.c_str(), 0700);
    }
    // Two key pairs: the first proves the server to the client through known_hosts, the second
    // logs the client in through authorized_keys.
    if (!sh("ssh-keygen -q -t ed25519 -N '' -C pemu-host -f " + quote(sshd.server_ + "/host_key"), why) ||
        !sh("ssh-keygen -q -t ed25519 -N '' -C pemu-client -f " + quote(sshd.client_ + "/id_ed25519"), why)) {
        return std::nullopt;
    }
    pemu::test::write_file(sshd.server_ + "/authorized_keys", pemu::test::file_bytes(sshd.client_ + "/id_ed25519.pub"));
    const std::string host_public = pemu::test::file_bytes(sshd.server_ + "/host_key.pub");

    // The port stands in sshd_config, known_hosts and the client's config, so all three are
    // written anew for each attempt. Keys and folders carry over, and sshd.log is appended to, so
    // the final reason can show the output of several attempts.
    for (int attempt = 0; attempt < 5; ++attempt) {
        sshd.port_ = free_port();
        const std::string port = std::to_string(sshd.port_);
        // SetEnv gives logins the fixture's home in place of the account's own. StrictModes would
        // reject key files below a world-writable folder such as /tmp. The raised MaxSessions lets
        // many commands share one connection, where sshd's default is 10.
        pemu::test::write_file(sshd.server_ + "/sshd_config",
                               "Port " + port + "\nListenAddress 127.0.0.1\nHostKey " + sshd.server_ +
                                   "/host_key\nPidFile " + sshd.server_ + "/sshd.pid\nAuthorizedKeysFile " +
                                   sshd.server_ + "/authorized_keys\nUsePAM no\nStrictModes no\n"
                                   "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                   "PubkeyAuthentication yes\nAllowUsers " + user + "\nSetEnv HOME=" + sshd.home_ +
                                   "\nPrintMotd no\nPrintLastLog no\nLogLevel ERROR\nMaxStartups 100\n"
                                   "MaxSessions 100\nAcceptEnv none\n");
        // The client checks host keys strictly, so the key must be known before the first
        // connection. The bracketed form is what ssh looks up for a port other than 22.
        pemu::test::write_file(sshd.client_ + "/known_hosts", "[127.0.0.1]:" + port + " " + host_public);
        // The "Host *" part keeps the machine's global known_hosts out and stops ssh from
        // rewriting the fixture's own. IdentitiesOnly keeps keys from a running agent from being
        // offered.
        pemu::test::write_file(sshd.client_ + "/config",
                               std::string("Host ") + alias + "\n  HostName 127.0.0.1\n  Port " + port + "\n  User " +
                                   user + "\n  IdentityFile " + sshd.client_ + "/id_ed25519\n  IdentitiesOnly yes\n" +
                                   "Host *\n  UserKnownHostsFile " + sshd.client_ +
                                   "/known_hosts\n  GlobalKnownHostsFile /dev/null\n  StrictHostKeyChecking yes\n"
                                   "  UpdateHostKeys no\n  LogLevel ERROR\n");
        if (::geteuid() == 0) {
            // sshd reads its files as the account it serves.
            if (::chown(sshd.server_.c_str(), uid, gid) != 0 || ::chown(sshd.home_.c_str(), uid, gid) != 0) {
                *why = "cannot hand the server folder to the test account";
                return std::nullopt;
            }
            for (const char* leaf : {"/host_key", "/host_key.pub", "/authorized_keys", "/sshd_config"}) {
                (void)::chown((sshd.server_ + leaf).c_str(), uid, gid);
            }
        }
        // The account must reach the fixture's own folder: a private
        // temporary folder (TMPDIR) keeps it out.
        if (auto unreachable = sshd.unreachable(sshd.server_ + "/sshd_config", R_OK)) {
            *why = "the fixture's folder is out of the test account's reach: " + *unreachable;
            return std::nullopt;
        }
        // -D keeps sshd in the foreground, so the forked pid stays the server's; -e sends its log
        // to stderr, which is redirected to sshd.log below.
        const std::string serve =
            sshd_program + std::string(" -D -e -f ") + quote(sshd.server_ + "/sshd_config");
        std::string launch = "exec " + serve;
        if (::geteuid() == 0) {
            // Exec'd all the way down: the pid forked here is the listener's.
            launch = "exec setpriv --reuid=" + std::to_string(uid) +
                     " --regid=" + std::to_string(gid) + " --clear-groups " + serve;
            // Mounting needs root, so the order is unshare, mounts, setpriv, sshd. The mounts live
            // in a private namespace and leave this process's view of the trees as it was.
            const std::string hide = hide_trees(sshd.root_);
            sshd.hides_trees_ = !hide.empty();
            if (sshd.hides_trees_) {
                launch =
                    "exec unshare --mount --propagation private /bin/sh -c " + quote(hide + launch);
            }
        }
        launch += " 2>>" + quote(sshd.root_ + "/sshd.log");
        // The launch text is complete before the fork, so the child does no more than setsid,
        // execl and _exit. That matters if the test program has other threads. The new session
        // keeps signals from the test's terminal away from the server.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setsid();
            ::execl("/bin/sh", "sh", "-c", launch.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        sshd.pid_ = pid;
        // The wait ends in one of three ways: the server exits and is reaped right here, the port
        // accepts, or 30 seconds pass and the process is killed below.
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        bool exited = false;
        while (Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                break;
            }
            if (accepts(sshd.port_)) {
                // "$*" joins the arguments with blanks into one entry, so an argument that holds a
                // line break spreads over several lines of the log. exec keeps the pid, so a
                // signal sent to the wrapper reaches the real ssh.
                pemu::test::write_file(sshd.client_ + "/bin/ssh",
                                       "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + quote(sshd.client_ + "/ssh.log") +
                                           "\nexec " + system_ssh() + " -F " + quote(sshd.client_ + "/config") +
                                           " \"$@\"\n");
                ::chmod((sshd.client_ + "/bin/ssh").c_str(), 0755);
                return sshd;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Forgotten before the next attempt, so that stop() cannot signal a pid that was reaped
        // and may belong to another process by then.
        sshd.pid_ = -1;
        if (!exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        *why = "sshd did not start: " + pemu::test::file_bytes(sshd.root_ + "/sshd.log");
    }
    return std::nullopt;
}

Sshd::Sshd(Sshd&& other) noexcept
    : root_(std::move(other.root_)),
      client_(std::move(other.client_)),
      server_(std::move(other.server_)),
      home_(std::move(other.home_)),
      user_(std::move(other.user_)),
      uid_(other.uid_),
      gid_(other.gid_),
      hides_trees_(other.hides_trees_),
      port_(other.port_),
      pid_(other.pid_) {
    // The destructor of `other` must not stop the server that moved here. Clearing root_
    // explicitly makes its stop() return at once; a moved-from string is not guaranteed to be
    // empty.
    other.pid_ = -1;
    other.root_.clear();
}

Sshd::~Sshd() { stop(); }

// The log's lines, oldest first. The number of lines at some moment can serve later as first_run
// for handed_trees().
std::vector<std::string> Sshd::runs() const {
    std::vector<std::string> lines;
    std::istringstream log(pemu::test::file_bytes(client_ + "/ssh.log"));
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
}

// Gives the reason why the served account cannot use `path`, or nullopt if it can; `need` takes
// access() bits such as R_OK. A path in the build or source tree is refused whatever its
// permissions, so the answer does not depend on where the clone lies.
std::optional<std::string> Sshd::unreachable(const std::string& path, int need) const {
    for (const auto& [name, tree] : trees()) {
        if (!tree.empty() && inside(path, tree)) {
            return path + " lies in the " + name + " tree (" + tree +
                   "), which the host's account reaches only " +
                   "where the clone lies in a folder every account may enter: install it on the "
                   "host first";
        }
    }
    return pemu::test::unreachable_by(uid_, gid_, path, need);
}

// Copies a program into the served home, makes it executable and returns its full path there. An
// empty `name` keeps the program's own file name, and an earlier copy is overwritten.
std::expected<std::string, std::string> Sshd::install_program(const std::string& program,
                                                              const std::string& folder,
                                                              const std::string& name) const {
    const fs::path into = fs::path(home_) / folder;
    const fs::path installed =
        into / (name.empty() ? fs::path(program).filename() : fs::path(name));
    std::error_code failed;
    fs::create_directories(into, failed);
    // With the error_code forms nothing is thrown for a file system error; the copy is skipped if
    // the folder could not be made, and one check below covers both.
    if (!failed) fs::copy_file(program, installed, fs::copy_options::overwrite_existing, failed);
    if (failed)
        return std::unexpected("cannot install " + program + " as " + installed.string() + ": " +
                               failed.message());
    ::chmod(installed.c_str(), 0755);
    // The last folder and the file change owner; folders made on the way to it stay with root.
    if (::geteuid() == 0 &&
        (::chown(into.c_str(), uid_, gid_) != 0 || ::chown(installed.c_str(), uid_, gid_) != 0)) {
        return std::unexpected("cannot hand " + installed.string() + " to " + user_);
    }
    // The "this->" is needed: the new variable has the method's name and already hides it inside
    // its own initializer.
    if (auto unreachable = this->unreachable(installed.string(), X_OK))
        return std::unexpected(*unreachable);
    return installed.string();
}

// Lists, without repeats, the paths of the build and source trees that reached the host, either in
// the arguments of runs from first_run on or in the login files of its home. A first_run past the
// end of the log leaves just the login files.
std::vector<std::string> Sshd::handed_trees(std::size_t first_run) const {
    std::vector<std::string> texts;
    const std::vector<std::string> lines = runs();
    for (std::size_t i = first_run; i < lines.size(); ++i) texts.push_back(lines[i]);
    for (const char* login : {"/.profile", "/.bash_profile", "/.bashrc"})
        texts.push_back(pemu::test::file_bytes(home_ + login));
    std::vector<std::string> found;
    for (const std::string& text : texts) {
        for (const auto& [name, tree] : trees()) {
            if (tree.empty() || tree == "/") continue;
            for (auto at = text.find(tree); at != std::string::npos; at = text.find(tree, at + 1)) {
                // A path ends at a blank, quote, colon or semicolon. With the tree /s/b,
                // "PATH=/s/b/bin:/usr" gives /s/b/bin. The inside() check then drops hits such as
                // /s/b2/x, where the tree is merely a prefix.
                const auto end = text.find_first_of(" \t\n'\":;", at);
                const std::string path =
                    text.substr(at, end == std::string::npos ? std::string::npos : end - at);
                if (inside(path, tree) &&
                    std::find(found.begin(), found.end(), path) == found.end()) {
                    found.push_back(path);
                }
            }
        }
    }
    return found;
}

// May be called again: root_ is emptied at the end, and an empty root_ means there is nothing to
// do.
void Sshd::stop() {
    if (root_.empty()) return;
    // The commands the connections run are in sessions of their own and
    // outlive a client that gave up on them (a run past its limit). Found
    // now, while their connections still hold them, and ended by pid below.
    const std::vector<pid_t> below = pid_ > 0 ? descendants_of(pid_) : std::vector<pid_t>{};
    // Shared connections the tests opened end first, then every connection
    // the server holds, then the server itself.
    if (DIR* dir = ::opendir(control_dir().c_str())) {
        // Names are collected before a master is told to exit, because a master removes its socket
        // as it goes and would change the folder during the read.
        std::vector<std::string> sockets;
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') sockets.push_back(control_dir() + "/" + entry->d_name);
        }
        ::closedir(dir);
        // The "x" fills the place of the host name that ssh demands; ControlPath picks the master.
        // The real client is called directly, so these runs do not show up in the log.
        for (const auto& socket : sockets) {
            (void)pemu::test::run_shell_split(system_ssh() + " -o ControlPath=" + quote(socket) + " -O exit x");
        }
    }
    if (pid_ > 0) {
        // The listener is the shell's exec'd sshd (under setpriv, exec'd too).
        const std::vector<pid_t> connections = children_of(pid_);
        // `below` was taken before the shared connections closed and so still names commands that
        // have lost their parent since. The direct children are listed afresh, as these are the
        // ones the listener has to reap.
        for (pid_t process : below) ::kill(process, SIGKILL);
        for (pid_t child : connections) ::kill(child, SIGKILL);
        // The listener reaps its own children; give it the chance before it
        // goes, so none is left unreaped.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        for (pid_t child : connections) {
            // Signal 0 succeeds as long as the pid exists, even for a dead process not yet reaped,
            // so the loop ends when the listener has collected the child. The 10 seconds are
            // shared by all the connections.
            while (::kill(child, 0) == 0 && Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // The error_code form does not throw for a file system error, which matters because this also
    // runs in the destructor, where an escaping exception would end the program.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    root_.clear();
}

}  // namespace pemu::engine::remote::testing
