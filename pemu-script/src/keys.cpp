// The chord check only warns: a binding whose chord it refuses is still
// registered, so a host that knows more keys can still use it.
#include "pemu/script/keys.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "pemu/platform/utf8.hpp"

namespace pemu::script::keys {

namespace {

// Judges whether a key chord can be read and words the complaint when it can't. check cuts the
// text into strokes at white space and hands them in order to check_stroke, which splits at
// hyphens, tests the leading pieces with modifier and the last one with known_key. The first
// stroke that fails decides the reason, and later strokes are not looked at. Nothing is stored,
// and the pieces are views into the caller's text.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Empty pieces are kept, so a trailing separator stays visible: "cmd-" gives "cmd" and "". Even an
// empty string gives one piece, which is why check_stroke may call back() without a test.
std::vector<std::string_view> split(std::string_view s, char at) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto i = s.find(at);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// Strokes are separated by runs of Unicode white space.
std::vector<std::string_view> strokes(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in = false;
  while (i < text.size()) {
    const auto d = platform::utf8::decode(text, i);
    const bool space = d.kind == platform::utf8::Decoded::Valid && platform::utf8::is_white_space(d.scalar);
    if (space) {
      if (in) out.push_back(text.substr(start, i - start));
      in = false;
    } else if (!in) {
      in = true;
      start = i;
    }
    // A byte that does not decode counts as part of a stroke; the step of at least one keeps the
    // loop moving past it.
    i += d.length ? d.length : 1;
  }
  if (in) out.push_back(text.substr(start));
  return out;
}

std::optional<std::string> check_stroke(std::string_view stroke) {
  // A trailing "--" is a separator followed by the minus key: "cmd--" leaves "cmd" to be tested as
  // a modifier, and a bare "--" leaves nothing to test and passes.
  if (stroke.size() >= 2 && stroke.ends_with("--")) {
    for (auto piece : split(stroke.substr(0, stroke.size() - 2), '-')) {
      if (piece.empty()) continue;
      if (!modifier(piece)) return "unknown modifier \"" + std::string(piece) + "\"";
    }
    return std::nullopt;
  }
  if (stroke == "-") return std::nullopt;
  auto pieces = split(stroke, '-');
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i)
    if (!modifier(pieces[i])) return "unknown modifier \"" + std::string(pieces[i]) + "\"";
  if (pieces.back().empty()) return std::string("no key after the modifiers");
  const std::string key = lower(pieces.back());
  if (!known_key(key)) return "unknown key name \"" + key + "\"";
  return std::nullopt;
}

}  // namespace

bool modifier(std::string_view piece) {
  static constexpr std::array<std::string_view, 8> names = {"cmd", "ctrl", "alt", "shift",
                                                            "fn",  "super", "win", "secondary"};
  const std::string l = lower(piece);
  for (auto n : names)
    if (l == n) return true;
  return false;
}

bool known_key(std::string_view key) {
  if (!key.empty() && platform::utf8::valid(key)) {
    const auto d = platform::utf8::decode(key);
    // One scalar that fills the whole string is a key, so "d" passes here while "up" goes on to
    // the names.
    if (d.length == key.size()) return true;
  }
  static constexpr std::array<std::string_view, 15> named = {"up",     "down",   "left",     "right",   "home",
                                                             "end",    "pageup", "pagedown", "tab",     "space",
                                                             "enter",  "escape", "delete",   "insert",  "backspace"};
  for (auto n : named)
    if (key == n) return true;
  if (key.size() < 2 || key.front() != 'f') return false;
  int n = 0;
  for (char c : key.substr(1)) {
    if (c < '0' || c > '9') return false;
    // The cap keeps a long run of digits from overflowing int, and 1000 is still far above 24, so
    // such a name is refused.
    n = std::min(n * 10 + (c - '0'), 1000);
  }
  return n >= 1 && n <= 24;
}

std::optional<std::string> check(std::string_view text) {
  auto all = strokes(text);
  std::optional<std::string> reason;
  if (all.empty()) reason = "keys are empty";
  for (auto s : all) {
    if (reason) break;
    reason = check_stroke(s);
  }
  if (!reason) return std::nullopt;
  std::string message = "\"";
  message.append(text);
  message.append("\" is not a key (");
  message.append(*reason);
  message.append("); write it like cmd-shift-d or \"ctrl-a c\"");
  return message;
}

}  // namespace pemu::script::keys
