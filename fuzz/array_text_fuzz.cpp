// Fuzzes the array text expansion with arbitrary bytes (valid or not as UTF-8): it must
// never crash, a refused text must change no step, and an accepted one must leave the
// canonical upper-case text and every column in agreement.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ArrayText.h"
#include "StrUtils.h"
#include "WaveformData.h"

namespace {

void Require(bool condition, const char* what) {
  if (!condition) {
    __builtin_printf("array text fuzz: %s\n", what);
    std::abort();
  }
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TWaveformData controls;
  // A non-trivial waveform, seeded from the input, so "unchanged" is meaningful.
  for (int k = 1; k <= StepCount; ++k)
    controls.SetScrollPosition(k, size ? (data[k % size] + k) % 256 : k);
  const auto before = controls.Values();
  controls.errors.clear();
  controls.text.assign(reinterpret_cast<const char*>(data), size);

  ExpandArrayText(controls);

  // Independent oracle: without ASCII spaces and lowered, exactly 64 ASCII hex digits.
  std::string expected;
  for (std::size_t i = 0; i < size; ++i) {
    char c = static_cast<char>(data[i]);
    if (c == ' ') continue;
    expected += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  bool accept = expected.size() == 64;
  for (char c : expected) accept = accept && IsHexDigit(c);

  if (!accept) {
    Require(controls.errors.size() == 1, "a refused text gives exactly one message");
    const bool notation = Cp932Length(expected) != 64;
    Require(controls.errors[0] == (notation ? NotationInvalidMessage : ValueInvalidMessage),
            "the message matches the first failing test");
    Require(controls.Values() == before, "a refused text changed a step");
    Require(controls.text == expected, "the box shows the cleaned text");
    return 0;
  }
  Require(controls.errors.empty(), "an accepted text gives no message");
  std::string canonical;
  for (char c : expected) canonical += (c >= 'a' && c <= 'f') ? static_cast<char>(c - 32) : c;
  Require(controls.text == canonical, "the box ends with the canonical upper-case text");
  for (int k = 1; k <= StepCount; ++k) {
    const int b = std::stoi(canonical.substr(2 * (k - 1), 2), nullptr, 16);
    Require(controls.bars[k] == (b < 128 ? b : b - 256), "bar holds the byte's value");
    Require(controls.positions[k] == PositionFromTextByte(b), "position follows the byte");
    Require(controls.labels[k] == canonical.substr(2 * (k - 1), 2), "label shows the byte");
  }
  return 0;
}
