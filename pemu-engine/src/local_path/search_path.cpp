#include "pemu/engine/local_path/search_path.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>

#include "pemu/platform/utf8.hpp"

namespace pemu::engine::local_path {

namespace {

constexpr std::array<std::string_view, 5> home_tools{".local/bin", ".bun/bin", ".cargo/bin",
                                                     ".local/share/mise/shims", ".volta/bin"};
constexpr std::array<std::string_view, 6> system_folders{
    "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"};

std::string join(std::string_view folder, std::string_view leaf) {
    std::string out(folder);
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(leaf);
    return out;
}

bool absolute(const std::optional<std::string>& value) { return value && value->starts_with('/'); }

class Builder {
  public:
    void add(std::string candidate) {
        if (!platform::utf8::valid(candidate)) return;
        if (candidate.find(':') != std::string::npos) return;
        if (candidate.find('\0') != std::string::npos) return;
        if (!seen_.insert(candidate).second) return;
        if (!out_.empty()) out_.push_back(':');
        out_ += candidate;
    }
    void add_entries(std::string_view path) {
        std::size_t start = 0;
        while (start <= path.size()) {
            auto end = path.find(':', start);
            if (end == std::string_view::npos) end = path.size();
            if (end > start) add(std::string(path.substr(start, end - start)));
            start = end + 1;
        }
    }
    std::string take() { return std::move(out_); }

  private:
    std::unordered_set<std::string> seen_;
    std::string out_;
};

}  // namespace

std::string search_path(const std::optional<std::string>& login_path,
                        const platform::EnvPairs& env) {
    std::optional<std::string> path, home, pnpm_home, xdg_data_home;
    for (const auto& [name, value] : env) {
        if (name == "PATH")
            path = value;
        else if (name == "HOME")
            home = value;
        else if (name == "PNPM_HOME")
            pnpm_home = value;
        else if (name == "XDG_DATA_HOME")
            xdg_data_home = value;
    }
    Builder b;
    if (login_path) b.add_entries(*login_path);
    if (path) b.add_entries(*path);
    if (absolute(pnpm_home)) {
        b.add(join(*pnpm_home, "bin"));
        b.add(*pnpm_home);
    }
    if (absolute(xdg_data_home)) {
        b.add(join(join(*xdg_data_home, "pnpm"), "bin"));
        b.add(join(*xdg_data_home, "pnpm"));
    }
    if (absolute(home)) {
        for (std::string_view pnpm : {"Library/pnpm", ".local/share/pnpm"}) {
            b.add(join(join(*home, pnpm), "bin"));
            b.add(join(*home, pnpm));
        }
        for (const auto leaf : home_tools) b.add(join(*home, leaf));
    }
    for (const auto folder : system_folders) b.add(std::string(folder));
    return b.take();
}

std::string search_path(const std::optional<std::string>& login_path) {
    return search_path(login_path, platform::launch::local_environment());
}

}  // namespace pemu::engine::local_path
