#pragma once
// The MCP server over a byte stream pair, one JSON-RPC message per line:
// what `pemutal-mcp` runs on its standard input and output. The main thread
// reads, checks the handshake and routes; changing tool calls run one at a
// time on a single worker behind a short queue, read-only calls on threads of
// their own; every call gets a fresh bridge bound to its own cancellation,
// and a waiting or spawning call with a progress token is kept alive by a
// heartbeat. Answers go out whole, one line each, in the order calls finish.

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "pemu/json/value.hpp"
#include "pemu/mcp/cancellation.hpp"
#include "pemu/mcp/protocol.hpp"

namespace pemu::mcp::runtime {

// The longest line read, its line feed included; of a longer one only this
// much and one byte more is ever held.
inline constexpr std::size_t frame_limit = 4u * 1024u * 1024u;
// Changing calls that may wait behind the one the worker runs.
inline constexpr std::size_t worker_queue_capacity = 8;
// Read-only calls in flight at once.
inline constexpr std::size_t read_only_limit = 8;

inline constexpr std::string_view busy_text = "MCP is busy; this request was not dispatched";
inline constexpr std::string_view unexpected_failure_text =
    "Tool failed unexpectedly. An action may already have reached the Engine; inspect its "
    "state before repeating it.";

// Any tool backend behind one type, so that a call's backend can be made by
// whoever serves (the program's comes from the environment).
class CallBackend {
  public:
    template <ToolBackend B>
    explicit CallBackend(B backend) : impl_(std::make_unique<Model<B>>(std::move(backend))) {}

    std::expected<json::Value, std::string> tools() { return impl_->tools(); }
    ToolReply call(std::string_view name, const json::Value& arguments) {
        return impl_->call(name, arguments);
    }

  private:
    struct Concept {
        virtual ~Concept() = default;
        virtual std::expected<json::Value, std::string> tools() = 0;
        virtual ToolReply call(std::string_view name, const json::Value& arguments) = 0;
    };
    template <class B>
    struct Model final : Concept {
        explicit Model(B b) : backend(std::move(b)) {}
        std::expected<json::Value, std::string> tools() override { return backend.tools(); }
        ToolReply call(std::string_view name, const json::Value& arguments) override {
            return backend.call(name, arguments);
        }
        B backend;
    };
    std::unique_ptr<Concept> impl_;
};

struct ServeOptions {
    int input_fd = STDIN_FILENO;
    // Duplicated at start; the copy lives as long as anything may write.
    int output_fd = STDOUT_FILENO;
    // The backend of one tool request, bound to its cancellation. Empty:
    // a DirectBackend over the bridge of the environment.
    std::function<CallBackend(const Cancellation&)> backend_for_call;
    std::chrono::milliseconds heartbeat_period{std::chrono::seconds(10)};
    // Starts a thread running the function; nothing when the system refuses
    // one. Empty: std::thread.
    std::function<std::optional<std::thread>(std::function<void()>)> start_thread;
};

// Serves until the input ends or fails; queued changing calls still run to
// the end before it returns.
void serve(ServeOptions options);
// The program's loop on standard input and output.
void serve();

// Whether a parsed line may be routed at all: "2.0", a string method, an id
// that is a string or an integer, params an object; everything else goes to
// the shared handler, which says what is wrong.
bool passes_shape(const json::Value& message);

// The key a request is known by while it runs: its id as compact JSON, so
// 7 and "7" stay apart.
std::string request_key(const json::Value& id);

// The progress notification of a heartbeat after `elapsed_seconds`.
json::Value progress_notification(const json::Value& token, std::string_view tool,
                                  std::uint64_t elapsed_seconds);

// Whether a call is kept alive by a heartbeat: it carries
// params._meta.progressToken and names a waiting or spawning tool.
bool wants_heartbeat(const json::Value& message);

}  // namespace pemu::mcp::runtime
