// The reattach row digest.

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/wire/grid_resume.hpp"

namespace pemu::proto {

namespace {

constexpr std::string_view digest_prefix{"pemu-grid-resume-v1\0", 20};

struct DigestContextFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::uint64_t grid_resume_row_digest(const GridDigestKey& key, std::uint16_t cols,
                                     std::span<const GridCell> cells,
                                     const RowMetadata& metadata) {
    const auto kept = cells.first(std::min<std::size_t>(cols, cells.size()));
    std::vector<GridCell> fitted(kept.begin(), kept.end());
    fitted.resize(cols);  // blank cells on the right
    std::vector<std::uint8_t> row;
    row.reserve(2 + std::size_t{cols} * 16);
    // A row of at most 65,535 cells always encodes.
    (void)GridRowCodec::append_row(row, fitted);

    const std::uint8_t width[2] = {static_cast<std::uint8_t>(cols >> 8),
                                   static_cast<std::uint8_t>(cols)};
    std::string annotations;
    if (metadata.empty()) {
        annotations.push_back('\0');
    } else {
        annotations.push_back('\x01');
        annotations += record::write_text(metadata);
    }

    std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int hash_len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), digest_prefix.data(), digest_prefix.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), key.data(), key.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), width, sizeof width) != 1 ||
        EVP_DigestUpdate(ctx.get(), row.data(), row.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), annotations.data(), annotations.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), hash, &hash_len) != 1 || hash_len < 8) {
        // Only an allocation failure inside the library lands here; 0 is
        // what a row that cannot be digested reads as.
        return 0;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | hash[i];
    return v;
}

}  // namespace pemu::proto
