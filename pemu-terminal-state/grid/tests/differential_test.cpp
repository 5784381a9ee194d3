// The bulk text paths must leave exactly the screen that feeding the same
// characters one at a time through the general path leaves.

#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "grid_test_support.hpp"
#include "pemu/term/grid/cell.hpp"
#include "pemu/term/grid/core.hpp"
#include "pemu/term/grid/packed_page.hpp"

namespace pemu::term {
namespace {

using testing::core_state;
using testing::same_state;
using testing::utf8;

// Characters that exercise every rule of the text paths: ASCII, wide and
// ambiguous characters, combining marks, joiners, variation selectors,
// keycaps, flags, emoji with modifiers, Hangul jamo, Indic conjuncts,
// prepend and spacing marks, and characters outside the BMP.
constexpr char32_t kAlphabet[] = {
    U'a',    U'b',    U' ',    U'~',    U'_',    U'q',    0x00E9, 0x00A9, 0x00AE, 0x00AD,
    0x0301,  0x0308,  0x200D,  0x200C,  0xFE0E,  0xFE0F,  0x20E3, U'1',   U'#',   0x4E00,
    0x3000,  0xFF21,  0xAC00,  0xAC01,  0x1100,  0x1161,  0x11A8, 0x2640, 0x2764, 0x1F600,
    0x1F44B, 0x1F3FB, 0x1F3FD, 0x1F1E6, 0x1F1E7, 0x1F1E8, 0x0915, 0x094D, 0x0937, 0x093E,
    0x0D4E,  0x20000, 0xE000,  0x0600,  0x1F469, 0x2705,  0x231A, 0x00A0, 0x0E33, 0x05D0,
};
// Both feeders switch on exactly these four codes and have no default branch. A code added only
// here would be drawn by the test but skipped by their switches, so extend both switches along
// with it.
constexpr char kControls[] = {'\r', '\n', '\b', '\t'};

// With control set, ch is one of kControls and becomes a single raw byte. Otherwise it is a code
// point that is encoded as UTF-8 wherever a path takes bytes.
struct Token {
    bool control;
    char32_t ch;
};

// Produces the reference result: each character goes through CoreProbe::input_general, past the
// fast paths. Controls call the same core methods that apply_bulk uses, so a difference between
// the two cores points at the text handling around them.
void apply_general(Core& core, const std::vector<Token>& tokens) {
    for (const Token& t : tokens) {
        if (!t.control) {
            CoreProbe::input_general(core, t.ch);
            continue;
        }
        switch (t.ch) {
            case '\r':
                core.carriage_return();
                break;
            case '\n':
                core.linefeed();
                break;
            case '\b':
                core.backspace();
                break;
            case '\t':
                core.put_tab(1);
                break;
        }
    }
}

// Feeds the tokens the way the parser would: the raw-byte path first, the
// print path for whatever it leaves, or one of the run entry points.
void apply_bulk(Core& core, const std::vector<Token>& tokens, unsigned how) {
    std::string bytes;
    for (const Token& t : tokens)
        bytes += t.control ? std::string(1, static_cast<char>(t.ch)) : utf8(t.ch);
    if (how == 0) {
        std::size_t consumed = 0;
        // The rest of the string is offered to input_bytes again after every manual step, so the
        // fast path can resume in the middle of a batch. Each round either ends the loop or steps
        // over at least one byte by hand, so it finishes even when input_bytes takes nothing.
        while (consumed < bytes.size()) {
            const auto [used, last] = core.input_bytes(std::string_view(bytes).substr(consumed));
            (void)last;
            consumed += used;
            if (consumed >= bytes.size()) break;
            // The parser's step for the byte the fast path declined.
            const auto b = static_cast<unsigned char>(bytes[consumed]);
            if (b < 0x20) {
                switch (b) {
                    case '\r':
                        core.carriage_return();
                        break;
                    case '\n':
                        core.linefeed();
                        break;
                    case '\b':
                        core.backspace();
                        break;
                    case '\t':
                        core.put_tab(1);
                        break;
                }
                ++consumed;
                continue;
            }
            // The lead byte alone gives the length, without validation, because the bytes come
            // from utf8(). This relies on input_bytes stopping at a character boundary: a
            // continuation byte such as 0xA9 would be taken for the start of a two-byte sequence.
            std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
            char32_t cp = 0;
            for (std::size_t k = 0; k < len; ++k) {
                const auto c = static_cast<unsigned char>(bytes[consumed + k]);
                // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for
                // three, 0x07 for four. For U+00E9, the bytes C3 A9 give 0x03 first, then (0x03 <<
                // 6) | 0x29 = 0xE9.
                cp = k == 0 ? (len == 1 ? c : c & (0x7Fu >> len)) : (cp << 6) | (c & 0x3Fu);
            }
            core.input(cp);
            consumed += len;
        }
        return;
    }
    // Runs between controls go through the run entry points.
    std::size_t i = 0;
    while (i < tokens.size()) {
        // A control ends a run and goes through apply_general as a batch of one, so the run entry
        // points below are handed printable text only.
        if (tokens[i].control) {
            apply_general(core, {tokens[i]});
            ++i;
            continue;
        }
        std::size_t j = i;
        bool ascii = true;
        std::string run;
        std::u32string chars;
        while (j < tokens.size() && !tokens[j].control) {
            ascii = ascii && tokens[j].ch >= 0x20 && tokens[j].ch < 0x7F;
            run += utf8(tokens[j].ch);
            chars += tokens[j].ch;
            ++j;
        }
        // input_ascii gets a run only if every character lies in 0x20 to 0x7E. A single character
        // outside that range sends the whole run to input_text instead.
        if (how == 1 && ascii) {
            core.input_ascii(run);
        } else if (how == 1) {
            core.input_text(run);
        } else if (how == 2) {
            for (char32_t c : chars) core.input(c);
        } else {
            // REP of each character, as the parser sends CSI b.
            std::size_t k = 0;
            while (k < chars.size()) {
                std::size_t r = k + 1;
                while (r < chars.size() && chars[r] == chars[k]) ++r;
                core.input(chars[k]);
                // The first character of a group is printed normally and only the remainder is
                // repeated: "aaa" becomes input('a') and input_repeat('a', 2). A character that
                // stands alone makes no repeat call, so the count passed is at least 1.
                if (r - k > 1) core.input_repeat(chars[k], r - k - 1);
                k = r;
            }
        }
        i = j;
    }
}

// The same state change on every given core.
void change_state(std::initializer_list<Core*> cores, std::mt19937& rng) {
    // The kind of change is drawn once from the shared generator, before the loop copies it. Every
    // core therefore takes the same case and starts its own draws from the same point. Values 0 to
    // 10 have a case of their own and 11 falls to the default.
    const auto what = static_cast<unsigned>(rng() % 12);
    for (Core* c : cores) {
        std::mt19937 local = rng;  // identical choices for every core
        switch (what) {
            case 0:
                c->set_private_mode(7, local() % 4 != 0);
                break;
            case 1:
                c->set_mode(4, local() % 4 == 0);
                break;
            case 2:
                c->set_private_mode(2027, local() % 2 == 0);
                break;
            case 3:
                c->goto_pos(local() % c->rows, local() % c->cols);
                break;
            case 4: {
                // The pen is built from a fresh Style rather than from the current one, so
                // attributes set by an earlier draw do not pile up and a draw can also clear them.
                Style s;
                if (local() % 2) s.bg = Color::indexed(static_cast<std::uint8_t>(local() % 4));
                if (local() % 2) s.flags = attr::kBold;
                c->set_pen(s);
                break;
            }
            case 5:
                c->clear_line(local() % 3);
                break;
            case 6:
                if (local() % 3 == 0) {
                    c->set_hyperlink(
                        Link{"https://example.com/" + std::to_string(local() % 2), std::nullopt});
                } else {
                    c->set_hyperlink(std::nullopt);
                }
                break;
            case 7:
                c->configure_charset(0, local() % 5 == 0 ? kCharsetDecSpecial : kCharsetAscii);
                break;
            case 8:
                c->mark_prompt();
                break;
            case 9:
                // The top is 1 or 2 and the bottom is the last row or the one before it. On a
                // one-row screen this can ask for 2 and 0, so the core is also given regions whose
                // top lies below their bottom.
                c->set_scrolling_region(1 + local() % 2, c->rows - local() % 2);
                break;
            case 10:
                c->clear_screen(local() % 3);
                break;
            default:
                c->delete_chars(1 + local() % 2);
                break;
        }
    }
    // Only the copies have advanced so far. Skipping ahead keeps the tokens drawn next from being
    // made of the same numbers as this change. The greediest case, the pen, uses three draws; a
    // case that needs more than eight would overlap again.
    rng.discard(8);
}

// Every retained row as readers see it.
std::vector<std::vector<Cell>> read_all(const Core& core) {
    std::vector<std::vector<Cell>> rows;
    const Pages& p = core.pages;
    // History lines are negative and the screen starts at 0, so 6 history rows on a 3-row screen
    // read as lines -6 to 2. The cast comes before the minus sign because negating an unsigned
    // count would wrap. Index 0 of the result is the oldest retained row.
    const auto first = -static_cast<std::int64_t>(p.history_rows());
    for (std::int64_t line = first; line < static_cast<std::int64_t>(core.rows); ++line) {
        rows.emplace_back();
        read_row(p, static_cast<std::int32_t>(line), rows.back());
    }
    return rows;
}

// Only the number of rows is compared up front. The inner loop indexes b by the width of a's row,
// so both sides must come from cores with the same number of columns.
bool same_cells(const std::vector<std::vector<Cell>>& a, const std::vector<std::vector<Cell>>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t r = 0; r < a.size(); ++r) {
        for (std::size_t c = 0; c < a[r].size(); ++c) {
            const Cell& x = a[r][c];
            const Cell& y = b[r][c];
            if (x.c != y.c || !(x.fg == y.fg) || !(x.bg == y.bg) || x.flags != y.flags)
                return false;
            // A cell without a zero-width list and one with an empty list count as equal, since
            // both show no combining characters.
            const bool xz = x.zerowidth() && !x.zerowidth()->empty();
            const bool yz = y.zerowidth() && !y.zerowidth()->empty();
            if (xz != yz || (xz && *x.zerowidth() != *y.zerowidth())) return false;
            // Links match by URI alone; two separate link objects with the same target are the
            // same to a reader.
            const bool xl = x.extra && x.extra->hyperlink;
            const bool yl = y.extra && y.extra->hyperlink;
            if (xl != yl || (xl && x.extra->hyperlink->uri() != y.extra->hyperlink->uri()))
                return false;
        }
    }
    return true;
}

// Packing copies the rows' pre-encoded streams where it can: every page must
// read back the same once packed.
void expect_packing_keeps_rows(Core& core, const char* which) {
    // Packs the core's pages in place, the screen included, without updating packed_pages or
    // packed_bytes. The core should take no more input afterwards, which is why the test calls
    // this last for each screen.
    const std::vector<std::vector<Cell>> before = read_all(core);
    Pages& p = core.pages;
    std::string logs;
    // The row details have to be collected before packing, while the pages still hold their live
    // metadata and text log. They are printed only if the comparison fails.
    for (std::uint64_t abs = p.dropped_rows; abs < p.total_rows; ++abs) {
        const Page& pg = p.pages[p.page_of(abs)];
        if (pg.packed) {
            // The store packed this page already; its text log went with it.
            logs += "abs " + std::to_string(abs) + ": sealed\n";
            continue;
        }
        const auto e = pg.text.entries[p.row_in_page(abs)];
        const RowMeta& m = pg.meta[p.row_in_page(abs)];
        logs += "abs " + std::to_string(abs) + " w" + std::to_string(m.width) + " fd" +
                std::to_string(m.first_damaged) + " b" + std::to_string(m.blank) + " bs" +
                std::to_string(m.blank_style) + ":";
        // A start of kInvalid marks a row with no usable pre-encoded stream; otherwise the stream
        // is the length bytes from start on.
        if (e.start != TextLog::kInvalid) {
            for (std::uint32_t i = 0; i < e.length; ++i)
                logs += " " + std::to_string(pg.text.bytes[e.start + i]);
        } else {
            logs += " invalid";
        }
        logs += "\n";
    }
    for (Page& page : p.pages) {
        if (!page.packed) pack_page(page, p.cols, p.pack_scratch, p.style_refs_scratch);
    }
    // The first read may have left an unpacked page in the cache. Dropping it makes the second
    // read decode the packed bytes.
    p.read_cache.reset();
    const std::vector<std::vector<Cell>> after = read_all(core);
    if (same_cells(before, after)) return;
    std::string shown;
    for (std::size_t r = 0; r < before.size(); ++r) {
        if (same_cells({before[r]}, {after[r]})) continue;
        shown += "row " + std::to_string(r) + ":";
        for (std::size_t c = 0; c < before[r].size(); ++c) {
            const Cell& x = before[r][c];
            const Cell& y = after[r][c];
            // Each cell prints as before|after, each side being code point, flags and number of
            // zero-width characters. Colours and links are compared but not printed, so a listed
            // row can show identical pairs.
            shown += " " + std::to_string(static_cast<std::uint32_t>(x.c)) + "/" +
                     std::to_string(x.flags) + "/" +
                     std::to_string(x.zerowidth() ? x.zerowidth()->size() : 0) + "|" +
                     std::to_string(static_cast<std::uint32_t>(y.c)) + "/" +
                     std::to_string(y.flags) + "/" +
                     std::to_string(y.zerowidth() ? y.zerowidth()->size() : 0);
        }
        shown += "\n";
    }
    ADD_FAILURE() << which << " core's rows changed by packing:\n" << shown << logs;
}

// The store seals history pages as output scrolls them off: every row it
// still keeps must read back exactly as in a twin store that never packs
// (no budget), soft-wrap flags included. A budget may have dropped more of
// the oldest history, so the sealed store's rows are the twin's newest ones.
void expect_sealed_rows_read_as_live(const Core& sealed, const Core& live) {
    // Equal totals mean that an absolute row number names the same row in both stores, which the
    // wrap flag lookup below depends on.
    ASSERT_EQ(sealed.pages.total_rows, live.pages.total_rows);
    ASSERT_GE(sealed.pages.dropped_rows, live.pages.dropped_rows);
    const std::vector<std::vector<Cell>> got = read_all(sealed);
    const std::vector<std::vector<Cell>> want = read_all(live);
    ASSERT_LE(got.size(), want.size());
    // Both lists end at the newest row, so they are lined up from the back. If the twin kept 9
    // rows and the sealed store 6, skip is 3 and the sealed store's first row is compared with the
    // twin's fourth.
    const std::size_t skip = want.size() - got.size();
    std::string bad;
    for (std::size_t r = 0; r < got.size(); ++r) {
        const std::uint64_t abs = sealed.pages.dropped_rows + r;
        const bool packed = sealed.pages.pages[sealed.pages.page_of(abs)].packed.has_value();
        const bool cells = same_cells({got[r]}, {want[skip + r]});
        const bool wrap =
            testing::packed_wrapped(sealed.pages, abs) == testing::packed_wrapped(live.pages, abs);
        if (cells && wrap) continue;
        bad += "row " + std::to_string(abs) + (packed ? " (sealed)" : " (live)") +
               (cells ? "" : " cells") + (wrap ? "" : " wrap flag") + "\n";
    }
    if (!bad.empty()) FAIL() << "rows read differently from the never-packing store:\n" << bad;
}

TEST(BulkPathsTest, LeaveTheSameScreenAsTheGeneralPath) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::size_t kCases = 30'000;  // the instrumented build runs far slower
#else
    constexpr std::size_t kCases = 1'000'000;
#endif
    constexpr std::size_t kCasesPerScreen = 400;
    // The fixed seed makes a reported case number reproducible. Adding, removing or reordering any
    // draw changes every case after it.
    std::mt19937 rng(20240611);
    std::size_t done = 0;
    std::size_t sealed_screens = 0;
    while (done < kCases) {
        const std::size_t rows = 1 + rng() % 5;
        const std::size_t cols = 1 + rng() % 9;
        const std::size_t rpp = std::size_t{1} << (rng() % 3);
        // With a budget the pages keep a text log that the writers extend.
        const std::optional<std::uint64_t> budget =
            rng() % 2 ? std::optional<std::uint64_t>(rng() % 2 ? 4 << 20 : 256) : std::nullopt;
        // The history limit, 0 to 5 rows, is drawn for this core alone. The other two copy it from
        // here, because another draw would give them a different limit.
        Core a = Core::with_layout(rows, cols, rng() % 6, budget, rpp);
        Core b = Core::with_layout(rows, cols, a.pages.history_limit, budget, rpp);
        // With a budget history pages are sealed as they scroll off; this
        // twin never packs and is what their rows must read back as.
        Core live = Core::with_layout(rows, cols, a.pages.history_limit, std::nullopt, rpp);
        for (std::size_t k = 0; k < kCasesPerScreen && done < kCases; ++k, ++done) {
            if (rng() % 4 == 0) {
                // The twin has to see every change and token the other two see, or its rows could
                // not match. Without a budget it is left untouched and is not compared.
                if (budget) {
                    change_state({&a, &b, &live}, rng);
                } else {
                    change_state({&a, &b}, rng);
                }
            }
            std::vector<Token> tokens(1 + rng() % 10);
            for (Token& t : tokens) {
                // Out of 100 draws, 8 give a control, 37 one of the letters a to c and 55 an entry
                // of kAlphabet. The small letter set makes plain ASCII runs and repeated
                // characters common enough to reach those paths.
                const auto pick = static_cast<unsigned>(rng() % 100);
                if (pick < 8) {
                    t = Token{true, static_cast<char32_t>(kControls[rng() % 4])};
                } else if (pick < 45) {
                    t = Token{false, static_cast<char32_t>(U'a' + rng() % 3)};
                } else {
                    t = Token{false, kAlphabet[rng() % std::size(kAlphabet)]};
                }
            }
            const unsigned how = rng() % 4;
            apply_bulk(a, tokens, how);
            apply_general(b, tokens);
            if (budget) apply_general(live, tokens);
            // Checking after every batch means the cores agreed before this one, so the tokens
            // printed below are the ones that made them diverge.
            if (!same_state(a, b)) {
                std::string shown;
                for (const Token& t : tokens) {
                    // Numbers are printed in decimal: <13> is a carriage return and U+97 is the
                    // letter a.
                    shown += t.control
                                 ? "<" + std::to_string(static_cast<std::uint32_t>(t.ch)) + ">"
                                 : "U+" + std::to_string(static_cast<std::uint32_t>(t.ch)) + " ";
                }
                FAIL() << "case " << done << " (" << rows << "x" << cols << ", path " << how
                       << ", grapheme " << CoreProbe::grapheme_mode(b) << ", insert "
                       << CoreProbe::insert_mode(b) << ", autowrap " << CoreProbe::autowrap(b)
                       << ", slow " << CoreProbe::slow_path(b) << ")\ninput: " << shown
                       << "\nbulk:\n"
                       << core_state(a) << "general:\n"
                       << core_state(b);
            }
        }
        if (budget) {
            // These comparisons must come before the packing check. That check packs all pages of
            // a and b, after which rows that were still live here would be reported as sealed.
            ASSERT_NO_FATAL_FAILURE(expect_sealed_rows_read_as_live(a, live));
            ASSERT_NO_FATAL_FAILURE(expect_sealed_rows_read_as_live(b, live));
            sealed_screens += a.pages.packed_pages > 0 ? 1 : 0;
            ASSERT_NO_FATAL_FAILURE(expect_packing_keeps_rows(a, "bulk"));
            ASSERT_NO_FATAL_FAILURE(expect_packing_keeps_rows(b, "general"));
        }
    }
    // The comparison with the never-packing twin must have seen sealed pages.
    EXPECT_GT(sealed_screens, 0u);
}

}  // namespace
}  // namespace pemu::term
