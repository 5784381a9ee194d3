#pragma once

// What the benchmarks that drive the real daemon share: a JSON-lines
// connection to its socket, the prompt test, and the figures read from
// /proc (proportional set size, threads, CPU time) of the daemon, the holder
// manager and tmux.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/platform/fd.hpp"
#include "pemu/platform/stream_socket.hpp"

namespace pemu::bench {

using steady = std::chrono::steady_clock;

// One connection kept open for many requests.
class LineConnection {
  public:
    explicit LineConnection(const std::string& socket) {
        if (auto fd = platform::stream_socket::connect(socket)) fd_ = std::move(*fd);
    }
    bool open() const { return fd_.get() >= 0; }
    int fd() const { return fd_.get(); }

    bool send(std::string_view bytes) { return bool(platform::stream_socket::send_all(fd_.get(), bytes)); }

    // The answer line to `line` (sent with its line feed); empty on failure.
    std::string call(const std::string& line, std::chrono::seconds limit = std::chrono::seconds(30)) {
        if (!send(line + "\n")) return {};
        return read_line(limit);
    }

    std::string read_line(std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto deadline = steady::now() + limit;
        while (pending_.find('\n') == std::string::npos) {
            char buffer[65536];
            auto n = platform::stream_socket::receive_before(fd_.get(), buffer, deadline);
            if (!n || !*n || **n == 0) return {};
            pending_.append(buffer, **n);
        }
        const auto at = pending_.find('\n');
        std::string line = pending_.substr(0, at);
        pending_.erase(0, at + 1);
        return line;
    }

  private:
    platform::UniqueFd fd_;
    std::string pending_;
};

inline std::string member_text(const std::string& line, std::string_view outer, std::string_view key) {
    auto value = json::parse(line);
    if (!value) return {};
    const json::Value* ok = value->find(outer);
    const json::Value* inner = ok != nullptr ? ok->find(key) : nullptr;
    const std::string* text = inner != nullptr ? inner->if_string() : nullptr;
    return text != nullptr ? *text : std::string();
}

// A prompt: the last line of the screen ends in "$" or "#".
inline bool shows_prompt(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return !text.empty() && (text.back() == '$' || text.back() == '#');
}

inline std::string spawn_line(int id) {
    return "{\"id\":" + std::to_string(id) +
           R"(,"method":"session.spawn","params":{"kind":"shell","cwd":"/","initialCols":80,"initialRows":24}})";
}

inline std::string read_screen_line(int id, const std::string& session) {
    return "{\"id\":" + std::to_string(id) + R"(,"method":"session.read_screen","params":{"sessionID":")" +
           session + "\"}}";
}

inline std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// One line of smaps_rollup ("Pss:", "Anonymous:"), in kB; 0 when unreadable.
inline long rollup_kb(pid_t pid, std::string_view field) {
    std::istringstream in(file_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
    }
    return 0;
}

inline long pss_kb(pid_t pid) { return rollup_kb(pid, "Pss:"); }

// The process's own anonymous pages (heap, arenas, stacks), which other
// processes mapping the same libraries do not move the way they move PSS.
inline long anonymous_kb(pid_t pid) { return rollup_kb(pid, "Anonymous:"); }

// The names of the process's threads.
inline std::vector<std::string> thread_names(pid_t pid) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string name = file_text(task.path() / "comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        names.push_back(name);
    }
    return names;
}

// User and system time of the process and its ended threads, in seconds.
inline double cpu_seconds(pid_t pid) {
    const std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields after the name start at the state (3); utime is 14, stime 15.
    for (int index = 3; index <= 15 && in >> field; ++index) {
        if (index >= 14) ticks += std::strtod(field.c_str(), nullptr);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline pid_t pid_in(const std::filesystem::path& file) {
    std::ifstream in(file);
    long pid = 0;
    return (in >> pid) ? static_cast<pid_t>(pid) : 0;
}

inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// The sessions' holders outlive the daemon by design; the benchmark ends them.
inline void end_holders(const std::filesystem::path& holders) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(holders, ec)) {
        if (entry.path().extension() != ".pid") continue;
        if (const pid_t pid = pid_in(entry.path()); pid > 1) ::kill(pid, SIGKILL);
    }
}

inline int run_command(const std::string& command) { return std::system(command.c_str()); }

inline std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

}  // namespace pemu::bench
