// The account of a terminal's open line, checked against what a real
// pseudo-terminal keeps: what the account admits arrives whole, and the
// line it believes open is the line the child reads.

#include "pemu/pty/line_input.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pemu/pty/pty.hpp"

namespace {

using pemu::pty::LineSettings;
using pemu::pty::UnfinishedLine;

struct Terminal {
    pemu::pty::posix::PtyPair pair;

    explicit Terminal(tcflag_t clear_input, tcflag_t set_input) {
        pemu::pty::PtySpec spec({"unused"}, "/");
        auto opened = pemu::pty::posix::open_pair(spec);
        EXPECT_TRUE(opened);
        pair = std::move(*opened);
        termios t{};
        EXPECT_EQ(::tcgetattr(pair.slave.get(), &t), 0);
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        t.c_iflag &= ~clear_input;
        t.c_iflag |= set_input;
        EXPECT_EQ(::tcsetattr(pair.slave.get(), TCSANOW, &t), 0);
    }

    LineSettings settings() const {
        termios t{};
        EXPECT_EQ(::tcgetattr(pair.master.get(), &t), 0);
        return LineSettings::from(t);
    }

    void type(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = ::write(pair.master.get(), bytes.data(), bytes.size());
            ASSERT_GT(n, 0);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // The finished lines, as the child reads them one by one.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::string buffer(8192, '\0');
        for (;;) {
            pollfd waiter{pair.slave.get(), POLLIN, 0};
            if (::poll(&waiter, 1, 200) <= 0) break;
            const ssize_t n = ::read(pair.slave.get(), buffer.data(), buffer.size());
            if (n <= 0) break;
            out.emplace_back(buffer.data(), static_cast<std::size_t>(n));
        }
        return out;
    }
};

TEST(UnfinishedLine, AdmitsWhatTheTerminalKeepsOfAnOpenLine) {
    struct Case {
        const char* name;
        std::string typed;
        std::size_t admitted;
        std::size_t open;  // the last line's length once ended
        tcflag_t clear_input = 0;
        tcflag_t set_input = 0;
    };
    const std::string a4095(4095, 'a');
    const std::vector<Case> cases = {
        {"a line too long", std::string(5000, 'x'), 4095, 4095},
        {"a carriage return ends a line", std::string(4000, 'a') + "\r" + std::string(5000, 'b'),
         8096, 4095},
        {"a carriage return kept as it is", std::string(4000, 'a') + "\r" + std::string(5000, 'b'),
         4095, 4095, ICRNL},
        {"carriage returns ignored", std::string(4000, '\r') + std::string(200, 'b'), 4200, 200,
         ICRNL, IGNCR},
        {"erased bytes make room", a4095 + std::string(10, '\x7f') + std::string(20, 'c'),
         4095 + 20, 4095},
        {"a killed line starts again", a4095 + "\x15" + std::string(100, 'b'), 4095 + 101, 100},
        {"a literal line feed is kept in the line", "\x16\n" + std::string(5000, 'a'), 4096, 4095},
        {"an interrupt empties the line", std::string(3000, 'a') + "\x03" + std::string(5000, 'b'),
         3001 + 4095, 4095},
        {"an end of file ends a line", std::string(3000, 'a') + "\x04" + std::string(5000, 'b'),
         3001 + 4095, 4095},
        {"short lines pass whole", "one\ntwo\nthree", 13, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Terminal terminal(c.clear_input, c.set_input);
        const LineSettings settings = terminal.settings();
        ASSERT_TRUE(settings.canonical);
        UnfinishedLine line;
        const std::size_t admitted = line.admissible(c.typed, settings);
        EXPECT_EQ(admitted, c.admitted);
        const std::string sent = c.typed.substr(0, admitted);
        terminal.type(sent);
        line.delivered(sent, settings);
        EXPECT_EQ(line.open_bytes(), c.open);
        // Ending the line shows what the terminal kept of it.
        terminal.type("\n");
        const auto lines = terminal.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().size(), c.open + 1);
        EXPECT_EQ(line.admissible("z", settings), c.open < UnfinishedLine::capacity ? 1u : 0u);
    }
}

TEST(UnfinishedLine, ALeaveOfCanonicalModeForgetsTheOpenLine) {
    const Terminal terminal(0, 0);
    const LineSettings settings = terminal.settings();
    UnfinishedLine line;
    line.delivered(std::string(4095, 'a'), settings);
    EXPECT_EQ(line.admissible("b", settings), 0u);
    EXPECT_EQ(line.admissible("\nb", settings), 2u);
    line.forget();
    EXPECT_EQ(line.admissible(std::string(4095, 'b'), settings), 4095u);
}

}  // namespace
