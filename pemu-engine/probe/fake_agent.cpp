// fake-agent: a stand-in for an agent's terminal program in the daemon's
// tests. It logs how it was started, draws the start screens and the
// composer box that the first-prompt delivery reads, takes pastes and
// Enter the way an agent does, and reports its turns through the hook
// command. Driven by its environment:
//   FAKE_AGENT_LOG      file the log lines are appended to
//   FAKE_AGENT_SCREENS  start screens in order, comma-separated: theme
//                       (text style), trust (folder trust), login (a login
//                       screen shown for FAKE_AGENT_LOGIN_MS, default 1500),
//                       cursor-trust
//   FAKE_AGENT_THEME    the text-style row selected at first (0 dark, 1
//                       light, 2 dark colour-blind), default 0
//   FAKE_AGENT_FAULTS   comma-separated: swallow (a paste is taken but not
//                       shown), never-submit (Enter is ignored),
//                       exit-on-start (exits while its screen settles),
//                       deaf (stops reading input), stubborn-trust (the
//                       trust screen ignores every key), dialog-drops-paste
//                       (the dialog, when it opens, throws away what the
//                       composer held, as Claude Code's start dialog does)
//                       (also read from the file .fake-agent-faults in the
//                       folder it starts in)
//   FAKE_AGENT_BRACKETED  "0": leaves bracketed paste off (on by default)
//   FAKE_AGENT_PLACEHOLDER_LINES  a paste of at least this many lines
//                       shows as "[Pasted text #N +M lines]" (default 3)
//   FAKE_AGENT_DIALOG_MS  opens a modal dialog over the composer this many
//                       ms after start, once; FAKE_AGENT_DIALOG_AFTER_PASTE_MS
//                       instead opens it that long after the first paste.
//                       The dialog takes its answer from the keyboard (Up,
//                       Down, Enter on the highlighted row, or the digit 1
//                       or 2), logs "dialog: chose N", and ignores pastes
//                       and other text; the composer keeps what it held.
//   FAKE_AGENT_EARLY_ENTER_MS  for this long after the composer first
//                       shows, an Enter on a text of several lines is taken
//                       without submitting it (the composer keeps it), as
//                       Claude Code does in its first seconds
//   FAKE_AGENT_TRANSCRIPTS  "1": keeps its conversations as Claude Code
//                       does, one "<id>.jsonl" per conversation under
//                       $HOME/.claude/projects/<folder>: "--resume ID"
//                       shows that conversation's messages and goes on
//                       with it, "--fork-session" goes on under a new id,
//                       and a conversation's file is first written with
//                       its first message (a fork's starts with the
//                       messages it was forked from)
//   FAKE_AGENT_PASTE_BURST_MS  input that comes within this many ms of
//                       the text before it is one paste, as Codex takes fast
//                       input: an Enter in it is a newline in the composer,
//                       not a submit

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string env_or(const char* name, std::string fallback = {}) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : fallback;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool has(const std::vector<std::string>& list, std::string_view item) {
    for (const auto& entry : list) {
        if (entry == item) return true;
    }
    return false;
}

void log_line(const std::string& line) {
    const std::string path = env_or("FAKE_AGENT_LOG");
    if (path.empty()) return;
    std::ofstream out(path, std::ios::app);
    out << line << "\n";
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", u);
            out += buffer;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reports a hook event the way the installed hook command does: through
// "$PEMUTAL_CLI" hook <Event> with the payload on standard input, or, when
// no such command exists, the same report sent over the daemon's socket.
void report_hook(const std::string& event, const std::string& payload) {
    const std::string cli = env_or("PEMUTAL_CLI");
    if (!cli.empty() && ::access(cli.c_str(), X_OK) == 0) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) return;
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(pipe_fds[0], 0);
            ::close(pipe_fds[0]);
            ::close(pipe_fds[1]);
            const int null_fd = ::open("/dev/null", O_WRONLY);
            if (null_fd >= 0) {
                ::dup2(null_fd, 1);
                ::dup2(null_fd, 2);
            }
            ::execl(cli.c_str(), cli.c_str(), "hook", event.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipe_fds[0]);
        write_all(pipe_fds[1], payload);
        ::close(pipe_fds[1]);
        if (child > 0) ::waitpid(child, nullptr, 0);
        return;
    }
    const std::string socket_path = env_or("PEMUTAL_SOCKET");
    const std::string session = env_or("PEMUTAL_SESSION_ID");
    if (socket_path.empty() || session.empty()) return;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof address.sun_path) {
        ::close(fd);
        return;
    }
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string line = "{\"id\":1,\"method\":\"hook.report\",\"params\":{\"kind\":"
                                 "\"claude-hook\",\"pemutalSessionID\":" +
                                 json_string(session) + ",\"event\":" + json_string(event) +
                                 ",\"payload\":" + payload + "}}\n";
        write_all(fd, line);
        char reply[512];
        (void)::read(fd, reply, sizeof reply);  // the answer ends the exchange
    }
    ::close(fd);
}

class FakeAgent {
  public:
    FakeAgent(int argc, char** argv) {
        for (int i = 0; i < argc; ++i) args_.emplace_back(argv[i]);
        std::optional<std::string> resumed;
        bool fork = false;
        for (std::size_t i = 0; i < args_.size(); ++i) {
            if (args_[i] == "--fork-session") fork = true;
            if (i + 1 >= args_.size()) continue;
            if (args_[i] == "--session-id") conversation_ = args_[i + 1];
            if (args_[i] == "--resume") resumed = args_[i + 1];
        }
        if (env_or("FAKE_AGENT_TRANSCRIPTS") == "1") open_store(resumed, fork);
        screens_ = split(env_or("FAKE_AGENT_SCREENS"), ',');
        faults_ = split(env_or("FAKE_AGENT_FAULTS"), ',');
        // Faults of one folder only, for a test whose daemon starts every
        // agent with the same environment.
        if (std::ifstream in(".fake-agent-faults"); in) {
            std::string line;
            std::getline(in, line);
            for (auto& fault : split(line, ',')) faults_.push_back(std::move(fault));
        }
        theme_row_ = std::atoi(env_or("FAKE_AGENT_THEME", "0").c_str());
        login_ms_ = std::atoi(env_or("FAKE_AGENT_LOGIN_MS", "1500").c_str());
        placeholder_lines_ = std::atoi(env_or("FAKE_AGENT_PLACEHOLDER_LINES", "3").c_str());
        if (const std::string ms = env_or("FAKE_AGENT_DIALOG_MS"); !ms.empty()) {
            dialog_due_ = Clock::now() + std::chrono::milliseconds(std::atoi(ms.c_str()));
        }
        if (const std::string ms = env_or("FAKE_AGENT_DIALOG_AFTER_PASTE_MS"); !ms.empty()) {
            dialog_after_paste_ = std::chrono::milliseconds(std::atoi(ms.c_str()));
        }
        early_enter_ = std::chrono::milliseconds(std::atoi(env_or("FAKE_AGENT_EARLY_ENTER_MS", "0").c_str()));
        paste_burst_ = std::chrono::milliseconds(std::atoi(env_or("FAKE_AGENT_PASTE_BURST_MS", "0").c_str()));
    }

    int run() {
        log_start();
        raw_mode();
        if (env_or("FAKE_AGENT_BRACKETED", "1") == "1") write_all(1, "\x1b[?2004h");
        if (has(faults_, "exit-on-start")) {
            write_all(1, "\x1b[H\x1b[2JFake agent starting\r\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            log_line("exit: on start");
            return 3;
        }
        enter_screen();
        if (screen() == "composer") start_due_ = Clock::now() + std::chrono::milliseconds(500);
        for (;;) {
            if (start_due_ && Clock::now() >= *start_due_) {
                start_due_.reset();
                report_hook("SessionStart", payload("SessionStart", ""));
            }
            if (screen() == "login" &&
                Clock::now() - screen_since_ >= std::chrono::milliseconds(login_ms_)) {
                next_screen();
            }
            if (dialog_due_ && Clock::now() >= *dialog_due_ && screen() == "composer") {
                dialog_due_.reset();
                // Input already waiting is the composer's: the dialog opens
                // between two reads, as an agent's event loop does.
                drain_input();
                open_dialog();
            }
            if (stop_due_ && Clock::now() >= *stop_due_) {
                stop_due_.reset();
                report_hook("Stop", payload("Stop", ""));
            }
            if (has(faults_, "deaf") && screen() == "composer") {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            pollfd in{0, POLLIN, 0};
            const int ready = ::poll(&in, 1, dialog_due_ ? 5 : 50);
            if (ready < 0) return 1;
            if (ready == 0) continue;
            if (!read_input()) return 0;
        }
    }

  private:
    // One read of what is waiting; false at the end of input.
    bool read_input() {
        char buffer[4096];
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(n));
        read_at_ = Clock::now();
        consume();
        return true;
    }

    void drain_input() {
        for (;;) {
            pollfd in{0, POLLIN, 0};
            if (::poll(&in, 1, 0) <= 0 || !read_input()) return;
        }
    }

    void open_dialog() {
        if (dialog_shown_ || screen() != "composer") return;
        dialog_shown_ = true;
        dialog_open_ = true;
        dialog_row_ = 0;
        log_line("dialog: open");
        if (has(faults_, "dialog-drops-paste") && !composer_.empty()) {
            log_line("dialog: dropped " + composer_);
            composer_.clear();
            shown_.clear();
        }
        draw();
    }

    void close_dialog(int choice) {
        log_line("dialog: chose " + std::to_string(choice));
        dialog_open_ = false;
        draw();
    }

    std::optional<Clock::time_point> dialog_due_;
    std::optional<std::chrono::milliseconds> dialog_after_paste_;
    std::chrono::milliseconds early_enter_{0};
    std::chrono::milliseconds paste_burst_{0};
    Clock::time_point read_at_ = Clock::now();
    // When the composer last took text; none before any.
    std::optional<Clock::time_point> text_at_;
    std::optional<Clock::time_point> composer_since_;
    bool dialog_shown_ = false;
    bool dialog_open_ = false;
    int dialog_row_ = 0;

    std::vector<std::string> args_;
    std::vector<std::string> screens_;
    std::vector<std::string> faults_;
    std::size_t screen_index_ = 0;
    Clock::time_point screen_since_ = Clock::now();
    int theme_row_ = 0;
    int login_ms_ = 1500;
    int placeholder_lines_ = 3;
    std::string conversation_ = "fake-conversation";
    std::string pending_;
    bool in_paste_ = false;
    std::string paste_;
    std::string composer_;       // what Enter submits
    std::string shown_;          // what the box shows
    int pastes_ = 0;
    std::vector<std::string> history_;
    std::optional<Clock::time_point> stop_due_;
    std::optional<Clock::time_point> start_due_;
    termios saved_{};

    const std::string& screen() const {
        static const std::string composer = "composer";
        return screen_index_ < screens_.size() ? screens_[screen_index_] : composer;
    }

    void log_start() {
        std::string line = "argv:";
        for (const auto& arg : args_) line += " " + arg;
        log_line(line);
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) != nullptr) log_line(std::string("cwd: ") + cwd);
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view pair(*entry);
            if (pair.starts_with("PEMUTAL_") || pair.starts_with("TERM=") ||
                pair.starts_with("COLORTERM=") || pair.starts_with("PATH=")) {
                log_line("env: " + std::string(pair));
            }
        }
    }

    void raw_mode() {
        if (::tcgetattr(0, &saved_) != 0) return;
        termios raw = saved_;
        ::cfmakeraw(&raw);
        raw.c_oflag |= OPOST | ONLCR;
        ::tcsetattr(0, TCSANOW, &raw);
    }

    std::string payload(const std::string& event, const std::string& prompt) const {
        char cwd[4096];
        const std::string folder = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
        std::string out = "{\"session_id\":" + json_string(conversation_) +
                          ",\"hook_event_name\":" + json_string(event) +
                          ",\"cwd\":" + json_string(folder);
        if (event == "UserPromptSubmit") out += ",\"prompt\":" + json_string(prompt);
        if (!store_.empty()) out += ",\"transcript_path\":" + json_string(transcript_file());
        return out + "}";
    }

    void enter_screen() {
        screen_since_ = Clock::now();
        if (screen() == "composer" && !composer_since_) composer_since_ = screen_since_;
        draw();
    }

    void next_screen() {
        ++screen_index_;
        enter_screen();
        // Like the agent, it reports its start a moment after it is up.
        if (screen() == "composer") start_due_ = Clock::now() + std::chrono::milliseconds(500);
    }

    void draw() {
        std::string out = "\x1b[H\x1b[2J";
        const auto line = [&](std::string_view text) {
            out += text;
            out += "\r\n";
        };
        line(" * Fake agent for tests");
        line("");
        const std::string& now = screen();
        if (now == "theme") {
            static const char* rows[] = {"Dark mode", "Light mode", "Dark mode (colorblind-friendly)"};
            line(" Let's get started.");
            line(" Choose the text style that looks best with your terminal:");
            for (int i = 0; i < 3; ++i) {
                std::string row = i == theme_row_ ? " \xE2\x9D\xAF " : "   ";
                row += std::to_string(i + 1) + ". " + rows[i];
                if (i == theme_row_) row += " \xE2\x9C\x94";
                line(row);
            }
        } else if (now == "trust") {
            line(" Do you trust the files in this folder?");
            line("");
            line(std::string(trust_row_ == 0 ? " \xE2\x9D\xAF " : "   ") +
                 "1. Yes, I trust this folder");
            line(std::string(trust_row_ == 1 ? " \xE2\x9D\xAF " : "   ") + "2. No, exit");
            line("");
            line(" Enter to confirm \xC2\xB7 Esc to exit");
        } else if (now == "login") {
            line(" Select login method:");
            line(" \xE2\x9D\xAF 1. Subscription account");
            line("   2. API usage billing");
        } else if (now == "cursor-trust") {
            line(" Workspace Trust Required");
            line(" \xE2\x96\xB6 [a] Trust this workspace");
            line("   [q] Quit");
        } else if (dialog_open_) {
            for (const auto& entry : history_) line(" > " + entry);
            line("");
            line(" Make auto mode your default permission mode?");
            line(std::string(dialog_row_ == 0 ? " \xE2\x9D\xAF " : "   ") +
                 "1. Yes, set auto mode as my default permission mode");
            line(std::string(dialog_row_ == 1 ? " \xE2\x9D\xAF " : "   ") + "2. No, keep accept edits");
            line("");
            out += " Enter to confirm";
        } else {
            for (const auto& entry : history_) line(" > " + entry);
            if (!history_.empty()) line(" Done.");
            line("");
            line("\xE2\x95\xAD\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80"
                 "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x95\xAE");
            const auto parts = split(shown_, '\n');
            if (parts.empty()) line("\xE2\x94\x82 > ");
            for (std::size_t i = 0; i < parts.size(); ++i) {
                line(std::string(i == 0 ? "\xE2\x94\x82 > " : "\xE2\x94\x82   ") + parts[i]);
            }
            line("\xE2\x95\xB0\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80"
                 "\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x95\xAF");
            out += "   ? for shortcuts";
        }
        write_all(1, out);
    }

    // The folder Claude Code keeps this folder's conversations in.
    static std::string store_folder() {
        char cwd[4096];
        std::string slug = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
        for (char& c : slug) {
            if (c == '.' || c == '/') c = '-';
        }
        return env_or("HOME") + "/.claude/projects/" + slug;
    }

    static std::string new_conversation_id() {
        unsigned char bytes[16] = {};
        if (std::FILE* random = std::fopen("/dev/urandom", "rb")) {
            if (std::fread(bytes, 1, sizeof bytes, random) != sizeof bytes) bytes[0] = 1;
            std::fclose(random);
        }
        std::string id;
        for (int i = 0; i < 16; ++i) {
            if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
            id += hex;
        }
        return id;
    }

    std::string transcript_file() const { return store_ + "/" + conversation_ + ".jsonl"; }

    // A resumed conversation's messages come back; a fork takes them over
    // under a new id and writes them only with its own first message.
    void open_store(const std::optional<std::string>& resumed, bool fork) {
        store_ = store_folder();
        if (!resumed) return;
        const std::string source = store_ + "/" + *resumed + ".jsonl";
        std::ifstream in(source);
        for (std::string line; std::getline(in, line);) {
            carried_.push_back(line);
            const std::string marker = "{\"type\":\"user\",\"message\":{\"content\":\"";
            if (line.starts_with(marker)) {
                const std::string rest = line.substr(marker.size());
                history_.push_back(rest.substr(0, rest.find('"')));
            }
        }
        conversation_ = fork ? new_conversation_id() : *resumed;
        log_line("conversation: " + conversation_ + (fork ? " forked from " : " resumed from ") +
                 *resumed + " with " + std::to_string(history_.size()) + " messages");
        // A resumed conversation's file already holds what it carries; a
        // fork's lines wait for its first message.
        if (fork) return;
        carried_.clear();
        written_ = true;
    }

    void record_turn(const std::string& text) {
        if (store_.empty()) return;
        std::filesystem::create_directories(store_);
        std::ofstream out(transcript_file(), std::ios::app);
        if (!written_) {
            for (const auto& line : carried_) out << line << "\n";
            carried_.clear();
            written_ = true;
        }
        out << "{\"type\":\"user\",\"message\":{\"content\":" << json_string(text) << "}}\n"
            << "{\"type\":\"assistant\",\"message\":{\"content\":\"Done.\"}}\n";
    }

    std::string store_;                 // where conversations are kept, when they are
    std::vector<std::string> carried_;  // a fork's inherited lines, not yet written
    bool written_ = false;

    int trust_row_ = 0;

    void consume() {
        for (;;) {
            if (in_paste_) {
                const std::size_t end = pending_.find("\x1b[201~");
                if (end == std::string::npos) return;
                paste_ += pending_.substr(0, end);
                pending_.erase(0, end + 6);
                in_paste_ = false;
                take_paste(paste_);
                paste_.clear();
                continue;
            }
            if (pending_.empty()) return;
            if (pending_.starts_with("\x1b[200~")) {
                pending_.erase(0, 6);
                in_paste_ = true;
                continue;
            }
            if (pending_[0] == '\x1b') {
                if (pending_.size() < 3) return;
                const std::string key = pending_.substr(0, 3);
                pending_.erase(0, 3);
                if (key == "\x1b[A") press("up");
                if (key == "\x1b[B") press("down");
                continue;
            }
            const char c = pending_[0];
            pending_.erase(0, 1);
            if (dialog_open_) {
                if (c == '\r') {
                    press("enter");
                } else if (c == '1' || c == '2') {
                    close_dialog(c - '0');
                } else {
                    log_line(std::string("dialog: ignored ") + c);
                }
            } else if (c == '\r' && in_burst()) {
                log_line("enter: taken as a pasted newline");
                composer_ += '\n';
                shown_ += '\n';
                text_at_ = read_at_;
                draw();
            } else if (c == '\r') {
                press("enter");
            } else if (screen() == "cursor-trust") {
                if (c == 'a') {
                    log_line("key: cursor-trust a");
                    next_screen();
                }
            } else if (screen() == "composer") {
                // Unbracketed text arrives as typed.
                if (!has(faults_, "swallow")) shown_ += c;
                composer_ += c;
                text_at_ = read_at_;
                draw();
            }
        }
    }

    // Whether what is being read now comes so soon after the composer's
    // text that it belongs to the same burst.
    bool in_burst() const {
        return paste_burst_.count() > 0 && screen() == "composer" && text_at_ &&
               read_at_ - *text_at_ < paste_burst_;
    }

    void take_paste(const std::string& text) {
        if (dialog_open_) {
            log_line("dialog: ignored paste: " + text);
            return;
        }
        log_line("paste: " + text);
        if (screen() != "composer") return;
        if (dialog_after_paste_ && !dialog_shown_ && !dialog_due_) {
            dialog_due_ = Clock::now() + *dialog_after_paste_;
        }
        composer_ += text;
        text_at_ = read_at_;
        ++pastes_;
        if (has(faults_, "swallow")) return;
        const auto lines = split(text, '\n');
        if (static_cast<int>(lines.size()) >= placeholder_lines_) {
            shown_ += "[Pasted text #" + std::to_string(pastes_) + " +" +
                      std::to_string(lines.size()) + " lines]";
        } else {
            shown_ += text;
        }
        draw();
    }

    void press(const std::string& key) {
        if (dialog_open_) {
            log_line("key: dialog " + key);
            if (key == "up") dialog_row_ = 0;
            if (key == "down") dialog_row_ = 1;
            if (key == "enter") {
                close_dialog(dialog_row_ + 1);
                return;
            }
            draw();
            return;
        }
        const std::string now = screen();
        log_line("key: " + now + " " + key);
        if (now == "theme") {
            if (key == "up" && theme_row_ > 0) --theme_row_;
            if (key == "down" && theme_row_ < 2) ++theme_row_;
            if (key == "enter") {
                log_line("theme: " + std::to_string(theme_row_));
                next_screen();
                return;
            }
            draw();
        } else if (now == "trust") {
            if (has(faults_, "stubborn-trust")) return;
            if (key == "up") trust_row_ = 0;
            if (key == "down") trust_row_ = 1;
            if (key == "enter") {
                if (trust_row_ == 1) {
                    log_line("exit: trust refused");
                    std::exit(4);
                }
                next_screen();
                return;
            }
            draw();
        } else if (now == "composer" && key == "enter") {
            if (has(faults_, "never-submit") || composer_.empty()) return;
            if (composer_since_ && Clock::now() - *composer_since_ < early_enter_ &&
                composer_.find('\n') != std::string::npos) {
                log_line("enter: taken early, not submitted");
                return;
            }
            const std::string text = composer_;
            log_line("submit: " + text);
            // The report goes out before the screen changes, as the hook runs
            // before the agent starts its turn.
            report_hook("UserPromptSubmit", payload("UserPromptSubmit", text));
            log_line("reported: UserPromptSubmit");
            history_.push_back(text.substr(0, text.find('\n')));
            record_turn(text);
            composer_.clear();
            shown_.clear();
            draw();
            stop_due_ = Clock::now() + std::chrono::milliseconds(300);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    FakeAgent agent(argc, argv);
    return agent.run();
}
