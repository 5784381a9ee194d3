#include "pemu/proto/files/paths.hpp"

#include <cstdlib>
#include <string>
#include <vector>

namespace pemu::proto::paths {

namespace fs = std::filesystem;

PemutalPaths single_root(const fs::path& root) {
    return PemutalPaths{root, root, root, root, root};
}

std::optional<fs::path> absolute_env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return fs::path(std::string(value));
}

static fs::path root_for(const fs::path& home) {
    if (auto root = absolute_env_path(root_variable.data())) return *root;
    return home / default_root;
}

PemutalPaths layout(const fs::path& home) { return single_root(root_for(home)); }

fs::path app_support(const fs::path& home) { return layout(home).app_support; }
fs::path state_dir(const fs::path& home) { return layout(home).state_dir; }
fs::path config_dir(const fs::path& home) { return layout(home).config_dir; }
fs::path runtime_dir(const fs::path& home) { return layout(home).runtime_dir; }
fs::path cache_dir(const fs::path& home) { return layout(home).cache_dir; }

fs::path socket(const fs::path& home) { return runtime_dir(home) / socket_name; }
fs::path state_file(const fs::path& home) { return state_dir(home) / state_file_name; }

fs::path prefs_file(const fs::path& home) {
    if (auto root = absolute_env_path(root_variable.data())) return *root / prefs_file_name;
    return home / default_prefs_folder / prefs_file_name;
}

fs::path pemu_include_file(const fs::path& home) { return home / include_file_name; }

namespace {

// The component view of a path used for the bundle lookup. std::filesystem's
// parent_path keeps a root ("/" is its own parent) and treats "/a/b/" as
// having the empty last element; this lookup wants "/" and "" to have no
// parent and trailing separators and "." steps to be ignored.
struct Components {
    bool rooted = false;
    std::vector<std::string> parts;  // a leading "." is kept, later ones dropped

    static Components of(const std::string& text) {
        Components c;
        c.rooted = !text.empty() && text.front() == '/';
        if (!c.rooted && (text == "." || text.starts_with("./"))) c.parts.emplace_back(".");
        std::size_t pos = 0;
        while (pos <= text.size()) {
            std::size_t end = text.find('/', pos);
            if (end == std::string::npos) end = text.size();
            std::string part = text.substr(pos, end - pos);
            if (!part.empty() && part != ".") c.parts.push_back(std::move(part));
            pos = end + 1;
        }
        return c;
    }

    // The path without its last component; nothing for "" and "/".
    std::optional<Components> parent() const {
        if (parts.empty()) return std::nullopt;
        Components p = *this;
        p.parts.pop_back();
        return p;
    }

    // The last component when it is an ordinary name (not "." or "..").
    std::optional<std::string> file_name() const {
        if (parts.empty() || parts.back() == "." || parts.back() == "..") return std::nullopt;
        return parts.back();
    }

    fs::path to_path() const {
        std::string out = rooted ? "/" : "";
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) out += '/';
            out += parts[i];
        }
        return fs::path(out);
    }
};

}  // namespace

fs::path packaged_resources(const fs::path& executable) {
    auto start = Components::of(executable.native()).parent();
    if (!start) return fs::path(".");
    const auto name = start->file_name();
    if (name == "MacOS") {
        if (auto bundle = start->parent()) return bundle->to_path() / "Resources";
    }
    if (name == "bin") {
        if (auto above = start->parent(); above && above->file_name() == "Resources") {
            return above->to_path();
        }
    }
    return start->to_path();
}

}  // namespace pemu::proto::paths
