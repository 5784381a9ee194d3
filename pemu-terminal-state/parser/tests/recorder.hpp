/*
 * Text calls gather in a pending buffer, and the next call of another kind turns that buffer into
 * one "text " line before adding its own, so the lines keep the order of the calls. Data of a DCS
 * string is joined in the last line instead. Read the result through `take`, since text still
 * pending is not yet in `lines`.
 */
#pragma once

// A Perform that writes every call as one line of text, joining adjacent text
// so that the same output split differently records the same lines.

#include <pemu/platform/utf8.hpp>
#include <pemu/term/parser/parser.hpp>
#include <string>
#include <vector>

namespace pemu::term::testing {



// Gives two lowercase digits for the low eight bits: 0x0a becomes "0a".
inline std::string hex_byte(unsigned b) {
    static const char* digits = "0123456789abcdef";
    return {digits[(b >> 4) & 0xF], digits[b & 0xF]};
}

class Recorder : public Perform {
  public:
    std::vector<std::string> lines;
    bool stop_on_sync = false;  // stop after CSI ? 2026 h, as the dispatch does

    void print_ascii(std::string_view run) override { text_ += run; }
    void print_text(std::string_view run) override { text_ += run; }
    void print(char32_t c) override { platform::utf8::append(text_, c); }
    void execute(std::uint8_t b) override { line("exec " + hex_byte(b)); }
    void esc_dispatch(std::string_view ints, std::uint8_t f) override {
        line("esc " + std::string(ints) + static_cast<char>(f));
    }
    void csi_dispatch(const Params& p, std::string_view ints, bool ignoring,
                      std::uint8_t f) override {
        line("csi " + std::string(ints) + p.debug_string() + static_cast<char>(f) +
             (ignoring ? " ignoring" : ""));
        if (stop_on_sync && !ignoring && ints == "?" && f == 'h') {
            auto it = p.iter();
            while (auto g = it.next()) {
                // Looks at the first value of each group, so the mode also counts when it is set
                // along with others in one sequence.
                if ((*g)[0] == 2026) request_stop();
            }
        }
    }
    void hook(const Params& p, std::string_view ints, bool ignoring, std::uint8_t f) override {
        line("hook " + std::string(ints) + p.debug_string() + static_cast<char>(f) +
             (ignoring ? " ignoring" : ""));
    }
    void put(std::string_view bytes) override {
        // Pending text must become a line first, or it would appear after data that came later and
        // the check below would see the wrong last line.
        flush();
        if (!lines.empty() && lines.back().rfind("put ", 0) == 0) {
            lines.back() += bytes;
        } else {
            lines.push_back("put " + std::string(bytes));
        }
    }
    void unhook() override { line("unhook"); }
    void osc_dispatch(std::span<const std::string_view> params, bool bell) override {
        std::string s = "osc";
        for (auto p : params) {
            s += " [";
            s += p;
            s += "]";
        }
        if (bell) s += " bel";
        line(s);
    }

    // Flushes first so that trailing text is included, then moves the lines out, which leaves the
    // recorder empty for the next check.
    std::vector<std::string> take() {
        flush();
        return std::move(lines);
    }

  private:
    void flush() {
        if (!text_.empty()) {
            lines.push_back("text " + text_);
            text_.clear();
        }
    }
    void line(std::string s) {
        flush();
        lines.push_back(std::move(s));
    }
    std::string text_;
};

}  // namespace pemu::term::testing
