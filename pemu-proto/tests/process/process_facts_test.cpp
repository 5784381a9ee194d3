/*
 * Checks the facts kept about a process in two stages: reading, which settles shape and number
 * ranges, and validation, which settles content such as absolute paths, group numbers and account
 * limits. Most facts sit in a wrapper that is either available with a value or unavailable with a
 * reason. The tables go from single wrappers up to the full facts, the session record around them
 * and the account reply. That reply has its own codec, which combines reading and validation with
 * a size bound and a comparison of user ids. Expected texts are exact, so wording, key order and
 * columns are part of what is tested.
 */
#include "pemu/proto/process/process_facts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "id_table.hpp"

namespace pemu::proto {
namespace process_facts_test {
namespace {

namespace t = facts_text;
using R = UnavailableReason;

// The boot id must parse, since value() is taken without a check. Tests that change only one fact
// rely on this identity being valid.
ProcessIdentity linux_identity() {
    return {4242,
            {ProcessBirth::Linux{BootId::parse("076f9e77-82a6-4ce1-adf5-3852acdbc113").value(), 100,
                                 100}}};
}

// Has the same PID as the Linux identity and differs only in its birth. That is enough to switch
// validate() to Windows path rules, whatever system the test runs on.
ProcessIdentity windows_identity() { return {4242, {ProcessBirth::Windows{1}}}; }

// Facts as a healthy local process has them.
ProcessFacts sound_facts() {
    // The starting point for each validation case, so it must pass as it stands. The account's uid
    // 501 has to equal the effective user id; changing one without the other makes the cases fail
    // for the wrong reason.
    ProcessFacts f;
    f.identity = linux_identity();
    f.executable = ProcessValue<std::string>::available("/bin/zsh");
    f.working_directory = ProcessValue<std::string>::available("/home/me");
    f.user_ids = ProcessValue<ProcessUserIds>::available({501, 501});
    f.account = ProcessValue<ProcessAccount>::available({501, "me", "/home/me"});
    f.process_group = ProcessValue<std::uint32_t>::available(4242);
    // Two layers: the outer one says whether the fact could be found, the inner optional whether
    // there is a foreground group at all.
    f.foreground_process_group = ProcessValue<std::optional<std::uint32_t>>::available(4242);
    return f;
}

// The table must work in both directions, so no two reasons may share a name. Text outside it,
// including a known name in another case and the empty string, becomes unknown instead of an
// error.
TEST(UnavailableReasonNames, RoundTripAndCatchAll) {
    for (const auto& [reason, name] : kUnavailableReasonNames) {
        EXPECT_EQ(name_of(reason), name);
        EXPECT_EQ(unavailable_reason_named(name), reason);
    }
    EXPECT_EQ(unavailable_reason_named("quota"), R::unknown);
    EXPECT_EQ(unavailable_reason_named("Busy"), R::unknown);
    EXPECT_EQ(unavailable_reason_named(""), R::unknown);
}

// Each case starts from sound facts and applies one edit, so the error can come only from that
// edit. Cases with two faults fix the order of the checks: paths first, then groups, then the
// account.
TEST(ProcessFactsValidate, ChecksInOrder) {
    using Edit = std::function<void(ProcessFacts&)>;
    // The path is captured by value because the returned edit runs long after this call has ended.
    auto exe = [](std::string p) {
        return Edit(
            [p](ProcessFacts& f) { f.executable = ProcessValue<std::string>::available(p); });
    };
    // The working folder has to change as well. Under Windows rules the "/home/me" of the sound
    // facts would be refused, and the rows meant to pass could not.
    auto on_windows = [](std::string p) {
        return Edit([p](ProcessFacts& f) {
            f.identity = windows_identity();
            f.executable = ProcessValue<std::string>::available(p);
            f.working_directory = ProcessValue<std::string>::available("C:\\Users\\me");
        });
    };
    // A group is valid from 1 to 2147483647, which is 2^31 - 1. The value is unsigned, so 2^31
    // fits the type and has to be refused by the check.
    auto group = [](std::uint32_t g) {
        return Edit(
            [g](ProcessFacts& f) { f.process_group = ProcessValue<std::uint32_t>::available(g); });
    };
    // Passing nullopt makes the fact available without a group, which is valid; a number that is
    // present follows the same range as the process group.
    auto fg = [](std::optional<std::uint32_t> g) {
        return Edit([g](ProcessFacts& f) {
            f.foreground_process_group = ProcessValue<std::optional<std::uint32_t>>::available(g);
        });
    };
    auto account = [](ProcessAccount a) {
        return Edit(
            [a](ProcessFacts& f) { f.account = ProcessValue<ProcessAccount>::available(a); });
    };
    // An empty error means that the facts must pass.
    struct Case {
        const char* what;
        Edit edit;
        std::string_view error;
    };
    // The slash and 65535 letters make 65536 bytes, the longest path accepted; the row that adds
    // one more letter is refused.
    const std::string max_path = "/" + std::string(65535, 'a');
    // On Windows a path needs a letter, a colon and a slash of either kind, or two leading
    // backslashes. "C:" lacks the slash and "1:\x" the letter, while a bare "\\" passes because
    // nothing after the prefix is required. The NUL row gives its length, 9, so that the string
    // does not end at "/bin/z".
    const Case cases[] = {
        {"sound", [](ProcessFacts&) {}, {}},
        {"relative executable", exe("bin/zsh"), t::bad_path},
        {"empty executable", exe(""), t::bad_path},
        {"65536-byte path", exe(max_path), {}},
        {"65537-byte path", exe(max_path + "a"), t::bad_path},
        {"NUL in path", exe(std::string("/bin/z\0sh", 9)), t::bad_path},
        {"relative working folder",
         [](ProcessFacts& f) { f.working_directory = ProcessValue<std::string>::available("tmp"); },
         t::bad_path},
        {"unavailable paths are not checked",
         [](ProcessFacts& f) {
             // An unavailable fact has no path to test, so it cannot make the facts invalid.
             f.executable = ProcessValue<std::string>::unavailable(R::permission_denied);
             f.working_directory = ProcessValue<std::string>::unavailable(R::not_found);
         },
         {}},
        {"windows drive, backslash", on_windows("C:\\Windows\\cmd.exe"), {}},
        {"windows lower-case drive, slash", on_windows("c:/tools/x.exe"), {}},
        {"windows UNC", on_windows("\\\\server\\share\\x.exe"), {}},
        {"windows bare UNC prefix", on_windows("\\\\"), {}},
        {"windows drive and colon only", on_windows("C:"), t::bad_path},
        {"windows digit for letter", on_windows("1:\\x"), t::bad_path},
        {"windows unix path", on_windows("/bin/zsh"), t::bad_path},
        {"unix rules refuse a drive path", exe("C:\\x"), t::bad_path},
        {"group 0", group(0), t::bad_group},
        {"group 2^31", group(2147483648u), t::bad_group},
        {"group 2^31-1", group(2147483647u), {}},
        {"foreground none", fg(std::nullopt), {}},
        {"foreground 0", fg(0u), t::bad_group},
        {"foreground 2^31", fg(2147483648u), t::bad_group},
        {"path reported before group",
         [&](ProcessFacts& f) {
             // Both faults are present, and the path's message wins. The edits are called one
             // after the other on the same facts.
             exe("x")(f);
             group(0)(f);
         },
         t::bad_path},
        {"relative home", account({501, "me", "relative/home"}), t::bad_account},
        {"empty name", account({501, "", "/home/me"}), t::bad_account},
        {"group reported before account",
         [&](ProcessFacts& f) {
             // Again two faults, and the group's message wins over the account's. With the case
             // above this gives the full order.
             group(0)(f);
             account({501, "", "/x"})(f);
         },
         t::bad_group},
        {"uid differs from effective id", account({502, "me", "/home/me"}),
         t::account_uid_mismatch},
        {"account without user ids",
         [](ProcessFacts& f) { f.user_ids = ProcessValue<ProcessUserIds>::unavailable(R::io); },
         t::account_uid_mismatch},
        {"unavailable account whatever the ids",
         [](ProcessFacts& f) {
             // Without an account there is nothing to compare, so ids 1 and 2 do no harm. The
             // reverse does not hold: an available account whose user ids are unavailable is a
             // mismatch, as the row before this one shows.
             f.account = ProcessValue<ProcessAccount>::unavailable(R::not_found);
             f.user_ids = ProcessValue<ProcessUserIds>::available({1, 2});
         },
         {}},
        {"real id is not compared",
         [](ProcessFacts& f) {
             // The order is real id, then effective id. The account's 501 equals the effective id,
             // so a real id of 0 is accepted.
             f.user_ids = ProcessValue<ProcessUserIds>::available({0, 501});
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so that an edit cannot leak into the next one.
        ProcessFacts f = sound_facts();
        c.edit(f);
        auto got = f.validate();
        if (c.error.empty()) {
            // The message is evaluated only when the expectation fails, so error() is not called
            // on a success.
            EXPECT_TRUE(got.has_value()) << got.error();
        } else {
            // Must be an assertion, since error() below needs a failed result. It ends the whole
            // test, so later cases do not run after it.
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

// Limits count bytes. A name has 1 to 1024 and a home folder 1 to 4096, starting with a slash: "/"
// and 4095 letters pass, "/" and 4096 do not. Neither may hold a NUL; the lengths 3 and 6 keep the
// NUL and what follows it in the string.
TEST(ValidateAccount, Bounds) {
    struct Case {
        std::string name;
        std::string home;
        bool ok;
    };
    const Case cases[] = {
        {"me", "/home/me", true},
        {std::string(1024, 'n'), "/", true},
        {std::string(1025, 'n'), "/home/me", false},
        {"", "/home/me", false},
        {std::string("m\0e", 3), "/home/me", false},
        {"me", "/" + std::string(4095, 'h'), true},
        {"me", "/" + std::string(4096, 'h'), false},
        {"me", "", false},
        {"me", "home/me", false},
        {"me", std::string("/ho\0me", 6), false},
    };
    for (const auto& c : cases) {
        // Eight bytes of each are enough to tell the cases apart, and a failure does not print
        // thousands of letters.
        SCOPED_TRACE(c.name.substr(0, 8) + " " + c.home.substr(0, 8));
        // The uid is an arbitrary 7: this check has no user ids to compare it with, unlike
        // ProcessFacts::validate().
        auto got = validate_account(ProcessValue<ProcessAccount>::available({7, c.name, c.home}));
        EXPECT_EQ(got.has_value(), c.ok);
        // The expectation above does not stop the test, so this guard keeps error() from being
        // called on a success.
        if (!got) {
            EXPECT_EQ(got.error(), t::bad_account_fields);
        }
    }
    // Any unavailable account passes, as it has no fields to check.
    EXPECT_TRUE(validate_account(ProcessValue<ProcessAccount>::unavailable(R::busy)));
}

using idtable::Row;

// A wrapper is read whole before its fact: the status may stand anywhere,
// unknown keys (the other case's key too) are skipped, and what the fact
// itself gets wrong surfaces after the wrapper's closing brace.

TEST(ProcessValueRead, Table) {
    // Messages show when a fault was found. A bad status is met while the text is read and carries
    // a position: `pending` ends at column 19. A bad value or reason is found after the wrapper
    // has closed and has no position here. In the array form the status is not counted, so a lone
    // "available" has length 0 and one with two more elements has length 2. An unknown reason
    // reads as unknown, but an unknown status is refused.
    const Row rows[] = {
        {"available", R"({"status":"available","value":12})",
         R"({"status":"available","value":12})"},
        {"status after value, unknown key skipped", R"({"value":12,"status":"available","note":1})",
         R"({"status":"available","value":12})"},
        {"zero reads; the group check is the caller's", R"({"status":"available","value":0})",
         R"({"status":"available","value":0})"},
        {"other case's key skipped", R"({"status":"available","value":5,"reason":"io"})",
         R"({"status":"available","value":5})"},
        {"value missing", R"({"status":"available"})", "missing field `value`"},
        {"value twice", R"({"status":"available","value":1,"value":2})", "duplicate field `value`",
         "-"},
        {"negative", R"({"status":"available","value":-1})",
         "invalid value: integer `-1`, expected u32"},
        {"beyond u32", R"({"status":"available","value":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {"unavailable", R"({"status":"unavailable","reason":"busy"})",
         R"({"status":"unavailable","reason":"busy"})"},
        {"unknown reason", R"({"status":"unavailable","reason":"quota"})",
         R"({"status":"unavailable","reason":"unknown"})"},
        {"reason as a one-key map with null", R"({"status":"unavailable","reason":{"busy":null}})",
         R"({"status":"unavailable","reason":"busy"})"},
        {"reason as a one-key map with {}", R"({"status":"unavailable","reason":{"io":{}}})",
         R"({"status":"unavailable","reason":"io"})"},
        {"unknown reason in a map", R"({"status":"unavailable","reason":{"x":{}}})",
         R"({"status":"unavailable","reason":"unknown"})"},
        {"reason map without key", R"({"status":"unavailable","reason":{}})",
         "invalid value: map, expected map with a single key"},
        {"reason map with two keys", R"({"status":"unavailable","reason":{"io":null,"busy":null}})",
         "invalid value: map, expected map with a single key"},
        {"reason map with a value", R"({"status":"unavailable","reason":{"busy":1}})",
         "invalid type: integer `1`, expected unit"},
        {"reason a number", R"({"status":"unavailable","reason":5})",
         "invalid type: integer `5`, expected string or map"},
        {"reason missing", R"({"status":"unavailable","value":5})", "missing field `reason`"},
        {"unknown status", R"({"status":"pending"})",
         "unknown variant `pending`, expected `available` or `unavailable` at line 1 column 19"},
        {"status is case-sensitive", R"({"status":"Available","value":1})",
         "unknown variant `Available`, expected `available` or `unavailable` at line 1 column 21"},
        {"status a number", R"({"status":5})",
         "invalid type: integer `5`, expected variant identifier at line 1 column 11"},
        {"no status", R"({"value":1})", "missing field `status` at line 1 column 11"},
        {"status twice", R"({"status":"available","status":"available"})",
         "duplicate field `status` at line 1 column 30", "-"},
        {"positional", R"(["available",5])", R"({"status":"available","value":5})"},
        {"positional without the fact", R"(["available"])",
         "invalid length 0, expected struct variant ProcessValue::Available with 1 element"},
        {"positional unavailable without the reason", R"(["unavailable"])",
         "invalid length 0, expected struct variant ProcessValue::Unavailable with 1 element"},
        {"positional long", R"(["available",5,6])",
         "invalid length 2, expected 1 element in sequence"},
        {"positional empty", "[]", "missing field `status` at line 1 column 2"},
        {"bare fact", R"("/bin/zsh")",
         R"(invalid type: string "/bin/zsh", expected internally tagged enum ProcessValue at line 1 column 10)"},
    };
    // The numeric type sets the range: 4294967296 is 2^32, one more than a u32 can hold.
    idtable::check_rows<ProcessValue<std::uint32_t>>(rows);
}

// The foreground group may be available without a group.

TEST(ProcessValueOptionalRead, Table) {
    // Here a missing `value` reads the same as null, while the plain number above reports a
    // missing field. Writing gives an explicit null, so the two input forms end up as one.
    const Row rows[] = {
        {"no value key", R"({"status":"available"})", R"({"status":"available","value":null})"},
        {"null value", R"({"status":"available","value":null})",
         R"({"status":"available","value":null})"},
        {"a group", R"({"status":"available","value":7})", R"({"status":"available","value":7})"},
        {"unavailable", R"({"status":"unavailable","reason":"not_found"})",
         R"({"status":"unavailable","reason":"not_found"})"},
    };
    idtable::check_rows<ProcessValue<std::optional<std::uint32_t>>>(rows);
}

TEST(ProcessValueTextRead, Table) {
    // The fact's own type decides what is accepted: the 5 that a number wrapper reads is refused
    // here.
    const Row rows[] = {
        {"a path", R"({"status":"available","value":"/bin/zsh"})",
         R"({"status":"available","value":"/bin/zsh"})"},
        {"not a string", R"({"status":"available","value":5})",
         "invalid type: integer `5`, expected a string"},
    };
    idtable::check_rows<ProcessValue<std::string>>(rows);
}

// User ids and accounts refuse unknown keys; they only ever arrive buffered
// inside a wrapper.

TEST(ProcessUserIdsRead, Table) {
    // The different ids 501 and 20 show that the array order is real, effective; equal ones would
    // hide a swap. Too few elements name the record in the message, too many only say how many
    // were wanted.
    const Row rows[] = {
        {"object", R"({"status":"available","value":{"real":501,"effective":20}})",
         R"({"status":"available","value":{"real":501,"effective":20}})"},
        {"positional", R"({"status":"available","value":[501,20]})",
         R"({"status":"available","value":{"real":501,"effective":20}})"},
        {"positional short", R"({"status":"available","value":[501]})",
         "invalid length 1, expected struct ProcessUserIds with 2 elements"},
        {"positional long", R"({"status":"available","value":[1,2,3]})",
         "invalid length 3, expected 2 elements in sequence"},
        {"extra key", R"({"status":"available","value":{"real":1,"effective":2,"x":3}})",
         "unknown field `x`, expected `real` or `effective`"},
        {"missing effective", R"({"status":"available","value":{"real":1}})",
         "missing field `effective`"},
        {"not an object", R"({"status":"available","value":5})",
         "invalid type: integer `5`, expected struct ProcessUserIds"},
    };
    idtable::check_rows<ProcessValue<ProcessUserIds>>(rows);
}

TEST(ProcessAccountRead, Table) {
    // Reading settles the shape only. An empty name and a relative home folder read without error
    // and are left to validate_account(), so a caller that skips it can hold such an account.
    const Row rows[] = {
        {"object",
         R"({"status":"available","value":{"uid":501,"name":"me","homeDirectory":"/home/me"}})",
         R"({"status":"available","value":{"uid":501,"name":"me","homeDirectory":"/home/me"}})"},
        {"positional", R"({"status":"available","value":[501,"me","/home/me"]})",
         R"({"status":"available","value":{"uid":501,"name":"me","homeDirectory":"/home/me"}})"},
        {"positional long", R"({"status":"available","value":[501,"me","/home/me",4]})",
         "invalid length 4, expected 3 elements in sequence"},
        {"extra key",
         R"({"status":"available","value":{"uid":501,"name":"me","homeDirectory":"/home/me","shell":"/bin/sh"}})",
         "unknown field `shell`, expected one of `uid`, `name`, `homeDirectory`"},
        {"content not checked here",
         R"({"status":"available","value":{"uid":1,"name":"","homeDirectory":"rel"}})",
         R"({"status":"available","value":{"uid":1,"name":"","homeDirectory":"rel"}})"},
    };
    idtable::check_rows<ProcessValue<ProcessAccount>>(rows);
}

TEST(ProcessFactsRead, Table) {
    // $B stands for a boot id of 36 characters that is filled in before reading, and columns count
    // the filled-in text. The identity with PID 0 is refused at column 139, its closing brace. The
    // bad group value is reported at 470, the brace that closes its wrapper, and the missing
    // foreground group at 472, the end of the record. Unknown keys are skipped at this level, and
    // a fact that could not be found must still be present as an unavailable wrapper.
    const Row rows[] = {
        {"object",
         R"({"identity":{"pid":4242,"birth":{"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":100}},"executable":{"status":"available","value":"/bin/zsh"},"workingDirectory":{"status":"available","value":"/home/me"},"userIds":{"status":"available","value":{"real":501,"effective":501}},"account":{"status":"available","value":{"uid":501,"name":"me","homeDirectory":"/home/me"}},"processGroup":{"status":"available","value":4242},"foregroundProcessGroup":{"status":"available","value":null}})",
         R"({"identity":{"pid":4242,"birth":{"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":100}},"executable":{"status":"available","value":"/bin/zsh"},"workingDirectory":{"status":"available","value":"/home/me"},"userIds":{"status":"available","value":{"real":501,"effective":501}},"account":{"status":"available","value":{"uid":501,"name":"me","homeDirectory":"/home/me"}},"processGroup":{"status":"available","value":4242},"foregroundProcessGroup":{"status":"available","value":null}})"},
        {"unknown key skipped",
         R"({"identity":{"pid":4242,"birth":{"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":100}},"executable":{"status":"available","value":"/bin/zsh"},"workingDirectory":{"status":"available","value":"/home/me"},"userIds":{"status":"available","value":{"real":501,"effective":501}},"account":{"status":"available","value":{"uid":501,"name":"me","homeDirectory":"/home/me"}},"processGroup":{"status":"available","value":4242},"foregroundProcessGroup":{"status":"available","value":null},"note":1})", R"({"identity":{"pid":4242,"birth":{"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":100}},"executable":{"status":"available","value":"/bin/zsh"},"workingDirectory":{"status":"available","value":"/home/me"},"userIds":{"status":"available","value":{"real":501,"effective":501}},"account":{"status":"available","value":{"uid":501,"name":"me","homeDirectory":"/home/me"}},"processGroup":{"status":"available","value":4242},"foregroundProcessGroup":{"status":"available","value":null}})"},
        {"positional",
         R"([{"pid":4242,"birth":{"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":100}},{"status":"available","value":"/bin/zsh"},{"status":"available","value":"/home/me"},{"status":"available","value":{"real":501,"effective":501}},{"status":"available","value":{"uid":501,"name":"me","homeDirectory":"/home/me"}},{"status":"available","value":4242},{"status":"available","value":null}])",
         R"({"identity":{"pid":4242,"birth":{"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":100}},"executable":{"status":"available","value":"/bin/zsh"},"workingDirectory":{"status":"available","value":"/home/me"},"userIds":{"status":"available","value":{"real":501,"effective":501}},"account":{"status":"available","value":{"uid":501,"name":"me","homeDirectory":"/home/me"}},"processGroup":{"status":"available","value":4242},"foregroundProcessGroup":{"status":"available","value":null}})"},
        {"empty object", "{}", "missing field `identity` at line 1 column 2"},
        {"no foreground group",
         R"({"identity":{"pid":4242,"birth":{"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":100}},"executable":{"status":"available","value":"/bin/zsh"},"workingDirectory":{"status":"available","value":"/home/me"},"userIds":{"status":"available","value":{"real":501,"effective":501}},"account":{"status":"available","value":{"uid":501,"name":"me","homeDirectory":"/home/me"}},"processGroup":{"status":"available","value":4242}})",
         "missing field `foregroundProcessGroup` at line 1 column 472"},
        {"identity checked",
         R"({"identity":{"pid":0,"birth":{"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":100}},"executable":{"status":"available","value":"/bin/zsh"},"workingDirectory":{"status":"available","value":"/home/me"},"userIds":{"status":"available","value":{"real":501,"effective":501}},"account":{"status":"available","value":{"uid":501,"name":"me","homeDirectory":"/home/me"}},"processGroup":{"status":"available","value":4242},"foregroundProcessGroup":{"status":"available","value":null}})",
         "invalid process PID at line 1 column 139"},
        {"wrapper read before its value is checked",
         R"({"identity":{"pid":4242,"birth":{"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":100}},"executable":{"status":"available","value":"/bin/zsh"},"workingDirectory":{"status":"available","value":"/home/me"},"userIds":{"status":"available","value":{"real":501,"effective":501}},"account":{"status":"available","value":{"uid":501,"name":"me","homeDirectory":"/home/me"}},"processGroup":{"status":"available","value":"x"},"foregroundProcessGroup":{"status":"available","value":null}})",
         R"(invalid type: string "x", expected u32 at line 1 column 470)"},
        {"positional short",
         R"([{"pid":4242,"birth":{"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":100}},{"status":"available","value":"/bin/zsh"},{"status":"available","value":"/home/me"},{"status":"available","value":{"real":501,"effective":501}},{"status":"available","value":{"uid":501,"name":"me","homeDirectory":"/home/me"}},{"status":"available","value":4242}])",
         "invalid length 6, expected struct ProcessFacts with 7 elements at line 1 column 394"},
    };
    idtable::check_rows<ProcessFacts>(rows);
}

// Everything beside the status is held until the wrapper closes, so even a
// key that is then skipped counts against the nesting limit, and a hostile
// document cannot make the hold unbounded.
TEST(ProcessValueRead, HeldValuesCountAgainstTheDepthLimit) {
    // The prefix is 36 bytes long. The wrapper is one level itself, so 126 lists inside it reach
    // the allowed 127. With 127 lists the last opening bracket is level 128 and is refused at
    // column 36 + 127 = 163.
    const std::string prefix = R"({"status":"available","value":1,"x":)";
    auto nested = [&](std::size_t depth) {
        return prefix + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    EXPECT_EQ(idtable::from_bytes<ProcessValue<std::uint32_t>>(nested(126)),
              R"({"status":"available","value":1})");
    EXPECT_EQ(idtable::from_bytes<ProcessValue<std::uint32_t>>(nested(127)),
              "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 127));
    // The column is the same as for 127 lists: reading stops at the first bracket beyond the limit
    // and does not go through the rest.
    EXPECT_EQ(idtable::from_bytes<ProcessValue<std::uint32_t>>(nested(5000)),
              "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 127));
}

// Buffered content keeps repeated keys, so they fail there as in text.
TEST(ProcessValueRead, RepeatedKeysInBufferedContent) {
    using V = ProcessValue<std::uint32_t>;
    // The messages have no position, unlike the same fault in the status when read from text,
    // because buffered content no longer has columns.
    EXPECT_EQ(idtable::from_buffered<V>(R"({"status":"available","status":"available","value":1})"),
              "duplicate field `status`");
    EXPECT_EQ(idtable::from_buffered<V>(R"({"value":1,"status":"available","value":2})"),
              "duplicate field `value`");
    // The array form works from buffered content too, with the status first.
    EXPECT_EQ(idtable::from_buffered<V>(R"(["unavailable","busy"])"),
              R"({"status":"unavailable","reason":"busy"})");
}

TEST(ProcessUserIdsRead, FromBufferedContent) {
    // How a wrapper hands its held "value" on.
    EXPECT_EQ(idtable::from_buffered<ProcessUserIds>(R"({"real":1,"effective":2})"),
              R"({"real":1,"effective":2})");
    // All three elements are counted, although reading needs only two.
    EXPECT_EQ(idtable::from_buffered<ProcessUserIds>("[1,2,3]"),
              "invalid length 3, expected 2 elements in sequence");
    // The strictness about extra keys must survive buffering, or an account inside a wrapper would
    // accept keys that it should refuse.
    EXPECT_EQ(idtable::from_buffered<ProcessAccount>(
                  R"({"uid":1,"name":"n","homeDirectory":"/h","x":0})"),
              "unknown field `x`, expected one of `uid`, `name`, `homeDirectory`");
}

// Two results are nested: the outer says that reading worked, the inner whether there are facts.
// Null, also after a blank, gives no facts. An empty object is not taken as absent; it is read as
// facts and fails on the first required key.
TEST(ProcessFactsRead, OptionalFacts) {
    auto none = record::read_bytes<std::optional<ProcessFacts>>(" null");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(record::read_bytes<std::optional<ProcessFacts>>("{}").error().display(),
              "missing field `identity` at line 1 column 2");
}

TEST(SessionProcessInfoRead, HostWrittenAsNull) {
    // Expanded here because these rows do not go through check_rows; the loop below does its own
    // reading and comparing.
    const std::string facts = idtable::expand(
        R"({"identity":{"pid":4242,"birth":{"platform":"linux","bootId":"$B","startTicks":5,"clockTicksPerSecond":100}},"executable":{"status":"available","value":"/bin/zsh"},"workingDirectory":{"status":"available","value":"/home/me"},"userIds":{"status":"available","value":{"real":501,"effective":501}},"account":{"status":"available","value":{"uid":501,"name":"me","homeDirectory":"/home/me"}},"processGroup":{"status":"available","value":4242},"foregroundProcessGroup":{"status":"available","value":null}})");
    // A host that is absent and one that is null are the same and are written as null, never
    // dropped. The time is a floating-point number, so 1500 comes back as 1500.0. FACTS is
    // replaced by the text above before use.
    const Row rows[] = {
        {"local", R"({"sessionID":"s1","observedAt":1500,"process":FACTS})",
         R"({"sessionID":"s1","host":null,"observedAt":1500.0,"process":FACTS})"},
        {"remote", R"({"sessionID":"s1","host":"box","observedAt":1.5,"process":FACTS})",
         R"({"sessionID":"s1","host":"box","observedAt":1.5,"process":FACTS})"},
        {"positional", R"(["s1",null,1500,FACTS])",
         R"({"sessionID":"s1","host":null,"observedAt":1500.0,"process":FACTS})"},
        {"positional short", R"(["s1",null,1500])",
         "invalid length 3, expected struct SessionProcessInfo with 4 elements at line 1 column "
         "16"},
        {"no process", R"({"sessionID":"s1","observedAt":1})",
         "missing field `process` at line 1 column 33"},
        {"host must be text", R"({"sessionID":"s1","host":5,"observedAt":1,"process":FACTS})",
         "invalid type: integer `5`, expected a string at line 1 column 26"},
    };
    for (const Row& r : rows) {
        // Applied to the input and to the expected text alike, so error messages without the
        // marker pass through unchanged.
        auto sub = [&](std::string_view s) {
            std::string out(s);
            // The search starts at the front again after each replacement. It ends because the
            // inserted text does not contain the marker itself; 5 is the marker's length.
            for (auto at = out.find("FACTS"); at != std::string::npos; at = out.find("FACTS")) {
                out.replace(at, 5, facts);
            }
            return out;
        };
        SCOPED_TRACE(r.what);
        EXPECT_EQ(idtable::from_bytes<SessionProcessInfo>(sub(r.input)), sub(r.bytes));
        // Reading from a parsed value must give the same answer, less the position, which a value
        // cannot know.
        EXPECT_EQ(idtable::from_value<SessionProcessInfo>(sub(r.input)),
                  idtable::unpositioned(sub(r.bytes)));
    }
    // A control reply is built as a value, so its members come sorted.
    auto info = record::read_bytes<SessionProcessInfo>(
                    R"({"sessionID":"s1","observedAt":2,"process":)" + facts + "}")
                    .value();
    // write_value() builds a value first, so the record's own order is lost. At the top `host`
    // comes first and `sessionID` last, and within the account `homeDirectory` comes before `name`
    // and `uid`.
    const std::string sorted = json::to_text(record::write_value(info));
    // Only the two ends are compared, which is enough to show the sorting at the outer level and
    // inside the account.
    EXPECT_TRUE(sorted.starts_with(
        R"({"host":null,"observedAt":2.0,"process":{"account":{"status":"available","value":{"homeDirectory":"/home/me","name":"me","uid":501}},"executable":)"))
        << sorted;
    EXPECT_TRUE(sorted.ends_with(R"(},"sessionID":"s1"})")) << sorted;
}

TEST(AccountReplyRead, Table) {
    // Keys may come in either order but are written with the version first. The version is a u8,
    // so 256 already fails while reading. A smaller version that is not supported reads without
    // error here and is left to decode_account_reply().
    const Row rows[] = {
        {"unavailable", R"({"version":1,"result":{"status":"unavailable","reason":"not_found"}})",
         R"({"version":1,"result":{"status":"unavailable","reason":"not_found"}})"},
        {"result first",
         R"({"result":{"status":"available","value":[0,"root","/root"]},"version":1})",
         R"({"version":1,"result":{"status":"available","value":{"uid":0,"name":"root","homeDirectory":"/root"}}})"},
        {"extra key", R"({"version":1,"x":0})",
         "unknown field `x`, expected `version` or `result` at line 1 column 16"},
        {"version beyond u8", R"({"version":256})",
         "invalid value: integer `256`, expected u8 at line 1 column 14"},
        {"version first when both missing", "{}", "missing field `version` at line 1 column 2"},
        {"positional", R"([1,{"status":"unavailable","reason":"io"}])",
         R"({"version":1,"result":{"status":"unavailable","reason":"io"}})"},
        {"positional short", "[1]",
         "invalid length 1, expected struct AccountReply with 2 elements at line 1 column 3"},
    };
    idtable::check_rows<AccountReply>(rows);
}

using Account = ProcessValue<ProcessAccount>;

// Encoding checks the account's fields and then the length of the text. An invalid account
// therefore gives an error and no bytes, and an unavailable one is a normal reply.
TEST(AccountReplyCodec, EncodeForms) {
    EXPECT_EQ(encode_account_reply(Account::unavailable(R::not_found)).value(),
              R"({"version":1,"result":{"status":"unavailable","reason":"not_found"}})");
    EXPECT_EQ(
        encode_account_reply(Account::available({501, "me", "/Users/me"})).value(),
        R"({"version":1,"result":{"status":"available","value":{"uid":501,"name":"me","homeDirectory":"/Users/me"}}})");
    EXPECT_EQ(encode_account_reply(Account::available({501, "", "/Users/me"})).error(),
              t::bad_account_fields);
    // Within the field limits only escaping can overrun the bound.
    const std::string name(1024, '\x01');                   // 6 bytes each when escaped
    // Escaped, the name takes 1024 × 6 = 6144 bytes and the home folder 1 + 4095 × 2 = 8191.
    // Together that is 14335, far above the 8192 bytes that decoding accepts, although both fields
    // are within their own limits.
    const std::string home = "/" + std::string(4095, '"');  // 2 bytes each
    EXPECT_EQ(encode_account_reply(Account::available({1, name, home})).error(), t::reply_too_long);
}

// The outcomes fall into groups: too long, not readable as a reply, readable but not the one
// expected, and an account whose fields break the limits. A caller sees which group it was, not
// the reader's detailed message.
TEST(AccountReplyCodec, DecodeOutcomes) {
    const std::string ok =
        R"({"version":1,"result":{"status":"available","value":{"uid":501,"name":"me","homeDirectory":"/Users/me"}}})";
    const std::string gone =
        R"({"version":1,"result":{"status":"unavailable","reason":"not_found"}})";
    // Fills up with blanks to an exact size. JSON allows blanks after the document, so only the
    // length decides. A target below the text's own size would cut it off.
    auto padded = [](std::string s, std::size_t to) {
        s.resize(to, ' ');
        return s;
    };
    // `uid` is the user the caller asked about, which the account in the reply must match.
    struct Case {
        const char* what;
        std::string bytes;
        std::uint32_t uid;
        std::string_view error;  // empty: decodes
    };
    // Length is tested before anything is parsed: 8193 bytes of garbage are too long, not
    // malformed. Version 2 fits the u8 and is a mismatch, while 300 does not fit and makes the
    // reply unreadable. An unavailable reply holds no uid, so any requested one is accepted. A
    // second document after the first is refused, though blanks there are allowed.
    const Case cases[] = {
        {"available", ok, 501, {}},
        {"trailing blanks and newline", ok + " \n\t", 501, {}},
        {"8192 bytes with blanks", padded(ok, 8192), 501, {}},
        {"8193 bytes", padded(ok, 8193), 501, t::reply_too_long},
        {"8193 bytes of garbage, bound first", std::string(8193, 'x'), 501, t::reply_too_long},
        {"unavailable for any uid", gone, 12345, {}},
        {"uid mismatch", ok, 502, t::reply_mismatch},
        {"version 2", R"({"version":2,"result":{"status":"unavailable","reason":"io"}})", 0,
         t::reply_mismatch},
        {"version 300", R"({"version":300,"result":{"status":"unavailable","reason":"io"}})", 0,
         t::bad_reply},
        {"extra top-level key",
         R"({"version":1,"result":{"status":"unavailable","reason":"io"},"x":1})", 0, t::bad_reply},
        {"reason object of the wrong shape",
         R"({"version":1,"result":{"status":"unavailable","reason":{"io":1}}})", 0, t::bad_reply},
        {"extra account key",
         R"({"version":1,"result":{"status":"available","value":{"uid":5,"name":"n","homeDirectory":"/","shell":"sh"}}})",
         5, t::bad_reply},
        {"second document", ok + ok, 501, t::bad_reply},
        {"malformed", "{\"version\":1,", 501, t::bad_reply},
        {"empty", "", 501, t::bad_reply},
        {"account fields",
         R"({"version":1,"result":{"status":"available","value":{"uid":5,"name":"n","homeDirectory":"rel"}}})",
         5, t::bad_account_fields},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = decode_account_reply(c.bytes, c.uid);
        if (c.error.empty()) {
            EXPECT_TRUE(got.has_value()) << got.error();
        } else {
            // Stops before error() is called on a reply that decoded after all.
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
        }
    }
    // The reason survives decoding, and the requested uid 7 plays no part in it. The decoded reply
    // is a temporary, so the reason is read within the same statement.
    EXPECT_EQ(*decode_account_reply(gone, 7).value().reason(), R::not_found);
    const auto decoded = decode_account_reply(ok, 501).value();
    EXPECT_EQ(decoded, Account::available({501, "me", "/Users/me"}));
}

// Covers text that JSON has to escape, a quote and a newline, and bytes beyond ASCII, which must
// come back unchanged. The reason unknown also has to survive under its own name, not just as a
// fallback.
TEST(AccountReplyCodec, RoundTrip) {
    const Account accounts[] = {
        Account::available({501, "me", "/Users/me"}),
        Account::available({0, "ro\"ot\n", "/var/\xc3\xa9t\xc3\xa9"}),
        Account::unavailable(R::timed_out),
        Account::unavailable(R::unknown),
    };
    for (const auto& a : accounts) {
        auto bytes = encode_account_reply(a);
        ASSERT_TRUE(bytes.has_value());
        // An available account has to be decoded with its own uid, or it would be a mismatch. For
        // an unavailable one the number does not matter, so 99 is as good as any.
        const std::uint32_t uid = a.value() ? a.value()->uid : 99;
        EXPECT_EQ(decode_account_reply(*bytes, uid).value(), a) << *bytes;
    }
}

}  // namespace
}  // namespace process_facts_test
}  // namespace pemu::proto
