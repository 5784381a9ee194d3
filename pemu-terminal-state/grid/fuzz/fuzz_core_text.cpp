// Drives the emulator core with arbitrary output and editing operations; the
// core must keep its cursor inside the screen and never touch memory it does
// not own.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pemu/term/grid/core.hpp"

using pemu::term::Core;

// The first four bytes choose the setup and the rest is a stream of operations.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    // Screens are 1 to 8 rows by 1 to 12 columns, so even short inputs reach the edges.
    const std::size_t rows = 1 + data[0] % 8;
    const std::size_t cols = 1 + data[1] % 12;
    const std::optional<std::uint64_t> budget =
        data[2] & 1 ? std::optional<std::uint64_t>(512) : std::nullopt;
    Core core =
        Core::with_layout(rows, cols, data[2] >> 4, budget, std::size_t{1} << (data[3] % 3));
    std::size_t i = 4;
    while (i < size) {
        const std::uint8_t op = data[i++];
        // The argument is only peeked at: i does not move past it, so the same byte is also the
        // next operation, or the first byte of a text run. At the end of the input it reads as 0.
        const std::uint8_t arg = i < size ? data[i] : 0;
        // The low four bits pick the operation, which leaves 0x10 and 0x20 free as flags. For
        // example, 0x30 is case 0 with mode 7 switched on.
        switch (op % 16) {
            case 0:
                core.set_private_mode(op & 0x10 ? 7 : 2027, op & 0x20);
                break;
            case 1:
                core.set_mode(4, op & 0x10);
                break;
            case 2:
                // Targets can lie outside the screen: with 8 rows the row may be 8 or 9, and the
                // column goes up to 15 where the widest screen has 12.
                core.goto_pos(arg % (rows + 2), arg / 16);
                break;
            case 3:
                core.clear_screen(arg % 4);
                break;
            case 4:
                core.clear_line(arg % 3);
                break;
            case 5:
                core.insert_blank_lines(arg % 4);
                break;
            case 6:
                core.delete_lines(arg % 4);
                break;
            case 7:
                core.delete_chars(arg % 5);
                break;
            case 8:
                core.insert_blank_chars(arg % 5);
                break;
            case 9:
                core.set_scrolling_region(arg % 4, rows - arg % 3);
                break;
            case 10:
                core.set_private_mode(op & 0x10 ? 1049 : 47, op & 0x20);
                break;
            case 11:
                core.input_repeat(0x20 + arg % 0x60, arg % 40);
                break;
            case 12:
                core.reverse_index();
                break;
            case 13:
                core.set_hyperlink(op & 0x10 ? std::optional<pemu::term::Link>({"u", std::nullopt})
                                             : std::nullopt);
                break;
            default: {
                // A run of raw output; what the fast path declines goes
                // through the one-character path.
                const std::size_t len = std::min<std::size_t>(arg, size - i);
                std::string_view text(reinterpret_cast<const char*>(data + i), len);
                // A pass that leaves text over feeds one byte through input, so the loop ends even
                // when input_bytes takes nothing.
                while (!text.empty()) {
                    const auto [used, last] = core.input_bytes(text);
                    (void)last;
                    text.remove_prefix(used);
                    if (!text.empty()) {
                        // The cast keeps bytes from 0x80 up from sign-extending into huge values.
                        // With flag 0x10, byte 0x41 becomes 0x1F041.
                        core.input(static_cast<unsigned char>(text.front()) |
                                   (op & 0x10 ? 0x1F000u : 0u));
                        text.remove_prefix(1);
                    }
                }
                i += len;
                break;
            }
        }
        // Checked after each operation, so an abort points at the one that moved the cursor out.
        if (core.cursor_row >= core.rows || core.cursor_col >= core.cols) std::abort();
    }
    return 0;
}
