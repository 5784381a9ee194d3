#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace pemu::term {

// Joins pieces into one string with a single allocation. (Chains of
// `"literal" + std::string` also trip a false -Wrestrict in g++ 12 at -O3.)
inline std::string join(std::initializer_list<std::string_view> pieces) {
    std::size_t size = 0;
    for (std::string_view p : pieces) size += p.size();
    std::string out;
    out.reserve(size);
    for (std::string_view p : pieces) out += p;
    return out;
}

}  // namespace pemu::term
