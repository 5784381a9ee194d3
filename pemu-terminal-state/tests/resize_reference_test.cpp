// Resizing matches a reference terminal: each output in tests/data/resize was
// replayed through tmux on an 80x24 pane, the window was narrowed to 40
// columns and then widened to 120 (make_resize.sh), and tmux's pane text,
// history and cursor were captured after each step. The emulator, given the
// same output and the same resizes, must show the same.
//
// Deviations from tmux are listed in kDeviations with the reason; everything
// else (wrapped text, wide characters at the edge, history, cursor on the
// last line of output) matches exactly.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../probe/screen_probe.hpp"
#include "pemu/test/paths.hpp"

namespace pemu::term {
namespace resize_reference_test {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<fs::path> corpus() {
    std::vector<fs::path> inputs;
    for (const auto& entry :
         fs::directory_iterator(fs::path(pemu::test::test_data_dir()) / "resize")) {
        if (entry.path().extension() == ".in") inputs.push_back(entry.path());
    }
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

// What the emulator shows where it deliberately differs from tmux.
struct Deviation {
    const char* input;
    std::size_t width;
    const char* why;
    std::string screen;   // empty: same as tmux
    std::string history;  // empty: same as tmux
    std::string cursor;   // empty: same as tmux
};

std::string lines(std::initializer_list<const char*> head, std::size_t total) {
    std::string out;
    for (const char* l : head) out += std::string(l) + "\n";
    for (std::size_t i = head.size(); i < total; ++i) out += "\n";
    return out;
}

// A cursor moved past the end of the text (column 60 of "abc"): tmux pulls it
// back to the end of the text when the line is rewrapped; here the blank
// cells up to the cursor count as content of the line, so typing continues
// where the program put the cursor. At 40 columns that line takes two rows,
// which pushes the top row into the history; widening rejoins them.
const Deviation kDeviations[] = {
    {"cursor_past_text", 40, "blank cells before the cursor are content",
     lines({"abc"}, 24), lines({"line one", "abc"}, 25), "20 1\n"},
    {"cursor_past_text", 120, "blank cells before the cursor are content", "", "", "60 1\n"},
};

const Deviation* deviation(const fs::path& input, std::size_t width) {
    for (const Deviation& d : kDeviations) {
        if (input.stem() == d.input && width == d.width) return &d;
    }
    return nullptr;
}

TEST(ResizeReference, CorpusIsPresent) { EXPECT_GE(corpus().size(), 5u); }

TEST(ResizeReference, NarrowingThenWideningMatchesTmux) {
    for (const fs::path& input : corpus()) {
        fs::path base = input;
        base.replace_extension();
        probe::ProbeScreen screen(24, 80);
        screen.feed(read_file(input));
        screen.finish();
        for (std::size_t width : {40u, 120u}) {
            screen.core().resize(24, width);
            const std::string stem = base.string() + "." + std::to_string(width);
            const Deviation* d = deviation(input, width);
            const auto expect = [&](const std::string& ours, const char* ext) {
                return ours.empty() ? read_file(stem + ext) : ours;
            };
            EXPECT_EQ(screen.render(false), expect(d ? d->screen : "", ".screen")) << stem;
            EXPECT_EQ(screen.render(true), expect(d ? d->history : "", ".history")) << stem;
            const Core& core = screen.core();
            // tmux shows a pending wrap as the cursor standing past the last column.
            const std::size_t col = core.cursor_col + (core.pending_wrap ? 1 : 0);
            EXPECT_EQ(std::to_string(col) + " " + std::to_string(core.cursor_row) + "\n",
                      expect(d ? d->cursor : "", ".cursor"))
                << stem;
        }
    }
}

}  // namespace
}  // namespace resize_reference_test
}  // namespace pemu::term
