#pragma once

// A fixed-script runner that answers with one fixed output and remembers
// what it was asked, for the checks the remote git paths make on a reply.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "pemu/engine/remote/fixed_script.hpp"
#include "pemu/proto/hosts/hosts.hpp"

namespace pemu::engine::git::testing {

class CannedRunner final : public remote::FixedScriptRunner {
  public:
    explicit CannedRunner(remote::CommandOutput output) : output_(std::move(output)) {}
    platform::Result<remote::CommandOutput> run_fixed_script(const proto::HostEntry&,
                                                             std::string_view script,
                                                             std::string_view input,
                                                             std::chrono::seconds time_limit,
                                                             std::size_t cap) override {
        script_ = std::string(script);
        input_ = std::string(input);
        time_limit_ = time_limit;
        cap_ = cap;
        return output_;
    }
    remote::CommandOutput output_;
    std::string script_, input_;
    std::chrono::seconds time_limit_{};
    std::size_t cap_ = 0;
};

}  // namespace pemu::engine::git::testing
