/*
 * Keeps several sessions from getting in each other's way on one computer. Sessions gives each
 * session a label of its own and lends out processes by pid: lease claims them, renew pushes the
 * time forward and release gives them up. The free functions hold no state; they walk a tool
 * call's JSON arguments to find the pids it names and whether it would take focus or move the
 * pointer, and wait_for_typing_pause holds back until the keyboard has been quiet. No lock is
 * taken here; the Sessions object sits in Inner, beside the inner_lock of Shared.
 */
#include "pemu/engine/computer/sessions.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "pemu/platform/utf8.hpp"

namespace pemu::engine::computer {

namespace utf8 = platform::utf8;

namespace {

constexpr std::string_view empty_badge_label = "Pemu agent";
constexpr std::array<std::string_view, 4> pointer_tools = {"click", "double_click", "right_click", "drag"};
// Idle time that counts as a pause; a shorter one makes wait_for_typing_pause sleep for the
// difference.
constexpr auto typing_threshold = std::chrono::duration<double>(0.4);
constexpr auto typing_wait_cap = std::chrono::duration<double>(10.0);

bool is_pointer_tool(std::string_view name) {
    return std::ranges::find(pointer_tools, name) != pointer_tools.end();
}

bool string_equals(const json::Value* v, std::string_view text) {
    return v != nullptr && v->is_string() && v->as_string() == text;
}

// Walks depth first and keeps pids in the order first met, without duplicates. A "pid" member that
// is no usable integer is searched like other members, so {"pid":[{"pid":7}]} yields 7 while
// {"pid":[7]} yields nothing.
void collect_pids(const json::Value& v, std::vector<std::int64_t>& out) {
    if (const json::Array* array = v.if_array()) {
        for (const json::Value& element : *array) collect_pids(element, out);
        return;
    }
    const json::Object* object = v.if_object();
    if (object == nullptr) return;
    for (const auto& [key, member] : *object) {
        const json::Number* number = key == "pid" ? member.if_number() : nullptr;
        // The bound on unsigned values keeps the cast below from turning a huge number into a
        // negative pid.
        if (number != nullptr && number->is_integer() && !number->is_f64() &&
            (number->is_i64() || number->u64() <= static_cast<std::uint64_t>(INT64_MAX))) {
            const std::int64_t pid = number->is_i64() ? number->i64() : static_cast<std::int64_t>(number->u64());
            if (std::ranges::find(out, pid) == out.end()) out.push_back(pid);
            continue;
        }
        collect_pids(member, out);
    }
}

// Matches at whatever depth: x and y in the same object, a "tool" naming a pointer tool, or a
// pointer tool's name used as a key, as in {"steps":[{"click":{}}]}.
bool walk_moves_pointer(const json::Value& v) {
    if (const json::Array* array = v.if_array()) {
        return std::ranges::any_of(*array, walk_moves_pointer);
    }
    const json::Object* object = v.if_object();
    if (object == nullptr) return false;
    if (object->contains("x") && object->contains("y")) return true;
    if (const json::Value* tool = object->find("tool"); tool != nullptr && tool->is_string() &&
                                                         is_pointer_tool(tool->as_string())) {
        return true;
    }
    for (std::string_view name : pointer_tools) {
        if (object->contains(name)) return true;
    }
    return std::ranges::any_of(*object, [](const auto& member) { return walk_moves_pointer(member.second); });
}

}  // namespace

// Counts decoded characters, not bytes, so a multi-byte character is never split. The ellipsis
// takes one of the places: "abcdef" with max 4 becomes "abc…", and "ab cdef" becomes "ab…" because
// the space before the cut is trimmed.
std::string truncate_label(std::string_view text, std::size_t max) {
    const std::u32string chars = utf8::decode_lossy(text);
    if (chars.size() <= max) return std::string(text);
    // Zero is handled apart because max - 1 would wrap around to a huge length.
    std::string kept = max == 0 ? std::string() : utf8::encode_all(std::u32string_view(chars).substr(0, max - 1));
    std::string out(utf8::trim_end_white_space(kept));
    out.append("\u2026");
    return out;
}

// A session keeps its first label for as long as the entry stays; a different badge on a later
// call changes nothing.
std::string Sessions::label_for(const std::string& session, std::string_view badge) {
    if (auto known = labels.find(session); known != labels.end()) return known->second;
    std::string base = truncate_label(utf8::trim_white_space(badge), label_characters);
    if (base.empty()) base = empty_badge_label;
    auto taken = [&](const std::string& candidate) {
        return std::ranges::any_of(labels, [&](const auto& entry) { return entry.second == candidate; });
    };
    std::string candidate = base;
    // With "Pemu" and "Pemu 2" taken, the third session gets "Pemu 3".
    for (int n = 2; taken(candidate); ++n) {
        std::string suffix(1, ' ');
        suffix.append(std::to_string(n));
        // Cuts the base rather than the previous candidate, so suffixes don't pile up. The suffix
        // is ASCII, so its byte count equals its character count.
        candidate = truncate_label(base, label_characters - suffix.size());
        candidate.append(suffix);
    }
    labels.emplace(session, candidate);
    return candidate;
}

// Checks every pid before writing one, so a refusal leaves the leases as they were.
std::expected<void, ComputerError> Sessions::lease(const std::string& session, const std::string& label,
                                                   const std::vector<std::int64_t>& pids, Clock::time_point now,
                                                   const LivePredicate& live) {
    if (!leases.empty()) {
        for (std::int64_t pid : pids) {
            auto held = leases.find(pid);
            if (held == leases.end() || held->second.session == session) continue;
            // A clock that went backwards counts as no time passed.
            const auto passed = std::max(Clock::duration::zero(), now - held->second.at);
            const auto whole = std::chrono::duration_cast<std::chrono::seconds>(passed);
            // A lease stops blocking once its time is up or its session is no longer live.
            if (whole >= lease_life || !live(held->second.session)) continue;
            // The cast drops fractions, so the last half second would read as 0; at least 1 is
            // reported.
            const auto left = std::max<std::int64_t>(
                1, std::chrono::duration_cast<std::chrono::seconds>(lease_life - passed).count());
            return std::unexpected(ComputerError{
                "computer_app_busy",
                "pid " + std::to_string(pid) + " is being driven by \"" + held->second.label + "\" (free in at most " +
                    std::to_string(left) +
                    "s if it stops). Launch your own copy instead: launch_app with "
                    "creates_new_application_instance:true returns a fresh pid and window."});
        }
    }
    // Also refreshes the time and label of pids this session already held.
    for (std::int64_t pid : pids) leases.insert_or_assign(pid, Lease{session, label, now});
    return {};
}

// Creates no lease and leaves those of other sessions alone, so a session whose pid was taken over
// can't win it back here.
void Sessions::renew(std::string_view session, const std::vector<std::int64_t>& pids, Clock::time_point now) {
    for (std::int64_t pid : pids) {
        auto held = leases.find(pid);
        if (held != leases.end() && held->second.session == session) held->second.at = now;
    }
}

void Sessions::release(std::string_view session, const std::vector<std::int64_t>& pids) {
    for (std::int64_t pid : pids) {
        auto held = leases.find(pid);
        if (held != leases.end() && held->second.session == session) leases.erase(held);
    }
}

std::vector<std::int64_t> mentioned_pids(const json::Value& args) {
    std::vector<std::int64_t> out;
    collect_pids(args, out);
    return out;
}

// Returns the reason for the first match, looking at an object's own members before nested ones.
// {"steps":[{"tool":"activate_app"}]} gives "activate_app".
std::optional<std::string> takes_focus(const json::Value& args) {
    if (const json::Array* array = args.if_array()) {
        for (const json::Value& element : *array) {
            if (auto reason = takes_focus(element)) return reason;
        }
        return std::nullopt;
    }
    const json::Object* object = args.if_object();
    if (object == nullptr) return std::nullopt;
    if (string_equals(object->find("delivery_mode"), "foreground")) return std::string("delivery_mode \"foreground\"");
    if (string_equals(object->find("scope"), "desktop")) return std::string("desktop scope");
    if (string_equals(object->find("kind"), "desktop")) return std::string("desktop scope");
    for (std::string_view step : {"activate_app", "bring_to_front"}) {
        if (string_equals(object->find("tool"), step)) return std::string(step);
    }
    // The key alone is enough here, whatever its value.
    if (object->contains("bring_to_front")) return std::string("bring_to_front");
    if (object->contains("activate_app")) return std::string("activate_app");
    for (const auto& [key, member] : *object) {
        if (auto reason = takes_focus(member)) return reason;
    }
    return std::nullopt;
}

bool moves_pointer(std::string_view tool, const json::Value& args) {
    return is_pointer_tool(tool) || walk_moves_pointer(args);
}

// Returns the sum of the sleeps it asked for, not measured time.
std::chrono::duration<double> wait_for_typing_pause(const KeyboardIdle& idle, const Sleeper& sleep) {
    std::chrono::duration<double> waited{0};
    for (;;) {
        const std::optional<double> seconds = idle();
        // Without a usable idle reading there is nothing to wait for, so the caller goes ahead.
        if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return waited;
        const std::chrono::duration<double> since(*seconds);
        if (since >= typing_threshold) return waited;
        // An idle time of 0.1 s gives a sleep of 0.3 s. If a key is pressed meanwhile, the next
        // reading is short again and another slice follows, until the cap is used up.
        const auto slice = std::min(typing_threshold - since, typing_wait_cap - waited);
        sleep(slice);
        waited += slice;
        if (waited >= typing_wait_cap) return waited;
    }
}

}  // namespace pemu::engine::computer
