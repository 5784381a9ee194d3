#pragma once
// Small helpers shared by the remote host client's tests.

#include <filesystem>
#include <string>
#include <string_view>

#include "pemu/engine/remote/manager.hpp"
#include "pemu/test/paths.hpp"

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
inline std::string helper_build() { return pemu::test::binary_dir() + "/bin/pemu-remote"; }
// Whether this build's own agent may be uploaded at all: the sanitizer
// build's instrumented static agent is far over the upload limit.
inline bool helper_build_uploadable() {
    return std::filesystem::file_size(helper_build()) <= packaged_helper_limit;
}
inline std::string client_probe() {
    return pemu::test::binary_dir() + "/pemu-engine/remote-client-probe/remote-client-probe";
}

}  // namespace pemu::engine::remote::testing
