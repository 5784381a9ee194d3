#pragma once
// Small helpers shared by the remote host client's tests.

#include <string>
#include <string_view>

namespace pemu::engine::remote::testing {

// One shell word holding `text` exactly.
inline std::string sh_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// The static remote agent this build packages, and the test-only probe.
inline std::string helper_build() { return std::string(PEMU_BINARY_DIR) + "/bin/pemu-remote"; }
inline std::string client_probe() {
    return std::string(PEMU_BINARY_DIR) + "/pemu-engine/remote-client-probe/remote-client-probe";
}

}  // namespace pemu::engine::remote::testing
