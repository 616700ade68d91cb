/*
 * Checks undo_escapes against a table of cases, each giving a text, the bit set of escape kinds a
 * reading may undo, the expected output and the bit set of kinds it should report as undone. The
 * loop runs every case once, compares both the returned bits and the output string, and labels
 * each failure with the case's name. The cases fix how escapes are read: the longest match, octal
 * and hex digit limits, surrogate pairs, and escapes of a kind not asked for kept byte for byte.
 */
#include "brevanta/utils/escape_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevanta {
namespace {

// A secret's own escapes undone once, as a decoder reads them: each escape
// the longest from the left, of the right kind, and what a reading keeps
// left exactly as written. What comes out, and which kinds were undone.
TEST(UndoEscapesTest, UndoesEachEscapeOnceAsADecoderReadsIt) {
  struct Case {
    const char* name;
    std::string text;
    // Bits of the escape kinds this reading may undo; an escape of any other kind is copied as
    // written.
    unsigned kinds;
    std::string out;
    // Bits of the kinds actually undone in this text; zero when the output equals the input.
    unsigned undone;
  };
  constexpr unsigned kEvery = kEveryEscape;
  constexpr unsigned kDecoded = kPercentEscape | kBackslashEscape;  // a URL's path, a C string
  const std::vector<Case> cases = {
      {"nothing to undo", "plain-text", kEvery, "plain-text", 0},
      {"each kind once, not what it yields", "%2541%2b+x", kEvery, "%41+ x", kPercentEscape | kPlusEscape},
      {"octal: three digits", R"(p\303\244ss)", kEvery, "p\xc3\xa4ss", kBackslashEscape},
      {"octal: the longest, then a digit", R"(\1234)", kEvery, "S4", kBackslashEscape},
      {"octal: fewer digits before another byte", R"(\0a\12)", kEvery, std::string("\0a\n", 3), kBackslashEscape},
      {"octal above \\377: its low byte", R"(ab\777c\445)", kEvery, "ab\xff" "c%", kBackslashEscape},
      {"\\x: two hex digits", R"(p\xc3\xA4ss)", kEvery, "p\xc3\xa4ss", kBackslashEscape},
      {"\\x: at most two, then a digit", R"(\x414)", kEvery, "A4", kBackslashEscape},
      {"\\x: one hex digit", R"(\xfg)", kEvery, "\x0fg", kBackslashEscape},
      {"named escapes", R"(\"\'\\\?\n\r\t)", kEvery, "\"'\\?\n\r\t", kBackslashEscape},
      {"\\/ is JSON's", R"(a\/b)", kEvery, "a/b", kJsonEscape},
      {"\\/ kept by a reading without JSON", R"(a\/b)", kDecoded, R"(a\/b)", 0},
      {"%XX is not the + kind", "a%2Fb", kPlusEscape, "a%2Fb", 0},
      {"%XX", "a%2fb", kPercentEscape, "a/b", kPercentEscape},
      {"+ and JSON kept in their place", R"(a+b%2Fc\u0041\/d)", kDecoded, R"(a+b/c\u0041\/d)", kPercentEscape},
      {"an escape kept whole, not read again from its second byte", R"(\\u0041)", kJsonEscape, R"(\\u0041)", 0},
      {"an escape undone, the text after it not read as one", R"(\\u0041)", kEvery, R"(\u0041)",
       kBackslashEscape},
      {"\\u: a code point's UTF-8", R"(p\u00e9\u20AC)", kEvery, "p\xc3\xa9\xe2\x82\xac", kJsonEscape},
      {"\\u: a surrogate pair", R"(\ud83d\uDE00)", kEvery, "\xf0\x9f\x98\x80", kJsonEscape},
      {"\\u: a lone low surrogate, before another, is kept", R"(\udc00\ude00\u0041)", kEvery, R"(\udc00\ude00A)",
       kJsonEscape},
      {"\\u: a high surrogate before no low one is kept", R"(\ud83d\u0041\ud83d\ud83d)", kEvery,
       R"(\ud83dA\ud83d\ud83d)", kJsonEscape},
      {"\\u: a high surrogate before a pair", R"(\ud83d\ud83d\ude00)", kEvery, "\\ud83d\xf0\x9f\x98\x80",
       kJsonEscape},
      {"\\u: a high surrogate after a low one", R"(\ude00\ud83d)", kEvery, R"(\ude00\ud83d)", 0},
      {"no escape: short, unknown or at the end", R"(%4 %g0 \x \u12 \8 \q \)", kEvery, R"(%4 %g0 \x \u12 \8 \q \)",
       0},
  };
  for (const Case& c : cases) {
    // Filled beforehand so that a result appended to it, such as "staleplain-text", fails: the
    // output must replace what was there.
    std::string out = "stale";
    EXPECT_EQ(undo_escapes(c.text, c.kinds, out), c.undone) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
  }
}

}  // namespace
}  // namespace brevanta
