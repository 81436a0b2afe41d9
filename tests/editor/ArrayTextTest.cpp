/*
 * Checks how the 64-digit hex text in an edit box and the 32 steps of a waveform follow each
 * other. Changing a step through SetScrollPosition updates its bar and label and rewrites the
 * whole text from the steps, whatever the box held. In the other direction, ExpandArrayText cleans
 * the text, then either refuses it with one message and no step changed, or passes it to the
 * steps, which rewrite the text in turn. A table drives the outcome cases; separate tests cover
 * handler runs, intermediate texts and very large inputs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "ArrayText.h"
#include "RowName.h"
#include "StrUtils.h"
#include "WaveformData.h"

namespace {

// Takes a string rather than a char because the table repeats multi-byte UTF-8 characters, which
// the std::string(n, c) constructor cannot do.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// 00 01 02 ... 1F as the 32 steps, in each case.
const std::string kRampUpper = [] {
  std::string s;
  for (int k = 0; k < 32; ++k) s += StepToHex(k);
  return s;
}();

TEST(ArrayText, StartStateIsAllZero) {
  TWaveformData data;
  EXPECT_EQ(data.text, std::string(64, '0'));
  // Steps count from 1. Position 127 is the zero line, since a step's value is 127 minus its
  // position.
  for (int k = 1; k <= StepCount; ++k) {
    EXPECT_EQ(data.positions[k], 127);
    EXPECT_EQ(data.bars[k], 0);
    EXPECT_EQ(data.labels[k], "00");
  }
}

TEST(ArrayText, ChangeRuleKeepsTheThreeInAgreement) {
  TWaveformData data;
  // Written straight into the member, so the steps still hold zeros. The position changes below
  // must discard it and rebuild all 64 digits; position 255, for example, gives 127 - 255 = -128,
  // which is 80 in two's complement.
  data.text = "typed by the user";
  data.SetScrollPosition(1, 0);
  data.SetScrollPosition(2, 255);
  data.SetScrollPosition(3, 126);
  EXPECT_EQ(data.bars[1], 127);
  EXPECT_EQ(data.labels[1], "7F");
  EXPECT_EQ(data.bars[2], -128);
  EXPECT_EQ(data.labels[2], "80");
  EXPECT_EQ(data.labels[3], "01");
  EXPECT_EQ(data.text, "7F8001" + std::string(58, '0'));
}

// An accepted text ends as upper-case digits rebuilt from the steps; a refused one stays in its
// cleaned form, without spaces and in lower case.
struct ExpandRow {
  const char* name;
  std::string input;
  std::optional<std::string> error; // message, or accepted
  std::string boxAfter;             // what Edit1 shows afterwards
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name when it
// reports a parameter, instead of its default form.
void PrintTo(const ExpandRow& row, std::ostream* os) {
  *os << row.name;
}

class ArrayTextExpand : public ::testing::TestWithParam<ExpandRow> {};

TEST_P(ArrayTextExpand, Outcome) {
  const ExpandRow& row = GetParam();
  TWaveformData data;
  // A waveform that is not the start one, so "unchanged" means something.
  for (int k = 1; k <= StepCount; ++k) data.SetScrollPosition(k, 3 * k);
  const auto before = data.Values();
  data.errors.clear();
  data.text = row.input;

  ExpandArrayText(data);

  EXPECT_EQ(data.text, row.boxAfter);
  if (row.error) {
    // Comparing the whole list also shows that a refusal reports just one message, even for a text
    // that breaks both rules, such as "xyz".
    EXPECT_EQ(data.errors, std::vector<std::string>{*row.error});
    EXPECT_EQ(data.Values(), before) << "a refused text changed a step";
  } else {
    EXPECT_TRUE(data.errors.empty());
    for (int k = 1; k <= StepCount; ++k) {
      // Step k owns the two digits at offset 2 * (k - 1), so step 3 reads offsets 4 and 5. The bar
      // and the position are then checked against this label.
      EXPECT_EQ(data.labels[k], row.boxAfter.substr(2 * (k - 1), 2));
      EXPECT_EQ(StepToHex(data.bars[k]), data.labels[k]);
      EXPECT_EQ(data.positions[k], PositionFromTextByte(std::stoi(data.labels[k], nullptr, 16)));
    }
  }
}

// Has to stand after kRampUpper: globals of one source file are initialized in order of
// definition, and this one reads the other.
const std::string kRampLower = LowerCase(kRampUpper);
std::string Spaced(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 2) out += (i ? " " : "") + s.substr(i, 2);
  return out;
}
std::string Mixed(std::string s) {
  for (std::size_t i = 0; i < s.size(); i += 2) s[i] = static_cast<char>(std::toupper(s[i]));
  return s;
}

// The rows pin the order of the checks: spaces go first, then the length must be 64, and only then
// is each character judged. Length counts code page 932 units, not UTF-8 bytes: 32 full-width
// zeros make 64 units and fail on their characters, while 値ABC makes 5 and fails on length. Only
// the ordinary space is removed; a tab or a full-width space counts and is refused as a character.
INSTANTIATE_TEST_SUITE_P(
    Table, ArrayTextExpand,
    ::testing::Values(
        ExpandRow{"Upper", kRampUpper, std::nullopt, kRampUpper},
        ExpandRow{"Lower", kRampLower, std::nullopt, kRampUpper},
        ExpandRow{"MixedCase", Mixed(kRampLower), std::nullopt, kRampUpper},
        ExpandRow{"SpacesBetweenBytes", Spaced(kRampUpper), std::nullopt, kRampUpper},
        ExpandRow{"SpacesAround", "   " + kRampUpper + "  ", std::nullopt, kRampUpper},
        ExpandRow{"SpaceInsideAByte", "0 0" + kRampUpper.substr(2), std::nullopt, kRampUpper},
        ExpandRow{"Extremes", "7f80ff00" + std::string(56, '0'), std::nullopt,
                  "7F80FF00" + std::string(56, '0')},
        ExpandRow{"Digits63", std::string(63, 'A'), NotationInvalidMessage, std::string(63, 'a')},
        ExpandRow{"Digits65", " " + std::string(65, 'B'), NotationInvalidMessage,
                  std::string(65, 'b')},
        ExpandRow{"Empty", "", NotationInvalidMessage, ""},
        ExpandRow{"OnlySpaces", "    ", NotationInvalidMessage, ""},
        ExpandRow{"Comma", std::string(10, '0') + "," + std::string(53, '0'), ValueInvalidMessage,
                  std::string(10, '0') + "," + std::string(53, '0')},
        ExpandRow{"LetterG", "0G" + std::string(62, 'A'), ValueInvalidMessage,
                  "0g" + std::string(62, 'a')},
        ExpandRow{"BadCharacterLast", std::string(63, '1') + "g", ValueInvalidMessage,
                  std::string(63, '1') + "g"},
        ExpandRow{"TabIsNotRemoved", std::string(63, '0') + "\t", ValueInvalidMessage,
                  std::string(63, '0') + "\t"},
        ExpandRow{"TabCountsTowardLength", std::string(64, '0') + "\t", NotationInvalidMessage,
                  std::string(64, '0') + "\t"},
        ExpandRow{"FullWidthSpaceCountsTwo", std::string(62, '0') + "　", ValueInvalidMessage,
                  std::string(62, '0') + "　"},
        ExpandRow{"FullWidthDigits", Repeat("０", 64 / 2), ValueInvalidMessage,
                  Repeat("０", 64 / 2)},
        // Three bytes of UTF-8 and one unit of code page 932 each: the longest text of 64 units.
        ExpandRow{"HalfWidthKatakana64", Repeat("ｱ", 64), ValueInvalidMessage, Repeat("ｱ", 64)},
        ExpandRow{"HalfWidthKatakana65", Repeat("ｱ", 65), NotationInvalidMessage, Repeat("ｱ", 65)},
        ExpandRow{"LengthBeforeCharacter", "xyz", NotationInvalidMessage, "xyz"},
        ExpandRow{"JapaneseAndUpper", "値ABC", NotationInvalidMessage, "値abc"}),
    borvtest::RowName);

TEST(ArrayText, EveryStepHandlerRunsOnceAndTwiceWhenChanged) {
  TWaveformData data;
  // Steps 2 to 31 keep their 00 and get a single run; only the two steps whose position moves,
  // from 127 to 126 and to 128, get a second one.
  data.text = "01" + std::string(60, '0') + "FF"; // steps 1 and 32 change
  ExpandArrayText(data);
  for (int k = 1; k <= StepCount; ++k)
    EXPECT_EQ(data.handlerRuns[k], (k == 1 || k == 32) ? 2 : 1) << k;
  EXPECT_EQ(data.positions[1], 126);
  EXPECT_EQ(data.positions[32], 128);
  EXPECT_EQ(data.bars[32], -1);
}

TEST(ArrayText, BoxPassesThroughMixedTextsThenEndsCanonical) {
  TWaveformData data;
  data.text = std::string(64, 'f');
  ExpandArrayText(data);
  // An assertion, not an expectation, because the lines below index into the history.
  ASSERT_GE(data.textHistory.size(), 3u);
  EXPECT_EQ(data.textHistory.front(), std::string(64, 'f'));   // cleaned, written back first
  // The box is rewritten while the expansion is still going on, so the digits for the later steps
  // can no longer be read back from it.
  EXPECT_EQ(data.textHistory[1], "FF" + std::string(62, '0')); // step 1 done, rest old
  EXPECT_EQ(data.text, std::string(64, 'F'));
}

TEST(ArrayText, ExpandingTheCurrentTextChangesNothingButRunsAllHandlers) {
  TWaveformData data;
  data.SetScrollPosition(5, 0);
  const auto before = data.Values();
  const std::string canonical = data.text;
  // Clears the counters so that only runs caused by the expansion are counted, not those from
  // setting step 5 above.
  data.handlerRuns.fill(0);
  data.text = Spaced(LowerCase(canonical));
  ExpandArrayText(data);
  EXPECT_EQ(data.Values(), before);
  EXPECT_EQ(data.text, canonical);
  for (int k = 1; k <= StepCount; ++k) EXPECT_EQ(data.handlerRuns[k], 1) << k;
}

TEST(ArrayText, ClearedBoxIsRefusedAndStaysEmpty) {
  TWaveformData data;
  data.SetArrayText("");
  ExpandArrayText(data);
  EXPECT_EQ(data.errors, std::vector<std::string>{NotationInvalidMessage});
  EXPECT_EQ(data.text, "");
}

TEST(ArrayText, MegabyteTextIsRefusedWhole) {
  TWaveformData data;
  std::string big(1 << 20, 'A');
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = ' ';
  data.text = big;
  ExpandArrayText(data);
  EXPECT_EQ(data.errors, std::vector<std::string>{NotationInvalidMessage});
  EXPECT_EQ(data.text, CleanArrayText(big));
  // Every seventh character from index 0 is a space, so their number is size / 7 rounded up:
  // 149797 of 1048576, which leaves 898779 letters.
  EXPECT_EQ(data.text.size(), big.size() - (big.size() + 6) / 7);
  EXPECT_EQ(std::count(data.text.begin(), data.text.end(), 'a'),
            static_cast<long>(data.text.size()));
}

// Ten megabytes of spaces with the 64 digits anywhere in them: spaces are ignored wherever
// they stand, so the text is read as it would be without them.
TEST(ArrayText, DigitsScatteredInTenMegabytesOfSpacesAreTaken) {
  const std::string digits = "7f80" + kRampLower.substr(4);
  std::string pasted(10 << 20, ' ');
  // The stride is 10485760 / 65 = 161319, so the last digit lands at 64 * 161319 = 10324416,
  // inside the string, with spaces before the first digit, after the last and between the two
  // digits of each byte.
  for (std::size_t i = 0; i < digits.size(); ++i)
    pasted[(i + 1) * (pasted.size() / 65)] = digits[i];
  TWaveformData data;
  data.text = pasted;
  ExpandArrayText(data);
  EXPECT_TRUE(data.errors.empty());
  EXPECT_EQ(data.text, "7F80" + kRampUpper.substr(4));
  EXPECT_EQ(data.positions[1], 0);
  EXPECT_EQ(data.positions[2], 255);
}

TEST(ArrayText, EditLostAtTheNextStepChange) {
  TWaveformData data;
  data.text = "my notes";
  // Step 7 starts at offset 12, and position 128 is value -1, hence FF after twelve zeros.
  data.SetScrollPosition(7, 128);
  EXPECT_EQ(data.text, std::string(12, '0') + "FF" + std::string(50, '0'));
}

} // namespace
