#pragma once

// Windows WSL share paths (\\wsl$\<distribution>\..., \\wsl.localhost\...)
// point into a WSL distribution; a path given that way is served by the host
// entry of that distribution.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pemu/platform/error.hpp"
#include "pemu/proto/hosts/hosts.hpp"

namespace pemu::engine::wsl {

struct Routed {
    std::string host_id;
    std::string path;  // inside the distribution, beginning with "/"
    friend bool operator==(const Routed&, const Routed&) = default;
};

// None for any path that is not a WSL share path.
platform::Result<std::optional<Routed>> route_unc(std::string_view path,
                                                  const std::vector<proto::HostEntry>& hosts);

// "hosts.json" as the host listing shows it; never fails.
proto::HostsConfig catalog(const std::string& hosts_json_path);

}  // namespace pemu::engine::wsl
