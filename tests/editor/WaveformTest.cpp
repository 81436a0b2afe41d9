/*
 * Checks the conversions between a step's editing position, its signed value and its two hex
 * digits, on chosen rows and then as a round trip over the whole range.
 */
#include <gtest/gtest.h>

#include "Waveform.h"

namespace {

TEST(Waveform, TellingRows) {
  struct Row {
    int position, value;
    const char* hex;
  } rows[] = {
      {0, 127, "7F"}, {126, 1, "01"}, {127, 0, "00"}, {128, -1, "FF"}, {255, -128, "80"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.position);
    EXPECT_EQ(StepValueFromPosition(r.position), r.value);
    EXPECT_EQ(StepToHex(r.value), r.hex);
  }
}

TEST(Waveform, TextBytesGiveEditingPositions) {
  struct Row {
    // Bytes from 80 up are negative in two's complement: FE is -2, and 127 - (-2) gives position
    // 129.
    int byte, position;
  } rows[] = {{0x7f, 0}, {0x00, 127}, {0xff, 128}, {0x80, 255}, {0x01, 126}, {0xfe, 129}};
  for (const auto& r : rows) EXPECT_EQ(PositionFromTextByte(r.byte), r.position) << r.byte;
}

TEST(Waveform, HexRoundTripForEveryPosition) {
  for (int p = MinPosition; p <= MaxPosition; ++p) {
    const std::string hex = StepToHex(StepValueFromPosition(p));
    // Checked before parsing, since std::stoi would also accept leading blanks or a sign.
    ASSERT_EQ(hex.size(), 2u);
    for (char c : hex) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << hex;
    EXPECT_EQ(PositionFromTextByte(std::stoi(hex, nullptr, 16)), p) << hex;
  }
}

} // namespace
