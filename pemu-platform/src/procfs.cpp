#include "pemu/platform/procfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>

#include "pemu/platform/fd.hpp"

namespace pemu::platform {
namespace {

constexpr std::size_t stat_bound = 4096;
constexpr std::size_t status_bound = 16384;

template <typename T>
bool parse_number(std::string_view text, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

std::vector<std::string_view> split_fields(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && is_blank(text[pos])) ++pos;
        std::size_t start = pos;
        while (pos < text.size() && !is_blank(text[pos])) ++pos;
        if (pos > start) fields.push_back(text.substr(start, pos - start));
    }
    return fields;
}

// The value of a "Key:   123 kB" line of a /proc summary file, in bytes.
std::optional<std::uint64_t> kilobyte_line(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
        const auto values = split_fields(line.substr(key.size() + 1));
        std::uint64_t kilobytes = 0;
        if (values.size() != 2 || values[1] != "kB" || !parse_number(values[0], kilobytes)) {
            return std::nullopt;
        }
        return kilobytes * 1024;
    }
    return std::nullopt;
}

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

Result<DirHandle> open_dir(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_os_error();
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        int saved = errno;
        ::close(fd);
        return os_error(saved);
    }
    return DirHandle(dir);
}

bool numeric_name(const char* name, int& out) {
    std::string_view text(name);
    return !text.empty() && parse_number(text, out) && out > 0;
}

}  // namespace

Result<std::string> read_bounded_file(const std::string& path, std::size_t bound) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return last_os_error();
    std::string text;
    char buffer[1024];
    while (true) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        if (n == 0) break;
        if (text.size() + static_cast<std::size_t>(n) > bound) {
            return fail(ErrorKind::invalid_data, "file exceeds bound: " + path);
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

Result<std::string> read_link(const std::string& path, std::size_t bound) {
    std::string target(bound, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return last_os_error();
    if (static_cast<std::size_t>(n) >= bound) {
        return fail(ErrorKind::invalid_data, "link target exceeds bound: " + path);
    }
    // A right-sized copy: callers keep targets (a session's directory and
    // program) for as long as it lives, and the read buffer is the bound.
    return std::string(target.data(), static_cast<std::size_t>(n));
}

Result<ProcStat> parse_proc_stat(std::string_view text) {
    // The command name sits in parentheses and may itself hold blanks and
    // parentheses: the last ")" ends it.
    auto open = text.find('(');
    auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return fail(ErrorKind::invalid_data, "malformed process stat record");
    }
    ProcStat stat;
    std::string_view pid_text = text.substr(0, open);
    while (!pid_text.empty() && pid_text.back() == ' ') pid_text.remove_suffix(1);
    if (!parse_number(pid_text, stat.pid)) {
        return fail(ErrorKind::invalid_data, "malformed process stat record");
    }
    stat.comm = std::string(text.substr(open + 1, close - open - 1));
    auto fields = split_fields(text.substr(close + 1));
    // fields[0] is field 3 of the record (state); start time is field 22.
    if (fields.size() < 20 || fields[0].size() != 1) {
        return fail(ErrorKind::invalid_data, "malformed process stat record");
    }
    stat.state = fields[0][0];
    if (!parse_number(fields[1], stat.ppid) || !parse_number(fields[2], stat.pgrp) ||
        !parse_number(fields[3], stat.session) || !parse_number(fields[4], stat.tty_nr) ||
        !parse_number(fields[5], stat.tpgid) || !parse_number(fields[11], stat.user_ticks) ||
        !parse_number(fields[12], stat.system_ticks) || !parse_number(fields[19], stat.start_ticks)) {
        return fail(ErrorKind::invalid_data, "malformed process stat record");
    }
    return stat;
}

std::uint64_t cpu_nanoseconds(const ProcStat& stat) noexcept {
    const std::uint32_t ticks = clock_ticks_per_second();
    if (ticks == 0) return 0;
    const std::uint64_t total = stat.user_ticks + stat.system_ticks;
    // Whole seconds and the remainder apart, so a long-lived tree does not
    // overflow the product.
    return total / ticks * 1'000'000'000ULL + total % ticks * 1'000'000'000ULL / ticks;
}

ProcFs::ProcFs() : root_("/proc") {}
ProcFs::ProcFs(std::string root) : root_(std::move(root)) {}

std::string ProcFs::path(int pid, std::string_view leaf) const {
    std::string result = root_;
    result += '/';
    result += std::to_string(pid);
    if (!leaf.empty()) {
        result += '/';
        result += leaf;
    }
    return result;
}

Result<ProcStat> ProcFs::stat(int pid) const {
    auto text = read_bounded_file(path(pid, "stat"), stat_bound);
    if (!text) return std::unexpected(text.error());
    return parse_proc_stat(*text);
}

Result<ProcUserIds> ProcFs::user_ids(int pid) const {
    auto text = read_bounded_file(path(pid, "status"), status_bound);
    if (!text) return std::unexpected(text.error());
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (!line.starts_with("Uid:")) continue;
        auto values = split_fields(line.substr(4));
        ProcUserIds ids;
        if (values.size() < 2 || !parse_number(values[0], ids.real) ||
            !parse_number(values[1], ids.effective)) {
            return fail(ErrorKind::invalid_data, "malformed process status record");
        }
        return ids;
    }
    return fail(ErrorKind::invalid_data, "malformed process status record");
}

Result<std::string> ProcFs::executable(int pid) const { return read_link(path(pid, "exe")); }

Result<std::string> ProcFs::working_directory(int pid) const { return read_link(path(pid, "cwd")); }

Result<std::vector<std::optional<std::string>>> ProcFs::environment_values(
    int pid, const std::vector<std::string_view>& names) const {
    // The kernel caps one process's arguments and environment together.
    constexpr std::size_t environ_bound = 4 << 20;
    auto block = read_bounded_file(path(pid, "environ"), environ_bound);
    if (!block) return std::unexpected(block.error());
    std::vector<std::optional<std::string>> values(names.size());
    std::string_view rest = *block;
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        const std::string_view entry = rest.substr(0, end);
        const auto eq = entry.find('=');
        if (eq != std::string_view::npos) {
            for (std::size_t i = 0; i < names.size(); ++i) {
                // The first definition is the one getenv finds.
                if (!values[i] && entry.substr(0, eq) == names[i]) values[i] = std::string(entry.substr(eq + 1));
            }
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return values;
}

Result<std::string> ProcFs::boot_id_text(std::size_t bound) const {
    return read_bounded_file(root_ + "/sys/kernel/random/boot_id", bound);
}

Result<std::vector<int>> ProcFs::pids() const {
    auto dir = open_dir(root_);
    if (!dir) return std::unexpected(dir.error());
    std::vector<int> out;
    while (dirent* entry = ::readdir(dir->get())) {
        int pid = 0;
        if (numeric_name(entry->d_name, pid)) out.push_back(pid);
    }
    return out;
}

Result<std::uint64_t> ProcFs::memory_footprint(int pid) const {
    if (auto rollup = read_bounded_file(path(pid, "smaps_rollup"), status_bound)) {
        if (auto pss = kilobyte_line(*rollup, "Pss")) return *pss;
    }
    auto status = read_bounded_file(path(pid, "status"), status_bound);
    if (!status) return std::unexpected(status.error());
    if (auto rss = kilobyte_line(*status, "VmRSS")) return *rss;
    // A kernel thread maps no memory of its own.
    return 0;
}

Result<std::uint64_t> ProcFs::physical_memory() const {
    auto text = read_bounded_file(root_ + "/meminfo", 1 << 16);
    if (!text) return std::unexpected(text.error());
    if (auto total = kilobyte_line(*text, "MemTotal")) return *total;
    return fail(ErrorKind::invalid_data, "no MemTotal in " + root_ + "/meminfo");
}

Result<std::uint64_t> ProcFs::boot_time() const {
    auto text = read_bounded_file(root_ + "/stat", 1 << 20);
    if (!text) return std::unexpected(text.error());
    std::string_view rest = *text;
    constexpr std::string_view key = "btime ";
    for (;;) {
        const auto line_end = rest.find('\n');
        const std::string_view line = rest.substr(0, line_end);
        if (line.starts_with(key)) {
            std::uint64_t value = 0;
            const auto digits = line.substr(key.size());
            const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (ec != std::errc() || ptr == digits.data()) break;
            return value;
        }
        if (line_end == std::string_view::npos) break;
        rest.remove_prefix(line_end + 1);
    }
    return fail(ErrorKind::invalid_data, "no boot time in " + root_ + "/stat");
}

Result<std::vector<GroupMember>> ProcFs::group_members(int pgid, std::size_t limit) const {
    auto dir = open_dir(root_);
    if (!dir) return std::unexpected(dir.error());
    std::vector<GroupMember> members;
    // On the system's own table one getpgid call per process is far cheaper
    // than reading every process's record; only members are read in full.
    const bool system_table = root_ == "/proc";
    while (dirent* entry = ::readdir(dir->get())) {
        int pid = 0;
        if (!numeric_name(entry->d_name, pid)) continue;
        if (system_table && ::getpgid(pid) != pgid) continue;
        auto stat = this->stat(pid);
        // A process that ended while the table was read is simply not a member.
        if (!stat || stat->pgrp != pgid) continue;
        members.push_back({pid, stat->ppid, stat->tty_nr});
        if (members.size() > limit) break;
    }
    return members;
}

Result<std::vector<GroupMember>> ProcFs::group_members_below(int root, int pgid,
                                                             std::size_t limit) const {
    std::vector<GroupMember> members;
    std::vector<int> queue{root};
    bool lists_children = false;
    for (std::size_t at = 0; at < queue.size(); ++at) {
        const int pid = queue[at];
        // A process that ended while the tree was read is simply not a member.
        auto stat = this->stat(pid);
        if (!stat) continue;
        if (stat->pgrp == pgid) {
            members.push_back({pid, stat->ppid, stat->tty_nr});
            if (members.size() > limit) break;
        }
        auto tasks = open_dir(path(pid, "task"));
        if (!tasks) continue;
        while (dirent* entry = ::readdir(tasks->get())) {
            int tid = 0;
            if (!numeric_name(entry->d_name, tid)) continue;
            auto children =
                read_bounded_file(path(pid, "task/" + std::string(entry->d_name) + "/children"),
                                  stat_bound);
            if (!children) continue;
            lists_children = true;
            for (std::string_view field : split_fields(*children)) {
                int child = 0;
                if (!parse_number(field, child) || child <= 0) continue;
                if (queue.size() >= max_tree_walk) break;
                if (std::find(queue.begin(), queue.end(), child) == queue.end()) {
                    queue.push_back(child);
                }
            }
        }
    }
    // A root that is gone, a kernel without lists of children, or a tree too
    // large to walk whole leaves members unseen: the table is read instead.
    if (!lists_children || queue.size() >= max_tree_walk) return group_members(pgid, limit);
    return members;
}

Result<std::vector<ThreadState>> ProcFs::thread_states(int pid, std::size_t limit) const {
    const std::string tasks = path(pid, "task");
    auto dir = open_dir(tasks);
    if (!dir) return std::unexpected(dir.error());
    std::vector<ThreadState> states;
    while (dirent* entry = ::readdir(dir->get())) {
        int tid = 0;
        if (!numeric_name(entry->d_name, tid)) continue;
        if (states.size() >= limit) break;
        auto text = read_bounded_file(tasks + "/" + entry->d_name + "/stat", stat_bound);
        if (!text) continue;  // the thread ended meanwhile
        auto stat = parse_proc_stat(*text);
        if (!stat) continue;
        states.push_back({tid, stat->state});
    }
    return states;
}

Result<ThreadSyscall> parse_thread_syscall(std::string_view text) {
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    ThreadSyscall call;
    if (text == "running") {
        call.running = true;
        return call;
    }
    const auto fields = split_fields(text);
    // "-1 sp pc" outside a system call, else the number, six arguments in
    // hexadecimal, the stack pointer and the program counter.
    if (fields.empty() || !parse_number(fields[0], call.number) || call.number < -1) {
        return fail(ErrorKind::invalid_data, "malformed syscall record");
    }
    if (call.number == -1) return call;
    if (fields.size() < 1 + call.args.size()) {
        return fail(ErrorKind::invalid_data, "malformed syscall record");
    }
    for (std::size_t i = 0; i < call.args.size(); ++i) {
        std::string_view arg = fields[i + 1];
        if (!arg.starts_with("0x")) return fail(ErrorKind::invalid_data, "malformed syscall record");
        arg.remove_prefix(2);
        auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), call.args[i], 16);
        if (ec != std::errc() || end != arg.data() + arg.size()) {
            return fail(ErrorKind::invalid_data, "malformed syscall record");
        }
    }
    return call;
}

bool same_terminal(std::uint64_t rdev, int tty_nr) noexcept {
    if (tty_nr == 0) return false;
    // The stat record packs the major number into bits 8 to 15 and the
    // minor number into bits 0 to 7 and 20 to 31.
    const auto nr = static_cast<std::uint32_t>(tty_nr);
    const unsigned major_number = (nr >> 8) & 0xFFU;
    const unsigned minor_number = (nr & 0xFFU) | ((nr >> 12) & 0xFFF00U);
    return major(static_cast<dev_t>(rdev)) == major_number &&
           minor(static_cast<dev_t>(rdev)) == minor_number;
}

Result<ThreadSyscall> ProcFs::thread_syscall(int pid, int tid) const {
    auto text =
        read_bounded_file(path(pid, "task/" + std::to_string(tid) + "/syscall"), stat_bound);
    if (!text) return std::unexpected(text.error());
    return parse_thread_syscall(*text);
}

Result<std::optional<std::uint64_t>> ProcFs::descriptor_device(int pid, int fd) const {
    struct stat facts {};
    if (::stat(path(pid, "fd/" + std::to_string(fd)).c_str(), &facts) != 0) return last_os_error();
    if (!S_ISCHR(facts.st_mode)) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>{static_cast<std::uint64_t>(facts.st_rdev)};
}

Result<std::string> ProcFs::read_memory(int pid, std::uint64_t address, std::size_t length) const {
    UniqueFd fd(::open(path(pid, "mem").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return last_os_error();
    std::string bytes(length, '\0');
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::pread(fd.get(), bytes.data() + got, length - got,
                                  static_cast<off_t>(address + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        if (n == 0) return fail(ErrorKind::invalid_data, "short read of process memory");
        got += static_cast<std::size_t>(n);
    }
    return bytes;
}

Result<std::vector<int>> ProcFs::epoll_targets(int pid, int epoll_fd, std::size_t limit) const {
    // Each watched descriptor takes a line of about 80 bytes.
    const std::size_t bound = 256 + (limit + 1) * 128;
    auto text = read_file_prefix(path(pid, "fdinfo/" + std::to_string(epoll_fd)), bound);
    if (!text) return std::unexpected(text.error());
    if (text->size() >= bound) return fail(ErrorKind::invalid_data, "epoll set exceeds bound");
    std::vector<int> targets;
    std::string_view rest(*text);
    while (!rest.empty() && targets.size() <= limit) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (!line.starts_with("tfd:")) continue;
        const auto fields = split_fields(line.substr(4));
        int fd = 0;
        if (fields.empty() || !parse_number(fields[0], fd)) {
            return fail(ErrorKind::invalid_data, "malformed epoll fdinfo");
        }
        targets.push_back(fd);
    }
    return targets;
}

Result<std::vector<std::string>> ProcFs::descriptor_targets(int pid, std::size_t limit) const {
    const std::string fds = path(pid, "fd");
    auto dir = open_dir(fds);
    if (!dir) return std::unexpected(dir.error());
    std::vector<std::string> targets;
    while (dirent* entry = ::readdir(dir->get())) {
        int fd = 0;
        if (entry->d_name[0] == '.') continue;
        if (!parse_number(std::string_view(entry->d_name), fd)) continue;
        auto target = read_link(fds + "/" + entry->d_name);
        if (!target) continue;  // closed meanwhile
        targets.push_back(std::move(*target));
        if (targets.size() > limit) break;
    }
    return targets;
}

long clock_tick_setting() noexcept { return ::sysconf(_SC_CLK_TCK); }

Result<std::string> read_file_prefix(const std::string& path, std::size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return last_os_error();
    std::string text(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::read(fd.get(), text.data() + got, limit - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
}

std::uint32_t clock_ticks_per_second() noexcept {
    long ticks = ::sysconf(_SC_CLK_TCK);
    return ticks > 0 ? static_cast<std::uint32_t>(ticks) : 100U;
}

void for_each_socket_row(std::string_view table, const std::function<bool(const SocketTableRow&)>& row) {
    bool header = true;
    while (!table.empty()) {
        const std::size_t eol = table.find('\n');
        std::string_view line = table.substr(0, eol);
        table.remove_prefix(eol == std::string_view::npos ? table.size() : eol + 1);
        if (header) {
            header = false;
            continue;
        }
        SocketTableRow fields{};
        std::size_t count = 0;
        while (count < fields.size()) {
            const std::size_t start = line.find_first_not_of(' ');
            if (start == std::string_view::npos) break;
            line.remove_prefix(start);
            const std::size_t stop = line.find(' ');
            fields[count++] = line.substr(0, stop);
            line.remove_prefix(stop == std::string_view::npos ? line.size() : stop);
        }
        if (count < fields.size()) continue;
        if (row(fields)) return;
    }
}

}  // namespace pemu::platform
