#pragma once
// The notification parser: a second scanner over a session's output, beside
// the emulator, that watches only for OSC sequences and the full reset and
// turns the few the daemon cares about into side-channel state: desktop
// notifications (OSC 9, 777;notify, 99), the shell phase (OSC 133, 7), the
// latest clipboard write (OSC 52), the agent wrapper's exit status
// (OSC 6973;agent-exit), program status records (OSC 7501) and the answer
// to the OSC 7501 capability query.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <pemu/term/parser/parser.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pemu/term/headless/program_status.hpp"

namespace pemu::term {

struct TerminalNotification {
    std::string title;
    std::string body;
    friend bool operator==(const TerminalNotification&, const TerminalNotification&) = default;
};

inline constexpr std::size_t kPendingNotificationLimit = 8;
inline constexpr std::size_t kQueuedNotificationLimit = 32;
inline constexpr std::size_t kSideChannelPayloadLimit = 8192;
inline constexpr std::size_t kClipboardPayloadLimit = 1048576;
inline constexpr std::size_t kPayloadPrefixBytes = 16;
// The answer to the capability query "7501;?".
inline constexpr std::string_view kProgramStatusAnswer = "\x1b]7501;?\x1b\\";

// Drops every character below U+0020, U+007F and U+0080..U+009F and keeps at
// most `max_chars` of the rest (characters, not bytes). `text` is UTF-8.
std::string clean(std::string_view text, std::size_t max_chars);

class NotificationParser {
  public:
    explicit NotificationParser(bool replies_only = false) : replies_only_(replies_only) {}

    // Scans one piece of output. `index`, when given, lists the positions of
    // the bytes below 0x20 of the buffer the piece lies in, and its base is
    // the piece's offset there. The outcome is the same with or without it.
    void feed_indexed(std::string_view bytes, const C0Index* index = nullptr);

    // Back to the ground state; the partial payload and the pending OSC 99
    // chunks go, completed notifications stay.
    void reset_sequence();

    std::vector<TerminalNotification> take_notifications();
    // The answers produced so far, with the offset (within the pieces fed
    // since the last take, counted from the start of the piece in which each
    // answer's query ended, just after its terminator) for each.
    struct Reply {
        std::size_t end_offset = 0;  // within the piece it ended in
        std::string bytes;
    };
    std::vector<Reply> take_replies();
    bool has_replies() const { return !replies_.empty(); }
    // Completed notifications or a clipboard write wait to be taken.
    bool has_pending_output() const { return !notifications_.empty() || clipboard_.has_value(); }
    std::optional<std::string> take_clipboard();
    std::optional<std::uint8_t> take_agent_exit();

    std::uint8_t shell_phase() const { return shell_phase_; }
    // A command line was submitted while the shell was reading it (phase 3):
    // the shell is now between prompt and command (phase 2).
    void note_command_submitted() {
        if (shell_phase_ == 3) shell_phase_ = 2;
    }
    std::uint8_t state() const { return state_; }
    bool replies_only() const { return replies_only_; }
    std::size_t payload_size() const { return payload_.size(); }
    std::size_t pending_count() const { return pending_.size(); }
    ProgramStatusTable& status() { return status_; }
    const ProgramStatusTable& status() const { return status_; }

  private:
    void push_payload(std::string_view run);
    void finish(std::size_t end_offset);
    void full_reset();
    void queue(TerminalNotification n);
    void osc99(std::string_view rest);

    std::string payload_;
    std::deque<std::pair<std::string, TerminalNotification>> pending_;
    std::deque<TerminalNotification> notifications_;
    std::vector<Reply> replies_;
    std::optional<std::string> clipboard_;
    std::optional<std::uint8_t> agent_exit_;
    ProgramStatusTable status_;
    std::size_t skipped_ = 0;
    bool replies_only_ = false;
    std::uint8_t shell_phase_ = 0;
    std::uint8_t state_ = 0;
};

}  // namespace pemu::term
