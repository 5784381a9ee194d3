#include "pemu/remote/account.hpp"

#include <fcntl.h>

#include <charconv>

#include "pemu/platform/files.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/pty/process_facts.hpp"

namespace pemu::remote {
namespace {

// name:password:uid:gid:gecos:home:shell
constexpr std::size_t passwd_fields = 7;

}  // namespace

Result<PasswdEntry> read_passwd_entry(std::uint32_t uid, const std::string& database) {
    auto file = platform::open_file(database, O_RDONLY | O_NONBLOCK);
    if (!file) return std::unexpected(file.error());
    auto text = platform::read_all(file->get(), user_database_limit + 1);
    if (!text) return std::unexpected(text.error());
    if (text->size() > user_database_limit) {
        return fail(ErrorKind::invalid_data, "account database exceeds its size limit");
    }
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        std::string_view fields[passwd_fields];
        std::size_t count = 0;
        while (count < passwd_fields) {
            const std::size_t colon = line.find(':');
            fields[count++] = line.substr(0, colon);
            if (colon == std::string_view::npos) break;
            line.remove_prefix(colon + 1);
        }
        // Lines that are not entries (comments, "+" inclusions, damage) are
        // skipped rather than read wrongly.
        if (count != passwd_fields) continue;
        std::uint32_t entry_uid = 0;
        const auto uid_text = fields[2];
        const auto [ptr, ec] =
            std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), entry_uid);
        if (uid_text.empty() || ec != std::errc{} || ptr != uid_text.data() + uid_text.size())
            continue;
        if (entry_uid != uid) continue;
        return PasswdEntry{std::string(fields[0]), std::string(fields[5]), std::string(fields[6])};
    }
    return fail(ErrorKind::not_found, "account unavailable");
}

Result<proto::ProcessAccount> lookup_account(std::uint32_t uid, const std::string& database) {
    auto entry = read_passwd_entry(uid, database);
    if (!entry) return std::unexpected(entry.error());
    if (!platform::utf8::valid(entry->name) || !platform::utf8::valid(entry->home)) {
        return fail(ErrorKind::invalid_data, "account string is not UTF-8");
    }
    return proto::ProcessAccount{uid, std::move(entry->name), std::move(entry->home)};
}

Result<std::string> account_facts_reply(std::uint32_t uid, const std::string& database) {
    auto reply =
        proto::encode_account_reply(pty::process_facts::value(lookup_account(uid, database)));
    if (reply) return std::move(*reply);
    auto fallback =
        proto::encode_account_reply(proto::ProcessValue<proto::ProcessAccount>::unavailable(
            proto::UnavailableReason::invalid_data));
    if (fallback) return std::move(*fallback);
    return fail(ErrorKind::invalid_data, std::string(fallback.error()));
}

}  // namespace pemu::remote
