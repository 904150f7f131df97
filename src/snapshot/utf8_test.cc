/*
 * Checks both conversions against tables of input and expected UTF-8. The byte table goes through
 * repairUtf8 and fixes how many U+FFFD each kind of broken sequence yields. The UTF-16 table goes
 * through appendUtf16AsUtf8 and places unpaired surrogates at the start, middle and end of the
 * text.
 */
#include "snapshot/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace census {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct RepairCase {
  std::string input;
  std::string repaired;
};

// Vectors after the Unicode Standard's recommended practice (one U+FFFD per
// maximal ill-formed subsequence), the same as Python's
// bytes.decode("utf-8", "replace").
TEST(Utf8, RepairReplacesEachMaximalIllFormedSubsequence) {
  // In the mixed case, E1 80, E2, F0 91 92 and F1 BF each break off early and give one U+FFFD,
  // then 41 survives as "A". The NUL case passes its length, since the literal would otherwise
  // stop at the NUL.
  const std::vector<RepairCase> cases = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x8E\x99",
       "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x8E\x99"},
      {"\x80", R},          // lone continuation
      {"\x80\x80", R + R},  // each its own
      {"\xC0\xAF", R + R},  // overlong lead never valid
      {"\xC1\xBF", R + R},
      {"\xE0\x80\xAF", R + R + R},          // overlong 3-byte
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF5\x80", R + R},
      {"\xFF", R},
      {"\xE2\x82", R},  // truncated at end: one
      {"\xE2\x82"
       "A",
       R + "A"},
      {"\xF0\x9F\x8E", R},
      {"\xF0\x9F\x8E"
       "\xF0\x9F\x8E\x99",
       R + "\xF0\x9F\x8E\x99"},
      {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", R + R + R + R + "A"},
      {"a\xC3"
       "b",
       "a" + R + "b"},
      {"\xC3\xA9\xC3", "\xC3\xA9" + R},
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const RepairCase& c : cases) {
    // These cases have no name, so a failure prints the input itself.
    EXPECT_EQ(repairUtf8(c.input), c.repaired)
        << testing::PrintToString(c.input);
  }
}

struct Utf16Case {
  const char* name;
  std::u16string units;
  std::string utf8;
};

TEST(Utf16, ConvertsPairsAndReplacesUnpairedSurrogates) {
  const std::vector<Utf16Case> cases = {
      {"empty", u"", ""},
      {"bmp", u"org.zoë.日本", "org.zoë.日本"},
      {"pair", u"a\U0001F399b",
       "a\xF0\x9F\x8E\x99"
       "b"},
      {"lone_high_middle", {u'a', 0xD83C, u'b'}, "a" + R + "b"},
      {"lone_low_middle", {u'a', 0xDF99, u'b'}, "a" + R + "b"},
      {"reversed_pair", {0xDF99, 0xD83C}, R + R},
      {"lone_high_at_end", {u'a', 0xD83C}, "a" + R},
      {"lone_low_at_start", {0xDC00, u'a'}, R + "a"},
      {"high_then_pair", {0xD800, 0xD83C, 0xDF99}, R + "\xF0\x9F\x8E\x99"},
      {"max", {0xDBFF, 0xDFFF, 0xFFFF}, "\xF4\x8F\xBF\xBF\xEF\xBF\xBF"},
  };
  for (const Utf16Case& c : cases) {
    // Copied because a char16_t pointer does not convert to the std::uint16_t pointer the function
    // takes. The empty case passes a count of 0, so no unit is read.
    const std::vector<std::uint16_t> units(c.units.begin(), c.units.end());
    std::string out;
    appendUtf16AsUtf8(units.data(), units.size(), out);
    EXPECT_EQ(out, c.utf8) << c.name;
  }
}

}  // namespace
}  // namespace census
