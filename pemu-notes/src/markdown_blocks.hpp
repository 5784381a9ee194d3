#pragma once

// The line rules of the reader that the writer also needs, so that it escapes
// exactly the lines that would otherwise open a block.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/notes/doc.hpp"

namespace pemu::notes::markdown::detail {

struct ListItem {
    BlockKind kind;
    std::string_view text;
};

std::optional<ListItem> list_item(std::string_view t);
bool is_divider(std::string_view t);
bool is_heading(std::string_view t);
bool opens_fence(std::string_view t);
struct ImageLine {
    std::string alt;
    std::string url;
};
std::optional<ImageLine> image_line(std::string_view t);
std::optional<std::vector<std::string_view>> split_row(std::string_view line);
std::optional<std::vector<Align>> delimiter_row(std::string_view line);
bool starts_other_block(std::string_view t);

}  // namespace pemu::notes::markdown::detail
