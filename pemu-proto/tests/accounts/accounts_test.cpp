/*
 * Checks how account records are read from JSON, written back and described by schemas. The table
 * tests pair an input with either the text it is written back as or the error it gives, so one row
 * covers reader and writer together. Method parameters go through from_value instead, where errors
 * carry no line or column. The remaining tests cover the indented identity file, the overview with
 * its catalog, logins and live entries, and the exact schema text, whose required list can depend
 * on whether the record is input or output.
 */
#include "pemu/proto/accounts/accounts.hpp"

#include <gtest/gtest.h>

#include <string>

#include "id_table.hpp"

namespace pemu::proto {
namespace accounts_test {
namespace {

using idtable::Row;

TEST(AgentAccountProfileRead, Table) {
    // Missing keys are reported in declaration order, so without label and configHome the error
    // names label, at column 27, the closing brace. A null host or loginStore is the same as an
    // absent one and is not written, while isDefault may be absent but not null. In the positional
    // form an optional slot that is not there is passed over: three values end before host at
    // index 3, yet the error says length 4, the index of configHome, the first required slot
    // missing. A repeated key fails at column 15, the end of its second name.
    const Row rows[] = {
        {"local profile",
         R"({"id":"p1","label":"Work","agent":"codex","configHome":"/Users/me/.codex-work"})",
         R"({"id":"p1","label":"Work","agent":"codex","configHome":"/Users/me/.codex-work","isDefault":false})"},
        {"label and configHome missing", R"({"id":"p1","agent":"codex"})",
         "missing field `label` at line 1 column 27"},
        {"configHome missing", R"({"id":"p1","label":"Work","agent":"codex"})",
         "missing field `configHome` at line 1 column 42"},
        {"unknown key skipped",
         R"({"id":"p1","label":"Work","agent":"codex","configHome":"/Users/me/.codex-work","note":"x"})",
         R"({"id":"p1","label":"Work","agent":"codex","configHome":"/Users/me/.codex-work","isDefault":false})"},
        {"null host and login store",
         R"({"id":"p1","label":"Work","agent":"codex","configHome":"/Users/me/.codex-work","host":null,"loginStore":null})",
         R"({"id":"p1","label":"Work","agent":"codex","configHome":"/Users/me/.codex-work","isDefault":false})"},
        {"null isDefault",
         R"({"id":"p1","label":"Work","agent":"codex","configHome":"/Users/me/.codex-work","isDefault":null})",
         "invalid type: null, expected a boolean at line 1 column 95"},
        {"every key, written in declaration order",
         R"({"loginStore":"/home/me/.store","isDefault":true,"configHome":"/home/me/.claude-box","host":"box","agent":"claude-code","label":"Box","id":"p2"})",
         R"({"id":"p2","label":"Box","agent":"claude-code","host":"box","configHome":"/home/me/.claude-box","isDefault":true,"loginStore":"/home/me/.store"})"},
        {"any agent string",
         R"({"id":"p1","label":"Work","agent":"gemini","configHome":"/Users/me/.codex-work"})",
         R"({"id":"p1","label":"Work","agent":"gemini","configHome":"/Users/me/.codex-work","isDefault":false})"},
        {"positional ends before configHome", R"(["p1","Work","codex"])",
         "invalid length 4, expected struct AgentAccountProfile with 7 elements at line 1 column "
         "21"},
        {"positional with null host", R"(["p1","Work","codex",null,"/x"])",
         R"({"id":"p1","label":"Work","agent":"codex","configHome":"/x","isDefault":false})"},
        {"key twice", R"({"id":"p1","id":"p2"})", "duplicate field `id` at line 1 column 15", "-"},
        {"id not text", R"({"id":5})",
         "invalid type: integer `5`, expected a string at line 1 column 7"},
        {"a string", R"("p1")",
         R"(invalid type: string "p1", expected struct AgentAccountProfile at line 1 column 4)"},
    };
    idtable::check_rows<AgentAccountProfile>(rows);
}

// Every identity key is defaulted, so no form fails for a missing one.
TEST(AgentAccountIdentityRead, Table) {
    // Null and absent are the same to this record: both read as no value and neither is written.
    // An empty object and an empty array therefore both come back as an empty object.
    const Row rows[] = {
        {"empty object", "{}", "{}"},
        {"empty array", "[]", "{}"},
        {"unknown key skipped", R"({"plan":"team","extra":1})", R"({"plan":"team"})"},
        {"nulls", R"({"email":null,"organization":"Acme","plan":null})",
         R"({"organization":"Acme"})"},
        {"every key", R"({"plan":"max","organization":"Acme","email":"me@example.com"})",
         R"({"email":"me@example.com","organization":"Acme","plan":"max"})"},
    };
    idtable::check_rows<AgentAccountIdentity>(rows);
}

// The parameter records of the account methods arrive as parsed values.
TEST(AccountParamsRead, FromValues) {
    using idtable::from_value;
    EXPECT_EQ(from_value<AgentAccountId>(R"({"id":"p1","x":1})"), R"({"id":"p1"})");
    EXPECT_EQ(from_value<AgentAccountId>(R"({"id":5})"),
              "invalid type: integer `5`, expected a string");
    EXPECT_EQ(from_value<AgentAccountId>(R"({"id":null})"),
              "invalid type: null, expected a string");
    EXPECT_EQ(from_value<AgentAccountId>("{}"), "missing field `id`");
    EXPECT_EQ(from_value<AgentAccountId>(R"(["p1"])"), R"({"id":"p1"})");
    // Too many elements and too few are different errors: two values give length 2 with fewer
    // expected, while none gives length 0 against the record's one element.
    EXPECT_EQ(from_value<AgentAccountId>(R"(["p1","p2"])"),
              "invalid length 2, expected fewer elements in array");
    EXPECT_EQ(from_value<AgentAccountId>("[]"),
              "invalid length 0, expected struct AgentAccountId with 1 element");
    EXPECT_EQ(from_value<AgentAccountId>("5"),
              "invalid type: integer `5`, expected struct AgentAccountId");
    EXPECT_EQ(from_value<AgentAccountAgent>(R"({"agent":"codex"})"), R"({"agent":"codex"})");
    EXPECT_EQ(from_value<AgentAccountAgent>("[]"),
              "invalid length 0, expected struct AgentAccountAgent with 1 element");
    EXPECT_EQ(from_value<SwitchAccountParams>(R"({"accountProfileId":"p1"})"),
              R"({"accountProfileId":"p1"})");
    EXPECT_EQ(from_value<SwitchAccountParams>("{}"), "missing field `accountProfileId`");
    EXPECT_EQ(from_value<SwitchAccountParams>("[]"),
              "invalid length 0, expected struct SwitchAccountParams with 1 element");
}

TEST(AgentAccountIdentityWrite, PrettyFile) {
    // An identity with nothing set stays on one line; once a member is present, each goes on its
    // own line with two spaces of indent, and there is no final newline.
    EXPECT_EQ(identity_json({}), "{}");
    EXPECT_EQ(identity_json({std::nullopt, "Acme", std::nullopt}),
              "{\n  \"organization\": \"Acme\"\n}");
    EXPECT_EQ(identity_json({"me@example.com", "Acme \"R&D\"", "max"}),
              "{\n  \"email\": \"me@example.com\",\n  \"organization\": \"Acme \\\"R&D\\\"\",\n"
              "  \"plan\": \"max\"\n}");
    // The file reads back with the identity reader.
    const AgentAccountIdentity id{"me@example.com", std::nullopt, "pro"};
    // The organization is unset, so the round trip also shows that a key left out of the file
    // reads back as no value.
    EXPECT_EQ(record::read_bytes<AgentAccountIdentity>(identity_json(id)).value(), id);
}

TEST(AgentAccountWriters, OnlyWrittenRecords) {
    const AgentAccountProfile p{"p1", "Work", "codex", std::nullopt, "/x", false, std::nullopt};
    const AgentAccountIdentity who{"me@example.com", std::nullopt, std::nullopt};
    AgentAccountOverview overview;
    EXPECT_EQ(record::write_text(overview), R"({"catalog":{"profiles":[]},"logins":[],"live":[]})");
    overview.catalog.profiles.push_back(p);
    // The first login and the first live entry fill each of their members, the second ones leave
    // out what is optional. A missing profile id or login file drops its key, but an empty
    // identity is still written as an empty object.
    overview.logins.push_back({"p1", who, true, false, "/x/auth.json"});
    overview.logins.push_back({"p1", {}, false, true, std::nullopt});
    overview.live.push_back({"codex", "p1", who});
    overview.live.push_back({"claude-code", std::nullopt, {}});
    const std::string text = record::write_text(overview);
    EXPECT_EQ(
        text,
        R"({"catalog":{"profiles":[{"id":"p1","label":"Work","agent":"codex","configHome":"/x","isDefault":false}]},)"
        R"("logins":[{"profileId":"p1","identity":{"email":"me@example.com"},"signedIn":true,"signingIn":false,"loginFile":"/x/auth.json"},)"
        R"({"profileId":"p1","identity":{},"signedIn":false,"signingIn":true}],)"
        R"("live":[{"agent":"codex","profileId":"p1","identity":{"email":"me@example.com"}},{"agent":"claude-code","identity":{}}]})");
    EXPECT_EQ(record::write_count(overview), text.size());
    // Control replies are values: members sorted.
    EXPECT_EQ(
        json::to_text(record::write_value(overview.catalog)),
        R"({"profiles":[{"agent":"codex","configHome":"/x","id":"p1","isDefault":false,"label":"Work"}]})");
}

TEST(AccountSchemas, ExactForms) {
    EXPECT_EQ(json::to_text(agent_account_id_schema()),
              R"({"properties":{"id":{"type":"string"}},"required":["id"],"type":"object"})");
    EXPECT_EQ(
        json::to_text(agent_account_agent_schema()),
        R"({"description":"`account.adopt` and `account.add` name the Agent: `codex` or `claude-code`.",)"
        R"("properties":{"agent":{"type":"string"}},"required":["agent"],"type":"object"})");
    EXPECT_EQ(
        json::to_text(switch_account_params_schema()),
        R"({"description":"Switch conversations open in Pemu tabs for this profile's Agent and execution host.",)"
        R"("properties":{"accountProfileId":{"type":"string"}},"required":["accountProfileId"],"type":"object"})");

    // The backslash and the n stay two characters in these raw strings, because the schema text
    // being compared holds each line break of the description as a JSON escape.
    const std::string login_store =
        R"("loginStore":{"description":"Credentials-only store for a local Claude profile that shares `~/.claude`.\n)"
        R"(Claude Code keys its Keychain item (macOS) or `.credentials.json` (Linux)\n)"
        R"(by this path, so conversations, MCP setup and settings stay in one home\n)"
        R"(while each profile signs in separately. `None` keeps the legacy\n)"
        R"(isolated-home behaviour driven by `config_home`.","type":["string","null"]})";
    // Both uses of the schema share these properties, listed in key order rather than declaration
    // order; the difference is in the required list that follows them.
    const std::string properties =
        R"({"properties":{"agent":{"type":"string"},"configHome":{"type":"string"},)"
        R"("host":{"type":["string","null"]},"id":{"type":"string"},)"
        R"("isDefault":{"default":false,"type":"boolean"},"label":{"type":"string"},)" +
        login_store + "},";
    // On input isDefault is not required, since the reader fills in false when it is absent.
    EXPECT_EQ(json::to_text(agent_account_profile_schema()),
              properties + R"("required":["id","label","agent","configHome"],"type":"object"})");
    // On output isDefault is required, because the writer puts the key in even when it is false.
    EXPECT_EQ(json::to_text(agent_account_profile_schema(SchemaUse::output)),
              properties +
                  R"("required":["id","label","agent","configHome","isDefault"],"type":"object"})");
}

}  // namespace
}  // namespace accounts_test
}  // namespace pemu::proto
