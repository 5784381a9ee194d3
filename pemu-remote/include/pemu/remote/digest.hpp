#pragma once
// SHA-256 as lower-case hexadecimal, of bytes in memory and of a file read in
// 65,536-byte blocks.

#include <string>
#include <string_view>

#include "pemu/remote/error.hpp"

namespace pemu::remote {

std::string sha256_hex(std::string_view bytes);

// A SHA-256 that keeps absorbing: `digest` finishes a copy of the state, so
// the running state goes on after it (the output log's newest page).
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // Starts over with nothing absorbed.
    void reset();
    void update(std::string_view bytes);
    // The 32 raw bytes of the digest of everything absorbed so far.
    std::string digest() const;

  private:
    void* context_ = nullptr;  // SHA256_CTX, kept out of this header
};
Result<std::string> file_sha256_hex(const std::string& path);

}  // namespace pemu::remote
