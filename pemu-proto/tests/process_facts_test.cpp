/*
 * Checks the validation of a process's facts: each table row changes a sound record and names the
 * error text that validate() must return, or none. Rows that break two rules at once pin the order
 * of the checks: paths, then groups, then the account. The account's own length and NUL limits are
 * tested apart, through validate_account, which looks at the account without the rest of the
 * facts. The names of the reasons for a missing fact are tested for a round trip and for their
 * fallback.
 */
#include "pemu/proto/process_facts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace pemu::proto {
namespace {

namespace t = facts_text;
using R = UnavailableReason;

ProcessIdentity linux_identity() {
    return {4242,
            {ProcessBirth::Linux{BootId::parse("076f9e77-82a6-4ce1-adf5-3852acdbc113").value(), 100,
                                 100}}};
}

// The start time is 1 and not 0 because a zero Windows time is refused as a birth.
ProcessIdentity windows_identity() { return {4242, {ProcessBirth::Windows{1}}}; }

// Facts as a healthy local process has them.
ProcessFacts sound_facts() {
    // The values have to agree with one another, since the rows below change just one or two of
    // them. The account's uid 501 must equal the second of the two user ids, the effective one.
    ProcessFacts f;
    f.identity = linux_identity();
    f.executable = ProcessValue<std::string>::available("/bin/zsh");
    f.working_directory = ProcessValue<std::string>::available("/home/me");
    f.user_ids = ProcessValue<ProcessUserIds>::available({501, 501});
    f.account = ProcessValue<ProcessAccount>::available({501, "me", "/home/me"});
    f.process_group = ProcessValue<std::uint32_t>::available(4242);
    f.foreground_process_group = ProcessValue<std::optional<std::uint32_t>>::available(4242);
    return f;
}

TEST(UnavailableReasonNames, RoundTripAndCatchAll) {
    // Both directions are checked for each entry. If two reasons shared a name, the lookup could
    // give back just one of them and the other's entry would fail here.
    for (const auto& [reason, name] : kUnavailableReasonNames) {
        EXPECT_EQ(name_of(reason), name);
        EXPECT_EQ(unavailable_reason_named(name), reason);
    }
    // A name outside the table reads as unknown instead of failing. The match is exact, so "Busy"
    // is not taken for R::busy.
    EXPECT_EQ(unavailable_reason_named("quota"), R::unknown);
    EXPECT_EQ(unavailable_reason_named("Busy"), R::unknown);
    EXPECT_EQ(unavailable_reason_named(""), R::unknown);
}

TEST(ProcessFactsValidate, ChecksInOrder) {
    using Edit = std::function<void(ProcessFacts&)>;
    // The path is captured by value because the Edit runs after this helper has returned; a
    // reference to p would dangle.
    auto exe = [](std::string p) {
        return Edit(
            [p](ProcessFacts& f) { f.executable = ProcessValue<std::string>::available(p); });
    };
    // The birth's platform decides which path rules apply, so the working folder has to change
    // with it. Were "/home/me" left in place, it would break the Windows rules by itself, and the
    // rows would no longer test the executable.
    auto on_windows = [](std::string p) {
        return Edit([p](ProcessFacts& f) {
            f.identity = windows_identity();
            f.executable = ProcessValue<std::string>::available(p);
            f.working_directory = ProcessValue<std::string>::available("C:\\Users\\me");
        });
    };
    auto group = [](std::uint32_t g) {
        return Edit(
            [g](ProcessFacts& f) { f.process_group = ProcessValue<std::uint32_t>::available(g); });
    };
    // An empty optional is still an available fact, that there is no foreground group, and it
    // passes. A group that is present must lie between 1 and 2^31-1.
    auto fg = [](std::optional<std::uint32_t> g) {
        return Edit([g](ProcessFacts& f) {
            f.foreground_process_group = ProcessValue<std::optional<std::uint32_t>>::available(g);
        });
    };
    auto account = [](ProcessAccount a) {
        return Edit(
            [a](ProcessFacts& f) { f.account = ProcessValue<ProcessAccount>::available(a); });
    };
    struct Case {
        const char* what;
        Edit edit;
        std::string_view error;
    };
    // The slash and 65535 letters make 65536 bytes, the longest path accepted. The row that
    // appends one more "a" reaches 65537 and is refused.
    const std::string max_path = "/" + std::string(65535, 'a');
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
             // Path and group are both wrong here; only the path may be reported.
             exe("x")(f);
             group(0)(f);
         },
         t::bad_path},
        {"relative home", account({501, "me", "relative/home"}), t::bad_account},
        {"empty name", account({501, "", "/home/me"}), t::bad_account},
        {"group reported before account",
         [&](ProcessFacts& f) {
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
             // Without an account there is no uid to compare, so the ids 1 and 2 do no harm.
             f.account = ProcessValue<ProcessAccount>::unavailable(R::not_found);
             f.user_ids = ProcessValue<ProcessUserIds>::available({1, 2});
         },
         {}},
        {"real id is not compared",
         [](ProcessFacts& f) {
             // The real id 0 differs from the account's 501, but the effective id 501 matches, and
             // that is the one compared.
             f.user_ids = ProcessValue<ProcessUserIds>::available({0, 501});
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProcessFacts f = sound_facts();
        c.edit(f);
        auto got = f.validate();
        if (c.error.empty()) {
            // The streamed operand is evaluated only when the check fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(got.has_value()) << got.error();
        } else {
            // ASSERT leaves the test before error() is read from a success. It also ends the loop,
            // so the rows after a failing one do not run.
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

TEST(ValidateAccount, Bounds) {
    struct Case {
        std::string name;
        std::string home;
        bool ok;
    };
    // A name takes 1 to 1024 bytes and a home 1 to 4096, the leading slash included: "/" with 4095
    // letters passes, with 4096 it fails. The NUL rows pass an explicit length, because a plain
    // literal would stop at the NUL and leave the valid name "m".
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
        // Cut to eight characters so that the rows of a thousand bytes and more do not flood a
        // failure message.
        SCOPED_TRACE(c.name.substr(0, 8) + " " + c.home.substr(0, 8));
        auto got = validate_account(ProcessValue<ProcessAccount>::available({7, c.name, c.home}));
        EXPECT_EQ(got.has_value(), c.ok);
        if (!got) {
            // The rows for validate() expect bad_account for such faults; the direct call has its
            // own constant.
            EXPECT_EQ(got.error(), t::bad_account_fields);
        }
    }
    EXPECT_TRUE(validate_account(ProcessValue<ProcessAccount>::unavailable(R::busy)));
}

}  // namespace
}  // namespace pemu::proto
