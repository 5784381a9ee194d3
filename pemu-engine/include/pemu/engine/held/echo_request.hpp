#pragma once

// The echo of typed input. The session's input path leaves a request for
// every input it writes; the held pump publishes the output that echoes it
// at once instead of coalescing it, so typing never feels late.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace pemu::engine {

struct Shared;

inline constexpr std::uint8_t echo_publications = 4;
inline constexpr std::chrono::milliseconds echo_window{100};

// The input's instant, whether it erases, and how many publications it may
// still force.
struct EchoRequest {
    std::chrono::steady_clock::time_point at;
    bool erasing = false;
    std::uint8_t remaining = echo_publications;
};
// Leaves an echo request for input just written to the session.
void request_echo(Shared& shared, std::string_view input);

// What a run of live output did with a request.
struct EchoTake {
    bool forced = false;
    // The request is used up or too old: it goes.
    bool spent = false;
};
// The screen after the run: `quiet` when nothing is half drawn (cells lost
// only on the cursor row, or a synchronized frame completed), its cell count
// and its row width, against the cell count before the unpublished output.
// An echo may have erased up to one row's width of cells.
EchoTake take_echo(EchoRequest& request, std::chrono::steady_clock::time_point now, bool quiet,
                   std::uint64_t cells, std::uint64_t row_width, std::uint64_t baseline);

}  // namespace pemu::engine
