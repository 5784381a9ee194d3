// The app actions' descriptions: field order is the text writer's.

#include "pemu/proto/methods/app_actions.hpp"

#include "pemu/proto/methods/json_schema.hpp"
#include "pemu/record/record.hpp"
#include "pemu/record/schema.hpp"

namespace pemu::proto {

namespace rec = pemu::record;

PEMU_ENUM(ActionRisk) {
    static const rec::EnumDesc d = rec::named_type(rec::case_enum("ActionRisk", {"safe", "destructive"}));
    // Both statics are set up once, on the first call, and in this order: `d` has to exist before
    // `enum_texts` is handed it. Keeping the result in a static stops the call from running again
    // each time; the cast to void only silences the unused-variable warning. The case names appear
    // in both lists and must stay the same.
    static const bool texts = rec::enum_texts(
        d, {"How much an action can lose. Gates on the MCP side read it: a\n"
            "destructive action needs an explicit `session_id` that the calling\n"
            "Agent is allowed to manage, or it is reserved for the person.",
            {{"safe", "Changes what the window shows: focus, splits, zoom, sidebar, theme."},
             {"destructive", "Closes, quits, archives or removes something."}}});
    (void)texts;
    return d;
}

// `args` is the member the two methods below work on. It holds the action's schema, whereas the
// `args` key of `AppPerformParams` holds actual arguments.
PEMU_RECORD(AppActionSpec) {
    using S = AppActionSpec;
    static const rec::RecordDesc d =
        rec::Record<S>("AppActionSpec")
            .description("One exported action.")
            .field("name", &S::name)
            .describe("Stable id, the same one Settings › Shortcuts stores (`split-pane-right`).")
            .field("title", &S::title)
            .describe("English title, as the menu and palette show it.")
            .field("description", &S::description, rec::defaulted | rec::when_non_empty)
            .field("category", &S::category, rec::defaulted | rec::when_non_empty)
            .field("args", &S::args)
            .describe("JSON Schema (an object schema) for the action's arguments.")
            .field("risk", &S::risk, rec::defaulted)
            .field("shortcut", &S::shortcut, rec::may_end)
            .describe("The default key binding's label, when it has one.");
    return d;
}

// Reads the action's own schema, so an action opts in by declaring the property. With
// `{"properties": {"session_id": {"type": "string"}}}` the pointer finds an object and the result
// is true. A missing property gives null and so false; the boolean schema `true` is not an object
// and gives false too. `required` is not consulted, so an optional session id counts.
bool AppActionSpec::takes_session() const {
    const json::Value* property = json_schema::resolve_pointer(args, "/properties/session_id");
    return property != nullptr && property->is_object();
}

// The order of the arguments matters: `value` is the data, the member `args` is the schema. The
// checker's result goes back as it is, error text included.
std::expected<void, std::string> AppActionSpec::validate(const json::Value& value) const {
    return json_schema::validate(value, args, "args");
}

PEMU_RECORD(AppActionsListResult) {
    using R = AppActionsListResult;
    static const rec::RecordDesc d =
        rec::Record<R>("AppActionsListResult")
            .description("`app.actions.list`: the connected app's actions.")
            .field("connected", &R::connected)
            .describe("Whether an app has published its actions.")
            .field("build", &R::build, rec::may_end)
            .describe("The app build it named, when it named one.")
            .field("actions", &R::actions, rec::defaulted)
            .describe("The actions in the order the app published them.");
    return d;
}

PEMU_RECORD(AppActionsPublishParams) {
    using P = AppActionsPublishParams;
    static const rec::RecordDesc d = rec::Record<P>("AppActionsPublishParams")
                                         .description("`app.actions.publish`: the app's catalog. Replaces any earlier one and\n"
                                                      "makes this connection the performer.")
                                         .field("build", &P::build, rec::defaulted)
                                         .describe("The app build, shown by `app.actions.list`.")
                                         .field("actions", &P::actions);
    return d;
}

// `AppPerformRequest` repeats these four keys for the app's side of the call, so a field added
// here does not reach the app unless it is added there too.
PEMU_RECORD(AppPerformParams) {
    using P = AppPerformParams;
    static const rec::RecordDesc d =
        rec::Record<P>("AppPerformParams")
            .description("`app.perform`: run `action` in the app with `args`.")
            .field("action", &P::action)
            .field("args", &P::args, rec::defaulted)
            .field("actor", &P::actor, rec::may_end)
            .describe(
                "The Agent session asking ([`actor_field`]). Set\n"
                "by `pemutal-mcp` and the CLI inside an Agent, never by the app.")
            .field("timeoutMs", &P::timeout_ms, rec::may_end);
    return d;
}

// `requestId` ties the answer to the question: the app sends it back in `AppReplyParams`, which
// does not name the action. Without it, replies to two calls in progress could not be told apart.
PEMU_RECORD(AppPerformRequest) {
    using P = AppPerformRequest;
    static const rec::RecordDesc d = rec::Record<P>("AppPerformRequest")
                                         .description("The params of \"app.perform_requested\", sent to the app that\n"
                                                      "published the actions; answer it with `app.reply`.")
                                         .field("requestId", &P::request_id)
                                         .field("action", &P::action)
                                         .field("args", &P::args)
                                         .field("actor", &P::actor)
                                         .field("timeoutMs", &P::timeout_ms)
                                         .describe("How long the caller waits for the answer, in milliseconds.");
    return d;
}

// There is no error key here: a failure the app reports travels in the `error` of
// `AppReplyParams`, and this shape is for the answer that succeeded.
PEMU_RECORD(AppPerformResult) {
    using P = AppPerformResult;
    static const rec::RecordDesc d = rec::Record<P>("AppPerformResult")
                                         .description("`app.perform`: the app's answer.")
                                         .field("action", &P::action)
                                         .field("result", &P::result);
    return d;
}

// The field list marks both `result` and `error` as `may_end` and has nothing that links them. The
// exactly-one rule is stated in the text alone, so code that handles a reply has to look at both.
PEMU_RECORD(AppReplyParams) {
    using P = AppReplyParams;
    static const rec::RecordDesc d =
        rec::Record<P>("AppReplyParams")
            .description(
                "`app.reply`: the app's answer to one [`AppPerformRequest`]. Exactly one\n"
                "of `result` and `error`; an `error` is passed to the caller unchanged.")
            .field("requestId", &P::request_id)
            .field("result", &P::result, rec::may_end)
            .field("error", &P::error, rec::may_end);
    return d;
}

}  // namespace pemu::proto
