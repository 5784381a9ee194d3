#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pemu/platform/jobs.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/process_watch.hpp"
#include "pemu/platform/procfs.hpp"
#include "pemu/platform/system_tools.hpp"

namespace pemu::platform::jobs {
namespace {

constexpr std::string_view record_suffix = ".job";
constexpr std::size_t max_record_bytes = 65536;
constexpr std::size_t max_description_bytes = 1 << 20;
constexpr std::size_t max_report_bytes = 4096;
constexpr std::string_view default_path = "/usr/bin:/bin:/usr/sbin:/sbin";
// How long bootout waits for a job after SIGTERM, then after SIGKILL.
constexpr std::chrono::seconds term_wait{5};
constexpr std::chrono::seconds kill_wait{5};

constexpr std::string_view state_names[] = {"spawning", "running", "exited"};

template <typename T>
std::optional<T> parse_number(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string record_path(const std::string& folder, std::string_view label) {
    return folder + "/" + std::string(label) + std::string(record_suffix);
}

// Control bytes in a printed value would start lines of their own.
std::string printable(std::string_view text) {
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

void say(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
}

int complain(std::string_view message, int status = 1) {
    say(stderr, std::string(runner_name) + ": " + std::string(message) + "\n");
    return status;
}

// Reads and writes of a record file hold its lock, so a reader never sees
// half a record.
Result<std::string> read_locked(int fd) {
    if (::flock(fd, LOCK_SH) != 0) return last_os_error();
    std::string text;
    char buffer[4096];
    while (text.size() <= max_record_bytes) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::flock(fd, LOCK_UN);
    if (text.size() > max_record_bytes) return fail(ErrorKind::invalid_data, "job record too large");
    return text;
}

Result<void> write_locked(int fd, const JobRecord& record) {
    if (::flock(fd, LOCK_EX) != 0) return last_os_error();
    const std::string text = format_record(record);
    Result<void> result;
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        result = last_os_error();
    } else {
        result = write_all(fd, text);
    }
    ::flock(fd, LOCK_UN);
    return result;
}

// Updates a record the supervisor keeps, unless bootout removed it meanwhile.
void update_record(const std::string& path, const JobRecord& record) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) return;
    (void)write_locked(fd.get(), record);
}

struct Target {
    uid_t uid = 0;
    std::string label;
};

// "gui/<uid>" (with_label false) or "gui/<uid>/<label>"; the uid must be
// the caller's own.
Result<Target> parse_target(std::string_view text, bool with_label) {
    const std::string shown(text);
    if (!text.starts_with("gui/")) return fail(ErrorKind::invalid_input, "unknown domain " + shown);
    text.remove_prefix(4);
    const auto slash = text.find('/');
    const auto uid = parse_number<uid_t>(text.substr(0, slash));
    if (!uid) return fail(ErrorKind::invalid_input, "unknown domain " + shown);
    if (*uid != ::getuid()) {
        return fail(ErrorKind::permission_denied,
                    "domain " + shown + " is not this user's (gui/" + std::to_string(::getuid()) +
                        ")");
    }
    Target target{*uid, {}};
    if (with_label) {
        if (slash == std::string_view::npos) {
            return fail(ErrorKind::invalid_input, "no label in " + shown);
        }
        target.label = std::string(text.substr(slash + 1));
        if (!valid_label(target.label)) {
            return fail(ErrorKind::invalid_input, "invalid label in " + shown);
        }
    } else if (slash != std::string_view::npos) {
        return fail(ErrorKind::invalid_input, "expected a domain, got " + shown);
    }
    return target;
}

// HOME, USER, LOGNAME and SHELL of the account, and a plain PATH.
EnvPairs user_environment() {
    EnvPairs env;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        env.emplace_back("HOME", found->pw_dir);
        env.emplace_back("USER", found->pw_name);
        env.emplace_back("LOGNAME", found->pw_name);
        env.emplace_back("SHELL", found->pw_shell);
    } else if (auto home = home_dir()) {
        env.emplace_back("HOME", *home);
    }
    env.emplace_back("PATH", std::string(default_path));
    for (std::string_view name : {runner_variable, folder_variable}) {
        if (const char* value = std::getenv(std::string(name).c_str())) {
            env.emplace_back(std::string(name), value);
        }
    }
    return env;
}

void set_variable(EnvPairs& env, const std::string& name, const std::string& value) {
    for (auto& [existing, setting] : env) {
        if (existing == name) {
            setting = value;
            return;
        }
    }
    env.emplace_back(name, value);
}

// The program to execute: a path as it is, a bare name searched in the
// job's PATH.
std::optional<std::string> resolve_program(const std::string& program, const EnvPairs& env) {
    if (program.find('/') != std::string::npos) return program;
    std::string_view path = default_path;
    for (const auto& [name, value] : env) {
        if (name == "PATH") path = value;
    }
    while (true) {
        const auto colon = path.find(':');
        const std::string_view entry = path.substr(0, colon);
        const std::string candidate = std::string(entry.empty() ? std::string_view(".") : entry) + "/" + program;
        if (launch::is_executable(candidate)) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        path.remove_prefix(colon + 1);
    }
}

// NUL-terminated strings laid out before the fork, so the children only
// make system calls.
struct CStrings {
    std::vector<std::string> strings;
    std::vector<char*> pointers;
    explicit CStrings(std::vector<std::string> from) : strings(std::move(from)) {
        for (auto& s : strings) pointers.push_back(s.data());
        pointers.push_back(nullptr);
    }
};

void write_text(int fd, std::string_view text) { (void)write_all(fd, text); }

// The supervisor: starts the job in a process group of its own, records it,
// reports to the submitter, waits for the job's end and records that.
[[noreturn]] void supervise(const std::string& record_file, JobRecord record,
                            const std::string& program, CStrings& argv, CStrings& envp,
                            int report_fd) {
    auto exec_pipe = make_pipe();
    if (!exec_pipe) {
        write_text(report_fd, "cannot start the job: " + exec_pipe.error().message);
        ::_exit(0);
    }
    const pid_t job = ::fork();
    if (job < 0) {
        write_text(report_fd, std::string("cannot start the job: ") + std::strerror(errno));
        ::_exit(0);
    }
    if (job == 0) {
        ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        if (::chdir("/") != 0) {
            // The root folder is always there; nothing to do if it is not.
        }
        // Nothing of the submitter's reaches the job; the exec pipe closes
        // on a successful exec.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(program.c_str(), argv.pointers.data(), envp.pointers.data());
        const int error = errno;
        (void)!::write(exec_pipe->write.get(), &error, sizeof error);
        ::_exit(127);
    }
    exec_pipe->write.reset();
    int exec_error = 0;
    ssize_t got;
    do {
        got = ::read(exec_pipe->read.get(), &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
        int ignored = 0;
        while (::waitpid(job, &ignored, 0) < 0 && errno == EINTR) {
        }
        ::unlink(record_file.c_str());
        write_text(report_fd, "cannot execute " + printable(program) + ": " +
                                  std::strerror(exec_error));
        ::_exit(0);
    }
    record.state = JobRecord::State::running;
    record.pid = job;
    record.runs += 1;
    if (auto stat = ProcFs().stat(job)) record.start_ticks = stat->start_ticks;
    record.supervisor = ::getpid();
    if (auto stat = ProcFs().stat(record.supervisor)) record.supervisor_ticks = stat->start_ticks;
    update_record(record_file, record);
    write_text(report_fd, "ok");
    ::close(report_fd);

    int status = 0;
    while (::waitpid(job, &status, 0) < 0) {
        if (errno != EINTR) ::_exit(0);
    }
    record.state = JobRecord::State::exited;
    record.pid = 0;
    if (WIFSIGNALED(status)) {
        record.exit_signal = WTERMSIG(status);
        record.exit_code.reset();
    } else {
        record.exit_code = WEXITSTATUS(status);
        record.exit_signal.reset();
    }
    update_record(record_file, record);
    ::_exit(0);
}

int bootstrap(const std::vector<std::string>& args) {
    if (args.size() != 3) return complain("usage: bootstrap gui/<uid> <description>");
    auto target = parse_target(args[1], false);
    if (!target) return complain("bootstrap: " + target.error().message);
    auto file = read_bounded_file(args[2], max_description_bytes);
    if (!file) return complain("bootstrap: " + args[2] + ": " + file.error().message);
    auto description = parse_description(*file);
    if (!description) return complain("bootstrap: " + args[2] + ": " + description.error().message);
    auto folder = open_folder();
    if (!folder) return complain("bootstrap: " + folder.error().message);
    remove_orphaned_records(*folder);

    EnvPairs env = user_environment();
    for (const auto& [name, value] : description->environment) set_variable(env, name, value);
    // Whatever decided this folder here, the job's own submissions land in it.
    set_variable(env, std::string(folder_variable), *folder);
    const auto program = resolve_program(description->arguments.front(), env);
    if (!program) {
        return complain("bootstrap: " + description->label + ": cannot execute " +
                        printable(description->arguments.front()) + ": No such file or directory");
    }
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
    CStrings argv(description->arguments);
    CStrings envp(std::move(env_strings));

    const std::string record_file = record_path(*folder, description->label);
    JobRecord record;
    record.program = description->arguments.front();
    {
        auto created = security::create_private(record_file);
        if (!created) {
            if (created.error().os_error == EEXIST) {
                return complain("bootstrap: " + description->label + ": already loaded",
                                exit_already_loaded);
            }
            return complain("bootstrap: " + record_file + ": " + created.error().message);
        }
        if (auto written = write_locked(created->get(), record); !written) {
            ::unlink(record_file.c_str());
            return complain("bootstrap: " + record_file + ": " + written.error().message);
        }
    }

    auto report = make_pipe();
    if (!report) {
        ::unlink(record_file.c_str());
        return complain("bootstrap: " + report.error().message);
    }
    std::fflush(nullptr);
    const pid_t first = ::fork();
    if (first < 0) {
        ::unlink(record_file.c_str());
        return complain(std::string("bootstrap: fork: ") + std::strerror(errno));
    }
    if (first == 0) {
        // A session of its own, then a second fork: the supervisor is
        // nobody's child here and can never take a controlling terminal.
        ::setsid();
        const pid_t supervisor = ::fork();
        if (supervisor != 0) ::_exit(supervisor < 0 ? 1 : 0);
        const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd >= 0) {
            for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
            if (null_fd > 2) ::close(null_fd);
        }
        report->read.reset();
        supervise(record_file, record, *program, argv, envp, report->write.get());
    }
    report->write.reset();
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    std::string answer = read_all(report->read.get(), max_report_bytes).value_or("");
    if (answer == "ok") return 0;
    if (answer.empty()) {
        ::unlink(record_file.c_str());
        answer = "the supervisor ended before starting the job";
    }
    return complain("bootstrap: " + description->label + ": " + answer);
}

// Signals the job's group, once its leader is known to be the process the
// record names, and waits for the leader to end.
void stop_job(const JobRecord& record) {
    if (record.pid <= 1 || !leader_alive(record)) return;
    auto pidfd = open_pidfd(record.pid);
    ::kill(-record.pid, SIGTERM);
    if (!pidfd) return;
    if (auto ended = wait_pidfd(pidfd->get(), term_wait); ended && *ended) return;
    ::kill(-record.pid, SIGKILL);
    (void)wait_pidfd(pidfd->get(), kill_wait);
}

// The job a "<verb> gui/<uid>/<label>" names, with its folder; on failure
// the message is written and `status` holds the exit status.
struct Named {
    std::string folder;
    std::string label;
    JobRecord record;
};
std::optional<Named> named_job(const std::string& verb, const std::vector<std::string>& args,
                               int& status) {
    if (args.size() != 2) {
        status = complain("usage: " + verb + " gui/<uid>/<label>");
        return std::nullopt;
    }
    auto target = parse_target(args[1], true);
    auto folder = target ? open_folder() : Result<std::string>();
    if (!target || !folder) {
        status = complain(verb + ": " + (!target ? target.error() : folder.error()).message);
        return std::nullopt;
    }
    auto record = read_record(*folder, target->label);
    if (!record) {
        status = record.error().kind == ErrorKind::not_found
                     ? complain(verb + ": no such job " + args[1], exit_unknown_job)
                     : complain(verb + ": " + args[1] + ": " + record.error().message);
        return std::nullopt;
    }
    return Named{std::move(*folder), std::move(target->label), std::move(*record)};
}

int bootout(const std::vector<std::string>& args) {
    int status = 0;
    auto job = named_job("bootout", args, status);
    if (!job) return status;
    stop_job(job->record);
    if (::unlink(record_path(job->folder, job->label).c_str()) != 0 && errno != ENOENT) {
        return complain("bootout: " + args[1] + ": " + std::strerror(errno));
    }
    return 0;
}

int print(const std::vector<std::string>& args) {
    int status = 0;
    auto job = named_job("print", args, status);
    if (!job) return status;
    say(stdout, format_print(args[1], job->record));
    return 0;
}

int list(const std::vector<std::string>& args) {
    if (args.size() != 1) return complain("usage: list");
    auto folder = open_folder();
    if (!folder) return complain("list: " + folder.error().message);
    remove_orphaned_records(*folder);
    std::vector<std::string> labels;
    if (DIR* dir = ::opendir(folder->c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string_view name = entry->d_name;
            if (!name.ends_with(record_suffix) || name.size() == record_suffix.size()) continue;
            name.remove_suffix(record_suffix.size());
            labels.emplace_back(name);
        }
        ::closedir(dir);
    }
    std::sort(labels.begin(), labels.end());
    std::string out = "PID\tStatus\tLabel\n";
    for (const auto& label : labels) {
        if (auto record = read_record(*folder, label)) out += format_list_row(label, *record);
    }
    say(stdout, out);
    return 0;
}

}  // namespace

std::string format_record(const JobRecord& record) {
    std::string out;
    out += "state ";
    out += state_names[static_cast<std::size_t>(record.state)];
    out += "\npid " + std::to_string(record.pid);
    out += "\nstart_ticks " + std::to_string(record.start_ticks);
    if (record.supervisor != 0) {
        out += "\nsupervisor " + std::to_string(record.supervisor);
        out += "\nsupervisor_ticks " + std::to_string(record.supervisor_ticks);
    }
    out += "\nruns " + std::to_string(record.runs);
    if (record.exit_code) out += "\nexit_code " + std::to_string(*record.exit_code);
    if (record.exit_signal) out += "\nexit_signal " + std::to_string(*record.exit_signal);
    out += "\nprogram " + printable(record.program) + "\n";
    return out;
}

Result<JobRecord> parse_record(std::string_view text) {
    JobRecord record;
    bool has_state = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty()) continue;
        const auto space = line.find(' ');
        const std::string_view key = line.substr(0, space);
        const std::string_view value =
            space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        bool ok = true;
        if (key == "state") {
            const auto* at = std::find(std::begin(state_names), std::end(state_names), value);
            ok = at != std::end(state_names);
            if (ok) record.state = static_cast<JobRecord::State>(at - std::begin(state_names));
            has_state = ok;
        } else if (key == "pid") {
            const auto pid = parse_number<pid_t>(value);
            ok = pid && *pid >= 0;
            if (ok) record.pid = *pid;
        } else if (key == "start_ticks") {
            const auto ticks = parse_number<std::uint64_t>(value);
            ok = ticks.has_value();
            if (ok) record.start_ticks = *ticks;
        } else if (key == "supervisor") {
            const auto pid = parse_number<pid_t>(value);
            ok = pid && *pid >= 0;
            if (ok) record.supervisor = *pid;
        } else if (key == "supervisor_ticks") {
            const auto ticks = parse_number<std::uint64_t>(value);
            ok = ticks.has_value();
            if (ok) record.supervisor_ticks = *ticks;
        } else if (key == "runs") {
            const auto runs = parse_number<std::uint64_t>(value);
            ok = runs.has_value();
            if (ok) record.runs = *runs;
        } else if (key == "exit_code") {
            record.exit_code = parse_number<int>(value);
            ok = record.exit_code.has_value();
        } else if (key == "exit_signal") {
            record.exit_signal = parse_number<int>(value);
            ok = record.exit_signal.has_value();
        } else if (key == "program") {
            record.program = std::string(value);
        }
        if (!ok) {
            return fail(ErrorKind::invalid_data, "bad job record line: " + printable(line));
        }
    }
    if (!has_state) return fail(ErrorKind::invalid_data, "job record without a state");
    return record;
}

std::string folder_path() {
    if (const char* set = std::getenv(std::string(folder_variable).c_str());
        set != nullptr && set[0] == '/') {
        return set;
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        return std::string(runtime) + "/pemu-jobs";
    }
    return "/tmp/pemu-jobs-" + std::to_string(::getuid());
}

Result<std::string> open_folder() {
    std::string path = folder_path();
    if (auto made = security::private_dir_all(path); !made) {
        return fail(made.error().kind, "job folder " + path + ": " + made.error().message);
    }
    if (auto checked = security::validate_directory(path, group_or_other_bits); !checked) {
        return fail(checked.error().kind, "job folder " + path + ": " + checked.error().message);
    }
    return path;
}

Result<JobRecord> read_record(const std::string& folder, std::string_view label) {
    if (!valid_label(label)) return fail(ErrorKind::invalid_input, "invalid label");
    auto fd = security::read_owned(record_path(folder, label), true);
    if (!fd) return std::unexpected(fd.error());
    auto text = read_locked(fd->get());
    if (!text) return std::unexpected(text.error());
    return parse_record(*text);
}

namespace {

// The process is the one that had these start ticks and has not ended.
bool process_alive(pid_t pid, std::uint64_t start_ticks) {
    if (pid <= 0) return false;
    auto stat = ProcFs().stat(pid);
    return stat && stat->start_ticks == start_ticks && stat->state != 'Z' && stat->state != 'X';
}

}  // namespace

bool leader_alive(const JobRecord& record) { return process_alive(record.pid, record.start_ticks); }

bool record_orphaned(const JobRecord& record) {
    return record.state == JobRecord::State::running && !leader_alive(record) &&
           !process_alive(record.supervisor, record.supervisor_ticks);
}

void remove_orphaned_records(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.ends_with(record_suffix) && name.size() > record_suffix.size()) {
            names.emplace_back(name);
        }
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        auto fd = security::read_owned(path, true);
        if (!fd) continue;
        struct stat opened {};
        if (::fstat(fd->get(), &opened) != 0) continue;
        auto text = read_locked(fd->get());
        if (!text) continue;
        auto record = parse_record(*text);
        if (!record || !record_orphaned(*record)) continue;
        // Only the file that was read: a bootstrap may have put a new
        // record under the same name meanwhile.
        struct stat current {};
        if (::lstat(path.c_str(), &current) == 0 && current.st_ino == opened.st_ino &&
            current.st_dev == opened.st_dev) {
            ::unlink(path.c_str());
        }
    }
}

std::string format_print(std::string_view domain_and_label, const JobRecord& record) {
    const bool running = record.state == JobRecord::State::running && leader_alive(record);
    std::string state = "not running";
    if (running) state = "running";
    if (record.state == JobRecord::State::spawning) state = "spawning";
    std::string out = std::string(domain_and_label) + " = {\n";
    out += "\tstate = " + state + "\n";
    out += "\tprogram = " + printable(record.program) + "\n";
    out += "\truns = " + std::to_string(record.runs) + "\n";
    if (running) out += "\tpid = " + std::to_string(record.pid) + "\n";
    if (record.exit_code) {
        out += "\tlast exit code = " + std::to_string(*record.exit_code) + "\n";
    } else {
        out += "\tlast exit code = (never exited)\n";
    }
    if (record.exit_signal) {
        out += "\tlast terminating signal = " + std::to_string(*record.exit_signal) + "\n";
    }
    out += "}\n";
    return out;
}

std::string format_list_row(std::string_view label, const JobRecord& record) {
    const bool running = record.state == JobRecord::State::running && leader_alive(record);
    std::string status = "0";
    if (record.exit_code) status = std::to_string(*record.exit_code);
    if (record.exit_signal) status = "-" + std::to_string(*record.exit_signal);
    return (running ? std::to_string(record.pid) : std::string("-")) + "\t" + status + "\t" +
           std::string(label) + "\n";
}

int run(const std::vector<std::string>& args) {
    if (args.empty()) return complain("usage: bootstrap | bootout | print | list");
    const std::string& verb = args.front();
    if (verb == "bootstrap") return bootstrap(args);
    if (verb == "bootout") return bootout(args);
    if (verb == "print") return print(args);
    if (verb == "list") return list(args);
    return complain("unknown command " + verb);
}

}  // namespace pemu::platform::jobs
