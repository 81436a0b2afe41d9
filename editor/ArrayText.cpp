#include "ArrayText.h"

#include "StrUtils.h"

namespace {
// Two hexadecimal digits per step.
constexpr std::size_t TextLength = std::size_t{2} * StepCount;
} // namespace

void ChangeStep(TStepControls& controls, int step) {
  controls.SetBarPosition(step, StepValueFromPosition(controls.ScrollPosition(step)));
  controls.SetLabelCaption(step, StepToHex(controls.BarPosition(step)));
  RefreshArrayText(controls);
}

void RefreshArrayText(TStepControls& controls) {
  std::string text;
  text.reserve(TextLength);
  for (int k = 1; k <= StepCount; ++k) text += controls.LabelCaption(k);
  controls.SetArrayText(text);
}

std::string CleanArrayText(std::string_view text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text) {
    if (c == ' ') continue;
    cleaned += c;
  }
  return LowerCase(cleaned);
}

TArrayTextFault CheckArrayText(std::string_view cleaned) {
  // No UTF-8 sequence is longer than three bytes per code page 932 unit it counts (a
  // half-width katakana: three bytes, one unit), so a longer text is too long without
  // counting it character by character.
  if (cleaned.size() > 3 * TextLength || Cp932Length(cleaned) != TextLength)
    return TArrayTextFault::Notation;
  // 64 units in more than 64 bytes means a character beyond ASCII, never a digit.
  if (cleaned.size() != TextLength) return TArrayTextFault::Value;
  for (char c : cleaned)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return TArrayTextFault::Value;
  return TArrayTextFault::None;
}

std::array<int, StepCount> ArrayTextBytes(std::string_view cleaned) {
  std::array<int, StepCount> bytes{};
  auto digit = [&](std::size_t i) { return StrToInt(std::string("$") + cleaned[i]); };
  for (int k = 0; k < StepCount; ++k)
    bytes[k] = 16 * digit(std::size_t{2} * k) + digit(std::size_t{2} * k + 1);
  return bytes;
}

void ExpandArrayText(TStepControls& controls) {
  // The box shows the cleaned text whatever the tests below decide.
  const std::string cleaned = CleanArrayText(controls.ArrayText());
  controls.SetArrayText(cleaned);
  switch (CheckArrayText(cleaned)) {
  case TArrayTextFault::Notation:
    controls.ShowArrayTextError(NotationInvalidMessage);
    return;
  case TArrayTextFault::Value:
    controls.ShowArrayTextError(ValueInvalidMessage);
    return;
  case TArrayTextFault::None:
    break;
  }
  const auto bytes = ArrayTextBytes(cleaned);
  for (int k = 1; k <= StepCount; ++k) {
    controls.SetScrollPosition(k, PositionFromTextByte(bytes[k - 1]));
    // Also for an unchanged step, so every column and the text end up canonical.
    controls.RunStepHandler(k);
  }
}
