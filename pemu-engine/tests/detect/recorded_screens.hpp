#pragma once
// The shipped manifests and the screens recorded from the real agent
// programs (tmux capture-pane -p -e of Claude Code 2.1.328 and Codex 0.169.0
// at 100 x 30, under loopback stand-ins of their model APIs), for the tests
// that judge those screens as a session does.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pemu/engine/detect/engine.hpp"
#include "pemu/term/headless/headless_screen.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::detect::testing {

// The manifests of pemu-engine/manifests, as the daemon loads them.
inline const ManifestEngine& shipped_manifests() {
    static const ManifestEngine engine = [] {
        auto loaded = ManifestEngine::load_dir(pemu::test::source_dir() + "/pemu-engine/manifests");
        EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error());
        if (!loaded) return ManifestEngine{};
        EXPECT_TRUE(loaded->failed.empty()) << loaded->failed.front();
        return std::move(loaded->engine);
    }();
    return engine;
}

// A recording ("claude-code/working") as the session's screen holds it: the
// capture's rows, each ended by CR LF but the last, on a fresh 100 x 30
// screen. `generation` stands in for the screen's content generation.
inline ScreenSnapshot recorded_screen(const std::string& name, std::optional<std::uint64_t> generation = {}) {
    std::string bytes =
        pemu::test::file_bytes(pemu::test::test_data_dir() + "/status/screens/" + name + ".screen");
    EXPECT_FALSE(bytes.empty()) << name;
    while (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
    std::string fed;
    for (const char c : bytes) {
        if (c == '\n') fed += '\r';
        fed += c;
    }
    auto screen = term::HeadlessScreen::new_screen(100, 30);
    screen.feed(fed);
    const term::ScreenSnapshot snap = screen.snapshot();
    return ScreenSnapshot{
        .progress_state = snap.has_progress ? std::optional<std::int64_t>(snap.progress_state) : std::nullopt,
        .lines = snap.lines,
        .title = snap.title,
        .content_generation = generation.value_or(snap.content_generation),
    };
}

}  // namespace pemu::engine::detect::testing
