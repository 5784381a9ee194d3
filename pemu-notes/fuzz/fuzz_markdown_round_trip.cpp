// Any bytes parse. What is written from the parse reads back with the same
// front matter; from then on the written text reads back as the same
// document and writes the same text again. (The first write may normalise:
// white space that the reader trims, emphasis over white space alone.)

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pemu/notes/markdown.hpp"


namespace {

using pemu::notes::BlockKind;
using pemu::notes::Document;

// The writer's known limit: a code block holding three backticks in a row
// and also a line that opens with "~~~" cannot be fenced either way.
bool unfenceable(const Document& doc) {
    for (const auto& b : doc.blocks) {
        if (b.kind.type != BlockKind::Code || b.text.find("```") == std::string::npos) continue;
        std::size_t from = 0;
        while (true) {
            const std::size_t nl = b.text.find('\n', from);
            std::string_view line = std::string_view(b.text).substr(from, nl == std::string::npos ? std::string::npos : nl - from);
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            if (line.starts_with("~~~")) return true;
            if (nl == std::string::npos) break;
            from = nl + 1;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace md = pemu::notes::markdown;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto first = md::parse(input);
    if (unfenceable(first.doc)) return 0;
    const std::string written = md::write(first.front, first.doc);
    const auto second = md::parse(written);
    if (!(second.front == first.front)) __builtin_trap();
    // A note the writer did not write is normalised once; from then on what
    // is written reads back as the same document and writes the same text.
    const std::string again = md::write(second.front, second.doc);
    const auto third = md::parse(again);
    if (!(third.doc == second.doc)) __builtin_trap();
    if (md::write(third.front, third.doc) != again) __builtin_trap();
    return 0;
}
