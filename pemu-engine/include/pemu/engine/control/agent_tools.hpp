#pragma once
// The control server's agent tool services: the computer-use service, made
// with the server, and the browser sidecar pool, made on the first browser
// or test call; and the methods that reach them ("computer.act",
// "computer.status", "computer.setup", "browser.act", "test.run"). The
// daemon's shutdown and idle exit stop both, so no sidecar or driver
// outlives the engine.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "pemu/engine/browser/browser_pool.hpp"
#include "pemu/engine/computer/computer_use.hpp"
#include "pemu/engine/control/handler_context.hpp"
#include "pemu/proto/methods/computer.hpp"

namespace pemu::engine::control {

class AgentTools {
public:
    AgentTools(computer::ComputerOptions computer, browser::SidecarSearch search);

    const computer::ComputerUse& computer() const { return computer_; }
    // The one pool, made on first use with the artifacts under `logs`.
    browser::BrowserPool browser(const std::filesystem::path& logs) const;
    // Stops the sidecar and the driver; both start again on the next call.
    void stop() const;

private:
    computer::ComputerUse computer_;
    browser::SidecarSearch search_;
    mutable std::mutex browser_lock_;  // a leaf
    mutable std::optional<browser::BrowserPool> browser_;
};

MethodResult computer_act(const HandlerContext& server, const proto::ComputerActParams& params);
MethodResult computer_status(const HandlerContext& server, const proto::ComputerStatusParams& params);
MethodResult computer_setup(const HandlerContext& server, const proto::ComputerSetupParams& params);
MethodResult browser_act(const HandlerContext& server, const std::optional<json::Value>& params);
MethodResult test_run(const HandlerContext& server, const std::optional<json::Value>& params);

}  // namespace pemu::engine::control
