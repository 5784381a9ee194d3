// The image-aware advance: image sequences (kitty graphics and iTerm2
// inline images) are taken out of the output before the emulator sees it,
// across chunk boundaries, with every payload bounded.

#include <cstring>

#include "pemu/term/headless/headless_screen.hpp"
#include "pemu/term/headless/inline_images.hpp"
#include "screen_emulator.hpp"

namespace pemu::term {

namespace {

// Splits terminal output into plain text, which goes on to the parser, and image sequences, which
// are gathered and dispatched. advance_with_images alternates between two states: with no
// collector open it looks for an introducer, and with one open it feeds bytes to collect until the
// sequence ends. What a chunk leaves unfinished stays in the images_ state: a cut-off introducer
// in carry, an unfinished payload in collector. Text before a sequence is parsed before the
// sequence is dispatched, so pictures and text keep their order.
constexpr char kFeedEsc = 0x1B;
constexpr std::string_view kKittyIntro = "\x1b_G";
constexpr std::string_view kItermIntro = "\x1b]1337;";

struct Sequence {
    enum class Kind : std::uint8_t { none, found, partial };
    Kind kind = Kind::none;
    std::size_t offset = 0;
    ImageCollector::Kind image = ImageCollector::Kind::kitty;
    std::size_t length = 0;  // of the introducer
};

// Returns the leftmost full introducer, or failing that a cut-off one at the very end of the
// bytes. An ESC that starts neither introducer is stepped over by one byte and stays ordinary
// output.
Sequence next_sequence(std::string_view bytes) {
    const char* base = bytes.data();
    std::size_t at = 0;
    while (at < bytes.size()) {
        const void* hit = std::memchr(base + at, kFeedEsc, bytes.size() - at);
        if (!hit) break;
        const auto i = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
        const std::string_view rest = bytes.substr(i);
        if (rest.starts_with(kKittyIntro)) {
            return {Sequence::Kind::found, i, ImageCollector::Kind::kitty, kKittyIntro.size()};
        }
        if (rest.starts_with(kItermIntro)) {
            return {Sequence::Kind::found, i, ImageCollector::Kind::iterm, kItermIntro.size()};
        }
        at = i + 1;
    }
    // The beginning of an introducer at the very end, longest first.
    static constexpr std::string_view kTails[] = {"\x1b]1337", "\x1b]133", "\x1b]13", "\x1b]1",
                                                  "\x1b_",    "\x1b]",    "\x1b"};
    // These tails are the proper prefixes of both introducers. For the six bytes "ab", ESC, "]13"
    // the four-byte tail matches, so the result is partial at offset 2 and only "ab" may be parsed
    // yet.
    for (std::string_view tail : kTails) {
        if (bytes.ends_with(tail)) {
            return {Sequence::Kind::partial, bytes.size() - tail.size(), ImageCollector::Kind::kitty, 0};
        }
    }
    return {};
}

enum class Outcome : std::uint8_t { more, complete, aborted, aborted_at_start };

// Adds bytes to the payload up to a terminator and returns how many were used up. BEL or ESC
// backslash ends a sequence of either kind and is counted in: "abc", ESC, backslash gives complete
// with 5.
std::pair<Outcome, std::size_t> collect(ImageCollector& c, std::string_view bytes) {
    if (c.esc_pending) {
        if (bytes.empty()) return {Outcome::more, 0};
        c.esc_pending = false;
        if (bytes.front() == '\\') return {Outcome::complete, 1};
        // Nothing of this chunk is consumed, and the ESC from the previous chunk is already gone
        // from the input, so the caller has to put it back.
        return {Outcome::aborted_at_start, 0};
    }
    const std::size_t t = bytes.find_first_of(std::string_view("\x07\x18\x1a\x1b", 4));
    const std::size_t n = t == std::string_view::npos ? bytes.size() : t;
    if (!c.discarded) {
        // Past the limit the memory is released at once, but the rest of the sequence is still
        // swallowed up to its terminator so that it doesn't show up as text.
        if (c.payload.size() + n > kImagePayloadLimit) {
            std::string().swap(c.payload);
            c.discarded = true;
        } else {
            c.payload.append(bytes.substr(0, n));
        }
    }
    if (t == std::string_view::npos) return {Outcome::more, bytes.size()};
    switch (bytes[t]) {
        case 0x07:
            return {Outcome::complete, t + 1};
        case 0x18:
        case 0x1a:
            // The count stops before the control byte, so the CAN or SUB itself still reaches the
            // emulator.
            return {c.kind == ImageCollector::Kind::iterm ? Outcome::complete : Outcome::aborted, t};
        default:
            break;
    }
    if (t + 1 == bytes.size()) {
        c.esc_pending = true;
        return {Outcome::more, bytes.size()};
    }
    if (bytes[t + 1] == '\\') return {Outcome::complete, t + 2};
    // The ESC is left unconsumed because it may begin another sequence, even a new image
    // introducer.
    return {Outcome::aborted, t};
}

}  // namespace

void HeadlessScreen::advance_with_images(std::string_view chunk, std::size_t replayed, bool plain,
                                         const C0Index* index) {
    if (!images_) {
        advance_parser(chunk, index);
        return;
    }
    InlineImages& im = *images_;
    std::string joined;
    std::string_view work = chunk;
    if (!im.carry.empty()) {
        joined = std::move(im.carry);
        im.carry.clear();
        // The replayed prefix is counted from the start of work, which now begins with the carried
        // bytes: 10 replayed bytes after a carry of 3 become 13.
        if (replayed != 0) replayed += joined.size();
        joined.append(chunk);
        work = joined;
        // The index was made for chunk alone, and the carried bytes in front shift every position.
        index = nullptr;
    } else if (plain && !im.collector) {
        advance_parser(chunk, index);
        return;
    }
    auto part = [&](std::size_t from, std::size_t to) {
        if (to <= from) return;
        if (index) {
            // The parser gets a substring, so the base moves by the same distance for the shared
            // positions to line up.
            const C0Index sub{index->positions, index->base + from};
            advance_parser(work.substr(from, to - from), &sub);
        } else {
            advance_parser(work.substr(from, to - from), nullptr);
        }
    };

    std::size_t pos = 0;
    while (true) {
        if (!im.collector) {
            const Sequence seq = next_sequence(work.substr(pos));
            if (seq.kind == Sequence::Kind::none) {
                part(pos, work.size());
                return;
            }
            if (seq.kind == Sequence::Kind::partial) {
                part(pos, pos + seq.offset);
                // work may view joined but never im.carry, whose text was moved out above, so
                // assigning here can't overwrite the source.
                im.carry.assign(work.substr(pos + seq.offset));
                return;
            }
            part(pos, pos + seq.offset);
            im.collector.emplace();
            im.collector->kind = seq.image;
            pos += seq.offset + seq.length;
            continue;
        }
        const auto [outcome, consumed] = collect(*im.collector, work.substr(pos));
        switch (outcome) {
            case Outcome::more:
                return;
            case Outcome::complete: {
                ImageCollector done = std::move(*im.collector);
                im.collector.reset();
                pos += consumed;
                // A sequence counts as replayed only if it ends inside the replayed prefix: with
                // 10 replayed bytes, one ending at 10 does and one ending at 11 doesn't.
                dispatch(std::move(done), pos <= replayed);
                continue;
            }
            case Outcome::aborted:
                im.collector.reset();
                pos += consumed;
                continue;
            case Outcome::aborted_at_start: {
                // The ESC that ended the previous chunk was not the start of
                // a terminator: the emulator gets it, followed by this chunk.
                im.collector.reset();
                // With the ESC as carry, the nested call scans it together with this chunk, so an
                // introducer split right after the ESC is still found. The collector is closed by
                // then, so the nested call can't come back to this case.
                im.carry.assign(1, kFeedEsc);
                const std::size_t left = replayed > pos ? replayed - pos : 0;
                if (index) {
                    const C0Index sub{index->positions, index->base + pos};
                    advance_with_images(work.substr(pos), left, false, &sub);
                } else {
                    advance_with_images(work.substr(pos), left, false, nullptr);
                }
                return;
            }
        }
    }
}

void HeadlessScreen::dispatch(ImageCollector sequence, bool replayed) {
    // The picture lands after the output that preceded it.
    if (emu_->processor.sync_deadline()) {
        // An open synchronized update is ended first; otherwise the image could be placed ahead of
        // text that is still held back.
        emu_->screen.refreeze_thawed();
        emu_->processor.stop_sync(emu_->handler);
    }
    if (sequence.kind == ImageCollector::Kind::kitty) {
        kitty_dispatch(sequence.payload, sequence.discarded, replayed);
    } else {
        iterm_dispatch(sequence.payload, sequence.discarded, replayed);
    }
}

}  // namespace pemu::term
