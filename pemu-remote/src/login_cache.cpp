/*
 * Supplies three variables of the login shell's environment, from a cache file if it still matches
 * and otherwise from a new capture. login_environment stamps the shell startup files first and
 * accepts the cached record only if shell, home, age and every stamp agree. After a miss it
 * captures, keeps the three variables, and stores them along with the stamps taken before the
 * capture. Trouble in reading or writing the cache is not reported to the caller; it only leads to
 * another capture.
 */
#include "pemu/remote/login_cache.hpp"

#include <chrono>

#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/remote/session_state.hpp"
#include "pemu/remote/state.hpp"

namespace pemu::remote {
namespace {

namespace rec = pemu::record;

// The order here and in system_files is part of the cached record, since is_fresh compares stamps
// by position. Adding, removing or moving a path makes existing caches stale.
constexpr std::string_view home_files[] = {
    ".profile", ".bash_profile", ".bash_login", ".bashrc", ".zshenv", ".zprofile", ".zshrc", ".zlogin",
    ".pam_environment", ".config/fish/config.fish", ".config/fish/conf.d", ".config/fish/fish_variables"};
constexpr std::string_view system_files[] = {
    "/etc/profile",      "/etc/profile.d",    "/etc/environment", "/etc/bash.bashrc",      "/etc/bashrc",
    "/etc/zshenv",       "/etc/zprofile",     "/etc/zshrc",       "/etc/zlogin",           "/etc/zsh/zshenv",
    "/etc/zsh/zprofile", "/etc/zsh/zshrc",    "/etc/zsh/zlogin",  "/etc/fish/config.fish", "/etc/fish/conf.d"};

// Paths equal by their components: repeated slashes, a trailing slash and
// "." make no difference.
std::vector<std::string_view> components(std::string_view path) {
    // The views point into path, which must outlive them. "/home//u/./" gives "home" and "u"; ".."
    // is kept as an ordinary component.
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at <= path.size()) {
        const auto end = std::min(path.find('/', at), path.size());
        const auto part = path.substr(at, end - at);
        if (!part.empty() && part != ".") out.push_back(part);
        at = end + 1;
    }
    return out;
}

bool same_path(std::string_view a, std::string_view b) {
    // components drops the leading slash, so it is compared apart; otherwise "/etc" and "etc"
    // would be equal.
    return a.starts_with('/') == b.starts_with('/') && components(a) == components(b);
}

std::uint64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock before 1970 gives 0, as casting a negative count to unsigned would produce a huge
    // time.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

PEMU_RECORD(StartupStamp) {
    static const rec::RecordDesc d = rec::Record<StartupStamp>("StartupStamp")
                                         .field("path", &StartupStamp::path)
                                         .field("stamp", &StartupStamp::stamp, rec::defaulted | rec::null_when_absent);
    return d;
}

PEMU_RECORD(LoginCache) {
    // The quoted names are the stored form of the record, so renaming one cuts the tie to cache
    // files already written.
    static const rec::RecordDesc d = rec::Record<LoginCache>("LoginCache")
                                         .field("version", &LoginCache::version, rec::required)
                                         .field("shell", &LoginCache::shell)
                                         .field("home", &LoginCache::home)
                                         .field("captured_at", &LoginCache::captured_at, rec::required)
                                         .field("startup_files", &LoginCache::startup_files)
                                         .field("environment", &LoginCache::environment);
    return d;
}

// Returns one entry for each listed path, whether the file exists or not. A startup file created
// later turns an empty stamp into a filled one and so makes the cache stale.
std::vector<StartupStamp> startup_stamps(const std::string& home) {
    std::vector<StartupStamp> out;
    const auto stamp = [&](std::string path) {
        StartupStamp entry{std::move(path), std::nullopt};
        // Links are followed so that an edit to the real file behind a linked startup file shows
        // up.
        if (auto facts = platform::files::facts_following(entry.path)) {
            // Device and inode reveal a file replaced by another, while nanoseconds and size help
            // reveal an edit within the same second. The order of the five numbers is stored, so
            // it must not change.
            entry.stamp = std::array<std::int64_t, 5>{
                static_cast<std::int64_t>(facts->device), static_cast<std::int64_t>(facts->inode),
                facts->modified_s, facts->modified_ns, static_cast<std::int64_t>(facts->size)};
        }
        out.push_back(std::move(entry));
    };
    for (auto file : home_files) stamp(join_path(home, file));
    for (auto file : system_files) stamp(std::string(file));
    return out;
}

// Any trouble, from a missing file to a malformed record, gives nullopt, which the caller treats
// as a miss.
std::optional<LoginCache> LoginCache::read(const std::string& path) {
    auto facts = platform::files::facts_no_follow(path);
    if (!facts || !facts->regular || facts->symlink || facts->size > login_cache_limit) return std::nullopt;
    auto file = platform::files::open_read_no_follow(path);
    if (!file) return std::nullopt;
    // Asking for one byte more than the limit exposes a file that grew after the size check above:
    // a result longer than the limit is refused, not cut short.
    auto text = platform::files::read_up_to(file->get(), login_cache_limit + 1);
    if (!text || text->size() > login_cache_limit) return std::nullopt;
    auto record = rec::read_bytes<LoginCache>(*text);
    if (!record) return std::nullopt;
    return std::move(*record);
}

bool LoginCache::is_fresh(const std::string& login_shell, const std::string& current_home, std::uint64_t now,
                          const std::vector<StartupStamp>& stamps) const {
    if (version != 1 || !same_path(shell, login_shell) || !same_path(home, current_home)) return false;
    // A clock set back makes the cache stale: captured_at 1000 with now 900 fails the first test.
    // An age exactly equal to the limit is stale too.
    if (now < captured_at || now - captured_at >= login_cache_fresh_seconds) return false;
    // Equal lengths keep the index loop within both vectors, as the stored list may be shorter or
    // longer than the current one.
    if (startup_files.size() != stamps.size()) return false;
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        if (!same_path(startup_files[i].path, stamps[i].path) || startup_files[i].stamp != stamps[i].stamp) {
            return false;
        }
    }
    return true;
}

// Saving is best effort, so failures return silently. The record goes to a temporary file that is
// then renamed over path, so a reader finds the old record or the new one and not half of either.
void LoginCache::write(const std::string& path) const {
    const std::string folder = parent_path(path);
    if (folder.empty()) return;
    auto random = random_hex(8);
    if (!random) return;
    // The temporary file sits in the target's folder because a rename cannot cross file systems.
    // The random part keeps two writers from using the same name.
    const std::string temporary = join_path(folder, "." + std::string(login_cache_name) + "." + *random + ".tmp");
    const auto abandon = [&] { platform::files::remove_quietly(temporary); };
    auto file = create_new_private_file(temporary);
    // Nothing was created by this call, so there is nothing for abandon to remove.
    if (!file) return;
    for (const auto& entry : startup_files) {
        if (!platform::utf8::valid(entry.path)) return abandon();  // paths contain invalid UTF-8
    }
    if (!platform::utf8::valid(shell) || !platform::utf8::valid(home)) return abandon();
    if (!platform::write_all(file->get(), rec::write_text(*this))) return abandon();
    if (!reject_symlink(path)) return abandon();
    if (!platform::rename_file(temporary, path)) return abandon();
}

Result<environment::Pairs> login_environment(const std::string& usage_folder, const std::string& login_shell,
                                             const std::string& home, const std::string& program) {
    // Time and stamps are taken before the capture. If a startup file changes while the shell
    // runs, the record holds the older stamp, and the next call sees the difference and captures
    // again.
    const std::uint64_t now = unix_now();
    auto stamps = startup_stamps(home);
    const std::string path = join_path(usage_folder, login_cache_name);
    if (auto cached = LoginCache::read(path); cached && cached->is_fresh(login_shell, home, now, stamps)) {
        environment::Pairs pairs;
        for (auto& v : cached->environment) pairs.emplace_back(std::move(v.name), std::move(v.value));
        return pairs;
    }
    auto captured = environment::capture_environment({std::string("~"), 5000}, program, login_shell);
    // A failed capture is the only error this function returns.
    if (!captured) return std::unexpected(captured.error());
    LoginCache record;
    record.shell = login_shell;
    record.home = home;
    record.captured_at = now;
    record.startup_files = std::move(stamps);
    environment::Pairs kept;
    for (auto& v : captured->environment) {
        // Only these three variables are returned and written to disk; the rest of the captured
        // environment is dropped.
        if (v.name == "HOME" || v.name == "CODEX_HOME" || v.name == "CLAUDE_CONFIG_DIR") {
            // This copy must come before the move on the next line, which empties v.
            kept.emplace_back(v.name, v.value);
            record.environment.push_back(std::move(v));
        }
    }
    record.write(path);
    return kept;
}

}  // namespace pemu::remote
