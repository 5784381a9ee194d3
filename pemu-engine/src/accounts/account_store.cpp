#include "pemu/engine/accounts/account_store.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "pemu/platform/files.hpp"
#include "pemu/platform/uuid.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/core/unicode.hpp"
#include "pemu/record/record.hpp"

namespace pemu::engine::accounts {

namespace rec = pemu::record;
using proto::AgentAccountCatalog;
using proto::AgentAccountProfile;
using proto::ControlCode;
using proto::ControlError;

namespace {

// The whole file; both keys are required.
struct File {
    std::uint32_t version = 1;
    std::vector<AgentAccountProfile> profiles;
};

std::unexpected<ControlError> refuse(ControlCode code, std::string_view message) {
    return std::unexpected(ControlError(code, std::string(message)));
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool has_control(std::string_view text) {
    for (const char32_t c : platform::utf8::decode_lossy(text)) {
        if (is_control(c)) return true;
    }
    return false;
}

// Components are the parts between separators; "." parts and empty ones
// do not count.
bool has_parent_component(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (path.substr(start, slash - start) == "..") return true;
        start = slash + 1;
    }
    return false;
}

bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > 80) return false;
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool valid_config_home(std::string_view home) {
    if (home.size() > 4096 || has_control(home) || has_parent_component(home)) return false;
    if (!home.starts_with('/') && !home.starts_with("~/")) return false;
    // "/" and "~/" themselves, however they are spelt with extra separators
    // or "." parts, name no folder of one account.
    const std::string_view rest = home.starts_with('/') ? home.substr(1) : home.substr(2);
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t slash = rest.find('/', start);
        if (slash == std::string_view::npos) slash = rest.size();
        const std::string_view component = rest.substr(start, slash - start);
        if (!component.empty() && component != ".") return true;
        start = slash + 1;
    }
    return false;
}

PEMU_RECORD(File) {
    static const rec::RecordDesc d =
        rec::Record<File>("File").field("version", &File::version).field("profiles", &File::profiles);
    return d;
}

}  // namespace

bool same_host(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a == b;
}

Answer<void> validate(const AgentAccountProfile& profile) {
    if (!valid_id(profile.id)) return refuse(ControlCode::bad_request, text::bad_id);
    if (profile.label.size() > 120 || proto::unicode::is_blank(profile.label) ||
        has_control(profile.label)) {
        return refuse(ControlCode::bad_request, text::bad_label);
    }
    if (profile.agent != "claude-code" && profile.agent != "codex") {
        return refuse(ControlCode::bad_request, text::bad_agent);
    }
    if (profile.host &&
        (profile.host->empty() || profile.host->size() > 128 || has_control(*profile.host))) {
        return refuse(ControlCode::bad_request, text::bad_host);
    }
    if (const auto& store = profile.login_store) {
        if (profile.agent != "claude-code" || profile.host) {
            return refuse(ControlCode::bad_request, text::store_not_here);
        }
        if (store->size() > 4096 || has_control(*store) || !store->starts_with('/') ||
            has_parent_component(*store)) {
            return refuse(ControlCode::bad_request, text::bad_store);
        }
    }
    if (!valid_config_home(profile.config_home)) {
        return refuse(ControlCode::bad_request, text::bad_home);
    }
    return {};
}

std::string written_form(const AgentAccountCatalog& catalog) {
    File file{1, catalog.profiles};
    return rec::write_pretty(file) + "\n";
}

Answer<AgentAccountCatalog> AccountStore::catalog() const {
    auto fd = platform::security::open_regular(path_, false, false, false);
    if (!fd) {
        if (fd.error().kind == platform::ErrorKind::not_found) return AgentAccountCatalog{};
        return refuse(ControlCode::internal, text::cannot_read);
    }
    if (!platform::security::validate_file(fd->get(), true)) {
        return refuse(ControlCode::bad_request, text::unsafe_file);
    }
    auto bytes = platform::read_all(fd->get(), max_file_bytes + 1);
    if (!bytes) return refuse(ControlCode::internal, text::cannot_read);
    if (bytes->size() > max_file_bytes) return refuse(ControlCode::bad_request, text::too_large);
    auto file = rec::read_text<File>(*bytes);
    if (!file) return refuse(ControlCode::bad_request, text::invalid);
    if (file->version != 1) return refuse(ControlCode::bad_request, text::bad_version);
    if (file->profiles.size() > max_profiles) return refuse(ControlCode::bad_request, text::too_many);
    std::set<std::string, std::less<>> ids;
    std::set<std::pair<std::string, std::optional<std::string>>> defaults;
    for (const AgentAccountProfile& profile : file->profiles) {
        if (auto valid = validate(profile); !valid) return std::unexpected(std::move(valid.error()));
        const bool new_id = ids.insert(profile.id).second;
        const bool new_default =
            !profile.is_default || defaults.emplace(profile.agent, profile.host).second;
        if (!new_id || !new_default) return refuse(ControlCode::bad_request, text::duplicates);
    }
    return AgentAccountCatalog{std::move(file->profiles)};
}

Answer<void> AccountStore::save(const AgentAccountCatalog& catalog) const {
    const std::filesystem::path path(path_);
    const std::filesystem::path folder = path.parent_path();
    if (folder.empty()) return refuse(ControlCode::internal, text::no_folder);
    auto name = platform::uuid_v4();
    if (!name) return refuse(ControlCode::internal, text::not_saved);
    const std::string temporary = (folder / (".accounts-" + *name + ".tmp")).string();
    auto written = [&]() -> platform::Result<void> {
        if (auto made = platform::security::private_dir_all(folder.string()); !made) return made;
        auto fd = platform::security::create_private(temporary);
        if (!fd) return std::unexpected(std::move(fd.error()));
        if (auto all = platform::write_all(fd->get(), written_form(catalog)); !all) return all;
        if (auto synced = platform::full_sync(fd->get()); !synced) return synced;
        if (auto closed = platform::close_checked(std::move(*fd)); !closed) return closed;
        if (auto renamed = platform::rename_file(temporary, path_); !renamed) return renamed;
        (void)platform::sync_folder(folder.string());
        return {};
    }();
    if (!written) {
        (void)platform::remove_file(temporary);
        return refuse(ControlCode::internal, text::not_saved);
    }
    return {};
}

Answer<AgentAccountCatalog> AccountStore::upsert(const AgentAccountProfile& profile) const {
    if (auto valid = validate(profile); !valid) return std::unexpected(std::move(valid.error()));
    auto current = catalog();
    if (!current) return current;
    auto& profiles = current->profiles;
    const auto same_id = [&](const AgentAccountProfile& p) { return p.id == profile.id; };
    if (profiles.size() >= max_profiles && std::none_of(profiles.begin(), profiles.end(), same_id)) {
        return refuse(ControlCode::bad_request, text::at_most);
    }
    if (profile.is_default) {
        for (AgentAccountProfile& stored : profiles) {
            if (stored.agent == profile.agent && same_host(stored.host, profile.host)) {
                stored.is_default = false;
            }
        }
    }
    std::erase_if(profiles, same_id);
    profiles.push_back(profile);
    if (auto saved = save(*current); !saved) return std::unexpected(std::move(saved.error()));
    return current;
}

Answer<AgentAccountCatalog> AccountStore::remove(std::string_view id) const {
    auto current = catalog();
    if (!current) return current;
    std::erase_if(current->profiles, [&](const AgentAccountProfile& p) { return p.id == id; });
    if (auto saved = save(*current); !saved) return std::unexpected(std::move(saved.error()));
    return current;
}

Answer<std::optional<AgentAccountProfile>> AccountStore::resolve(
    const std::optional<std::string>& profile_id, std::string_view agent,
    const std::optional<std::string>& host) const {
    if (profile_id && profile_id->empty()) return std::nullopt;
    if (!profile_id && agent != "claude-code" && agent != "codex") return std::nullopt;
    auto current = catalog();
    if (!current) return std::unexpected(std::move(current.error()));
    const AgentAccountProfile* found = nullptr;
    for (const AgentAccountProfile& profile : current->profiles) {
        const bool match = profile_id ? profile.id == *profile_id
                                      : profile.is_default && profile.agent == agent &&
                                            same_host(profile.host, host);
        if (match) {
            found = &profile;
            break;
        }
    }
    if (found == nullptr) {
        if (profile_id) return refuse(ControlCode::not_found, text::gone);
        return std::nullopt;
    }
    if (found->agent != agent || !same_host(found->host, host)) {
        return refuse(ControlCode::bad_request, text::other_owner);
    }
    return *found;
}

}  // namespace pemu::engine::accounts
