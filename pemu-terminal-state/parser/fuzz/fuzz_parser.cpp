// Feeds arbitrary bytes to the parser, whole and in pieces cut where the
// input's first byte says, and checks that both give the same calls.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <pemu/term/parser/parser.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Flattens the calls into one string, so two parses can be compared byte for byte. Text and DCS
// payload go in unmarked, because cutting the input changes how runs are divided but not what they
// contain; the other calls get a tagged form.
class Log : public pemu::term::Perform {
  public:
    std::string out;
    void print_ascii(std::string_view run) override { out.append(run); }
    void print_text(std::string_view run) override { out.append(run); }
    // Encodes to UTF-8 because a character cut between two calls arrives here, while the same one
    // uncut reaches print_text as raw bytes: U+00E9 must give C3 A9 both ways.
    void print(char32_t c) override {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    void execute(std::uint8_t b) override {
        out.append("<x").append(std::to_string(b)).append(">");
    }
    void esc_dispatch(std::string_view ints, std::uint8_t f) override {
        out.append("<e").append(ints).append(1, static_cast<char>(f)).append(">");
    }
    void csi_dispatch(const pemu::term::Params& p, std::string_view ints, bool ign,
                      std::uint8_t f) override {
        // debug_string keeps the grouping, so 1:2 and 1;2 log differently, and the ! records the
        // ignoring flag.
        out.append("<c")
            .append(ints)
            .append(p.debug_string())
            .append(ign ? "!" : "")
            .append(1, static_cast<char>(f))
            .append(">");
    }
    void hook(const pemu::term::Params& p, std::string_view ints, bool ign,
              std::uint8_t f) override {
        out.append("<h")
            .append(ints)
            .append(p.debug_string())
            .append(ign ? "!" : "")
            .append(1, static_cast<char>(f))
            .append(">");
    }
    void put(std::string_view bytes) override { out.append(bytes); }
    void unhook() override { out.append("<u>"); }
    void osc_dispatch(std::span<const std::string_view> params, bool bell) override {
        out.append("<o");
        // The bar after each field keeps empty ones visible: the payload "0;" logs as 0||.
        for (auto p : params) out.append(p).append("|");
        out.append(bell ? "b>" : ">");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Ranges from 1 to 17: a first byte of 20 leaves 3, so the pieces are 4 bytes long.
    const std::size_t stride = 1 + data[0] % 17;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    pemu::term::Parser whole_parser;
    Log whole;
    whole_parser.advance(whole, input);

    // A second parser is needed because state carries over between advance calls.
    pemu::term::Parser split_parser;
    Log split;
    // substr shortens the last piece when fewer than stride bytes remain.
    for (std::size_t i = 0; i < input.size(); i += stride) {
        split_parser.advance(split, input.substr(i, stride));
    }
    if (whole.out != split.out) std::abort();
    return 0;
}
