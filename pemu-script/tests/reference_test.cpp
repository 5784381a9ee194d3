// Plain Lua behaves in the sandbox as in Debian's lua5.4 interpreter: the
// same chunk prints the same text in both.
#include <gtest/gtest.h>

#include "host.hpp"
#include "pemu/test/command.hpp"

namespace pemu::script {
namespace {

// Each snippet runs twice, once through a shell in lua5.4 and once in a new Fixture, so no globals
// carry over between snippets. A snippet has to call print exactly once: the reference side keeps
// all the output, while the sandbox side looks only at the last log entry.
TEST(Reference, PlainLuaMatchesTheInterpreter) {
  const char* snippets[] = {
      "print(string.format('%5.2f|%d|%q|%x', 3.14159, 42, 'a\\nb', 255))",
      "local t = {} for w in ('one two three'):gmatch('%a+') do t[#t + 1] = w:upper() end print(table.concat(t, ','))",
      "local t = {5, 3, 9, 1} table.sort(t, function(a, b) return a > b end) print(table.concat(t, ' '))",
      "print(tostring(7 // 2) .. ' ' .. tostring(7 / 2) .. ' ' .. tostring(2^53) .. ' ' .. tostring(-7 % 3))",
      "print(utf8.char(72, 228, 8364, 128512) .. ' ' .. tostring(utf8.len('h\\u{e4}\\u{20ac}')))",
      "print(tostring(math.maxinteger + 1 == math.mininteger) .. ' ' .. tostring(math.tointeger(3.0)))",
      "local co = coroutine.wrap(function(a) local b = coroutine.yield(a + 1) return b * 2 end)"
      " print(tostring(co(1)) .. ' ' .. tostring(co(10)))",
      "print(select('#', pcall(error)) .. ' ' .. tostring(select(2, pcall(error, {}))) :sub(1, 6))",
      "print(string.rep('ab', 3, '-') .. ' ' .. ('%d items'):format(3) .. ' ' .. ('x'):byte())",
      "local ok, e = pcall(function() local x = nil; return x.y end) print(e)",
      "print(tostring(load('return 1 +')))",
      "print(string.pack and #string.pack('i4', 1) or 'none')",
  };
  for (const char* code : snippets) {
    SCOPED_TRACE(code);
    // The code travels as one single-quoted shell word, in which a quote can't be escaped. Each
    // quote therefore closes the word, adds an escaped quote and opens the word again, so
    // print('a') is sent as 'print('\''a'\'')'.
    const std::string quoted = [&] {
      std::string q = "'";
      for (const char* p = code; *p; ++p) q += *p == '\'' ? std::string("'\\''") : std::string(1, *p);
      return q + "'";
    }();
    const auto ref = pemu::test::run_shell("lua5.4 -e " + quoted);
    ASSERT_EQ(ref.status, 0) << ref.out;
    test::Fixture f;
    auto r = f.runtime.load_source(code, "=(command line)");
    ASSERT_TRUE(r) << r.error();
    ASSERT_FALSE(f.record->logs.empty());
    // Error positions name the chunk differently; compare after the name.
    std::string mine = f.record->logs.back().second + "\n";
    // The interpreter ends its output with a newline that the log entry lacks, which is why one
    // was added to the sandbox's text.
    std::string want = ref.out;
    auto strip = [](std::string s, std::string_view chunk) {
      // The search starts again from the beginning after each erase, so every occurrence goes, and
      // text without the chunk name passes through unchanged.
      for (auto at = s.find(chunk); at != std::string::npos; at = s.find(chunk)) s.erase(at, chunk.size());
      return s;
    };
    EXPECT_EQ(strip(mine, "=(command line):"), strip(want, "(command line):"));
  }
}

}  // namespace
}  // namespace pemu::script
