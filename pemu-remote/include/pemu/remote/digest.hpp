#pragma once
// SHA-256 as lower-case hexadecimal, of bytes in memory and of a file read in
// 65,536-byte blocks.

#include <string>
#include <string_view>

#include "pemu/remote/error.hpp"

namespace pemu::remote {

std::string sha256_hex(std::string_view bytes);
Result<std::string> file_sha256_hex(const std::string& path);

}  // namespace pemu::remote
