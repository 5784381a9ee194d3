#pragma once
// Small helpers shared by the remote host client's tests.

#include <filesystem>
#include <optional>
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
// Why this build's own agent cannot be uploaded, when it is over the limit
// the daemon enforces; none when it fits.
inline std::optional<std::string> helper_build_oversize() {
    const auto size = std::filesystem::file_size(helper_build());
    if (size <= packaged_helper_limit) return std::nullopt;
    return "this build's pemu-remote (" + helper_build() + ") is " + std::to_string(size) +
           " bytes, over the upload limit of " + std::to_string(packaged_helper_limit) + " bytes (64 MiB)";
}
inline std::string client_probe() {
    return pemu::test::binary_dir() + "/pemu-engine/remote-client-probe/remote-client-probe";
}

}  // namespace pemu::engine::remote::testing

// Stops a test that uploads this build's agent when the agent is over the
// limit. A static build's agent must fit, so there it is a failure; only the
// sanitizer build's agent (instrumented, linked dynamically) may not fit, and
// there the test is skipped.
#ifdef PEMU_REMOTE_STATIC_BUILD
#define PEMU_REQUIRE_UPLOADABLE_HELPER()                                                 \
    if (const auto oversize = ::pemu::engine::remote::testing::helper_build_oversize()) \
    FAIL() << *oversize
#else
#define PEMU_REQUIRE_UPLOADABLE_HELPER()                                                 \
    if (const auto oversize = ::pemu::engine::remote::testing::helper_build_oversize()) \
    GTEST_SKIP() << *oversize << ", as the sanitizer build's instrumented agent may be"
#endif
