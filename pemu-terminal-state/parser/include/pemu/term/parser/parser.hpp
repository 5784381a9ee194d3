#pragma once

// The byte-level escape-sequence parser. It knows nothing about screens: it
// turns program output into calls on a Perform implementation (text runs,
// single controls, ESC/CSI/OSC/DCS sequences) and keeps its state between
// calls, so output may be cut at any byte. Nothing it is fed can make it fail
// or make its memory grow without bound.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pemu::term {

inline constexpr std::size_t kMaxParams = 32;              // values, sub-parameters included
inline constexpr std::size_t kMaxIntermediates = 2;        // private markers included
inline constexpr std::size_t kMaxOscParams = 16;           // fields passed to osc_dispatch
inline constexpr std::size_t kOscPayloadLimit = 0x200000;  // 2 MiB of non-separator bytes
inline constexpr std::size_t kOscKeptCapacity = 65536;     // buffer capacity kept after an OSC

// Numeric parameters of one CSI or DCS sequence, grouped: "38:2:1:2:3;1" is a
// group of five values followed by a group of one.
class Params {
  public:
    // One parameter group: its first value and its colon sub-parameters.
    using Group = std::span<const std::uint16_t>;

    class Iter {
      public:
        explicit Iter(const Params& params) : params_(&params) {}
        // The next group, or nothing after the last one. Inline: the
        // dispatch walks the groups of every sequence.
        std::optional<Group> next() {
            if (index_ >= params_->count_) return std::nullopt;
            std::size_t len = params_->group_sizes_[index_];
            if (len == 0 || index_ + len > params_->count_) len = 1;  // defensive; always set
            Group group(params_->values_.data() + index_, len);
            index_ += len;
            return group;
        }

      private:
        const Params* params_;
        std::size_t index_ = 0;
    };

    std::size_t size() const { return count_; }
    bool is_full() const { return count_ == kMaxParams; }
    std::uint16_t value(std::size_t i) const { return values_[i]; }
    const std::uint16_t& value_ref(std::size_t i) const { return values_[i]; }
    // The first value of the first group, or 0 without parameters.
    std::uint16_t first() const { return count_ != 0 ? values_[0] : 0; }
    Iter iter() const { return Iter(*this); }

    // Number of groups.
    std::size_t group_count() const;

    void clear() {
        count_ = 0;
        current_group_len_ = 0;
    }
    // Closes a parameter with ';' (or at the final byte): the group ends.
    void push(std::uint16_t value) {
        if (is_full()) return;
        store(value);
        current_group_len_ = 0;
    }
    // Closes a sub-parameter with ':': the group stays open.
    void extend(std::uint16_t value) {
        if (is_full()) return;
        store(value);
        ++current_group_len_;
    }

    // "[38:2:0:255:0;1]": groups separated by ';', values by ':'.
    std::string debug_string() const;

    // The length of the group that starts at value `i` (the same rule as
    // Iter::next), for callers that walk the values by index.
    std::size_t group_len(std::size_t i) const {
        std::size_t len = group_sizes_[i];
        if (len == 0 || i + len > count_) len = 1;
        return len;
    }

  private:
    // The whole-sequence fast path fills the values directly, keeping its
    // counters in registers (the group sizes are bytes, and byte stores
    // through members would otherwise force every counter back to memory).
    friend class Parser;

    void store(std::uint16_t value) {
        values_[count_] = value;
        ++count_;
        group_sizes_[static_cast<std::size_t>(count_ - 1 - current_group_len_)] =
            static_cast<std::uint8_t>(current_group_len_ + 1);
    }

    std::array<std::uint16_t, kMaxParams> values_{};
    std::array<std::uint8_t, kMaxParams> group_sizes_{};
    std::uint8_t count_ = 0;
    std::uint8_t current_group_len_ = 0;
};

// Positions of every byte below 0x20 in the buffer a caller is feeding, so
// string bodies can be skipped without rescanning. Optional: without it the
// parser scans, with the same results.
struct C0Index {
    std::span<const std::uint32_t> positions;  // ascending offsets within the whole buffer
    std::size_t base = 0;                      // offset of the slice being parsed
};

// Lists the offset of every byte below 0x20 in `bytes`. Returns true when the
// list is complete; false when more than `max` positions exist (the list then
// holds the first `max`) or the input is too long for 32-bit offsets.
bool c0_positions(std::string_view bytes, std::vector<std::uint32_t>& out, std::size_t max);

// What the parser calls. Text arrives in runs where possible; the handler's
// own bulk path (print_bulk) is offered all plain input first.
class Perform {
  public:
    // Stands for "no character" in BulkResult::last (no code point is this).
    static constexpr char32_t kNoChar = 0xFFFFFFFF;
    struct BulkResult {
        std::size_t consumed = 0;
        // The last character printed, or kNoChar. A plain value: returned
        // through two calls for every run of text, an optional cost a
        // round trip through memory each time.
        char32_t last = kNoChar;
    };

    virtual ~Perform() = default;

    // May take any prefix that it handles itself with exactly the effect the
    // parser's own ground handling would have; taking nothing is always fine.
    virtual BulkResult print_bulk(std::string_view bytes) {
        (void)bytes;
        return {};
    }
    // A run of printable ASCII (0x20..0x7E).
    virtual void print_ascii(std::string_view run) = 0;
    // A run of well-formed non-ASCII UTF-8 with no C1 controls.
    virtual void print_text(std::string_view run) = 0;
    // One character (DEL, U+FFFD for invalid input, a character completed
    // across calls).
    virtual void print(char32_t c) = 0;
    // A C0 control, or a C1 control (0x80..0x9F) however it arrived.
    virtual void execute(std::uint8_t byte) = 0;
    virtual void esc_dispatch(std::string_view intermediates, std::uint8_t final_byte) = 0;
    // `ignoring` is set when parameters or intermediates overflowed; such a
    // sequence must not take effect.
    virtual void csi_dispatch(const Params& params, std::string_view intermediates, bool ignoring,
                              std::uint8_t final_byte) = 0;
    virtual void hook(const Params& params, std::string_view intermediates, bool ignoring,
                      std::uint8_t final_byte) = 0;
    // DCS payload bytes, in runs.
    virtual void put(std::string_view bytes) = 0;
    virtual void unhook() = 0;
    // Up to 16 fields of a finished OSC string.
    virtual void osc_dispatch(std::span<const std::string_view> params, bool bell_terminated) = 0;
    // Asked after every step: when true the parser returns at once. A plain
    // flag, set through request_stop: it is read after every sequence.
    bool terminated() const { return stop_requested_; }

  protected:
    // Makes the parser return right after the call that asks.
    void request_stop() { stop_requested_ = true; }

  private:
    bool stop_requested_ = false;
};

class Parser {
  public:
    enum class State : std::uint8_t {
        Ground,
        Escape,
        EscapeIntermediate,
        CsiEntry,
        CsiParam,
        CsiIntermediate,
        CsiIgnore,
        DcsEntry,
        DcsParam,
        DcsIntermediate,
        DcsPassthrough,
        DcsIgnore,
        OscString,
        SosPmApcString,
    };

    // Parses a prefix of `bytes` and returns how many were consumed: all of
    // them, unless the performer asked to stop after a sequence (then the
    // count ends right after that sequence's last byte).
    std::size_t advance_until_terminated(Perform& perform, std::string_view bytes,
                                         const C0Index* index = nullptr);
    // Parses all of `bytes`, never stopping early.
    void advance(Perform& perform, std::string_view bytes);

    State state() const { return state_; }
    // Bytes of an incomplete UTF-8 character held from the last call.
    std::size_t pending_utf8() const { return partial_len_; }
    std::size_t osc_buffer_capacity() const { return osc_buffer_.capacity(); }

  private:
    template <bool kStopCheck>
    std::size_t run(Perform& perform, std::string_view bytes, const C0Index* index);

    std::size_t advance_partial_utf8(Perform& perform, const std::uint8_t* s, std::size_t n);
    template <bool kStopCheck>
    std::size_t advance_ground(Perform& perform, const std::uint8_t* s, std::size_t n);
    std::size_t ground_text(Perform& perform, const std::uint8_t* s, std::size_t n);
    std::size_t advance_csi(Perform& perform, const std::uint8_t* s, std::size_t n);
    std::size_t csi_whole(Perform& perform, const std::uint8_t* s, std::size_t n);
    std::size_t advance_string(Perform& perform, const std::uint8_t* s, std::size_t n,
                               const C0Index* index, std::size_t consumed_before);
    void step(Perform& perform, std::uint8_t byte);

    void clear_sequence();
    void enter_escape();
    void collect(std::uint8_t byte);
    void param_digit(std::uint8_t byte);
    void param_separator(std::uint8_t byte);
    void finish_params();
    void csi_dispatch(Perform& perform, std::uint8_t final_byte);
    void hook(Perform& perform, std::uint8_t final_byte);

    void osc_start();
    void osc_put_slice(const std::uint8_t* s, std::size_t n);
    void osc_end(Perform& perform, std::uint8_t terminator);
    void osc_dispatch_payload(Perform& perform, std::string_view payload, bool bell);
    void osc_terminator_transition(Perform& perform, std::uint8_t terminator);

    State state_ = State::Ground;
    std::array<char, kMaxIntermediates> intermediates_{};
    std::uint8_t intermediate_count_ = 0;
    Params params_;
    std::uint16_t param_ = 0;
    bool ignoring_ = false;

    std::string osc_buffer_;
    bool osc_overflow_ = false;
    bool osc_counting_ = false;
    std::size_t osc_counted_bytes_ = 0;
    std::size_t osc_counted_separators_ = 0;

    std::array<std::uint8_t, 4> partial_{};
    std::uint8_t partial_len_ = 0;
};

}  // namespace pemu::term
