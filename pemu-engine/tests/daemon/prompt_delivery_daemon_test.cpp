// A spawn's first prompt through the real daemon into the fake agent on a
// real terminal: Claude Code's start screens answered, the prompt pasted
// once and its submission confirmed before the answer; a swallowed paste
// submitted with a blind Enter; an agent that never submits or that exits
// early answers `initial_prompt_delivery_failed` and stays listed; a dialog
// the agent opens over its composer is never answered by what Pemu types.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/daemon_fixture.hpp"

namespace pemu::engine::control::test {
namespace {

namespace fs = std::filesystem;


std::vector<std::string> log_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::size_t count_starting(const std::vector<std::string>& lines, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& line : lines) n += line.starts_with(prefix) ? 1u : 0u;
    return n;
}

bool has_line(const std::vector<std::string>& lines, std::string_view wanted) {
    for (const auto& line : lines) {
        if (line == wanted) return true;
    }
    return false;
}

// The scenarios show the trust dialog, whose acceptance ends Claude Code's
// first-run phase at once.
class PromptDelivery : public DaemonTest {
  protected:
    PromptDelivery() : DaemonTest("pemu-prompt") {}

    fs::path manifests = root.path() / "manifests";
    fs::path agent_log = root.path() / "agent.log";
    fs::path project = root.path() / "project";
    std::map<std::string, std::string> agent_env;

    void SetUp() override {}

    void configure(pemu::test::DaemonRun::Options& options) override {
        DaemonTest::configure(options);
        options.env["PEMU_MANIFESTS_DIR"] = manifests.string();
        options.env["FAKE_AGENT_LOG"] = agent_log.string();
        for (const auto& [name, value] : agent_env) options.env[name] = value;
    }

    // The daemon with Claude Code played by the fake agent, configured by
    // `env`.
    void start(std::map<std::string, std::string> env) {
        agent_env = std::move(env);
        fs::create_directories(project);
        write_fake_claude_manifest(manifests);
        DaemonTest::SetUp();
    }

    // The spawn's answer, waited for as long as a delivery may take.
    json::Value spawn(const std::string& prompt, const std::string& extra = "") {
        control::test::Client client(socket);
        client.send_line(R"({"id":1,"method":"session.spawn","params":{"kind":"claude-code","cwd":)" +
                         quoted(project.string()) +
                         R"(,"initialCols":100,"initialRows":30,"initialPrompt":)" +
                         quoted(prompt) + extra + "}}");
        return client.read_json(std::chrono::seconds(120));
    }

    // A spawn with `prompt` that must answer ok.
    void expect_spawned(const std::string& prompt) {
        const json::Value answer = spawn(prompt);
        EXPECT_NE(control::test::member(answer, "ok"), nullptr)
            << json::to_text(answer) << "\n" << read_file(agent_log);
    }

    // A message submitted to session `id`, whose receipt must say sent.
    void expect_message_sent(const std::string& id, const std::string& text) {
        const json::Value sent =
            call("session.deliver_message",
                 with_session(id, R"(,"senderID":"tester","messageID":"m1","text":)" + quoted(text) +
                                      R"(,"submit":true)"),
                 std::chrono::seconds(60));
        const json::Value* receipt = control::test::member(sent, "ok");
        ASSERT_NE(receipt, nullptr) << json::to_text(sent);
        EXPECT_EQ(text_of(control::test::member(*receipt, "delivery")), "sent")
            << json::to_text(sent) << "\n" << read_file(agent_log);
    }

    // The id named by a failed delivery's message.
    static std::string failed_id(const std::string& message) {
        std::smatch found;
        if (!std::regex_search(message, found, std::regex("^session (s_[0-9a-f]+) was created"))) {
            return {};
        }
        return found[1];
    }

    static std::string failure_message(const std::string& id, const std::string& reason) {
        return "session " + id + " was created, but initial prompt delivery was not confirmed: " +
               reason +
               ". Input may already have reached the agent; do not resend or spawn a replacement. "
               "Inspect this session first.";
    }
};

TEST_F(PromptDelivery, StartScreensAreAnsweredAndThePromptSubmittedOnceBeforeTheAnswer) {
    start({{"FAKE_AGENT_SCREENS", "theme,login,trust"}, {"FAKE_AGENT_LOGIN_MS", "1500"}});
    const std::string prompt = "please refactor authentication middleware";
    const json::Value answer = spawn(prompt, R"(,"appearance":"light")");
    const json::Value* result = control::test::member(answer, "ok");
    ASSERT_NE(result, nullptr) << json::to_text(answer);
    // Read at once: the answer came only after the agent took the prompt.
    auto lines = log_lines(agent_log);
    EXPECT_TRUE(has_line(lines, "theme: 1")) << read_file(agent_log);
    EXPECT_TRUE(has_line(lines, "key: trust enter")) << read_file(agent_log);
    // The agent notes its hook report only once the report's own process
    // has ended, which may be after the daemon, having had the report,
    // answered.
    EXPECT_TRUE(pemu::test::eventually([&] {
        lines = log_lines(agent_log);
        return has_line(lines, "reported: UserPromptSubmit");
    })) << read_file(agent_log);
    EXPECT_EQ(count_starting(lines, "paste: "), 1u) << read_file(agent_log);
    EXPECT_EQ(count_starting(lines, "submit: "), 1u);
    EXPECT_TRUE(has_line(lines, "submit: " + prompt));
    // The text style moved down once from dark to light before its Enter.
    EXPECT_EQ(count_starting(lines, "key: theme down"), 1u);
    EXPECT_EQ(count_starting(lines, "key: theme enter"), 1u);
    EXPECT_TRUE(has_line(lines, "cwd: " + fs::canonical(project).string()));
}

TEST_F(PromptDelivery, ALongPasteShownAsAPlaceholderIsConfirmedByIt) {
    start({{"FAKE_AGENT_SCREENS", "trust"}});
    const std::string prompt = "first line of the task\nsecond line\nthird line\nfourth";
    const json::Value answer = spawn(prompt);
    ASSERT_NE(control::test::member(answer, "ok"), nullptr) << json::to_text(answer);
    const auto lines = log_lines(agent_log);
    EXPECT_EQ(count_starting(lines, "paste: "), 1u) << read_file(agent_log);
    EXPECT_EQ(count_starting(lines, "submit: "), 1u) << read_file(agent_log);
}

TEST_F(PromptDelivery, ASwallowedPasteIsSubmittedWithOneBlindEnter) {
    start({{"FAKE_AGENT_SCREENS", "trust"}, {"FAKE_AGENT_FAULTS", "swallow"}});
    const json::Value answer = spawn("summarize the changelog");
    ASSERT_NE(control::test::member(answer, "ok"), nullptr) << json::to_text(answer);
    const auto lines = log_lines(agent_log);
    EXPECT_EQ(count_starting(lines, "paste: "), 1u) << read_file(agent_log);
    EXPECT_TRUE(has_line(lines, "submit: summarize the changelog")) << read_file(agent_log);
    EXPECT_EQ(count_starting(lines, "key: composer enter"), 1u);
}

// The agent's hook reports reach the record and the live status: the
// conversation its hooks name, the title of the first prompt, and the idle
// status its turn's end reports, with the hook as its evidence.
TEST_F(PromptDelivery, TheAgentsHookReportsReachItsRecordAndStatus) {
    start({{"FAKE_AGENT_SCREENS", "trust"}});
    const json::Value answer = spawn("tidy the build scripts");
    const json::Value* result = control::test::member(answer, "ok");
    ASSERT_NE(result, nullptr) << json::to_text(answer);
    const std::string id = text_of(control::test::member(*result, "id"));
    // The conversation the daemon started the agent with.
    std::smatch found;
    const std::string log = read_file(agent_log);
    ASSERT_TRUE(std::regex_search(log, found, std::regex("--session-id ([0-9a-f-]+)"))) << log;
    const std::string conversation = found[1];
    std::string last;
    const bool reached = pemu::test::eventually(
        [&] {
            auto record = listed(id);
            if (!record) return false;
            last = json::to_text(*record);
            const json::Value* evidence = control::test::member(*record, "statusEvidence");
            return text_of(control::test::member(*record, "agentSessionID")) == conversation &&
                   text_of(control::test::member(*record, "title")) == "tidy the build scripts" &&
                   control::test::member(*record, "lastTurnCompletedAt") != nullptr &&
                   evidence != nullptr && text_of(control::test::member(*evidence, "source")) == "hook" &&
                   last.find(R"("status":{"idle":{}})") != std::string::npos;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(reached) << last << "\n" << read_file(agent_log);
}

// A message sent the moment the agent's session exists (a task handed to a
// new agent) reaches it whole and submitted, not typed into the terminal
// before the agent reads it raw, where its Enter would become a line feed.
TEST_F(PromptDelivery, AMessageToAnAgentStillStartingIsSubmittedOnceItIsUp) {
    start({});
    for (int round = 0; round < 4; ++round) {
        control::test::Client client(socket);
        client.send_line(R"({"id":1,"method":"session.spawn","params":{"kind":"claude-code","cwd":)" +
                         quoted(project.string()) + "}}");
        const json::Value spawned = client.read_json(std::chrono::seconds(60));
        const std::string id = text_of(control::test::member(*control::test::member(spawned, "ok"), "id"));
        ASSERT_FALSE(id.empty()) << json::to_text(spawned);
        const std::string text = "early message " + std::to_string(round);
        const json::Value sent = call(
            "session.deliver_message",
            with_session(id, R"(,"senderID":"tester","messageID":"m)" + std::to_string(round) +
                                 R"(","text":)" + quoted(text) + R"(,"submit":true)"));
        ASSERT_NE(control::test::member(sent, "ok"), nullptr) << json::to_text(sent);
        EXPECT_TRUE(pemu::test::eventually(
            [&] { return has_line(log_lines(agent_log), "submit: " + text); }, std::chrono::seconds(30)))
            << "round " << round << "\n" << read_file(agent_log) << "\n" << screen_text(id);
    }
}

TEST_F(PromptDelivery, UnconfirmedDeliveriesFailButLeaveTheSessionListed) {
    const struct {
        const char* fault;
        const char* reason;
        bool pasted;
    } cases[] = {
        {"never-submit", "the agent never confirmed that it submitted", true},
        {"exit-on-start", "the session ended before accepting it", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        fs::remove(agent_log);
        if (run) TearDown();
        start({{"FAKE_AGENT_SCREENS", "trust"}, {"FAKE_AGENT_FAULTS", c.fault}});
        const json::Value answer = spawn("write the release notes");
        EXPECT_EQ(control::test::error_code(answer), "initial_prompt_delivery_failed")
            << json::to_text(answer);
        const std::string message = control::test::error_message(answer);
        const std::string id = failed_id(message);
        ASSERT_FALSE(id.empty()) << json::to_text(answer);
        EXPECT_EQ(message, failure_message(id, c.reason));
        EXPECT_TRUE(listed(id).has_value());
        const auto lines = log_lines(agent_log);
        EXPECT_EQ(count_starting(lines, "paste: "), c.pasted ? 1u : 0u) << read_file(agent_log);
        EXPECT_EQ(count_starting(lines, "submit: "), 0u);
    }
}

// The line's index in `lines`, or none.
std::optional<std::size_t> index_of(const std::vector<std::string>& lines, std::string_view wanted) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == wanted) return i;
    }
    return std::nullopt;
}

// Plays the person at the screen: once the agent's dialog opens, answers it
// with the digit 2 ("No"), typed as a key. Pemu itself only ever presses
// Enter, which would pick the highlighted first option.
class DialogAnswerer {
  public:
    // `after`: how long the person takes to answer once the dialog shows.
    DialogAnswerer(std::string socket, fs::path log,
                   std::chrono::milliseconds after = std::chrono::milliseconds(0))
        : thread_([this, socket = std::move(socket), log = std::move(log), after] {
              const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
              while (!stop_ && std::chrono::steady_clock::now() < deadline) {
                  const auto lines = log_lines(log);
                  std::string id;
                  for (const auto& line : lines) {
                      if (line.starts_with("env: PEMUTAL_SESSION_ID=")) id = line.substr(24);
                  }
                  if (!id.empty() && has_line(lines, "dialog: open")) {
                      std::this_thread::sleep_for(after);
                      control::test::Client client(socket);
                      client.send_line(R"({"id":1,"method":"session.send_text","params":{"sessionID":)" +
                                       control::test::quoted(id) + R"(,"text":"2","submit":false}})");
                      const auto reply = client.read_json(std::chrono::seconds(30));
                      answered_ = control::test::member(reply, "ok") != nullptr;
                      return;
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~DialogAnswerer() { finish(); }
    DialogAnswerer(const DialogAnswerer&) = delete;
    DialogAnswerer& operator=(const DialogAnswerer&) = delete;

    // Waits for the dialog to have been answered (or the watch to give up).
    bool finish() {
        if (thread_.joinable()) thread_.join();
        return answered_;
    }
    void stop() { stop_ = true; }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> answered_{false};
    std::thread thread_;
};

// How often each case runs: once in the suite, more by hand
// (PEMU_DIALOG_REPEATS=10).
int dialog_repeats() {
    const char* value = std::getenv("PEMU_DIALOG_REPEATS");
    const int n = value != nullptr ? std::atoi(value) : 1;
    return n > 0 ? n : 1;
}

// What the agent's log must show whatever the outcome: the dialog answered
// by the person alone, no key or paste of Pemu's reaching it, and the text
// submitted at most once, after the dialog was answered when it opened
// first.
void expect_dialog_untouched(const std::vector<std::string>& lines, const std::string& text,
                             bool submitted) {
    EXPECT_FALSE(has_line(lines, "dialog: chose 1"));
    EXPECT_EQ(count_starting(lines, "key: dialog"), 0u);
    EXPECT_EQ(count_starting(lines, "dialog: ignored"), 0u);
    EXPECT_TRUE(has_line(lines, "dialog: chose 2")) << [&] { std::string all; for (const auto& l : lines) all += l + "\n"; return all; }();
    EXPECT_EQ(count_starting(lines, "submit: "), submitted ? 1u : 0u);
    const auto submit = index_of(lines, "submit: " + text);
    EXPECT_EQ(submit.has_value(), submitted);
    const auto opened = index_of(lines, "dialog: open");
    if (submit && opened && *opened < *submit) {
        const auto chosen = index_of(lines, "dialog: chose 2");
        EXPECT_TRUE(chosen && *chosen < *submit);
    }
}

// Claude Code's own start dialog, opened over its composer at several
// moments of the delivery: the prompt is taken once, after the person
// answered the dialog when it opened first, and no key of Pemu's reaches
// the dialog.
TEST_F(PromptDelivery, ADialogOverTheComposerHoldsThePromptUntilThePersonAnswersIt) {
    const int repeats = dialog_repeats();
    for (const int delay : {0, 300, 1000, 1600, 3000}) {
        for (int round = 0; round < repeats; ++round) {
            SCOPED_TRACE("dialog " + std::to_string(delay) + " ms after start, round " +
                         std::to_string(round));
            fs::remove(agent_log);
            if (run) TearDown();
            start({{"FAKE_AGENT_DIALOG_MS", std::to_string(delay)}});
            const std::string prompt = "hello child agent";
            DialogAnswerer person(socket, agent_log);
            const json::Value answer = spawn(prompt);
            ASSERT_TRUE(person.finish()) << read_file(agent_log);
            // The answer's keys were written; the agent logs them as it reads.
            EXPECT_TRUE(pemu::test::eventually(
                [&] { return count_starting(log_lines(agent_log), "dialog: chose") > 0; }));
            // This agent keeps its composer under the dialog: whenever the
            // dialog opens, the prompt is taken once it has been answered
            // (or before it opened).
            ASSERT_NE(control::test::member(answer, "ok"), nullptr) << json::to_text(answer);
            // The agent notes its report once the report's own process has
            // ended.
            EXPECT_TRUE(pemu::test::eventually(
                [&] { return has_line(log_lines(agent_log), "reported: UserPromptSubmit"); }))
                << read_file(agent_log);
            const auto lines = log_lines(agent_log);
            EXPECT_EQ(count_starting(lines, "paste: "), 1u) << read_file(agent_log);
            expect_dialog_untouched(lines, prompt, true);
            if (HasFailure()) return;
        }
    }
}

// A message whose paste sets off the agent's dialog before its Enter: the
// Enter waits for the person's answer and then submits the message once.
TEST_F(PromptDelivery, AMessageWhoseDialogOpensWhileItIsTypedWaitsForTheAnswer) {
    const int repeats = dialog_repeats();
    for (const int delay : {0, 30}) {
        for (int round = 0; round < repeats; ++round) {
            SCOPED_TRACE("dialog " + std::to_string(delay) + " ms after the paste, round " +
                         std::to_string(round));
            fs::remove(agent_log);
            if (run) TearDown();
            start({{"FAKE_AGENT_DIALOG_AFTER_PASTE_MS", std::to_string(delay)}});
            control::test::Client client(socket);
            client.send_line(R"({"id":1,"method":"session.spawn","params":{"kind":"claude-code","cwd":)" +
                             quoted(project.string()) + "}}");
            const json::Value spawned = client.read_json(std::chrono::seconds(60));
            const std::string id =
                text_of(control::test::member(*control::test::member(spawned, "ok"), "id"));
            ASSERT_FALSE(id.empty()) << json::to_text(spawned);
            ASSERT_TRUE(screen_shows(id, "? for shortcuts")) << screen_text(id);
            DialogAnswerer person(socket, agent_log);
            const std::string text = "review the open pull request";
            const json::Value sent =
                call("session.deliver_message",
                     with_session(id, R"(,"senderID":"tester","messageID":"m1","text":)" +
                                          quoted(text) + R"(,"submit":true)"),
                     std::chrono::seconds(90));
            ASSERT_TRUE(person.finish()) << read_file(agent_log);
            // The answer's keys were written; the agent logs them as it reads.
            EXPECT_TRUE(pemu::test::eventually(
                [&] { return count_starting(log_lines(agent_log), "dialog: chose") > 0; }));
            const json::Value* receipt = control::test::member(sent, "ok");
            ASSERT_NE(receipt, nullptr) << json::to_text(sent);
            EXPECT_EQ(text_of(control::test::member(*receipt, "delivery")), "sent")
                << json::to_text(sent) << "\n" << read_file(agent_log);
            const auto lines = log_lines(agent_log);
            EXPECT_EQ(count_starting(lines, "paste: "), 1u) << read_file(agent_log);
            expect_dialog_untouched(lines, text, true);
            if (HasFailure()) return;
        }
    }
}

// A Claude Code session with no prompt, its composer up: the id.
std::string spawn_idle(const fs::path& project, const std::string& socket) {
    control::test::Client client(socket);
    client.send_line(R"({"id":1,"method":"session.spawn","params":{"kind":"claude-code","cwd":)" +
                     control::test::quoted(project.string()) + "}}");
    const json::Value spawned = client.read_json(std::chrono::seconds(60));
    const json::Value* ok = control::test::member(spawned, "ok");
    return ok != nullptr ? text_of(control::test::member(*ok, "id")) : std::string();
}

// Claude Code's start dialog opens a moment after a paste and throws the
// paste away. Once the person has answered it, the composer lacks the
// text and the agent reported no submission: the text is typed again and
// taken once, a first prompt and a message alike.
TEST_F(PromptDelivery, TextADialogThrewAwayIsTypedAgainOnceTheDialogIsAnswered) {
    const int repeats = dialog_repeats();
    for (const bool message : {false, true}) {
        for (const int delay : {100, 300, 500}) {
            for (int round = 0; round < repeats; ++round) {
                SCOPED_TRACE(std::string(message ? "message" : "first prompt") + ", dialog " +
                             std::to_string(delay) + " ms after the paste, round " +
                             std::to_string(round));
                fs::remove(agent_log);
                if (run) TearDown();
                start({{"FAKE_AGENT_DIALOG_AFTER_PASTE_MS", std::to_string(delay)},
                       {"FAKE_AGENT_FAULTS", "dialog-drops-paste"}});
                const std::string text = "summarize the failing integration tests";
                DialogAnswerer person(socket, agent_log, std::chrono::milliseconds(700));
                if (message) {
                    const std::string id = spawn_idle(project, socket);
                    ASSERT_FALSE(id.empty());
                    ASSERT_TRUE(screen_shows(id, "? for shortcuts")) << screen_text(id);
                    expect_message_sent(id, text);
                } else {
                    expect_spawned(text);
                }
                ASSERT_TRUE(person.finish()) << read_file(agent_log);
                const auto lines = log_lines(agent_log);
                EXPECT_EQ(count_starting(lines, "dialog: dropped "), 1u) << read_file(agent_log);
                EXPECT_EQ(count_starting(lines, "paste: "), 2u) << read_file(agent_log);
                expect_dialog_untouched(lines, text, true);
                if (HasFailure()) return;
            }
        }
    }
}

// In its first seconds the agent takes a text of several lines and its
// Enter without submitting it: with no report and the text still in the
// composer, Enter is pressed again, a task or message sent right after the
// spawn and a first prompt alike.
TEST_F(PromptDelivery, AnEnterTheAgentTookWithoutSubmittingIsPressedAgain) {
    const std::string text =
        "[Pemu task t1 from session s_parent]\nBefore starting, acknowledge it.\n\nline four\n"
        "line five\nline six\nline seven";
    for (const bool message : {false, true}) {
        SCOPED_TRACE(message ? "message" : "first prompt");
        fs::remove(agent_log);
        if (run) TearDown();
        start({{"FAKE_AGENT_EARLY_ENTER_MS", "4000"}});
        if (message) {
            const std::string id = spawn_idle(project, socket);
            ASSERT_FALSE(id.empty());
            expect_message_sent(id, text);
        } else {
            expect_spawned(text);
        }
        const auto lines = log_lines(agent_log);
        EXPECT_GE(count_starting(lines, "enter: taken early"), 1u) << read_file(agent_log);
        EXPECT_EQ(count_starting(lines, "paste: "), 1u) << read_file(agent_log);
        EXPECT_EQ(count_starting(lines, "submit: "), 1u) << read_file(agent_log);
    }
}

// An agent that never takes its Enter: no submission is reported, so the
// message is not called sent, a submitted text is refused as typed but not
// submitted, and a task records its delivery as unknown.
TEST_F(PromptDelivery, TextWhoseSubmissionTheAgentNeverReportedIsNotCalledSent) {
    start({{"FAKE_AGENT_FAULTS", "never-submit"}});
    const std::string id = spawn_idle(project, socket);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(screen_shows(id, "? for shortcuts")) << screen_text(id);

    const json::Value sent = call(
        "session.deliver_message",
        with_session(id, R"(,"senderID":"tester","messageID":"m1","text":"look at the logs","submit":true)"),
        std::chrono::seconds(60));
    const json::Value* receipt = control::test::member(sent, "ok");
    ASSERT_NE(receipt, nullptr) << json::to_text(sent);
    EXPECT_EQ(text_of(control::test::member(*receipt, "delivery")), "unknown") << json::to_text(sent);

    const json::Value typed = call(
        "session.send_text", with_session(id, R"(,"text":" and the traces","submit":true)"),
        std::chrono::seconds(30));
    EXPECT_EQ(control::test::error_code(typed), "busy") << json::to_text(typed);
    EXPECT_NE(control::test::error_message(typed).find("did not confirm"), std::string::npos)
        << json::to_text(typed);

    const json::Value task = call("task.submit",
                                  R"({"caller_id":"s_sender","request_id":"r1","session_id":)" +
                                      quoted(id) + R"(,"text":"fix the build"})",
                                  std::chrono::seconds(60));
    const json::Value* submitted = control::test::member(task, "ok");
    ASSERT_NE(submitted, nullptr) << json::to_text(task);
    EXPECT_EQ(json::to_text(*control::test::member(*submitted, "ok")), "false") << json::to_text(task);
    EXPECT_EQ(text_of(control::test::member(*control::test::member(*submitted, "task"), "delivery")),
              "unknown")
        << json::to_text(task);
    EXPECT_EQ(count_starting(log_lines(agent_log), "submit: "), 0u) << read_file(agent_log);
}

// A dialog that nobody answers holds the first prompt back; the spawn
// answers within a caller's limit that it failed for that dialog, and the
// prompt is never typed after that answer.
TEST_F(PromptDelivery, AFirstPromptHeldByADialogNobodyAnswersFailsNamingTheDialog) {
    start({{"FAKE_AGENT_DIALOG_MS", "0"}});
    const auto started = std::chrono::steady_clock::now();
    const json::Value answer = spawn("write the migration guide");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(110));
    EXPECT_EQ(control::test::error_code(answer), "initial_prompt_delivery_failed") << json::to_text(answer);
    const std::string message = control::test::error_message(answer);
    const std::string id = failed_id(message);
    ASSERT_FALSE(id.empty()) << message;
    EXPECT_EQ(message, "session " + id +
                           " was created, but its initial prompt was not submitted: the agent is "
                           "showing a dialog that waits for a person to answer it. Answer the "
                           "dialog in session " + id +
                           ", then look at its composer before sending the prompt again.");
    // Answered afterwards, the dialog closes on an agent that gets nothing.
    const json::Value typed = call("session.send_text", with_session(id, R"(,"text":"2","submit":false)"));
    ASSERT_NE(control::test::member(typed, "ok"), nullptr) << json::to_text(typed);
    EXPECT_TRUE(pemu::test::eventually([&] { return has_line(log_lines(agent_log), "dialog: chose 2"); }));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto lines = log_lines(agent_log);
    EXPECT_EQ(count_starting(lines, "paste: "), 0u) << read_file(agent_log);
    EXPECT_EQ(count_starting(lines, "submit: "), 0u) << read_file(agent_log);
}

}  // namespace
}  // namespace pemu::engine::control::test
