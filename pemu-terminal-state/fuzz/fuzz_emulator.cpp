// Arbitrary program output through the processor and the emulator core: no
// crash, no fault under the sanitizers, bounded state, and the same screen
// whether the bytes arrive whole or in pieces.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <pemu/term/replies.hpp>
#include <string>
#include <string_view>

#include "../probe/screen_probe.hpp"

namespace {

std::string run(std::string_view input, std::size_t stride, bool kitty, std::uint8_t clipboard) {
    pemu::term::probe::ProbeScreen screen(8, 20, 40);
    screen.core().config.kitty_keyboard = kitty;
    screen.core().config.clipboard_access = clipboard;
    screen.core().config.version_text = "probe 1.0";
    for (std::size_t i = 0; i < input.size(); i += stride) {
        screen.feed(input.substr(i, stride));
        if (screen.processor().sync_buffered() > pemu::term::kSyncBufferLimit) std::abort();
        if (screen.core().title_stack.size() > pemu::term::kTitleStackLimit) std::abort();
        if (screen.core().keyboard_modes.size() > pemu::term::kKeyboardStackLimit) std::abort();
    }
    screen.finish();
    return screen.render(true) + screen.replies();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t stride = 1 + data[0] % 13;
    const bool kitty = data[1] & 1;
    const auto clipboard = static_cast<std::uint8_t>((data[1] >> 1) & 3);
    std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::string whole = run(input, input.size() + 1, kitty, clipboard);
    const std::string split = run(input, stride, kitty, clipboard);
    if (whole != split) std::abort();
    return 0;
}
