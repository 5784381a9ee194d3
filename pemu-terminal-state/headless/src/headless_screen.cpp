// Construction, feeding, settling and answering of the headless screen.

#include "pemu/term/headless/headless_screen.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "pemu/term/fingerprint.hpp"
#include "pemu/term/grid/fatal.hpp"
#include "screen_emulator.hpp"
#include <pemu/platform/utf8.hpp>

namespace pemu::term {

namespace {

// Runs program output through a terminal emulator without a display and gathers what the host
// needs from it. A fed chunk is scanned for progress reports and side-channel sequences, then
// advances the emulator, and ends in settle, which trims history, drains events and refreshes the
// fingerprints. The emulator reports through Collector into an inbox guarded by a mutex;
// drain_events empties it and turns queries into bytes in replies_, which wait there for
// take_replies. The order of those bytes matters, so answers of the notification parser are added
// only after the emulator has handled everything before them.
constexpr char kEsc = 0x1B;
constexpr char kBel = 0x07;
constexpr std::string_view kIntroducer = "\x1b]9;4;";

// The guard is returned as a temporary and built directly in the caller's variable, so the lock is
// held until that variable goes out of scope.
std::lock_guard<std::mutex> lock_inbox(Inbox& inbox) {
    // std::mutex cannot be poisoned; a failure to lock is the fatal case.
    try {
        return std::lock_guard<std::mutex>(inbox.mutex);
    } catch (...) {
        fatal("terminal events");
    }
}

// Decides which events Collector queues at all. It has to agree with the switch in drain_events: a
// kind handled there but absent here would never arrive.
bool answer_bearing(EventKind k) {
    switch (k) {
        case EventKind::ColorQuery:
        case EventKind::PtyReply:
        case EventKind::TextAreaSizeQuery:
        case EventKind::CellSizeQuery:
        case EventKind::ColorSchemeQuery:
        case EventKind::InBandSizeReport:
            return true;
        default:
            return false;
    }
}

// A chunk is plain when every ESC in it is followed by "[". The test runs
// without branches over blocks of 64 bytes, which the compiler turns into
// vector compares, and stops at the first block that is not plain.
bool is_plain(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    if (n == 0) return true;
    // The byte after a final ESC is in the next chunk, so the chunk cannot be called plain.
    if (p[n - 1] == 0x1B) return false;
    constexpr std::size_t kBlock = 64;
    std::size_t i = 0;
    // The strict comparison keeps the look-ahead p[i + k + 1] inside the buffer: the last byte of
    // a block also needs its successor. With n = 64 no block runs and the loop below tests all 63
    // pairs.
    for (; i + kBlock < n; i += kBlock) {
        unsigned bad = 0;
        for (std::size_t k = 0; k < kBlock; ++k) {
            bad |= static_cast<unsigned>(p[i + k] == 0x1B) & static_cast<unsigned>(p[i + k + 1] != '[');
        }
        if (bad) return false;
    }
    for (; i + 1 < n; ++i) {
        if (p[i] == 0x1B && p[i + 1] != '[') return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    const std::size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A decimal with an optional leading "+", at most `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t max) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // A lone "+" is not a number.
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after every digit also prevents overflow: callers pass at most 0xFFFFFFFF, so
        // the value times ten plus nine still fits in 64 bits. Leading zeros are harmless, "007"
        // gives 7.
        if (v > max) return std::nullopt;
    }
    return v;
}

// What the payload of an open report has decided so far, in a few bytes:
// for every continuation `rest`, the report parser reads `compact + rest`
// as it reads `payload + rest`. This lets an open report of any length be
// carried across chunks in bounded memory and still be parsed as if it had
// arrived whole. Only white space, "+", digits and ";" can make a report;
// a payload that can no longer become one compacts to ";;" (a third field).
std::string compact_open_payload(std::string_view payload) {
    constexpr std::string_view kDoomed = ";;";
    constexpr std::string_view ws = " \t\n\r\f\v";
    std::string out;
    // Until a ";" is seen the open field is the state, 0 to 4; after it, the open field is the
    // percentage.
    std::uint64_t max = 4;
    const std::size_t semi = payload.find(';');
    if (semi != std::string_view::npos) {
        if (payload.find(';', semi + 1) != std::string_view::npos) return std::string(kDoomed);
        const auto state = parse_decimal(trim(payload.substr(0, semi)), 4);
        if (!state) return std::string(kDoomed);
        // The first field is closed, so only its value matters: " +1 ;0050" becomes "1;50".
        out = std::to_string(*state) + ";";
        payload.remove_prefix(semi + 1);
        max = 0xFFFFFFFFull;
    }
    // The open field: leading white space never counts, trailing white space
    // counts only as "something follows the number".
    const std::size_t b = payload.find_first_not_of(ws);
    if (b == std::string_view::npos) return out;
    std::string_view core = payload.substr(b);
    const std::size_t e = core.find_last_not_of(ws);
    const bool trailing_ws = e + 1 < core.size();
    core = core.substr(0, e + 1);
    const bool sign = core.front() == '+';
    // The sign is kept even with no digit after it yet, since "+" may go on to "+5" while "+"
    // followed by another "+" must still fail.
    if (sign) core.remove_prefix(1);
    if (core.find_first_not_of("0123456789") != std::string_view::npos) return std::string(kDoomed);
    if (sign) out += '+';
    if (!core.empty()) {
        const auto value = parse_decimal(core, max);
        if (!value) return std::string(kDoomed);
        // Rewriting the number drops leading zeros, so the result has a fixed ceiling: "4;", a
        // sign, ten digits and a space, 14 bytes.
        out += std::to_string(*value);
    }
    // The space keeps later digits from joining the number: "5 " followed by "0" has to be
    // refused, not read as 50.
    if (trailing_ws) out += ' ';
    return out;
}

constexpr std::array<std::uint8_t, 6> kCubeLevels = {0, 95, 135, 175, 215, 255};

// While the alternate screen is active the primary screen's pages are parked in core.inactive. The
// history that settle trims belongs to the primary screen, whichever one is showing.
Pages& primary_pages(Core& core) {
    return core.alt_screen_active() && core.inactive ? core.inactive->pages : core.pages;
}

}  // namespace

void Collector::send_event(Event event) {
    if (event.kind == EventKind::SetTitle || event.kind == EventKind::ResetTitle) {
        auto guard = lock_inbox(*inbox_);
        // Only the latest title change is kept; an earlier one that was not drained is
        // overwritten, and its text is never seen.
        inbox_->title = std::move(event);
        return;
    }
    if (event.kind == EventKind::Bell) {
        auto guard = lock_inbox(*inbox_);
        inbox_->bell = true;
        return;
    }
    if (!answer_bearing(event.kind)) return;
    auto guard = lock_inbox(*inbox_);
    // When the queue is full, new events are dropped and the older ones stay, which bounds memory
    // between two drains. Titles and the bell have their own slots and are not affected.
    if (inbox_->events.size() < kInboxLimit) inbox_->events.push_back(std::move(event));
}

// ---- construction ----

HeadlessScreen::HeadlessScreen(std::size_t cols, std::size_t rows, bool kitty_keyboard)
    : inbox_(std::make_shared<Inbox>()), cols_(std::max<std::size_t>(cols, 1)),
      rows_(std::max<std::size_t>(rows, 1)) {
    Config config;
    config.scrollback_rows = kScreenHistoryLimit;
    config.cursor_style = CursorStyle{CursorStyle::kBlock, true};
    config.kitty_keyboard = kitty_keyboard;
    emu_ = std::make_unique<Emulator>(
        Screen::create(config, cols_, rows_, std::make_unique<Collector>(inbox_)));
    color_generation_seen_ = emu_->screen.core().color_generation;
    const auto [shape, steady] = cursor_shape();
    cursor_shape_ = shape;
    cursor_steady_ = steady;
    unpublished_.assign(rows_, 1);
    damage_.assign(rows_, 0);
    rebuild_content_cache();
    emu_->screen.clear_damage();
}

// Defaulted in this source file, where Emulator is a complete type, which std::unique_ptr needs in
// order to delete it.
HeadlessScreen::HeadlessScreen(HeadlessScreen&&) noexcept = default;
HeadlessScreen& HeadlessScreen::operator=(HeadlessScreen&&) noexcept = default;
HeadlessScreen::~HeadlessScreen() = default;

HeadlessScreen HeadlessScreen::new_screen(std::size_t cols, std::size_t rows) {
    return new_with_keyboard_config(cols, rows, false);
}

HeadlessScreen HeadlessScreen::new_with_keyboard_enhancements(std::size_t cols, std::size_t rows) {
    return new_with_keyboard_config(cols, rows, true);
}

HeadlessScreen HeadlessScreen::new_with_keyboard_config(std::size_t cols, std::size_t rows,
                                                        bool kitty_keyboard) {
    return HeadlessScreen(cols, rows, kitty_keyboard);
}

HeadlessScreen HeadlessScreen::with_host_replies(std::string version) && {
    // Set before the drain at the end, so that events still waiting are answered under the new
    // setting. The configuration is copied from the running one, and only the version text
    // differs.
    host_replies_ = true;
    Config config = emu_->screen.core().config;
    config.version_text = std::move(version);
    emu_->screen.replace_options(config);
    drain_events();
    return std::move(*this);
}

HeadlessScreen HeadlessScreen::with_notifications(bool replies_only) && {
    // Replaces any parser already present, together with its shell phase, status table and
    // notifications not yet taken.
    notifications_ = std::make_unique<NotificationParser>(replies_only);
    return std::move(*this);
}

Screen& HeadlessScreen::emulator() { return emu_->screen; }
const Screen& HeadlessScreen::screen() const { return emu_->screen; }

// ---- feeding ----

void HeadlessScreen::feed_with_history(std::string_view bytes, std::size_t replayed) {
    // Clamped because substr throws when its start lies past the end.
    replayed = std::min(replayed, bytes.size());
    const bool plain = is_plain(bytes);
    // The vector is borrowed from the member to reuse its memory and is handed back near the end.
    std::vector<std::uint32_t> index = std::move(index_scratch_);
    index.clear();
    bool indexed = false;
    if (!plain) indexed = c0_positions(bytes, index, kControlIndexLimit);

    // A plain chunk has no "ESC ]" and cannot start a report, but it can continue or finish one
    // left open by an earlier chunk.
    if (!plain || !pending_progress_.empty()) scan_progress(bytes, indexed ? &index : nullptr);

    // The side channels of the chunk's live part. Answers the parser gives
    // are placed among the emulator's own by where their queries ended.
    std::vector<NotificationParser::Reply> parser_replies;
    if (notifications_) {
        // The parser never sees the replayed part, so a sequence left open before it must not be
        // continued with the live bytes.
        if (replayed != 0) notifications_->reset_sequence();
        // Skipping is allowed only in state 0, with no sequence open: a plain chunk may hold the
        // rest of a sequence that began earlier.
        if (!(plain && notifications_->state() == 0)) {
            const std::string_view live = bytes.substr(replayed);
            if (indexed) {
                const C0Index idx{index, replayed};
                notifications_->feed_indexed(live, &idx);
            } else {
                notifications_->feed_indexed(live, nullptr);
            }
            parser_replies = notifications_->take_replies();
        }
    }

    const C0Index whole{index, 0};
    const C0Index* idx = indexed ? &whole : nullptr;
    std::size_t done = 0;
    if (replayed != 0) {
        advance_with_images(bytes.substr(0, replayed), replayed, plain, idx);
        // Queries in replayed output get no answer. This must happen before live bytes are fed, or
        // their answers would be thrown away too.
        discard_answers();
        done = replayed;
    }
    // Cuts the live part at the end of each answered query. If a query ends at byte 20 of 50,
    // bytes 0 to 19 are fed, the answer is added, and bytes 20 to 49 follow, so answers leave in
    // the order of the questions.
    for (const NotificationParser::Reply& r : parser_replies) {
        const std::size_t at = replayed + r.end_offset;
        // Two answers may share one end offset; the second then has nothing left to feed before
        // it.
        if (at > done) {
            // The index lists positions in the whole chunk, so each piece passes its own start as
            // the base.
            const C0Index part{index, done};
            advance_with_images(bytes.substr(done, at - done), 0, plain, indexed ? &part : nullptr);
            done = at;
        }
        reply(false, r.bytes);
    }
    if (done < bytes.size()) {
        const C0Index part{index, done};
        advance_with_images(bytes.substr(done), 0, plain, indexed ? &part : nullptr);
    }
    index_scratch_ = std::move(index);
    settle();
}

void HeadlessScreen::advance_parser(std::string_view bytes, const C0Index* index) {
    emu_->screen.refreeze_thawed();
    emu_->processor.advance(emu_->handler, bytes, index);
}

void HeadlessScreen::reply(bool replayed, std::string_view bytes) {
    if (replayed) return;
    // Answers the emulator has already queued belong to earlier queries and must be written first.
    drain_events();
    replies_ += bytes;
}

void HeadlessScreen::discard_answers() {
    auto guard = lock_inbox(*inbox_);
    // Only queries are dropped; a title or a bell from replayed output still takes effect.
    inbox_->events.clear();
}

// ---- progress reports ----

void HeadlessScreen::scan_progress(std::string_view chunk,
                                   const std::vector<std::uint32_t>* index) {
    std::string combined;
    std::string_view bytes = chunk;
    if (!pending_progress_.empty()) {
        combined = std::move(pending_progress_);
        combined.append(chunk);
        bytes = combined;
        // The index counts from the start of the chunk, not of the joined text, so its positions
        // would be off by the length of the carried part.
        index = nullptr;
    }
    // A moved-from string has no specified content, so it is emptied explicitly.
    pending_progress_.clear();
    const std::size_t n = bytes.size();

    // ESCs through the index when there is one, otherwise a substring search.
    std::size_t cursor = 0;  // into the index
    auto next_intro = [&](std::size_t from) -> std::size_t {
        if (!index) return bytes.find(kIntroducer, from);
        // The index cursor only moves forward and stops on the ESC it returns, so one pass over
        // the index serves the whole chunk. The search for the terminator starts from it but
        // leaves it in place.
        for (; cursor < index->size(); ++cursor) {
            const std::size_t at = (*index)[cursor];
            if (at < from) continue;
            if (bytes[at] == kEsc && bytes.substr(at, kIntroducer.size()) == kIntroducer) return at;
        }
        return std::string_view::npos;
    };
    auto next_term = [&](std::size_t from) -> std::size_t {
        if (!index) {
            for (std::size_t i = from; i < n; ++i) {
                if (bytes[i] == kBel || bytes[i] == kEsc) return i;
            }
            return std::string_view::npos;
        }
        for (std::size_t k = cursor; k < index->size(); ++k) {
            const std::size_t at = (*index)[k];
            if (at >= from && (bytes[at] == kBel || bytes[at] == kEsc)) return at;
        }
        return std::string_view::npos;
    };

    std::size_t pos = 0;
    while (pos < n) {
        const std::size_t f = next_intro(pos);
        if (f == std::string_view::npos) break;
        const std::size_t t = next_term(f + kIntroducer.size());
        if (t == std::string_view::npos) {
            // The report is still open. A short one is carried as it is, a long one as the
            // introducer plus its compact form; either way the text starts with the full
            // introducer, so the next call finds it at offset 0.
            if (n - f <= kProgressKeep) {
                pending_progress_.assign(bytes.substr(f));
            } else {
                pending_progress_.assign(kIntroducer);
                pending_progress_ += compact_open_payload(bytes.substr(f + kIntroducer.size()));
            }
            return;
        }
        take_progress_report(bytes.substr(f + kIntroducer.size(), t - f - kIntroducer.size()));
        pos = t + 1;
    }
    // The tail rule: a proper beginning of the introducer at the very end,
    // after the last report's terminator.
    for (std::size_t len = kIntroducer.size() - 1; len >= 1; --len) {
        if (n - pos >= len && bytes.substr(n - len) == kIntroducer.substr(0, len)) {
            pending_progress_.assign(bytes.substr(n - len));
            return;
        }
    }
}

void HeadlessScreen::take_progress_report(std::string_view payload) {
    // A report is taken whole or ignored; every early return leaves progress_ and the counter
    // unchanged.
    if (!platform::utf8::valid(payload)) return;
    const std::size_t semi = payload.find(';');
    std::string_view first = payload.substr(0, semi);
    std::optional<std::string_view> second;
    if (semi != std::string_view::npos) {
        second = payload.substr(semi + 1);
        if (second->find(';') != std::string_view::npos) return;
    }
    const auto state = parse_decimal(trim(first), 4);
    if (!state) return;
    std::optional<std::uint64_t> percent;
    if (second) {
        const std::string_view p = trim(*second);
        // An empty second field counts as absent, so "1;" reads like "1".
        if (!p.empty()) {
            percent = parse_decimal(p, 0xFFFFFFFFull);
            if (!percent) return;
            // Large values are capped, not refused: "1;250" shows 100.
            percent = std::min<std::uint64_t>(*percent, 100);
        }
    }
    ProgressReport r;
    r.state = static_cast<std::uint8_t>(*state);
    // Of these states only 1 carries a percentage, and it counts as 0 when none was sent.
    if (r.state == 0 || r.state == 1 || r.state == 3) {
        r.has_percent = r.state == 1;
        r.percent = r.has_percent && percent ? static_cast<std::uint8_t>(*percent) : 0;
    } else {
        // States 2 and 4 without a number inherit the previous one: "1;40" followed by "2" stays
        // at 40.
        const bool had = progress_ && progress_->has_percent;
        r.has_percent = percent.has_value() || had;
        r.percent = percent ? static_cast<std::uint8_t>(*percent) : (had ? progress_->percent : 0);
    }
    progress_ = r;
    // Counts accepted reports, including one that repeats the current values.
    ++progress_counter_;
}

// ---- settling ----

void HeadlessScreen::settle() {
    Screen& s = emu_->screen;
    Core& core = s.core();
    s.refreeze_thawed();
    Pages& primary = primary_pages(core);
    // Sealing and trimming come before the history is measured below, so the limit is computed
    // from what was really retained.
    primary.budget = kSealedHistoryBudget;
    primary.seal();
    primary.trim();
    const std::uint64_t limit = core.config.scrollback_rows;
    const std::uint64_t retained = primary.visible_history();
    // A limit above the standard one shrinks to what is still held and never falls under the
    // standard: with 500 lines extra allowed and 200 extra retained, the extra becomes 200.
    if (limit > kScreenHistoryLimit && retained < limit) {
        s.set_history_limit(std::max(kScreenHistoryLimit, retained));
    }
    drain_events();
    refresh_fingerprints();
}

void HeadlessScreen::drain_events() {
    std::optional<Event> title;
    {
        auto guard = lock_inbox(*inbox_);
        // The swap keeps the lock short: answers are formatted after it is released. It relies on
        // spare_ being empty, because its contents become the new inbox.
        spare_.swap(inbox_->events);
        title = std::move(inbox_->title);
        // Moving from an optional leaves it engaged, so without this the same title would be
        // handled again at the next drain.
        inbox_->title.reset();
    }
    if (title) {
        if (title->kind == EventKind::SetTitle) {
            // Setting the same title again does not count as a change.
            if (!title_ || *title_ != title->text) title_changed_ = true;
            title_ = std::move(title->text);
        } else {
            if (title_) title_changed_ = true;
            title_.reset();
        }
    }
    const Core& core = emu_->screen.core();
    const auto [cell_w, cell_h] = cell_pixels();
    const WindowSize size{static_cast<std::uint16_t>(std::min<std::size_t>(rows_, 0xFFFF)),
                          static_cast<std::uint16_t>(std::min<std::size_t>(cols_, 0xFFFF)),
                          static_cast<std::uint16_t>(cell_w), static_cast<std::uint16_t>(cell_h)};
    for (Event& e : spare_) {
        switch (e.kind) {
            case EventKind::ColorQuery: {
                if (!host_replies_ || !e.color_formatter) break;
                const std::size_t i = e.color_index;
                std::optional<Rgb> rgb;
                // A colour set in the emulator wins over the computed and palette values below.
                if (i < core.colors.size() && core.colors[i]) {
                    rgb = core.colors[i];
                } else if (i >= 16 && i <= 231) {
                    const std::size_t k = i - 16;
                    // Splits the index into three base-6 digits: 110 gives 94, digits 2, 3 and 4,
                    // so the levels are 135, 175 and 215.
                    rgb = Rgb{kCubeLevels[k / 36], kCubeLevels[(k / 6) % 6], kCubeLevels[k % 6]};
                } else if (i >= 232 && i <= 255) {
                    // A ramp of 24 greys in steps of 10, from 8 at index 232 to 238 at index 255.
                    const auto g = static_cast<std::uint8_t>(8 + 10 * (i - 232));
                    rgb = Rgb{g, g, g};
                } else if (palette_) {
                    if (i < 16) rgb = palette_->ansi[i];
                    else if (i == 256) rgb = palette_->foreground;
                    else if (i == 257) rgb = palette_->background;
                    else if (i == 258) rgb = palette_->cursor;
                }
                // With no known colour the query stays unanswered; no default is made up.
                if (rgb) replies_ += (*e.color_formatter)(*rgb);
                break;
            }
            case EventKind::PtyReply:
                // Pictures are shown, so the primary attributes say so.
                replies_ += images_ && e.text == "\x1b[?6c" ? std::string("\x1b[?62;22c") : e.text;
                break;
            case EventKind::TextAreaSizeQuery:
                if (e.size_formatter) replies_ += (*e.size_formatter)(size);
                break;
            case EventKind::CellSizeQuery:
                // Unlike the text area size, the cell size is told only when pictures are enabled.
                if (images_ && e.size_formatter) replies_ += (*e.size_formatter)(size);
                break;
            case EventKind::ColorSchemeQuery:
                if (host_replies_ && palette_) {
                    replies_ += palette_->appearance == 1 ? "\x1b[?997;1n" : "\x1b[?997;2n";
                }
                break;
            case EventKind::InBandSizeReport:
                if (host_replies_) {
                    // Rows come before columns, then height and width in pixels: 24 rows and 80
                    // columns of cells 10 wide and 20 high give "48;24;80;480;800t".
                    replies_ += "\x1b[48;" + std::to_string(rows_) + ";" + std::to_string(cols_) +
                                ";" + std::to_string(rows_ * cell_h) + ";" +
                                std::to_string(cols_ * cell_w) + "t";
                }
                break;
            default:
                break;
        }
    }
    // Must be empty before the next swap, or these events would return to the inbox and be
    // answered twice.
    spare_.clear();
}

std::string HeadlessScreen::take_replies() {
    // Query answers go out before the contents of reports_, and both buffers are emptied, so each
    // byte is handed out once.
    std::string out = std::move(replies_);
    out += reports_;
    replies_.clear();
    reports_.clear();
    return out;
}

std::uint64_t HeadlessScreen::completed_sync_updates() const {
    return emu_->processor.completed_updates();
}

bool HeadlessScreen::sync_pending() const { return emu_->processor.sync_deadline().has_value(); }

bool HeadlessScreen::flush_expired_sync() {
    return flush_expired_sync_at(std::chrono::steady_clock::now());
}

bool HeadlessScreen::flush_expired_sync_at(std::chrono::steady_clock::time_point now) {
    const auto& deadline = emu_->processor.sync_deadline();
    // A deadline equal to `now` already counts as expired.
    if (!deadline || *deadline > now) return false;
    emu_->screen.refreeze_thawed();
    emu_->processor.stop_sync(emu_->handler);
    // Ending the synchronized update acts on the screen outside the feed path, so the work that
    // closes a feed has to be done here too.
    settle();
    return true;
}

bool HeadlessScreen::take_bell() {
    auto guard = lock_inbox(*inbox_);
    const bool bell = inbox_->bell;
    // Reading clears the flag; several bells since the last call are reported as one.
    inbox_->bell = false;
    return bell;
}

void HeadlessScreen::raise_generation() {
    // Stops at the highest value, since wrapping to 0 would make newer content look older.
    if (content_generation_ != ~std::uint64_t{0}) ++content_generation_;
}

// ---- side channels ----

std::vector<TerminalNotification> HeadlessScreen::take_notifications() {
    return notifications_ ? notifications_->take_notifications()
                          : std::vector<TerminalNotification>{};
}

void HeadlessScreen::reset_notification_sequence() {
    if (notifications_) notifications_->reset_sequence();
}

std::uint8_t HeadlessScreen::shell_phase() const {
    // Without a parser this gives 0, the same value a new parser starts with.
    return notifications_ ? notifications_->shell_phase() : 0;
}

void HeadlessScreen::note_command_submitted() {
    if (notifications_) notifications_->note_command_submitted();
}

std::optional<ProgramStatusSummary> HeadlessScreen::program_status() const {
    return notifications_ ? notifications_->status().summary() : std::nullopt;
}

std::uint64_t HeadlessScreen::program_status_generation() const {
    return notifications_ ? notifications_->status().generation() : 0;
}

std::uint8_t HeadlessScreen::program_status_removal() const {
    // Without a parser the answer is kNoRemoval, which is also what a table holding records
    // reports.
    return notifications_ ? notifications_->status().removal() : kNoRemoval;
}

bool HeadlessScreen::end_program_status(std::uint8_t reason) {
    // False means nothing was ended, either because there is no parser or because its table was
    // already empty.
    return notifications_ ? notifications_->status().end(reason) : false;
}

std::optional<std::string> HeadlessScreen::take_clipboard() {
    return notifications_ ? notifications_->take_clipboard() : std::nullopt;
}

std::optional<std::uint8_t> HeadlessScreen::take_agent_exit() {
    return notifications_ ? notifications_->take_agent_exit() : std::nullopt;
}

}  // namespace pemu::term
