// What a real bash session shows others: seeds, publications against a
// baseline, the record's view and the taken-once reads.

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <thread>

#include "live_session.hpp"

namespace pemu::engine {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::TempDir;
using testing::screen_text;
using testing::shows;

class SessionReads : public ::testing::Test {
  protected:
    void SetUp() override {
        auto made = Session::spawn(testing::bash_spec(folder_),
                                   std::make_shared<const detect::ManifestEngine>());
        ASSERT_TRUE(made) << made.error().message;
        session_.emplace(std::move(*made));
        ASSERT_TRUE(shows(*session_, "$"));
    }
    void type(std::string_view text) { ASSERT_TRUE(session_->write_input(text)); }
    // Runs a command and waits for its marker line and the prompt after it.
    void run(const std::string& command, const std::string& marker) {
        type(command + "; echo " + marker + "\r");
        ASSERT_TRUE(shows(*session_, marker + "\n$"));
    }
    // A publication after the screen settled: none left to take.
    TerminalPublication settled(PublicationBaseline& baseline) {
        TerminalPublication p = session_->terminal_publication(baseline);
        EXPECT_TRUE(eventually([&] {
            p = session_->terminal_publication(baseline);
            return !p.update.has_value();
        }));
        return p;
    }

    TempDir folder_;
    std::optional<Session> session_;
};

std::string row_text(const proto::ChangedRow& row) {
    std::string out;
    for (const auto& cell : row.cells) {
        out.push_back(cell.ch > 0 && cell.ch < 0x80 ? static_cast<char>(cell.ch) : ' ');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::optional<long> number_row(const std::string& text) {
    long n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return n;
}

TEST_F(SessionReads, APublicationAnswersOnlyWhatChangedSinceItsBaseline) {
    // A baseline that knows nothing gets the whole screen.
    PublicationBaseline baseline;
    TerminalPublication whole = session_->terminal_publication(baseline);
    ASSERT_TRUE(whole.update);
    EXPECT_TRUE(whole.update->full);
    EXPECT_EQ(whole.update->changed_rows.size(), 24u);
    EXPECT_EQ(baseline.cols, 80u);
    EXPECT_EQ(baseline.rows, 24u);
    settled(baseline);

    // Nothing changed: no update, the same mode bytes as a seed taken now.
    const AttachmentSeed seed = session_->preview_seed();
    EXPECT_TRUE(seed.update.full);
    EXPECT_EQ(seed.wake, session_->shared()->grid_wake);
    EXPECT_EQ(seed.baseline, baseline);
    const TerminalPublication quiet = session_->terminal_publication(baseline);
    EXPECT_FALSE(quiet.update);
    EXPECT_EQ(quiet.modes, seed.modes);
    EXPECT_EQ(quiet.keyboard, seed.keyboard);

    // Output: a delta with the changed rows only.
    run("echo changed-row", "marker-1");
    TerminalPublication changed = session_->terminal_publication(baseline);
    ASSERT_TRUE(changed.update);
    EXPECT_FALSE(changed.update->full);
    EXPECT_GT(changed.update->changed_rows.size(), 0u);
    EXPECT_LT(changed.update->changed_rows.size(), 24u);
    settled(baseline);

    // A full terminal reset raises the reset epoch: the next publication
    // differs although the content generation did not move.
    session_->shared()->reset_generation.fetch_add(1);
    EXPECT_TRUE(session_->terminal_publication(baseline).update);
    EXPECT_FALSE(session_->terminal_publication(baseline).update);

    // While the pump holds publication nothing is published and the
    // baseline stays, so a later call still publishes the change.
    run("echo held-back", "marker-2");
    session_->shared()->repaint_pending.store(true);
    const PublicationBaseline before = baseline;
    EXPECT_FALSE(session_->terminal_publication(baseline).update);
    EXPECT_EQ(baseline, before);
    session_->shared()->repaint_pending.store(false);
    TerminalPublication released = session_->terminal_publication(baseline);
    ASSERT_TRUE(released.update);
    EXPECT_FALSE(released.update->changed_rows.empty());
}

TEST_F(SessionReads, ASeedNeverMixesRowsOfTwoGenerations) {
    type("seq 1 400000; echo stream-end\r");
    std::size_t seeds = 0;
    std::size_t checked = 0;
    while (screen_text(*session_).find("stream-end\n$") == std::string::npos && seeds < 100000) {
        const AttachmentSeed seed = session_->attachment_seed();
        ++seeds;
        ASSERT_TRUE(seed.update.full);
        ASSERT_EQ(seed.update.changed_rows.size(), 24u);
        EXPECT_LE(seed.wake_generation, seed.wake->generation());
        // Neighbouring number rows of one screen always count up by one.
        // The cursor's row may hold a number still being written.
        std::optional<long> above;
        for (const auto& row : seed.update.changed_rows) {
            if (row.row >= seed.update.cursor_row) break;
            const std::optional<long> n = number_row(row_text(row));
            if (above && n) {
                ASSERT_EQ(*n, *above + 1) << "seed " << seeds << " row " << row.row;
                ++checked;
            }
            above = n;
        }
    }
    EXPECT_TRUE(shows(*session_, "stream-end\n$"));
    EXPECT_GT(checked, 0u);
}

TEST_F(SessionReads, ClipboardNotificationsAndTitleAreReadOnce) {
    // Unpadded Base64 of "hello".
    run("printf '\\033]52;c;aGVsbG8\\007'", "clip-1");
    EXPECT_EQ(session_->take_clipboard(), "hello");
    EXPECT_EQ(session_->take_clipboard(), std::nullopt);
    // A write that is not Base64 gives nothing and is gone.
    run("printf '\\033]52;c;@@@\\007'", "clip-2");
    EXPECT_EQ(session_->take_clipboard(), std::nullopt);
    run("printf '\\033]52;c;aGk=\\007'", "clip-3");
    EXPECT_EQ(session_->take_clipboard(), "hi");

    run("printf '\\033]9;build finished\\007'", "note-1");
    auto notes = session_->take_notifications();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].body, "build finished");
    EXPECT_TRUE(session_->take_notifications().empty());

    run("printf '\\033]2;my-title\\007'", "title-1");
    auto title = session_->terminal_title();
    ASSERT_TRUE(title);
    EXPECT_EQ(*title, "my-title");
    EXPECT_TRUE(eventually([&] { return session_->view().terminal_title == "my-title"; }));
    const SessionView v = session_->view();
    EXPECT_EQ(v.title, "my-title");
    EXPECT_EQ(v.title_source, proto::TitleSource::terminal);
    EXPECT_EQ(v.session_id, session_->id());
    EXPECT_EQ(v.output_position, session_->output_tail());
    EXPECT_GT(v.output_position, 0u);
    EXPECT_FALSE(v.exited);
}

TEST_F(SessionReads, TheViewTakesProgressFromTheProgramStatusFirst) {
    using S = proto::TerminalProgressState;
    run("printf '\\033]9;4;1;40\\007'", "progress-1");
    EXPECT_TRUE(eventually([&] {
        return session_->view().progress == proto::TerminalProgress{S::normal, 40};
    }));
    run("printf '\\033]7501;id=agent:state=blocked:progress=70\\007'", "progress-2");
    EXPECT_TRUE(eventually([&] {
        return session_->view().progress == proto::TerminalProgress{S::paused, 70};
    }));
    // A summary in state "done" shows no progress, although the terminal's
    // report is still kept.
    run("printf '\\033]7501;id=agent:state=done:progress=90\\007'", "progress-3");
    EXPECT_TRUE(eventually([&] { return !session_->view().progress.has_value(); }));
    EXPECT_NE(session_->shared()->progress.lock()->state, ProgressTrack::none);

    // An exited session never shows progress.
    run("printf '\\033]7501;id=agent:state=working:progress=10\\007'", "progress-4");
    EXPECT_TRUE(eventually([&] { return session_->view().progress.has_value(); }));
    type("exit\r");
    EXPECT_TRUE(eventually([&] { return session_->view().exited; }, 20s));
    EXPECT_FALSE(session_->view().progress);
}

}  // namespace
}  // namespace pemu::engine
