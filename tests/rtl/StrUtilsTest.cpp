/*
 * Checks the string helpers against fixed input and output pairs, with no fixture and no state
 * shared between tests. Most tests walk a local table and print the input when a row fails. The
 * expected values also pin down the edge cases: 32-bit limits, malformed input and text outside
 * ASCII.
 */
#include <gtest/gtest.h>

#include "StrUtils.h"
#include "SysUtils.h"

namespace {

struct FormatRow {
  const char* pattern;
  long long value;
  const char* expected;
};

// Hex digits are upper case, and a width is a minimum, so 1234 in "%3d" is not cut. Zero padding
// goes after the sign, which counts towards the width: -42 in "%05d" gives "-0042". The value is
// passed as 64 bits but formatted as 32, hence FFFFFFFF for -1.
TEST(Format, IntegerDirectives) {
  const FormatRow rows[] = {
      {"%.2x", 0, "00"},
      {"%.2x", 10, "0A"},
      {"%.2x", 127, "7F"},
      {"%.2x", 255, "FF"},
      {"%.2x", 4096, "1000"},
      {"%3d", 50, " 50"},
      {"%3d", 0, "  0"},
      {"%3d", 100, "100"},
      {"%3d", 1234, "1234"},
      {"%3d", -5, " -5"},
      {"%-3d|", 7, "7  |"},
      {"%05d", -42, "-0042"},
      {"I/O エラー (%d)", 32, "I/O エラー (32)"},
      {"%x", -1, "FFFFFFFF"},
      {"%u", -1, "4294967295"},
      {"no directive", 9, "no directive"},
  };
  for (const auto& r : rows) EXPECT_EQ(Format(r.pattern, r.value), r.expected) << r.pattern;
}

// The second pattern ends before its directive letter.
TEST(Format, RejectsAnUnknownDirective) {
  EXPECT_THROW(Format("%s", 1), EConvertError);
  EXPECT_THROW(Format("%3", 1), EConvertError);
}

// The whole text must be a number that fits 32 bits: "1x" and 2147483648 are both refused.
TEST(StrToInt, DecimalAndDollarHex) {
  EXPECT_EQ(StrToInt("$0"), 0);
  EXPECT_EQ(StrToInt("$9"), 9);
  EXPECT_EQ(StrToInt("$a"), 10);
  EXPECT_EQ(StrToInt("$F"), 15);
  EXPECT_EQ(StrToInt("$7f"), 127);
  EXPECT_EQ(StrToInt("-12"), -12);
  EXPECT_EQ(StrToInt("2147483647"), 2147483647);
  for (const char* bad : {"", "$", "$g", "1x", "-", "2147483648", "$123456789", "ｆ"})
    EXPECT_THROW(StrToInt(bad), EConvertError) << bad;
}

TEST(LowerCase, OnlyAsciiLetters) {
  EXPECT_EQ(LowerCase("AbZ09 @[`{"), "abz09 @[`{");
  // Full-width letters and Japanese text pass through untouched.
  EXPECT_EQ(LowerCase("ＡＢ値Ｘ"), "ＡＢ値Ｘ");
}

// Inserted text is not searched again, so replacing "x" with "xx" ends. An empty search text
// changes nothing.
TEST(StringReplaceAll, EveryOccurrenceLeftToRight) {
  EXPECT_EQ(StringReplaceAll(" a b  c ", " ", ""), "abc");
  EXPECT_EQ(StringReplaceAll("aaaa", "aa", "b"), "bb");
  EXPECT_EQ(StringReplaceAll("abc", "", "x"), "abc");
  EXPECT_EQ(StringReplaceAll("xyx", "x", "xx"), "xxyxx");
}

TEST(Cp932Length, CountsCodePageUnits) {
  struct Row {
    const char* text;
    std::size_t units;
  } rows[] = {
      {"", 0},
      {"0123abcDEF", 10},
      {"\t", 1},
      {"　", 2},   // full-width space
      {"０１", 4}, // full-width digits
      {"値が不正です。", 14},
      {"ｱｲｳ", 3},      // half-width katakana are single bytes
      {"¥‾", 2},       // written as 0x5C and 0x7E
      {"é€😀", 6},      // not in CP932: two units each
      {"\xff\xfe", 4}, // bytes that are not UTF-8
      {"\xe3\x81", 4}, // a cut-off sequence: each byte
  };
  for (const auto& r : rows) EXPECT_EQ(Cp932Length(r.text), r.units) << r.text;
}

} // namespace
