/*
 * Checks job descriptions, job records and the runner program that starts and tracks jobs. The
 * first tests call the parse and format functions directly. The fixture's tests run the real
 * program as a child with a job folder inside a temporary directory, then compare its exit status
 * and output with the record file and with what procfs says about the processes. A job outlives
 * the runner call that submitted it, so later changes are polled for, and teardown boots out each
 * label the test noted.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "pemu/platform/child.hpp"
#include "pemu/platform/jobs.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/procfs.hpp"
#include "pemu/platform/system_tools.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::platform::jobs {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

const std::string runner = pemu::test::binary_dir() + "/pemu-platform/jobrunner/pemu-launchctl";

std::string plist(std::string_view label, const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env = {}) {
    return format_description(label, args, env);
}

TEST(JobDescription, ReadsBackWhatIsWritten) {
    // The arguments mix markup characters, both kinds of quote and non-ASCII bytes, so writing and
    // reading must undo each other exactly. B stands before A in the environment, so sorting the
    // variables on the way would fail the comparison below.
    auto parsed = parse_description(
        plist("com.x.holders.1f", {"/bin/echo", "a&b", "<\"q\">", "it's", "caf\xc3\xa9"},
              {{"B", "2"}, {"A", "x&y"}}));
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->label, "com.x.holders.1f");
    EXPECT_EQ(parsed->arguments,
              (std::vector<std::string>{"/bin/echo", "a&b", "<\"q\">", "it's", "caf\xc3\xa9"}));
    EXPECT_EQ(parsed->environment,
              (std::vector<std::pair<std::string, std::string>>{{"B", "2"}, {"A", "x&y"}}));

    // Hand-written input for what the formatter need not produce. The comment and the unknown key
    // with its nested values are skipped; &#65; is decimal 65, "A", &#x42; is hex 42, which is 66,
    // "B", and &apos; is a quote, giving AB'. The self-closed string still counts as an argument,
    // an empty one.
    auto refs = parse_description(
        "<plist version=\"1.0\"><dict><!-- c --><key>Label</key><string>l</string>"
        "<key>Other</key><array><integer>3</integer><dict/></array>"
        "<key>ProgramArguments</key><array><string>&#65;&#x42;&apos;</string><string/></array>"
        "</dict></plist>");
    ASSERT_TRUE(refs) << refs.error().message;
    EXPECT_EQ(refs->arguments, (std::vector<std::string>{"AB'", ""}));
    EXPECT_TRUE(refs->environment.empty());
}

TEST(JobDescription, RefusesWhatIsNotAJobDescription) {
    const std::string args = "<key>ProgramArguments</key><array><string>/bin/true</string></array>";
    // A label also names the record file, folder/label.job, so "a/b" would point into a subfolder.
    // A zero character would cut a C string short, and a variable name holding "=" could not be
    // told from its value in NAME=value form. Text cut off early or followed by more text is
    // refused as well.
    const std::string cases[] = {
        "",
        "<plist><dict>" + args + "</dict></plist>",                                   // no label
        "<plist><dict><key>Label</key><string>a/b</string>" + args + "</dict></plist>",
        "<plist><dict><key>Label</key><string>..</string>" + args + "</dict></plist>",
        "<plist><dict><key>Label</key><string>l</string></dict></plist>",             // no args
        "<plist><dict><key>Label</key><string>l</string><key>ProgramArguments</key>"
        "<array><true/></array></dict></plist>",
        "<plist><dict><key>Label</key><string>l&bogus;</string>" + args + "</dict></plist>",
        "<plist><dict><key>Label</key><string>l&#0;</string>" + args + "</dict></plist>",
        "<plist><dict><key>Label</key><string>l</string>" + args + "</dict></plist>trailing",
        "<plist><dict><key>Label</key><string>l</string>" + args,
        "<plist><array/></plist>",
        "<plist><dict><key>Label</key><string>l</string>" + args +
            "<key>EnvironmentVariables</key><dict><key>A=B</key><string>x</string></dict>"
            "</dict></plist>",
    };
    for (const auto& text : cases) EXPECT_FALSE(parse_description(text)) << text;
}

TEST(JobRecord, RoundTripsThroughItsFileForm) {
    JobRecord record;
    record.state = JobRecord::State::exited;
    record.pid = 0;
    record.start_ticks = 123456;
    record.runs = 1;
    // Only the signal is set and exit_code is left alone, so the round trip also covers a missing
    // exit code.
    record.exit_signal = 9;
    record.program = "/usr/bin/pemu-holder";
    auto back = parse_record(format_record(record));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, record);
    record.supervisor = 4711;
    record.supervisor_ticks = 123450;
    back = parse_record(format_record(record));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, record);
    // The three refusals are a record without a state, a state word that is not known, and a pid
    // that is not a number.
    EXPECT_FALSE(parse_record("pid 3\n"));
    EXPECT_FALSE(parse_record("state nonsense\n"));
    EXPECT_FALSE(parse_record("state running\npid x\n"));
}

TEST(JobRecord, PrintAndListShapes) {
    JobRecord exited;
    exited.state = JobRecord::State::exited;
    exited.runs = 1;
    exited.exit_code = 3;
    exited.program = "/bin/sh";
    EXPECT_EQ(format_print("gui/5/l", exited),
              "gui/5/l = {\n\tstate = not running\n\tprogram = /bin/sh\n\truns = 1\n"
              "\tlast exit code = 3\n}\n");
    // The columns are pid, status and label. A job that has ended shows "-" for the pid and its
    // exit code, here 3, as the status.
    EXPECT_EQ(format_list_row("l", exited), "-\t3\tl\n");
    exited.exit_code.reset();
    exited.exit_signal = 9;
    // Death by a signal is shown as the negated signal number, so 9 becomes -9 and cannot be
    // mistaken for exit code 9.
    EXPECT_EQ(format_list_row("l", exited), "-\t-9\tl\n");

    JobRecord self;
    self.state = JobRecord::State::running;
    self.pid = ::getpid();
    // Pids are reused, so a record names a process by pid and start time together. Taking both
    // from the test's own process gives a record whose leader is certainly alive.
    self.start_ticks = ProcFs().stat(::getpid())->start_ticks;
    self.runs = 1;
    // Printed raw, this program name would add a second state line to the output, and a reader of
    // the text could take the job for ended.
    self.program = "a\n\tstate = exited";
    const auto text = format_print("gui/5/l", self);
    EXPECT_NE(text.find("\tstate = running\n"), std::string::npos);
    EXPECT_NE(text.find("\tpid = " + std::to_string(::getpid()) + "\n"), std::string::npos);
    EXPECT_NE(text.find("\tlast exit code = (never exited)\n"), std::string::npos);
    EXPECT_EQ(text.find("\n\tstate = exited"), std::string::npos);  // control bytes escaped
    // Same pid, other start: not our job any more.
    self.start_ticks += 1;
    EXPECT_FALSE(leader_alive(self));
    // The record still says running, but the leader check fails, so no pid is shown. No exit was
    // recorded either, which leaves the status at 0.
    EXPECT_EQ(format_list_row("l", self), "-\t0\tl\n");
}

// Runs the runner with the test's job folder.
struct RunnerRun {
    // Stays -1 when the runner could not be started or waited for, or when a signal ended it, so
    // it differs from every real exit code.
    int status = -1;
    std::string out;
    std::string err;
};

class JobRunner : public ::testing::Test {
  protected:
    // Runs before the fixture's members are destroyed, so the job folder still exists for the
    // runner to read. Results are ignored because a test may have booted the job out already, or
    // its bootstrap may have been refused.
    void TearDown() override {
        // Whatever a test left behind goes with it.
        for (const auto& label : started_) (void)runner_run({"bootout", domain() + "/" + label});
    }

    std::string domain() const { return "gui/" + std::to_string(::getuid()); }
    // The fixture does not create this folder; the runner makes it on first use, which lets a test
    // check the mode it gets or put something else in its place beforehand.
    std::string folder() const { return dir_ / "jobs"; }

    RunnerRun runner_run(const std::vector<std::string>& args, const EnvPairs& extra = {}) {
        ChildCommand command;
        command.program = runner;
        command.args = args;
        command.env = EnvPairs{{"PATH", "/usr/bin:/bin"},
                               {std::string(folder_variable), folder()},
                               {std::string(runner_variable), runner}};
        for (const auto& pair : extra) command.env->push_back(pair);
        command.stdout_mode = Stdio::pipe;
        command.stderr_mode = Stdio::pipe;
        RunnerRun run;
        auto child = spawn_child(command);
        if (!child) return run;
        // Output is read before wait(), since a child blocked on writing to a full pipe would
        // never exit.
        run.out = drain(child->stdout_pipe().get());
        run.err = drain(child->stderr_pipe().get());
        auto status = child->wait();
        if (status && WIFEXITED(*status)) run.status = WEXITSTATUS(*status);
        return run;
    }

    // The limit is 1 << 20, or 1,048,576 bytes. A failed read becomes an empty string, so the
    // caller's text checks fail instead of the helper.
    static std::string drain(int fd) { return read_all(fd, 1 << 20).value_or(""); }

    RunnerRun bootstrap(const std::string& label, const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env = {},
                  const EnvPairs& extra = {}) {
        const std::string file = dir_ / (label + ".plist");
        test::write_file(file, plist(label, args, env));
        // Noted before the runner starts, so a job is cleaned up even if the call fails halfway.
        // Submitting a label twice notes it twice, and the extra bootout does no harm because its
        // result is ignored.
        started_.push_back(label);
        return runner_run({"bootstrap", domain(), file}, extra);
    }

    RunnerRun print(const std::string& label) { return runner_run({"print", domain() + "/" + label}); }

    // The record once the supervisor has written the job's end.
    std::optional<JobRecord> wait_exited(const std::string& label) {
        // Filled only from a record that says exited. If the polling runs out the result is empty,
        // so callers assert on it before they read a field.
        std::optional<JobRecord> record;
        test::eventually([&] {
            auto read = read_record(folder(), label);
            if (read && read->state == JobRecord::State::exited) record = *read;
            return record.has_value();
        });
        return record;
    }

    TempDir dir_;
    std::vector<std::string> started_;
};

TEST_F(JobRunner, AJobRunsOutsideTheSubmittersSessionAndIsRecorded) {
    const RunnerRun run = bootstrap("t.job.1", {"/bin/sleep", "30"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Read once, without polling: when bootstrap returns 0 the record must already exist and say
    // running.
    auto record = read_record(folder(), "t.job.1");
    ASSERT_TRUE(record);
    ASSERT_EQ(record->state, JobRecord::State::running);
    auto stat = ProcFs().stat(record->pid);
    ASSERT_TRUE(stat);
    // Equal start times prove that the record names this very process and not another one that got
    // the same pid.
    EXPECT_EQ(stat->start_ticks, record->start_ticks);
    EXPECT_NE(stat->ppid, ::getpid());
    EXPECT_EQ(stat->pgrp, record->pid);  // a process group of its own
    // A session of its own keeps the job clear of signals sent to the submitter's terminal
    // session.
    EXPECT_NE(stat->session, ProcFs().stat(::getpid())->session);
    // Folder and record are open to their owner alone: 0700 for the folder, 0600 for the file.
    EXPECT_EQ(test::mode_of(folder()), 0700u);
    EXPECT_EQ(test::mode_of(folder() + "/t.job.1.job"), 0600u);

    const RunnerRun shown = print("t.job.1");
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.out, "gui/" + std::to_string(::getuid()) +
                             "/t.job.1 = {\n\tstate = running\n\tprogram = /bin/sleep\n"
                             "\truns = 1\n\tpid = " +
                             std::to_string(record->pid) +
                             "\n\tlast exit code = (never exited)\n}\n");
    const RunnerRun listed = runner_run({"list"});
    EXPECT_EQ(listed.out, "PID\tStatus\tLabel\n" + std::to_string(record->pid) + "\t0\tt.job.1\n");

    // The new description names another program, but the label alone decides: while t.job.1 is
    // loaded, a second bootstrap under it is refused.
    const RunnerRun again = bootstrap("t.job.1", {"/bin/true"});
    EXPECT_EQ(again.status, exit_already_loaded);
    EXPECT_NE(again.err.find("already loaded"), std::string::npos);
}

TEST_F(JobRunner, ExitCodesAndSignalsAreKeptUntilBootout) {
    ASSERT_EQ(bootstrap("t.code", {"/bin/sh", "-c", "exit 3"}).status, 0);
    // $$ is the shell's own pid, so the job's leader is what gets killed, and the record must hold
    // a signal instead of an exit code.
    ASSERT_EQ(bootstrap("t.signal", {"/bin/sh", "-c", "kill -9 $$"}).status, 0);
    const auto code = wait_exited("t.code");
    ASSERT_TRUE(code);
    EXPECT_EQ(code->exit_code, 3);
    EXPECT_EQ(code->runs, 1u);
    const auto killed = wait_exited("t.signal");
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->exit_signal, SIGKILL);

    const RunnerRun shown = print("t.code");
    EXPECT_NE(shown.out.find("\tstate = not running\n"), std::string::npos);
    EXPECT_NE(shown.out.find("\tlast exit code = 3\n"), std::string::npos);
    EXPECT_EQ(runner_run({"list"}).out, "PID\tStatus\tLabel\n-\t3\tt.code\n-\t-9\tt.signal\n");

    // Bootout of a job that has already ended succeeds and forgets it. The print and the second
    // bootout after it must therefore both report an unknown job.
    EXPECT_EQ(runner_run({"bootout", domain() + "/t.code"}).status, 0);
    const RunnerRun gone = print("t.code");
    EXPECT_EQ(gone.status, exit_unknown_job);
    EXPECT_NE(gone.err.find("no such job"), std::string::npos);
    const RunnerRun again = runner_run({"bootout", domain() + "/t.code"});
    EXPECT_EQ(again.status, exit_unknown_job);
    EXPECT_FALSE(again.err.empty());
}

// What a killed machine of processes leaves: the supervisor and the leader
// gone without a word. The next list or bootstrap drops such a record; a
// leader that ended while its supervisor still lives keeps its record for
// the supervisor to finish.
TEST_F(JobRunner, ARecordNobodyWillFinishIsDroppedByTheNextListOrBootstrap) {
    const auto running = [&](const std::string& label) {
        std::optional<JobRecord> record;
        test::eventually([&] {
            auto read = read_record(folder(), label);
            if (read && read->state == JobRecord::State::running) record = *read;
            return record.has_value();
        });
        return record;
    };
    // These processes are not children of the test, so it cannot wait for them. A killed process
    // may linger as a zombie until its parent collects it, so state 'Z' counts as gone.
    const auto kill_and_reap = [](pid_t pid) {
        ::kill(pid, SIGKILL);
        return test::eventually([&] {
            auto stat = ProcFs().stat(pid);
            return !stat || stat->state == 'Z';
        });
    };
    struct Case {
        std::string verb;  // what runs next: "list" or "bootstrap"
    };
    for (const Case& c : {Case{"list"}, Case{"bootstrap"}}) {
        const std::string label = "t.orphan." + c.verb;
        ASSERT_EQ(bootstrap(label, {"/bin/sleep", "60"}).status, 0);
        const auto record = running(label);
        ASSERT_TRUE(record);
        // Checked before the pid goes to kill(), where 0 would mean the test's own process group,
        // -1 every process it may signal, and 1 is init.
        ASSERT_GT(record->supervisor, 1);
        // The supervisor has to die first. With the order reversed it could see the leader end and
        // write a normal exit record, and no orphan would be left to test.
        ASSERT_TRUE(kill_and_reap(record->supervisor));
        ASSERT_TRUE(kill_and_reap(record->pid));
        // Nothing has run since the two kills, so the stale record must still be there; this shows
        // that the next command is what drops it.
        ASSERT_TRUE(fs::exists(folder() + "/" + label + ".job"));
        if (c.verb == "list") {
            EXPECT_EQ(runner_run({"list"}).out, "PID\tStatus\tLabel\n");
            EXPECT_FALSE(fs::exists(folder() + "/" + label + ".job"));
        } else {
            // The label is free again for a new job.
            const RunnerRun again = bootstrap(label, {"/bin/sleep", "60"});
            EXPECT_EQ(again.status, 0) << again.err;
            const auto fresh = running(label);
            ASSERT_TRUE(fresh);
            // A new pid shows that the record belongs to the second job and is not the old one
            // read again.
            EXPECT_NE(fresh->pid, record->pid);
        }
    }

    // The supervisor held still while its leader ends: the record stays, and
    // the supervisor then records the end.
    ASSERT_EQ(bootstrap("t.held", {"/bin/sleep", "60"}).status, 0);
    const auto held = running("t.held");
    ASSERT_TRUE(held);
    // A stopped process still exists but cannot run, so the supervisor counts as alive while being
    // unable to write the leader's end.
    ASSERT_EQ(::kill(held->supervisor, SIGSTOP), 0);
    ::kill(held->pid, SIGKILL);
    EXPECT_TRUE(test::eventually([&] {
        auto stat = ProcFs().stat(held->pid);
        return !stat || stat->state == 'Z';
    }));
    const std::string listed = runner_run({"list"}).out;
    // The leader is dead, so no pid is listed, and its signal is not recorded yet, so the status
    // reads 0 and not -9.
    EXPECT_NE(listed.find("-\t0\tt.held\n"), std::string::npos) << listed;
    EXPECT_TRUE(fs::exists(folder() + "/t.held.job"));
    // The supervisor must be resumed before wait_exited(), which would otherwise poll for a record
    // that nobody can write.
    ASSERT_EQ(::kill(held->supervisor, SIGCONT), 0);
    const auto ended = wait_exited("t.held");
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exit_signal, SIGKILL);
}

TEST_F(JobRunner, BootoutEndsTheJobsWholeGroup) {
    const std::string pids = dir_ / "pids";
    // The shell starts a background sleep and writes its pid to a file before it sets TERM to be
    // ignored. The sleep therefore keeps the default action, while the leader outlasts SIGTERM and
    // forces bootout to go further.
    ASSERT_EQ(bootstrap("t.group", {"/bin/sh", "-c",
                                    "sleep 60 & echo $! > " + pids + "; trap '' TERM; wait"})
                  .status,
              0);
    ASSERT_TRUE(test::eventually([&] { return !test::file_bytes(pids).empty(); }));
    const int background = std::stoi(test::file_bytes(pids));
    // Copied before bootout, which deletes the file; leader_alive() below needs the pid and the
    // start time from it.
    const auto record = read_record(folder(), "t.group");
    ASSERT_TRUE(record);
    EXPECT_EQ(runner_run({"bootout", domain() + "/t.group"}).status, 0);
    // The leader ignored SIGTERM and got SIGKILL; its child went with the group.
    EXPECT_TRUE(test::eventually([&] { return !leader_alive(*record); }));
    EXPECT_TRUE(test::eventually([&] {
        auto stat = ProcFs().stat(background);
        return !stat || stat->state == 'Z';
    }));
    EXPECT_FALSE(fs::exists(folder() + "/t.group.job"));
}

TEST_F(JobRunner, JobsSurviveKillingTheSubmittersGroup) {
    // This test cannot use the bootstrap helper, because the submitter has to stay alive after
    // submitting. It writes the description and notes the label for teardown itself.
    const std::string file = dir_ / "survivor.plist";
    test::write_file(file, plist("t.survivor", {"/bin/sleep", "60"}));
    started_.push_back("t.survivor");
    // A submitter in a process group of its own that waits after submitting.
    const pid_t submitter = ::fork();
    // Child and parent both call setpgid, so the group exists whichever of them runs first.
    // Without it the later kill of -submitter could find no such group.
    if (submitter == 0) {
        ::setpgid(0, 0);
        ::setenv(std::string(folder_variable).c_str(), folder().c_str(), 1);
        // The shell gets the runner as $0, the domain as $1 and the file as $2, which spares
        // quoting the paths. After a successful submission, exec turns the same process into the
        // sleep, so the submitter's pid stays valid.
        const std::string script = "\"$0\" bootstrap \"$1\" \"$2\" && exec sleep 60";
        ::execl("/bin/sh", "sh", "-c", script.c_str(), runner.c_str(), domain().c_str(),
                file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(submitter, submitter);
    std::optional<JobRecord> record;
    // The submission runs in another process that the test has not waited for, so the record may
    // not exist at first.
    ASSERT_TRUE(test::eventually([&] {
        auto read = read_record(folder(), "t.survivor");
        if (read && read->state == JobRecord::State::running) record = *read;
        return record.has_value();
    }));
    // A negative pid signals the whole group, so a job that had stayed in the submitter's group
    // would die here too.
    ASSERT_EQ(::kill(-submitter, SIGKILL), 0);
    int status = 0;
    ::waitpid(submitter, &status, 0);
    // A short pause, so that a job hit by the kill has time to vanish before it is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(leader_alive(*record));
    EXPECT_NE(print("t.survivor").out.find("\tstate = running\n"), std::string::npos);
}

TEST_F(JobRunner, JobsGetAPlainEnvironmentNoDescriptorsAndCanSubmitJobs) {
    const std::string out = dir_ / "env.txt";
    const std::string fds = dir_ / "fds.txt";
    const std::string inner = dir_ / "inner.plist";
    test::write_file(inner, plist("t.inner", {"/bin/sleep", "30"}));
    // The inner job is submitted by the outer job and not through the helper, so its label must be
    // added by hand to be booted out at teardown.
    started_.push_back("t.inner");
    // The job writes its environment and its open descriptors to files, then submits a second job
    // through the runner path found in its own environment. DAEMON_SECRET goes only to the runner,
    // while FROM_DESCRIPTION and PATH come from the description.
    const RunnerRun run = bootstrap(
        "t.env",
        {"/bin/sh", "-c",
         "env > " + out + "; ls /proc/self/fd > " + fds + "; \"$PEMU_LAUNCHCTL\" bootstrap gui/" +
             std::to_string(::getuid()) + " " + inner},
        {{"FROM_DESCRIPTION", "a<b"}, {"PATH", "/bin:/usr/bin"}}, {{"DAEMON_SECRET", "x"}});
    ASSERT_EQ(run.status, 0) << run.err;
    // The files are complete only once the job has ended, so they are read after this.
    ASSERT_TRUE(wait_exited("t.env"));
    const std::string env = test::file_bytes(out);
    EXPECT_NE(env.find("FROM_DESCRIPTION=a<b\n"), std::string::npos);
    EXPECT_NE(env.find("PATH=/bin:/usr/bin\n"), std::string::npos);
    EXPECT_NE(env.find("HOME="), std::string::npos);
    EXPECT_EQ(env.find("DAEMON_SECRET"), std::string::npos);
    // The job folder variable is passed on to the job, which is how the inner bootstrap puts its
    // record in the same folder.
    EXPECT_NE(env.find(std::string(folder_variable) + "=" + folder() + "\n"), std::string::npos);
    // Nothing of the runner's or its supervisor's (the record, the report
    // pipe) reaches the job; ls itself holds one descriptor for the listing.
    EXPECT_EQ(test::file_bytes(fds), "0\n1\n2\n3\n");
    // No polling is needed: the inner bootstrap was the outer job's last command, so it had
    // returned before that job was recorded as exited.
    auto inner_record = read_record(folder(), "t.inner");
    ASSERT_TRUE(inner_record);
    EXPECT_EQ(inner_record->state, JobRecord::State::running);
}

TEST_F(JobRunner, RefusalsSayWhy) {
    // A program that cannot be executed is reported to the submitter by the bootstrap call itself,
    // and no record stays behind to block the label.
    const RunnerRun missing = bootstrap("t.missing", {"/nonexistent/program"});
    EXPECT_NE(missing.status, 0);
    EXPECT_NE(missing.err.find("cannot execute /nonexistent/program"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder() + "/t.missing.job"));
    const RunnerRun unsearched = bootstrap("t.unsearched", {"no-such-program-anywhere"});
    EXPECT_NE(unsearched.status, 0);

    // The domain must carry the caller's own uid, so uid + 1 is refused, as are a "user" domain
    // and a label with a colon.
    const std::string other = "gui/" + std::to_string(::getuid() + 1);
    EXPECT_NE(runner_run({"print", other + "/x"}).status, 0);
    EXPECT_NE(runner_run({"print", "user/0/x"}).status, 0);
    EXPECT_NE(runner_run({"print", domain() + "/a:b"}).status, 0);
    EXPECT_NE(runner_run({"frobnicate"}).status, 0);
    const RunnerRun broken = runner_run({"bootstrap", domain(), dir_ / "absent.plist"});
    EXPECT_NE(broken.status, 0);
    EXPECT_FALSE(broken.err.empty());
}

TEST_F(JobRunner, AnUnsafeJobFolderIsRefused) {
    fs::create_directory(dir_ / "real");
    // The link's target is an ordinary folder, so the refusal comes from the link itself.
    fs::create_directory_symlink(dir_ / "real", dir_ / "jobs");
    const RunnerRun linked = runner_run({"list"});
    EXPECT_NE(linked.status, 0);
    EXPECT_NE(linked.err.find("symlink"), std::string::npos) << linked.err;
    // Giving a folder to another user needs root, so the ownership half runs only then.
    if (test::running_as_root()) {
        // Removes the link and leaves its target in place, so that a real folder can take the same
        // name.
        fs::remove(dir_ / "jobs");
        fs::create_directory(dir_ / "jobs");
        ASSERT_EQ(::chown(folder().c_str(), test::other_uid, test::other_uid), 0);
        const RunnerRun foreign = runner_run({"list"});
        EXPECT_NE(foreign.status, 0);
        EXPECT_NE(foreign.err.find("unsafe"), std::string::npos) << foreign.err;
    }
}

}  // namespace
}  // namespace pemu::platform::jobs
