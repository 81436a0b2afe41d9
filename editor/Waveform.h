// The waveform's value encodings: step value, editing position, hexadecimal byte and
// 16-bit sample. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>

constexpr int StepCount = 32;

// Scroll bars run 0 (top) to 255; the step value is 127 minus the position.
constexpr int MinPosition = 0;
constexpr int MaxPosition = 255;
constexpr int StartPosition = 127;

// The step value read as an unsigned byte, two upper-case hex digits ("80" for -128).
std::string StepToHex(int value);

// Editing position for a byte b (0..255) read from the array text.
constexpr int PositionFromTextByte(int b) {
  return b < 128 ? 127 - b : 383 - b;
}

constexpr int StepValueFromPosition(int p) {
  return 127 - p;
}

// The 16-bit sample the wave files store for a step value: v × 256, kept to its low 16 bits.
constexpr std::int16_t SampleFromStepValue(int v) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(v * 256));
}
