#include "pemu/remote/digest.hpp"

// The plain SHA-256 state is marked deprecated in OpenSSL 3, yet it is the
// one form whose state copies without allocating.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <utility>

#include "pemu/platform/sha256.hpp"

namespace pemu::remote {
namespace {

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

}  // namespace

// The platform's digests, once libcrypto is set up without the host's
// configuration.
std::string sha256_hex(std::string_view bytes) {
    init_crypto();
    return platform::sha256_hex(bytes);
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
    init_crypto();
    return platform::file_sha256_hex(path);
}

}  // namespace pemu::remote
