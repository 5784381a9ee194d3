// An agent's tool call from checks to result, the status and setup answers,
// and the shaping of what goes back over the control connection.

#include <algorithm>
#include <array>

#include "pemu/engine/computer/computer_use.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/utf8.hpp"
#include "shared.hpp"

namespace pemu::engine::computer {

namespace {

// These names are dropped from the tool list and refused in act. The service can still send
// start_session itself, because start_driver_session goes through request and bypasses act.
constexpr std::array<std::string_view, 14> managed_tools = {
    "check_for_update",        "end_session",           "escalate_session",
    "get_session_state",       "install_extension",     "install_ffmpeg",
    "page",                    "replay_trajectory",     "run_script",
    "set_agent_cursor_enabled", "set_agent_cursor_motion", "set_agent_cursor_theme",
    "set_config",              "start_session"};
// A tool listed here skips the focus check, the app lease and the wait for a typing pause. A tool
// missing from the list is treated as an action, which is the stricter path.
constexpr std::array<std::string_view, 21> observation_tools = {
    "check_permissions", "get_accessibility_tree", "get_agent_cursor_state", "get_browser_state",
    "get_config",        "get_cursor_position",    "get_desktop_state",      "get_recording_state",
    "get_screen_size",   "get_session",            "get_window_state",       "health_report",
    "list_apps",         "list_displays",          "list_sessions",          "list_surfaces",
    "list_windows",      "parse_visual_regions",   "verify_state",           "wait",
    "zoom"};
constexpr std::array<std::string_view, 4> permission_words = {"permissions_pending", "permission_denied",
                                                              "missing_accessibility", "missing_screen_recording"};

// This platform has no driver to install, so the Set up button the agent
// would send the person to does not exist; it is told why instead.
constexpr std::string_view unavailable_reason = "computer use needs its driver, which is not available on Linux";
constexpr std::string_view permissions_message =
    "Computer use is installed, but macOS hasn't allowed it to see and control apps yet. Ask the user to open "
    "Pemu Settings \u203a Agents \u203a Computer use and finish setup (two switches in System Settings). Don't "
    "change System Settings yourself.";
// The leading space matters: act puts the tool name or the reason found in the arguments directly
// in front.
constexpr std::string_view foreground_tail =
    " would take the person's focus, keyboard or pointer, and Pemu runs computer use in the background only. "
    "Use the background route: an element_token from get_window_state, or pixel x,y with pid and window_id. If "
    "the background route can't reach the control, stop and tell the person what you need them to do.";
constexpr std::string_view screenshot_note =
    "The screenshot was too large to relay and was dropped; ask again with a smaller max_image_dimension, or use "
    "zoom on a region.";
// The refusal message in act spells out 20 as text, so both must change together.
constexpr std::size_t batch_limit = 20;
// Compared with "greater than" against truncated seconds, so 59.9 seconds still counts as fresh
// and the stamp is renewed from 60 seconds on.
constexpr auto grants_fresh = std::chrono::seconds(59);
constexpr auto nudge_interval = std::chrono::seconds(600);
constexpr std::uint64_t default_image_dimension = 1568;
constexpr std::uint64_t max_image_dimension = 2560;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}

ComputerError error(std::string_view code, std::string message) {
    return ComputerError{std::string(code), std::move(message)};
}

// A start time later than now gives zero rather than a negative age, and fractions are cut off:
// 59.9 seconds gives 59.
std::chrono::seconds whole_seconds_since(Clock::time_point then, Clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::seconds>(std::max(Clock::duration::zero(), now - then));
}

// Answers the built-in "tools" call. Without a name it returns a short line per tool, and with one
// it returns that tool's full argument schema. A name that is not a string counts as no name.
// Fetching the list can start the driver.
std::expected<json::Value, ComputerError> catalog_summary(const ComputerUse& service, const json::Value& args) {
    std::optional<std::string> name;
    if (const json::Value* n = args.find("name"); n != nullptr && n->is_string()) name = n->as_string();
    auto catalog = service.catalog();
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    if (!name) {
        json::Array tools;
        for (const json::Value& entry : *catalog) {
            const json::Value* entry_name = entry.find("name");
            if (entry_name == nullptr) continue;
            const json::Value* description = entry.find("description");
            const std::string summary =
                description != nullptr && description->is_string() ? first_sentence(description->as_string()) : "";
            tools.push_back(json::Value(
                json::Object{{"name", *entry_name}, {"summary", json::Value(summary)}}));
        }
        return json::Value(json::Object{
            {"tools", json::Value(std::move(tools))},
            {"hint", json::Value("Pass {\"tool\":\"tools\",\"args\":{\"name\":\"<tool>\"}} for one tool's full arguments.")}});
    }
    for (const json::Value& entry : *catalog) {
        const json::Value* entry_name = entry.find("name");
        if (entry_name == nullptr || !entry_name->is_string() || entry_name->as_string() != *name) continue;
        const json::Value* description = entry.find("description");
        const json::Value* input = entry.find("inputSchema");
        // The schema is copied because it is edited below, while the catalog entries are only
        // read.
        json::Value schema = input != nullptr ? *input : json::Value(json::Object{});
        if (json::Object* object = schema.if_object()) {
            json::Value* properties = object->find("properties");
            if (properties == nullptr) {
                object->insert_or_assign("properties", json::Value());
            } else if (json::Object* members = properties->if_object()) {
                // The service names the driver-side session itself.
                members->erase("session");
            }
        }
        return json::Value(json::Object{{"name", json::Value(*name)},
                                        {"description", description != nullptr ? *description : json::Value()},
                                        {"args", std::move(schema)}});
    }
    // Managed tools end up here too, since catalog has already left them out.
    return std::unexpected(error("computer_unknown_tool", "no computer tool named " + *name));
}

}  // namespace

bool is_managed_tool(std::string_view name) { return listed(managed_tools, name); }
bool is_observation_tool(std::string_view name) { return listed(observation_tools, name); }

// Ends at the first line break, or at a period followed by white space or the end of the text, and
// leaves that character out. "Reads v1.2 files. Slow." gives "Reads v1.2 files", because the
// period inside 1.2 is followed by a digit. Text without either is returned whole, apart from
// trimming.
std::string first_sentence(std::string_view text) {
    // Decoding to code points first lets the white space test see whole characters and keeps the
    // cut from splitting one.
    const std::u32string chars = platform::utf8::decode_lossy(text);
    std::size_t end = chars.size();
    for (std::size_t i = 0; i < chars.size(); ++i) {
        if (chars[i] == U'\n') {
            end = i;
            break;
        }
        if (chars[i] == U'.' && (i + 1 == chars.size() || platform::utf8::is_white_space(chars[i + 1]))) {
            end = i;
            break;
        }
    }
    const std::string head = platform::utf8::encode_all(std::u32string_view(chars).substr(0, end));
    return std::string(platform::utf8::trim_white_space(head));
}

// For the two screenshot tools the argument is written even if the agent left it out, so the
// driver is given an explicit size. Other tools' arguments stay untouched.
void bound_screenshot(std::string_view tool, json::Object& args) {
    if (tool != "get_window_state" && tool != "get_desktop_state") return;
    std::uint64_t dimension = default_image_dimension;
    if (const json::Value* asked = args.find("max_image_dimension")) {
        const json::Number* number = asked->if_number();
        if (number != nullptr && number->is_u64()) {
            // Zero is taken as a request for the largest size: 0 and 4000 both become 2560, while
            // 800 stays 800. A missing value, or one that is not an unsigned number, keeps the
            // default of 1568.
            dimension = number->u64() == 0 || number->u64() > max_image_dimension ? max_image_dimension : number->u64();
        }
    }
    args.insert_or_assign("max_image_dimension", json::Value(dimension));
}

// Only results flagged as errors are searched, so a successful answer whose text happens to
// contain one of the words is not mistaken for a permission failure.
bool needs_permission(const json::Value& result) {
    const json::Value* is_error = result.find("isError");
    if (is_error == nullptr || !is_error->is_bool() || !is_error->as_bool()) return false;
    std::string code;
    if (const json::Value* content = result.find("structuredContent")) {
        if (const json::Value* c = content->find("code"); c != nullptr && c->is_string()) code = c->as_string();
    }
    std::string texts;
    if (const json::Value* content = result.find("content"); content != nullptr && content->is_array()) {
        for (const json::Value& element : content->as_array()) {
            if (const json::Value* t = element.find("text"); t != nullptr && t->is_string()) texts += t->as_string();
        }
    }
    // The structured code has to equal a word exactly, while the joined text need only contain it.
    return std::ranges::any_of(permission_words, [&](std::string_view word) {
        return code == word || texts.find(word) != std::string::npos;
    });
}

// The limit applies to the wrapped value, because the wrapper's own bytes count too. A result that
// is too big first loses its images; if that is not enough, the caller gets an error asking for a
// narrower query.
std::expected<json::Value, ComputerError> fit_result(json::Value result, std::size_t limit) {
    json::Value wrapped(json::Object{{"mcpToolResult", std::move(result)}});
    if (json::text_size(wrapped) <= limit) return wrapped;
    // The wrapper was built just above with this key, so the first two lookups succeed. Only inner
    // can be null, when the result is not an object.
    json::Object* inner = wrapped.if_object()->find("mcpToolResult")->if_object();
    json::Value* content = inner != nullptr ? inner->find("content") : nullptr;
    if (content != nullptr && content->is_array()) {
        json::Array& elements = content->as_array();
        std::erase_if(elements, [](const json::Value& element) {
            const json::Value* type = element.find("type");
            return type != nullptr && type->is_string() && type->as_string() == "image";
        });
        elements.push_back(
            json::Value(json::Object{{"type", json::Value("text")}, {"text", json::Value(screenshot_note)}}));
    }
    // Measured again because images were removed and the note was added.
    const std::size_t bytes = json::text_size(wrapped);
    if (bytes <= limit) return wrapped;
    return std::unexpected(error("computer_driver", "the result is " + std::to_string(bytes) +
                                                        " bytes, more than Pemu can relay; narrow it (query, "
                                                        "max_elements, include_screenshot:false)"));
}

// Local checks come first, so a refused call does not start the driver. After that come the
// driver, the tool list, the app lease, the driver-side session and the call itself. The lock is
// taken in short stretches and released before catalog, start_driver_session and request, which
// lock it themselves.
std::expected<json::Value, ComputerError> ComputerUse::act(const Caller& caller, std::string_view tool_name,
                                                           json::Value args, const LivePredicate& live) const {
    const std::string tool(tool_name);
    if (!binary()) return std::unexpected(error("computer_unavailable", std::string(unavailable_reason)));
    if (tool == "tools") return catalog_summary(*this, args);

    // The grants cannot be asked for here (no driver daemon): undetermined
    // grants count as granted, and the answer is kept like a granted one.
    {
        const std::lock_guard guard(shared_->inner_lock);
        const Clock::time_point now = shared_->options.now();
        auto& checked = shared_->inner.grants_checked_at;
        if (!checked || whole_seconds_since(*checked, now) > grants_fresh) checked = now;
    }

    if (is_managed_tool(tool)) {
        return std::unexpected(error("computer_unknown_tool", tool + " is managed by Pemu and not available to Agents"));
    }
    // Missing arguments become an empty object, because the session name is inserted into it
    // later.
    if (args.is_null()) args = json::Value(json::Object{});
    if (!args.is_object()) {
        return std::unexpected(error("computer_unknown_tool", "args must be an object of the tool's arguments"));
    }
    const bool observation = is_observation_tool(tool);
    if (!observation) {
        std::optional<std::string> reason;
        // These two tools are refused by name whatever their arguments; for other actions
        // takes_focus looks for a reason in the arguments.
        if (tool == "activate_app" || tool == "bring_to_front") {
            reason = tool;
        } else {
            reason = takes_focus(args);
        }
        if (reason) return std::unexpected(error("computer_foreground_denied", *reason + std::string(foreground_tail)));
    }
    if (tool == "run_steps") {
        const json::Value* steps = args.find("steps");
        // Twenty steps pass and twenty-one are refused. Steps that are missing or not an array are
        // not judged here.
        if (steps != nullptr && steps->is_array() && steps->as_array().size() > batch_limit) {
            return std::unexpected(error("computer_batch_too_long",
                                         "run_steps takes at most 20 steps per call (" +
                                             std::to_string(steps->as_array().size()) +
                                             " given): other agents share this Mac's driver and wait while a "
                                             "batch runs. Split it."));
        }
    }
    {
        // This runs before the list is read because it discards the cached list of a driver that
        // has exited. The check below then uses the tools of the driver that will receive the
        // call.
        const std::lock_guard guard(shared_->inner_lock);
        if (auto running = ensure_running(shared_, shared_->inner); !running) {
            return std::unexpected(error("computer_driver", std::move(running.error())));
        }
    }
    auto catalog = this->catalog();
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    const bool offered = std::ranges::any_of(*catalog, [&](const json::Value& entry) {
        const json::Value* name = entry.find("name");
        return name != nullptr && name->is_string() && name->as_string() == tool;
    });
    if (!offered) {
        return std::unexpected(
            error("computer_unknown_tool", "no computer tool named " + tool + "; call tool \"tools\" for the list"));
    }

    // The same list of process ids is used to take, release and renew the lease, so it is worked
    // out once, before the arguments are changed.
    const std::vector<std::int64_t> pids = mentioned_pids(args);
    std::string label;
    std::optional<std::string> driver_session;
    {
        const std::lock_guard guard(shared_->inner_lock);
        Sessions& sessions = shared_->inner.sessions;
        label = sessions.label_for(caller.session, caller.badge);
        // Observations take no lease, so they are not turned away when another session holds the
        // app.
        if (!observation) {
            if (auto leased = sessions.lease(caller.session, label, pids, shared_->options.now(), live); !leased) {
                return std::unexpected(std::move(leased.error()));
            }
        }
        if (auto known = sessions.driver_sessions.find(caller.session); known != sessions.driver_sessions.end()) {
            driver_session = known->second;
        }
    }
    // Done outside the lock, because opening a session sends a request and waits for its reply.
    if (!driver_session) driver_session = start_driver_session(caller.session, label);

    json::Object& arguments = args.as_object();
    // Overwrites a session the agent may have passed; catalog_summary hides that argument from the
    // schema for the same reason.
    arguments.insert_or_assign("session", json::Value(*driver_session));
    bound_screenshot(tool, arguments);
    if (!observation && moves_pointer(tool, args)) {
        (void)wait_for_typing_pause(shared_->options.keyboard_idle, shared_->options.sleep);
    }

    auto answer = request("tools/call", json::Value(json::Object{{"name", json::Value(tool)}, {"arguments", args}}),
                          shared_->options.limits.tool);
    if (!answer) return std::unexpected(error("computer_driver", std::move(answer.error())));
    // When the driver reports missing permission, the leases on these processes are given back, so
    // other sessions are not held up by a call that failed.
    if (needs_permission(*answer)) {
        const std::lock_guard guard(shared_->inner_lock);
        shared_->inner.sessions.release(caller.session, pids);
        return std::unexpected(error("computer_permissions", std::string(permissions_message)));
    }
    {
        const std::lock_guard guard(shared_->inner_lock);
        Sessions& sessions = shared_->inner.sessions;
        // The time is read again because the call may have taken long, and the renewal should
        // count from its end.
        const Clock::time_point now = shared_->options.now();
        sessions.renew(caller.session, pids, now);
        if (tool == "launch_app") {
            const json::Value* content = answer->find("structuredContent");
            const json::Value* pid = content != nullptr ? content->find("pid") : nullptr;
            const json::Number* number = pid != nullptr ? pid->if_number() : nullptr;
            // Accepts a signed number, or an unsigned one that fits in 64 signed bits. A
            // floating-point or missing process id yields no lease, and the launch result is still
            // returned.
            if (number != nullptr && !number->is_f64() &&
                (number->is_i64() || number->u64() <= static_cast<std::uint64_t>(INT64_MAX))) {
                const std::int64_t launched =
                    number->is_i64() ? number->i64() : static_cast<std::int64_t>(number->u64());
                // A launched app always goes to its launcher.
                (void)sessions.lease(caller.session, label, {launched}, now, [](std::string_view) { return false; });
            }
        }
    }
    // Trimming comes last, so the leases are already up to date even if the result proves too
    // large to relay.
    return fit_result(std::move(*answer));
}

// Returns true at most once per interval for a session, and records the time when it does. A false
// answer leaves the stored time alone, so repeated asking does not push the next nudge back: 599
// seconds after one gives false, 600 gives true.
bool ComputerUse::should_nudge(std::string_view session) const {
    const std::lock_guard guard(shared_->inner_lock);
    const Clock::time_point now = shared_->options.now();
    auto& nudges = shared_->inner.nudges;
    if (auto last = nudges.find(session); last != nudges.end() && whole_seconds_since(last->second, now) < nudge_interval) {
        return false;
    }
    nudges.insert_or_assign(std::string(session), now);
    return true;
}

// A missing driver is reported through install_error, while supported stays true.
proto::ComputerStatus ComputerUse::status(bool) const {
    proto::ComputerStatus status;
    status.supported = true;
    status.outdated = false;
    status.installing = false;
    status.tested_version = std::string(tested_version);
    // Without a driver daemon the grants are unknown, probe or not.
    if (!binary()) status.install_error = std::string(unavailable_reason);
    return status;
}

// A restart merely stops the driver here; the next request starts a new one through
// ensure_running.
proto::ComputerStatus ComputerUse::setup(bool restart) const {
    if (restart) shutdown();
    return status(false);
}

}  // namespace pemu::engine::computer
