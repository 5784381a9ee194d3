// Conversation plans: which arguments start, resume or fork an agent's own
// conversation, placed after the launch arguments they override.

#include <algorithm>

#include "pemu/engine/agent/descriptor.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::engine::agent {

namespace {

using StripList = std::vector<std::pair<std::string, StripValue>>;

// Looks for the exact token. conversation_plan calls it before adding a rule of its own, so a rule
// the descriptor already gives for that token stands.
bool listed(const StripList& list, const std::string& token) {
    return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.first == token; });
}

// Drops each listed token and, by its rule, the argument after it. Whole arguments are compared,
// so with "--resume" listed, "--resume=abc" is kept. Under nonoption, "--resume abc -v" leaves
// "-v", and "--resume -v" leaves "-v" too, because an option is not taken for the token's value.
std::vector<std::string> strip(const std::vector<std::string>& args, const StripList& list) {
    std::vector<std::string> kept;
    kept.reserve(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto entry = std::find_if(list.begin(), list.end(),
                                        [&](const auto& e) { return e.first == args[i]; });
        if (entry == list.end()) {
            kept.push_back(args[i]);
            continue;
        }
        // A listed token in last place has no value to take: it is dropped alone, and reading the
        // next element would run past the end.
        if (i + 1 >= args.size()) continue;
        const std::string& next = args[i + 1];
        switch (entry->second) {
            case StripValue::none:
                break;
            case StripValue::any:
                ++i;
                break;
            case StripValue::nonoption:
                // An empty argument counts as a value and goes with the token. The empty test has
                // to come first, since front() on an empty string is undefined.
                if (next.empty() || next.front() != '-') ++i;
                break;
        }
    }
    return kept;
}

// Puts the added arguments behind the kept ones. An absent list means the request can't be met and
// gives no plan, while an empty list gives a plan of the kept arguments alone.
std::optional<ConversationPlan> with(std::vector<std::string> kept,
                                     std::optional<std::vector<std::string>> added,
                                     std::optional<std::string> id) {
    if (!added) return std::nullopt;
    kept.insert(kept.end(), std::make_move_iterator(added->begin()),
                std::make_move_iterator(added->end()));
    return ConversationPlan{std::move(kept), std::move(id)};
}

// Exact arguments when the id is known and there are some, else the latest.
std::optional<std::vector<std::string>> command_args(
    const std::optional<ConversationCommandSpec>& spec, const ConversationLaunch& request) {
    if (!spec) return std::nullopt;
    const std::vector<std::string>* tmpl = nullptr;
    // A known id is not enough: with no exact arguments the latest ones are used, and a resume
    // plan still carries the requested id.
    if (request.conversation_id && !spec->exact_args.empty()) {
        tmpl = &spec->exact_args;
    } else if (!spec->latest_args.empty()) {
        tmpl = &spec->latest_args;
    } else {
        return std::nullopt;
    }
    // No new id is passed here, so a resume or fork template that contains "{newId}" renders to
    // nothing and there is no plan.
    return render_tokens(*tmpl, request.conversation_id, std::nullopt, request.session_dir);
}

}  // namespace

// Replaces an element only when the whole of it is a placeholder: {"--resume", "{id}"} with id
// "abc" gives {"--resume", "abc"}, but "--resume={id}" passes through unchanged. One placeholder
// without a value fails the whole render, so no half-filled command comes out.
std::optional<std::vector<std::string>> render_tokens(
    const std::vector<std::string>& tmpl, const std::optional<std::string>& id,
    const std::optional<std::string>& new_id, const std::optional<std::string>& session_dir) {
    std::vector<std::string> out;
    out.reserve(tmpl.size());
    for (const auto& element : tmpl) {
        // Pointing at the optional keeps two cases apart: a null pointer is ordinary text, while a
        // pointer to an empty optional is a placeholder whose value is missing.
        const std::optional<std::string>* value = nullptr;
        if (element == "{id}") {
            value = &id;
        } else if (element == "{newId}") {
            value = &new_id;
        } else if (element == "{sessionDir}") {
            value = &session_dir;
        }
        if (value == nullptr) {
            out.push_back(element);
        } else if (!*value) {
            return std::nullopt;
        } else {
            // Comparing addresses tells which placeholder matched; only the session directory goes
            // through the UTF-8 conversion, the ids are copied as they are.
            out.push_back(value == &session_dir ? platform::utf8::lossy(**value) : **value);
        }
    }
    return out;
}

std::vector<std::pair<std::string, StripValue>> AgentDescriptor::strip_conversation_args() const {
    StripList list;
    if (conversation) {
        for (const auto& s : conversation->strip_args) list.emplace_back(s.token, s.value);
    }
    return list;
}

// Either a session id flag or a whole "{newId}" element in the fresh arguments is enough. The
// element is compared in full because render_tokens replaces no other form.
bool AgentDescriptor::mints_conversation_id() const {
    if (session_id_flag) return true;
    if (!conversation) return false;
    const auto& fresh = conversation->fresh_args;
    return std::find(fresh.begin(), fresh.end(), "{newId}") != fresh.end();
}

// Serves descriptors without a conversation block. In the "flag" style the token goes out alone
// when the id is unknown; any style but the two named here gives no arguments.
std::optional<std::vector<std::string>> AgentDescriptor::legacy_resume_args(
    const std::optional<std::string>& conversation_id) const {
    if (!resume || !resume->token) return std::nullopt;
    if (resume->style == "flag") {
        std::vector<std::string> out{*resume->token};
        if (conversation_id) out.push_back(*conversation_id);
        return out;
    }
    if (resume->style == "sessionIDFlag") {
        // This style resumes by passing the id through the session id flag. The token had to be
        // present to get this far but is not part of the arguments.
        if (!conversation_id || !session_id_flag) return std::nullopt;
        return std::vector<std::string>{*session_id_flag, *conversation_id};
    }
    return std::nullopt;
}

// Strips old conversation arguments first and then appends the new ones, so the two can't
// contradict each other. With resume token "--resume" in the "flag" style and id "new",
// {"--model", "x", "--resume", "old"} becomes {"--model", "x", "--resume", "new"}.
std::optional<ConversationPlan> AgentDescriptor::conversation_plan(
    const std::vector<std::string>& launch_args, const ConversationLaunch& request) const {
    StripList list = strip_conversation_args();
    // The session id flag is given with an id after it, so the next argument goes too, whatever it
    // looks like.
    if (session_id_flag && !listed(list, *session_id_flag)) {
        list.emplace_back(*session_id_flag, StripValue::any);
    }
    // The token may stand without an id, so only a following non-option is taken: "--resume
    // --verbose" loses just "--resume".
    if (!conversation && resume && resume->token && !listed(list, *resume->token)) {
        list.emplace_back(*resume->token, StripValue::nonoption);
    }
    std::vector<std::string> kept = strip(launch_args, list);

    if (conversation) {
        switch (request.kind) {
            case ConversationKind::fresh:
                // For a fresh start the requested id fills both "{id}" and "{newId}".
                return with(std::move(kept),
                            render_tokens(conversation->fresh_args, request.conversation_id,
                                          request.conversation_id, request.session_dir),
                            request.conversation_id);
            case ConversationKind::resume:
                return with(std::move(kept), command_args(conversation->resume, request),
                            request.conversation_id);
            case ConversationKind::fork:
                // The requested id picks the conversation to fork from. It is not the id of the
                // fork, so the plan carries none.
                return with(std::move(kept), command_args(conversation->fork, request),
                            std::nullopt);
        }
        return std::nullopt;
    }
    switch (request.kind) {
        case ConversationKind::fresh: {
            std::vector<std::string> added;
            // Without a flag or an id the list stays empty but present, so the plan is the
            // stripped launch arguments.
            if (session_id_flag && request.conversation_id) {
                added = {*session_id_flag, *request.conversation_id};
            }
            return with(std::move(kept), std::move(added), request.conversation_id);
        }
        case ConversationKind::resume:
            return with(std::move(kept), legacy_resume_args(request.conversation_id),
                        request.conversation_id);
        case ConversationKind::fork:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace pemu::engine::agent
