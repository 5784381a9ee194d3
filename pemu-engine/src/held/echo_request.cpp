/*
 * Records that input was just typed and decides whether following output passes as its echo, to be
 * published at once, within a time window and a limited number of publications.
 */
#include "pemu/engine/held/echo_request.hpp"

#include <algorithm>
#include <memory>

#include "pemu/engine/session/shared.hpp"

namespace pemu::engine {

void request_echo(Shared& shared, std::string_view bytes) {
    // Backspace, Ctrl-U, Ctrl-W and delete remove text, so their echo may leave fewer filled
    // cells.
    const bool erasing = std::any_of(bytes.begin(), bytes.end(), [](char c) {
        return c == '\x08' || c == '\x15' || c == '\x17' || c == '\x7f';
    });
    auto request = std::make_shared<EchoRequest>();
    request->at = std::chrono::steady_clock::now();
    request->erasing = erasing;
    request->remaining = echo_publications;
    *shared.echo_request.lock() = std::move(request);
}

EchoTake take_echo(EchoRequest& request, std::chrono::steady_clock::time_point now, bool quiet,
                   std::uint64_t cells, std::uint64_t row_width, std::uint64_t baseline) {
    EchoTake take;
    if (now - request.at > echo_window) {
        take.spent = true;
        return take;
    }
    // With a baseline of 500 and 80 columns, 420 cells still pass after an erasing key; otherwise
    // 500 are needed.
    if (quiet || cells + (request.erasing ? row_width : 0) >= baseline) {
        take.forced = true;
        take.spent = request.remaining == 0 || --request.remaining == 0;
    }
    return take;
}

}  // namespace pemu::engine
