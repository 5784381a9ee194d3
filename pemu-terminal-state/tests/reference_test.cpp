// The screen after real program output matches a reference terminal: each
// captured output in tests/data/reference was replayed through tmux once
// (make_reference.sh) and its pane captured; the emulator must show the same
// text, fed whole or in pieces.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <pemu/test/term_support.hpp>

#include "../probe/screen_probe.hpp"
#include "pemu/test/paths.hpp"

namespace pemu::term {
namespace reference_test {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct Screens {
    std::string visible;
    std::string with_history;
};

Screens replay(const std::string& input, const std::vector<std::size_t>& cuts) {
    probe::ProbeScreen screen(24, 80);
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        screen.feed(std::string_view(input).substr(from, cut - from));
        from = cut;
    }
    screen.feed(std::string_view(input).substr(from));
    screen.finish();
    return {pemu::test::as_line_drawing_letters(screen.render(false)),
            pemu::test::as_line_drawing_letters(screen.render(true))};
}

std::vector<fs::path> corpus() {
    std::vector<fs::path> inputs;
    for (const auto& entry :
         fs::directory_iterator(fs::path(pemu::test::test_data_dir()) / "reference")) {
        if (entry.path().extension() == ".in") inputs.push_back(entry.path());
    }
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

TEST(Reference, CorpusIsPresent) { EXPECT_GE(corpus().size(), 5u); }

// Deliberate deviation: tmux also moves the lines that scroll out of a
// scrolling region that does not start at the top into its history; here a
// partial region scrolls within itself and the history is untouched, as in
// xterm. The edits input scrolls three lines out of such a region; tmux's
// history has them as its oldest lines.
std::size_t region_lines_in_tmux_history(const fs::path& input) {
    return input.stem() == "edits" ? 3 : 0;
}

std::string drop_lines(const std::string& text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < count && pos != std::string::npos; ++i) {
        pos = text.find('\n', pos);
        if (pos != std::string::npos) ++pos;
    }
    return pos == std::string::npos ? std::string() : text.substr(pos);
}

TEST(Reference, ScreenMatchesTmux) {
    for (const fs::path& input : corpus()) {
        fs::path base = input;
        base.replace_extension();
        const std::string bytes = read_file(input);
        const Screens got = replay(bytes, {});
        EXPECT_EQ(got.visible, read_file(base.string() + ".screen")) << input;
        EXPECT_EQ(got.with_history, drop_lines(read_file(base.string() + ".history"),
                                               region_lines_in_tmux_history(input)))
            << input;
    }
}

TEST(Reference, ScreenIsTheSameWhateverTheSplit) {
    std::mt19937 rng(97);
    for (const fs::path& input : corpus()) {
        const std::string bytes = read_file(input);
        const Screens whole = replay(bytes, {});
        std::vector<std::size_t> every;
        for (std::size_t i = 1; i < bytes.size(); ++i) every.push_back(i);
        const Screens bytewise = replay(bytes, every);
        EXPECT_EQ(bytewise.visible, whole.visible) << input << " byte by byte";
        EXPECT_EQ(bytewise.with_history, whole.with_history) << input << " byte by byte";
        for (int trial = 0; trial < 10; ++trial) {
            std::vector<std::size_t> cuts;
            for (std::size_t i = 1; i < bytes.size(); ++i) {
                if (rng() % 7 == 0) cuts.push_back(i);
            }
            EXPECT_EQ(replay(bytes, cuts).with_history, whole.with_history) << input;
        }
    }
}

}  // namespace
}  // namespace reference_test
}  // namespace pemu::term
