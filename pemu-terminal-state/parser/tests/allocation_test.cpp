// The parser allocates nothing while it works through ordinary output: text,
// controls, CSI and escape sequences, DCS strings and OSC strings that arrive
// whole.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <pemu/term/parser/parser.hpp>
#include <string>

namespace {
std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};
}  // namespace

// Counting replacements of the global allocation functions; g++ cannot see
// that the matching operator new below uses malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Out of line: with one side inlined, g++ 12 sees malloc() paired with
// operator delete and reports a mismatch that is not one.
[[gnu::noinline]] void* operator new(std::size_t size) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace pemu::term {
namespace {

class Quiet final : public Perform {
  public:
    std::size_t calls = 0;
    void print_ascii(std::string_view) override { ++calls; }
    void print_text(std::string_view) override { ++calls; }
    void print(char32_t) override { ++calls; }
    void execute(std::uint8_t) override { ++calls; }
    void esc_dispatch(std::string_view, std::uint8_t) override { ++calls; }
    void csi_dispatch(const Params&, std::string_view, bool, std::uint8_t) override { ++calls; }
    void hook(const Params&, std::string_view, bool, std::uint8_t) override { ++calls; }
    void put(std::string_view) override { ++calls; }
    void unhook() override { ++calls; }
    void osc_dispatch(std::span<const std::string_view>, bool) override { ++calls; }
};

TEST(ParserAllocation, OrdinaryOutputAllocatesNothing) {
    std::string output;
    for (int i = 0; i < 200; ++i) {
        output += "plain text \xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\r\n\t\x08";
        output += "\x1b[1;38;2;10;20;30m\x1b[?1049h\x1b[38:2::1:2:3m\x1b[99999C\x1b(0q\x1b(B";
        output += "\x1b]0;a title\x07\x1b]8;id=x;http://e\x1b\\\x1bP$qm\x1b\\\x1bXsos\x1b\\";
        output += "\xff\x9b\xc2\x85\x7f";
    }
    Parser parser;
    Quiet perform;
    auto feed_in_pieces = [&] {
        for (std::size_t i = 0; i < output.size(); i += 7) {
            parser.advance(perform, std::string_view(output).substr(i, 7));
        }
    };
    // Warm up: an OSC cut by a read boundary is collected in a buffer that
    // keeps its capacity from one OSC to the next.
    feed_in_pieces();
    counting = true;
    parser.advance(perform, output);
    feed_in_pieces();
    counting = false;
    EXPECT_EQ(allocations.load(), 0u);
    EXPECT_GT(perform.calls, 0u);
}

}  // namespace
}  // namespace pemu::term
