/*
 * Holds the published method list to its contract. A row pairs a method name with texts, a
 * function that makes the JSON schema of its params, and a check that runs the params through the
 * real reader; publishing puts the rows in order and gives them example params. The tests play
 * these parts against each other: examples must pass their own schema, schema and reader must
 * agree on sample params, and references inside a schema must resolve. Many expected texts are
 * exact, because clients and agents read them, so a reworded description or a reordered
 * enumeration fails here.
 */
#include "pemu/proto/methods/api_catalog.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/proto/control/method_catalog.hpp"
#include "pemu/proto/methods/json_schema.hpp"

namespace pemu::proto::api_catalog {
namespace {

// Returns a value, so it cannot use the ASSERT macros, which need a void function. Bad text is
// recorded as a failure and a default value is returned, which lets the test go on without
// touching an empty result.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : json::Value();
}

// A name that is not found marks the test as failed and yields an empty method, so callers can use
// the reference without a null check. Tests that expect a name to be absent must call find
// directly.
const ApiMethod& method(std::string_view name) {
    const ApiMethod* m = find(name);
    EXPECT_NE(m, nullptr) << name;
    // Static, because a reference to it is returned and has to outlive the call.
    static const ApiMethod none;
    return m ? *m : none;
}

// Looks among the source rows, which hold the schema and check functions, and not among the
// published methods. An unknown name is a recorded failure and falls back to the first row, so the
// messages that follow may be about a different method.
const Entry& entry(std::string_view name) {
    for (const Entry& e : entries())
        if (e.name == name) return e;
    ADD_FAILURE() << name;
    return entries().front();
}

TEST(ApiCatalog, EveryMethodHasOneRowInPublishedOrder) {
    const auto& all = methods();
    // Must stop the test on a mismatch: the loop below indexes the expected order with the
    // positions of this list.
    ASSERT_EQ(all.size(), method_count);
    std::set<std::string> names;
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].name, method_order[i]) << i;
        names.insert(all[i].name);
    }
    // The set drops duplicates, so it is as large as the list only if no name occurs twice.
    EXPECT_EQ(names.size(), method_count) << "a name repeats";
    for (const auto& known : method_catalog) EXPECT_TRUE(names.contains(std::string(known.name))) << known.name;

    const std::vector<std::string> first = {"workspace.snapshot", "workspace.mutate", "hello", "session.spawn_tracked"};
    const std::vector<std::string> last = {"app.reply", "api.list", "api.describe", "api.llms"};
    // Compares both ends in one pass: for i from 0 to 3 the second index runs from the fourth last
    // method to the last one.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(all[i].name, first[i]);
        EXPECT_EQ(all[all.size() - 4 + i].name, last[i]);
    }
    // Built once: the same list every time.
    EXPECT_EQ(&methods(), &all);
}

// Summaries and result names are compared as whole strings, punctuation included. The result is
// free text for the reader: it can be a type name, a shape such as "{subscribed}", or "{}" for an
// empty answer.
TEST(ApiCatalog, RowsCarryTheirTextsExactly) {
    struct Case {
        const char* name;
        const char* summary;
        const char* result;
    };
    const Case cases[] = {
        {"session.list", "Every session record and project.", "SessionListResult"},
        {"hello", "Open a control session: protocol version and client build; answers the Engine's identity.",
         "HelloResult"},
        {"search.global",
         "One bounded search over every session's screen, history and live Claude/Codex conversation.",
         "GlobalSearchResult"},
        {"events.subscribe", "Stream events on this connection, replaying from sinceSeq.", "{subscribed}"},
        {"app.actions.publish", "The app's exported actions; this connection performs them.", "{registered}"},
        {"computer.act", "One Cua Driver step under the caller's own cursor.", "Value"},
        {"session.kill", "Stop a session's process; the record stays.", "{}"},
        {"api.llms", "The whole API as compact text for an Agent.", "ApiTextResult"},
    };
    for (const Case& c : cases) {
        const ApiMethod& m = method(c.name);
        EXPECT_EQ(m.summary, c.summary) << c.name;
        EXPECT_EQ(m.result, c.result) << c.name;
    }
    // A misspelled name gives null rather than a near match.
    EXPECT_EQ(find("session.lsit"), nullptr);
}

TEST(ApiCatalog, EveryExampleFitsItsOwnSchema) {
    // Goes over the complete list, so a newly added method is covered without changing this test.
    for (const ApiMethod& m : methods()) {
        ASSERT_TRUE(m.params.is_object()) << m.name;
        const json::Value* dialect = m.params.find("$schema");
        ASSERT_NE(dialect, nullptr) << m.name;
        EXPECT_EQ(*dialect, json::Value("https://json-schema.org/draft/2020-12/schema")) << m.name;
        const json::Value* title = m.params.find("title");
        ASSERT_NE(title, nullptr) << m.name;
        // The title names the params record the protocol's own method list pairs with the method.
        EXPECT_EQ(*title, json::Value(method_catalog[find_method(m.name)].params->name)) << m.name;
        EXPECT_TRUE(m.example.is_object()) << m.name << ": " << json::to_text(m.example);
        // The last argument is the name the validator gives to the root, which is why its messages
        // read like "params.text must be string".
        auto valid = json_schema::validate(m.example, m.params, "params");
        EXPECT_TRUE(valid.has_value()) << m.name << ": " << json::to_text(m.example) << ": "
                                       << (valid ? "" : valid.error());
        // Every reference the document holds resolves inside it.
        const std::string text = json::to_text(m.params);
        // Searches the serialized document, which finds references at any depth without walking
        // the tree. It relies on the compact writer putting no space after the colon.
        for (std::size_t at = text.find("\"$ref\":\""); at != std::string::npos; at = text.find("\"$ref\":\"", at + 1)) {
            // The search text is eight characters long, so at + 8 is the "#" and at + 9 the first
            // character of the pointer: "#/$defs/KeyAction" gives "/$defs/KeyAction", the form the
            // resolver takes.
            const std::size_t start = at + 9, end = text.find('"', start);
            const std::string pointer = text.substr(start, end - start);
            EXPECT_NE(json_schema::resolve_pointer(m.params, pointer), nullptr) << m.name << " " << pointer;
        }
    }
}

// These examples carry values that a generator could not derive from a schema, such as "npm test"
// or an action name. The expected texts have their keys in alphabetical order, as the writer puts
// them out.
TEST(ApiCatalog, HandWrittenExamplesAreExact) {
    const std::pair<const char*, const char*> cases[] = {
        {"workspace.mutate",
         R"({"expectedRevision":3,"mutation":{"paneId":"<paneId>","tabId":"<tabId>","type":"zoomPane"}})"},
        {"session.spawn", R"({"cwd":"/Users/me/project","kind":"shell"})"},
        {"session.send_key", R"({"key":{"named":"enter"},"sessionID":"<sessionID>"})"},
        {"session.send_text", R"({"sessionID":"<sessionID>","submit":true,"text":"npm test"})"},
        {"app.perform", R"({"action":"split-pane-right","args":{}})"},
        {"api.describe", R"({"name":"session.send_text"})"},
    };
    for (const auto& [name, example] : cases) EXPECT_EQ(json::to_text(method(name).example), example) << name;
    EXPECT_EQ(method("session.send_text").example.find("submit")->kind(), json::Value::Kind::boolean);
}

TEST(ApiCatalog, MadeExamplesFollowTheSchema) {
    // Methods without params take {} and the document has no definitions.
    for (const char* name : {"session.list", "workspace.snapshot", "api.list", "daemon.shutdown"}) {
        // A method without params still publishes a titled schema and an example, so a client can
        // treat it like the others.
        const ApiMethod& m = method(name);
        EXPECT_EQ(json::to_text(m.example), "{}") << name;
        EXPECT_EQ(m.params.find("title")->as_string(), "EmptyParams") << name;
        EXPECT_EQ(m.params.find("$defs"), nullptr) << name;
    }
    // A required string is filled with its property name in angle brackets, which tells the reader
    // what belongs there.
    EXPECT_EQ(json::to_text(method("session.kill").example), R"({"sessionID":"<sessionID>"})");
    EXPECT_EQ(method("session.kill").params.find("title")->as_string(), "SessionIdParams");
    // Rows that share a params type publish equal documents.
    EXPECT_EQ(method("session.kill").params, method("session.wake").params);
}

// Types clients know by name are one definition each, referred to where
// they are used; nothing else is shared.
TEST(ApiCatalog, OnlyNamedTypesAreSharedDefinitions) {
    // A type that becomes a shared definition has to be added to this set, and one that stops
    // being shared has to be taken out; the test fails in both directions.
    const std::set<std::string> named = {
        "AgentKind",       "DateMillis",        "ControlError",      "ApiRequestDraft",  "ApiHeaderDraft",
        "ApiEnvironmentDraft", "ApiVariableDraft", "SessionSpawnParams", "HistoryEntry", "RenameAuthor",
        "SessionDiffBase", "IntegrateStrategy", "TerminalPalette",   "TerminalAppearance", "Key",
        "NamedKey",        "KeypadKey",         "KeyAction",         "Modifiers",        "DirectoryListMode",
        "AppActionSpec",   "ActionRisk",        "TaskStatus",        "SearchCursor",     "ComputerSetupAction",
        "ScheduleWhen",    "WorkspaceMutation", "LayoutNodeId",      "DockEdge"};
    // Gathers the names over the whole list, since a single method uses only some of them.
    std::set<std::string> reached;
    for (const ApiMethod& m : methods()) {
        const json::Value* defs = m.params.find("$defs");
        if (defs == nullptr) continue;
        for (const auto& [name, body] : defs->as_object()) {
            // Catches a shared definition that nobody listed, and names the method that introduced
            // it; the comparison after the loop catches a listed type that is no longer shared.
            EXPECT_TRUE(named.contains(name)) << m.name << ": " << name;
            reached.insert(name);
        }
    }
    // And every one of them is a definition somewhere, not written in place.
    EXPECT_EQ(reached, named);

    struct Case {
        const char* method;
        const char* pointer;  // the property that uses the enumeration
        const char* property;
        const char* definition;
    };
    // The property text shows the reference with its default beside it, as in the KeyAction row.
    // The default belongs to the place of use, so the definition itself stays free of it and can
    // be shared by places with other defaults.
    const std::vector<Case> cases = {
        {"session.send_key", "/properties/action", R"({"$ref":"#/$defs/KeyAction","default":"press"})",
         R"({"description":"Key release has no byte representation in the legacy terminal protocol.",)"
         R"("enum":["press","repeat","release"],"type":"string"})"},
        {"worktree.integrate", "/properties/strategy", R"({"$ref":"#/$defs/IntegrateStrategy","default":"merge"})",
         R"({"enum":["merge","squash","cherry_pick"],"type":"string"})"},
        {"app.actions.publish", "/$defs/AppActionSpec/properties/risk", R"({"$ref":"#/$defs/ActionRisk","default":"safe"})",
         R"({"description":"How much an action can lose. Gates on the MCP side read it: a\ndestructive action needs )"
         R"(an explicit `session_id` that the calling\nAgent is allowed to manage, or it is reserved for the person.",)"
         R"("oneOf":[{"const":"safe","description":"Changes what the window shows: focus, splits, zoom, sidebar, )"
         R"(theme.","type":"string"},{"const":"destructive","description":"Closes, quits, archives or removes )"
         R"(something.","type":"string"}]})"},
        {"task.report", "/properties/status", R"({"$ref":"#/$defs/TaskStatus"})",
         R"({"oneOf":[{"enum":["awaiting_acknowledgement","acknowledged","blocked","completed","failed"],)"
         R"("type":"string"},{"const":"cancelled","description":"The sender withdrew the task. Terminal, like )"
         R"(completion.","type":"string"}]})"},
        {"terminal.configure", "/$defs/TerminalPalette/properties/appearance", R"({"$ref":"#/$defs/TerminalAppearance"})",
         R"({"description":"The light or dark family of the terminal theme a Session is shown in.",)"
         R"("enum":["light","dark"],"type":"string"})"},
        {"workspace.mutate", "/$defs/WorkspaceMutation/oneOf/12/properties/node", R"({"$ref":"#/$defs/LayoutNodeId"})",
         R"({"oneOf":[{"properties":{"id":{"type":"string"},"type":{"const":"pane","type":"string"}},)"
         R"("required":["type","id"],"type":"object"},{"properties":{"id":{"type":"string"},"type":{"const":"split",)"
         R"("type":"string"}},"required":["type","id"],"type":"object"}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        const json::Value& doc = method(c.method).params;
        const json::Value* property = json_schema::resolve_pointer(doc, c.pointer);
        ASSERT_NE(property, nullptr);
        EXPECT_EQ(json::to_text(*property), c.property);
        // Drops the leading "#", because the resolver takes a plain pointer: "#/$defs/ActionRisk"
        // becomes "/$defs/ActionRisk".
        const std::string target = property->find("$ref")->as_string().substr(1);
        const json::Value* definition = json_schema::resolve_pointer(doc, target);
        ASSERT_NE(definition, nullptr);
        EXPECT_EQ(json::to_text(*definition), c.definition);
    }
    // The check goes through the reference.
    EXPECT_EQ(json_schema::validate(parse(R"({"sessionID":"s","key":{"character":"a"},"action":"hold"})"),
                                    method("session.send_key").params, "params")
                  .error()
                  .substr(0, 14),
              "params.action ");
}

// The texts agents read sit where the documents use them.
TEST(ApiCatalog, DescriptionsStandInTheDocuments) {
    // A number in a pointer picks an element of an array, counted from zero: "/oneOf/1/const" is
    // the constant of the second alternative. The line breaks inside the expected texts are part
    // of the published description and are compared too.
    const struct {
        const char* method;
        const char* pointer;
        const char* text;
    } cases[] = {
        {"session.spawn", "/properties/keepOpen/description",
         "For a command (an `argv`, or a `generic` kind's command line): keep its\ntab after any exit, a clean one "
         "included. Without it a command's tab\ncloses on success and stays when it failed or was killed within\n"
         "[`QUICK_EXIT_MILLIS`]. Rejected for Agents and login shells,\nwhose tabs already outlive their programs."},
        {"session.read_image", "/properties/key/description", "The key of an [`ImageAnchor`]."},
        {"app.perform", "/properties/actor/description",
         "The Agent session asking ([`actor_field`]). Set\nby `pemutal-mcp` and the CLI inside an Agent, never by the app."},
        {"session.send_key", "/description", "One key event; ordinary Enter is a carriage return, never pasted text."},
        {"session.send_key", "/$defs/Modifiers/description", "Keyboard modifiers relevant to terminal input."},
        {"session.rename", "/$defs/RenameAuthor/oneOf/1/const", "agentForUser"},
        {"task.list", "/properties/role/description", "`sent`, `assigned`, or omitted for both."},
        {"schedule.create", "/$defs/ScheduleWhen/oneOf/0/description", "Fires once, then the schedule disables itself."},
        {"terminal.configure", "/properties/shellIntegration/description",
         "Whether new zsh and bash terminals get Pemu's OSC 133 prompt and\ncommand marks without any setup."},
        {"session.find_history", "/properties/maxMatches/description",
         "The page ends at the first row boundary at or past this many matches."},
        {"session.read_transcript", "/properties/turns/description",
         "Most recent turns to return; the Engine clamps it to 1\u2013100."},
    };
    for (const auto& c : cases) {
        const json::Value* at = json_schema::resolve_pointer(method(c.method).params, c.pointer);
        // The pointer must resolve before its text is read; a miss ends the test here with the
        // method and pointer in the message.
        ASSERT_NE(at, nullptr) << c.method << c.pointer;
        EXPECT_EQ(at->as_string(), c.text) << c.method << c.pointer;
    }
    // "f13" reads only through its described constant, "f24" through the list.
    const json::Value& send_key = method("session.send_key").params;
    for (const char* key : {"f13", "f24", "enter"}) {
        // Builds params such as {"sessionID":"s","key":{"named":"f13"}}; the raw string ends just
        // after the opening quote of the key name.
        const json::Value params = parse(std::string(R"({"sessionID":"s","key":{"named":")") + key + "\"}}");
        EXPECT_TRUE(json_schema::validate(params, send_key, "params").has_value()) << key;
    }
    // One past the highest accepted function key in this test, which shows that the names are a
    // closed set and not just any string.
    EXPECT_FALSE(json_schema::validate(parse(R"({"sessionID":"s","key":{"named":"f25"}})"), send_key, "params").has_value());
}

TEST(ApiCatalog, SpawnTrackedDocumentNamesTheSpawnRequest) {
    const json::Value& doc = method("session.spawn_tracked").params;
    EXPECT_EQ(doc.find("title")->as_string(), "SessionSpawnTrackedParams");
    // Closes the schema to unknown keys, in line with the reader, which refuses an extra key in a
    // later test.
    EXPECT_EQ(*doc.find("additionalProperties"), json::Value(false));
    EXPECT_EQ(json::to_text(*doc.find("required")), R"(["senderID","operationID","spawn"])");
    // The nested request is referred to and not copied in, so its schema is written once, under
    // the definitions.
    EXPECT_EQ(json::to_text(*doc.find("properties")->find("spawn")), R"({"$ref":"#/$defs/SessionSpawnParams"})");
    const json::Value* spawn = json_schema::resolve_pointer(doc, "/$defs/SessionSpawnParams");
    ASSERT_NE(spawn, nullptr);
    EXPECT_NE(spawn->find("properties"), nullptr);
    // The root type is the document itself and must not show up a second time among its own
    // definitions.
    EXPECT_EQ(doc.find("$defs")->find("SessionSpawnTrackedParams"), nullptr);
    // Named types the spawn request reaches are shared definitions too.
    EXPECT_NE(json_schema::resolve_pointer(doc, "/$defs/AgentKind"), nullptr);

    const json::Value bad_spawn = parse(R"({"senderID":"a","operationID":"o","spawn":{"kind":5}})");
    auto refused = json_schema::validate(bad_spawn, doc, "params");
    // The same bad request goes to the schema and then to the reader, and both have to refuse it.
    // A client that validates beforehand should not pass something the engine turns down.
    EXPECT_FALSE(refused.has_value());
    EXPECT_FALSE(entry("session.spawn_tracked").check(bad_spawn).has_value());
    // The check's refusals name the record itself.
    const std::pair<const char*, const char*> named[] = {
        {R"("x")", "invalid type: string \"x\", expected struct SessionSpawnTrackedParams"},
        {R"(["a","o"])", "invalid length 2, expected struct SessionSpawnTrackedParams with 3 elements"},
    };
    for (const auto& [text, message] : named) {
        const auto checked = entry("session.spawn_tracked").check(parse(text));
        ASSERT_FALSE(checked.has_value()) << text;
        EXPECT_EQ(checked.error(), message) << text;
    }
}

TEST(ApiCatalog, PassThroughDocumentAndCheck) {
    EXPECT_EQ(json::to_text(method("test.run").params),
              R"({"$schema":"https://json-schema.org/draft/2020-12/schema","additionalProperties":true,)"
              R"("description":"A browser or test step, passed through to the browser pool as is.",)"
              R"("title":"PassThrough","type":"object"})");
    // Both methods forward their params unchanged, so they publish one and the same open document.
    EXPECT_EQ(method("browser.act").params, method("test.run").params);
    EXPECT_TRUE(check_pass_through(json::Value(json::Object{})).has_value());
    // Nested arrays, objects and nulls are accepted; what is required is an object at the top.
    EXPECT_TRUE(check_pass_through(parse(R"({"a":[1,null,{"b":{}}],"c":null})")).has_value());
    for (const char* text : {"[]", "\"x\"", "null", "3", "true"}) {
        auto r = check_pass_through(parse(text));
        ASSERT_FALSE(r.has_value()) << text;
        // Only the ending is compared, because the start of the message depends on which kind of
        // value was passed.
        EXPECT_TRUE(r.error().ends_with("expected a map")) << r.error();
    }
}

// The row's schema and its reader agree on typical params; a wrong type is
// refused by both, the schema with the validator's sentence.
TEST(ApiCatalog, SchemasOfRealRecordsAgreeWithTheirReaders) {
    struct Case {
        const char* method;
        const char* params;
        const char* refusal;  // nullptr: both accept
    };
    // The refusals show that nothing is converted: "1" is no integer and 5 is no string. They also
    // show how the schema words an optional list, "must be array or null".
    const Case cases[] = {
        {"session.send_text", R"({"sessionID":"s1","text":"ls","submit":true})", nullptr},
        {"session.send_text", R"({"sessionID":"s1","text":5,"submit":false})", "params.text must be string"},
        {"session.send_text", R"({"sessionID":"s1","submit":false})", "missing required argument: text"},
        {"session.spawn", R"({"cwd":"/tmp","kind":"shell"})", nullptr},
        {"session.spawn", R"({"cwd":"/tmp","kind":"claude-code","argv":["a"],"initialCols":80})", nullptr},
        {"session.spawn", R"({"cwd":7,"kind":"shell"})", "params.cwd must be string"},
        {"session.spawn", R"({"cwd":"/tmp","kind":"shell","argv":"ls -l"})", "params.argv must be array or null"},
        {"hello", R"({"proto":1,"build":"x"})", nullptr},
        {"hello", R"({"proto":"1","build":"x"})", "params.proto must be integer"},
        {"session.kill", R"({"sessionID":"s1"})", nullptr},
        {"session.kill", R"({"sessionID":null})", "params.sessionID must be string"},
        {"session.list", R"({})", nullptr},
    };
    for (const Case& c : cases) {
        const json::Value params = parse(c.params);
        const ApiMethod& m = method(c.method);
        // The schema and the reader judge the same value independently; the branches below require
        // the same verdict from both.
        auto valid = json_schema::validate(params, m.params, "params");
        auto read = entry(c.method).check(params);
        if (!c.refusal) {
            EXPECT_TRUE(valid.has_value()) << c.method << " " << c.params << ": " << (valid ? "" : valid.error());
            EXPECT_TRUE(read.has_value()) << c.method << " " << c.params << ": " << (read ? "" : read.error());
        } else {
            ASSERT_FALSE(valid.has_value()) << c.method << " " << c.params;
            EXPECT_EQ(valid.error(), c.refusal) << c.method << " " << c.params;
            // Only the schema's sentence is fixed by the table. The reader words its own errors,
            // so here it merely has to refuse.
            EXPECT_FALSE(read.has_value()) << c.method << " " << c.params;
        }
    }
}

TEST(ApiCatalog, ChecksReadAsTheReaders) {
    // The message must mention the absent key, so that the caller can tell what to add.
    auto missing = entry("session.spawn_tracked").check(parse(R"({"senderID":"a","spawn":{"kind":"shell","cwd":"/"}})"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("operationID"), std::string::npos) << missing.error();
    auto extra = entry("session.spawn_tracked")
                     .check(parse(R"({"senderID":"a","operationID":"o","spawn":{"kind":"shell","cwd":"/"},"more":1})"));
    ASSERT_FALSE(extra.has_value());
    EXPECT_NE(extra.error().find("more"), std::string::npos) << extra.error();
    // The counterpart of the two refusals above: the same request with the id present and without
    // the extra key is accepted, so those refusals come from the one thing changed in each.
    EXPECT_TRUE(entry("session.spawn_tracked")
                    .check(parse(R"({"senderID":"a","operationID":"o","spawn":{"kind":"shell","cwd":"/"}})"))
                    .has_value());

    // Records with embedded keys take no positional form; plain ones do.
    EXPECT_FALSE(entry("session.list_dir").check(parse(R"(["s1"])")).has_value());
    EXPECT_FALSE(entry("schedule.update").check(parse(R"(["id"])")).has_value());
    // The single element fills sessionID, the only member of this record's example.
    EXPECT_TRUE(entry("session.kill").check(parse(R"(["s1"])")).has_value());
    for (const Entry& e : entries()) {
        // A plain string goes to each reader. A refusal must not mention a line or column, since
        // the check works on a parsed value that has no position in a text.
        auto r = e.check(json::Value("not params"));
        if (!r) {
            EXPECT_EQ(r.error().find(" at line "), std::string::npos) << e.name << ": " << r.error();
        }
    }
}

TEST(ApiCatalog, UnlistedRowsComeLastInDeclarationOrder) {
    auto nothing = [] { return json::Value(json::Object{{"type", "object"}}); };
    auto ok = [](const json::Value&) -> std::expected<void, std::string> { return {}; };
    // Two names come from the published order, given here in the wrong sequence, and two are in no
    // list.
    const Entry rows[] = {
        {"zz.second", "b", "{}", +nothing, +ok, nullptr},
        {"api.llms", "l", "{}", +nothing, +ok, nullptr},
        {"aa.third", "c", "{}", +nothing, +ok, nullptr},
        {"hello", "h", "{}", +nothing, +ok, nullptr},
    };
    const auto published = publish(rows);
    std::vector<std::string> names;
    for (const auto& m : published) names.push_back(m.name);
    // hello moves ahead of api.llms, as the published order has it. The unlisted rows follow as
    // declared, zz.second before aa.third, which an alphabetical sort would have swapped.
    EXPECT_EQ(names, (std::vector<std::string>{"hello", "api.llms", "zz.second", "aa.third"}));
}

TEST(ApiCatalog, InstanceMakesExamplesFromSchemas) {
    struct Case {
        const char* what;
        const char* schema;
        const char* want;
    };
    // The rows fix which keyword wins: const and enum come before type, and a null alternative is
    // passed over when another one exists. Integers start from zero and are raised to the minimum
    // when that is higher, so a minimum of 1 gives 1 and a minimum of -1 gives 0. Only required
    // properties are filled in, and a required name without a property schema is left out. A
    // reference that leads nowhere or back to itself ends as null instead of failing or looping.
    const Case cases[] = {
        {"nullable string under a name", R"({"type":"object","properties":{"cwd":{"type":["null","string"]}},"required":["cwd"]})",
         R"({"cwd":"<cwd>"})"},
        {"top-level string", R"({"type":"string"})", R"("<text>")"},
        {"null-first anyOf takes the other branch",
         R"({"properties":{"n":{"anyOf":[{"type":"null"},{"type":"integer","minimum":1}]}},"required":["n"]})",
         R"({"n":1})"},
        {"negative minimum", R"({"properties":{"n":{"type":"integer","minimum":-1}},"required":["n"]})", R"({"n":0})"},
        {"fractional minimum", R"({"properties":{"n":{"type":"number","minimum":0.5}},"required":["n"]})",
         R"({"n":0})"},
        {"no required list", R"({"type":"object","properties":{"a":{"type":"string"}}})", "{}"},
        {"required name without a property", R"({"properties":{"a":{"type":"boolean"}},"required":["a","b"]})",
         R"({"a":false})"},
        {"a schema that refers to itself", R"({"$ref":"#"})", "null"},
        {"a reference to nowhere", R"({"$ref":"#/nowhere"})", "null"},
        {"a reference to nowhere beside properties", R"({"$ref":"#/nowhere","properties":{}})", "{}"},
        {"enum wins over type", R"({"type":"string","enum":["a","b"]})", R"("a")"},
        {"const wins, null included", R"({"type":"string","const":null})", "null"},
        {"oneOf of nulls takes the first", R"({"oneOf":[{"type":"null","title":"x"},{"type":"null"}]})", "null"},
        {"array and unknown type", R"({"properties":{"a":{"type":"array"},"b":{"type":"thing"}},"required":["a","b"]})",
         R"({"a":[],"b":null})"},
        {"type list of nulls", R"({"type":["null"]})", "null"},
        {"reference into definitions",
         R"({"$defs":{"K":{"enum":["x"]}},"properties":{"k":{"$ref":"#/$defs/K"}},"required":["k"]})",
         R"({"k":"x"})"},
    };
    for (const Case& c : cases) {
        const json::Value schema = parse(c.schema);
        // The schema is passed twice because it is both the part to make an example for and the
        // document its references point into. No property name is given, so a bare string becomes
        // "<text>" and not a named placeholder.
        EXPECT_EQ(json::to_text(instance(schema, schema, std::nullopt, 0)), c.want) << c.what;
    }
    // Beyond sixteen levels of nesting the example stops.
    json::Value deep = json::Object{{"type", "string"}};
    // Wraps the string schema in twenty objects, each requiring one property "a" that holds the
    // previous schema. Twenty is past the limit of sixteen, so the innermost string lies out of
    // reach.
    for (int i = 0; i < 20; ++i)
        deep = json::Object{{"properties", json::Object{{"a", deep}}}, {"required", json::Array{json::Value("a")}}};
    const std::string text = json::to_text(instance(deep, deep, std::nullopt, 0));
    EXPECT_NE(text.find("null"), std::string::npos) << text;
    // "<a>" would appear only if the innermost string had been reached, so its absence, together
    // with the null above, shows that the descent was cut off.
    EXPECT_EQ(text.find("<a>"), std::string::npos) << text;
}

// No row publishes a bare object schema that any object passes: a row
// whose params have required keys refuses a stray object with the
// reader's message, which names no position.
TEST(ApiCatalog, NoRowIsOpenAndStrayObjectsAreRefused) {
    // One key that no record is expected to know, used to provoke a refusal.
    const json::Value stray = parse(R"({"nonsense":1})");
    const json::Value placeholder_shape = parse(R"({"type":"object"})");
    std::size_t refused = 0;
    for (const Entry& e : entries()) {
        SCOPED_TRACE(std::string(e.name));
        const json::Value schema = e.schema();
        json::Object bare = schema.as_object();
        // The dialect and the title are taken out first, because they would make even an empty
        // object schema look different from the bare shape.
        bare.erase("$schema");
        bare.erase("title");
        EXPECT_NE(json::Value(std::move(bare)), placeholder_shape);
        const json::Value* required = schema.find("required");
        // A row without required keys may accept the stray object, so it is held only to the
        // comparison above.
        if (required == nullptr || !required->is_array() || required->as_array().empty()) continue;
        auto r = e.check(stray);
        ASSERT_FALSE(r.has_value());
        // Both openings are valid: a record that refuses unknown keys can stop at "nonsense"
        // before it notices what is missing, while one that ignores them gets as far as the
        // missing field.
        EXPECT_TRUE(r.error().starts_with("missing field `") || r.error().starts_with("unknown field `nonsense`"))
            << r.error();
        EXPECT_EQ(r.error().find(" at line "), std::string::npos) << r.error();
        ++refused;
    }
    // Guards the loop itself. If the schemas lost their required lists, the rows would be skipped
    // and the test would pass without checking a refusal; more than sixty must have been made.
    EXPECT_GT(refused, 60U);
    EXPECT_EQ(entry("voice.speak").check(stray).error(), "missing field `sessionID`");
    // Two calls of a schema give the same document.
    for (const Entry& e : entries()) EXPECT_EQ(e.schema(), e.schema()) << e.name;
}

TEST(ApiCatalog, NewlyTypedRowsReadByTheirRules) {
    struct Case {
        const char* method;
        const char* params;
        const char* refusal;  // nullptr: reads
    };
    // Several rows sit close together on purpose. Leaving out "probe" reads but an explicit null
    // does not, while "readAloud" does take null. An action may be written as "restart" or as
    // {"restart":null}, yet an unlisted name is refused.
    const Case cases[] = {
        {"voice.speak", R"({"sessionID":"s","text":"done"})", nullptr},
        {"voice.speak", R"({"sessionID":"s"})", "missing field `text`"},
        {"voice.spoken", R"({"sessionID":"s","turn":-1})", "invalid value"},
        {"voice.phone_reader", R"({"readAloud":null})", nullptr},
        {"voice.phone_reader", R"({"readAloud":"yes"})", "invalid type"},
        {"computer.act", R"({"sessionID":"s","tool":"tools"})", nullptr},
        {"computer.status", R"({})", nullptr},
        {"computer.status", R"({"probe":null})", "invalid type: null"},
        {"computer.setup", R"({"action":"restart"})", nullptr},
        {"computer.setup", R"({"action":{"restart":null}})", nullptr},
        {"computer.setup", R"({"action":"reinstall"})", "unknown variant"},
        {"computer.setup", R"({})", "missing field `action`"},
        {"agent.configure", R"({"kind":"codex","showInQuickCreate":true,"launchArgs":["--x"]})", nullptr},
        {"agent.configure", R"({"kind":"codex"})", "missing field `showInQuickCreate`"},
        {"app.perform", R"({"action":"zoom"})", nullptr},
        {"app.perform", R"({"args":{}})", "missing field `action`"},
        {"app.reply", R"({"requestId":1,"result":null})", nullptr},
        {"app.actions.publish", R"({"actions":[{"name":"n","title":"t"}]})", "missing field `args`"},
        {"api.describe", R"({"name":"hello"})", nullptr},
        {"session.open_api_request", R"({"sessionID":"s","request":{"method":"get","url":""}})", nullptr},
    };
    for (const Case& c : cases) {
        auto r = entry(c.method).check(parse(c.params));
        if (!c.refusal) {
            EXPECT_TRUE(r.has_value()) << c.method << " " << c.params << ": " << (r ? "" : r.error());
        } else {
            // Ends the test when params that should be refused are accepted, because the next line
            // reads the error, which exists only after a refusal.
            ASSERT_FALSE(r.has_value()) << c.method << " " << c.params;
            // Looks for a fragment, so a row can fix the kind of error without repeating the
            // complete message.
            EXPECT_NE(r.error().find(c.refusal), std::string::npos) << c.method << ": " << r.error();
        }
    }
}

TEST(ApiCatalog, PublishedMethodAsJson) {
    const json::Value v = to_value(method("session.kill"));
    std::vector<std::string> keys;
    for (const auto& [k, _] : v.as_object()) keys.push_back(k);
    // The exact list means that a new member of the published form fails here until it is added;
    // the keys come out in alphabetical order.
    EXPECT_EQ(keys, (std::vector<std::string>{"example", "name", "params", "result", "summary"}));
    // The result stays the string "{}" in the JSON form; it is a description of the answer, not an
    // empty object.
    EXPECT_EQ(v.find("result")->as_string(), "{}");
}

}  // namespace
}  // namespace pemu::proto::api_catalog
