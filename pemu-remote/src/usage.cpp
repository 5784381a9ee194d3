#include "pemu/remote/usage.hpp"

#include <algorithm>
#include <thread>

#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/record/record.hpp"
#include "pemu/remote/login_cache.hpp"
#include "pemu/remote/session_state.hpp"
#include "pemu/remote/state.hpp"

namespace pemu::remote::usage {
namespace {

using pemu::usage::Provider;

std::unexpected<Error> failure(std::string_view message) {
    return std::unexpected(Error::make(ErrorKind::other, std::string(message)));
}

// The path by its components: repeated slashes, "." parts and a trailing
// slash go, so two spellings of one folder compare equal.
std::string clean_path(std::string_view path) {
    std::string out = path.starts_with('/') ? "/" : "";
    std::size_t at = 0;
    while (at <= path.size()) {
        const auto end = std::min(path.find('/', at), path.size());
        const auto part = path.substr(at, end - at);
        if (!part.empty() && part != ".") {
            if (!out.empty() && out.back() != '/') out += '/';
            out += part;
        }
        at = end + 1;
    }
    return out;
}

std::optional<std::string> first_value(const environment::Pairs& pairs, std::string_view name) {
    for (const auto& [key, value] : pairs) {
        if (key == name && !value.empty()) return value;
    }
    return std::nullopt;
}

Result<> check_provider_dir(const std::string& dir) {
    if (!is_normalized_path(dir)) return failure("remote usage provider directory must be absolute");
    return {};
}

void add_claude(std::vector<UsageRoot>& roots, const std::string& config) {
    roots.push_back({clean_path(join_path(config, "projects")), Provider::claude});
}

void add_codex(std::vector<UsageRoot>& roots, const std::string& config) {
    roots.push_back({clean_path(join_path(config, "sessions")), Provider::codex});
    roots.push_back({clean_path(join_path(config, "archived_sessions")), Provider::codex});
}

Result<std::string> source_id(const std::string& path) {
    if (auto ok = reject_symlink(path); !ok) return std::unexpected(ok.error());
    if (!platform::files::facts_no_follow(path)) {
        auto id = random_hex(16);
        if (!id) return id;
        auto file = create_new_private_file(path);
        if (!file) return std::unexpected(file.error());
        if (auto written = platform::write_all(file->get(), *id); !written) return std::unexpected(written.error());
        return id;
    }
    auto file = platform::files::open_read_no_follow(path);
    if (!file) return std::unexpected(file.error());
    return platform::files::read_up_to(file->get(), 33);
}

Result<platform::UniqueFd> take_scan_lock(const std::string& path) {
    const auto give_up = std::chrono::steady_clock::now() + scan_lock_wait;
    while (true) {
        auto lock = lock_exclusive(path);
        if (lock || lock.error().kind != ErrorKind::already_exists) return lock;
        if (std::chrono::steady_clock::now() >= give_up) return failure("remote usage scan is already running");
        std::this_thread::sleep_for(scan_lock_poll);
    }
}

}  // namespace

std::vector<UsageRoot> default_roots(const std::string& home) {
    return {{clean_path(join_path(home, ".claude/projects")), Provider::claude},
            {clean_path(join_path(home, ".config/claude/projects")), Provider::claude},
            {clean_path(join_path(home, ".codex/sessions")), Provider::codex},
            {clean_path(join_path(home, ".codex/archived_sessions")), Provider::codex}};
}

Result<std::vector<UsageRoot>> usage_roots(const std::string& home, const environment::Pairs& login_environment,
                                           const std::vector<proto::TranscriptUsageDirectory>& profiles) {
    auto roots = default_roots(home);
    if (auto claude = first_value(login_environment, "CLAUDE_CONFIG_DIR")) {
        if (auto ok = check_provider_dir(*claude); !ok) return std::unexpected(ok.error());
        add_claude(roots, *claude);
    }
    if (auto codex = first_value(login_environment, "CODEX_HOME")) {
        if (auto ok = check_provider_dir(*codex); !ok) return std::unexpected(ok.error());
        add_codex(roots, *codex);
    }
    for (const auto& profile : profiles) {
        const std::string config = profile.config_home.starts_with("~/")
                                       ? join_path(home, std::string_view(profile.config_home).substr(2))
                                       : profile.config_home;
        if (profile.provider == "codex") {
            add_codex(roots, config);
        } else if (profile.provider == "claude") {
            add_claude(roots, config);
        } else {
            return failure("invalid usage provider");
        }
    }
    std::stable_sort(roots.begin(), roots.end(),
                     [](const UsageRoot& a, const UsageRoot& b) { return pemu::usage::path_less(a.path, b.path); });
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
    for (const auto& root : roots) {
        for (std::string at = root.path; !at.empty() && at != "/"; at = parent_path(at)) {
            if (auto ok = reject_symlink(at); !ok) return std::unexpected(ok.error());
        }
    }
    return roots;
}

Result<proto::TranscriptUsageResult> scan(const std::vector<UsageRoot>& roots, const std::string& usage_folder) {
    if (auto ok = create_private_dir_all(usage_folder); !ok) return std::unexpected(ok.error());
    auto lock = take_scan_lock(join_path(usage_folder, "scan.lock"));
    if (!lock) return std::unexpected(lock.error());
    auto id = source_id(join_path(usage_folder, "source-id"));
    if (!id) return std::unexpected(id.error());
    const std::string cache_path = join_path(usage_folder, "transcripts.json");
    if (auto ok = reject_symlink(cache_path); !ok) return std::unexpected(ok.error());
    if (auto facts = platform::files::facts_no_follow(cache_path);
        facts && (!facts->regular || facts->size > max_cache_file_bytes)) {
        return failure("remote usage cache size limit exceeded");
    }
    auto store = pemu::usage::TranscriptStore::open(roots, cache_path);
    auto outcome = store.refresh();
    if (!outcome) return std::unexpected(outcome.error());
    return pemu::usage::build_result(outcome->details, outcome->collected_at, std::move(*id));
}

Result<proto::TranscriptUsageResult> run(const std::string& program, const proto::TranscriptUsageRequest& request) {
    if (auto ok = request.validate(); !ok) return failure(ok.error());
    auto layout = state_layout();
    if (!layout) return std::unexpected(layout.error());
    const std::string usage_folder = join_path(layout->root, usage_folder_name);
    if (auto ok = create_private_dir_all(usage_folder); !ok) return std::unexpected(ok.error());
    auto shell = environment::login_shell();
    if (!shell) return std::unexpected(shell.error());
    auto own_home = home_dir();
    if (!own_home) return failure("remote usage HOME is unavailable");
    auto login = login_environment(usage_folder, *shell, *own_home, program);
    if (!login) return std::unexpected(login.error());
    std::optional<std::string> home;
    for (const auto& [name, value] : *login) {
        if (name == "HOME") {
            home = value;
            break;
        }
    }
    if (!home) return failure("remote usage HOME is unavailable");
    auto roots = usage_roots(*home, *login, request.profiles);
    if (!roots) return std::unexpected(roots.error());
    return scan(*roots, usage_folder);
}

Result<> write_response(std::string& out, const proto::TranscriptUsageResult& result) {
    const std::string text = record::write_text(result);
    if (text.size() > max_response_bytes) return failure("remote usage response size limit exceeded");
    out += text;
    out += '\n';
    return {};
}

}  // namespace pemu::remote::usage
