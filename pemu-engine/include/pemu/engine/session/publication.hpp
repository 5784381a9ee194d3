#pragma once

// What a live session hands the attach side: the seed a client starts from,
// the publication of what changed since a baseline, and the baseline the
// caller keeps between publications.

#include <cstdint>
#include <memory>
#include <optional>

#include "pemu/engine/session/grid_wake.hpp"
#include "pemu/wire/grid.hpp"
#include "pemu/wire/terminal.hpp"
#include "pemu/wire/terminal_input.hpp"

namespace pemu::engine {

struct Shared;

// The mode bytes sent beside a screen.
struct TerminalModes {
    bool alternate_screen = false;
    bool bracketed_paste = false;
    proto::MouseEncoding mouse_encoding = proto::MouseEncoding::legacy;
    proto::MouseTrackingMode mouse_mode = proto::MouseTrackingMode::off;
    friend bool operator==(const TerminalModes&, const TerminalModes&) = default;
};

// Kept by the caller and advanced by each publication; a default baseline
// makes the next publication complete.
struct PublicationBaseline {
    std::uint64_t cols = 0;
    std::uint64_t rows = 0;
    std::uint64_t reset_epoch = 0;
    std::uint64_t content_generation = 0;
    std::optional<proto::KeyboardState> keyboard;
    proto::MouseEncoding mouse_encoding = proto::MouseEncoding::legacy;
    proto::MouseTrackingMode mouse_mode = proto::MouseTrackingMode::off;
    std::uint16_t cursor_col = 0;
    std::uint16_t cursor_row = 0;
    bool cursor_visible = false;
    bool alternate_screen = false;
    friend bool operator==(const PublicationBaseline&, const PublicationBaseline&) = default;
};

struct AttachmentSeed {
    proto::GridUpdate update;  // complete
    PublicationBaseline baseline;
    TerminalModes modes;
    std::optional<proto::KeyboardState> keyboard;
    // A password prompt is up: bit 6 of the modes frame's first byte.
    bool secret_input = false;
    std::shared_ptr<GridWake> wake;
    std::uint64_t wake_generation = 0;
};

struct TerminalPublication {
    std::optional<proto::GridUpdate> update;  // none: nothing changed, or held
    TerminalModes modes;
    std::optional<proto::KeyboardState> keyboard;
    bool secret_input = false;
};

// What an attach pump asks of its session's screen when it publishes.
class PublicationSource {
  public:
    virtual ~PublicationSource() = default;
    // What changed since `baseline`, which it advances; none when the
    // session is missing.
    virtual std::optional<TerminalPublication> publication(PublicationBaseline& baseline) = 0;
    // Whether a client without enhanced keyboard support may control the
    // session's keyboard now.
    virtual bool allows_plain_keyboard_controller() = 0;
};

// The answers of a session's own state, for its own threads, which need no
// registry to find it.
class SessionPublicationSource final : public PublicationSource {
  public:
    explicit SessionPublicationSource(Shared& shared) : shared_(shared) {}
    std::optional<TerminalPublication> publication(PublicationBaseline& baseline) override;
    bool allows_plain_keyboard_controller() override;

  private:
    Shared& shared_;
};

}  // namespace pemu::engine
