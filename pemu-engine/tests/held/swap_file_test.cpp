// The sealed scrollback swap: its record layout checked by opening a record
// with OpenSSL's own AES-256-GCM and a nonce and authenticated data built by
// hand, the allocator's reuse, merging and tail cuts, the private folders,
// the read cache after a slot is reused, and the start-up sweep.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pemu/engine/held/swap_file.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Pins down the on-disk form and the upkeep of sealed swap records. A fixed seal is installed
// while the program's globals are initialised, so a test can rebuild a record's key, nonce and
// authenticated data by itself. Tests of stored records make a SwapFile in a temporary folder and
// pass data through store, load_record and release_record; a record is named by its offset and
// payload length, and takes 24 bytes more than its payload. Extents, the folder check, the sweep
// and the settings parser are called directly.
history_swap::Seal injected_seal() {
    history_swap::Seal seal;
    // Gives each key byte its own value: for a 32-byte key the last is 31 * 7 + 1 = 218, which
    // still fits in a byte, so nothing wraps.
    for (std::size_t i = 0; i < seal.key.size(); ++i) seal.key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    seal.nonce_prefix = {0xA1, 0xB2, 0xC3, 0xD4};
    return seal;
}
// Installed before any test runs, so every record of this process is
// sealed under a key the tests know.
const bool seal_injected = history_swap::install_seal(injected_seal());

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Stores the payloads in one call and returns their offsets in order. A failure is reported here
// and yields an empty list, so a caller comparing offsets fails too instead of reading an error as
// a value. EXPECT is used because gtest's ASSERT macros need a function that returns void.
std::vector<std::uint64_t> store(SwapFile& file, const std::vector<Bytes>& payloads) {
    std::vector<std::span<const std::uint8_t>> spans;
    // The spans only point into the payloads, which the caller's vector keeps alive until the
    // store returns.
    for (const auto& p : payloads) spans.emplace_back(p);
    auto stored = file.store_records(spans);
    EXPECT_TRUE(stored) << (stored ? "" : stored.error().message);
    return stored ? *stored : std::vector<std::uint64_t>{};
}

std::shared_ptr<SwapFile> new_file(const test::TempDir& dir) {
    auto made = SwapFile::create(dir.path().string());
    EXPECT_TRUE(made);
    return *made;
}

// Writes the lowest byte last and shifts down, so 34 becomes seven zero bytes followed by 0x22.
// The byte order has to match the sealed data exactly, or the tag check fails.
void put_be64(std::uint8_t* out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
}

TEST(SwapFile, RecordsOpenWithAHandBuiltNonceAndAuthenticatedData) {
    ASSERT_TRUE(seal_injected);
    const test::TempDir dir{"pemu-swap"};
    auto file = new_file(dir);
    const auto offsets = store(*file, {bytes_of("ten bytes!"), bytes_of("twenty bytes of text")});
    // A record is 8 bytes of nonce, the ciphertext and a 16-byte tag. Ten bytes therefore take 34,
    // which is where the second record starts, and twenty take 44, so the file is 34 + 44 = 78
    // bytes long.
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 34}));
    EXPECT_EQ(fs::file_size(file->path()), 78U);

    // The second record, opened by hand.
    const std::string raw = test::file_bytes(file->path());
    const auto* record = reinterpret_cast<const std::uint8_t*>(raw.data()) + 34;
    const std::size_t n = 20;
    std::uint8_t nonce[12];
    std::memcpy(nonce, injected_seal().nonce_prefix.data(), 4);
    // The 12-byte nonce is the seal's 4-byte prefix followed by the 8 bytes stored at the head of
    // the record.
    std::memcpy(nonce + 4, record, 8);
    std::uint8_t aad[24];
    put_be64(aad, file->id());
    // File id, offset and payload length are authenticated but not stored in the record, so bytes
    // moved to another offset or read with another length no longer match their tag.
    put_be64(aad + 8, 34);
    put_be64(aad + 16, n);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_NE(ctx, nullptr);
    Bytes plain(n);
    int out = 0;
    ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, injected_seal().key.data(), nonce), 1);
    // A null output buffer tells OpenSSL that these bytes are authenticated data. They have to go
    // in before the ciphertext.
    ASSERT_EQ(EVP_DecryptUpdate(ctx, nullptr, &out, aad, sizeof aad), 1);
    ASSERT_EQ(EVP_DecryptUpdate(ctx, plain.data(), &out, record + 8, static_cast<int>(n)), 1);
    // The expected tag must be set before the final call, since that call does the comparison and
    // returns 1 only when it matches.
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(record + 8 + n)), 1);
    const int verified = EVP_DecryptFinal_ex(ctx, plain.data() + out, &out);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(verified, 1);
    EXPECT_EQ(plain, bytes_of("twenty bytes of text"));
    // The payload is not stored in the clear.
    EXPECT_EQ(raw.find("twenty bytes"), std::string::npos);

    auto loaded = file->load_record(0, 10);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, bytes_of("ten bytes!"));
}

TEST(SwapFile, ARecordReadWithAnotherLengthOrSealedUnderAnotherKeyNeverOpens) {
    const test::TempDir dir{"pemu-swap"};
    auto file = new_file(dir);
    store(*file, {bytes_of("twenty bytes of text")});
    // Asking for 19 bytes changes the authenticated length and also takes the tag from one byte
    // too early, at 8 + 19 = 27 instead of 28.
    auto shorter = file->load_record(0, 19);
    ASSERT_FALSE(shorter);
    EXPECT_EQ(shorter.error().message, "swap record failed to open");
    EXPECT_EQ(shorter.error().kind, platform::ErrorKind::invalid_data);

    // Another process's record: the same layout under another key.
    history_swap::Seal other = injected_seal();
    // Changes the key alone. The prefix, file id, offset 0 and length 20 below all agree with what
    // the reader will use, so a refusal can be put down to the key.
    other.key[0] ^= 0xFF;
    Bytes record(8 + 20 + 16, 0);
    put_be64(record.data(), 99);
    const Bytes payload = bytes_of("another daemon's row");
    std::uint8_t nonce[12];
    std::memcpy(nonce, other.nonce_prefix.data(), 4);
    std::memcpy(nonce + 4, record.data(), 8);
    std::uint8_t aad[24];
    put_be64(aad, file->id());
    put_be64(aad + 8, 0);
    put_be64(aad + 16, 20);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int out = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, other.key.data(), nonce);
    EVP_EncryptUpdate(ctx, nullptr, &out, aad, sizeof aad);
    EVP_EncryptUpdate(ctx, record.data() + 8, &out, payload.data(), 20);
    EVP_EncryptFinal_ex(ctx, record.data() + 28, &out);
    // The tag exists only after the final call. It goes to 8 + 20 = 28, straight after the
    // ciphertext; GCM's final step writes no bytes of its own there.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, record.data() + 28);
    EVP_CIPHER_CTX_free(ctx);
    const int fd = ::open(file->path().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The forged record is 44 bytes, the same as the stored one, so it replaces that record
    // exactly and the load below does not fail for lack of data.
    ASSERT_EQ(::pwrite(fd, record.data(), record.size(), 0), static_cast<ssize_t>(record.size()));
    ::close(fd);
    auto foreign = file->load_record(0, 20);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message, "swap record failed to open");
}

TEST(SwapFile, FreedSpaceIsReusedFirstFitMergedAndDeletedWithTheLastRecord) {
    const test::TempDir dir{"pemu-swap"};
    auto file = new_file(dir);
    auto offsets = store(*file, {Bytes(10, 1), Bytes(10, 2), Bytes(10, 3)});
    ASSERT_EQ(offsets, (std::vector<std::uint64_t>{0, 34, 68}));
    file->release_record(0, 10);
    // A record of the same size or smaller reuses offset 0; a larger one goes to the end.
    EXPECT_EQ(store(*file, {Bytes(5, 4)}), (std::vector<std::uint64_t>{0}));
    // The 5-byte payload needed 5 + 24 = 29 of the 34 free bytes, leaving 5 at offset 29. This one
    // needs 64, which does not fit there, so it starts at the end, 102.
    EXPECT_EQ(store(*file, {Bytes(40, 5)}), (std::vector<std::uint64_t>{102}));
    // Neighbours merge: 29 bytes left at 0 + 29 and 34 freed become one extent.
    file->release_record(0, 5);
    // Released after its left neighbour, so the bytes from 0 to 34 are already one extent when 34
    // to 68 joins them.
    file->release_record(34, 10);
    const auto extents = file->extents();
    ASSERT_EQ(extents.free.size(), 1U);
    EXPECT_EQ(extents.free.begin()->first, 0U);
    EXPECT_EQ(extents.free.begin()->second, 68U);
    // Releasing every record deletes the file; the next store starts again at 0.
    file->release_record(68, 10);
    // The last live record. Until this release the file has to stay, however much of it is free.
    file->release_record(102, 40);
    EXPECT_FALSE(fs::exists(file->path()));
    // The same SwapFile object is used again after its file was deleted, so a store must be able
    // to create the file anew.
    EXPECT_EQ(store(*file, {Bytes(3, 6)}), (std::vector<std::uint64_t>{0}));
    EXPECT_TRUE(fs::exists(file->path()));
    // An empty store opens the file and returns no offsets.
    EXPECT_TRUE(store(*file, {}).empty());
}

TEST(SwapFile, AFreeTailOfOneMebibyteIsCutAndOneByteLessIsKept) {
    struct Case {
        std::uint64_t tail;
        bool cut;
    };
    for (const Case c : {Case{1'048'576, true}, Case{1'048'575, false}}) {
        SCOPED_TRACE(c.tail);
        Extents extents;
        (void)extents.allocate(100);
        const auto at = extents.allocate(c.tail);
        (void)extents.allocate(0);
        // The tail starts at 100 and reaches the end of the space, since the zero-byte allocation
        // before it does not move the end. A cut drops the end to 100 and leaves no free extent;
        // one byte less stays in the free list.
        const auto released = extents.release(at, c.tail);
        EXPECT_EQ(released.end_moved, c.cut);
        EXPECT_EQ(released.start, 100U);
        EXPECT_EQ(extents.end, c.cut ? 100U : 100U + c.tail);
        EXPECT_EQ(extents.free.empty(), c.cut);
    }
}

TEST(SwapFile, FoldersArePrivateAndTheFileIsOwnerOnly) {
    const test::TempDir dir{"pemu-swap"};
    auto file = new_file(dir);
    store(*file, {Bytes(1, 1)});
    const fs::path instance = fs::path(file->path()).parent_path();
    EXPECT_EQ(test::mode_of(instance) & 0777, 0700U);
    EXPECT_EQ(test::mode_of(instance.parent_path()) & 0777, 0700U);
    EXPECT_EQ(test::mode_of(file->path()) & 0777, 0600U);
    EXPECT_EQ(instance.parent_path(), dir.path() / "history-swap");
    EXPECT_EQ(instance.filename().string(), *history_swap::instance());
    // Dropping the last reference deletes the file; the folder stays.
    const std::string path = file->path();
    // The path was copied first because it can no longer be asked of the file once this pointer is
    // empty.
    file.reset();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::exists(instance));
}

TEST(SwapFile, ASymlinkedOrNonFolderRootFailsEveryStore) {
    for (const bool symlink : {true, false}) {
        SCOPED_TRACE(symlink ? "symlink" : "file");
        const test::TempDir dir{"pemu-swap"};
        fs::create_directory(dir / "elsewhere");
        if (symlink) {
            // The link leads to a real folder, so being a link is the one thing that can get it
            // refused.
            fs::create_directory_symlink(dir / "elsewhere", dir / "history-swap");
        } else {
            test::write_file(dir / "history-swap", "not a folder");
        }
        // Creating the SwapFile succeeds even with a bad root; the error comes from the store. The
        // store helper is not used below because it expects success.
        auto file = new_file(dir);
        const Bytes one(1, 1);
        const std::vector<std::span<const std::uint8_t>> spans{one};
        auto stored = file->store_records(spans);
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error().message, "swap directory is not a private directory");
        EXPECT_EQ(stored.error().kind, platform::ErrorKind::permission_denied);
    }
}

TEST(SwapFile, ALooseFolderIsTightened) {
    const test::TempDir dir{"pemu-swap"};
    const std::string folder = dir / "loose";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    ASSERT_TRUE(ensure_private_directory(folder));
    EXPECT_EQ(test::mode_of(folder) & 0777, 0700U);
}

// A live reading must not hand out the plaintext of a released record after
// another record took its place.
TEST(SwapFile, ALiveReadingReturnsTheNewPlaintextAfterReleaseAndReStore) {
    const test::TempDir dir{"pemu-swap"};
    auto file = new_file(dir);
    // The second record keeps the file alive when the first is released. Without it the release
    // would delete the file and the slot would not be reused in place.
    store(*file, {bytes_of("old page!!"), bytes_of("keeps the file")});
    const SwapFile::Reading reading(file);
    ASSERT_EQ(*file->load_record(0, 10), bytes_of("old page!!"));
    file->release_record(0, 10);
    // Both texts are 10 bytes long, so the new record gets the same offset and length as the old
    // one, and the two loads ask for exactly the same thing.
    ASSERT_EQ(store(*file, {bytes_of("new page!!")}), (std::vector<std::uint64_t>{0}));
    auto loaded = file->load_record(0, 10);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, bytes_of("new page!!"));
}

TEST(SwapFile, TheSweepRemovesFoldersOfEndedProcessesOnly) {
    const test::TempDir dir{"pemu-swap"};
    const fs::path root = dir.path() / "history-swap";
    fs::create_directories(root);
    // A size of 0 makes an empty folder with no swap file in it.
    auto make = [&](const std::string& name, std::size_t file_bytes) {
        fs::create_directory(root / name);
        if (file_bytes > 0) test::write_file(root / name / "0000000000000001.swap", std::string(file_bytes, 'x'));
    };
    const std::string own_pid = std::to_string(::getpid());
    make("999999999-ab", 10);          // no such process
    // This process is alive, so the folder has to be recognised as stale by the part after the
    // dash, not by the pid.
    make(own_pid + "-deadbeef", 5);     // this pid, another run
    make("1-ff", 0);                    // init: alive (or refused)
    make("notdigits-ab", 0);            // never touched
    make("12-xyz", 0);                  // not hex: never touched
    make("99999999999-ab", 0);          // beyond 32 bits: skipped
    const auto counts = sweep_stale(dir.path().string());
    // Two folders go, each with one file, and the bytes add up to 10 + 5 = 15.
    EXPECT_EQ(counts, (SwapSweep{2, 2, 15, 1}));
    EXPECT_FALSE(fs::exists(root / "999999999-ab"));
    EXPECT_FALSE(fs::exists(root / (own_pid + "-deadbeef")));
    for (const char* kept : {"1-ff", "notdigits-ab", "12-xyz", "99999999999-ab"}) {
        EXPECT_TRUE(fs::exists(root / kept)) << kept;
    }
    // A base folder that does not exist gives the default counts, not an error.
    EXPECT_EQ(sweep_stale((dir / "missing")), SwapSweep{});
}

// A swap value of "0" turns paging out off, even beside a valid idle time. Unset or another value,
// such as "yes", leaves it on. An idle time that is unset, empty or not wholly digits, such as
// "25x", falls back to 60,000 ms.
TEST(SwapSettings, PageOutIdleFromTheEnvironment) {
    struct Case {
        const char* swap;
        const char* idle;
        std::optional<std::chrono::milliseconds> expected;
    };
    using std::chrono::milliseconds;
    for (const Case c : {Case{"0", nullptr, std::nullopt}, Case{"0", "250", std::nullopt},
                         Case{nullptr, nullptr, milliseconds(60'000)}, Case{"1", nullptr, milliseconds(60'000)},
                         Case{nullptr, "250", milliseconds(250)}, Case{"yes", "250", milliseconds(250)},
                         Case{nullptr, "25x", milliseconds(60'000)}, Case{nullptr, "", milliseconds(60'000)}}) {
        // The null checks matter because building a std::string from a null pointer is undefined.
        SCOPED_TRACE(std::string(c.swap ? c.swap : "(unset)") + " " + (c.idle ? c.idle : "(unset)"));
        EXPECT_EQ(history_swap::parse_page_out_idle(c.swap, c.idle), c.expected);
    }
}

}  // namespace
}  // namespace pemu::engine
