/*
 * Checks the facts known about a process and converts them to and from JSON. Each fact is a
 * ProcessValue that is either available with a value or unavailable with a reason; `value()` gives
 * null for the latter, and the field checks let it pass. The path rules follow the system the
 * process was born on, and an available account must agree with the effective user id. The account
 * also travels alone in a reply, whose encoder and decoder share one field check, one version
 * number and one size bound.
 */
#include "pemu/proto/process/process_facts.hpp"

#include <type_traits>

#include "pemu/record/record.hpp"
#include "core/tagged_codec.hpp"

namespace pemu::proto {
namespace {

// These limits count bytes and are inclusive: a path of exactly 65536 bytes passes.
constexpr std::size_t kMaxPathBytes = 65536;
constexpr std::size_t kMaxAccountNameBytes = 1024;
constexpr std::size_t kMaxHomeBytes = 4096;

// C interfaces end a string at the first NUL, so a path with one inside would name a different
// file there than the one checked here.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Written out because `std::isalpha` depends on the locale and is undefined for negative `char`
// values.
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The empty test must come first, since `front()` on an empty view is undefined.
bool unix_path_ok(std::string_view p) {
    return !p.empty() && p.front() == '/' && p.size() <= kMaxPathBytes && !has_nul(p);
}

// A UNC path (\\server\share) or a drive path (C:\ or C:/).
bool windows_path_ok(std::string_view p) {
    // The length test guards the reads of `p[0]` and `p[1]` below. A drive path needs a third
    // character: `C:\` passes, while `C:` and `C:dir` fail because they depend on the drive's
    // current directory.
    if (p.size() < 2 || p.size() > kMaxPathBytes || has_nul(p)) return false;
    if (p[0] == '\\' && p[1] == '\\') return true;
    return p.size() >= 3 && is_ascii_letter(p[0]) && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
}

// Accepts 1 to 2147483647, the positive range of a signed 32-bit integer; 0 is refused.
bool group_ok(std::uint32_t group) { return group > 0 && group <= 0x7fff'ffffu; }

}  // namespace

std::string_view name_of(UnavailableReason reason) {
    for (const auto& [r, name] : kUnavailableReasonNames) {
        if (r == reason) return name;
    }
    return "unknown";
}

// The match is exact; a name not in the table, the empty one included, becomes `unknown`.
UnavailableReason unavailable_reason_named(std::string_view name) {
    for (const auto& [r, n] : kUnavailableReasonNames) {
        if (n == name) return r;
    }
    return UnavailableReason::unknown;
}

std::expected<void, std::string_view> validate_account(
    const ProcessValue<ProcessAccount>& account) {
    const ProcessAccount* a = account.value();
    // An unavailable account has no fields to check and is valid as it stands.
    if (!a) return {};
    const bool name_ok =
        !a->name.empty() && a->name.size() <= kMaxAccountNameBytes && !has_nul(a->name);
    const auto& home = a->home_directory;
    const bool home_ok =
        !home.empty() && home.size() <= kMaxHomeBytes && home.front() == '/' && !has_nul(home);
    if (!name_ok || !home_ok) return std::unexpected(facts_text::bad_account_fields);
    return {};
}

std::expected<void, std::string_view> ProcessFacts::validate() const {
    // The rules depend on the process's recorded birth, not on the system this code runs on, so
    // facts from a Windows process can be checked elsewhere. Both path functions need the same
    // signature for this choice to compile.
    const bool windows = std::holds_alternative<ProcessBirth::Windows>(identity.birth.value);
    auto path_ok = windows ? windows_path_ok : unix_path_ok;
    for (const auto* fact : {&executable, &working_directory}) {
        if (const std::string* path = fact->value(); path && !path_ok(*path)) {
            return std::unexpected(facts_text::bad_path);
        }
    }

    if (const auto* group = process_group.value(); group && !group_ok(*group)) {
        return std::unexpected(facts_text::bad_group);
    }
    // There are two levels here: a null `fg` means the fact is unavailable, and an empty `*fg`
    // means it is known that there is no foreground group. Both pass; only a present number is
    // range-checked.
    if (const auto* fg = foreground_process_group.value(); fg && *fg && !group_ok(**fg)) {
        return std::unexpected(facts_text::bad_group);
    }

    if (!validate_account(account)) return std::unexpected(facts_text::bad_account);

    // An available account needs available user ids, and its uid must equal the effective one, not
    // the real one. With real 1000 and effective 0, only an account with uid 0 passes.
    if (const ProcessAccount* a = account.value()) {
        const ProcessUserIds* ids = user_ids.value();
        if (!ids || ids->effective != a->uid) {
            return std::unexpected(facts_text::account_uid_mismatch);
        }
    }
    return {};
}

// ---------------------------------------------------------------------------
// JSON forms.

namespace rec = pemu::record;

PEMU_ENUM(UnavailableReason) {
    // Names are taken from the shared table in its order, while `catch_all` is the numeric value
    // of `unknown` used as a position. The table must therefore list the reasons in enumerator
    // order.
    static const rec::EnumDesc d = [] {
        rec::EnumDesc e;
        e.name = "UnavailableReason";
        e.form = rec::EnumForm::case_name;
        for (const auto& [reason, name] : kUnavailableReasonNames) e.names.push_back(name);
        e.catch_all = static_cast<int>(UnavailableReason::unknown);
        return e;
    }();
    return d;
}

// An available fact without a value (the foreground group) is written as
// "value": null, and reads from an absent "value" too.
template <class T>
PEMU_RECORD(ProcessAvailable<T>) {
    // Only optional types get the null rule. For the others, a missing `value` is not excused by
    // it.
    constexpr rec::Rules rules =
        rec::detail::is_optional<T>::value ? rec::null_when_absent : rec::Rules{};
    static const rec::RecordDesc d = rec::Record<ProcessAvailable<T>>("ProcessValue::Available")
                                         .variant()
                                         .field("value", &ProcessAvailable<T>::value, rules);
    return d;
}

PEMU_RECORD(ProcessUnavailable) {
    static const rec::RecordDesc d = rec::Record<ProcessUnavailable>("ProcessValue::Unavailable")
                                         .variant()
                                         .field("reason", &ProcessUnavailable::reason);
    return d;
}

// Written as `{"status": "available", "value": 7}` or with `"status": "unavailable"` and a
// `reason`. The status names follow the order of the two case types in the template arguments.
template <class T>
PEMU_CODEC(ProcessValue<T>) {
    static const tagged::TaggedCodec<ProcessValue<T>, ProcessAvailable<T>, ProcessUnavailable> c(
        "ProcessValue", "status", {"available", "unavailable"}, &ProcessValue<T>::state);
    return c;
}

// The two templates above are defined in this source file, so other sources can link only against
// the instantiations listed here. A fact with a new value type needs its own line below.
#define PEMU_PROCESS_FACT_TYPE(T)                                                           \
    template const rec::RecordDesc& pemu_record_description(rec::Tag<ProcessAvailable<T>>); \
    template const rec::Codec& pemu_codec(rec::Tag<ProcessValue<T>>)

PEMU_PROCESS_FACT_TYPE(std::string);
PEMU_PROCESS_FACT_TYPE(std::uint32_t);
PEMU_PROCESS_FACT_TYPE(std::optional<std::uint32_t>);
PEMU_PROCESS_FACT_TYPE(ProcessUserIds);
PEMU_PROCESS_FACT_TYPE(ProcessAccount);
#undef PEMU_PROCESS_FACT_TYPE

PEMU_RECORD(ProcessUserIds) {
    static const rec::RecordDesc d = rec::Record<ProcessUserIds>("ProcessUserIds")
                                         .field("real", &ProcessUserIds::real)
                                         .field("effective", &ProcessUserIds::effective)
                                         .refuse_unknown();
    return d;
}

PEMU_RECORD(ProcessAccount) {
    static const rec::RecordDesc d = rec::Record<ProcessAccount>("ProcessAccount")
                                         .field("uid", &ProcessAccount::uid)
                                         .field("name", &ProcessAccount::name)
                                         .field("homeDirectory", &ProcessAccount::home_directory)
                                         .refuse_unknown();
    return d;
}

PEMU_RECORD(ProcessFacts) {
    using F = ProcessFacts;
    // Unlike ProcessUserIds, ProcessAccount and AccountReply, this record does not call
    // `refuse_unknown`.
    static const rec::RecordDesc d =
        rec::Record<F>("ProcessFacts")
            .field("identity", &F::identity)
            .field("executable", &F::executable)
            .field("workingDirectory", &F::working_directory)
            .field("userIds", &F::user_ids)
            .field("account", &F::account)
            .field("processGroup", &F::process_group)
            .field("foregroundProcessGroup", &F::foreground_process_group);
    return d;
}

PEMU_RECORD(AccountReply) {
    static const rec::RecordDesc d = rec::Record<AccountReply>("AccountReply")
                                         .field("version", &AccountReply::version)
                                         .field("result", &AccountReply::result)
                                         .refuse_unknown();
    return d;
}

PEMU_RECORD(SessionProcessInfo) {
    using S = SessionProcessInfo;
    static const rec::RecordDesc d = rec::Record<S>("SessionProcessInfo")
                                         .field("sessionID", &S::session_id)
                                         .field("host", &S::host, rec::null_when_absent)
                                         .field("observedAt", &S::observed_at)
                                         .field("process", &S::process);
    return d;
}

// ---------------------------------------------------------------------------
// The account-facts reply.

std::expected<std::string, std::string_view> encode_account_reply(
    ProcessValue<ProcessAccount> account) {
    // The account is checked before anything is written, with the same function the decoder uses.
    if (auto ok = validate_account(account); !ok) return std::unexpected(ok.error());
    // The version must stay equal to the one that decode_account_reply compares with.
    const AccountReply reply{1, std::move(account)};
    std::string bytes;
    bytes.reserve(128);
    bytes = rec::write_text(reply);
    if (bytes.size() > kAccountReplyBound) return std::unexpected(facts_text::reply_too_long);
    return bytes;
}

std::expected<ProcessValue<ProcessAccount>, std::string_view> decode_account_reply(
    std::string_view bytes, std::uint32_t expected_uid) {
    // The bound comes first: an oversized reply is never parsed.
    if (bytes.size() > kAccountReplyBound) return std::unexpected(facts_text::reply_too_long);
    auto reply = rec::read_bytes<AccountReply>(bytes);
    if (!reply) return std::unexpected(facts_text::bad_reply);
    if (reply->version != 1) return std::unexpected(facts_text::reply_mismatch);
    // An account for another uid is refused even if its fields are valid, with the same error as a
    // wrong version. An unavailable result carries no uid and passes.
    if (const ProcessAccount* a = reply->result.value(); a && a->uid != expected_uid) {
        return std::unexpected(facts_text::reply_mismatch);
    }
    // Parsing checks only the shape, so lengths, NULs and the absolute home path are tested here.
    if (auto ok = validate_account(reply->result); !ok) return std::unexpected(ok.error());
    // A member of a local is not moved implicitly on return, so `std::move` is what avoids a copy.
    return std::move(reply->result);
}

}  // namespace pemu::proto
