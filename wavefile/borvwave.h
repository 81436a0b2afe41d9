// The wave record: 32 steps and a level turned into the one-second preview WAV file or the
// 1024-sample export. Short-lived, used by one thread (the main thread's commands).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Classes.h"

// The canonical 44-byte RIFF/WAVE PCM header, little-endian on disk. Files are read straight
// into it, which is why the host must be little-endian (checked below).
#pragma pack(push, 1)
struct TWaveHeader {
  char RiffTag[4] = {'R', 'I', 'F', 'F'};
  std::uint32_t RiffSize = 1060;
  char WaveTag[4] = {'W', 'A', 'V', 'E'};
  char FmtTag[4] = {'f', 'm', 't', ' '};
  std::uint32_t FmtSize = 16;
  std::uint16_t FormatTag = 1;
  std::uint16_t Channels = 1;
  std::uint32_t SampleRate = 44100;
  std::uint32_t ByteRate = 88200;
  std::uint16_t BlockAlign = 2;
  std::uint16_t BitsPerSample = 16;
  char DataTag[4] = {'d', 'a', 't', 'a'};
  std::uint32_t DataSize = 0;
};
#pragma pack(pop)

static_assert(std::endian::native == std::endian::little, "TWaveHeader is read from disk as is");
static_assert(sizeof(TWaveHeader) == 44);
static_assert(offsetof(TWaveHeader, RiffTag) == 0 && offsetof(TWaveHeader, RiffSize) == 4);
static_assert(offsetof(TWaveHeader, WaveTag) == 8 && offsetof(TWaveHeader, FmtTag) == 12);
static_assert(offsetof(TWaveHeader, FmtSize) == 16 && offsetof(TWaveHeader, FormatTag) == 20);
static_assert(offsetof(TWaveHeader, Channels) == 22 && offsetof(TWaveHeader, SampleRate) == 24);
static_assert(offsetof(TWaveHeader, ByteRate) == 28 && offsetof(TWaveHeader, BlockAlign) == 32);
static_assert(offsetof(TWaveHeader, BitsPerSample) == 34 && offsetof(TWaveHeader, DataTag) == 36);
static_assert(offsetof(TWaveHeader, DataSize) == 40);

// The 44 bytes of a header as they stand in a file, written field by field in little-endian.
std::array<std::uint8_t, sizeof(TWaveHeader)> WaveHeaderBytes(const TWaveHeader& header);

// True when the four tags stand where the 44-byte header has them ("RIFF" at 0, "WAVE" at 8,
// "fmt " at 12, "data" at 36) and the format tag is 1 (PCM). Nothing else is read: FmtSize and
// every size and rate pass as they are; a longer "fmt " chunk fails only because it moves "data".
bool CheckWaveHeader(const TWaveHeader& Header);

// The 16-bit sample the wave files store for a step value: v × 256, kept to its low 16 bits.
constexpr std::int16_t SampleFromStepValue(int v) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(v * 256));
}

// Samples of steps 1..32, indexed by step.
class TStepSamples {
public:
  static constexpr int Low = 1;
  static constexpr int High = 32;
  static constexpr int Count = High;
  std::int16_t& operator[](int step) { return FItems.at(step - Low); }
  std::int16_t operator[](int step) const { return FItems.at(step - Low); }

private:
  std::array<std::int16_t, Count> FItems{};
};

// Every sample of both files is 16-bit mono.
inline constexpr std::uint32_t SampleBytes = sizeof(std::int16_t);

// RiffSize for dataSize bytes of samples: the header after the RiffSize field, then the data.
constexpr std::uint32_t RiffSizeFor(std::uint32_t dataSize) {
  return dataSize + sizeof(TWaveHeader) - offsetof(TWaveHeader, WaveTag);
}

// The preview file's numbers, each derived from the tone's frequency as SaveOneSecond derives
// them. Everything but the file format's own tests takes them from here, never as literals.
struct TPreviewSizes {
  std::uint32_t SampleRate; // Frequency << 7 = × 128: one period is 32 steps of 4 samples
  std::uint32_t ByteRate;   // SampleRate × 2: 16-bit mono
  std::uint32_t DataSize;   // ByteRate: one second of samples
  std::uint32_t RiffSize;   // DataSize + 36: the header after RiffSize (44 - 8) and the data
  std::uint32_t Holds;      // SampleRate / 4: each step's sample goes out 4 times in a row
  std::uint32_t Samples;    // Holds × 4 (= SampleRate, a multiple of 4 by construction)
  std::size_t FileSize;     // 44 + Samples × 2 (= 44 + DataSize)
};

// Unsigned 32-bit arithmetic, as the header fields wrap.
constexpr TPreviewSizes PreviewSizes(std::int32_t frequency) {
  TPreviewSizes s{};
  s.SampleRate = static_cast<std::uint32_t>(frequency) << 7;
  s.ByteRate = s.SampleRate * SampleBytes;
  s.DataSize = s.ByteRate;
  s.RiffSize = RiffSizeFor(s.DataSize);
  s.Holds = s.SampleRate / 4;
  s.Samples = s.Holds * 4;
  s.FileSize = sizeof(TWaveHeader) + std::size_t{SampleBytes} * s.Samples;
  return s;
}

// The preview tone. At 220 Hz: 28160 samples per second, 56320 data bytes, a 56364-byte file.
inline constexpr std::int32_t PreviewFrequency = 220;
inline constexpr TPreviewSizes PreviewFile = PreviewSizes(PreviewFrequency);

// The export file's numbers: one period of the 32 steps, stretched to a fixed sample count.
struct TExportSizes {
  std::uint32_t Samples;  // 1024
  std::uint32_t StepHold; // Samples / 32: how long each step lasts
  std::uint32_t DataSize; // Samples × 2: 16-bit mono (2048)
  std::uint32_t RiffSize; // DataSize + 36 (2084)
  std::size_t FileSize;   // 44 + DataSize (2092)
};

constexpr TExportSizes ExportSizes(std::uint32_t samples) {
  TExportSizes s{};
  s.Samples = samples;
  s.StepHold = samples / TStepSamples::Count;
  s.DataSize = samples * SampleBytes;
  s.RiffSize = RiffSizeFor(s.DataSize);
  s.FileSize = sizeof(TWaveHeader) + s.DataSize;
  return s;
}

inline constexpr TExportSizes ExportFile = ExportSizes(1024);

// The playback feed's block: the engine's BufferSize while it plays a file, and the most it
// reads from the file at a time.
inline constexpr std::uint32_t FeedBufferSize = 16384;

class TBorvWave : public TObject {
public:
  TBorvWave() = default;
  ~TBorvWave() override;

  // Step Index (1..32) from a step value, by the waveform's sample rule (SampleFromStepValue).
  // Other indices are ignored.
  void SetSample(std::int16_t Index, std::int16_t Value);

  // The preview: Frequency × 128 samples per second, each of the 32 steps held for 4 samples,
  // repeated for one second and scaled by Level percent (truncated toward zero).
  void SaveOneSecond(const std::string& FileName);
  // The export: 1024 unscaled samples, every step held for 32 samples, starting one late.
  void SaveAtsWave(const std::string& FileName);

  // The file images the writers write. Each updates Header in place first, as its writer does.
  std::vector<std::uint8_t> OneSecondImage();
  std::vector<std::uint8_t> AtsWaveImage();

  TWaveHeader Header;
  TStepSamples Samples;
  std::int32_t Frequency = PreviewFrequency;
  std::int16_t Level = 50;
};
