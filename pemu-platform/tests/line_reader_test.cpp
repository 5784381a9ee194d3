// Lines read through buffers of every small size, so that each line ending
// and each "\r\n" falls across a read boundary somewhere.

#include "pemu/platform/line_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pemu/platform/fd.hpp"
#include "pemu/platform/files.hpp"

namespace pemu::platform {
namespace {

std::vector<std::string> read_lines(const std::string& input, std::size_t buffer) {
    auto pipe = make_pipe();
    EXPECT_TRUE(pipe);
    EXPECT_TRUE(write_all(pipe->write.get(), input));
    pipe->write.reset();
    LineReader reader(pipe->read.get(), buffer);
    std::vector<std::string> out;
    for (;;) {
        auto line = reader.next();
        EXPECT_TRUE(line);
        if (!line || !*line) return out;
        out.push_back(**line);
    }
}

TEST(LineReader, EveryBufferSizeGivesTheSameLines) {
    struct Case {
        std::string input;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"one\ntwo\n", {"one", "two"}},
        {"crlf\r\nnext\r\n", {"crlf", "next"}},
        {"\n\n", {"", ""}},
        {"no ending", {"no ending"}},
        {"a\rb\n", {"a\rb"}},  // only a carriage return right before the line feed goes
        {std::string(40, 'x') + "\n" + "tail\r", {std::string(40, 'x'), "tail\r"}},
    };
    for (const Case& c : cases) {
        for (std::size_t buffer = 1; buffer <= 9; ++buffer) {
            SCOPED_TRACE(testing::Message() << c.input << " in reads of " << buffer);
            EXPECT_EQ(read_lines(c.input, buffer), c.lines);
        }
    }
}

}  // namespace
}  // namespace pemu::platform
