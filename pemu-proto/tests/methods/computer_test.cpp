// The computer-use records: the three parameter readers, the status answer
// and the setup reminder, and the schema agents read for the setup step.

#include "pemu/proto/methods/computer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pemu/json/json.hpp"
#include "pemu/proto/methods/api_catalog.hpp"
#include "pemu/proto/methods/json_schema.hpp"
#include "read_rows.hpp"

namespace pemu::proto {
namespace {

using rows::check;

// A missing args reads as null and is written back as null, so the two inputs give the same
// record. Any JSON shape is accepted for it. Key names are case-sensitive: sessionId is skipped as
// an unknown key, and the missing sessionID is then reported at the closing brace, column 28.
TEST(ComputerRecords, ActParams) {
    // In the array form the defaulted args may be left off the end, but tool may not. The row with
    // four strings lists the errors from text, from a parsed value and from buffered content
    // apart, because each reader words a surplus element differently.
    check<ComputerActParams>({
        {R"({"sessionID":"s","tool":"tools"})", R"(ok {"sessionID":"s","tool":"tools","args":null})"},
        {R"({"sessionID":"s","tool":"click","args":{"pid":5}})",
         R"(ok {"sessionID":"s","tool":"click","args":{"pid":5}})"},
        {R"({"sessionID":"s","tool":"t","args":[1,2]})", R"(ok {"sessionID":"s","tool":"t","args":[1,2]})"},
        {R"({"sessionID":"s","tool":"t","args":null})", R"(ok {"sessionID":"s","tool":"t","args":null})"},
        {"{}", "error: missing field `sessionID` at line 1 column 2"},
        {R"({"sessionId":"s","tool":"t"})", "error: missing field `sessionID` at line 1 column 28"},
        {R"({"sessionID":"s"})", "error: missing field `tool` at line 1 column 17"},
        {R"({"sessionID":null,"tool":"t"})", "error: invalid type: null, expected a string at line 1 column 17"},
        {R"(["s","t"])", R"(ok {"sessionID":"s","tool":"t","args":null})"},
        {R"(["s"])", "error: invalid length 1, expected struct ComputerActParams with 3 elements at line 1 column 5"},
        {R"(["s","t",1,2])", "error: trailing characters at line 1 column 12",
         "error: invalid length 4, expected fewer elements in array",
         "error: invalid length 4, expected 3 elements in sequence"},
        {"5", "error: invalid type: integer `5`, expected struct ComputerActParams at line 1 column 1"},
    });
}

TEST(ComputerRecords, StatusAndSetupParams) {
    // The default of probe stands in for an absent key, not for null, which is refused like any
    // other value that is not a boolean.
    check<ComputerStatusParams>({
        {"{}", R"(ok {"probe":false})"},
        {"[]", R"(ok {"probe":false})"},
        {R"({"probe":true})", R"(ok {"probe":true})"},
        {R"({"probe":null})", "error: invalid type: null, expected a boolean at line 1 column 13"},
        {R"({"probe":"true"})", R"(error: invalid type: string "true", expected a boolean at line 1 column 15)"},
    });
    // A variant may come as a plain string or as an object with the variant as key and null as
    // content. Both are written back as the plain string, and the names are matched with their
    // exact case.
    check<ComputerSetupParams>({
        {R"({"action":"restart"})", R"(ok {"action":"restart"})"},
        {R"({"action":{"restart":null}})", R"(ok {"action":"restart"})"},
        {R"({"action":"install"})", R"(ok {"action":"install"})"},
        {R"({"action":"Install"})",
         "error: unknown variant `Install`, expected `install` or `restart` at line 1 column 19"},
        {R"({"action":"uninstall"})",
         "error: unknown variant `uninstall`, expected `install` or `restart` at line 1 column 21"},
        {"{}", "error: missing field `action` at line 1 column 2"},
        {"[]", "error: invalid length 0, expected struct ComputerSetupParams with 1 element at line 1 column 2"},
    });
}

TEST(ComputerRecords, StatusIsWrittenSortedWithAbsentFieldsLeftOut) {
    // Supported is not set here, yet it is written as true, so its default is true while
    // installing and outdated start as false.
    ComputerStatus none;
    none.tested_version = "0.38.4";
    none.install_error = "no driver";
    EXPECT_EQ(json::to_text(record::write_value(none)),
              R"({"installError":"no driver","installing":false,"outdated":false,"supported":true,)"
              R"("testedVersion":"0.38.4"})");

    // Starting from a copy keeps testedVersion; install_error has to be reset or its key would
    // still be written.
    ComputerStatus full = none;
    full.install_error.reset();
    full.version = "0.38.4";
    full.accessibility = true;
    // A measured false must appear in the output, unlike an optional that was not set.
    full.screen_recording = false;
    EXPECT_EQ(json::to_text(record::write_value(full)),
              R"({"accessibility":true,"installing":false,"outdated":false,"screenRecording":false,)"
              R"("supported":true,"testedVersion":"0.38.4","version":"0.38.4"})");
}

TEST(ComputerRecords, SetupNeededEventIsCompactInDeclarationOrder) {
    // The text writer keeps sessionID before badge, where the sorted value writer would turn them
    // round. The middle dot goes out as plain UTF-8 and not as an escape.
    EXPECT_EQ(record::write_text(ComputerSetupNeededEvent{"s-1", "Claude \u00b7 fix"}),
              R"({"sessionID":"s-1","badge":"Claude · fix"})");
}

TEST(ComputerRecords, SchemasCarryDefaultsAndTheSetupSteps) {
    const api_catalog::ApiMethod* act = api_catalog::find("computer.act");
    ASSERT_NE(act, nullptr);
    EXPECT_EQ(json::to_text(*act->params.find("required")), R"(["sessionID","tool"])");
    const json::Value* args = json_schema::resolve_pointer(act->params, "/properties/args");
    ASSERT_NE(args, nullptr);
    // The default has to be present and null. Since args is not among the required keys, this
    // tells an agent what leaving it out means.
    EXPECT_EQ(*args->find("default"), json::Value());

    const api_catalog::ApiMethod* status = api_catalog::find("computer.status");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->params.find("description")->as_string(),
              "`computer.status`: whether Cua Driver is installed and allowed.");
    EXPECT_EQ(*json_schema::resolve_pointer(status->params, "/properties/probe/default"), json::Value(false));

    const api_catalog::ApiMethod* setup = api_catalog::find("computer.setup");
    ASSERT_NE(setup, nullptr);
    // The enum sits under $defs, so the pointer starts from the root of the parameter schema.
    const json::Value* action = json_schema::resolve_pointer(setup->params, "/$defs/ComputerSetupAction");
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(json::to_text(*action->find("enum")), R"(["install","restart"])");
    // The whole parameter schema is passed in, so references to $defs can be resolved. The pair of
    // checks shows that the enum is really applied: reinstall is a string too, but not a listed
    // step.
    EXPECT_TRUE(json_schema::validate(json::parse(R"({"action":"restart"})").value(), setup->params, "params"));
    EXPECT_FALSE(json_schema::validate(json::parse(R"({"action":"reinstall"})").value(), setup->params, "params"));
}

}  // namespace
}  // namespace pemu::proto
