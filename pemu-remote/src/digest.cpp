#include "pemu/remote/digest.hpp"

// The plain SHA-256 state is marked deprecated in OpenSSL 3, yet it is the
// one form whose state copies without allocating.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "pemu/platform/fd.hpp"
#include "pemu/platform/files.hpp"

namespace pemu::remote {
namespace {

constexpr std::size_t block_bytes = 65536;

// Before the first digest: a statically linked libcrypto that read the host's
// openssl.cnf could be told to load a shared module built for another
// library; this program needs nothing the configuration offers.
void init_crypto() {
    static const bool done = [] {
        OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        return true;
    }();
    (void)done;
}

struct ContextFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

Result<Context> start() {
    init_crypto();
    Context ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return fail(ErrorKind::other, "SHA-256 is unavailable");
    }
    return ctx;
}

Result<std::string> finish(EVP_MD_CTX* ctx) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, digest.data(), &length) != 1) {
        return fail(ErrorKind::other, "SHA-256 is unavailable");
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0f];
    }
    return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    auto ctx = start();
    if (!ctx || EVP_DigestUpdate(ctx->get(), bytes.data(), bytes.size()) != 1) return {};
    auto out = finish(ctx->get());
    return out ? std::move(*out) : std::string();
}

// The running digest uses the plain SHA-256 state: copying it for a header
// digest is a struct copy, where the generic interface allocates each time.
Sha256::Sha256() {
    init_crypto();
    context_ = new SHA256_CTX;
    reset();
}

Sha256::~Sha256() { delete static_cast<SHA256_CTX*>(context_); }

Sha256::Sha256(Sha256&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    if (this != &other) {
        delete static_cast<SHA256_CTX*>(context_);
        context_ = std::exchange(other.context_, nullptr);
    }
    return *this;
}

void Sha256::reset() {
    if (context_ == nullptr) context_ = new SHA256_CTX;
    SHA256_Init(static_cast<SHA256_CTX*>(context_));
}

void Sha256::update(std::string_view bytes) {
    SHA256_Update(static_cast<SHA256_CTX*>(context_), bytes.data(), bytes.size());
}

std::string Sha256::digest() const {
    SHA256_CTX copy = *static_cast<const SHA256_CTX*>(context_);
    std::string out(SHA256_DIGEST_LENGTH, '\0');
    if (SHA256_Final(reinterpret_cast<unsigned char*>(out.data()), &copy) != 1) return {};
    return out;
}

Result<std::string> file_sha256_hex(const std::string& path) {
    auto file = platform::open_file(path, O_RDONLY | O_CLOEXEC);
    if (!file) return std::unexpected(file.error());
    auto ctx = start();
    if (!ctx) return std::unexpected(ctx.error());
    std::vector<char> block(block_bytes);
    for (;;) {
        auto n = platform::read_some(file->get(), block.data(), block.size());
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        if (EVP_DigestUpdate(ctx->get(), block.data(), *n) != 1) {
            return fail(ErrorKind::other, "SHA-256 is unavailable");
        }
    }
    return finish(ctx->get());
}

}  // namespace pemu::remote
