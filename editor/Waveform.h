// The waveform's value encodings: step value, editing position and hexadecimal byte (the wave
// record keeps the 16-bit sample). Pure functions, any thread.
#pragma once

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
