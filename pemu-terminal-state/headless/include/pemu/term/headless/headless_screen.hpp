#pragma once
// A session's in-memory terminal. The session's pump feeds it every chunk of
// the program's output and writes back what it answers (device attributes,
// size and colour queries, mode reports); readers take grid updates from row
// fingerprints, text, the latest progress report and title, and what the side
// channels parsed. A content generation tells readers that something visible
// changed.
//
// Not internally synchronised: the session keeps the screen behind its own
// lock. Only the event inbox, which the emulator's listener shares, has a
// mutex of its own.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pemu/term/core_handler.hpp"
#include "pemu/term/grid/cold_pages.hpp"
#include "pemu/term/grid/event.hpp"
#include "pemu/term/headless/inline_images.hpp"
#include "pemu/term/headless/notifications.hpp"
#include "pemu/term/headless/program_status.hpp"
#include "pemu/term/processor.hpp"
#include "pemu/term/row_reads.hpp"
#include "pemu/term/screen.hpp"
#include "pemu/wire/grid.hpp"
#include "pemu/wire/terminal.hpp"
#include "pemu/wire/terminal_input.hpp"

namespace pemu::term {

inline constexpr std::uint64_t kScreenHistoryLimit = 150000;
inline constexpr std::size_t kInboxLimit = 65536;
// An open progress report is kept across chunk boundaries as its bytes up to
// this many; beyond that its bytes are not kept, only what they decided about
// the report, so that a report is read the same whatever its length and
// however it is split.
inline constexpr std::size_t kProgressKeep = 4096;
inline constexpr std::size_t kControlIndexLimit = 4096;
inline constexpr std::uint64_t kSealedHistoryBudget = 4194304;
inline constexpr std::size_t kMetadataBudget = 32768;
// The most history rows a checkpoint brings back, and the limit that lets a
// reflow keep every row while it runs.
inline constexpr std::uint64_t kRestoreHistoryLimit = 150000;
inline constexpr std::uint64_t kReflowHistoryLimit = 600000;
// Bulk text and payload reads take at most this many of the newest rows.
inline constexpr std::uint64_t kScrollbackReadRows = 10000;

// Flags of `text_lines`.
namespace text_flags {
inline constexpr std::uint32_t kJoinWrapped = 1u << 0;
inline constexpr std::uint32_t kStyled = 1u << 8;
inline constexpr std::uint32_t kWithHistory = 1u << 16;
}  // namespace text_flags

inline constexpr std::string_view kCaptureTooLarge = "Terminal exceeds retained search limits";
inline constexpr std::string_view kCaptureAnnotationsTooLarge =
    "Visible annotations exceed retained search limits";
inline constexpr std::string_view kCaptureInvalid = "Invalid capture cells";

// The last accepted OSC 9;4 report.
struct ProgressReport {
    std::uint8_t state = 0;  // 0 to 4 as sent
    bool has_percent = false;
    std::uint8_t percent = 0;
    friend bool operator==(const ProgressReport&, const ProgressReport&) = default;
};

// The colours of the terminal the user looks at, as the host reports them.
struct TerminalPalette {
    std::uint8_t appearance = 1;  // 0 light, 1 dark
    Rgb foreground, background, cursor;
    std::array<Rgb, 16> ansi{};
};

// The events the emulator raised that the screen answers or keeps: the
// answer-bearing ones in order, and the latest title event.
struct Inbox {
    std::mutex mutex;
    std::vector<Event> events;
    std::optional<Event> title;
    bool bell = false;
};

// The emulator's event listener.
class Collector final : public EventListener {
  public:
    explicit Collector(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
    void send_event(Event event) override;

  private:
    std::shared_ptr<Inbox> inbox_;
};

struct ScreenSnapshot {
    bool has_progress = false;
    std::uint8_t progress_state = 0;
    std::vector<std::string> lines;
    std::optional<std::string> title;
    std::uint64_t content_generation = 0;
};

// The newest history rows and the screen as text. A line whose characters do
// not sit one per column has a column map: (start, end) for every character
// written, combining marks included.
struct ScrollbackText {
    std::vector<std::string> lines;
    std::map<std::size_t, std::vector<std::pair<std::uint16_t, std::uint16_t>>> column_maps;
    std::uint64_t first_row = 0;  // retained index of the first line
    std::uint64_t history_rows = 0;
    std::size_t cols = 0, rows = 0;
    std::uint64_t content_generation = 0;
    bool alt_screen = false;
    friend bool operator==(const ScrollbackText&, const ScrollbackText&) = default;
};

// One page of `text_lines` over the history and the screen. Rows are
// stable rows (history origin plus retained row), so that a reader paging
// through a growing history neither repeats nor skips rows.
struct TextPage {
    std::vector<std::string> lines;
    std::uint64_t first_row = 0;            // stable row of the first line
    std::optional<std::uint64_t> next_row;  // where the next page starts; none at the end
    friend bool operator==(const TextPage&, const TextPage&) = default;
};

// A window of retained rows as encoded wire rows with their metadata: what
// `scrollback_cells` and `find_capture_cells` return.
struct CapturedCells {
    std::vector<proto::RowMetadata> metadata;
    std::vector<std::uint8_t> encoded_rows;
    std::uint64_t first_row = 0;  // retained index of the first row
    std::uint64_t row_count = 0;
    std::uint64_t total_rows = 0;
    std::uint64_t history_rows = 0;
    std::size_t cols = 0;
    std::uint64_t content_generation = 0;
    friend bool operator==(const CapturedCells&, const CapturedCells&) = default;
};

// Text of rows with the hyperlinks in it: each link at the byte offset of
// its first character.
struct LinkSource {
    std::string text;
    std::vector<std::pair<std::size_t, std::string>> links;
    std::size_t cols = 0;
    friend bool operator==(const LinkSource&, const LinkSource&) = default;
};

// Keyboard state as the input side and checkpoints see it. The word form:
// byte 0 the enhancements tag, byte 1 the kitty flags, bit 16 application
// cursor keys, bit 24 application keypad.
struct ScreenKeyboardState {
    enum class Enhancements : std::uint8_t { absent = 0, flags = 1, unknown = 2 };
    Enhancements enhancements = Enhancements::absent;
    std::uint8_t flags = 0;
    bool application_cursor_keys = false;
    bool application_keypad = false;

    std::uint32_t word() const;
    static ScreenKeyboardState from_word(std::uint32_t word);
    // The codec's form; unknown enhancements have none there.
    proto::KeyboardState wire() const;
    friend bool operator==(const ScreenKeyboardState&, const ScreenKeyboardState&) = default;
};

struct CursorPosition {
    std::uint16_t col = 0;
    std::uint16_t row = 0;
    bool visible = false;
};

class HeadlessScreen {
  public:
    static HeadlessScreen new_screen(std::size_t cols, std::size_t rows);
    static HeadlessScreen new_with_keyboard_enhancements(std::size_t cols, std::size_t rows);
    static HeadlessScreen new_with_keyboard_config(std::size_t cols, std::size_t rows,
                                                   bool kitty_keyboard);
    HeadlessScreen with_host_replies(std::string version) &&;
    HeadlessScreen with_notifications(bool replies_only = false) &&;
    HeadlessScreen with_inline_images() &&;

    HeadlessScreen(HeadlessScreen&&) noexcept;
    HeadlessScreen& operator=(HeadlessScreen&&) noexcept;
    ~HeadlessScreen();

    // ---- feeding ----
    void feed(std::string_view bytes) { feed_with_history(bytes, 0); }
    // `replayed` leading bytes were processed once before (a replayed tail of
    // the output log): they change cells and progress but are not answered
    // and never reach the notification parser.
    void feed_with_history(std::string_view bytes, std::size_t replayed);
    void settle();
    std::string take_replies();
    bool flush_expired_sync();
    bool flush_expired_sync_at(std::chrono::steady_clock::time_point now);
    // The host's colours; colour-scheme queries are answered from them, and
    // a change of appearance is reported when the program asked for that.
    void set_palette(std::optional<TerminalPalette> palette);

    // ---- progress and title ----
    const std::optional<ProgressReport>& progress() const { return progress_; }
    std::uint64_t progress_counter() const { return progress_counter_; }
    std::size_t pending_progress_bytes() const { return pending_progress_.size(); }
    const std::optional<std::string>& title() const { return title_; }
    std::uint64_t content_generation() const { return content_generation_; }
    bool take_bell();

    // ---- side channels ----
    std::vector<TerminalNotification> take_notifications();
    void reset_notification_sequence();
    std::uint8_t shell_phase() const;
    // Typed input submitted a line: phase 3 becomes 2.
    void note_command_submitted();
    std::optional<ProgramStatusSummary> program_status() const;
    std::uint64_t program_status_generation() const;
    std::uint8_t program_status_removal() const;
    bool end_program_status(std::uint8_t reason);
    std::optional<std::string> take_clipboard();
    std::optional<std::uint8_t> take_agent_exit();
    const NotificationParser* notifications() const { return notifications_.get(); }
    const InlineImages* inline_images() const { return images_.get(); }
    std::optional<InlineImage> inline_image(std::string_view key) const;
    // Marks the cells an image covers at the cursor with its anchors.
    void place(std::uint32_t image_id, std::uint32_t pixel_width, std::uint32_t pixel_height,
               CellSizeRequest size, bool fit_height, bool move_cursor);

    // ---- grid publication ----
    proto::GridUpdate grid_update(bool force_full);
    proto::GridUpdate full_snapshot();
    bool has_unpublished_rows() const;
    void mark_row_baseline();
    // Non-blank cells of the visible rows as of the last feed.
    std::uint64_t non_blank_cells() const;
    // Synchronized updates ended by their end sequence so far, and whether
    // one is still open.
    std::uint64_t completed_sync_updates() const;
    bool sync_pending() const;
    bool lost_cells_only_on_cursor_row() const;
    // Metadata of one row (negative: history) and its text cost; nothing
    // when strict and a link or grapheme did not fit.
    std::optional<std::pair<proto::RowMetadata, std::size_t>> row_metadata_budgeted(
        std::int32_t row, std::size_t budget, bool strict) const;
    void rebuild_content_cache();
    const std::vector<std::uint64_t>& fingerprints() const { return fingerprints_; }
    const std::vector<std::uint64_t>& visible_counts() const { return counts_; }

    // ---- visible reads ----
    CursorPosition cursor() const;
    std::string row_text(std::size_t row) const;
    std::vector<std::string> lines() const;
    ScreenSnapshot snapshot() const;

    // ---- row addressing ----
    std::uint64_t history_rows() const;
    std::uint64_t total_rows() const;
    std::uint64_t history_origin() const;
    void row_chars(std::uint64_t retained_row, std::uint64_t history_rows,
                   std::vector<char32_t>& chars,
                   std::vector<std::pair<std::uint16_t, std::uint16_t>>& spans) const;
    std::vector<std::string> absolute_rows_text(std::uint64_t start, std::uint64_t end) const;

    // ---- text, scrollback and history reads ----
    std::vector<std::string> text_lines(std::uint32_t flags) const;
    // The lines of `text_lines` from stable row `from_row` on, ending at the
    // first line end after `budget` bytes of text. The last page drops its
    // trailing blank lines; blank lines that end an earlier page and turn out
    // to be the last are the reader's to drop.
    TextPage text_page(std::uint32_t flags, std::uint64_t from_row, std::size_t budget) const;
    // The last `count` lines of `text_lines`, rendering only the rows they need.
    std::vector<std::string> text_tail(std::uint32_t flags, std::size_t count) const;
    ScrollbackText scrollback() const;
    CapturedCells scrollback_cells(std::int64_t start, std::int64_t count) const;
    // The newest history rows (at most 10,000) in the row encoding, oldest
    // first: (row count, bytes).
    std::pair<std::uint64_t, std::vector<std::uint8_t>> history_payload() const;
    std::vector<proto::RowMetadata> history_metadata() const;
    std::vector<std::vector<GridCell>> history_snapshot() const;
    std::expected<CapturedCells, std::string> find_capture_cells() const;
    LinkSource link_source(std::uint64_t max_history_rows) const;
    std::uint64_t history_reads() const;
    std::uint64_t history_storage_bytes() const;

    // ---- history housekeeping ----
    void release_history_read_cache() const;
    // Bulk readers release the read cache after every this many rows (and
    // after their last), so unpacked pages do not pile up during a long read.
    std::size_t read_cache_stride() const;
    void compact_idle(const std::shared_ptr<ColdStore>& store);
    std::expected<PageOutReport, ColdStoreError> page_out_history(
        const std::shared_ptr<ColdStore>& store);
    bool clear_scrollback();

    // ---- restore, reset, resize ----
    // Rebuilds the screen from a checkpoint: history rows, a full snapshot
    // of the visible rows, and the modes. False when refused.
    bool restore(const std::vector<std::vector<GridCell>>& history, std::uint64_t history_count,
                 const proto::GridUpdate& snapshot, bool alt_screen, bool bracketed_paste,
                 std::uint8_t mouse_encoding, std::uint8_t mouse_tracking);
    void restore_history_metadata(const std::vector<proto::RowMetadata>& metadata,
                                  std::uint64_t count);
    void reset();
    void resize(std::size_t cols, std::size_t rows);

    // ---- input state ----
    ScreenKeyboardState keyboard_state() const;
    ScreenKeyboardState input_keyboard_state() const;
    std::optional<KeyboardSnapshot> keyboard_snapshot() const;
    void restore_keyboard_state(std::uint32_t word);
    void restore_keyboard_snapshot(const KeyboardSnapshot& snapshot);
    bool can_restore_keyboard_snapshot(const KeyboardSnapshot& snapshot) const;
    bool mark_keyboard_never_negotiated();
    std::string mouse_wheel(proto::WheelDirection direction, std::uint16_t count,
                            std::uint16_t col, std::uint16_t row) const;

    std::size_t cols() const { return cols_; }
    std::size_t rows() const { return rows_; }
    bool host_replies() const { return host_replies_; }
    const Screen& screen() const;

  private:
    friend struct HeadlessProbe;
    struct Emulator;
    HeadlessScreen(std::size_t cols, std::size_t rows, bool kitty_keyboard);

    Screen& emulator();
    void advance_parser(std::string_view bytes, const C0Index* index);
    void advance_with_images(std::string_view chunk, std::size_t replayed, bool plain,
                             const C0Index* index);
    void dispatch(ImageCollector sequence, bool replayed);
    // Kitty graphics commands.
    void kitty_dispatch(std::string_view payload, bool discarded, bool replayed);
    void kitty_finish(KittyCommand command, std::vector<std::uint8_t> data,
                      std::optional<std::string_view> error, bool replayed);
    void kitty_display(const KittyCommand& command, bool replayed);
    void kitty_delete(const KittyCommand& command);
    void kitty_reply(const KittyCommand& command, std::uint32_t id, std::string_view text,
                     bool replayed);
    // iTerm2 inline images (OSC 1337).
    void iterm_dispatch(std::string_view payload, bool discarded, bool replayed);
    void iterm_show(const ItermArgs& args, std::vector<std::uint8_t> data);
    // The cell size in pixels from the image store; 0 by 0 without it.
    std::pair<std::uint32_t, std::uint32_t> cell_pixels() const;
    void drain_events();
    void discard_answers();
    // Queues an answer of this layer's own: none for replayed output;
    // otherwise after the emulator's pending answers, so that answers keep
    // the order of their requests.
    void reply(bool replayed, std::string_view bytes);
    void scan_progress(std::string_view chunk, const std::vector<std::uint32_t>* index);
    void take_progress_report(std::string_view payload);
    void refresh_fingerprints();
    bool refresh_row(std::size_t row, std::uint32_t origin, bool reuse);
    void raise_generation();
    std::optional<Palette> substitution_palette() const;
    proto::GridUpdate fill_update(std::vector<proto::ChangedRow> changed, bool full) const;
    std::pair<std::uint8_t, bool> cursor_shape() const;
    // One row (negative: history) as wire cells, colours substituted when a
    // palette is given, with its metadata within `budget` when it has any.
    void wire_row_with_metadata(std::int32_t line, const Palette* palette, std::size_t budget,
                                std::vector<GridCell>& cells, proto::RowMetadata& meta) const;
    void count_history_read() const;
    // Renders rows [first, rows) (history rows negative) as `text_lines`
    // does, appending lines to `out`; stops at the first line end after
    // `budget` bytes and returns the row after it.
    std::int64_t render_text(std::uint32_t flags, std::int64_t first, std::size_t budget,
                             std::vector<std::string>& out) const;
    std::int64_t first_text_row(std::uint32_t flags) const;
    // Puts saved links, combining characters and underline styles back on
    // one row (negative: history).
    void apply_row_metadata(std::int32_t line, const proto::RowMetadata& meta,
                            const std::vector<GridCell>* cells);

    std::unique_ptr<Emulator> emu_;
    std::shared_ptr<Inbox> inbox_;
    std::vector<Event> spare_;
    std::size_t cols_ = 1, rows_ = 1;
    std::optional<std::string> title_;
    bool title_changed_ = false;
    std::string replies_;
    std::string reports_;
    std::optional<ProgressReport> progress_;
    std::uint64_t progress_counter_ = 0;
    std::string pending_progress_;
    std::vector<std::uint32_t> index_scratch_;
    std::unique_ptr<NotificationParser> notifications_;
    std::unique_ptr<InlineImages> images_;
    bool host_replies_ = false;
    std::optional<TerminalPalette> palette_;
    std::uint64_t color_generation_seen_ = 0;
    bool cursor_steady_ = false;
    std::uint8_t cursor_shape_ = 0;

    // Publication state, one entry per visible row.
    std::vector<std::uint64_t> fingerprints_;
    std::vector<std::uint64_t> counts_;
    std::vector<std::uint8_t> stale_;
    std::vector<std::uint8_t> damage_;
    std::vector<std::uint8_t> unpublished_;
    std::vector<std::uint64_t> snap_fingerprints_;
    std::vector<std::uint64_t> snap_counts_;
    std::vector<std::uint8_t> snap_stale_;
    bool reuse_ = true;
    std::vector<std::uint64_t> baseline_;
    std::size_t published_cols_ = 0, published_rows_ = 0;
    std::vector<GridCell> published_cells_;
    std::vector<proto::RowMetadata> published_meta_;
    std::uint64_t rows_hashed_ = 0;  // fingerprints computed, for the tests

    std::uint64_t content_generation_ = 0;
    bool keyboard_known_ = true;
    alignas(8) mutable std::uint64_t history_reads_ = 0;
};

// ---- cell conversions ----
// The wire form of one stored cell.
GridCell wire_cell(const StyledCell& cell);
// A wire cell back into an emulator cell: flags mapped back, default colours
// to the emulator's defaults, a character that is not a scalar (or 0) to a
// space.
Cell emulator_cell(const proto::GridCell& cell);
Color emulator_color(const proto::GridColor& color);

// ---- styled text ----
// One complete SGR sequence for the cell's look, beginning with a reset.
std::string sgr(const proto::GridCell& cell, const proto::StyleSpan* style = nullptr);
void append_color(const proto::GridColor& color, bool foreground,
                  std::vector<std::string>& params);

}  // namespace pemu::term
