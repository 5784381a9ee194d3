#include "pemu/engine/accounts/codex_accounts.hpp"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <toml++/toml.h>

#include "pemu/json/json.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/platform/uuid.hpp"

namespace pemu::engine::codex_accounts {

namespace {

std::unexpected<proto::ControlError> fail(std::string_view message) {
    return std::unexpected(
        proto::ControlError(proto::ControlCode::bad_request, std::string(message)));
}

constexpr std::size_t cap = claude_accounts::private_file_cap;

std::atomic<void (*)(const std::string&)> write_hook{nullptr};

// Opens and reads a regular file (links refused) of at most 1 MiB; with
// `strict` it must also be the user's own with no group or other bit.
Answer<std::optional<std::string>> bounded_read(const std::string& path, bool check_owner) {
    auto fd = platform::security::open_regular(path, false, false, false);
    if (!fd) {
        if (fd.error().kind == platform::ErrorKind::not_found) return std::optional<std::string>{};
        return fail(safety_text);
    }
    auto facts = platform::files::facts(fd->get());
    if (!facts || !facts->regular) return fail(safety_text);
    if (check_owner && !platform::security::validate_file(fd->get(), true)) {
        return fail(safety_text);
    }
    if (facts->size > cap) return fail(safety_text);
    auto bytes = platform::read_all(fd->get(), cap + 1);
    if (!bytes || bytes->size() > cap) return fail(safety_text);
    return std::optional<std::string>(std::move(*bytes));
}

const std::string* non_empty_string(const json::Value* value) {
    if (!value || !value->is_string() || value->as_string().empty()) return nullptr;
    return &value->as_string();
}

}  // namespace

void set_write_hook_for_tests(void (*hook)(const std::string& path)) { write_hook = hook; }

Answer<void> directory(const std::string& path) {
    if (!platform::files::facts_following(path)) {
        if (!platform::security::private_dir_all(path)) return fail(safety_text);
    }
    if (!platform::security::validate_directory(path, 0022)) return fail(safety_text);
    return {};
}

Answer<void> file_backend(const std::string& home) {
    auto text = bounded_read((std::filesystem::path(home) / "config.toml").string(), false);
    if (!text) return std::unexpected(text.error());
    if (!*text) return {};
    if (!platform::utf8::valid(**text)) return fail(safety_text);
    toml::table table;
    try {
        table = toml::parse(**text);
    } catch (const toml::parse_error&) {
        return fail(safety_text);
    }
    const toml::node* store = table.get("cli_auth_credentials_store");
    if (!store) return {};
    if (const auto* value = store->as_string(); value && value->get() == "file") return {};
    return fail(backend_text);
}

Answer<std::optional<std::string>> read(const std::string& path) { return bounded_read(path, true); }

Answer<std::string> login(const std::string& path) {
    auto bytes = read(path);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return fail(sign_in_first_text);
    auto parsed = json::parse(**bytes);
    if (!parsed) return fail(safety_text);
    if (non_empty_string(parsed->find("OPENAI_API_KEY"))) return std::move(**bytes);
    const json::Value* tokens = parsed->find("tokens");
    if (tokens && non_empty_string(tokens->find("access_token")) &&
        non_empty_string(tokens->find("refresh_token"))) {
        return std::move(**bytes);
    }
    return fail(safety_text);
}

Answer<void> write(const std::string& path, std::string_view bytes) {
    const std::string parent = std::filesystem::path(path).parent_path().string();
    if (parent.empty()) return fail(safety_text);
    if (auto safe = directory(parent); !safe) return safe;
    auto before = read(path);
    if (!before) return std::unexpected(before.error());
    auto id = platform::uuid_v4();
    if (!id) return fail(safety_text);
    const std::string temporary = (std::filesystem::path(parent) / (".auth-" + *id + ".tmp")).string();
    auto fd = platform::security::create_private(temporary);
    if (!fd) return fail(safety_text);
    auto done = [&]() -> Answer<void> {
        if (!platform::write_all(fd->get(), bytes) || !platform::full_sync(fd->get())) {
            return fail(safety_text);
        }
        if (auto hook = write_hook.load()) hook(path);
        auto now = read(path);
        if (!now) return std::unexpected(now.error());
        if (*now != *before) return fail(changed_text);
        if (!platform::rename_file(temporary, path)) return fail(safety_text);
        return {};
    }();
    if (!done) {
        fd->reset();
        (void)platform::remove_file(temporary);
        return done;
    }
    const bool synced = platform::sync_folder(parent).has_value();
    const bool closed = platform::close_checked(std::move(*fd)).has_value();
    // The new login is in place already; a failed sync is still reported,
    // since it may not survive a crash.
    if (!synced || !closed) return fail(safety_text);
    return {};
}

std::optional<std::string> decode_base64url(std::string_view text) {
    auto value_of = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int v = value_of(c);
        if (v < 0) return std::nullopt;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    // Bits left over must be zero, or two texts would decode alike.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::optional<std::pair<std::string, std::string>> identity(std::string_view login) {
    auto parsed = json::parse(login);
    if (!parsed) return std::nullopt;
    const json::Value* tokens = parsed->find("tokens");
    if (!tokens) return std::nullopt;
    const json::Value* id_token = tokens->find("id_token");
    if (!id_token || !id_token->is_string()) return std::nullopt;
    std::string_view token = id_token->as_string();
    const std::size_t first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view payload = token.substr(first + 1);
    payload = payload.substr(0, payload.find('.'));
    auto decoded = decode_base64url(payload);
    if (!decoded) return std::nullopt;
    auto claims = json::parse(*decoded);
    if (!claims) return std::nullopt;
    const json::Value* account = tokens->find("account_id");
    const json::Value* subject = claims->find("sub");
    if (!account || !account->is_string() || !subject || !subject->is_string()) return std::nullopt;
    return std::pair{account->as_string(), subject->as_string()};
}

}  // namespace pemu::engine::codex_accounts
