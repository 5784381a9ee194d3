/*
 * Pins how a drafted API request is checked, read from JSON, written back and described in the
 * catalog schema. Each test builds drafts or JSON text in memory and compares the library's exact
 * texts, so rewording an error or reordering a written key fails here. The checks go from
 * validation of a filled draft, through the readers and writers of the params that carry it, to
 * the schema published for the same records. No state passes between tests; the small helpers only
 * shorten building a value or getting at an error.
 */
#include "pemu/proto/methods/api_request.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pemu/json/json.hpp"
#include "pemu/proto/methods/api_catalog.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {
namespace api_request_test {

// A bad literal is reported with EXPECT rather than ASSERT, because ASSERT can only be used in
// functions returning void. The caller then goes on with a default Value.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : json::Value();
}

// Sets only the method and url, leaving every other field at its default, so a test that changes
// one field sees the effect of that field alone.
ApiRequestDraft get(std::string url) {
    ApiRequestDraft d;
    d.method = "GET";
    d.url = std::move(url);
    return d;
}

// Folds the validation result into one string, where empty means the draft passed. That lets a
// single comparison cover both accepted and refused cases.
std::string failure(const ApiRequestDraft& d) {
    auto r = d.validate();
    return r ? std::string() : r.error();
}

TEST(ApiRequestDraft, ValidateStepsAndTheirTexts) {
    using Change = void (*)(ApiRequestDraft&);
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas below capture nothing; one that
        // captured would not convert.
        Change change;
        const char* want;  // "" passes
    };
    // The 65 headers all carry the bad name "X Bad", yet the count is what gets reported, so the
    // count is checked before the names. A bad name is quoted with its line feed escaped, hence
    // the raw string holding a backslash and an n. Header values may contain a tab but not a line
    // feed. A scheme is judged only when "://" is present: "api/health" and "{{baseUrl}}/users"
    // pass, and so does a placeholder standing in the scheme's place. An absent environment name
    // is fine, but one of blanks is refused.
    const Case cases[] = {
        {"lower-case method", [](ApiRequestDraft& d) { d.method = "get"; },
         "method must be one of GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS"},
        {"OPTIONS", [](ApiRequestDraft& d) { d.method = "OPTIONS"; }, ""},
        {"POST with autoSend", [](ApiRequestDraft& d) { d.method = "POST", d.auto_send = true; }, ""},
        {"url of spaces", [](ApiRequestDraft& d) { d.url = "   "; }, "url is empty"},
        {"url of no-break spaces", [](ApiRequestDraft& d) { d.url = "\u00a0\u3000"; }, "url is empty"},
        {"spaces around a url", [](ApiRequestDraft& d) { d.url = " http://{{host}}/api "; }, ""},
        {"8192 bytes", [](ApiRequestDraft& d) { d.url = " http://h/" + std::string(8192 - 9, 'a') + " "; }, ""},
        {"8193 bytes", [](ApiRequestDraft& d) { d.url = "http://h/" + std::string(8193 - 9, 'a'); }, "url is too long"},
        {"tab inside", [](ApiRequestDraft& d) { d.url = "http://h/\tx"; }, "url contains control characters"},
        {"C1 control inside", [](ApiRequestDraft& d) { d.url = "http://h/\u0085x"; }, "url contains control characters"},
        {"tabs at the ends", [](ApiRequestDraft& d) { d.url = "\thttp://h/x\t"; }, ""},
        {"upper-case scheme", [](ApiRequestDraft& d) { d.url = "HTTPS://{{host}}/x"; }, ""},
        {"ftp", [](ApiRequestDraft& d) { d.url = "ftp://{{host}}/x"; }, "url must be http or https"},
        {"no scheme before ://", [](ApiRequestDraft& d) { d.url = "://{{host}}/x"; }, "url must be http or https"},
        {"relative", [](ApiRequestDraft& d) { d.url = "api/health"; }, ""},
        {"placeholder base", [](ApiRequestDraft& d) { d.url = "{{baseUrl}}/users"; }, ""},
        {"placeholder scheme", [](ApiRequestDraft& d) { d.url = "{{scheme}}://{{host}}/x"; }, ""},
        {"65 headers",
         [](ApiRequestDraft& d) { d.headers.assign(65, ApiHeaderDraft{"X Bad", "v"}); }, "at most 64 headers"},
        {"header with a space", [](ApiRequestDraft& d) { d.headers = {{"X Token", "v"}}; },
         R"(header name "X Token" is invalid)"},
        {"empty header name", [](ApiRequestDraft& d) { d.headers = {{"", "v"}}; }, R"(header name "" is invalid)"},
        {"header name with a line feed", [](ApiRequestDraft& d) { d.headers = {{"a\nb", "v"}}; },
         R"(header name "a\nb" is invalid)"},
        {"token marks", [](ApiRequestDraft& d) { d.headers = {{"X-Api-Key!#$%&'*+.^_|~`", "a\tb"}}; }, ""},
        {"line feed in a value", [](ApiRequestDraft& d) { d.headers = {{"X-Api-Key", "a\nb"}}; },
         "header X-Api-Key has an invalid value"},
        {"long value", [](ApiRequestDraft& d) { d.headers = {{"X-Api-Key", std::string(16385, 'v')}}; },
         "header X-Api-Key has an invalid value"},
        {"1 MiB body", [](ApiRequestDraft& d) { d.body = std::string(1048576, 'b'); }, ""},
        {"1 MiB and a byte", [](ApiRequestDraft& d) { d.body = std::string(1048577, 'b'); },
         "body is larger than 1 MiB"},
        {"200-byte name", [](ApiRequestDraft& d) { d.name = std::string(200, 'n'); }, ""},
        {"201-byte name", [](ApiRequestDraft& d) { d.name = std::string(201, 'n'); }, "name is too long"},
        {"name with a line feed", [](ApiRequestDraft& d) { d.name = "a\nb"; }, "name is too long"},
        {"empty environment", [](ApiRequestDraft& d) { d.environment = ApiEnvironmentDraft{}; }, ""},
        {"blank environment name", [](ApiRequestDraft& d) { d.environment = ApiEnvironmentDraft{"  ", {}}; },
         "environment name is invalid"},
        {"65 variables",
         [](ApiRequestDraft& d) { d.environment = ApiEnvironmentDraft{std::nullopt, std::vector<ApiVariableDraft>(65)}; },
         "at most 64 variables"},
        {"variable with a space",
         [](ApiRequestDraft& d) { d.environment = ApiEnvironmentDraft{"dev", {{"api key", "v", true}}}; },
         R"(variable name "api key" is invalid)"},
        {"variable name marks",
         [](ApiRequestDraft& d) { d.environment = ApiEnvironmentDraft{"dev", {{"api.key-1_x", "v", false}}}; }, ""},
        {"long variable",
         [](ApiRequestDraft& d) { d.environment = ApiEnvironmentDraft{"dev", {{"token", std::string(16385, 'v'), true}}}; },
         "variable token is too long"},
    };
    for (const Case& c : cases) {
        // Every case starts from a fresh valid draft, so no change leaks into the next one and a
        // refusal can only come from the change under test.
        ApiRequestDraft d = get("http://{{host}}/a");
        c.change(d);
        const ApiRequestDraft before = d;
        EXPECT_EQ(failure(d), c.want) << c.what;
        EXPECT_EQ(d, before) << c.what;
    }
    // The longest accepted variable name is 128 bytes, checked from both sides; for header names
    // only the refusal at 257 is checked.
    EXPECT_FALSE(valid_variable_name(std::string(129, 'v')));
    EXPECT_TRUE(valid_variable_name(std::string(128, 'v')));
    EXPECT_FALSE(valid_header_name(std::string(257, 'h')).has_value());
}

// Null is accepted for body, name and environment but refused for headers and autoSend, which may
// only be left out. An unknown key such as timeout is ignored. A record may also come as an array
// of its fields in order: two elements are enough since the rest have defaults, while one lacks
// the url and gets the element-count error. With both required fields missing, method is the one
// reported.
TEST(ApiRequestDraft, ReadersByTheirRules) {
    struct Case {
        const char* params;
        // Matched as a substring of the error message, so text around it may change without
        // failing the case.
        const char* refusal;  // nullptr: reads
    };
    const Case cases[] = {
        {R"({"sessionID":"s_1","request":{"method":"GET","url":"http://{{host}}/"}})", nullptr},
        {R"({"sessionID":"s_1"})", "missing field `request`"},
        {R"({"sessionID":"s_1","request":{"method":"GET"}})", "missing field `url`"},
        {R"({"sessionID":"s_1","request":{}})", "missing field `method`"},
        {R"({"sessionID":"s_1","request":{"method":"GET","url":"u","body":null,"name":null,"environment":null,"timeout":5}})",
         nullptr},
        {R"({"sessionID":"s_1","request":{"method":"GET","url":"u","headers":null}})", "invalid type: null"},
        {R"({"sessionID":"s_1","request":{"method":"GET","url":"u","autoSend":null}})", "invalid type: null"},
        {R"({"sessionID":"s_1","request":["POST","http://{{host}}/x"]})", nullptr},
        {R"({"sessionID":"s_1","request":["POST"]})", "struct ApiRequestDraft with 7 elements"},
        {R"({"sessionID":"s_1","request":{"method":"GET","url":"u","environment":{}}})", nullptr},
    };
    for (const Case& c : cases) {
        auto r = record::read_value<SessionOpenApiRequestParams>(parse(c.params));
        if (!c.refusal) {
            EXPECT_TRUE(r.has_value()) << c.params << ": " << (r ? "" : r.error().message);
        } else {
            // ASSERT ends the test here, because the next line reads the error, which exists only
            // when reading failed.
            ASSERT_FALSE(r.has_value()) << c.params;
            EXPECT_NE(r.error().message.find(c.refusal), std::string::npos) << c.params << ": " << r.error().message;
        }
    }
    // A variable that doesn't say whether it is secret reads as not secret, matching the schema
    // default checked further down.
    auto env = record::read_value<ApiEnvironmentDraft>(parse(R"({"variables":[{"name":"a","value":"b"}]})"));
    ASSERT_TRUE(env.has_value());
    EXPECT_FALSE(env->variables.at(0).secret);
}

// Empty headers and unset optionals are dropped from the output, but autoSend is written even when
// false. Keys keep the order of the record's fields, so environment comes before autoSend.
TEST(ApiRequestDraft, WritersLeaveOutWhatIsAbsent) {
    SessionOpenApiRequestParams p;
    p.session_id.value = "s_1";
    p.request = get("http://h/");
    EXPECT_EQ(record::write_text(p), R"({"sessionID":"s_1","request":{"method":"GET","url":"http://h/","autoSend":false}})");
    p.request.headers = {{"A", "b"}};
    p.request.environment = ApiEnvironmentDraft{std::nullopt, {{"k", "v", false}}};
    EXPECT_EQ(record::write_text(p.request),
              R"({"method":"GET","url":"http://h/","headers":[{"name":"A","value":"b"}],)"
              R"("environment":{"variables":[{"name":"k","value":"v","secret":false}]},"autoSend":false})");
    // The round trip starts from a draft with body, name and the environment's name unset, which
    // shows that left-out keys read back as the same absent values.
    auto back = record::read_value<SessionOpenApiRequestParams>(record::write_value(p));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, p);
}

}  // namespace api_request_test
}  // namespace pemu::proto

namespace pemu::proto::api_request_test {

// The schema readers see carries the texts and defaults of the record
// descriptions, and a defaulted key is never required.
TEST(ApiRequestDraft, SchemaCarriesDescriptionsAndDefaults) {
    const json::Value doc = api_catalog::find("session.open_api_request")->params;
    EXPECT_EQ(doc.find("description")->as_string(),
              "`session.open_api_request` params, and the `session.api_request` event.");
    const json::Value& defs = *doc.find("$defs");
    // Collects the definition names to prove that exactly the four nested records are listed; the
    // params record itself is described at the top level, not among them.
    std::vector<std::string> names;
    for (const auto& [name, _] : defs.as_object()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"ApiEnvironmentDraft", "ApiHeaderDraft", "ApiRequestDraft",
                                               "ApiVariableDraft"}));
    const json::Value& draft = *defs.find("ApiRequestDraft");
    // Only the two fields without a default are required, the same two whose absence the reader
    // refuses.
    EXPECT_EQ(json::to_text(*draft.find("required")), R"(["method","url"])");
    EXPECT_EQ(json::to_text(*draft.find("properties")->find("autoSend")),
              R"({"default":false,"description":"Send once it opens. Honoured for `GET` only.","type":"boolean"})");
    EXPECT_EQ(json::to_text(*defs.find("ApiVariableDraft")->find("properties")->find("secret")->find("default")),
              "false");
    EXPECT_EQ(api_catalog::find("api.describe")->params.find("description")->as_string(),
              "`api.describe`: a method name, or an app action's name.");
}

}  // namespace pemu::proto::api_request_test
