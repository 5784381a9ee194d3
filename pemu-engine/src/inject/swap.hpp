#pragma once

// Puts a freshly written plugin folder in place of the previous one, so a
// reader sees either the old complete folder or the new one.

#include <string>

#include "pemu/platform/error.hpp"

namespace pemu::engine::inject {

// `staging` becomes `final_folder`; the previous folder waits under `old`
// and comes back when the last rename fails. The answer is `final_folder`.
platform::Result<std::string> swap_folder(const std::string& final_folder,
                                          const std::string& staging, const std::string& old);

}  // namespace pemu::engine::inject
