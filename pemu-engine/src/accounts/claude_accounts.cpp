#include "pemu/engine/accounts/claude_accounts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "pemu/json/json.hpp"
#include "pemu/json/reader.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/child_run.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/sha256.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/platform/uuid.hpp"

namespace pemu::engine::claude_accounts {

namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<proto::ControlError> fail(std::string_view message) {
    return std::unexpected(proto::ControlError(proto::ControlCode::bad_request, std::string(message)));
}

std::optional<json::Value> parse_json(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::string parent_of(const std::string& path) {
    return std::filesystem::path(path).parent_path().string();
}

std::string join(const std::string& folder, std::string_view leaf) {
    return (std::filesystem::path(folder) / leaf).string();
}

bool control_character(unsigned code) { return code < 32 || (code >= 127 && code <= 159); }

}  // namespace

proto::ControlError safety_error() {
    return proto::ControlError(proto::ControlCode::bad_request, std::string(safety_text));
}

std::string keychain_account(const std::optional<std::string>& user) {
    if (user && !user->empty() && platform::utf8::valid(*user)) return *user;
    return std::string(fallback_account);
}

std::string Store::file(const std::string& default_claude) const {
    return join(config_dir ? *config_dir : default_claude, credential_file_name);
}

std::string Store::service() const {
    std::string name(base_service);
    if (config_dir) {
        name.push_back('-');
        name.append(platform::sha256_hex(*config_dir), 0, 8);
    }
    return name;
}

Answer<std::optional<std::string>> read_private(const std::string& path) {
    auto fd = platform::security::open_regular(path, false, false, false);
    if (!fd) {
        if (fd.error().kind == platform::ErrorKind::not_found) return std::optional<std::string>{};
        return fail(safety_text);
    }
    if (!platform::security::validate_file(fd->get(), false)) return fail(safety_text);
    auto size = platform::file_size(fd->get());
    if (!size || *size > private_file_cap) return fail(safety_text);
    auto bytes = platform::read_all(fd->get(), private_file_cap + 1);
    if (!bytes || bytes->size() > private_file_cap) return fail(safety_text);
    return std::optional<std::string>(std::move(*bytes));
}

Answer<void> directory(const std::string& path) {
    if (!platform::files::facts_following(path)) {
        if (!platform::security::private_dir_all(path)) return fail(safety_text);
    }
    if (!platform::security::validate_directory(path, 0022)) return fail(safety_text);
    return {};
}

Answer<void> write_private(const std::string& path, std::string_view bytes) {
    const std::string parent = parent_of(path);
    if (parent.empty()) return fail(safety_text);
    if (auto safe = directory(parent); !safe) return safe;
    auto id = platform::uuid_v4();
    if (!id) return fail(safety_text);
    const std::string temporary = join(parent, ".write-" + *id + ".tmp");
    auto fd = platform::security::create_private(temporary);
    if (!fd) return fail(safety_text);
    auto done = platform::write_all(fd->get(), bytes);
    if (done) done = platform::full_sync(fd->get());
    if (done) done = platform::rename_file(temporary, path);
    if (done) done = platform::close_checked(std::move(*fd));
    if (!done) {
        fd->reset();
        (void)platform::remove_file(temporary);
        return fail(safety_text);
    }
    return {};
}

namespace {

// The secret item of a store: none when there is none; an unsafe store is
// the safety error.
Answer<std::optional<std::string>> find_item(const Places& places, const Store& store) {
    auto item = places.keychain.items.find(store.service(), places.keychain.account);
    if (!item) return fail(safety_text);
    return std::move(*item);
}

}  // namespace

Answer<void> copy_login(const Places& places, const Store& from, const Store& to) {
    auto item = find_item(places, from);
    if (!item) return std::unexpected(item.error());
    std::string login;
    if (*item) {
        login = std::move(**item);
        if (!login.empty() && login.back() == '\n') login.pop_back();
        if (login.empty() || login.front() != '{') return fail(safety_text);
    } else {
        auto file = read_private(from.file(places.default_claude));
        if (!file) return std::unexpected(file.error());
        if (!*file) return fail(no_login_text);
        login = std::move(**file);
    }
    // The destination's credential file is what Claude Code started with
    // that folder reads; its item follows the source's, so that neither
    // place of the destination keeps an older login than the other.
    if (auto written = write_private(to.file(places.default_claude), login); !written) {
        return written;
    }
    if (*item) {
        if (!places.keychain.items.add_or_replace(to.service(), places.keychain.account, login)) {
            return fail(refused_save_text);
        }
    } else if (!places.keychain.items.remove(to.service(), places.keychain.account)) {
        return fail(refused_save_text);
    }
    return {};
}

std::optional<json::Value> read_login(const Places& places, const Store& store) {
    if (auto item = find_item(places, store); item && *item) {
        if (auto value = parse_json(platform::utf8::trim_end_white_space(**item))) return value;
    }
    auto file = read_private(store.file(places.default_claude));
    if (!file || !*file) return std::nullopt;
    return parse_json(**file);
}

Answer<bool> has_login(const Places& places, const Store& store) {
    auto file = read_private(store.file(places.default_claude));
    if (!file) return std::unexpected(file.error());
    if (*file) return true;
    auto item = places.keychain.items.find(store.service(), places.keychain.account);
    if (!item) return fail(refused_lookup_text);
    return item->has_value();
}

std::optional<bool> default_login_present(const Places& places) {
    auto present = has_login(places, Store{});
    if (!present) return std::nullopt;
    return *present;
}

std::optional<json::Value> first_json_object(std::string_view text) {
    std::size_t from = 0;
    while (true) {
        const std::size_t brace = text.find('{', from);
        if (brace == std::string_view::npos) return std::nullopt;
        json::TextReader reader(text.substr(brace));
        json::Value value;
        json::Error error;
        if (reader.parse_value(value, error) && value.is_object()) return value;
        from = brace + 1;
    }
}

std::string pretty(const json::Value& value) { return json::to_pretty(value) + "\n"; }

// --- identity ---

namespace {

struct OwnerEntry {
    Clock::time_point asked;
    std::optional<json::Value> record;
};

std::mutex owners_mutex;
std::map<platform::Sha256Digest, OwnerEntry> owners;

constexpr auto failure_memory = std::chrono::seconds(300);
constexpr std::int64_t expiry_margin_ms = 30'000;
constexpr std::size_t owners_cap = 64;

const json::Value* at_path(const json::Value& value, std::initializer_list<std::string_view> keys) {
    const json::Value* at = &value;
    for (std::string_view key : keys) {
        at = at->find(key);
        if (!at) return nullptr;
    }
    return at;
}

// A non-empty string without control characters.
const std::string* usable_text(const json::Value* value) {
    if (!value || !value->is_string()) return nullptr;
    const std::string& text = value->as_string();
    if (text.empty()) return nullptr;
    for (char32_t c : platform::utf8::decode_lossy(text)) {
        if (control_character(static_cast<unsigned>(c))) return nullptr;
    }
    return &text;
}

std::optional<json::Value> ask_profile(const Places& places, std::string_view token) {
    for (char ch : token) {
        // The token goes into a quoted configuration line; what could end
        // or bend that line is never sent.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 32 || c == 127 || c == '"' || c == '\\') return std::nullopt;
    }
    if (!platform::utf8::valid(token)) return std::nullopt;
    for (char32_t c : platform::utf8::decode_lossy(token)) {
        if (control_character(static_cast<unsigned>(c))) return std::nullopt;
    }
    platform::ChildCommand command;
    command.program = places.curl;
    command.args = {"-q",          "--silent",       "--proto",      "=https",
                    "--max-time",  "5",              "--max-filesize", "1048576",
                    "--write-out", "\n%{http_code}", "--config",     "-",
                    places.profile_url};
    command.stdin_mode = platform::Stdio::pipe;
    command.stdout_mode = platform::Stdio::pipe;
    command.stderr_mode = platform::Stdio::null;
    std::string config;
    config += "header = \"Authorization: Bearer ";
    config += token;
    config += "\"\n";
    config += "header = \"User-Agent: claude-code/2.1.0\"\n";
    config += "header = \"Accept: application/json\"\n";
    platform::ChildRunOptions options;
    options.input = config;
    options.stdout_cap = 2 * private_file_cap;
    options.stderr_cap = 0;
    options.time_limit = std::chrono::seconds(7);
    auto run = platform::run_child(std::move(command), options);
    if (!run || !run->succeeded() || run->input_error || run->out_dropped) return std::nullopt;
    const std::size_t last = run->out.rfind('\n');
    if (last == std::string::npos || std::string_view(run->out).substr(last + 1) != "200") {
        return std::nullopt;
    }
    auto answer = parse_json(std::string_view(run->out).substr(0, last));
    if (!answer) return std::nullopt;
    return profile_record(*answer);
}

}  // namespace

void forget_owners() {
    std::lock_guard lock(owners_mutex);
    owners.clear();
}

std::optional<json::Value> profile_record(const json::Value& answer) {
    struct Row {
        std::string_view key;
        std::initializer_list<std::string_view> path;
        bool required;
    };
    static const Row rows[] = {
        {"accountUuid", {"account", "uuid"}, true},
        {"organizationUuid", {"organization", "uuid"}, true},
        {"emailAddress", {"account", "email"}, false},
        {"organizationName", {"organization", "name"}, false},
        {"displayName", {"account", "display_name"}, false},
    };
    json::Object record;
    for (const Row& row : rows) {
        const std::string* text = usable_text(at_path(answer, row.path));
        if (!text) {
            if (row.required) return std::nullopt;
            continue;
        }
        record.insert_or_assign(std::string(row.key), json::Value(*text));
    }
    return json::Value(std::move(record));
}

std::optional<json::Value> login_owner(const Places& places, const json::Value& login) {
    const json::Value* oauth = login.find("claudeAiOauth");
    if (!oauth) return std::nullopt;
    const json::Value* access = oauth->find("accessToken");
    if (!access || !access->is_string()) return std::nullopt;
    const json::Value* refresh = oauth->find("refreshToken");
    const platform::Sha256Digest key = platform::sha256(
        refresh && refresh->is_string() ? refresh->as_string() : access->as_string());
    const auto now = Clock::now();
    {
        std::lock_guard lock(owners_mutex);
        if (auto found = owners.find(key); found != owners.end()) {
            if (found->second.record) return found->second.record;
            if (now - found->second.asked < failure_memory) return std::nullopt;
        }
    }
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return std::nullopt;
    const std::int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    if (const json::Value* expires = oauth->find("expiresAt");
        expires && expires->is_number() && expires->as_number().is_u64()) {
        const std::uint64_t at = expires->as_number().u64();
        if (static_cast<std::uint64_t>(now_ms + expiry_margin_ms) >= at) return std::nullopt;
    }
    std::optional<json::Value> record = ask_profile(places, access->as_string());
    std::lock_guard lock(owners_mutex);
    if (owners.size() >= owners_cap) owners.clear();
    owners.insert_or_assign(key, OwnerEntry{now, record});
    return record;
}

bool same_account(const json::Value& a, const json::Value& b) {
    const json::Value* a_account = a.find("accountUuid");
    const json::Value* b_account = b.find("accountUuid");
    if (!a_account || !b_account || !a_account->is_string() || !b_account->is_string() ||
        a_account->as_string() != b_account->as_string()) {
        return false;
    }
    const json::Value* a_org = a.find("organizationUuid");
    const json::Value* b_org = b.find("organizationUuid");
    if (a_org && b_org && a_org->is_string() && b_org->is_string()) {
        return a_org->as_string() == b_org->as_string();
    }
    return true;
}

std::string global_config_path(const std::string& default_claude) {
    const std::string parent = parent_of(default_claude);
    return parent.empty() ? std::string(".claude.json") : join(parent, ".claude.json");
}

std::optional<json::Value> read_global_config(const std::string& default_claude) {
    auto bytes = read_private(global_config_path(default_claude));
    if (!bytes || !*bytes) return std::nullopt;
    auto value = parse_json(**bytes);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

std::optional<json::Value> shared_identity(const std::string& default_claude) {
    auto config = read_global_config(default_claude);
    if (!config) return std::nullopt;
    const json::Value* account = config->find("oauthAccount");
    if (!account || !account->is_object()) return std::nullopt;
    return *account;
}

std::optional<json::Value> login_identity(const Places& places,
                                          const std::optional<json::Value>& login) {
    std::optional<json::Value> owner = login ? login_owner(places, *login) : std::nullopt;
    std::optional<json::Value> shared = shared_identity(places.default_claude);
    if (!owner) return shared;
    if (shared && same_account(*owner, *shared)) return shared;
    return owner;
}

std::optional<json::Value> store_identity(const Places& places, const Store& store) {
    return login_identity(places, read_login(places, store));
}

std::optional<json::Value> kept_identity(const std::string& slot) {
    auto bytes = read_private(join(slot, "oauth-account.json"));
    if (!bytes || !*bytes) return std::nullopt;
    auto value = parse_json(**bytes);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

void keep_identity(const std::string& slot, const json::Value& record) {
    (void)write_private(join(slot, "oauth-account.json"), pretty(record));
}

std::optional<json::Value> signed_in_account(const std::string& folder) {
    auto bytes = read_private(join(folder, ".claude.json"));
    if (!bytes || !*bytes) return std::nullopt;
    auto value = parse_json(**bytes);
    if (!value) return std::nullopt;
    const json::Value* account = value->find("oauthAccount");
    if (!account || !account->is_object()) return std::nullopt;
    return *account;
}

namespace {

std::mutex verified_mutex;
// A time: a check started (or last failed) then. None: confirmed for the
// life of the process.
std::map<std::string, std::optional<Clock::time_point>> verified;

}  // namespace

void verify_identity(const Places& places, const std::string& slot) {
    {
        std::lock_guard lock(verified_mutex);
        auto found = verified.find(slot);
        if (found != verified.end()) {
            if (!found->second) return;
            if (Clock::now() - *found->second < failure_memory) return;
        }
        verified[slot] = Clock::now();
    }
    auto login = read_login(places, Store{slot});
    if (!login) return;
    auto owner = login_owner(places, *login);
    if (!owner) return;
    {
        std::lock_guard lock(verified_mutex);
        verified[slot] = std::nullopt;
    }
    std::optional<json::Value> kept = kept_identity(slot);
    std::optional<json::Value> signed_in = signed_in_account(slot);
    const std::optional<json::Value>& reference = kept ? kept : signed_in;
    if (!reference) return;
    if (same_account(*reference, *owner)) return;
    keep_identity(slot, signed_in && same_account(*signed_in, *owner) ? *signed_in : *owner);
}

void snapshot_identity(const Places& places, const std::string& slot) {
    std::optional<json::Value> kept = kept_identity(slot);
    std::optional<json::Value> login = read_login(places, Store{slot});
    std::optional<json::Value> owner = login ? login_owner(places, *login) : std::nullopt;
    std::optional<json::Value> shared = shared_identity(places.default_claude);
    std::optional<json::Value> chosen;
    if (!owner) {
        chosen = shared ? shared : kept;
    } else if (shared && same_account(*shared, *owner)) {
        chosen = shared;
    } else if (kept && same_account(*kept, *owner)) {
        chosen = kept;
    } else {
        chosen = owner;
    }
    if (chosen && (!kept || *kept != *chosen)) keep_identity(slot, *chosen);
}

void install_identity(const std::string& default_claude, const json::Value& record) {
    const std::string config_path = global_config_path(default_claude);
    const std::string lock = config_path + ".lock";
    const auto start = Clock::now();
    while (true) {
        if (::mkdir(lock.c_str(), 0777) == 0) {
            if (auto config = read_global_config(default_claude)) {
                json::Object& object = config->as_object();
                const json::Value* current = object.find("oauthAccount");
                if (!current || *current != record) {
                    object.insert_or_assign("oauthAccount", record);
                    (void)write_private(config_path, pretty(*config));
                }
            }
            ::rmdir(lock.c_str());
            return;
        }
        if (errno != EEXIST) return;
        if (auto facts = platform::files::facts_following(lock)) {
            const auto modified = std::chrono::system_clock::from_time_t(facts->modified_s) +
                                  std::chrono::nanoseconds(facts->modified_ns);
            const auto age = std::chrono::system_clock::now() - modified;
            if (age > std::chrono::seconds(10)) {
                // Left by a writer that died holding it.
                ::rmdir(lock.c_str());
                continue;
            }
        }
        if (Clock::now() - start > std::chrono::seconds(6)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

}  // namespace pemu::engine::claude_accounts
