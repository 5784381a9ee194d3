/*
 * Assembles JSON text by plain string concatenation, with values drawn from a seeded random
 * engine, so a repeated run of one build measures the same bytes. records() owns the engine and
 * passes it by reference through one_record() to the small helpers, which all advance it. The
 * contents therefore depend on the sequence of draws: adding or removing one changes everything
 * generated after it. No JSON library checks the result, so each piece has to bring its own
 * quotes, commas and escapes.
 */
#pragma once
// A deterministic corpus of realistic session-like JSON objects of about
// 3 KB each: identifiers, paths, titles with escapes, timestamps, nested
// pull requests with checks and discussion, ports and flags.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace bench_corpus {

// One draw is spent per digit, and the remainder by 16 picks the digit, so hex(rng, 12) advances
// the engine 12 times and returns 12 characters.
inline std::string hex(std::mt19937_64& rng, int n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) s += digits[rng() % 16];
  return s;
}

// The words are stored already escaped for JSON, because callers paste the result between quotes
// unchanged. The entry with q is the text \"q\", which a parser turns into "q", and the tab entry
// holds a backslash and a t, not a real tab. A new word with a quote, backslash or control
// character must be escaped likewise.
inline std::string words(std::mt19937_64& rng, int n) {
  static const char* const w[] = {"fix",    "the",   "flaky", "test",  "in",     "session", "list",
                                  "render", "agent", "queue", "retry", "\\\"q\\\"", "path",   "caf\xc3\xa9",
                                  "build",  "docs",  "tab\\t", "json", "wire",   "hook"};
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    // The divisor is the number of entries in the table, so it follows when words are added.
    s += w[rng() % (sizeof w / sizeof w[0])];
  }
  return s;
}

inline std::string millis(std::mt19937_64& rng) {
  // The fraction is not padded: a draw of 7 gives 1734567890123.7 when the first draw adds 0. At
  // least one digit follows the point, as a JSON number requires.
  return std::to_string(1734567890123ULL + rng() % 100000000) + "." + std::to_string(rng() % 1000);
}

inline std::string one_record(std::mt19937_64& rng) {
  std::string s = "{";
  // Each field up to the last brings its own trailing comma. A new field belongs before
  // terminalProgress, which has none because the closing brace follows it.
  s += R"("id":"s_)" + hex(rng, 12) + R"(",)";
  s += R"("kind":{"claudeCode":{}},)";
  s += R"("cwd":"/Users/dev/src/project-)" + hex(rng, 4) + R"(/packages/app",)";
  s += R"("projectID":"p_)" + hex(rng, 12) + R"(",)";
  s += R"("worktreePath":"/Users/dev/src/project/.worktrees/feature-)" + hex(rng, 6) + R"(",)";
  s += R"("gitBranch":"feature/)" + hex(rng, 6) + R"(",)";
  s += R"("title":")" + words(rng, 6) + R"(",)";
  s += R"("titleSource":)" + std::to_string(rng() % 8) + ",";
  s += R"("originatingPrompt":")" + words(rng, 24) + R"(",)";
  s += R"("status":{"needsInput":{"_0":"permission"}},)";
  s += R"("statusEvidence":{"status":{"working":{}},"source":"hook","signalAt":)" + millis(rng) +
       R"(,"startupGraceActive":false,"antiFlickerActive":true,"manifestId":"claude-code","manifestVersion":"1.4.2"},)";
  s += R"("resumability":"live",)";
  s += R"("capabilities":{"resume":true,"fork":false,"archive":true,"sendText":true,"quickApprove":false,"reliableCompletion":true},)";
  s += R"("createdAt":)" + millis(rng) + R"(,"updatedAt":)" + millis(rng) + ",";
  // The conversion to std::string is needed, since two character pointers cannot be added.
  s += R"("pinned":)" + std::string(rng() % 2 ? "true" : "false") + ",";
  s += R"("pullRequests":[)";
  for (int p = 0; p < 2; ++p) {
    if (p) s += ',';
    s += R"({"url":"https://github.com/acme/app/pull/)" + std::to_string(rng() % 5000) + R"(","number":)" +
         std::to_string(rng() % 5000) + R"(,"title":")" + words(rng, 7) + R"(","author":"dev-)" + hex(rng, 3) +
         R"(","state":"OPEN","isDraft":false,"additions":)" + std::to_string(rng() % 900) + R"(,"deletions":)" +
         std::to_string(rng() % 400) + R"(,"changedFiles":)" + std::to_string(rng() % 40) +
         R"(,"commentCount":3,"reviewCount":1,"checksPassed":4,"checksFailed":1,"checksPending":0,"checks":[)";
    for (int c = 0; c < 3; ++c) {
      if (c) s += ',';
      s += R"({"name":"ci / test-)" + hex(rng, 3) + R"(","result":"pass","url":"https://ci.example/run/)" +
           std::to_string(rng() % 100000) + R"("})";
    }
    s += R"(],"discussion":[)";
    for (int d = 0; d < 2; ++d) {
      if (d) s += ',';
      s += R"({"kind":"comment","author":"rev-)" + hex(rng, 3) + R"(","body":")" + words(rng, 14) +
           R"(","createdAt":)" + millis(rng) + "}";
    }
    s += R"(],"fetchedAt":)" + millis(rng) + "}";
  }
  s += "],";
  s += R"("listeningPorts":[{"port":)" + std::to_string(3000 + rng() % 100) +
       R"(,"processName":"node"},{"port":5432,"processName":"postgres"}],)";
  s += R"("hibernation":{"since":)" + millis(rng) +
       R"(,"reason":"idle","treePids":[101,102,103],"treeStartTimes":[101,5,102,6,103,7]},)";
  // The remainder by 101 makes both 0 and 100 possible.
  s += R"("terminalProgress":{"state":"normal","percent":)" + std::to_string(rng() % 101) + "}";
  s += "}";
  return s;
}

// `count` records, each its own document.
inline std::vector<std::string> records(std::size_t count) {
  // One engine serves all records, so they differ from each other, and a smaller count yields the
  // leading part of a larger corpus.
  std::mt19937_64 rng(42);
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(one_record(rng));
  return out;
}

inline std::size_t total_bytes(const std::vector<std::string>& docs) {
  std::size_t n = 0;
  for (const auto& d : docs) n += d.size();
  return n;
}

}  // namespace bench_corpus
