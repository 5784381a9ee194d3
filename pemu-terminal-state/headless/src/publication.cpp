// Row fingerprints, grid updates against the published copy, row metadata
// and the cell conversions.

#include <pemu/platform/utf8.hpp>

#include <algorithm>

#include "pemu/term/fingerprint.hpp"
#include "pemu/term/headless/headless_screen.hpp"
#include "screen_emulator.hpp"

namespace pemu::term {

namespace {

// Turns the emulator's rows into fingerprints and into updates in the wire format.
// refresh_fingerprints takes the screen's damage, rehashes the damaged rows and raises the content
// generation when something changed. The rows it flags in unpublished_ wait there until
// grid_update compares them with the published copy, sends those that differ and clears the flags.
// Since grid_update indexes unpublished_ by row, a refresh has to size that vector first.
// full_snapshot builds the same kind of update without touching the published copy or the flags.
GridColor wire_color(std::uint32_t word) { return GridColor::from_word(word); }

bool control_char(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Accepts 1 to 2048 bytes without a decoded control character. Bytes that do not decode are
// stepped over and do not reject the address.
bool acceptable_uri(const std::string& uri) {
    namespace utf8 = platform::utf8;
    if (uri.empty() || uri.size() > 2048) return false;
    for (std::size_t at = 0; at < uri.size();) {
        const utf8::Decoded d = utf8::decode(uri, at);
        if (d.kind == utf8::Decoded::Valid && control_char(d.scalar)) return false;
        // A decode of length zero still moves on by one byte, or the loop would never end.
        at += d.length == 0 ? 1 : d.length;
    }
    return true;
}

// Replaces a palette index (top byte 2) by the colour set for it, tagged 3. With entry 1 set to
// CD,00,00 the word 0x02000001 becomes 0x03CD0000. Other forms, and indices with no colour set,
// pass through unchanged.
std::uint32_t substitute_word(std::uint32_t word, const Palette& palette) {
    if ((word >> 24) != 2) return word;
    const std::optional<Rgb>& rgb = palette[word & 0xFF];
    if (!rgb) return word;
    return 0x03000000u | (std::uint32_t{rgb->r} << 16) | (std::uint32_t{rgb->g} << 8) | rgb->b;
}

// Writes each damaged row into two flag vectors with different lifetimes: damage lasts for one
// refresh, unpublished gathers rows over several refreshes until grid_update clears it. Both are
// held by reference and must have their final size before rows are marked.
struct FlagVisitor final : DamageVisitor {
    std::vector<std::uint8_t>& damage;
    std::vector<std::uint8_t>& unpublished;
    FlagVisitor(std::vector<std::uint8_t>& d, std::vector<std::uint8_t>& u)
        : damage(d), unpublished(u) {}
    std::size_t rows() const override { return damage.size(); }
    void mark(std::size_t row) override {
        damage[row] = 1;
        unpublished[row] = 1;
    }
};

}  // namespace

// ---- conversions ----

GridCell wire_cell(const StyledCell& c) {
    const bool spacer = (c.word.content & cellbits::kSpacers) != 0;
    GridCell g;
    g.ch = wire_char(c.word.ch(), spacer);
    g.fg = wire_color(color_word(c.style.fg));
    g.bg = wire_color(color_word(c.style.bg));
    // A wrap is known either from the cell's wrap field or from the mark in its content word, so
    // both are asked. The shell marks sit from bit 26 up and are handed over shifted down to bit
    // 0.
    g.flags = wire_flags(c.style.flags, c.wrap || (c.word.content & cellbits::kWrapMark) != 0,
                         spacer, (c.word.content & cellbits::kMarks) >> 26);
    return g;
}

// The way back from the wire. An index that substitute_word replaced returns as a direct colour,
// not as an index.
Color emulator_color(const proto::GridColor& c) {
    switch (c.form()) {
        case proto::ColorForm::default_foreground:
            return Color::named(kNamedForeground);
        case proto::ColorForm::default_background:
            return Color::named(kNamedBackground);
        case proto::ColorForm::indexed:
            return Color::indexed(c.index());
        default:
            // The casts keep the low byte of each shift: 0x123456 gives 0x12, 0x34 and 0x56.
            return Color::rgb(static_cast<std::uint8_t>(c.rgb() >> 16),
                              static_cast<std::uint8_t>(c.rgb() >> 8),
                              static_cast<std::uint8_t>(c.rgb()));
    }
}

// Wire flags know one kind of underline, so the other kinds come back later through
// apply_row_metadata. The wide flag is not set here either; restore_history_rows derives it from a
// spacer in the following cell.
Cell emulator_cell(const proto::GridCell& g) {
    namespace f = proto::cell_flags;
    Cell c;
    const char32_t ch = static_cast<char32_t>(g.ch);
    // Zero and values that are no Unicode scalar become a space, so the cell holds an encodable
    // character.
    c.c = (ch == 0 || !platform::utf8::is_scalar(ch)) ? U' ' : ch;
    c.fg = emulator_color(g.fg);
    c.bg = emulator_color(g.bg);
    std::uint32_t flags = 0;
    if (g.flags & f::bold) flags |= attr::kBold;
    if (g.flags & f::underline) flags |= attr::kUnderline;
    if (g.flags & f::blink) flags |= attr::kBlink;
    if (g.flags & f::inverse) flags |= attr::kInverse;
    if (g.flags & f::hidden) flags |= attr::kHidden;
    if (g.flags & f::dim) flags |= attr::kDim;
    if (g.flags & f::italic) flags |= attr::kItalic;
    if (g.flags & f::strike) flags |= attr::kStrike;
    if (g.flags & f::soft_wrap) flags |= cellflag::kWrapLine;
    if (g.flags & f::wide_spacer) flags |= cellflag::kTrailingSpacer;
    flags |= static_cast<std::uint32_t>((g.flags & f::marks) >> 10) << cellflag::kMarkShift;
    c.flags = flags;
    return c;
}

// ---- fingerprints ----

std::pair<std::uint8_t, bool> HeadlessScreen::cursor_shape() const {
    const Core& core = emu_->screen.core();
    // A style set on the running screen wins over the configured one.
    const CursorStyle style = core.cursor_style ? *core.cursor_style : core.config.cursor_style;
    // Shapes above 2 fall back to 0.
    const std::uint8_t shape = style.shape <= 2 ? style.shape : 0;
    return {shape, !style.blinking};
}

// Sizes the three per-row vectors together and hashes each row from the pages. refresh_row indexes
// them without checks, so this has to run whenever the row count has changed.
void HeadlessScreen::rebuild_content_cache() {
    const Pages& pages = emu_->screen.core().pages;
    fingerprints_.assign(rows_, 0);
    counts_.assign(rows_, 0);
    stale_.assign(rows_, 0);
    for (std::size_t r = 0; r < rows_; ++r) {
        const auto [fp, count] = fingerprint_row(pages, static_cast<std::int64_t>(r), cols_);
        fingerprints_[r] = fp;
        counts_[r] = count;
        ++rows_hashed_;
    }
}

// Brings row i up to date and returns whether its fingerprint changed. The hash is copied from the
// snapshot of row `origin` when the row merely moved and that older hash was not stale; otherwise
// it is computed, and only then does rows_hashed_ count.
bool HeadlessScreen::refresh_row(std::size_t i, std::uint32_t origin, bool reuse) {
    std::uint64_t fp = 0, count = 0;
    if (reuse && origin != kNewRow && origin < rows_ && snap_stale_[origin] == 0) {
        fp = snap_fingerprints_[origin];
        count = snap_counts_[origin];
    } else {
        std::tie(fp, count) =
            fingerprint_row(emu_->screen.core().pages, static_cast<std::int64_t>(i), cols_);
        ++rows_hashed_;
    }
    stale_[i] = 0;
    // An equal fingerprint is taken as equal content, so the cell count is left as it is.
    if (fp == fingerprints_[i]) return false;
    fingerprints_[i] = fp;
    counts_[i] = count;
    return true;
}

void HeadlessScreen::refresh_fingerprints() {
    Screen& s = emu_->screen;
    Core& core = s.core();
    damage_.assign(rows_, 0);
    // Resized rather than assigned: flags from earlier refreshes that no grid_update has sent yet
    // must survive.
    unpublished_.resize(rows_, 0);
    FlagVisitor visitor(damage_, unpublished_);
    const bool full = s.collect_damage(visitor);
    if (full) {
        std::fill(damage_.begin(), damage_.end(), 1);
        std::fill(unpublished_.begin(), unpublished_.end(), 1);
    }
    bool change = title_changed_;
    title_changed_ = false;
    const auto [shape, steady] = cursor_shape();
    if (shape != cursor_shape_ || steady != cursor_steady_) {
        cursor_shape_ = shape;
        cursor_steady_ = steady;
        change = true;
    }
    // The new colours matter to the output only with host replies on, since substitution_palette
    // returns nothing otherwise. The generation is noted in both cases.
    if (core.color_generation != color_generation_seen_) {
        color_generation_seen_ = core.color_generation;
        if (host_replies_) change = true;
    }
    // After a change of height the old fingerprints belong to other rows, so all are rebuilt and
    // the generation rises without a comparison.
    if (fingerprints_.size() != rows_ || counts_.size() != rows_) {
        rebuild_content_cache();
        s.clear_damage();
        reuse_ = reuse_ || full;
        raise_generation();
        return;
    }
    const std::vector<std::uint32_t>& moved = s.row_map();
    if (!moved.empty()) {
        bool reuse = false;
        // Copies are needed because the loop overwrites the vectors in place. When rows move down
        // by one, row 1 needs the old hash of row 0, which has just been replaced. They are made
        // only if an earlier pass was full too.
        if (full && reuse_) {
            snap_fingerprints_ = fingerprints_;
            snap_counts_ = counts_;
            snap_stale_ = stale_;
            reuse = true;
        }
        for (std::size_t i = 0; i < rows_; ++i) {
            const std::uint32_t origin = i < moved.size() ? moved[i] : kNewRow;
            if (damage_[i]) {
                // refresh_row stands first so that it runs for each damaged row; after `change ||`
                // it would be skipped once a change was found.
                change = refresh_row(i, origin, reuse) || change;
            } else if (origin == kNewRow) {
                // A new row without damage keeps its old fingerprint, which must not be carried
                // along by a later move.
                stale_[i] = 1;
            }
        }
    } else {
        // A partial pass without moved rows ends the run of full ones, so the next full pass
        // hashes afresh.
        if (!full) reuse_ = false;
        for (std::size_t i = 0; i < rows_; ++i) {
            if (damage_[i]) change = refresh_row(i, kNewRow, false) || change;
        }
    }
    s.clear_damage();
    reuse_ = reuse_ || full;
    if (change) raise_generation();
}

// ---- publication ----

std::optional<Palette> HeadlessScreen::substitution_palette() const {
    if (!host_replies_) return std::nullopt;
    const Core& core = emu_->screen.core();
    Palette p{};
    bool any = false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        p[i] = core.colors[i];
        any = any || core.colors[i].has_value();
    }
    if (!any) return std::nullopt;
    return p;
}

proto::GridUpdate HeadlessScreen::fill_update(std::vector<proto::ChangedRow> changed,
                                              bool full) const {
    const Core& core = emu_->screen.core();
    proto::GridUpdate u;
    // The alternate screen reports no history at all, while a primary screen without any reports
    // zero rows from origin zero.
    if (!core.alt_screen_active()) {
        const std::uint64_t r = core.pages.history_limit == 0 ? 0 : history_rows();
        u.history = proto::GridHistory{r == 0 ? 0 : history_origin(), r};
    }
    u.cursor_steady = cursor_steady_;
    u.cursor_shape = cursor_shape_;
    // Clamped before narrowing: 70000 columns become 65535, where a bare cast would give 4464.
    u.cols = static_cast<std::uint16_t>(std::min<std::size_t>(cols_, 0xFFFF));
    u.rows = static_cast<std::uint16_t>(std::min<std::size_t>(rows_, 0xFFFF));
    const CursorPosition c = cursor();
    u.cursor_col = c.col;
    u.cursor_row = c.row;
    u.cursor_visible = c.visible;
    u.full = full;
    u.changed_rows = std::move(changed);
    return u;
}

proto::GridUpdate HeadlessScreen::grid_update(bool force_full) {
    bool full = force_full;
    // Also reached after restore, which zeroes the published size so that the next update is full.
    if (published_cols_ != cols_ || published_rows_ != rows_) {
        published_cells_.assign(cols_ * rows_, GridCell{});
        published_meta_.assign(rows_, proto::RowMetadata{});
        published_cols_ = cols_;
        published_rows_ = rows_;
        full = true;
    }
    const std::optional<Palette> palette = substitution_palette();
    const Screen& s = emu_->screen;
    // Each row gets an equal share of the metadata budget; the lower bound of one avoids dividing
    // by zero.
    const std::size_t budget = kMetadataBudget / std::max<std::size_t>(rows_, 1);
    std::vector<proto::ChangedRow> changed;
    for (std::size_t r = 0; r < rows_; ++r) {
        if (!full && !unpublished_[r]) continue;
        // The span lies in the published copy itself, so writing the row also brings that copy up
        // to date.
        std::span<GridCell> out(published_cells_.data() + r * cols_, cols_);
        bool differs = false;
        const bool needs = s.wire_row(static_cast<std::int32_t>(r), wire_cell, out,
                                      WireRowMode::Update, palette ? &*palette : nullptr, &differs);
        // Stays empty when the row needs no metadata. Comparing it with the published one still
        // finds a row that has just lost its links or styles.
        proto::RowMetadata meta;
        if (needs) {
            auto m = row_metadata_budgeted(static_cast<std::int32_t>(r), budget, false);
            if (m) meta = std::move(m->first);
            if (palette) {
                // Underline colours live outside the cells and need their own substitution, before
                // the comparison below, because the published metadata holds substituted words.
                for (proto::StyleSpan& span : meta.styles) {
                    if (span.underline_color)
                        span.underline_color = substitute_word(*span.underline_color, *palette);
                }
            }
        }
        if (!full && !differs && meta == published_meta_[r]) continue;
        proto::ChangedRow row;
        row.row = static_cast<std::uint16_t>(r);
        row.cells.reserve(cols_);
        for (const GridCell& g : out) row.cells.push_back(g);
        // Copied here, since the next line moves the metadata into the published copy.
        row.metadata = meta;
        published_meta_[r] = std::move(meta);
        changed.push_back(std::move(row));
    }
    std::fill(unpublished_.begin(), unpublished_.end(), 0);
    return fill_update(std::move(changed), full);
}

proto::GridUpdate HeadlessScreen::full_snapshot() {
    const std::optional<Palette> palette = substitution_palette();
    const std::size_t budget = kMetadataBudget / std::max<std::size_t>(rows_, 1);
    std::vector<proto::ChangedRow> changed;
    for (std::size_t r = 0; r < rows_; ++r) {
        proto::ChangedRow row;
        row.row = static_cast<std::uint16_t>(r);
        wire_row_with_metadata(static_cast<std::int32_t>(r), palette ? &*palette : nullptr, budget,
                               row.cells, row.metadata);
        changed.push_back(std::move(row));
    }
    return fill_update(std::move(changed), true);
}

void HeadlessScreen::wire_row_with_metadata(std::int32_t line, const Palette* palette,
                                            std::size_t budget, std::vector<GridCell>& cells,
                                            proto::RowMetadata& meta) const {
    // Both outputs are reset first, so a caller's old contents are gone even on the early return.
    cells.assign(cols_, GridCell{});
    meta = proto::RowMetadata{};
    const bool needs =
        emu_->screen.wire_row(line, wire_cell, cells, WireRowMode::Snapshot, palette, nullptr);
    if (!needs) return;
    auto m = row_metadata_budgeted(line, budget, false);
    if (m) meta = std::move(m->first);
    if (palette) {
        for (proto::StyleSpan& span : meta.styles) {
            if (span.underline_color)
                span.underline_color = substitute_word(*span.underline_color, *palette);
        }
    }
}

bool HeadlessScreen::has_unpublished_rows() const {
    if (published_cols_ != cols_ || published_rows_ != rows_) return true;
    return std::any_of(unpublished_.begin(), unpublished_.end(), [](std::uint8_t f) { return f != 0; });
}

// Sets the counts that lost_cells_only_on_cursor_row compares against.
void HeadlessScreen::mark_row_baseline() { baseline_ = counts_; }

std::uint64_t HeadlessScreen::non_blank_cells() const {
    std::uint64_t total = 0;
    for (const std::uint64_t count : counts_) total += count;
    return total;
}

// True when no row but the cursor's has fewer cells than at the baseline. With baseline 5, 3, 8
// and the cursor on row 1, counts 5, 1, 8 pass and 4, 1, 8 fail. The cursor's own row only has to
// be non-blank.
bool HeadlessScreen::lost_cells_only_on_cursor_row() const {
    const CursorPosition c = cursor();
    if (!c.visible || counts_.size() != baseline_.size()) return false;
    const std::size_t row = c.row;
    if (row >= counts_.size() || counts_[row] == 0) return false;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
        if (i != row && counts_[i] < baseline_[i]) return false;
    }
    return true;
}

// Collects styles, links and combining characters of one row; negative rows address history.
// Styles and text are charged separately, each against the whole budget, and the returned cost
// covers text alone. With `strict`, a link or grapheme that does not fit yields nothing; styles
// that do not fit are dropped either way.
std::optional<std::pair<proto::RowMetadata, std::size_t>> HeadlessScreen::row_metadata_budgeted(
    std::int32_t row, std::size_t budget, bool strict) const {
    namespace utf8 = platform::utf8;
    const Screen& s = emu_->screen;
    if (row >= static_cast<std::int64_t>(rows_) ||
        row < -static_cast<std::int64_t>(s.history_length()))
        return std::nullopt;
    const std::vector<Cell> cells = s.row(row);
    proto::RowMetadata meta;
    std::size_t style_cost = 0, text_cost = 0;
    for (std::size_t j = 0; j < cells.size(); ++j) {
        const Cell& c = cells[j];
        const auto col = static_cast<std::uint16_t>(j);
        using UK = proto::UnderlineKind;
        UK kind = UK::none;
        if (c.flags & attr::kCurlyUnderline) kind = UK::curly;
        else if (c.flags & attr::kDoubleUnderline) kind = UK::double_;
        else if (c.flags & attr::kDottedUnderline) kind = UK::dotted;
        else if (c.flags & attr::kDashedUnderline) kind = UK::dashed;
        else if (c.flags & attr::kUnderline) kind = UK::single;
        const bool overline = (c.flags & attr::kOverline) != 0;
        std::optional<std::uint32_t> ucolor;
        if (kind != UK::none && c.extra && c.extra->underline_color) {
            const std::uint32_t w = color_word(*c.extra->underline_color);
            if (w != 0) ucolor = w;
        }
        // A plain single underline without a colour makes no span, as the cell's own flag can
        // carry it.
        if (overline || (kind != UK::none && kind != UK::single) || ucolor) {
            proto::StyleSpan* last = meta.styles.empty() ? nullptr : &meta.styles.back();
            // Neighbouring cells that look alike share a span with an exclusive end: columns 3 to
            // 5 give 3 to 6 and are charged 96 once. With a budget of 200, two spans fit and a
            // third does not.
            if (last && last->end == col && last->underline == kind && last->overline == overline &&
                last->underline_color == ucolor) {
                last->end = static_cast<std::uint16_t>(col + 1);
            } else if (style_cost + 96 <= budget && meta.styles.size() < 512) {
                meta.styles.push_back(
                    proto::StyleSpan{col, static_cast<std::uint16_t>(col + 1), kind, ucolor, overline});
                style_cost += 96;
            }
        }
        if (c.extra && c.extra->hyperlink) {
            const std::string& uri = c.extra->hyperlink->uri();
            proto::LinkSpan* last = meta.links.empty() ? nullptr : &meta.links.back();
            // Checked before the address is validated and charged, so a long link costs its bytes
            // plus 48 only once.
            if (last && last->end == col && last->uri == uri) {
                last->end = static_cast<std::uint16_t>(col + 1);
            } else if (acceptable_uri(uri)) {
                if (text_cost + uri.size() + 48 <= budget) {
                    meta.links.push_back(proto::LinkSpan{col, static_cast<std::uint16_t>(col + 1), uri});
                    text_cost += uri.size() + 48;
                } else if (strict) {
                    return std::nullopt;
                }
            }
        }
        if (c.extra && !c.extra->zerowidth.empty()) {
            std::string text;
            for (char32_t z : c.extra->zerowidth) {
                // Control characters are left out, and a cell with nothing else gets no entry.
                if (!control_char(z)) utf8::append(text, z);
            }
            if (!text.empty()) {
                if (text.size() <= 64 && text_cost + text.size() + 16 <= budget) {
                    // Charged before the text is moved away, while its size can still be read.
                    text_cost += text.size() + 16;
                    meta.graphemes.push_back(proto::GraphemeEntry{col, std::move(text)});
                } else if (strict) {
                    return std::nullopt;
                }
            }
        }
    }
    return std::pair{std::move(meta), text_cost};
}

}  // namespace pemu::term
