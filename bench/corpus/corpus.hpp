#pragma once
// Deterministic terminal-output corpora for the emulator benchmarks, built in
// memory at start-up (nothing large is kept in the tree). Each generator
// returns at least `bytes` bytes of output of one kind, ending on a line or
// frame boundary.

#include <cstdint>
#include <random>
#include <string>

#include <pemu/platform/utf8.hpp>

namespace pemu::bench {

// A log as a service writes it: about 60 printable ASCII characters a line,
// timestamps that move forward (a few lines a second) and request ids that
// grow, with the level, component, message and duration varying from line to
// line.
struct LogClock {
  std::uint64_t millis = 0;
  std::uint64_t id = 52000;
};

inline std::string log_line(std::mt19937& rng, LogClock& clock) {
  static const char* const kLevels[] = {"INFO ", "WARN ", "DEBUG", "ERROR"};
  static const char* const kParts[] = {"http", "db", "cache", "worker", "sched", "auth"};
  static const char* const kWords[] = {"request served", "query done", "entry evicted",
                                       "job finished", "retrying", "token refreshed"};
  clock.millis += rng() % 400;
  clock.id += 1 + rng() % 3;
  const std::uint64_t t = clock.millis / 1000;
  std::string s = "2026-12-16T";
  auto two = [&](std::uint64_t v) {
    s += static_cast<char>('0' + v / 10);
    s += static_cast<char>('0' + v % 10);
  };
  two(t / 3600 % 24);
  s += ':';
  two(t / 60 % 60);
  s += ':';
  two(t % 60);
  s += ' ';
  s += kLevels[rng() % 4];
  s += ' ';
  s += kParts[rng() % 6];
  s += ": ";
  s += kWords[rng() % 6];
  s += " id=" + std::to_string(clock.id) + " in " + std::to_string(rng() % 900) + "ms";
  return s;
}

// Plain ASCII log lines.
inline std::string ascii_log(std::size_t bytes, std::uint32_t seed = 1) {
  std::mt19937 rng(seed);
  LogClock clock;
  std::string out;
  out.reserve(bytes + 128);
  while (out.size() < bytes) {
    out += log_line(rng, clock);
    out += "\r\n";
  }
  return out;
}

// Compiler-style output heavy with SGR: bold, named, 256-colour and
// true-colour foregrounds and backgrounds, underline styles.
inline std::string sgr_heavy(std::size_t bytes, std::uint32_t seed = 2) {
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(bytes + 512);
  while (out.size() < bytes) {
    out += "\x1b[1msrc/module_" + std::to_string(rng() % 40) + ".cpp:" +
           std::to_string(1 + rng() % 900) + ":" + std::to_string(1 + rng() % 80) + ":\x1b[0m ";
    out += rng() % 3 ? "\x1b[1;31merror:\x1b[0m " : "\x1b[1;35mwarning:\x1b[0m ";
    out += "no matching function for call to '\x1b[38;5;" + std::to_string(rng() % 256) + "m";
    out += "frobnicate\x1b[39m'\r\n";
    out += "  \x1b[38;2;" + std::to_string(rng() % 256) + ";" + std::to_string(rng() % 256) + ";" +
           std::to_string(rng() % 256) + "m" + std::to_string(rng() % 900) + "\x1b[0m | ";
    out += "\x1b[48;5;" + std::to_string(rng() % 256) + "m  auto x = frobnicate(a, b);\x1b[49m";
    out += " \x1b[4:3;58;2;255;0;0mhere\x1b[0m\r\n";
  }
  return out;
}

// CJK, kana, Hangul, emoji (with modifiers and joiners) and combining marks.
inline std::string cjk_emoji(std::size_t bytes, std::uint32_t seed = 3) {
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(bytes + 256);
  while (out.size() < bytes) {
    for (int k = 0; k < 24; ++k) {
      switch (rng() % 8) {
        case 0:
        case 1:
        case 2:
          platform::utf8::append(out, static_cast<char32_t>(0x4E00 + rng() % 0x5200));
          break;
        case 3:
          platform::utf8::append(out, static_cast<char32_t>(0x3041 + rng() % 0x55));
          break;
        case 4:
          platform::utf8::append(out, static_cast<char32_t>(0xAC00 + rng() % 0x2BA4));
          break;
        case 5:
          platform::utf8::append(out, static_cast<char32_t>(0x1F600 + rng() % 0x40));
          if (rng() % 4 == 0) platform::utf8::append(out, static_cast<char32_t>(0x1F3FB + rng() % 5));
          break;
        case 6:  // a joined family and a flag
          platform::utf8::append(out, 0x1F468);
          platform::utf8::append(out, 0x200D);
          platform::utf8::append(out, 0x1F469);
          platform::utf8::append(out, 0x1F1EF);
          platform::utf8::append(out, 0x1F1F5);
          break;
        default:
          out += 'e';
          platform::utf8::append(out, 0x301);
          out += ' ';
      }
    }
    out += "\r\n";
  }
  return out;
}

// Full-screen redraws of a cols x rows screen with cursor addressing: every
// frame repaints each row, then updates scattered cells.
inline std::string redraw(std::size_t bytes, std::size_t cols = 200, std::size_t rows = 50,
                          std::uint32_t seed = 4, bool synchronized = false) {
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(bytes + cols * rows * 2);
  while (out.size() < bytes) {
    if (synchronized) out += "\x1b[?2026h";
    out += "\x1b[H";
    for (std::size_t r = 1; r <= rows; ++r) {
      out += "\x1b[" + std::to_string(r) + ";1H";
      out += "\x1b[38;5;" + std::to_string(rng() % 256) + "m";
      const std::size_t len = cols / 2 + rng() % (cols / 2);
      for (std::size_t c = 0; c < len; ++c) out += static_cast<char>('!' + rng() % 94);
      out += "\x1b[0m\x1b[K";
    }
    for (int k = 0; k < 40; ++k) {
      out += "\x1b[" + std::to_string(1 + rng() % rows) + ";" + std::to_string(1 + rng() % cols) +
             "H\x1b[7m" + static_cast<char>('A' + rng() % 26) + "\x1b[27m";
    }
    if (synchronized) out += "\x1b[?2026l";
  }
  return out;
}

// Frames of a full-screen program inside synchronized updates.
inline std::string sync_frames(std::size_t bytes, std::size_t cols = 200, std::size_t rows = 50) {
  return redraw(bytes, cols, rows, 5, true);
}

// The corpora the emulator benchmarks share, by index, and their names.
inline constexpr const char* kCorpusNames[] = {"ascii_log", "sgr_heavy", "cjk_emoji", "redraw",
                                               "sync_frames"};
inline std::string corpus_by_index(int which, std::size_t bytes) {
  switch (which) {
    case 0:
      return ascii_log(bytes);
    case 1:
      return sgr_heavy(bytes);
    case 2:
      return cjk_emoji(bytes);
    case 3:
      return redraw(bytes);
    default:
      return sync_frames(bytes);
  }
}

// The five corpora of `Bytes` bytes, made once.
template <std::size_t Bytes>
const std::string& cached_corpus(int which) {
  static const std::string corpora[] = {corpus_by_index(0, Bytes), corpus_by_index(1, Bytes),
                                        corpus_by_index(2, Bytes), corpus_by_index(3, Bytes),
                                        corpus_by_index(4, Bytes)};
  return corpora[which];
}

}  // namespace pemu::bench
