#pragma once

// Paths inside the injection folder, and the swap that puts a freshly
// written plugin folder in place of the previous one, so a reader sees
// either the old complete folder or the new one.

#include <string>
#include <string_view>

#include "pemu/platform/error.hpp"

namespace pemu::engine::inject {

// "<folder>/<leaf>", without doubling a trailing "/".
inline std::string join(const std::string& folder, std::string_view leaf) {
    std::string out = folder;
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(leaf);
    return out;
}

// `staging` becomes `final_folder`; the previous folder waits under `old`
// and comes back when the last rename fails. The answer is `final_folder`.
platform::Result<std::string> swap_folder(const std::string& final_folder,
                                          const std::string& staging, const std::string& old);

}  // namespace pemu::engine::inject
