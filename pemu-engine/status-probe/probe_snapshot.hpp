#pragma once

// A screen snapshot read from the emulator core, for status-probe and
// bench_status until the session's headless screen hands one over.

#include <string>

#include "pemu/engine/detect/regions.hpp"
#include "pemu/proto/core/unicode.hpp"
#include "screen_probe.hpp"

namespace pemu::engine::detect::probe {

// The visible lines, trailing blank lines removed.
inline ScreenSnapshot snapshot(term::probe::ProbeScreen& screen) {
    ScreenSnapshot snap;
    const std::string text = screen.render(false);
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        snap.lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    while (!snap.lines.empty() && proto::unicode::is_blank(snap.lines.back())) snap.lines.pop_back();
    return snap;
}

}  // namespace pemu::engine::detect::probe
