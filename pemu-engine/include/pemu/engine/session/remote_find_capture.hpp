#pragma once
// The find capture of a remote session: the host keeps the rows, so the
// capture window is read from it in bounded pages and checked as it comes.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "pemu/proto/control/control_error.hpp"
#include "pemu/proto/methods/terminal_reads.hpp"

namespace pemu::engine {

// One page of the host's rows from `first`, at most `count`; nothing when
// the host could not answer.
using RemoteRowPager =
    std::function<std::optional<proto::ReadScrollbackCellsResult>(std::uint64_t first, std::uint64_t count)>;

inline constexpr std::uint64_t remote_capture_page_rows = 1024;
inline constexpr int remote_capture_max_pages = 16;
inline constexpr std::uint64_t max_find_capture_rows = 8192;

inline constexpr std::string_view remote_capture_unavailable_text =
    "History search is unavailable on this host right now";
inline constexpr std::string_view remote_capture_width_text = "Invalid capture width";
inline constexpr std::string_view remote_capture_cells_text = "Invalid capture cells";
inline constexpr std::string_view remote_capture_row_width_text = "Invalid capture row width";
inline constexpr std::string_view remote_capture_changed_text =
    "The terminal changed while it was being searched. Try again";
inline constexpr std::string_view remote_capture_too_fast_text =
    "The terminal is printing too fast to search. Try again in a moment";

struct RemoteCapture {
    proto::ReadScrollbackCellsResult cells;
    std::uint64_t visible_rows = 0;
    bool partial = false;
};

// Every failure is `find_capture_unavailable` with the reason as its text.
std::expected<RemoteCapture, proto::ControlError> capture_remote_rows(const RemoteRowPager& page);

}  // namespace pemu::engine
