/*
 * Translates a Windows UNC path into a WSL distribution into the registered host's id and an
 * absolute path inside that distribution. The result has three forms: nullopt when the path is not
 * a WSL one, an error when it is but cannot be routed, and otherwise the route. For example
 * \\wsl$\Ubuntu\home\me gives the host whose distribution is Ubuntu and /home/me.
 */
#include "pemu/engine/wsl/route.hpp"

#include <algorithm>

namespace pemu::engine::wsl {

namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

platform::Result<std::optional<Routed>> route_unc(std::string_view path,
                                                  const std::vector<proto::HostEntry>& hosts) {
    std::string slashed(path);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    // Lowercasing keeps the length, so a prefix measured here also cuts slashed, whose letter case
    // must survive for the path inside the distribution.
    const std::string lower = ascii_lower(slashed);
    std::size_t prefix = 0;
    for (std::string_view p : {std::string_view("//wsl$/"), std::string_view("//wsl.localhost/")}) {
        if (lower.starts_with(p)) prefix = p.size();
    }
    if (prefix == 0) return std::nullopt;

    const std::string_view rest = std::string_view(slashed).substr(prefix);
    const auto slash = rest.find('/');
    const std::string_view distribution = rest.substr(0, slash);
    const std::string_view remainder =
        slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);

    // Distribution names match without regard to ASCII case, and the first matching host wins.
    const auto host = std::find_if(hosts.begin(), hosts.end(), [&](const proto::HostEntry& h) {
        const auto* wsl = std::get_if<proto::WslTransport>(&h.transport.value);
        return wsl != nullptr && ascii_lower(wsl->distribution) == ascii_lower(distribution);
    });
    if (host == hosts.end()) {
        return std::unexpected(platform::Error::make(platform::ErrorKind::not_found,
                                                     "WSL distribution is not registered"));
    }

    std::string inside;
    std::size_t start = 0;
    // Rebuilds the path piece by piece. Empty pieces are dropped, so home//me/ becomes /home/me,
    // and dot components are refused instead of resolved.
    while (start <= remainder.size()) {
        auto end = remainder.find('/', start);
        if (end == std::string_view::npos) end = remainder.size();
        const std::string_view piece = remainder.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        if (piece == "." || piece == ".." || piece.find('\0') != std::string_view::npos) {
            return std::unexpected(platform::Error::invalid_input(
                "WSL path may not contain \".\", \"..\" or NUL components"));
        }
        inside.push_back('/');
        inside.append(piece);
    }
    // The distribution's root, reached when no component followed its name.
    if (inside.empty()) inside.push_back('/');
    return Routed{host->id, std::move(inside)};
}

proto::HostsConfig catalog(const std::string& hosts_json_path) {
    return proto::HostsConfig::load(hosts_json_path);
}

}  // namespace pemu::engine::wsl
