/*
 * Checks that a process identity, made of the pid, the start ticks and the boot identifier, tells
 * apart processes that share a pid. A live child is compared with the real process table, then a
 * fake table in a temporary folder is rewritten to act out pid reuse, restarts and damaged
 * records. Observing reads the table once and yields an identity; inspecting takes such an
 * identity, runs a callback and hands back its result only if the same process is still there. The
 * last test does this for a child that has ended.
 */
#include "pemu/pty/process_identity.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "pemu/pty/pty.hpp"
#include "pty_test_support.hpp"

namespace process_identity_test {

using namespace pemu::pty;
namespace proto = pemu::proto;
using pemu::platform::ProcFs;
using pemu::test::TempDir;
using pemu::test::write_file;

namespace {

// The trailing newline is part of the file as the kernel writes it, but not of the identifier,
// which is the first 36 characters.
constexpr std::string_view boot_text = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n";

// A process table holding one process, whose record can be rewritten to stand
// for a later process that got the same pid.
class FakeProcess {
  public:
    // The folders must exist before the files are written into them. A new table is complete: it
    // can be observed at once and gives 1000 start ticks.
    explicit FakeProcess(int pid) : pid_(pid) {
        std::filesystem::create_directories(root_ / "sys/kernel/random");
        set_boot(std::string(boot_text));
        std::filesystem::create_directories(root_ / std::to_string(pid));
        set_start(1000);
    }
    void set_boot(const std::string& text) {
        write_file(root_ / "sys/kernel/random/boot_id", text);
    }
    // A recorded pid of 0 means the process's own. Another value puts a foreign pid inside the
    // record while the folder keeps its name, which is how a mismatch is made.
    void set_start(std::uint64_t ticks, int recorded_pid = 0) {
        const int shown = recorded_pid != 0 ? recorded_pid : pid_;
        write_file(root_ / (std::to_string(pid_) + "/stat"),
                   std::to_string(shown) + " (agent) S 1 " + std::to_string(pid_) + " " +
                       std::to_string(pid_) + " 34816 " + std::to_string(pid_) +
                       " 0 0 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(ticks) + " 0 0\n");
    }
    ProcFs procfs() const { return ProcFs(root_.path()); }
    int pid() const { return pid_; }

  private:
    int pid_;
    TempDir root_;
};

// std::get throws if the identity holds another kind of birth, so this also checks that
// observation produced the Linux one. The reference points into the argument, which must outlive
// it.
const proto::LinuxBirth& linux_birth(const proto::ProcessIdentity& identity) {
    return std::get<proto::LinuxBirth>(identity.birth.value);
}

void expect_error(const Error& error, ErrorKind kind, std::string_view message) {
    EXPECT_EQ(error.kind, kind) << error.message;
    EXPECT_EQ(error.message, message);
}

}  // namespace

TEST(ProcessIdentity, LiveChildMatchesTheProcessTable) {
    PEMU_START(running, pemu::test::spec_of({"sleep", "60"}));
    const pid_t pid = running.pty().child_pid();
    ASSERT_TRUE(running.pty().identity());
    const auto& identity = *running.pty().identity();

    // The expected values are read from the system separately, not taken from another identity, so
    // an error shared by two observations would still show.
    auto stat = ProcFs().stat(pid);
    ASSERT_TRUE(stat);
    auto boot = pemu::platform::read_bounded_file("/proc/sys/kernel/random/boot_id", 64);
    ASSERT_TRUE(boot);
    EXPECT_EQ(identity.pid, pid);
    EXPECT_EQ(linux_birth(identity).start_ticks, stat->start_ticks);
    EXPECT_EQ(linux_birth(identity).clock_ticks_per_second,
              static_cast<std::uint32_t>(::sysconf(_SC_CLK_TCK)));
    EXPECT_EQ(linux_birth(identity).boot_id.text() + "\n", *boot);

    // Observed again, the same process gives the same identity; the exec in
    // between (fork, then sleep) does not change the birth.
    auto again = process_identity::observe(pid);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, identity);
    // Our own process is another one.
    EXPECT_NE(process_identity::observe(::getpid()).value(), identity);
}

TEST(ProcessIdentity, ALaterProcessWithTheSamePidIsAnotherProcess) {
    FakeProcess process(4321);
    auto first = process_identity::observe(process.pid(), process.procfs());
    ASSERT_TRUE(first) << first.error().message;
    // The ticks from the record are kept as they are, with no conversion to seconds; the rate is
    // stored beside them.
    EXPECT_EQ(linux_birth(*first).start_ticks, 1000u);

    process.set_start(1750);  // the pid was handed to a new process
    auto later = process_identity::observe(process.pid(), process.procfs());
    ASSERT_TRUE(later);
    EXPECT_EQ(later->pid, first->pid);
    EXPECT_NE(*later, *first);

    bool ran = false;
    // The identity is compared before the callback runs. The table now says 1750 ticks against the
    // remembered 1000, so the call fails and ran stays false: a callback never sees a process
    // already known to be the wrong one.
    auto stale = process_identity::inspect_with(
        *first,
        [&](pid_t) {
            ran = true;
            return 1;
        },
        process.procfs());
    ASSERT_FALSE(stale);
    expect_error(stale.error(), ErrorKind::not_found, "process birth identity changed");
    EXPECT_FALSE(ran);

    // The same start ticks after a restart of the machine are another process too.
    process.set_start(1000);
    // Start ticks count from boot, so the same pid can reach 1000 again after a restart. With pid
    // and ticks equal to the first observation, only the boot identifier separates the two.
    process.set_boot("11111111-2222-3333-4444-555555555555\n");
    auto rebooted = process_identity::observe(process.pid(), process.procfs());
    ASSERT_TRUE(rebooted);
    EXPECT_NE(*rebooted, *first);
}

TEST(ProcessIdentity, FactsReadWhileThePidChangesHandsAreDropped) {
    FakeProcess process(77);
    auto identity = process_identity::observe(process.pid(), process.procfs()).value();
    // With an unchanged record the callback receives the identity's pid and its result is
    // returned: 77 times 2 gives 154.
    auto same = process_identity::inspect_with(
        identity, [](pid_t pid) { return pid * 2; }, process.procfs());
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, 154);

    // The first comparison passes, then the callback itself changes the start ticks to 5000. A
    // second comparison after the callback notices this and drops the string. Without it, facts of
    // the new process would be returned under the old identity.
    auto swapped = process_identity::inspect_with(
        identity,
        [&](pid_t) {
            process.set_start(5000);
            return std::string("facts of another process");
        },
        process.procfs());
    ASSERT_FALSE(swapped);
    expect_error(swapped.error(), ErrorKind::not_found, "process birth identity changed");
}

TEST(ProcessIdentity, ObservationErrors) {
    FakeProcess process(55);
    // Zero and negative pids are refused as bad input, a different kind from the one for a
    // well-formed pid with no process behind it.
    expect_error(process_identity::observe(0).error(), ErrorKind::invalid_input,
                 "invalid process PID");
    expect_error(process_identity::observe(-3).error(), ErrorKind::invalid_input,
                 "invalid process PID");
    // A process that is gone: the system's not-found error.
    EXPECT_EQ(process_identity::observe(56, process.procfs()).error().kind, ErrorKind::not_found);

    // The folder is named 55 but its record says 99. The pid inside must agree with the one asked
    // for, or the record is not used.
    process.set_start(1000, 99);
    expect_error(process_identity::observe(55, process.procfs()).error(), ErrorKind::invalid_data,
                 "process stat PID mismatch");
    process.set_start(1000);

    struct Case {
        std::string boot;
        std::string message;
    };
    // Size, encoding, length, digits and the nil value each have a case. The 65 spaces would trim
    // down to nothing, yet are reported as oversized, so size is checked first. The two bad bytes
    // with 34 letters make 36 bytes, so that case has the right length and fails on encoding. In
    // the last case a NUL stands where the newline belongs; it is not white space, stays after
    // trimming and makes the text one byte too long.
    const Case cases[] = {
        {"", "boot identity must be a UUID"},
        {"\n", "boot identity must be a UUID"},
        {std::string(40, 'a') + "\n", "boot identity must be a UUID"},
        {"\xff\xfe" + std::string(34, 'a') + "\n", "invalid process identity encoding"},
        {std::string(65, ' '), "oversized process identity source"},
        {"0f1e2d3c4b5a697887a5b4c3d2e1f0\n", "boot identity must be a UUID"},
        {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg\n", "invalid boot UUID digit"},
        {"00000000-0000-0000-0000-000000000000\n", "boot identity must not be nil"},
        {std::string("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0") + '\0',
         "boot identity must be a UUID"},
    };
    for (const auto& c : cases) {
        process.set_boot(c.boot);
        auto observed = process_identity::observe(55, process.procfs());
        ASSERT_FALSE(observed) << c.boot;
        expect_error(observed.error(), ErrorKind::invalid_data, c.message);
    }
    // White space at either end is not part of the identifier; case is free.
    process.set_boot(" \t0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0\r\n");
    auto upper = process_identity::observe(55, process.procfs());
    ASSERT_TRUE(upper) << upper.error().message;
    // The text comes back in lower case, so two spellings of one boot identifier give equal
    // identities.
    EXPECT_EQ(linux_birth(*upper).boot_id.text(), boot_text.substr(0, 36));
}

TEST(ProcessIdentity, StatRecordsAreCheckedInOrder) {
    FakeProcess process(55);
    // Pieces 1 to 19 after the name; the start ticks are the 20th.
    const std::string tail = " S 1 55 55 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 ";
    struct Case {
        std::string stat;
        std::string message;  // empty: parses, with 777 start ticks
    };
    // The name ends at the last closing parenthesis, so parentheses inside it do no harm. Leading
    // spaces and a plus sign are accepted for the pid, and a plus sign for the ticks. A pid that
    // is not a number gives the same mismatch message as a wrong one. 18446744073709551616 is 2 to
    // the 64th, one more than the ticks can hold, and is refused instead of wrapping to 0.
    const Case cases[] = {
        {"55 (a) b) c)" + tail + "777 0\n", ""},
        {"  +55 (x)" + tail + "777\n", ""},
        {"55 (x)" + tail + "+777\n", ""},
        {"55 x" + tail + "777\n", "missing process name"},
        {"55 )x(" + tail + "777\n", "missing process name end"},
        {"55 (x" + tail + "777\n", "missing process name end"},
        {"-55 (x)" + tail + "777\n", "process stat PID mismatch"},
        {"5x5 (x)" + tail + "777\n", "process stat PID mismatch"},
        {"55 (x)" + tail + "\n", "missing process start ticks"},
        {"55 (x)" + tail + "-1\n", "invalid process start ticks"},
        {"55 (x)" + tail + "18446744073709551616\n", "invalid process start ticks"},
        {"55 (x)" + std::string(4100, ' ') + "\n", "oversized process identity source"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stat.substr(0, 40));
        // Written directly, since set_start can only produce a record with a proper name and a
        // number in the ticks field.
        pemu::test::write_file(std::filesystem::path(process.procfs().root()) / "55/stat", c.stat);
        auto observed = process_identity::observe(55, process.procfs());
        if (c.message.empty()) {
            ASSERT_TRUE(observed) << observed.error().message;
            EXPECT_EQ(linux_birth(*observed).start_ticks, 777u);
        } else {
            ASSERT_FALSE(observed);
            expect_error(observed.error(), ErrorKind::invalid_data, c.message);
        }
    }
}

TEST(ProcessIdentity, AnEndedChildCannotBeInspected) {
    PEMU_START(running, pemu::test::spec_of({"/bin/true"}));
    ASSERT_TRUE(running.wait_exit());
    ASSERT_TRUE(running.pty().identity());
    // The pty keeps the identity it observed while the child lived, so it can still be asked after
    // the exit. Only the error kind is compared: a vanished record and a reused pid both give
    // not_found, so an unlucky reuse cannot upset the test.
    auto gone = process_identity::inspect_with(*running.pty().identity(), [](pid_t) { return 0; });
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, ErrorKind::not_found);
}

}  // namespace process_identity_test
