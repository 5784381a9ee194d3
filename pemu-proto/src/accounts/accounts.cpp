/*
 * Describes the account records for reading and writing, and builds by hand the JSON schemas that
 * the method catalog shows for some of them. The two halves are not linked: a key added to a
 * record description does not reach its schema until the matching function is edited too. Each
 * record description is built once and then reused, while each schema call returns a fresh value
 * that the caller may change. The small helpers in the unnamed namespace supply the pieces from
 * which the schemas are put together.
 */
#include "pemu/proto/accounts/accounts.hpp"

#include "pemu/json/json.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {

namespace rec = pemu::record;

// host and loginStore: absent or null give none, and the positional form
// may end before them; isDefault: false when absent, null refused.
PEMU_RECORD(AgentAccountProfile) {
    using P = AgentAccountProfile;
    static const rec::RecordDesc d = rec::Record<P>("AgentAccountProfile")
                                         .field("id", &P::id)
                                         .field("label", &P::label)
                                         .field("agent", &P::agent)
                                         .field("host", &P::host, rec::may_end)
                                         .field("configHome", &P::config_home)
                                         .field("isDefault", &P::is_default, rec::defaulted)
                                         .field("loginStore", &P::login_store, rec::may_end);
    return d;
}

// The profiles are read and written through the AgentAccountProfile description above, so a change
// there also changes the catalog's format.
PEMU_RECORD(AgentAccountCatalog) {
    static const rec::RecordDesc d = rec::Record<AgentAccountCatalog>("AgentAccountCatalog")
                                         .field("profiles", &AgentAccountCatalog::profiles);
    return d;
}

PEMU_RECORD(AgentAccountId) {
    static const rec::RecordDesc d =
        rec::Record<AgentAccountId>("AgentAccountId").field("id", &AgentAccountId::id);
    return d;
}

PEMU_RECORD(AgentAccountAgent) {
    static const rec::RecordDesc d = rec::Record<AgentAccountAgent>("AgentAccountAgent")
                                         .field("agent", &AgentAccountAgent::agent);
    return d;
}

// switch_account_params_schema() repeats this key by hand; the two must be changed together.
PEMU_RECORD(SwitchAccountParams) {
    static const rec::RecordDesc d =
        rec::Record<SwitchAccountParams>("SwitchAccountParams")
            .field("accountProfileId", &SwitchAccountParams::account_profile_id);
    return d;
}

// Every key may be missing from either form.
PEMU_RECORD(AgentAccountIdentity) {
    using I = AgentAccountIdentity;
    static const rec::RecordDesc d = rec::Record<I>("AgentAccountIdentity")
                                         .field("email", &I::email, rec::may_end)
                                         .field("organization", &I::organization, rec::may_end)
                                         .field("plan", &I::plan, rec::may_end);
    return d;
}

// Unlike the members of the identity itself, none of these fields carries a flag that relaxes its
// reading.
PEMU_RECORD(AgentAccountLogin) {
    using L = AgentAccountLogin;
    static const rec::RecordDesc d = rec::Record<L>("AgentAccountLogin")
                                         .field("profileId", &L::profile_id)
                                         .field("identity", &L::identity)
                                         .field("signedIn", &L::signed_in)
                                         .field("signingIn", &L::signing_in)
                                         .field("loginFile", &L::login_file);
    return d;
}

// Holds the same identity record as AgentAccountLogin, but keyed by agent first and without the
// sign-in state.
PEMU_RECORD(AgentLiveLogin) {
    using L = AgentLiveLogin;
    static const rec::RecordDesc d = rec::Record<L>("AgentLiveLogin")
                                         .field("agent", &L::agent)
                                         .field("profileId", &L::profile_id)
                                         .field("identity", &L::identity);
    return d;
}

PEMU_RECORD(AgentAccountOverview) {
    using O = AgentAccountOverview;
    static const rec::RecordDesc d = rec::Record<O>("AgentAccountOverview")
                                         .field("catalog", &O::catalog)
                                         .field("logins", &O::logins)
                                         .field("live", &O::live);
    return d;
}

// Goes through the record description above, so the text uses the same keys as an identity nested
// in a login.
std::string identity_json(const AgentAccountIdentity& identity) {
    return rec::write_pretty(identity);
}

// ---------------------------------------------------------------------------
// Schemas for the method catalog.

namespace {

json::Value string_schema() { return json::Object{{"type", "string"}}; }

// The type allows an explicit null. That the key may also be absent comes from leaving it out of
// the object's "required" list.
json::Value optional_string_schema() {
    return json::Object{{"type", json::Array{"string", "null"}}};
}

// Both arguments are taken by value and moved into the result, so callers can hand over
// temporaries without a copy.
json::Value object_schema(json::Object properties, json::Array required) {
    return json::Object{{"type", "object"},
                        {"properties", std::move(properties)},
                        {"required", std::move(required)}};
}

// This text is output, not a code comment: it is placed in the schema as it stands, line breaks
// included.
constexpr std::string_view kLoginStoreDescription =
    "Credentials-only store for a local Claude profile that shares `~/.claude`.\n"
    "Claude Code keys its Keychain item (macOS) or `.credentials.json` (Linux)\n"
    "by this path, so conversations, MCP setup and settings stay in one home\n"
    "while each profile signs in separately. `None` keeps the legacy\n"
    "isolated-home behaviour driven by `config_home`.";

}  // namespace

// `use` changes only the "required" list; the properties are the same in both directions. "host"
// and "loginStore" accept null and are not required in either.
json::Value agent_account_profile_schema(SchemaUse use) {
    json::Value login_store = optional_string_schema();
    // The description is added to the schema of this one property. Each helper call returns its
    // own value, so "host" does not receive the text.
    login_store.as_object().insert_or_assign("description", kLoginStoreDescription);
    json::Array required{"id", "label", "agent", "configHome"};
    // A reader fills in false when "isDefault" is absent, so input may omit it. The record sets no
    // condition for leaving it out when writing, so output can promise it.
    if (use == SchemaUse::output) required.emplace_back("isDefault");
    return object_schema(
        json::Object{
            {"id", string_schema()},
            {"label", string_schema()},
            {"agent", string_schema()},
            {"host", optional_string_schema()},
            {"configHome", string_schema()},
            {"isDefault", json::Object{{"type", "boolean"}, {"default", false}}},
            {"loginStore", std::move(login_store)},
        },
        std::move(required));
}

// Matches the AgentAccountId record: one required string.
json::Value agent_account_id_schema() {
    return object_schema(json::Object{{"id", string_schema()}}, json::Array{"id"});
}

json::Value agent_account_agent_schema() {
    json::Value s = object_schema(json::Object{{"agent", string_schema()}}, json::Array{"agent"});
    // Added at the top level of the object, beside "type" and "properties", so it describes the
    // parameters as a whole and not the "agent" key. The schema type stays a plain string; the two
    // names are given in words, not as an enum.
    s.as_object().insert_or_assign(
        "description",
        "`account.adopt` and `account.add` name the Agent: `codex` or `claude-code`.");
    return s;
}

json::Value switch_account_params_schema() {
    // The key must be spelled as in the SwitchAccountParams record, and appears twice here: once
    // as a property and once as required.
    json::Value s = object_schema(json::Object{{"accountProfileId", string_schema()}},
                                  json::Array{"accountProfileId"});
    s.as_object().insert_or_assign(
        "description",
        "Switch conversations open in Pemu tabs for this profile's Agent and execution host.");
    return s;
}

}  // namespace pemu::proto
