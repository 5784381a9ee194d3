#include <algorithm>
#include <cstring>
#include <pemu/term/processor_dispatch.hpp>

#include "text_join.hpp"

namespace pemu::term {
namespace {

constexpr std::string_view kSyncBegin = "\x1b[?2026h";
constexpr std::string_view kSyncEnd = "\x1b[?2026l";

}  // namespace

namespace dispatch {

// The last character of a run of valid UTF-8.
char32_t last_char(std::string_view run) {
    std::size_t start = run.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(run[start]) & 0xC0) == 0x80) --start;
    return platform::utf8::decode(run, start).scalar;
}

std::string describe_csi(const Params& params, std::string_view ints, std::uint8_t f) {
    std::string out = "[Unhandled CSI] action='";
    out += static_cast<char>(f);
    out += join({"', params=", params.debug_string(), ", intermediates=["});
    for (std::size_t i = 0; i < ints.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(static_cast<unsigned char>(ints[i]));
    }
    out += "]";
    return out;
}

std::string describe_hook(const Params& params) {
    return join({"[unhandled hook] params=", params.debug_string()});
}

std::string palette_prefix(std::size_t index) { return join({"4;", std::to_string(index)}); }

}  // namespace dispatch

SyncMarks find_sync_marks(ProcessorState& state, std::string_view text, std::size_t from,
                          std::size_t limit) {
    SyncMarks marks;
    if (text.size() < kSyncEnd.size()) return marks;
    // Backwards from the end, jumping from ESC to ESC: the scan stops at the
    // last end marker, so a frame is not walked byte by byte again before it
    // is parsed.
    std::size_t top = std::min(limit, text.size() - kSyncEnd.size() + 1);
    while (top > from) {
        const void* hit = memrchr(text.data() + from, '\x1b', top - from);
        if (!hit) break;
        const auto o = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        top = o;
        const std::string_view candidate = text.substr(o, kSyncEnd.size());
        if (candidate == kSyncBegin) {
            state.sync_deadline = ProcessorState::Clock::now() + kSyncTimeout;
            marks.begin = o;
        } else if (candidate == kSyncEnd) {
            marks.ended = true;
            break;
        }
    }
    return marks;
}

template class Processor<CoreHandler>;

}  // namespace pemu::term
