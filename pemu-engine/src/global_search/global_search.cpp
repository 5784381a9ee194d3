/*
 * Searches the rows of terminal screens from the newest upward within a time budget, and adds
 * matches from cached agent conversations. A shared queue holds one scan per session. Workers take
 * a scan, advance it by one bounded turn and put it back at the tail if it is unfinished, so
 * sessions progress in rotation. Each turn reads rows in passes and leaves the screen free between
 * them. A scan's position includes the history origin, so a later request can resume from it. Once
 * the workers have ended, results are put back in session order, cut to the caps, and returned
 * with cursors for the scans that ran out of time.
 */
#include "pemu/engine/global_search/global_search.hpp"
#include "pemu/engine/global_search/transcript_cache.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "pemu/platform/utf8.hpp"

namespace pemu::engine::global_search {

namespace {

using Clock = std::chrono::steady_clock;
using Range = std::array<std::uint32_t, 2>;

// Splits at runs of Unicode white space; empty words are dropped.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> out;
    std::string word;
    for (std::size_t at = 0; at < text.size();) {
        const auto d = platform::utf8::decode(text, at);
        // At least one byte is consumed each time, so the loop ends for every input. Undecodable
        // bytes are not white space and stay in the word.
        const std::size_t length = std::max<std::size_t>(d.length, 1);
        if (d.kind == platform::utf8::Decoded::Valid && platform::utf8::is_white_space(d.scalar)) {
            if (!word.empty()) out.push_back(std::move(word));
            // A moved-from string has no specified content, so it is cleared before the next word
            // begins.
            word.clear();
        } else {
            word.append(text.substr(at, length));
        }
        at += length;
    }
    if (!word.empty()) out.push_back(std::move(word));
    return out;
}

// Gives one element per decoded character, with U+FFFD for each undecodable piece. Match ranges
// throughout the search count these elements, not bytes.
std::u32string decode_text(std::string_view text) {
    std::u32string out;
    for (std::size_t at = 0; at < text.size();) {
        const auto d = platform::utf8::decode(text, at);
        out.push_back(d.kind == platform::utf8::Decoded::Valid ? d.scalar : U'\uFFFD');
        at += std::max<std::size_t>(d.length, 1);
    }
    return out;
}

std::string encode_text(std::u32string_view chars) {
    std::string out;
    for (char32_t c : chars) platform::utf8::append(out, c);
    return out;
}

std::uint32_t saturate32(std::uint64_t value) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// A line must contain every word of the query, in any order. Longer words come first, and the scan
// leaves a row at the first word it lacks. Returns nothing when the query yields no needle, for
// instance when it is empty or blank.
std::optional<LineSearch> LineSearch::make(std::string_view query) {
    std::vector<std::u32string> words;
    for (const std::string& word : words_of(query)) words.push_back(decode_text(word));
    std::stable_sort(words.begin(), words.end(),
                     [](const auto& a, const auto& b) { return a.size() > b.size(); });
    words.erase(std::unique(words.begin(), words.end()), words.end());
    std::vector<proto::FindNeedle> needles;
    for (auto& word : words) {
        if (auto needle = proto::FindNeedle::make(std::move(word)))
            needles.push_back(std::move(*needle));
    }
    if (needles.empty()) return std::nullopt;
    return LineSearch(std::move(needles));
}

// Reads upward from the row just before end, at most count rows, and appends hits newest first.
// Returns the last row read, which serves as the exclusive end of the next call. With end 1000 and
// count 400 it reads rows 999 down to 600 and returns 600; if the limit is reached at row 950 it
// returns 950, so the next call begins at 949. An end past the last row is pulled back to the row
// total.
std::uint64_t find_lines_before(const term::HeadlessScreen& screen, std::uint64_t end,
                                std::uint64_t count, const LineSearch& search, std::size_t limit,
                                std::vector<LineHit>& hits) {
    const std::uint64_t top = std::min(end, screen.total_rows());
    const std::uint64_t low = top > count ? top - count : 0;
    const std::uint64_t history = screen.history_rows();
    std::vector<char32_t> chars;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> spans;
    std::vector<Range> ranges;
    std::uint64_t last = top;
    const std::size_t stride = screen.read_cache_stride();
    std::size_t since_release = 0;
    for (std::uint64_t row = top; row > low;) {
        // Tested before the step to the next row, so the returned position never covers a row that
        // was not read. A limit of zero therefore returns the starting position.
        if (hits.size() >= limit) break;
        --row;
        last = row;
        // The read cache is released after every stride of rows during the walk, and once more
        // after the loop however it ends.
        if (since_release == stride) {
            screen.release_history_read_cache();
            since_release = 0;
        }
        ++since_release;
        screen.row_chars(row, history, chars, spans);
        const std::u32string_view text(chars.data(), chars.size());
        ranges.clear();
        bool every_word = true;
        for (const proto::FindNeedle& word : search.words()) {
            const std::size_t before = ranges.size();
            word.for_each_match(text, [&](std::size_t first, std::size_t after) {
                ranges.push_back(
                    Range{static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(after)});
            });
            // No new range means this word is missing, so the row fails. Ranges left by earlier
            // words are cleared when the next row starts.
            if (ranges.size() == before) {
                every_word = false;
                break;
            }
        }
        if (!every_word) continue;
        // Each word adds its own run of ranges, so together they may be out of order or overlap.
        // Sorted and merged, [0,4], [2,6] and [6,8] become the single range [0,8]; ranges that
        // merely touch are joined as well.
        std::sort(ranges.begin(), ranges.end());
        LineHit hit;
        hit.row = row;
        for (const Range& r : ranges) {
            if (!hit.ranges.empty() && r[0] <= hit.ranges.back()[1]) {
                hit.ranges.back()[1] = std::max(hit.ranges.back()[1], r[1]);
            } else {
                hit.ranges.push_back(r);
            }
        }
        // Trailing blanks go now, so that padding does not count towards the length at which
        // excerpt starts cutting.
        std::size_t length = text.size();
        while (length > 0 && (text[length - 1] == U' ' || text[length - 1] == U'\t')) --length;
        hit.text.assign(text.substr(0, length));
        hits.push_back(std::move(hit));
    }
    screen.release_history_read_cache();
    return last;
}

// Cuts long text to a window of excerpt_chars characters around the first match and moves the
// ranges along with it. The ranges must be sorted, since the front one places the window. With a
// first match at [100,105] and enough text after it, the window starts at 40 and the range becomes
// [60,65], then [61,66] because of the leading ellipsis.
proto::SearchLine excerpt(std::u32string_view chars, const std::vector<Range>& ranges,
                          std::optional<std::int64_t> row) {
    proto::SearchLine line;
    line.row = row;
    const std::size_t length = chars.size();
    if (length <= excerpt_chars) {
        line.text = encode_text(chars);
        line.ranges = ranges;
        return line;
    }
    std::size_t start = 0;
    if (!ranges.empty() && ranges.front()[0] >= 60) start = ranges.front()[0] - 60;
    // Near the end of the text the window is pulled back so that it is still full. The subtraction
    // cannot wrap, because shorter text has returned above.
    start = std::min(start, length - excerpt_chars);
    const std::size_t end = start + excerpt_chars;
    const bool cut_front = start > 0;
    const bool cut_back = end < length;
    if (cut_front) line.text = "\u2026";
    line.text += encode_text(chars.substr(start, excerpt_chars));
    if (cut_back) line.text += "\u2026";
    // The ellipsis takes several bytes but counts as one character, as ranges count characters.
    const std::uint32_t shift = cut_front ? 1 : 0;
    for (const Range& r : ranges) {
        // Ranges wholly outside the window are dropped; those that cross an edge are clipped to
        // it.
        if (r[1] <= start || r[0] >= end) continue;
        const auto from = static_cast<std::uint32_t>(std::max<std::size_t>(r[0], start) - start);
        const auto to = static_cast<std::uint32_t>(std::min<std::size_t>(r[1], end) - start);
        line.ranges.push_back(Range{from + shift, to + shift});
    }
    return line;
}

// Advances one scan until it is done, has read its share of rows for the turn, or meets the
// deadline. The deadline is tested only after a pass, so a call with a usable query makes at least
// one pass. Cursor, hits and row count live in the scan and carry over to its next turn.
void scan_turn(ScreenScan& scan, const SearchScreen& screen, std::string_view query,
               std::uint32_t lines_per_session, Clock::time_point deadline) {
    // Built on the scan's first turn and kept for later ones. A query without usable words
    // finishes the scan at once.
    if (!scan.search) {
        scan.search = LineSearch::make(query);
        if (!scan.search) {
            scan.done = true;
            return;
        }
    }
    std::uint64_t turn_rows = 0;
    std::vector<LineHit> hits;
    for (bool turn_over = false; !turn_over;) {
        // The origin and row total are read anew in every pass, since the session may have
        // produced output or lost history during the pause.
        screen.with_screen([&](const term::HeadlessScreen& s) {
            const auto origin = static_cast<std::int64_t>(s.history_origin());
            const std::uint64_t total = s.total_rows();
            std::uint64_t end = total;
            if (scan.cursor) {
                // A client's cursor may be any number: below the history it
                // leaves nothing, and the subtraction cannot overflow.
                end = *scan.cursor <= origin
                          ? 0
                          : std::min<std::uint64_t>(
                                total, static_cast<std::uint64_t>(*scan.cursor - origin));
            }
            std::uint64_t next = end;
            hits.clear();
            if (end > 0) {
                // One line beyond the cap is looked for, so that search can tell whether more
                // matches exist. Lines found in earlier passes count towards it.
                const std::size_t wanted = lines_per_session + 1;
                const std::size_t limit =
                    wanted > scan.lines.size() ? wanted - scan.lines.size() : 0;
                next = find_lines_before(s, end, rows_per_pass, *scan.search, limit, hits);
            }
            const std::uint64_t examined = end - next;
            scan.rows += examined;
            turn_rows += examined;
            for (const LineHit& hit : hits) {
                // Only the first hit found, which is the newest, gets context. It starts two rows
                // above the hit, or at row 0 when the hit is nearer the top.
                if (scan.context.empty()) {
                    const std::uint64_t first = hit.row >= 2 ? hit.row - 2 : 0;
                    const auto texts = s.absolute_rows_text(first, hit.row + 3);
                    for (std::size_t i = 0; i < texts.size(); ++i) {
                        const bool is_hit = first + i == hit.row;
                        scan.context.push_back(
                            is_hit ? excerpt(hit.text, hit.ranges, std::nullopt)
                                   : excerpt(decode_text(texts[i]), {}, std::nullopt));
                    }
                }
                scan.lines.push_back(
                    excerpt(hit.text, hit.ranges, static_cast<std::int64_t>(hit.row) + origin));
            }
            // With an origin of 500, stopping at row 200 stores 700. Should the origin have moved
            // to 600 by the next pass, the same cursor stands for row 100.
            scan.cursor = static_cast<std::int64_t>(next) + origin;
            // Zero means no rows are left above, which also covers an empty screen and a cursor at
            // or below the origin.
            if (next == 0 || scan.lines.size() > lines_per_session) {
                scan.done = true;
                turn_over = true;
            } else if (turn_rows >= rows_per_turn || Clock::now() >= deadline) {
                turn_over = true;
            }
        });
        // Between passes the session's pump and other readers get the screen.
        if (!turn_over) std::this_thread::sleep_for(pause_between_passes);
    }
}

proto::GlobalSearchResult search(const proto::GlobalSearchParams& params,
                                 const std::vector<SearchSession>& sessions,
                                 const std::vector<proto::SessionRecord>& records,
                                 TranscriptCache* transcripts) {
    const auto started = Clock::now();
    const std::uint32_t budget = std::clamp<std::uint32_t>(params.budget_ms, 1, max_budget_ms);
    const auto deadline = started + std::chrono::milliseconds(budget);
    const std::uint32_t session_cap =
        std::clamp<std::uint32_t>(params.max_sessions, 1, max_sessions);
    const std::uint32_t line_cap =
        std::clamp<std::uint32_t>(params.max_lines_per_session, 1, max_lines_per_session);

    proto::GlobalSearchResult result;
    // Conversations come only from what the cache holds; what it is still
    // loading is counted, never waited for.
    if (params.transcripts && params.resume.empty() && transcripts != nullptr) {
        // Only a new search gets here; a resumed one carries on with the screens alone.
        if (auto words = LineSearch::make(params.query)) {
            auto found = transcripts->lookup(records);
            result.incomplete.transcripts_pending = found.pending;
            for (const auto& [id, messages] : found.conversations) {
                if (auto hit = match_conversation(id, *messages, *words)) {
                    result.conversations.push_back(std::move(*hit));
                }
            }
        }
    }

    if (params.screens && !words_of(params.query).empty()) {
        std::deque<ScreenScan> queue;
        if (!params.resume.empty()) {
            for (const proto::SearchCursor& cursor : params.resume) {
                auto it = std::find_if(sessions.begin(), sessions.end(),
                                       [&](const auto& s) { return s.id == cursor.session_id; });
                // A session that has gone since the cursor was handed out is left out without an
                // error.
                if (it == sessions.end()) continue;
                ScreenScan scan;
                scan.index = static_cast<std::size_t>(it - sessions.begin());
                scan.cursor = cursor.before_row;
                queue.push_back(std::move(scan));
            }
        } else {
            for (std::size_t i = 0; i < sessions.size(); ++i) {
                ScreenScan scan;
                scan.index = i;
                queue.push_back(std::move(scan));
            }
        }
        // Counted before the workers start, because they empty the queue.
        result.sessions_searched = saturate32(queue.size());

        std::mutex queue_lock;
        std::mutex results_lock;
        std::vector<ScreenScan> finished;
        // A scan belongs to one worker from the moment it leaves the queue, so scan_turn works on
        // it without a lock. The two locks are never held together.
        const auto worker = [&] {
            for (;;) {
                ScreenScan scan;
                {
                    std::lock_guard lock(queue_lock);
                    // Other workers may still hold scans that they will put back. Each of them
                    // comes round the loop again, so nothing is left over when this one leaves.
                    if (queue.empty()) return;
                    scan = std::move(queue.front());
                    queue.pop_front();
                }
                // A session's first pass always runs, so every session of a
                // new search is looked at once however short the budget.
                if (!scan.cursor || Clock::now() < deadline) {
                    scan_turn(scan, *sessions[scan.index].screen, params.query, line_cap, deadline);
                }
                if (!scan.done && Clock::now() < deadline) {
                    std::lock_guard lock(queue_lock);
                    queue.push_back(std::move(scan));
                } else {
                    scan.search.reset();
                    std::lock_guard lock(results_lock);
                    finished.push_back(std::move(scan));
                }
            }
        };
        const unsigned hardware = std::thread::hardware_concurrency();
        // hardware_concurrency may return 0 when the number is unknown. There is no use in more
        // threads than scans, and a single scan runs on the calling thread.
        const std::size_t workers =
            std::min<std::size_t>({hardware == 0 ? 2 : hardware, queue.size(), max_workers});
        if (workers >= 2) {
            // Leaving this block joins the threads, so the finished list can be read below without
            // its lock.
            std::vector<std::jthread> threads;
            threads.reserve(workers);
            for (std::size_t i = 0; i < workers; ++i) threads.emplace_back(worker);
        } else {
            worker();
        }

        // Scans arrive in the order they finished; sorting by index makes the result follow the
        // caller's session order.
        std::stable_sort(finished.begin(), finished.end(),
                         [](const auto& a, const auto& b) { return a.index < b.index; });
        for (ScreenScan& scan : finished) {
            const SearchSession& session = sessions[scan.index];
            result.rows_scanned += scan.rows;
            // A scan that stopped because it had enough lines is done and gets no cursor. This
            // comes before the test below, so sessions without hits or beyond the session cap can
            // still be resumed.
            if (scan.cursor && !scan.done) {
                result.incomplete.resume.push_back(proto::SearchCursor{session.id, *scan.cursor});
            }
            if (scan.lines.empty() || result.screens.size() >= session_cap) continue;
            proto::ScreenHit hit;
            hit.session_id = session.id;
            // With a cap of 5, a sixth line sets the flag and is then cut off.
            hit.more = scan.lines.size() > line_cap;
            if (hit.more) scan.lines.resize(line_cap);
            hit.lines = std::move(scan.lines);
            hit.context = std::move(scan.context);
            hit.screen_only = session.screen->remote();
            result.screens.push_back(std::move(hit));
        }
    }

    const auto elapsed = Clock::now() - started;
    result.elapsed_ms = saturate32(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    return result;
}

}  // namespace pemu::engine::global_search
