/*
 * Keeps a persistent install id and an optional user configuration in the telemetry folder under
 * the state directory, and derives a display name and a short support code from them. The id is
 * read back if present; otherwise a random one is published so that only one of several racing
 * processes can create the file. Both file writers fill a temporary file beside the target and
 * then rename it, so a reader of the final path does not meet half-written contents.
 */
#include "pemu/telemetry/identity.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "pemu/platform/files.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/system_tools.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/record/describe.hpp"
#include "pemu/telemetry/recorder.hpp"

namespace pemu::telemetry {

PEMU_RECORD(Identity) {
    static const record::RecordDesc d = record::Record<Identity>("Identity")
                                            .field("install_id", &Identity::install_id)
                                            .field("created_ms", &Identity::created_ms);
    return d;
}

PEMU_RECORD(Config) {
    static const record::RecordDesc d =
        record::Record<Config>("Config").field("upload", &Config::upload).field("name", &Config::name);
    return d;
}

namespace {

constexpr std::size_t install_id_length = 36;
constexpr std::size_t max_name_chars = 64;
constexpr char support_prefix = 'P';
constexpr std::string_view crockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

std::string install_path(const std::string& state_dir) {
    return telemetry_dir(state_dir) + "/install.json";
}

// Dashes go before bytes 4, 6, 8 and 10, giving groups of 8, 4, 4, 4 and 12 digits: 32 digits plus
// 4 dashes make install_id_length.
std::string grouped_hex(const unsigned char (&bytes)[16]) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(install_id_length);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

// The C0 controls, DEL and the C1 controls.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string telemetry_dir(const std::string& state_dir) {
    return (std::filesystem::path(state_dir) / "telemetry").string();
}

platform::Result<Identity> Identity::load_or_create(const std::string& state_dir) {
    const std::string path = install_path(state_dir);
    if (auto text = platform::read_file(path)) {
        // A file that fails to parse, or whose id has another length, falls through to the
        // creation path, where publish_exclusive refuses to replace it.
        if (auto read = record::read_bytes<Identity>(*text);
            read && read->install_id.size() == install_id_length) {
            return *read;
        }
    }
    unsigned char bytes[16];
    if (!platform::random_bytes(bytes, sizeof bytes)) {
        return platform::fail(platform::ErrorKind::other, platform::Error::from_errno(errno).message);
    }
    Identity fresh{grouped_hex(bytes), now_ms()};
    auto published = publish_exclusive(path, record::write_pretty(fresh));
    if (published) return fresh;
    // Only a lost race or an existing file leads to the second read; other failures, such as an
    // unwritable folder, go to the caller.
    if (published.error().kind != platform::ErrorKind::already_exists) {
        return std::unexpected(published.error());
    }
    // Someone was first, or the file there does not parse: what is there
    // stands, whatever the length of its id.
    auto text = platform::read_file(path);
    if (!text) return std::unexpected(text.error());
    auto read = record::read_bytes<Identity>(*text);
    if (!read) return platform::fail(platform::ErrorKind::other, read.error().display());
    return *read;
}

Config Config::load(const std::string& state_dir) {
    auto text = platform::read_file(telemetry_dir(state_dir) + "/config.json");
    // A missing, unreadable or malformed file gives the defaults, and the caller is not told which
    // it was.
    if (!text) return Config{};
    auto read = record::read_bytes<Config>(*text);
    return read ? *read : Config{};
}

std::optional<std::string> Config::effective_name() const {
    // The login name stands in only when no name is configured. A configured name that is blank
    // after cleaning yields no name at all.
    std::optional<std::string> from = name ? name : platform::login_name();
    if (!from) return std::nullopt;
    std::u32string kept;
    for (char32_t c : platform::utf8::decode_lossy(*from)) {
        if (is_control(c)) continue;
        // The limit counts code points kept, not bytes, and skipped controls do not use it up.
        // Trimming comes after the cut, so the result may be shorter.
        if (kept.size() == max_name_chars) break;
        kept += c;
    }
    std::string trimmed(platform::utf8::trim_white_space(platform::utf8::encode_all(kept)));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// The first ten hex digits form a 40-bit number, written as eight 5-bit symbols, highest first.
// Dashes and other characters are skipped, so "0123abcd-ef" gives "P-04HTQKFF". With fewer than
// ten digits the number is smaller and the code starts with zeros.
std::string support_id(std::string_view install_id) {
    std::uint64_t number = 0;
    std::size_t digits = 0;
    for (char c : install_id) {
        if (digits == 10) break;
        int value = -1;
        if (c >= '0' && c <= '9') value = c - '0';
        if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
        if (value < 0) continue;
        number = number * 16 + static_cast<std::uint64_t>(value);
        ++digits;
    }
    std::string out{support_prefix, '-'};
    for (int i = 7; i >= 0; --i) out += crockford[(number >> (5 * i)) % 32];
    return out;
}

// The process id separates running processes and the counter separates calls within one, so
// concurrent writers get different temporary names.
std::string unique_suffix() {
    static std::atomic<std::uint64_t> counter{0};
    return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

platform::Result<void> write_private(const std::string& path, std::string_view bytes) {
    const std::filesystem::path target(path);
    if (!target.has_parent_path()) return platform::fail(platform::ErrorKind::other, "no parent");
    const std::string parent = target.parent_path().string();
    if (auto made = platform::private_files::create_dir_all(parent); !made) {
        return std::unexpected(made.error());
    }
    std::string name = target.filename().string();
    if (name.empty() || !platform::utf8::valid(name)) name = "file";
    // The temporary file sits in the target's own folder because a rename cannot cross file
    // systems.
    const std::string temporary = parent + "/." + name + "." + unique_suffix() + ".tmp";
    auto fd = platform::security::create_private(temporary);
    if (!fd) return std::unexpected(fd.error());
    if (auto wrote = platform::write_all(fd->get(), bytes); !wrote) return std::unexpected(wrote.error());
    // Syncing before the rename keeps the final name from pointing at contents that have not yet
    // reached the disk.
    if (auto synced = platform::full_sync(fd->get()); !synced) return std::unexpected(synced.error());
    fd->reset();
    return platform::rename_file(temporary, path);
}

platform::Result<void> publish_exclusive(const std::string& path, std::string_view bytes) {
    const std::filesystem::path target(path);
    // For "install.json" the staging name looks like "install.1234-0.new". The finished file is
    // then moved without replacing, so an existing target makes the call fail and stay unchanged.
    const std::string staging =
        std::filesystem::path(target).replace_extension(unique_suffix() + ".new").string();
    if (auto wrote = write_private(staging, bytes); !wrote) return wrote;
    auto linked = platform::rename_no_replace(staging, path);
    if (!linked) (void)platform::remove_file(staging);
    return linked;
}

}  // namespace pemu::telemetry
