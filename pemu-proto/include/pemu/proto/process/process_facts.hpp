#pragma once
// What is known of one process. Every fact but the identity may be missing,
// with the reason why, and a missing fact never hides the others.
//
// The account of a process's user is looked up by a short-lived worker whose
// one-object reply (at most 8192 bytes) is produced by encode_account_reply
// and checked by decode_account_reply.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "pemu/proto/process/process_identity.hpp"
#include "pemu/proto/core/wire.hpp"
#include "pemu/record/describe.hpp"

namespace pemu::proto {

namespace facts_text {
inline constexpr std::string_view bad_path = "invalid native process path";
inline constexpr std::string_view bad_group = "invalid native process group";
inline constexpr std::string_view bad_account = "invalid process account";
inline constexpr std::string_view account_uid_mismatch =
    "process account does not match effective UID";
inline constexpr std::string_view bad_account_fields = "invalid account fields";
inline constexpr std::string_view reply_too_long = "account reply exceeds bound";
inline constexpr std::string_view bad_reply = "invalid account reply";
inline constexpr std::string_view reply_mismatch = "unsupported or mismatched account reply";
}  // namespace facts_text

// Why a fact could not be read. Travels as a snake_case string; a spelling
// this build does not know reads as `unknown`.
enum class UnavailableReason : std::uint8_t {
    unsupported,
    permission_denied,
    not_found,
    invalid_data,
    timed_out,
    busy,
    io,
    unknown,
};

inline constexpr std::array<std::pair<UnavailableReason, std::string_view>, 8>
    kUnavailableReasonNames = {{
        {UnavailableReason::unsupported, "unsupported"},
        {UnavailableReason::permission_denied, "permission_denied"},
        {UnavailableReason::not_found, "not_found"},
        {UnavailableReason::invalid_data, "invalid_data"},
        {UnavailableReason::timed_out, "timed_out"},
        {UnavailableReason::busy, "busy"},
        {UnavailableReason::io, "io"},
        {UnavailableReason::unknown, "unknown"},
    }};

std::string_view name_of(UnavailableReason reason);
// Never fails: an unrecognised name is `unknown`.
UnavailableReason unavailable_reason_named(std::string_view name);

// The two cases of a fact.
template <class T>
struct ProcessAvailable {
    T value;
    friend bool operator==(const ProcessAvailable&, const ProcessAvailable&) = default;
};

struct ProcessUnavailable {
    UnavailableReason reason = UnavailableReason::unknown;
    friend bool operator==(const ProcessUnavailable&, const ProcessUnavailable&) = default;
};

// A fact, or why it is missing. Tagged by "status" on the wire.
template <class T>
struct ProcessValue {
    using Available = ProcessAvailable<T>;
    using Unavailable = ProcessUnavailable;

    std::variant<Available, Unavailable> state{Unavailable{}};

    static ProcessValue available(T value) { return ProcessValue{Available{std::move(value)}}; }
    static ProcessValue unavailable(UnavailableReason reason) {
        return ProcessValue{Unavailable{reason}};
    }

    bool is_available() const { return std::holds_alternative<Available>(state); }
    // The fact when available, else null.
    const T* value() const {
        const auto* a = std::get_if<Available>(&state);
        return a ? &a->value : nullptr;
    }
    T* value() {
        auto* a = std::get_if<Available>(&state);
        return a ? &a->value : nullptr;
    }
    // The reason when unavailable, else null.
    const UnavailableReason* reason() const {
        const auto* u = std::get_if<Unavailable>(&state);
        return u ? &u->reason : nullptr;
    }

    friend bool operator==(const ProcessValue&, const ProcessValue&) = default;
};

struct ProcessUserIds {
    std::uint32_t real = 0;
    std::uint32_t effective = 0;
    friend bool operator==(const ProcessUserIds&, const ProcessUserIds&) = default;
};

struct ProcessAccount {
    std::uint32_t uid = 0;
    std::string name;            // 1..1024 bytes, no NUL, once checked
    std::string home_directory;  // absolute, 1..4096 bytes, no NUL, once checked
    friend bool operator==(const ProcessAccount&, const ProcessAccount&) = default;
};

struct ProcessFacts {
    ProcessIdentity identity;
    ProcessValue<std::string> executable;
    ProcessValue<std::string> working_directory;
    ProcessValue<ProcessUserIds> user_ids;
    ProcessValue<ProcessAccount> account;
    ProcessValue<std::uint32_t> process_group;
    // Available without a value when the terminal reports no foreground group.
    ProcessValue<std::optional<std::uint32_t>> foreground_process_group;

    // Checks the facts are sound before anyone acts on them; the first
    // failing check's text (facts_text) is returned. The readers never call
    // it; whoever reads facts from outside does.
    std::expected<void, std::string_view> validate() const;

    friend bool operator==(const ProcessFacts&, const ProcessFacts&) = default;
};

// The account-facts worker's reply.
struct AccountReply {
    std::uint8_t version = 1;
    ProcessValue<ProcessAccount> result;
    friend bool operator==(const AccountReply&, const AccountReply&) = default;
};

// The reply to session.process_info.
struct SessionProcessInfo {
    SessionId session_id;
    std::optional<std::string> host;  // the remote host; written as null when local
    DateMillis observed_at;           // right after the facts were read
    ProcessFacts process;
    friend bool operator==(const SessionProcessInfo&, const SessionProcessInfo&) = default;
};

// JSON forms. A fact is an object tagged by "status" whose other keys are
// skipped; user ids, accounts and the reply refuse keys they do not know.
// ProcessValue has a JSON form for the five fact types ProcessFacts uses:
// std::string, std::uint32_t, std::optional<std::uint32_t>, ProcessUserIds
// and ProcessAccount.
PEMU_ENUM(UnavailableReason);
template <class T>
PEMU_RECORD(ProcessAvailable<T>);
PEMU_RECORD(ProcessUnavailable);
template <class T>
PEMU_CODEC(ProcessValue<T>);
PEMU_RECORD(ProcessUserIds);
PEMU_RECORD(ProcessAccount);
PEMU_RECORD(ProcessFacts);
PEMU_RECORD(AccountReply);
PEMU_RECORD(SessionProcessInfo);

inline constexpr std::size_t kAccountReplyBound = 8192;

// An unavailable account passes; an available one needs a name of 1..1024
// bytes and an absolute home folder of at most 4096 bytes, neither holding a
// NUL byte. Fails with facts_text::bad_account_fields.
std::expected<void, std::string_view> validate_account(const ProcessValue<ProcessAccount>& account);

// The worker's side. Every failure is of the invalid-data kind and carries
// one of the facts_text texts.
std::expected<std::string, std::string_view> encode_account_reply(
    ProcessValue<ProcessAccount> account);

// The requester's side: the worker's output and the uid that was asked for.
std::expected<ProcessValue<ProcessAccount>, std::string_view> decode_account_reply(
    std::string_view bytes, std::uint32_t expected_uid);

}  // namespace pemu::proto
