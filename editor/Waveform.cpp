/*
 * Writes a step value as its unsigned byte: -1 becomes 255, "FF".
 */
#include "Waveform.h"

#include "StrUtils.h"

std::string StepToHex(int value) {
  return Format("%.2x", value < 0 ? value + 256 : value);
}
