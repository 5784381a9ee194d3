// The records as their readers, writers and schemas give them: the edge
// cases of the worktree, host, readiness and app action records through all
// three readers, every record reading back what it writes, every schema
// describing something, and the descriptions the catalog publishes.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "command_run.hpp"
#include "pemu/json/json.hpp"
#include "pemu/proto/methods/api_catalog.hpp"
#include "read_rows.hpp"

namespace pemu::proto {
namespace record_forms_test {
namespace {

using testing::probe;

// One input and the one answer wanted for it. `record` is pasted into the probe's command line, so
// it must be a name the probe knows, while `input` is what the probe is given to read. A single
// expected string serves all three readers, so a row can only hold a case on which they agree once
// the position is cut off.
struct Case {
    const char* record;
    const char* input;
    // "ok " and the record as written, or "error: " and the message without
    // its position; every reader gives the same.
    const char* expected;
};

// In the positional rows the length in the message is the place of the first slot that cannot be
// left off, which may lie past the input's end. `[]` for AppActionsPublishParams reports 1, since
// slot 0 has a default and slot 1 does not; `["a","b"]` for AppActionSpec reports 4, since slots 2
// and 3 are passed over first. The last row shows two ways of writing nothing: the entry leaves
// absent fields out, while its nested `health` writes them as null.
const Case cases[] = {
    // An item's kind: the plain id, or the keyed form the agent kind reader takes.
    {"AgentReadinessItem", R"({"kind":{"codex":{}},"binary":"c"})",
     R"(ok {"kind":"codex","binary":"c","show_in_quick_create":true})"},
    {"AgentReadinessItem", R"({"kind":"","binary":"c"})",
     R"(ok {"kind":"","binary":"c","show_in_quick_create":true})"},
    {"AgentReadinessItem", R"({"kind":null,"binary":"c"})",
     "error: Swift enum must be a keyed JSON object"},
    {"AgentReadinessItem", R"({"kind":{"codex":{},"shell":{}},"binary":"c"})",
     "error: Swift enum object must contain exactly one case"},
    {"AgentReadinessItem", R"({"binary":"c"})", "error: missing field `kind`"},
    // The repository search needs all three slots of its positional form.
    {"HostLocateRepoParams", "[]",
     "error: invalid length 0, expected struct HostLocateRepoParams with 3 elements"},
    {"HostLocateRepoParams", "[null,null]",
     "error: invalid length 2, expected struct HostLocateRepoParams with 3 elements"},
    {"HostLocateRepoParams", "[null,null,null]", "ok {}"},
    {"HostLocateRepoParams", R"({"host":null,"originURL":null,"sessionID":null})", "ok {}"},
    {"HostListDirectoriesParams", "[]",
     "error: invalid length 0, expected struct HostListDirectoriesParams with 3 elements"},
    {"HostListDirectoriesParams", R"([null,"/"])", R"(ok {"path":"/","mode":"directories"})"},
    // App actions: what the table does not require may be left off the end.
    {"AppActionsListResult", R"({"actions":[],"build":null,"connected":true})",
     R"(ok {"connected":true,"actions":[]})"},
    {"AppActionsListResult", R"({"connected":true})", R"(ok {"connected":true,"actions":[]})"},
    {"AppActionsListResult", R"({"connected":true,"build":"b7"})",
     R"(ok {"connected":true,"build":"b7","actions":[]})"},
    {"AppActionsListResult", "[true]", R"(ok {"connected":true,"actions":[]})"},
    {"AppActionsListResult", "{}", "error: missing field `connected`"},
    {"AppActionsPublishParams", R"({"build":null,"actions":[]})",
     "error: invalid type: null, expected a string"},
    {"AppActionsPublishParams", "[]",
     "error: invalid length 1, expected struct AppActionsPublishParams with 2 elements"},
    {"AppActionSpec", R"(["a","b","","",{}])",
     R"(ok {"name":"a","title":"b","args":{},"risk":"safe"})"},
    {"AppActionSpec", R"(["a","b"])",
     "error: invalid length 4, expected struct AppActionSpec with 7 elements"},
    {"AppActionSpec", R"(["a","b","","",{},"destructive","⌘W"])",
     R"(ok {"name":"a","title":"b","args":{},"risk":"destructive","shortcut":"⌘W"})"},
    {"AppPerformParams", R"(["go"])", R"(ok {"action":"go","args":{}})"},
    {"AppPerformParams", R"(["go",null,"s1"])", R"(ok {"action":"go","args":null,"actor":"s1"})"},
    {"AppReplyParams", "[7]", R"(ok {"requestId":7})"},
    {"AppReplyParams", "[]",
     "error: invalid length 0, expected struct AppReplyParams with 3 elements"},
    // An integration result without conflicts reads back what its writer wrote.
    {"WorktreeIntegrateResult",
     R"({"integrated":false,"sourceBranch":"f","targetCwd":"/t","commits":0})",
     R"(ok {"integrated":false,"sourceBranch":"f","targetCwd":"/t","commits":0})"},
    {"WorktreeIntegrateResult",
     R"({"integrated":false,"sourceBranch":"f","targetCwd":"/t","commits":0,"conflicts":["a.c"]})",
     R"(ok {"integrated":false,"sourceBranch":"f","targetCwd":"/t","commits":0,"conflicts":["a.c"]})"},
    {"WorktreeOverviewEntry",
     R"({"path":"/w","projectRoot":"/r","sessionID":"s","sessionStatus":{"exited":{"_0":{"code":1,"reason":"exited"}}},)"
     R"("dirty":true,"merged":false,"ageDays":3,"staleSuggestion":false,"health":{"prState":"Open"}})",
     R"(ok {"path":"/w","projectRoot":"/r","sessionID":"s","sessionStatus":{"exited":{"_0":{"code":1,"reason":"exited"}}},)"
     R"("dirty":true,"merged":false,"ageDays":3,"staleSuggestion":false,"health":{"head":null,"diskBytes":null,)"
     R"("prNumber":null,"prUrl":null,"prState":"Open","protection":null}})"},
};

// Runs the probe once and brings its answer into the shape of `expected`: the exit status picks
// the prefix and the output follows. Only an error loses its position, because the reader from
// bytes adds a line and column that the others have no text to count in.
std::string read_with(const Case& c, const char* form) {
    const auto run = probe(c.input, std::string("read ") + c.record + " --from " + form);
    std::string out = run.out;
    // Takes off the single newline that ends the probe's output; anything more would stay and make
    // the comparison fail.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return (run.status == 0 ? "ok " : "error: ") +
           (run.status == 0 ? out : rows::without_position(out));
}

TEST(RecordForms, EdgeCasesReadAlikeFromEveryReaderAndReadBack) {
    for (const Case& c : cases) {
        // The same input goes through each reader in turn, so a rule kept by one and forgotten by
        // another shows up under the name of the form that broke it.
        for (const char* form : {"bytes", "value", "buffered"}) {
            EXPECT_EQ(read_with(c, form), c.expected)
                << c.record << " " << c.input << " from " << form;
        }
        // An error row has no record to write, so only the accepted rows go on to the round trip.
        // It starts again from the original input and is judged by its exit status; the output is
        // only shown on failure.
        if (std::string_view(c.expected).starts_with("ok ")) {
            const auto again = probe(c.input, std::string("roundtrip ") + c.record);
            EXPECT_EQ(again.status, 0) << c.record << " " << c.input << ": " << again.out;
        }
    }
}

// A default-made record reads back, through every reader, as itself. A
// process identity of pid 0 is the one default its reader's check refuses.
TEST(RecordForms, EveryDefaultMadeRecordReadsBack) {
    // The set works both ways: a record named here must be refused, and one not named must read
    // back. A new record that holds a process identity by default therefore has to be added, and
    // one that stops holding it has to be taken out.
    const std::set<std::string> refused_pid_zero = {"ProcessIdentity", "ProcessFacts",
                                                    "SessionProcessInfo", "CompletedRunKey"};
    const auto all = probe("", "roundtrips");
    std::size_t records = 0;
    // Walks the output line by line, with `at` on the first character of the next line. For "A ok
    // x\n", seven bytes long, the newline is at 6 and `at` becomes 7, which ends the loop without
    // counting an empty last line.
    for (std::size_t at = 0; at < all.out.size();) {
        std::size_t end = all.out.find('\n', at);
        // A last line without a newline runs to the end of the output. If `end` stayed at npos,
        // `end + 1` would wrap to 0 and the loop would start over without end.
        if (end == std::string::npos) end = all.out.size();
        const std::string line = all.out.substr(at, end - at);
        at = end + 1;
        ++records;
        // The record's name is the line up to its first space; the verdict follows after it.
        const std::string name = line.substr(0, line.find(' '));
        if (refused_pid_zero.contains(name)) {
            EXPECT_NE(line.find("invalid process PID"), std::string::npos) << line;
        } else {
            // The spaces on both sides keep the letters "ok" inside a name or a value from passing
            // as the verdict.
            EXPECT_NE(line.find(" ok "), std::string::npos) << line;
        }
    }
    // An empty or cut-off listing would pass the loop above with nothing checked, so a floor on
    // the count guards it. Records may be added freely; the number only matters when many go
    // missing.
    EXPECT_GT(records, 280U);
    // The records the catalog and the worktree, host, readiness and app
    // action methods carry are all known.
    const auto names = probe("", "records").out;
    for (const char* name :
         {"WorktreeIntegrateParams", "WorktreeScanResult", "HostLocateRepoParams",
          "HostSyncPrefsResult", "ApiDescribeResult", "ApiRequestDraft", "AppActionsListResult",
          "ComputerActParams", "SpeakParams", "AgentReadinessResult", "SessionSpawnTrackedParams",
          "EventsWaitResult"}) {
        // The newline ties the match to the end of a line, so a longer name that merely begins
        // with this one does not count as finding it.
        EXPECT_NE(names.find(std::string(name) + "\n"), std::string::npos) << name;
    }
}

// Where a schema says nothing (`{}`), a client learns nothing of the value.
std::vector<std::string> empty_schemas(const json::Value& v, const std::string& at) {
    // Collects the path of every empty object that stands where a schema is expected. Paths begin
    // with `at` and grow by key, name or index, such as `X/properties/a/items`, so that a failure
    // says where to look.
    std::vector<std::string> found;
    // A std::function rather than `auto`, because the lambda calls itself by name. It holds
    // `found` and `walk` by reference, which is sound because it is only run before this function
    // returns.
    std::function<void(const json::Value&, const std::string&)> walk =
        [&](const json::Value& s, const std::string& where) {
            if (const json::Object* o = s.if_object()) {
                if (o->empty()) found.push_back(where);
                for (const auto& [k, member] : *o) {
                    // What stands under these keys is plain data and not a schema. A field whose
                    // default is an empty object would otherwise be reported as a schema that says
                    // nothing.
                    if (k == "default" || k == "const" || k == "enum" || k == "examples") continue;
                    // These two hold schemas by name and are no schemas themselves. Stepping
                    // straight to their members keeps `"properties":{}` of a record without fields
                    // from being reported, and lets a field that happens to be called `default` be
                    // walked like the rest.
                    if ((k == "properties" || k == "$defs") && member.is_object()) {
                        for (const auto& [name, sub] : member.as_object())
                            walk(sub, where + "/" + k + "/" + name);
                    } else {
                        // Strings, numbers and booleans land here as well and end at once, being
                        // neither object nor array. So `"additionalProperties":true` is no
                        // finding, while `"items":{}` is.
                        walk(member, where + "/" + k);
                    }
                }
            } else if (const json::Array* a = s.if_array()) {
                // Lists of schemas such as `prefixItems` are walked by index. A list of plain
                // words such as `"type":["string","null"]` passes through without effect.
                for (std::size_t i = 0; i < a->size(); ++i)
                    walk((*a)[i], where + "/" + std::to_string(i));
            }
        };
    walk(v, at);
    return found;
}

TEST(RecordForms, NoSchemaSaysNothing) {
    const auto all = probe("", "schemas");
    ASSERT_EQ(all.status, 0);
    std::size_t records = 0;
    for (std::size_t at = 0; at < all.out.size();) {
        std::size_t end = all.out.find('\n', at);
        if (end == std::string::npos) end = all.out.size();
        // Each output line is a JSON document of its own, an object with the record's `name` and
        // its `schema`, so one that fails to parse is reported before its members are asked for.
        auto entry = json::parse(all.out.substr(at, end - at));
        at = end + 1;
        ASSERT_TRUE(entry) << entry.error().display();
        ++records;
        const json::Value* name = entry->find("name");
        const json::Value* schema = entry->find("schema");
        ASSERT_TRUE(name && name->is_string() && schema);
        // Compared with an empty list rather than tested for emptiness, so that the failure prints
        // the paths that were found.
        EXPECT_EQ(empty_schemas(*schema, name->as_string()), std::vector<std::string>{});
    }
    EXPECT_GT(records, 280U);
    // The grapheme pair is [column, text], exactly two.
    auto row = json::parse(probe("", "schema RowMetadata").out);
    ASSERT_TRUE(row);
    // Equal `minItems` and `maxItems` fix the pair's length, and `prefixItems` gives each place
    // its own type: a column from 0 to 65535, then the text. The comparison is on the written
    // text, whose keys come out sorted, so it also fails when a keyword is added.
    EXPECT_EQ(
        json::to_text(
            *row->find("$defs")->find("RowMetadata")->find("properties")->find("graphemes")),
        R"({"default":[],"items":{"maxItems":2,"minItems":2,"prefixItems":[{"format":"uint16",)"
        R"("maximum":65535,"minimum":0,"type":"integer"},{"type":"string"}],"type":"array"},"type":"array"})");
}

// Looks up the schema of one property. The result is a reference into `doc`, which must outlive
// it; a miss gives a reference to a static value, since a local one would be gone on return.
const json::Value& property(const json::Value& doc, std::string_view key) {
    static const json::Value none;
    const json::Value* props = doc.find("properties");
    const json::Value* p = props ? props->find(key) : nullptr;
    return p ? *p : none;
}

// A missing description and one that is not a string both give "(none)". An empty string stays
// empty, so the checks below can tell a blank description from none.
std::string description(const json::Value& schema) {
    const json::Value* d = schema.find("description");
    return d && d->is_string() ? d->as_string() : std::string("(none)");
}

TEST(RecordForms, TheCatalogPublishesTheMethodsDescriptions) {
    struct Text {
        const char* method;
        const char* key;  // empty: the document's own description
        const char* text;
    };
    // The texts are compared byte for byte. Neighbouring literals are joined without anything
    // between them, so each space and each `\n` written here belongs to the published description,
    // and rewrapping a literal must not move them.
    const Text texts[] = {
        {"worktree.integrate", "",
         "Brings a source session's committed branch into the target session's\ncheckout. The "
         "target must be clean; "
         "conflicts abort and are reported."},
        {"host.initialize", "",
         "`host.initialize`: bootstrap and verify the exact packaged Remote Helper,\nprobe logout "
         "survival, and capture "
         "the remote account/cwd environment.\nThe result deliberately excludes environment values "
         "and "
         "authentication\ndiagnostics because both can contain secrets."},
        {"host.initialize", "host", "`HostEntry.id` from `hosts.json`."},
        {"host.initialize", "forceReinstall",
         "Force the packaged artifact through upload and activation even when\nthe exact Build ID "
         "already probes "
         "successfully. Activation remains\ncontent-addressed and never overwrites a different "
         "live build."},
        {"host.list_directories", "",
         "`host.list_directories`: list one directory level on the selected\nexecution host. `host "
         "= None` addresses "
         "the Engine's local machine.\n\nThe operation is deliberately shallow and bounded. It is "
         "the backend for\nthe "
         "New Agent folder picker, not a general remote filesystem protocol."},
        {"host.locate_repo", "",
         "`host.locate_repo`: find a checkout of a repo on a host by origin URL.\nProvide either "
         "`origin_url` "
         "directly, or `session_id` to derive the origin\nfrom that session's checkout (cwd + "
         "host) — one round trip "
         "for pickers."},
        {"host.locate_repo", "host",
         "Target host id; absent ⇒ search the daemon's local project roots."},
        {"host.sync_prefs", "",
         "`host.sync_prefs`: push the local user's agent preferences to a host. The\ninclude list "
         "is FIXED daemon-side "
         "and never contains credentials."},
        {"host.sync_prefs", "host", "`HostEntry.id` from `hosts.json`."},
        {"worktree.cleanup", "",
         "Confirmed Settings cleanup. An older engine rejects the unknown method."},
        {"worktree.scan", "",
         "Incremental, shared on-demand scan. Cursors belong to one generation."},
        {"events.subscribe", "sessions",
         "Deliver only events tagged with one of these sessions. `None` ⇒ all."},
        {"events.subscribe", "kinds",
         "Deliver only these event names. `None` ⇒ every kind the daemon\npublishes. Daemons "
         "predating server-side "
         "filtering ignore both fields\nand send everything, which is why the client must still "
         "tolerate "
         "names\nit did not ask for."},
        {"agent.readiness", "host", "`HostEntry.id`; absent means this Mac."},
    };
    for (const Text& t : texts) {
        const api_catalog::ApiMethod* m = api_catalog::find(t.method);
        // Stops the test before `m` is used when the catalog does not know the method.
        ASSERT_NE(m, nullptr) << t.method;
        // `*t.key` looks at the first character, which is the terminating zero for an empty key,
        // and so chooses the document itself over one of its properties.
        const json::Value& where = *t.key ? property(m->params, t.key) : m->params;
        EXPECT_EQ(description(where), t.text) << t.method << " " << t.key;
    }
    // The size counts bytes and not characters: the arrow takes three bytes in UTF-8, so the 223
    // characters of this text make 225.
    EXPECT_EQ(description(property(api_catalog::find("events.subscribe")->params, "kinds")).size(),
              225U);
    // The record descriptions the Part leaves out stay out.
    for (const char* method :
         {"worktree.create", "worktree.list", "worktree.remove", "host.usage", "project.add"}) {
        EXPECT_EQ(description(api_catalog::find(method)->params), "(none)") << method;
    }
}

// The defaults the schemas state are the ones the readers take, and none
// where an empty value means no value.
TEST(RecordForms, SchemaDefaultsAreTheReaders) {
    const json::Value& list_dir = api_catalog::find("session.list_dir")->params;
    // The whole property is compared, so the missing default is part of the check: the schema
    // gives the type and nothing else.
    EXPECT_EQ(json::to_text(property(list_dir, "prefix")), R"({"type":"string"})");
    // Compared as text, which also holds the default to an integer; 2000.0 would be written
    // differently.
    EXPECT_EQ(json::to_text(*property(list_dir, "limit").find("default")), "2000");
    const json::Value& search = api_catalog::find("search.global")->params;
    EXPECT_EQ(property(search, "resume").find("default"), nullptr);
    // Shows that `resume` really was found. A misspelt or missing property would have no default
    // either, and the line above alone would still pass.
    EXPECT_NE(property(search, "resume").find("items"), nullptr);
    const auto mutation = json::parse(probe("", "schema WorkspaceMutation").out);
    ASSERT_TRUE(mutation);
    const std::string text = json::to_text(*mutation);
    // The fragment covers the whole member from its name to its closing brace. That way the null
    // default, the description and the nullable type are shown to belong to the same field.
    EXPECT_NE(
        text.find(
            R"("preferredWorkspace":{"default":null,"description":"Preserve a currently viewed layout )"
            R"(when it already contains the agent.","type":["string","null"]})"),
        std::string::npos)
        << text;
}

}  // namespace
}  // namespace record_forms_test
}  // namespace pemu::proto
