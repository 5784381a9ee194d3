#pragma once
// SHA-256 digests, computed by the system's libcrypto: whole byte strings
// at once, or fed in pieces.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pemu/platform/error.hpp"

namespace pemu::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
// 64 lower-case hexadecimal digits, two per byte.
std::string hex_digest(const Sha256Digest& digest);
std::string sha256_hex(std::string_view bytes);
// The digest of a whole file as hexadecimal, read in 65,536-byte blocks; the
// bare system error when it cannot be opened or read.
Result<std::string> file_sha256_hex(const std::string& path);

// A digest fed in pieces.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    // The digest of everything fed; the object starts afresh after it.
    Sha256Digest finish();

  private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace pemu::platform
