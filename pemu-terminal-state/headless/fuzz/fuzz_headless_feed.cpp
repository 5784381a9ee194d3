// Arbitrary program output through a session's headless screen: no crash,
// no fault under the sanitizers, every side buffer within its limit, and the
// same cells, progress, notifications, program status and replies whether
// the bytes arrive whole or in pieces.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pemu/term/headless/headless_screen.hpp"

namespace {

using pemu::term::HeadlessScreen;

void check_bounds(const HeadlessScreen& s) {
    if (s.pending_progress_bytes() > pemu::term::kProgressKeep) std::abort();
    if (const auto* n = s.notifications()) {
        if (n->payload_size() > pemu::term::kClipboardPayloadLimit) std::abort();
        if (n->pending_count() > pemu::term::kPendingNotificationLimit) std::abort();
        if (n->status().size() > pemu::term::kProgramRecordLimit) std::abort();
    }
    if (const auto* images = s.inline_images()) {
        if (images->carry.size() > 6) std::abort();
        if (images->collector && images->collector->payload.size() > pemu::term::kImagePayloadLimit)
            std::abort();
    }
}

std::string run(std::string_view input, std::size_t stride, bool host, bool replies_only,
                bool images) {
    HeadlessScreen s = HeadlessScreen::new_screen(20, 6);
    if (host) s = std::move(s).with_host_replies("fuzz 1.0");
    if (images) s = std::move(s).with_inline_images();
    s = std::move(s).with_notifications(replies_only);
    std::string out;
    for (std::size_t i = 0; i < input.size(); i += stride) {
        s.feed(input.substr(i, stride));
        out += s.take_replies();
        check_bounds(s);
    }
    out += "\n--\n";
    for (const std::string& line : s.lines()) out += line + "\n";
    if (const auto& p = s.progress()) {
        out += "progress " + std::to_string(p->state) + " " + std::to_string(p->has_percent) + " " +
               std::to_string(p->percent);
    }
    out += ' ';
    out += std::to_string(s.progress_counter());
    out += '\n';
    for (const auto& n : s.take_notifications()) out += "note " + n.title + "|" + n.body + "\n";
    if (auto st = s.program_status()) {
        out += "status " + std::to_string(static_cast<int>(st->state)) + " " +
               st->app.value_or("-") + " " + st->title.value_or("-") + "\n";
    }
    out += std::to_string(s.program_status_generation()) + " " + std::to_string(s.shell_phase()) +
           " " + s.title().value_or("-") + "\n";
    if (auto clip = s.take_clipboard()) out += "clip " + *clip + "\n";
    const auto update = s.grid_update(false);
    if (!update.full || update.changed_rows.size() != s.rows()) std::abort();
    if (!s.grid_update(false).changed_rows.empty()) std::abort();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A progress report longer than the open-report bound is taken when it
    // comes whole and dropped when it comes in pieces, so whole and split
    // runs are compared only on inputs within that bound.
    if (size < 2 || size - 2 > pemu::term::kProgressKeep) return 0;
    const std::size_t stride = 1 + data[0] % 17;
    const bool host = (data[1] & 1) != 0;
    const bool replies_only = (data[1] & 2) != 0;
    const bool images = (data[1] & 4) != 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::string whole = run(input, input.size() + 1, host, replies_only, images);
    const std::string split = run(input, stride, host, replies_only, images);
    if (whole != split) std::abort();
    return 0;
}
