// Expected WAV bytes built from the file format itself, independent of TWaveHeader's layout,
// and readers of the sample data of an image. Single-threaded test helpers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "borvwave.h"

namespace borvtest {

class TBytes {
public:
  TBytes& Tag(const char* tag) {
    FBytes.insert(FBytes.end(), tag, tag + 4);
    return *this;
  }
  TBytes& LE16(std::uint16_t v) {
    for (int i = 0; i < 2; ++i) FBytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  TBytes& LE32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) FBytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  const std::vector<std::uint8_t>& Bytes() const { return FBytes; }

private:
  std::vector<std::uint8_t> FBytes;
};

// A 16-bit mono PCM header.
inline std::vector<std::uint8_t> PcmHeader(std::uint32_t riffSize, std::uint32_t sampleRate,
                                           std::uint32_t byteRate, std::uint32_t dataSize) {
  return TBytes()
      .Tag("RIFF")
      .LE32(riffSize)
      .Tag("WAVE")
      .Tag("fmt ")
      .LE32(16)
      .LE16(1)
      .LE16(1)
      .LE32(sampleRate)
      .LE32(byteRate)
      .LE16(2)
      .LE16(16)
      .Tag("data")
      .LE32(dataSize)
      .Bytes();
}

inline std::vector<std::uint8_t> HeaderOf(const std::vector<std::uint8_t>& image) {
  return {image.begin(), image.begin() + std::min<std::size_t>(44, image.size())};
}

// The samples after the 44-byte header, read as signed little-endian 16-bit values.
inline std::vector<int> SamplesOf(const std::vector<std::uint8_t>& image) {
  std::vector<int> samples;
  for (std::size_t at = 44; at + 1 < image.size(); at += 2)
    samples.push_back(static_cast<std::int16_t>(image[at] | (image[at + 1] << 8)));
  return samples;
}

// A record whose step k holds values[k - 1].
inline void Fill(TBorvWave& wave, const std::vector<int>& values, int level) {
  wave.Level = static_cast<std::int16_t>(level);
  for (int k = 1; k <= 32; ++k)
    wave.SetSample(static_cast<std::int16_t>(k), static_cast<std::int16_t>(values[k - 1]));
}

// Every step a different value, so order mistakes show: -61, -57, ..., 63.
inline std::vector<int> DistinctSteps() {
  std::vector<int> v;
  for (int k = 1; k <= 32; ++k) v.push_back(4 * k - 65);
  return v;
}

// The two writers, each with the image it writes.
struct TWriter {
  const char* name;
  void (TBorvWave::*save)(const std::string&);
  std::vector<std::uint8_t> (TBorvWave::*image)();
  std::size_t fileSize;
};

inline const TWriter Writers[] = {
    {"SaveOneSecond", &TBorvWave::SaveOneSecond, &TBorvWave::OneSecondImage, PreviewFile.FileSize},
    {"SaveAtsWave", &TBorvWave::SaveAtsWave, &TBorvWave::AtsWaveImage, ExportFile.FileSize},
};
inline const TWriter& PreviewWriter = Writers[0];
inline const TWriter& ExportWriter = Writers[1];

} // namespace borvtest
