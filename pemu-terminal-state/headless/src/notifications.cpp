// The OSC side-channel scanner.

#include "pemu/term/headless/notifications.hpp"

#include <pemu/platform/utf8.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace pemu::term {

namespace {

constexpr char kScanBel = 0x07;
constexpr char kCan = 0x18;
constexpr char kSub = 0x1A;
constexpr char kScanEsc = 0x1B;

// An OSC that matches none of these is skipped before finish() sees it, so a new branch there also
// needs its prefix here.
constexpr std::array<std::string_view, 8> kPrefixes = {
    "6973;agent-exit;", "133;", "7;", "7501;", "52;", "9;", "777;notify;", "99;"};

// A short buffer passes if it could still grow into a prefix, a longer one if it already begins
// with one. "77" passes because of "777;notify;", "7;x" because of "7;", and "8" fails.
bool compatible(std::string_view buf) {
    for (std::string_view p : kPrefixes) {
        if (buf.size() <= p.size() ? p.starts_with(buf) : buf.starts_with(p)) return true;
    }
    return false;
}

bool is_terminator(char c) { return c == kScanBel || c == kCan || c == kSub || c == kScanEsc; }

// The next byte at or after `from` that is ESC (esc_only) or any of BEL,
// CAN, SUB, ESC; bytes.size() when none.
class Finder {
  public:
    // Index positions count from the start of a larger buffer in which these bytes begin at
    // `base`, so the iterator starts at the first position that is not before this slice. Without
    // an index, next() reads the bytes one by one.
    Finder(std::string_view bytes, const C0Index* index) : bytes_(bytes), index_(index) {
        if (index_) {
            it_ = std::lower_bound(index_->positions.begin(), index_->positions.end(), index_->base);
        }
    }
    // With an index, `from` must not go down between calls, because it_ only moves forward.
    std::size_t next(std::size_t from, bool esc_only) {
        if (!index_) {
            for (std::size_t i = from; i < bytes_.size(); ++i) {
                const char c = bytes_[i];
                if (esc_only ? c == kScanEsc : is_terminator(c)) return i;
            }
            return bytes_.size();
        }
        const std::size_t abs = index_->base + from;
        while (it_ != index_->positions.end() && *it_ < abs) ++it_;
        // The search uses a copy, so it_ itself passes only positions before `from`. Each byte is
        // tested again because an indexed position need not hold a byte the caller wants, such as
        // a BEL in a search for ESC.
        for (auto it = it_; it != index_->positions.end(); ++it) {
            const std::size_t at = *it - index_->base;
            // Later positions belong to bytes after this slice.
            if (at >= bytes_.size()) break;
            const char c = bytes_[at];
            if (esc_only ? c == kScanEsc : is_terminator(c)) return at;
        }
        return bytes_.size();
    }

  private:
    std::string_view bytes_;
    const C0Index* index_;
    std::span<const std::uint32_t>::iterator it_{};
};

// A decimal with an optional sign, as a 32-bit signed integer.
std::optional<std::int64_t> parse_i32(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        // The bound is one above the maximum so that -2147483648 gets through; the check after the
        // loop then turns down 2147483648 without a minus sign. Testing at each digit also keeps v
        // from overflowing.
        if (v > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
    }
    if (negative) v = -v;
    if (v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return v;
}

// The value of key `key` in OSC 99 metadata: the rest of the first item
// that begins with the key letter and "=".
std::optional<std::string_view> meta_value(std::string_view meta, char key) {
    // For key 'p' in "i=ab:p=body" this gives "body". A key with nothing after "=" gives an empty
    // value, which differs from the nullopt of a missing key.
    std::size_t from = 0;
    while (from <= meta.size()) {
        std::size_t colon = meta.find(':', from);
        if (colon == std::string_view::npos) colon = meta.size();
        const std::string_view item = meta.substr(from, colon - from);
        if (item.size() >= 2 && item[0] == key && item[1] == '=') return item.substr(2);
        from = colon + 1;
    }
    return std::nullopt;
}

}  // namespace

// Drops control characters, DEL, the C1 range and bytes that are not valid UTF-8, and keeps at
// most max_chars of the rest. The limit counts characters and not bytes, so a two-byte letter uses
// up one.
std::string clean(std::string_view text, std::size_t max_chars) {
    namespace utf8 = platform::utf8;
    std::string out;
    std::size_t kept = 0;
    for (std::size_t at = 0; at < text.size() && kept < max_chars;) {
        const utf8::Decoded d = utf8::decode(text, at);
        // A decoded length of 0 is taken as 1, as the loop would otherwise never move on.
        const std::size_t len = d.length == 0 ? 1 : d.length;
        if (d.kind == utf8::Decoded::Valid) {
            const char32_t c = d.scalar;
            if (!(c < 0x20 || (c >= 0x7F && c <= 0x9F))) {
                out.append(text.substr(at, len));
                ++kept;
            }
        }
        at += len;
    }
    return out;
}

// A state machine whose state and payload live in the object, so a sequence may be cut between two
// calls at any byte. State 0 is plain text, 1 follows an ESC, 2 is inside an OSC, 3 is an ESC
// inside an OSC, 4 is a string being ignored and 5 an ESC inside that.
void NotificationParser::feed_indexed(std::string_view bytes, const C0Index* index) {
    Finder find(bytes, index);
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        switch (state_) {
            case 0: {
                const std::size_t e = find.next(i, true);
                if (e >= n) return;
                state_ = 1;
                i = e + 1;
                break;
            }
            case 1: {
                const char c = bytes[i++];
                if (c == ']') {
                    state_ = 2;
                    payload_.clear();
                    skipped_ = 0;
                } else if (c == 'P' || c == 'X' || c == '^' || c == '_') {
                    state_ = 4;
                } else if (c == 'c') {
                    state_ = 0;
                    full_reset();
                } else if (c == kScanEsc) {
                    state_ = 1;
                } else {
                    state_ = 0;
                }
                break;
            }
            case 2: {
                const std::size_t e = find.next(i, false);
                // Stored before looking for the end, so a payload that runs past these bytes is
                // continued by the next call.
                push_payload(bytes.substr(i, e - i));
                if (e >= n) return;
                i = e;
                if (state_ != 2) break;  // skipped or dropped: the terminator goes there
                const char c = bytes[i++];
                if (c == kScanBel) {
                    // The offset passed on is just past the terminator, counted from the start of
                    // the bytes in this call.
                    finish(i);
                    state_ = 0;
                } else if (c == kScanEsc) {
                    state_ = 3;
                } else {
                    // CAN and SUB abandon the OSC, and its payload is never acted on.
                    payload_.clear();
                    state_ = 0;
                }
                break;
            }
            case 3: {
                const char c = bytes[i++];
                if (c == '\\') {
                    finish(i);
                    state_ = 0;
                } else {
                    payload_.clear();
                    // An ESC that is not followed by a backslash cancels the OSC. A second ESC may
                    // itself open a sequence, hence state 1.
                    state_ = c == kScanEsc ? 1 : 0;
                }
                break;
            }
            case 4: {
                const std::size_t e = find.next(i, false);
                if (e >= n) return;
                state_ = bytes[e] == kScanEsc ? 5 : 0;
                i = e + 1;
                break;
            }
            case 5: {
                const char c = bytes[i++];
                // Any byte other than a backslash or ESC belongs to the ignored string, which goes
                // on.
                state_ = c == '\\' ? 0 : (c == kScanEsc ? 5 : 4);
                break;
            }
            default: {  // 6: an OSC being skipped
                const std::size_t e = find.next(i, false);
                skipped_ += e - i;
                // Past the limit the OSC becomes an ignored string. The difference shows at an ESC
                // without a backslash: state 6 goes by way of 3 back to text, while state 4 goes
                // on ignoring.
                if (skipped_ > kSideChannelPayloadLimit) state_ = 4;
                if (e >= n) return;
                i = e;
                if (state_ != 6) break;
                const char c = bytes[i++];
                // State 3 can be shared with a real OSC because the payload is empty here, and
                // finish() does nothing with an empty one.
                state_ = c == kScanEsc ? 3 : 0;
                payload_.clear();
                break;
            }
        }
    }
}

// Adds a run to the payload. The first bytes are checked one at a time, so an OSC of no interest
// is dropped early and not buffered; once they are in, the rest is appended in one go.
void NotificationParser::push_payload(std::string_view run) {
    std::size_t k = 0;
    while (payload_.size() < kPayloadPrefixBytes && k < run.size()) {
        payload_.push_back(run[k++]);
        if (!compatible(payload_)) {
            // Counts the bytes already held and the unread rest of the run. For "0;title" the
            // first byte fails and the sum is 1 + 6 = 7.
            skipped_ = payload_.size() + (run.size() - k);
            payload_.clear();
            state_ = skipped_ > kSideChannelPayloadLimit ? 4 : 6;
            return;
        }
    }
    const std::size_t rest = run.size() - k;
    if (rest == 0) return;
    // In replies-only mode the one payload acted on is the short "7501;?", so nothing longer than
    // the prefix needs keeping. Clipboard data has a limit of its own.
    const std::size_t limit = replies_only_ ? kPayloadPrefixBytes
                              : std::string_view(payload_).starts_with("52;") ? kClipboardPayloadLimit
                                                                              : kSideChannelPayloadLimit;
    // A payload over its limit is dropped whole, never cut short, and the rest of the OSC is
    // ignored.
    if (payload_.size() + rest > limit) {
        payload_.clear();
        state_ = 4;
        return;
    }
    payload_.append(run.substr(k));
}

// Reached through ESC c. Shell phase and status records go, while notifications and replies not
// yet taken stay queued.
void NotificationParser::full_reset() {
    shell_phase_ = 0;
    status_.end(1);
}

// A notification without title and body is dropped. When the queue is full the oldest makes room
// for the new one.
void NotificationParser::queue(TerminalNotification n) {
    if (n.title.empty() && n.body.empty()) return;
    if (notifications_.size() >= kQueuedNotificationLimit) notifications_.pop_front();
    notifications_.push_back(std::move(n));
}

void NotificationParser::finish(std::size_t end_offset) {
    const std::string p = std::move(payload_);
    // A moved-from string has no guaranteed content, so it is cleared before the next OSC starts.
    payload_.clear();
    const std::string_view v(p);
    if (replies_only_) {
        if (v == "7501;?") replies_.push_back(Reply{end_offset, std::string(kProgramStatusAnswer)});
        return;
    }
    // One invalid UTF-8 byte discards the whole payload.
    if (v.empty() || !platform::utf8::valid(v)) return;
    if (v.starts_with("6973;agent-exit;")) {
        const auto code = parse_i32(v.substr(16));
        // 256 or -1 is ignored and leaves an earlier exit code in place until it is taken.
        if (code && *code >= 0 && *code <= 255) agent_exit_ = static_cast<std::uint8_t>(*code);
    } else if (v.starts_with("133;")) {
        if (v.size() > 4) {
            switch (v[4]) {
                case 'A':
                    // Sets the low bit and keeps the rest, so phase 0 becomes 1 and phase 2
                    // becomes 3. C and D overwrite the phase instead.
                    shell_phase_ = static_cast<std::uint8_t>(shell_phase_ | 1);
                    break;
                case 'C':
                    shell_phase_ = 2;
                    break;
                case 'D':
                    shell_phase_ = 1;
                    break;
                default:
                    break;
            }
        }
    } else if (v.starts_with("7;")) {
        // A directory report changes the phase only when it is exactly 2; 3 stays as it is.
        if (shell_phase_ == 2) shell_phase_ = 1;
    } else if (v.starts_with("7501;")) {
        const std::string_view rest = v.substr(5);
        if (rest == "?") {
            replies_.push_back(Reply{end_offset, std::string(kProgramStatusAnswer)});
        } else {
            status_.apply(rest);
        }
    } else if (v.starts_with("52;")) {
        const std::string_view rest = v.substr(3);
        const std::size_t semi = rest.find(';');
        if (semi == std::string_view::npos) return;
        const std::string_view data = rest.substr(semi + 1);
        // A "?" asks to read the clipboard; it is neither stored nor answered here.
        if (data.empty() || data == "?") return;
        // Still in its transmitted encoding, without the selection part. A newer one replaces one
        // that was not taken.
        clipboard_ = std::string(data);
    } else if (v.starts_with("9;")) {
        const std::string_view rest = v.substr(2);
        // This form of OSC 9 reports progress and has no text to show.
        if (rest.starts_with("4;")) return;
        queue(TerminalNotification{"", clean(rest, 1000)});
    } else if (v.starts_with("777;notify;")) {
        const std::string_view rest = v.substr(11);
        const std::size_t semi = rest.find(';');
        if (semi == std::string_view::npos) {
            queue(TerminalNotification{clean(rest, 160), ""});
        } else {
            // Only the first semicolon splits, so the body may contain more of them.
            queue(TerminalNotification{clean(rest.substr(0, semi), 160),
                                       clean(rest.substr(semi + 1), 1000)});
        }
    } else if (v.starts_with("99;")) {
        osc99(v.substr(3));
    }
}

// Handles OSC 99, where one notification can arrive in parts. "i=1:d=0;Build" is held back as a
// title, and "i=1:p=body;Done" then completes it with a body and queues both together.
void NotificationParser::osc99(std::string_view rest) {
    const std::size_t semi = rest.find(';');
    if (semi == std::string_view::npos) return;
    const std::string_view meta = rest.substr(0, semi);
    const std::string_view text = rest.substr(semi + 1);
    // Any value of e but "0" marks text in an encoding that is not decoded here, so that part is
    // dropped.
    if (auto e = meta_value(meta, 'e'); e && *e != "0") return;
    bool body = false;
    if (auto p = meta_value(meta, 'p')) {
        if (*p == "body") {
            body = true;
        } else if (*p != "title") {
            return;
        }
    }
    const auto i = meta_value(meta, 'i');
    // Parts without an id all share the empty id and so continue the same pending entry.
    const std::string id = i ? clean(*i, 128) : std::string{};
    const auto d = meta_value(meta, 'd');
    const bool more = d && *d == "0";

    TerminalNotification n;
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const auto& entry) { return entry.first == id; });
    if (it != pending_.end()) {
        n = std::move(it->second);
        // Taken out even if more parts follow; it is then added again at the back, which keeps the
        // least recently touched entry at the front.
        pending_.erase(it);
    }
    if (body) {
        n.body = clean(text, 1000);
    } else {
        n.title = clean(text, 160);
    }
    if (more) {
        // With too many unfinished notifications the front one is discarded and never shown.
        if (pending_.size() >= kPendingNotificationLimit) pending_.pop_front();
        pending_.emplace_back(id, std::move(n));
    } else {
        queue(std::move(n));
    }
}

// Forgets a half-read sequence and unfinished OSC 99 parts. Shell phase, status records and
// everything already queued are kept.
void NotificationParser::reset_sequence() {
    state_ = 0;
    payload_.clear();
    skipped_ = 0;
    pending_.clear();
}

std::vector<TerminalNotification> NotificationParser::take_notifications() {
    std::vector<TerminalNotification> out(std::make_move_iterator(notifications_.begin()),
                                          std::make_move_iterator(notifications_.end()));
    notifications_.clear();
    return out;
}

std::vector<NotificationParser::Reply> NotificationParser::take_replies() {
    std::vector<Reply> out = std::move(replies_);
    replies_.clear();
    return out;
}

std::optional<std::string> NotificationParser::take_clipboard() {
    std::optional<std::string> out = std::move(clipboard_);
    // A moved-from optional still holds a value, so without the reset the next call would report a
    // clipboard text again.
    clipboard_.reset();
    return out;
}

std::optional<std::uint8_t> NotificationParser::take_agent_exit() {
    std::optional<std::uint8_t> out = agent_exit_;
    agent_exit_.reset();
    return out;
}

}  // namespace pemu::term
