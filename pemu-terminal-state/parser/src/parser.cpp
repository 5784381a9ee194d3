#include <algorithm>
#include <cstring>
#include <pemu/platform/utf8.hpp>
#include <pemu/term/parser/parser.hpp>

namespace pemu::term {
namespace {

constexpr std::uint8_t kBel = 0x07;
constexpr std::uint8_t kCan = 0x18;
constexpr std::uint8_t kSub = 0x1A;
constexpr std::uint8_t kEsc = 0x1B;
constexpr char32_t kReplacement = platform::utf8::kReplacement;

// An invalid sequence decodes as its maximal ill-formed subpart, for which
// the parser prints one U+FFFD.
using platform::utf8::Decoded;

bool is_c1(char32_t cp) { return cp >= 0x80 && cp <= 0x9F; }

std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// End of the run of printable ASCII (0x20..0x7E) starting at i, eight bytes at
// a time: a byte is outside the range when the high bit is set in
// (w - 0x20..) | (w + 0x01..) | w.
std::size_t printable_end(const std::uint8_t* s, std::size_t i, std::size_t end) {
    constexpr std::uint64_t kLow = 0x2020202020202020ull;
    constexpr std::uint64_t kOne = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    while (i + 8 <= end) {
        std::uint64_t w = load64(s + i);
        if (((w - kLow) | (w + kOne) | w) & kHigh) break;
        i += 8;
    }
    while (i < end && s[i] >= 0x20 && s[i] < 0x7F) ++i;
    return i;
}

// First byte below 0x20 at or after i, or end.
std::size_t find_c0(const std::uint8_t* s, std::size_t i, std::size_t end) {
    constexpr std::uint64_t kLow = 0x2020202020202020ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    while (i + 8 <= end) {
        std::uint64_t w = load64(s + i);
        // Some byte is below 0x20 exactly when (w - 0x20..) & ~w has a high bit.
        if ((w - kLow) & ~w & kHigh) break;
        i += 8;
    }
    while (i < end && s[i] >= 0x20) ++i;
    return i;
}

bool is_string_end(std::uint8_t b) { return b == kCan || b == kSub || b == kEsc; }

// The value of the first `count` (1..7) bytes of x, each a digit 0..9 (the
// ASCII digits with 0x30 taken off), capped at 0xFFFF like the byte-wise
// parse. The digits are moved to the top bytes, zeros before them, and
// combined pairwise, most significant first in memory order: no branch on
// the count, which varies from one parameter to the next and defeats
// prediction; only one on numbers of more than four digits, which are rare.
[[gnu::always_inline]] inline std::uint32_t digits_value(std::uint64_t x, unsigned count) {
    if (count <= 4) [[likely]] {
        const auto v0 = static_cast<std::uint32_t>(x << (32 - 8 * count));
        const std::uint32_t v = v0 * 10 + (v0 >> 8);
        return (v & 0xFF) * 100 + ((v >> 16) & 0xFF);
    }
    std::uint64_t v = x << (64 - 8 * count);
    v = (v * 10) + (v >> 8);
    v = (((v & 0x000000FF000000FFull) * 0x000F424000000064ull) +
         (((v >> 16) & 0x000000FF000000FFull) * 0x0000271000000001ull)) >>
        32;
    return std::min<std::uint32_t>(static_cast<std::uint32_t>(v), 0xFFFF);
}

// The number of leading decimal digits in the eight bytes of w (8 when all
// are digits), and their value when there are fewer than eight.
struct LeadingDigits {
    unsigned count;
    std::uint32_t value;
};
[[gnu::always_inline]] inline LeadingDigits leading_digits(std::uint64_t w) {
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    // Digits become 0..9; every other byte becomes 10 or more.
    const std::uint64_t x = w ^ 0x3030303030303030ull;
    const std::uint64_t non_digit =
        (((x & 0x7F7F7F7F7F7F7F7Full) + 0x7676767676767676ull) | x) & kHigh;
    if (non_digit == 0) return {8, 0};
    const unsigned count = static_cast<unsigned>(__builtin_ctzll(non_digit)) >> 3;
    if (count == 0) return {0, 0};
    return {count, digits_value(x, count)};
}

}  // namespace

std::size_t Parser::advance_until_terminated(Perform& perform, std::string_view bytes,
                                             const C0Index* index) {
    return run<true>(perform, bytes, index);
}

void Parser::advance(Perform& perform, std::string_view bytes) {
    run<false>(perform, bytes, nullptr);
}

template <bool kStopCheck>
std::size_t Parser::run(Perform& perform, std::string_view bytes, const C0Index* index) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    if (partial_len_ != 0 && n != 0) i += advance_partial_utf8(perform, s, n);
    while (i < n) {
        if constexpr (kStopCheck) {
            if (perform.terminated()) break;
        }
        switch (state_) {
            case State::Ground:
                i += advance_ground<kStopCheck>(perform, s + i, n - i);
                break;
            case State::CsiEntry:
            case State::CsiParam:
                i += advance_csi(perform, s + i, n - i);
                break;
            case State::OscString:
            case State::DcsPassthrough:
            case State::DcsIgnore:
            case State::SosPmApcString:
                i += advance_string(perform, s + i, n - i, index, i);
                break;
            default:
                step(perform, s[i]);
                ++i;
                break;
        }
    }
    return i;
}

std::size_t Parser::advance_partial_utf8(Perform& perform, const std::uint8_t* s, std::size_t n) {
    const std::size_t held = partial_len_;
    const std::size_t take = std::min<std::size_t>(4 - held, n);
    std::memcpy(partial_.data() + held, s, take);
    const std::size_t total = held + take;
    Decoded st = platform::utf8::decode(partial_.data(), total);
    switch (st.kind) {
        case Decoded::Valid:
            partial_len_ = 0;
            if (is_c1(st.scalar)) {
                perform.execute(static_cast<std::uint8_t>(st.scalar));
            } else {
                perform.print(st.scalar);
            }
            return st.length - held;
        case Decoded::Invalid:
            partial_len_ = 0;
            perform.print(kReplacement);
            return st.length > held ? st.length - held : 0;
        case Decoded::Incomplete:
            partial_len_ = static_cast<std::uint8_t>(total);
            return take;
    }
    return take;
}

// Output alternates text and whole CSI sequences; both are taken here in one
// loop, so a sequence costs no trip through the state switch and no call of
// its own. Each pass does what one step of the run loop would do, the check
// for a performer that asked to stop included.
template <bool kStopCheck>
std::size_t Parser::advance_ground(Perform& perform, const std::uint8_t* s, std::size_t n) {
    std::size_t i = 0;
    while (true) {
        if (s[i] == kEsc) {
            // Escapes are the parser's own: the bulk path would take nothing.
            const std::size_t used =
                n - i >= 3 && s[i + 1] == '[' ? csi_whole(perform, s + i, n - i) : 0;
            if (used == 0) {
                enter_escape();
                return i + 1;
            }
            i += used;
        } else {
            const auto bulk =
                perform.print_bulk(std::string_view(reinterpret_cast<const char*>(s) + i, n - i));
            if (bulk.consumed == 0) return i + ground_text(perform, s + i, n - i);
            i += std::min(bulk.consumed, n - i);
        }
        if (i >= n) return i;
        if constexpr (kStopCheck) {
            if (perform.terminated()) return i;
        }
    }
}

// Ground bytes the performer's bulk path left: text up to the next ESC, which
// is taken too.
std::size_t Parser::ground_text(Perform& perform, const std::uint8_t* s, std::size_t n) {
    const void* esc = std::memchr(s, kEsc, n);
    const std::size_t run_len =
        esc ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(esc) - s) : n;
    if (run_len == 0) {
        enter_escape();
        return 1;
    }
    auto view = [s](std::size_t from, std::size_t to) {
        return std::string_view(reinterpret_cast<const char*>(s) + from, to - from);
    };
    std::size_t i = 0;
    while (i < run_len) {
        const std::uint8_t b = s[i];
        if (b >= 0x20 && b < 0x7F) {
            std::size_t j = printable_end(s, i, run_len);
            perform.print_ascii(view(i, j));
            i = j;
            continue;
        }
        if (b < 0x20) {
            perform.execute(b);
            ++i;
            continue;
        }
        if (b == 0x7F) {
            perform.print(0x7F);
            ++i;
            continue;
        }
        // A run of well-formed non-ASCII characters, stopping before C1.
        std::size_t j = i;
        while (j < run_len && s[j] >= 0x80) {
            Decoded st = platform::utf8::decode(s + j, run_len - j);
            if (st.kind != Decoded::Valid || is_c1(st.scalar)) break;
            j += st.length;
        }
        if (j > i) {
            perform.print_text(view(i, j));
            i = j;
            continue;
        }
        Decoded st = platform::utf8::decode(s + i, run_len - i);
        switch (st.kind) {
            case Decoded::Valid:  // a C1 control sent as UTF-8
                perform.execute(static_cast<std::uint8_t>(st.scalar));
                i += st.length;
                break;
            case Decoded::Invalid:
                if (st.length == 1 && b <= 0x9F) {
                    perform.execute(b);  // a raw C1 byte
                } else {
                    perform.print(kReplacement);
                }
                i += st.length;
                break;
            case Decoded::Incomplete:
                if (esc) {
                    perform.print(kReplacement);
                    enter_escape();
                    return run_len + 1;
                }
                std::memcpy(partial_.data(), s + i, st.length);
                partial_len_ = st.length;
                return n;
        }
    }
    if (esc) {
        enter_escape();
        return run_len + 1;
    }
    return run_len;
}

std::size_t Parser::advance_csi(Perform& perform, const std::uint8_t* s, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = s[i];
        if (b >= '0' && b <= '9') {
            param_digit(b);
        } else if (b == ':' || b == ';') {
            param_separator(b);
        } else {
            step(perform, b);
            return i + 1;
        }
        state_ = State::CsiParam;
        ++i;
    }
    return i;
}

// Most program output's sequences are CSIs of parameters and a final byte
// (SGR above all) lying whole in one buffer: such a sequence is parsed and
// dispatched in one pass, with exactly the state machine's effect. Anything
// else (intermediates, a control or an ignored byte inside, the end of the
// buffer before the final byte) returns 0, and the state machine parses the
// sequence from its ESC instead.
// Inlined into the ground loop: the loop's own registers carry over from one
// sequence to the next instead of being saved and restored around each.
[[gnu::always_inline]] inline std::size_t Parser::csi_whole(Perform& perform,
                                                            const std::uint8_t* s,
                                                            std::size_t n) {
    std::size_t i = 2;
    std::uint8_t marker_count = 0;
    if (s[i] >= 0x3C && s[i] <= 0x3F) {
        intermediates_[0] = static_cast<char>(s[i]);  // private marker
        marker_count = 1;
        ++i;
    }
    // The parameters as Params::push/extend would store them, with the
    // counters held locally. Digits once the parameters are full change
    // nothing: the sequence is marked ignored then anyway.
    std::uint16_t* values = params_.values_.data();
    std::uint8_t* sizes = params_.group_sizes_.data();
    std::size_t count = 0;
    std::size_t group_len = 0;  // values before the current one in its group
    bool ignoring = false;
    while (i < n) {
        // The parameter's digits: eight bytes at a time where the buffer
        // allows and the number is shorter than that, else byte by byte.
        std::uint32_t value = 0;
        LeadingDigits digits{8, 0};
        if (i + 8 <= n) digits = leading_digits(load64(s + i));
        if (digits.count < 8) {
            value = digits.value;
            i += digits.count;
        } else {
            for (; i < n; ++i) {
                const unsigned digit = static_cast<unsigned>(s[i]) - '0';
                if (digit > 9) break;
                value = std::min<std::uint32_t>(value * 10 + digit, 0xFFFF);
            }
            if (i == n) break;
        }
        const std::uint8_t b = s[i];
        ++i;
        const bool final_byte = b >= 0x40 && b <= 0x7E;
        if (!final_byte && b != ';' && b != ':') return 0;
        if (count == kMaxParams) {
            ignoring = true;
        } else {
            values[count] = static_cast<std::uint16_t>(value);
            ++count;
            sizes[count - 1 - group_len] = static_cast<std::uint8_t>(group_len + 1);
            group_len = b == ':' ? group_len + 1 : 0;
        }
        if (final_byte) {
            params_.count_ = static_cast<std::uint8_t>(count);
            params_.current_group_len_ = static_cast<std::uint8_t>(group_len);
            intermediate_count_ = marker_count;
            param_ = 0;
            ignoring_ = ignoring;
            perform.csi_dispatch(params_,
                                 std::string_view(intermediates_.data(), intermediate_count_),
                                 ignoring_, b);
            state_ = State::Ground;
            return i;
        }
    }
    return 0;
}

std::size_t Parser::advance_string(Perform& perform, const std::uint8_t* s, std::size_t n,
                                   const C0Index* index, std::size_t consumed_before) {
    const std::size_t abs_start = index ? index->base + consumed_before : 0;
    // First indexed position at or after the slice start (only with an index).
    auto first_indexed = [&]() {
        return std::lower_bound(index->positions.begin(), index->positions.end(), abs_start);
    };

    if (state_ == State::OscString) {
        std::size_t pos;
        if (index) {
            auto it = first_indexed();
            pos = (it != index->positions.end() && *it < abs_start + n) ? *it - abs_start : n;
        } else {
            pos = find_c0(s, 0, n);
        }
        if (pos < n) {
            const std::uint8_t t = s[pos];
            if ((t == kBel || is_string_end(t)) && pos <= kOscPayloadLimit && osc_buffer_.empty() &&
                !osc_overflow_ && !osc_counting_) {
                osc_dispatch_payload(
                    perform, std::string_view(reinterpret_cast<const char*>(s), pos), t == kBel);
                osc_terminator_transition(perform, t);
                return pos + 1;
            }
        }
        if (pos > 0) {
            osc_put_slice(s, pos);
            return pos;
        }
        step(perform, s[0]);
        return 1;
    }

    if (state_ == State::DcsPassthrough) {
        std::size_t pos = 0;
        while (pos < n) {
            const std::uint8_t b = s[pos];
            if (b >= 0x7F || is_string_end(b)) break;
            ++pos;
        }
        if (pos > 0) {
            perform.put(std::string_view(reinterpret_cast<const char*>(s), pos));
            return pos;
        }
        step(perform, s[0]);
        return 1;
    }

    // DCS ignore and SOS/PM/APC: only CAN, SUB and ESC end them.
    std::size_t pos = n;
    if (index) {
        for (auto it = first_indexed(); it != index->positions.end() && *it < abs_start + n; ++it) {
            if (is_string_end(s[*it - abs_start])) {
                pos = *it - abs_start;
                break;
            }
        }
    } else {
        for (std::size_t k = 0; k < n; ++k) {
            if (is_string_end(s[k])) {
                pos = k;
                break;
            }
        }
    }
    if (pos > 0) return pos;
    step(perform, s[0]);
    return 1;
}

void Parser::step(Perform& perform, std::uint8_t b) {
    switch (state_) {
        case State::OscString:
            if (b == kBel) {
                osc_end(perform, b);
                state_ = State::Ground;
            } else if (b == kCan || b == kSub) {
                osc_end(perform, b);
                perform.execute(b);
                state_ = State::Ground;
            } else if (b == kEsc) {
                osc_end(perform, b);
                enter_escape();
            } else if (b >= 0x20) {
                osc_put_slice(&b, 1);
            }
            return;
        case State::DcsPassthrough:
            if (b == kCan || b == kSub) {
                perform.unhook();
                perform.execute(b);
                state_ = State::Ground;
            } else if (b == kEsc) {
                perform.unhook();
                enter_escape();
            } else if (b == 0x9C) {
                perform.unhook();
                state_ = State::Ground;
            } else if (b < 0x7F) {
                perform.put(std::string_view(reinterpret_cast<const char*>(&b), 1));
            }
            return;
        case State::Ground:
            // Ground bytes go through advance_ground; nothing reaches here.
            return;
        default:
            break;
    }

    if (b == kCan || b == kSub) {
        perform.execute(b);
        state_ = State::Ground;
        return;
    }
    if (b == kEsc) {
        if (state_ != State::Escape) enter_escape();
        return;
    }
    const bool c0 = b < 0x20;
    const bool high = b >= 0x7F;
    switch (state_) {
        case State::Escape:
            if (c0) {
                perform.execute(b);
            } else if (b <= 0x2F) {
                collect(b);
                state_ = State::EscapeIntermediate;
            } else if (!high) {
                switch (b) {
                    case 'P':
                        clear_sequence();
                        state_ = State::DcsEntry;
                        break;
                    case '[':
                        clear_sequence();
                        state_ = State::CsiEntry;
                        break;
                    case ']':
                        osc_start();
                        state_ = State::OscString;
                        break;
                    case 'X':
                    case '^':
                    case '_':
                        state_ = State::SosPmApcString;
                        break;
                    default:
                        perform.esc_dispatch(
                            std::string_view(intermediates_.data(), intermediate_count_), b);
                        state_ = State::Ground;
                        break;
                }
            }
            return;
        case State::EscapeIntermediate:
            if (c0) {
                perform.execute(b);
            } else if (b <= 0x2F) {
                collect(b);
            } else if (!high) {
                perform.esc_dispatch(std::string_view(intermediates_.data(), intermediate_count_),
                                     b);
                state_ = State::Ground;
            }
            return;
        case State::CsiEntry:
        case State::CsiParam:
        case State::CsiIntermediate:
        case State::CsiIgnore: {
            if (c0) {
                perform.execute(b);
                return;
            }
            if (high) return;
            if (b >= 0x40) {
                if (state_ == State::CsiIgnore) {
                    state_ = State::Ground;
                } else {
                    csi_dispatch(perform, b);
                }
                return;
            }
            if (state_ == State::CsiIgnore) return;
            if (b <= 0x2F) {
                collect(b);
                state_ = State::CsiIntermediate;
            } else if (state_ == State::CsiIntermediate) {
                state_ = State::CsiIgnore;
            } else if (b <= 0x3B) {
                if (b <= '9') {
                    param_digit(b);
                } else {
                    param_separator(b);
                }
                state_ = State::CsiParam;
            } else if (state_ == State::CsiEntry) {
                collect(b);  // private marker
                state_ = State::CsiParam;
            } else {
                state_ = State::CsiIgnore;
            }
            return;
        }
        case State::DcsEntry:
        case State::DcsParam:
        case State::DcsIntermediate: {
            if (c0 || high) return;
            if (b >= 0x40) {
                hook(perform, b);
                return;
            }
            if (b <= 0x2F) {
                collect(b);
                state_ = State::DcsIntermediate;
            } else if (state_ == State::DcsIntermediate) {
                state_ = State::DcsIgnore;
            } else if (b <= 0x3B) {
                if (b <= '9') {
                    param_digit(b);
                } else {
                    param_separator(b);
                }
                state_ = State::DcsParam;
            } else if (state_ == State::DcsEntry) {
                collect(b);
                state_ = State::DcsParam;
            } else {
                state_ = State::DcsIgnore;
            }
            return;
        }
        case State::DcsIgnore:
        case State::SosPmApcString:
        default:
            return;
    }
}

void Parser::clear_sequence() {
    intermediate_count_ = 0;
    params_.clear();
    param_ = 0;
    ignoring_ = false;
}

void Parser::enter_escape() {
    clear_sequence();
    state_ = State::Escape;
}

void Parser::collect(std::uint8_t byte) {
    if (intermediate_count_ == kMaxIntermediates) {
        ignoring_ = true;
        return;
    }
    intermediates_[intermediate_count_++] = static_cast<char>(byte);
}

void Parser::param_digit(std::uint8_t byte) {
    if (params_.is_full()) {
        ignoring_ = true;
        return;
    }
    std::uint32_t v = std::uint32_t{param_} * 10 + (byte - '0');
    param_ = static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 0xFFFF));
}

void Parser::param_separator(std::uint8_t byte) {
    if (params_.is_full()) {
        ignoring_ = true;
        return;
    }
    if (byte == ';') {
        params_.push(param_);
    } else {
        params_.extend(param_);
    }
    param_ = 0;
}

void Parser::finish_params() {
    if (params_.is_full()) {
        ignoring_ = true;
    } else {
        params_.push(param_);
    }
}

void Parser::csi_dispatch(Perform& perform, std::uint8_t final_byte) {
    finish_params();
    perform.csi_dispatch(params_, std::string_view(intermediates_.data(), intermediate_count_),
                         ignoring_, final_byte);
    state_ = State::Ground;
}

void Parser::hook(Perform& perform, std::uint8_t final_byte) {
    finish_params();
    perform.hook(params_, std::string_view(intermediates_.data(), intermediate_count_), ignoring_,
                 final_byte);
    state_ = State::DcsPassthrough;
}

void Parser::osc_start() {
    osc_buffer_.clear();
    osc_overflow_ = false;
    osc_counting_ = false;
    osc_counted_bytes_ = 0;
    osc_counted_separators_ = 0;
}

void Parser::osc_put_slice(const std::uint8_t* s, std::size_t n) {
    if (osc_overflow_) return;
    const char* c = reinterpret_cast<const char*>(s);
    if (!osc_counting_ && osc_buffer_.size() + n <= kOscPayloadLimit) {
        osc_buffer_.append(c, n);
        return;
    }
    if (!osc_counting_) {
        osc_counting_ = true;
        osc_counted_separators_ =
            static_cast<std::size_t>(std::count(osc_buffer_.begin(), osc_buffer_.end(), ';'));
        osc_counted_bytes_ = osc_buffer_.size() - osc_counted_separators_;
    }
    for (std::size_t k = 0; k < n; ++k) {
        if (c[k] == ';') {
            // Only the first fields are ever passed on; later separators
            // cannot change what is dispatched.
            if (osc_counted_separators_ < kMaxOscParams) {
                osc_buffer_.push_back(';');
                ++osc_counted_separators_;
            }
        } else if (osc_counted_bytes_ < kOscPayloadLimit) {
            osc_buffer_.push_back(c[k]);
            ++osc_counted_bytes_;
        } else {
            osc_overflow_ = true;
            std::string().swap(osc_buffer_);
            osc_counting_ = false;
            return;
        }
    }
}

void Parser::osc_end(Perform& perform, std::uint8_t terminator) {
    osc_counting_ = false;
    if (osc_overflow_) {
        osc_overflow_ = false;
        osc_buffer_.clear();
        return;
    }
    osc_dispatch_payload(perform, osc_buffer_, terminator == kBel);
    osc_buffer_.clear();
    if (osc_buffer_.capacity() > kOscKeptCapacity) {
        std::string kept;
        kept.reserve(kOscKeptCapacity);
        osc_buffer_.swap(kept);
    }
}

void Parser::osc_dispatch_payload(Perform& perform, std::string_view payload, bool bell) {
    std::array<std::string_view, kMaxOscParams> params;
    std::size_t count = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < payload.size(); ++i) {
        if (payload[i] != ';') continue;
        params[count++] = payload.substr(start, i - start);
        start = i + 1;
        if (count == kMaxOscParams) break;
    }
    if (count < kMaxOscParams) params[count++] = payload.substr(std::min(start, payload.size()));
    perform.osc_dispatch(std::span<const std::string_view>(params.data(), count), bell);
}

void Parser::osc_terminator_transition(Perform& perform, std::uint8_t terminator) {
    if (terminator == kEsc) {
        enter_escape();
    } else {
        if (terminator != kBel) perform.execute(terminator);
        state_ = State::Ground;
    }
}

}  // namespace pemu::term
