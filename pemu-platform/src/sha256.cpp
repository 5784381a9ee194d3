/*
 * Computes SHA-256 digests through OpenSSL, either piece by piece with a Sha256 object or in one
 * call for bytes, text or a file. Successive updates count as one continuous input, and finish
 * returns the digest and restarts the context for a new one. A moved-from object has no context
 * and must be assigned again before use.
 */
#include "pemu/platform/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>

#include <new>
#include <vector>

#include "pemu/platform/files.hpp"
#include "pemu/platform/hex.hpp"

namespace pemu::platform {

// Sole owner of the OpenSSL context; copying is deleted because two owners would free it twice.
struct Sha256::Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Context() {
        // Without a context or the algorithm nothing here can work at all,
        // which is the allocation failure it is.
        if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
    }
    ~Context() { EVP_MD_CTX_free(ctx); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
// Defaulted here and not in the class, since unique_ptr can only delete a Context whose definition
// is visible.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
    // An empty span may carry a null pointer, and skipping it leaves the digest unchanged.
    if (!bytes.empty()) EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_->ctx, out.data(), &size);
    EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr);
    return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.finish();
}

Sha256Digest sha256(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.finish();
}

std::string hex_digest(const Sha256Digest& digest) { return hex_lower(digest); }

std::string sha256_hex(std::string_view bytes) { return hex_digest(sha256(bytes)); }

Result<std::string> file_sha256_hex(const std::string& path) {
    auto file = open_file(path, O_RDONLY);
    if (!file) return std::unexpected(file.error());
    Sha256 digest;
    // The file passes through this one block, so memory use does not grow with its size.
    std::vector<char> block(64 * 1024);
    for (;;) {
        auto n = read_some(file->get(), block.data(), block.size());
        if (!n) return std::unexpected(n.error());
        // Zero bytes mean end of file. A read error returns above without a digest, so a partly
        // read file never yields one.
        if (*n == 0) break;
        digest.update(std::string_view(block.data(), *n));
    }
    return hex_digest(digest.finish());
}

}  // namespace pemu::platform
