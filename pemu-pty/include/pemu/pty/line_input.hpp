#pragma once

// Input typed into a terminal in canonical mode waits in the line
// discipline until its line ends. Linux keeps at most 4,095 bytes of an
// unfinished line and silently drops what comes beyond (finished lines are
// never dropped: a full buffer holds the writer back instead). Its
// input-queue query counts finished lines only, so the one who types must
// keep the account of the line it has left open itself: these are the
// settings that decide where a line ends and that account.

#include <cstddef>
#include <string_view>

struct termios;

namespace pemu::pty {

// The parts of a terminal's settings that decide how typed bytes fill the
// line discipline's buffer. A control character of 0 is disabled.
struct LineSettings {
    bool canonical = false;
    bool strip = false;        // ISTRIP: the eighth bit is cleared first
    bool ignore_cr = false;    // IGNCR
    bool cr_to_nl = false;     // ICRNL
    bool nl_to_cr = false;     // INLCR
    bool mark_parity = false;  // PARMRK: a stored byte may take several slots
    bool signals = false;      // ISIG
    bool no_flush = false;     // NOFLSH
    bool extended = false;     // IEXTEN
    unsigned char end_of_file = 0;
    unsigned char end_of_line = 0;
    unsigned char end_of_line2 = 0;
    unsigned char erase = 0;
    unsigned char kill = 0;
    unsigned char interrupt = 0;
    unsigned char quit = 0;
    unsigned char suspend = 0;
    unsigned char literal_next = 0;

    static LineSettings from(const termios& attributes);
};

// What one writer has put into the line that is still open. The count
// never falls below what the terminal really holds: bytes whose effect is
// uncertain (word erase, reprint, flow control) count as stored.
class UnfinishedLine {
  public:
    // Bytes of one line that the discipline keeps; its end comes on top.
    static constexpr std::size_t capacity = 4095;

    // The longest prefix of `bytes` the discipline takes without dropping a
    // byte.
    std::size_t admissible(std::string_view bytes, const LineSettings& settings) const;
    // Accounts for bytes the terminal took.
    void delivered(std::string_view bytes, const LineSettings& settings);
    // The terminal was seen outside canonical mode: whatever was open is
    // readable now, and a later switch back turns it into a finished line.
    void forget();

    std::size_t open_bytes() const noexcept { return open_; }

  private:
    std::size_t open_ = 0;
    bool literal_ = false;
};

}  // namespace pemu::pty
