// Rebuilding a screen from a checkpoint, starting over, changing size, and
// the keyboard, palette and mouse-wheel state the input side uses.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <pemu/platform/thread_class.hpp>
#include <pemu/platform/thread_name.hpp>
#include <pemu/platform/utf8.hpp>

#include "pemu/term/grid/unicode.hpp"
#include "pemu/term/headless/headless_screen.hpp"
#include "screen_emulator.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace pemu::term {

namespace {

constexpr std::uint32_t kFlagsTag = 1;
constexpr std::uint32_t kUnknownTag = 2;

bool blank(const GridCell& g) {
    return g.fg == proto::GridColor::default_foreground() &&
           g.bg == proto::GridColor::default_background() && g.ch == 32 && g.flags == 0;
}

// A character the replay may write as it is: a scalar that is no control
// character (a damaged checkpoint must not smuggle sequences into the screen).
char32_t replay_char(std::uint32_t ch) {
    const auto c = static_cast<char32_t>(ch);
    if (c == 0 || !platform::utf8::is_scalar(c) || c < 0x20 || (c >= 0x7F && c <= 0x9F))
        return U' ';
    return c;
}

std::uint32_t underline_flag(proto::UnderlineKind kind) {
    using UK = proto::UnderlineKind;
    switch (kind) {
        case UK::single:
            return attr::kUnderline;
        case UK::double_:
            return attr::kDoubleUnderline;
        case UK::curly:
            return attr::kCurlyUnderline;
        case UK::dotted:
            return attr::kDottedUnderline;
        case UK::dashed:
            return attr::kDashedUnderline;
        case UK::none:
            break;
    }
    return 0;
}

constexpr std::uint32_t kUnderlineFlags = attr::kUnderline | attr::kDoubleUnderline |
                                          attr::kCurlyUnderline | attr::kDottedUnderline |
                                          attr::kDashedUnderline;

Pages& primary_pages(Core& core) {
    return core.alt_screen_active() && core.inactive ? core.inactive->pages : core.pages;
}

// A cell as two words: character and foreground, background and flags.
// Printable ASCII in the default colours without attributes is the cell of
// most rows of any log.
constexpr std::uint64_t kPlainRest = 0x01000000u;  // default background, no flags
constexpr std::uint64_t kWrappedRest =
    kPlainRest | (std::uint64_t{proto::cell_flags::soft_wrap} << 32);

struct CellWords {
    std::uint64_t head, rest;
};
inline CellWords cell_words(const GridCell& g) {
    CellWords w;
    std::memcpy(&w.head, &g, 8);
    std::memcpy(&w.rest, reinterpret_cast<const char*>(&g) + 8, 8);
    return w;
}

#if defined(__SSE2__)
// Four cells a step of scan_plain_row below, over the whole groups of four
// in cells [0, n): clears `plain` when a cell is not plain, moves `width`
// past the last character that is not a space; returns the cells done.
// `ahead` is a row read later, fetched a line a step.
std::size_t scan_plain_cells_sse2(const GridCell* wire, std::size_t n, std::uint8_t* text,
                                  std::size_t& width, std::uint64_t& plain,
                                  const GridCell* ahead) {
    const __m128i rest = _mm_setr_epi32(0, 0, 0x01000000, 0);  // fg, bg, flags of a plain cell
    const __m128i below = _mm_set1_epi32(0x1F);
    const __m128i above = _mm_set1_epi32(0x7F);
    const __m128i space = _mm_set1_epi32(' ');
    __m128i same = _mm_set1_epi32(-1);
    __m128i printable = same;
    std::size_t c = 0;
    for (; c + 4 <= n; c += 4) {
        const auto* at = reinterpret_cast<const __m128i*>(wire + c);
        _mm_prefetch(reinterpret_cast<const char*>(ahead + c), _MM_HINT_NTA);
        const __m128i a = _mm_loadu_si128(at);
        const __m128i b = _mm_loadu_si128(at + 1);
        const __m128i d = _mm_loadu_si128(at + 2);
        const __m128i e = _mm_loadu_si128(at + 3);
        same = _mm_and_si128(
            same, _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi32(a, rest), _mm_cmpeq_epi32(b, rest)),
                                _mm_and_si128(_mm_cmpeq_epi32(d, rest), _mm_cmpeq_epi32(e, rest))));
        const __m128i ab = _mm_unpacklo_epi64(a, b);
        const __m128i de = _mm_unpacklo_epi64(d, e);
        const __m128i chars = _mm_castps_si128(
            _mm_shuffle_ps(_mm_castsi128_ps(ab), _mm_castsi128_ps(de), _MM_SHUFFLE(2, 0, 2, 0)));
        printable = _mm_and_si128(
            printable, _mm_and_si128(_mm_cmpgt_epi32(chars, below), _mm_cmplt_epi32(chars, above)));
        // Characters out of byte range come out as other bytes, in a row
        // that is then not plain.
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(chars, chars), chars);
        const std::int32_t four = _mm_cvtsi128_si32(bytes);
        std::memcpy(text + c, &four, sizeof four);
        const auto marks = static_cast<unsigned>(
                               ~_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(chars, space)))) &
                           0xFu;
        width = marks != 0 ? c + static_cast<std::size_t>(std::bit_width(marks)) : width;
    }
    // The character lanes of `same` are not compared.
    if ((_mm_movemask_epi8(same) & 0xFFF0) != 0xFFF0 || _mm_movemask_epi8(printable) != 0xFFFF)
        plain = 0;
    return c;
}
#endif

// What scanning a saved history row found: whether every cell is plain
// (printable ASCII in the default colours without attributes, a soft wrap
// allowed on the last cell), and for a plain row its width (up to the last
// character that is not a space, or the whole row when it wraps) and wrap.
struct ScannedRow {
    std::uint16_t keep = 0;
    std::uint8_t plain = 0;
    std::uint8_t wrapped = 0;
};

// Reads a row of cells once, writing its characters to `text` (n bytes, a
// pass without branches); what a row that is not plain left there is
// meaningless.
ScannedRow scan_plain_row(const GridCell* wire, std::size_t n, std::uint8_t* text,
                          const GridCell* ahead) {
    ScannedRow row;
    if (n == 0) {
        row.plain = 1;
        return row;
    }
    std::uint64_t plain = 1;
    std::size_t width = 0;
    std::size_t c = 0;
#if defined(__SSE2__)
    c = scan_plain_cells_sse2(wire, n - 1, text, width, plain, ahead);
#else
    (void)ahead;
#endif
    for (; c + 1 < n; ++c) {
        const CellWords w = cell_words(wire[c]);
        const auto ch = static_cast<std::uint32_t>(w.head);
        plain &= static_cast<std::uint64_t>(w.head - 0x20u < 0x5Fu) &
                 static_cast<std::uint64_t>(w.rest == kPlainRest);
        text[c] = static_cast<std::uint8_t>(ch);
        width = ch != ' ' ? c + 1 : width;
    }
    const CellWords w = cell_words(wire[n - 1]);
    const auto ch = static_cast<std::uint32_t>(w.head);
    if (!plain || w.head - 0x20u >= 0x5Fu || (w.rest != kPlainRest && w.rest != kWrappedRest))
        return row;
    text[n - 1] = static_cast<std::uint8_t>(ch);
    row.plain = 1;
    row.wrapped = w.rest == kWrappedRest ? 1 : 0;
    row.keep = static_cast<std::uint16_t>(ch != ' ' || row.wrapped ? n : width);
    return row;
}

// A plain row's page cells: its characters up to its width, spaces after.
void plain_cells(const std::uint8_t* text, std::size_t keep, std::size_t n, PageCell* cells) {
    for (std::size_t c = 0; c < keep; ++c) cells[c] = PageCell{text[c], 0, 0};
    for (std::size_t c = keep; c < n; ++c) cells[c] = PageCell{' ', 0, 0};
}

// A count that one thread raises and another waits to reach. The raising
// side wakes a sleeper only once the count reaches what the sleeper waits
// for, so that a hand-over costs a system call only when a side slept and
// has work again.
class HandOver {
  public:
    static constexpr std::uint32_t kNobody = 0xFFFFFFFFu;

    std::uint32_t value() const { return value_.load(std::memory_order_acquire); }

    void raise(std::uint32_t to) {
        value_.store(to, std::memory_order_seq_cst);
        if (to >= wanted_.load(std::memory_order_seq_cst)) value_.notify_one();
    }

    // Spins until the count is at least `target`, at most `spins` times;
    // returns the count.
    std::uint32_t spin_for(std::uint32_t target, int spins) const {
        std::uint32_t seen = value_.load(std::memory_order_acquire);
        for (int spin = 0; spin < spins && seen < target; ++spin) {
#if defined(__SSE2__)
            _mm_pause();
#endif
            seen = value_.load(std::memory_order_acquire);
        }
        return seen;
    }

    // Waits until the count is at least `target`, spinning `spins` times
    // before sleeping; returns the count.
    std::uint32_t await(std::uint32_t target, int spins) {
        std::uint32_t seen = spin_for(target, spins);
        while (seen < target) {
            // Announced before the count is read again: a raise either sees
            // the target and wakes this side, or came first and is seen here.
            wanted_.store(target, std::memory_order_seq_cst);
            seen = value_.load(std::memory_order_seq_cst);
            if (seen < target) value_.wait(seen, std::memory_order_seq_cst);
            seen = value_.load(std::memory_order_acquire);
        }
        wanted_.store(kNobody, std::memory_order_relaxed);
        return seen;
    }

  private:
    std::atomic<std::uint32_t> value_{0};
    std::atomic<std::uint32_t> wanted_{kNobody};
};

// Scans saved history rows on a thread of its own, ahead of the thread that
// files them into pages, through a ring of scanned rows handed over a batch
// at a time. Reading the saved cells (sixteen bytes each) is about a third
// of a restore and needs nothing of the pages, so with a second processor
// the two overlap. Either side may claim a batch: the thread claims batches
// a few ahead of the one being filed, and the filing side scans a batch
// that nobody claimed when it comes to it. Filing is faster than scanning
// while history still fits its budget and slower once pages are compressed,
// so the filing side scans part of the rows itself, as many as it has time
// for, and waits only when it finds the thread in the middle of the batch
// it needs. A batch's slots are reused once the filing side has moved past
// it. A full ring puts the thread to sleep until half of it is free again,
// so that it sleeps a few dozen times a restore rather than once a batch.
class RowScanner {
  public:
    RowScanner(const std::vector<std::vector<GridCell>>& rows, std::size_t cols)
        : rows_(rows),
          cols_(cols),
          slot_bytes_((sizeof(ScannedRow) + cols + 7) / 8 * 8),
          batches_(static_cast<std::uint32_t>((rows.size() + kBatch - 1) / kBatch)),
          ring_(std::make_unique_for_overwrite<std::uint8_t[]>(kBatches * kBatch * slot_bytes_)) {
        auto thread = platform::SizedThread::start("pemu-restore", 256 * 1024, [this] { run(); });
        if (thread) thread_ = std::move(*thread);
    }
    RowScanner(const RowScanner&) = delete;
    RowScanner& operator=(const RowScanner&) = delete;
    ~RowScanner() {
        stop_.store(true, std::memory_order_relaxed);
        filing_.raise(HandOver::kNobody);
        thread_.join();
    }

    // False when no thread could be started: the caller scans for itself.
    bool running() const { return thread_.joinable(); }

    // Row r as scanned, its characters following the scan's findings; or
    // nothing, when the caller is to scan the row itself.
    const std::uint8_t* take(std::size_t r, ScannedRow& row) {
        if (r % kBatch == 0) {
            const auto batch = static_cast<std::uint32_t>(r / kBatch);
            filing_.raise(batch);
            std::atomic<std::uint32_t>& state = claims_[batch % kBatches];
            std::uint32_t seen = state.load(std::memory_order_acquire);
            own_ = seen != claim(batch, kClaimed) &&
                   state.compare_exchange_strong(seen, claim(batch, kOwn),
                                                 std::memory_order_acq_rel);
            // Claimed by the thread, and perhaps being scanned now.
            if (!own_) scanned_.await(batch + 1, kSpins);
        }
        if (own_) return nullptr;
        const std::uint8_t* slot = slot_of(r);
        if ((r + 4) / kBatch == r / kBatch) {
#if defined(__SSE2__)
            _mm_prefetch(reinterpret_cast<const char*>(slot_of(r + 4)), _MM_HINT_T0);
#endif
        }
        std::memcpy(&row, slot, sizeof row);
        return slot + sizeof row;
    }

  private:
    static constexpr std::size_t kBatch = 128;     // rows handed over at once
    static constexpr std::uint32_t kBatches = 32;  // in the ring
    // How far ahead of the batch being filed the thread starts to claim.
    static constexpr std::uint32_t kLead = 4;
    // About a millisecond of waiting, spent spinning before sleeping.
    static constexpr int kSpins = 20000;

    // A batch's claim, kept in its ring position: who has it. Whether the
    // thread has scanned a batch it claimed is `scanned_`.
    enum Claim : std::uint32_t { kClaimed = 1, kOwn = 2 };
    static std::uint32_t claim(std::uint32_t batch, Claim how) { return (batch + 1) * 4 + how; }

    std::uint8_t* slot_of(std::size_t r) const {
        return ring_.get() + (r % (kBatches * kBatch)) * slot_bytes_;
    }

    void run() {
        const std::size_t count = rows_.size();
        std::uint32_t next = 0;
        std::uint32_t free_until = kBatches;  // batches whose slots may be filled
        while (!stop_.load(std::memory_order_relaxed)) {
            const std::uint32_t filing = filing_.value();
            const std::uint32_t batch = std::max(next, filing + kLead);
            if (batch >= batches_) return;
            next = batch + 1;
            if (batch >= free_until) {
                // Batch b's slots are free once the filing side has moved
                // past it. A wait of more than a moment sleeps until half the
                // ring is free: waking a sleeping processor can take longer
                // than the filing side needs for a batch.
                const std::uint32_t needed = batch - kBatches + 1;
                std::uint32_t now = filing_.spin_for(needed, kSpins);
                if (now < needed) {
                    now = filing_.await(std::min(batch - kBatches / 2 + 1, batches_ - 1), 0);
                }
                if (stop_.load(std::memory_order_relaxed)) return;
                free_until = now + kBatches;
                if (batch < now) continue;  // the filing side passed it meanwhile
            }
            std::atomic<std::uint32_t>& state = claims_[batch % kBatches];
            std::uint32_t seen = state.load(std::memory_order_acquire);
            if (seen == claim(batch, kOwn) ||
                !state.compare_exchange_strong(seen, claim(batch, kClaimed),
                                               std::memory_order_acq_rel)) {
                continue;
            }
            const std::size_t end = std::min(count, std::size_t{batch + 1} * kBatch);
            for (std::size_t r = std::size_t{batch} * kBatch; r < end; ++r) {
                const std::vector<GridCell>& wire = rows_[r];
                const GridCell* ahead = rows_[std::min(r + 2, count - 1)].data();
                std::uint8_t* slot = slot_of(r);
                const ScannedRow row = scan_plain_row(wire.data(), std::min(wire.size(), cols_),
                                                      slot + sizeof(ScannedRow), ahead);
                std::memcpy(slot, &row, sizeof row);
            }
            scanned_.raise(batch + 1);
        }
    }

    const std::vector<std::vector<GridCell>>& rows_;
    const std::size_t cols_;
    const std::size_t slot_bytes_;
    const std::uint32_t batches_;
    std::unique_ptr<std::uint8_t[]> ring_;
    std::array<std::atomic<std::uint32_t>, kBatches> claims_{};
    HandOver scanned_;  // one past the last batch the thread scanned
    HandOver filing_;   // the batch being filed: the slots of earlier ones are free
    std::atomic<bool> stop_{false};
    bool own_ = false;  // the batch being filed is scanned by the filing side
    platform::SizedThread thread_;
};

// Restores this many rows or more with a scanning thread, when a second
// processor can run it: below, starting the thread costs more than it saves.
constexpr std::size_t kThreadedScanRows = 4096;

// Puts saved history rows (oldest first) in front of a fresh screen: each
// row is written into the top screen row, which a pushed row then moves into
// history. Cells are written as the page's own words, with one style lookup
// per run of cells that look alike; plain rows write the row stream the
// packing copies as it is, as feeding does, and their cells only where a
// page stays live. Reading the saved rows is a large part of the work
// (sixteen bytes a cell): a plain row is read once, four cells a step, on a
// thread of its own for a long history. False when the history limit cut
// rows off.
bool restore_history_rows(Screen& screen, const std::vector<std::vector<GridCell>>& rows) {
    namespace f = proto::cell_flags;
    screen.refreeze_thawed();
    Core& core = screen.core();
    Pages& pages = core.pages;
    // History pages are packed as they fill, as they are while feeding.
    pages.budget = kSealedHistoryBudget;
    const std::size_t cols = pages.cols;
    const std::size_t per_page = pages.rows_per_page();
    std::optional<RowScanner> scanner;
    if (rows.size() >= kThreadedScanRows && platform::usable_processors() >= 2) {
        scanner.emplace(rows, cols);
        if (!scanner->running()) scanner.reset();
    }
    Style fill;
    fill.bg = core.pen.bg;
    bool cut = false;
    std::size_t r = 0;
    for (; r < rows.size(); ++r) {
        const std::vector<GridCell>& wire = rows[r];
        const RowLocation at = locate_line(pages, 0);
        Page& page = pages.pages[at.page];
        if (page.packed) {
            cut = true;
            break;
        }
        const std::size_t n = std::min(wire.size(), cols);
        RowMeta& m = page.meta[at.row];
        m = RowMeta{0, 0, 0, 0, 1, 1};
        PageCell* cells = page.cells.data() + at.row * cols;
        const bool links = page.links && !page.links->cells.empty();
        if (links) {
            for (std::size_t c = 0; c < n; ++c) {
                if (cells[c].content & cellbits::kLink) {
                    page.clear_link(static_cast<std::uint32_t>(at.row * cols + c));
                }
            }
        }
        // The row's stream, when the row is plain: the plain header with no
        // leading columns, then its characters. It goes at the end of the
        // log, where rows written in order keep their streams in order, and
        // packing copies it as it is, as it does for fed rows.
        TextLog& log = page.text;
        const std::size_t logged = log.bytes.size();
        log.bytes.resize(logged + 2 + n);
        std::uint8_t* const text = log.bytes.data() + logged + 2;
        ScannedRow scanned;
        const std::uint8_t* chars = scanner ? scanner->take(r, scanned) : nullptr;
        if (chars) {
            if (scanned.plain) std::memcpy(text, chars, scanned.keep);
        } else {
            scanned = scan_plain_row(wire.data(), n, text,
                                     rows[std::min(r + 2, rows.size() - 1)].data());
        }
        if (scanned.plain) {
            const std::size_t keep = scanned.keep;
            // A plain row whose stream stays in the log until its page is
            // packed needs no cells: packing copies the stream, and the rows
            // of pages left live get their cells at the end. The log is
            // emptied when it outgrows its page, so cells are left out only
            // while the page's remaining rows cannot take it that far.
            const bool stream_only = log.enabled && logged + (2 + cols) * (per_page - at.row) <=
                                                        1024 * log.entries.size();
            if (!stream_only) plain_cells(text, keep, n, cells);
            m.width = static_cast<std::uint16_t>(keep);
            if (keep == cols && cols != 0) m.wrapped = scanned.wrapped;
            if (log.enabled && keep != 0) {
                log.bytes[logged] = 0x7F;
                log.bytes[logged + 1] = 0;
                log.bytes.resize(logged + 2 + keep);
                log.entries[at.row] = TextLog::Entry{static_cast<std::uint32_t>(logged),
                                                     static_cast<std::uint32_t>(keep + 2)};
            } else {
                log.bytes.resize(logged);
                log.invalidate(at.row);
            }
            pages.push_row(fill);
            continue;
        }
        log.bytes.resize(logged);
        page.text.invalidate(at.row);
        // One pass: every cell is written, and the row's width ends after
        // the last cell that is not a default blank (what lies beyond the
        // width is never read).
        std::size_t keep = 0;
        const GridCell* look = nullptr;
        std::uint16_t id = 0;
        for (std::size_t c = 0; c < n; ++c) {
            const GridCell& g = wire[c];
            if (blank(g)) {
                cells[c] = PageCell{' ', 0, 0};
                continue;
            }
            keep = c + 1;
            if (!look || g.fg != look->fg || g.bg != look->bg ||
                (g.flags & 0xFF) != (look->flags & 0xFF)) {
                const Cell cell = emulator_cell(g);
                Style style;
                style.fg = cell.fg;
                style.bg = cell.bg;
                style.flags = cell.flags & attr::kPageMask;
                id = page.styles.intern(style);
                look = &g;
            }
            const auto ch = static_cast<char32_t>(g.ch);
            std::uint32_t content =
                (ch == 0 || !platform::utf8::is_scalar(ch) ? std::uint32_t{' '}
                                                           : std::uint32_t{ch}) &
                cellbits::kCharMask;
            if (g.flags & f::wide_spacer) {
                content |= cellbits::kTrailingSpacer;
            } else if (c + 1 < wire.size() && (wire[c + 1].flags & f::wide_spacer)) {
                content |= cellbits::kWide;
            }
            content |= static_cast<std::uint32_t>((g.flags & f::marks) >> 10) << 26;
            if ((g.flags & f::soft_wrap) && c + 1 != cols) content |= cellbits::kWrapMark;
            cells[c] = PageCell{content, id, 0};
        }
        m.width = static_cast<std::uint16_t>(keep);
        if (keep != 0) m.blank = 0;
        if (keep == cols && cols != 0) m.wrapped = (wire[cols - 1].flags & f::soft_wrap) ? 1 : 0;
        pages.push_row(fill);
    }
    scanner.reset();
    // Rows of pages that are still live are read from their cells: the
    // plain ones are written as cells now (again, when they already were).
    // After a cut the rows written are the newest history rows all the same.
    const std::size_t written = r;
    std::vector<std::uint8_t> scratch;
    const std::uint64_t kept = std::min<std::uint64_t>(written, pages.history_rows());
    for (std::uint64_t back = 1; back <= kept; ++back) {
        const RowLocation at = locate_line(pages, -static_cast<std::int64_t>(back));
        Page& page = pages.pages[at.page];
        if (page.packed) break;
        const std::vector<GridCell>& wire = rows[written - back];
        const std::size_t n = std::min(wire.size(), cols);
        scratch.resize(n);
        const ScannedRow scanned = scan_plain_row(wire.data(), n, scratch.data(), wire.data());
        if (scanned.plain) {
            plain_cells(scratch.data(), scanned.keep, n, page.cells.data() + at.row * cols);
        }
    }
    return !cut && screen.history_length() == rows.size();
}

}  // namespace

// ---- keyboard state word ----

std::uint32_t ScreenKeyboardState::word() const {
    return static_cast<std::uint32_t>(enhancements) | (std::uint32_t{flags} << 8) |
           (application_cursor_keys ? 1u << 16 : 0u) | (application_keypad ? 1u << 24 : 0u);
}

ScreenKeyboardState ScreenKeyboardState::from_word(std::uint32_t word) {
    ScreenKeyboardState s;
    const std::uint32_t tag = word & 0xFF;
    s.enhancements = tag == kFlagsTag     ? Enhancements::flags
                     : tag == kUnknownTag ? Enhancements::unknown
                                          : Enhancements::absent;
    s.flags =
        s.enhancements == Enhancements::flags ? static_cast<std::uint8_t>((word >> 8) & 0x1F) : 0;
    s.application_cursor_keys = (word & (1u << 16)) != 0;
    s.application_keypad = (word & (1u << 24)) != 0;
    return s;
}

proto::KeyboardState ScreenKeyboardState::wire() const {
    proto::KeyboardState k;
    if (enhancements == Enhancements::flags) k.enhancements = proto::KeyboardEnhancements{flags};
    k.application_cursor_keys = application_cursor_keys;
    k.application_keypad = application_keypad;
    return k;
}

// ---- restore ----

bool HeadlessScreen::restore(const std::vector<std::vector<GridCell>>& history,
                             std::uint64_t history_count, const proto::GridUpdate& snapshot,
                             bool alt_screen, bool bracketed_paste, std::uint8_t mouse_encoding,
                             std::uint8_t mouse_tracking) {
    if (!snapshot.full || snapshot.cols != cols_ || snapshot.rows != rows_ ||
        snapshot.changed_rows.size() != rows_ || history_count > kRestoreHistoryLimit ||
        history.size() != history_count) {
        return false;
    }
    std::vector<std::uint8_t> seen(rows_, 0);
    for (const proto::ChangedRow& row : snapshot.changed_rows) {
        if (row.row >= rows_ || seen[row.row] || row.cells.size() != cols_) return false;
        seen[row.row] = 1;
    }
    for (const std::vector<GridCell>& row : history) {
        if (row.size() != cols_) return false;
    }

    Screen& s = emu_->screen;
    keyboard_known_ = false;
    if (history_count != 0 && !restore_history_rows(s, history)) return false;

    std::vector<const proto::ChangedRow*> ordered(rows_, nullptr);
    for (const proto::ChangedRow& row : snapshot.changed_rows) ordered[row.row] = &row;

    std::string stream;
    if (alt_screen) stream += "\x1b[?1049h";
    // Erased from the home position down: the emulator's full erase would
    // push a blank row into an empty history.
    stream += "\x1b[H\x1b[J";
    for (std::size_t r = 0; r < rows_; ++r) {
        const proto::ChangedRow& row = *ordered[r];
        bool first = true;
        GridCell last;
        const proto::StyleSpan* last_style = nullptr;
        for (std::size_t c = 0; c < row.cells.size(); ++c) {
            const GridCell& g = row.cells[c];
            if (blank(g) || (g.flags & proto::cell_flags::wide_spacer)) continue;
            stream += "\x1b[" + std::to_string(r + 1) + ";" + std::to_string(c + 1) + "H";
            const proto::StyleSpan* style = row.metadata.style_at(c);
            if (first || g.fg != last.fg || g.bg != last.bg ||
                (g.flags & 0xFF) != (last.flags & 0xFF) ||
                (style ? !last_style || !(*style == *last_style) : last_style != nullptr)) {
                stream += sgr(g, style);
            }
            first = false;
            last = g;
            last_style = style;
            platform::utf8::append(stream, replay_char(g.ch));
        }
    }
    stream += "\x1b[0m";
    if (snapshot.cursor_steady || snapshot.cursor_shape != 0) {
        const unsigned n = 1 + (snapshot.cursor_steady ? 1 : 0) + 2u * snapshot.cursor_shape;
        stream += "\x1b[" + std::to_string(n) + " q";
    }
    if (bracketed_paste) stream += "\x1b[?2004h";
    if (mouse_tracking == 1)
        stream += "\x1b[?1000h";
    else if (mouse_tracking == 2)
        stream += "\x1b[?1002h";
    else if (mouse_tracking == 3)
        stream += "\x1b[?1003h";
    if (mouse_encoding == 1)
        stream += "\x1b[?1006h";
    else if (mouse_encoding == 3)
        stream += "\x1b[?1016h";
    stream += snapshot.cursor_visible ? "\x1b[?25h" : "\x1b[?25l";
    stream += "\x1b[" + std::to_string(std::min<std::size_t>(rows_, snapshot.cursor_row + 1u)) +
              ";" + std::to_string(std::min<std::size_t>(cols_, snapshot.cursor_col + 1u)) + "H";
    feed_with_history(stream, 0);

    for (std::size_t r = 0; r < rows_; ++r) {
        apply_row_metadata(static_cast<std::int32_t>(r), ordered[r]->metadata, &ordered[r]->cells);
    }
    settle();
    reuse_ = false;
    published_cols_ = 0;
    published_rows_ = 0;
    return true;
}

void HeadlessScreen::apply_row_metadata(std::int32_t line, const proto::RowMetadata& meta,
                                        const std::vector<GridCell>* wire) {
    namespace f = proto::cell_flags;
    bool marks = false;
    if (wire) {
        for (const GridCell& g : *wire) marks = marks || (g.flags & (f::soft_wrap | f::marks)) != 0;
    }
    if (meta.links.empty() && meta.graphemes.empty() && meta.styles.empty() && !marks) return;
    emu_->screen.edit_row(line, [&](RowEdit& e) {
        const std::size_t n = e.cells.size();
        for (const proto::LinkSpan& link : meta.links) {
            const Hyperlink h = Hyperlink::make(std::nullopt, link.uri);
            for (std::size_t c = link.start; c < link.end && c < n; ++c) {
                Cell cell = e.cells[c];
                cell.set_hyperlink(h);
                e.set(c, std::move(cell));
            }
        }
        for (const proto::GraphemeEntry& g : meta.graphemes) {
            if (g.column >= n) continue;
            Cell cell = e.cells[g.column];
            std::u32string text(1, cell.c);
            for (std::size_t at = 0; at < g.text.size();) {
                const platform::utf8::Decoded d = platform::utf8::decode(g.text, at);
                at += d.length == 0 ? 1 : d.length;
                if (d.kind != platform::utf8::Decoded::Valid) continue;
                if (text.size() > kMaxZeroWidthPerCell) break;
                cell_write::append_zerowidth(cell, d.scalar);
                text.push_back(d.scalar);
            }
            // restore_wide_base: a base that the marks make two columns wide.
            const bool spacer_next = std::size_t{g.column} + 1 < n &&
                                     (e.cells[g.column + 1].flags & cellflag::kTrailingSpacer) != 0;
            const bool plain = !(cell.flags & (cellflag::kWide | cellflag::kTrailingSpacer |
                                               cellflag::kLeadingSpacer));
            if (spacer_next && plain && grapheme_width(text) == 2) cell.flags |= cellflag::kWide;
            e.set(g.column, std::move(cell));
        }
        for (const proto::StyleSpan& span : meta.styles) {
            for (std::size_t c = span.start; c < span.end && c < n; ++c) {
                Cell cell = e.cells[c];
                cell.flags = (cell.flags & ~kUnderlineFlags) | underline_flag(span.underline);
                if (span.overline) cell.flags |= attr::kOverline;
                if (span.underline_color) {
                    cell.set_underline_color(
                        emulator_color(proto::GridColor::from_word(*span.underline_color)));
                }
                e.set(c, std::move(cell));
            }
        }
        if (marks) {
            // What the replay cannot write: the soft wrap of the last column
            // and the shell-integration marks.
            for (std::size_t c = 0; c < n && c < wire->size(); ++c) {
                const GridCell& g = (*wire)[c];
                if (!(g.flags & (f::soft_wrap | f::marks))) continue;
                Cell cell = e.cells[c];
                if (g.flags & f::soft_wrap) cell.flags |= cellflag::kWrapLine;
                cell.flags |= static_cast<std::uint32_t>((g.flags & f::marks) >> 10)
                              << cellflag::kMarkShift;
                e.set(c, std::move(cell));
            }
        }
    });
}

void HeadlessScreen::restore_history_metadata(const std::vector<proto::RowMetadata>& metadata,
                                              std::uint64_t count) {
    const std::uint64_t history = history_rows();
    if (count != history || metadata.size() != count) return;
    const std::size_t stride = read_cache_stride();
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto line = static_cast<std::int32_t>(static_cast<std::int64_t>(i) -
                                                    static_cast<std::int64_t>(history));
        apply_row_metadata(line, metadata[i], nullptr);
        if ((i + 1) % stride == 0) release_history_read_cache();
    }
    release_history_read_cache();
    settle();
}

// ---- reset and resize ----

void HeadlessScreen::reset() {
    const Core& core = emu_->screen.core();
    HeadlessScreen fresh = new_with_keyboard_config(cols_, rows_, core.config.kitty_keyboard);
    if (notifications_) fresh = std::move(fresh).with_notifications(notifications_->replies_only());
    if (images_) {
        fresh = std::move(fresh).with_inline_images();
        if (images_->cell_width != 0 && images_->cell_height != 0) {
            fresh.images_->cell_width = images_->cell_width;
            fresh.images_->cell_height = images_->cell_height;
        }
    }
    if (host_replies_) {
        fresh =
            std::move(fresh).with_host_replies(core.config.version_text.value_or(std::string()));
    }
    fresh.palette_ = palette_;
    fresh.content_generation_ = content_generation_;
    fresh.raise_generation();
    fresh.history_reads_ = history_reads();
    *this = std::move(fresh);
}

void HeadlessScreen::resize(std::size_t cols, std::size_t rows) {
    cols = std::max<std::size_t>(cols, 1);
    rows = std::max<std::size_t>(rows, 1);
    if (cols == cols_ && rows == rows_) return;
    Screen& s = emu_->screen;
    s.set_history_limit(kReflowHistoryLimit);
    cols_ = cols;
    rows_ = rows;
    Core& core = s.core();
    if (core.cols != cols || core.rows != rows) {
        s.refreeze_thawed();
        core.resize(rows, cols);
        s.damage_all();
    }
    const std::uint64_t retained = primary_pages(core).visible_history();
    s.set_history_limit(std::min(kReflowHistoryLimit, std::max(kRestoreHistoryLimit, retained)));
    if (host_replies_ && (core.mode & termmode::kInBandResize)) {
        const auto [cw, ch] = cell_pixels();
        reports_ += "\x1b[48;" + std::to_string(rows_) + ";" + std::to_string(cols_) + ";" +
                    std::to_string(rows_ * ch) + ";" + std::to_string(cols_ * cw) + "t";
    }
    settle();
}

// ---- keyboard ----

ScreenKeyboardState HeadlessScreen::keyboard_state() const {
    const Core& core = emu_->screen.core();
    ScreenKeyboardState k;
    k.application_cursor_keys = (core.mode & termmode::kAppCursor) != 0;
    k.application_keypad = (core.mode & termmode::kAppKeypad) != 0;
    if (keyboard_known_) {
        k.enhancements = ScreenKeyboardState::Enhancements::flags;
        k.flags = keyboard_modes_from(core.mode);
    }
    return k;
}

ScreenKeyboardState HeadlessScreen::input_keyboard_state() const {
    if (keyboard_known_) return keyboard_state();
    if (emu_->screen.core().config.kitty_keyboard) {
        return ScreenKeyboardState::from_word(kUnknownTag);
    }
    ScreenKeyboardState k = keyboard_state();
    k.enhancements = ScreenKeyboardState::Enhancements::absent;
    return k;
}

std::optional<KeyboardSnapshot> HeadlessScreen::keyboard_snapshot() const {
    if (!keyboard_known_) return std::nullopt;
    return emu_->screen.keyboard_stacks();
}

void HeadlessScreen::restore_keyboard_state(std::uint32_t word) {
    keyboard_known_ = false;
    feed((word & (1u << 16)) ? "\x1b[?1h" : "\x1b[?1l");
    feed((word & (1u << 24)) ? "\x1b=" : "\x1b>");
}

void HeadlessScreen::restore_keyboard_snapshot(const KeyboardSnapshot& snapshot) {
    if (emu_->screen.restore_keyboard_stacks(snapshot)) keyboard_known_ = true;
}

bool HeadlessScreen::can_restore_keyboard_snapshot(const KeyboardSnapshot& snapshot) const {
    return emu_->screen.core().config.kitty_keyboard || !snapshot.has_enhancements();
}

bool HeadlessScreen::mark_keyboard_never_negotiated() {
    Config config;
    config.kitty_keyboard = false;
    const Screen fresh = Screen::create(config, 1, 1, std::make_unique<DiscardListener>());
    if (!(emu_->screen.keyboard_stacks() == fresh.keyboard_stacks())) return false;
    keyboard_known_ = true;
    return true;
}

// ---- palette and mouse ----

void HeadlessScreen::set_palette(std::optional<TerminalPalette> palette) {
    if (host_replies_ && palette && (emu_->screen.core().mode & termmode::kColorScheme) &&
        (!palette_ || palette_->appearance != palette->appearance)) {
        reports_ += palette->appearance == 1 ? "\x1b[?997;1n" : "\x1b[?997;2n";
    }
    palette_ = std::move(palette);
}

std::string HeadlessScreen::mouse_wheel(proto::WheelDirection direction, std::uint16_t count,
                                        std::uint16_t col, std::uint16_t row) const {
    if (count == 0) return {};
    const std::uint32_t mode = emu_->screen.core().mode;
    if (mode & (termmode::kMouseClick | termmode::kMouseDrag | termmode::kMouseMotion)) {
        using T = proto::MouseTrackingMode;
        using E = proto::MouseEncoding;
        const T tracking = (mode & termmode::kMouseMotion) ? T::any_motion
                           : (mode & termmode::kMouseDrag) ? T::button_motion
                                                           : T::button_events;
        const E encoding = (mode & termmode::kSgrPixelMouse) ? E::sgr_pixels
                           : (mode & termmode::kSgrMouse)    ? E::sgr
                                                             : E::legacy;
        const auto c = static_cast<std::uint16_t>(std::min<std::size_t>(col, cols_ - 1));
        const auto r = static_cast<std::uint16_t>(std::min<std::size_t>(row, rows_ - 1));
        return proto::encode_mouse_wheel(encoding, tracking, direction, c, r, count);
    }
    if ((mode & termmode::kAlternateScroll) && (mode & termmode::kAltScreen)) {
        const bool app = (mode & termmode::kAppCursor) != 0;
        const char* key = direction == proto::WheelDirection::up ? (app ? "\x1bOA" : "\x1b[A")
                                                                 : (app ? "\x1bOB" : "\x1b[B");
        std::string out;
        out.reserve(3u * count);
        for (std::uint16_t i = 0; i < count; ++i) out += key;
        return out;
    }
    return {};
}

}  // namespace pemu::term
