// The small pieces of the fact readers that programs linked without the
// password database (the static remote agent) use on their own: keeping them
// apart from the lookups means linking them never drags in the system's
// account functions.

#include <algorithm>

#include "pemu/pty/account_lookup.hpp"
#include "pemu/pty/process_facts.hpp"

namespace pemu::pty {

namespace process_facts {

proto::UnavailableReason reason_for(ErrorKind kind) noexcept {
    using proto::UnavailableReason;
    switch (kind) {
        case ErrorKind::not_found:
            return UnavailableReason::not_found;
        case ErrorKind::permission_denied:
            return UnavailableReason::permission_denied;
        case ErrorKind::invalid_input:
        case ErrorKind::invalid_data:
            return UnavailableReason::invalid_data;
        case ErrorKind::timed_out:
            return UnavailableReason::timed_out;
        case ErrorKind::unsupported:
            return UnavailableReason::unsupported;
        default:
            return UnavailableReason::io;
    }
}

}  // namespace process_facts

namespace process_facts::account {

using platform::fail;

Result<std::uint32_t> parse_uid(std::string_view text) {
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return fail(ErrorKind::invalid_input, "account UID must be an unsigned decimal integer");
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 4294967295ULL)
            return fail(ErrorKind::invalid_input, "account UID exceeds native range");
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace process_facts::account

}  // namespace pemu::pty
