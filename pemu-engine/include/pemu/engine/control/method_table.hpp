#pragma once
// The method table: one row per catalog method, in the catalog's order, with
// how it is admitted, where it runs, the record its params read as and its
// handler. Everything else about a method (the gate sets, the background
// set, which methods the connection answers itself) is read off the rows. A
// name is matched exactly (length, then bytes); a method whose handler has
// not been built yet is a row that answers the same `not_found` as a name
// the catalog does not have.
//
// Adding a method: its catalog entry, then one row (`{name, gates,
// bind<&handler>}`) and the handler, which takes a `HandlerContext` and its
// params record and answers its result record or a JSON value.
//
// Admission, in this order, before any handler runs: the note check, the
// account gate (writer or reader, only tried), the session operation guard;
// what was taken is released in reverse order whatever the handler answers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "pemu/engine/control/handler_context.hpp"
#include "pemu/json/value.hpp"
#include "pemu/proto/control/control_error.hpp"
#include "pemu/proto/control/method_catalog.hpp"
#include "pemu/proto/methods/engine_params.hpp"
#include "pemu/record/record.hpp"

namespace pemu::engine::control {

class ControlServer;

// The admission steps and the threading of one method.
struct MethodGates {
    bool note_checked = false;  // refused for a note session
    bool account_writer = false;
    bool account_reader = false;
    bool operation_guarded = false;  // one at a time per "sessionID"
    bool per_connection = false;     // answered by the connection loop itself
    bool background = false;         // runs on a background request thread
    bool background_with_host = false;  // ... when params hold "host" as a string
};

// How a row is admitted and where it runs, as flags for the rows.
namespace gate {
inline constexpr unsigned none = 0;
inline constexpr unsigned note = 1U << 0;          // N: refused for a note session
inline constexpr unsigned writer = 1U << 1;        // W: account gate, writer side
inline constexpr unsigned reader = 1U << 2;        // R: account gate, reader share
inline constexpr unsigned operation = 1U << 3;     // O: one at a time per "sessionID"
inline constexpr unsigned background = 1U << 4;    // on a background request thread
inline constexpr unsigned background_with_host = 1U << 5;  // ... when params hold "host"
}  // namespace gate

// Methods the connection loop answers with its own writer.
enum class ConnectionMethod : std::uint8_t { none, events_subscribe, app_actions_publish, app_reply };

// A handler as the table calls it: the method's name (for the answers of
// rows that are not built yet) and the params as received.
using Handler = MethodResult (*)(const HandlerContext&, std::string_view method,
                                 std::optional<json::Value>&&);

// What `bind` makes of a handler: the params record the row reads and the
// call that reads it, runs the handler and writes its result.
struct Binding {
    const proto::ParamsRecord* params = nullptr;
    Handler handler = nullptr;
    ConnectionMethod connection = ConnectionMethod::none;
};

struct MethodSpec {
    std::string_view name;
    unsigned gates = gate::none;
    Binding binding;

    constexpr const proto::ParamsRecord* params() const { return binding.params; }
    constexpr bool has(unsigned g) const { return (gates & g) == g; }
    constexpr bool per_connection() const { return binding.connection != ConnectionMethod::none; }
};

// The rows, in catalog order.
std::span<const MethodSpec> method_specs() noexcept;
// The row of a name, exactly; none for a name the catalog does not have.
const MethodSpec* find_spec(std::string_view method) noexcept;

// The gates of the catalog entry `index`; all off for method_count.
MethodGates gates_of(std::size_t index) noexcept;
MethodGates gates_of(std::string_view method) noexcept;

// Whether a request runs on a background request thread.
bool runs_in_background(std::string_view method, const json::Value* params) noexcept;

// "method \"<name>\" is not implemented by this engine yet", the name
// escaped as a JSON string.
proto::ControlError unknown_method(std::string_view method);

// A method's handler alone, for callers inside the daemon that already hold
// what the admission steps would take (the account gate, the session's
// reservation); a method without a handler answers `unknown_method`.
std::expected<json::Value, proto::ControlError> call_handler(const HandlerContext& server,
                                                            std::string_view method,
                                                            std::optional<json::Value> params);

// The texts of the admission refusals.
inline constexpr std::string_view account_writer_refusal =
    "An account or session operation is already in progress. Retry when it finishes.";
inline constexpr std::string_view account_reader_refusal =
    "An account switch is in progress. Retry when it finishes.";
inline constexpr std::string_view session_busy_refusal =
    "Another operation is already changing this session. Wait for it to finish.";

// The params as T: absent params read as an empty object; a failure is
// `bad_request` with the reader's text.
template <class T>
std::expected<T, proto::ControlError> decode(const std::optional<json::Value>& params) {
    static const json::Value empty{json::Object{}};
    auto read = record::read_value<T>(params ? *params : empty);
    if (!read)
        return std::unexpected(
            proto::ControlError(proto::ControlCode::bad_request, read.error().display()));
    return std::move(*read);
}

// A refusal: the code and the message the client reads.
inline std::unexpected<proto::ControlError> fail(proto::ControlCode code, std::string message) {
    return std::unexpected(proto::ControlError(code, std::move(message)));
}

// A result record in its wire form.
template <class T>
std::expected<json::Value, proto::ControlError> encode(const T& result) {
    return record::write_value(result);
}

// The server's own methods.
MethodResult hello(const HandlerContext& server, const std::optional<json::Value>& params);
MethodResult hook_report(const HandlerContext& server, const proto::HookReportParams& params);

namespace binding {

template <class T>
struct Answer;
template <class T>
struct Answer<std::expected<T, proto::ControlError>> {
    using Result = T;
};
template <class T>
struct Answer<platform::Expected<T, proto::ControlError>> {
    using Result = T;
};

// The shapes a handler may have: typed params, the params as received (the
// handler reads them itself), or none read.
template <class F>
struct Shape;
template <class R, class P>
struct Shape<R (*)(const HandlerContext&, const P&)> {
    using Params = P;
    static constexpr bool typed = true;
    static constexpr bool reads = true;
};
template <class R>
struct Shape<R (*)(const HandlerContext&, const std::optional<json::Value>&)> {
    using Params = void;
    static constexpr bool typed = false;
    static constexpr bool reads = true;
};
template <class R>
struct Shape<R (*)(const HandlerContext&)> {
    using Params = void;
    static constexpr bool typed = false;
    static constexpr bool reads = false;
};

template <class R>
MethodResult answer(R&& result) {
    if (!result) return std::unexpected(std::move(result.error()));
    using T = typename Answer<std::remove_cvref_t<R>>::Result;
    if constexpr (std::is_same_v<T, json::Value>) {
        return std::move(*result);
    } else {
        return encode(*result);
    }
}

template <auto Fn>
MethodResult call(const HandlerContext& ctx, std::string_view, std::optional<json::Value>&& params) {
    using S = Shape<decltype(Fn)>;
    if constexpr (S::typed) {
        auto decoded = decode<typename S::Params>(params);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        return answer(Fn(ctx, *decoded));
    } else if constexpr (S::reads) {
        return answer(Fn(ctx, params));
    } else {
        return answer(Fn(ctx));
    }
}

MethodResult not_built(const HandlerContext&, std::string_view method, std::optional<json::Value>&&);
MethodResult not_built_needing_params(const HandlerContext&, std::string_view method,
                                      std::optional<json::Value>&& params);

}  // namespace binding

// A handler as a row's binding. A typed handler's params record is its own
// second parameter; a handler that reads its params itself, or none, names
// the record the catalog gives them.
template <auto Fn, class P = typename binding::Shape<decltype(Fn)>::Params>
inline constexpr Binding bind = [] {
    using S = binding::Shape<decltype(Fn)>;
    // A typed handler reads the record its row names, never another.
    static_assert(!S::typed || std::is_same_v<P, typename S::Params>,
                  "a typed handler's params are its row's record");
    return Binding{&proto::params_record<P>, &binding::call<Fn>};
}();

// A method whose handler is not built yet: "not implemented by this engine
// yet", after refusing absent params where the method needs them.
template <class P>
inline constexpr Binding not_built{&proto::params_record<P>, &binding::not_built};
template <class P>
inline constexpr Binding not_built_needing_params{&proto::params_record<P>,
                                                  &binding::not_built_needing_params};
// A method the connection loop answers itself.
template <class P, ConnectionMethod M>
inline constexpr Binding per_connection{&proto::params_record<P>, nullptr, M};

// A reservation of one session id in the server's busy set, released when
// the guard goes away.
class SessionOperation {
public:
    SessionOperation() = default;
    SessionOperation(SessionOperation&& other) noexcept;
    SessionOperation& operator=(SessionOperation&&) = delete;
    ~SessionOperation();

    // For the twelve operation-guarded methods whose params hold
    // "sessionID" as a string: reserves it; for every other request a guard
    // that holds nothing.
    static std::expected<SessionOperation, proto::ControlError> acquire(
        ControlServer& server, const MethodSpec* spec, const std::optional<json::Value>& params);
    static std::expected<SessionOperation, proto::ControlError> reserve(
        const HandlerContext& server, std::optional<std::string> session_id);
    // `reserve` of a copy of the id, for the engine's own multi-step changes.
    static std::expected<SessionOperation, proto::ControlError> for_session(const HandlerContext& server,
                                                                            std::string_view session_id);

    const std::optional<std::string>& session() const { return session_; }

private:
    ControlServer* server_ = nullptr;
    std::optional<std::string> session_;
};

}  // namespace pemu::engine::control
