/*
 * Collects the facts that describe this build and machine for a telemetry upload: version,
 * channel, build identifier, system and architecture. The version comes from an application bundle
 * around the executable if there is one, and otherwise from a built-in constant. The system
 * version is read from the given release file and is left empty if that cannot be read.
 */
#include "pemu/engine/telemetry/upload_meta.hpp"

#include <filesystem>

#include "pemu/engine/holder/launcher.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/sha256.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/control/method_catalog.hpp"

namespace pemu::engine::telemetry {

namespace {

constexpr std::string_view unbundled_version = "0.11.4";
constexpr std::size_t max_os_version_bytes = 64;

}  // namespace

const std::string& build_id() {
    // Computed once, on first use, and never freed, so the returned reference stays valid even
    // while other statics are destroyed at exit. Any change to the method catalog text changes the
    // identifier.
    static const auto* const id = new std::string(std::string(proto::engine_build_prefix) +
                                                  platform::sha256_hex(proto::method_catalog_text()));
    return *id;
}

AppVersion app_version(const std::string& executable) {
    // Only the nearest "Contents" folder counts.
    for (std::filesystem::path folder = std::filesystem::path(executable).parent_path();
         !folder.empty() && folder != folder.parent_path(); folder = folder.parent_path()) {
        if (folder.filename() != "Contents") continue;
        auto plist = platform::read_file((folder / "Info.plist").string());
        // An unreadable or unsuitable plist ends the search instead of moving on to an outer
        // folder, and the result is then the unbundled version on the "dev" channel.
        if (!plist || plist->find("<dict>") == std::string::npos) break;
        auto version = plist_string(*plist, "CFBundleShortVersionString");
        if (!version) break;
        return {std::string(*version), "stable"};
    }
    return {std::string(unbundled_version), "dev"};
}

std::string os_version_from(std::string_view os_release) {
    constexpr std::string_view key = "VERSION_ID=";
    std::size_t start = 0;
    while (start < os_release.size()) {
        std::size_t end = os_release.find('\n', start);
        if (end == std::string_view::npos) end = os_release.size();
        std::string_view line = os_release.substr(start, end - start);
        start = end + 1;
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        // Strips one matching pair of quotes, so `"24.04"` becomes `24.04`. The length test keeps
        // a lone quote from being taken as both ends of a pair.
        if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front()) {
            line = line.substr(1, line.size() - 2);
        }
        std::string value(line.substr(0, std::min(line.size(), max_os_version_bytes)));
        // The byte limit may cut a character in half; the value is then invalid and dropped whole.
        // The first matching line decides, even when its result is empty.
        return platform::utf8::valid(value) ? value : std::string();
    }
    return {};
}

::pemu::telemetry::upload::Meta upload_meta(const std::string& executable, const std::string& os_release_path) {
    AppVersion app = app_version(executable);
    auto release = platform::read_file(os_release_path);
    return {std::move(app.version),
            build_id(),
            std::move(app.channel),
            "linux",
            release ? os_version_from(*release) : std::string(),
            "x86_64"};
}

}  // namespace pemu::engine::telemetry
