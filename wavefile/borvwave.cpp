/*
 * Turns a record's step samples into complete WAV files in memory and writes them to disk. Both
 * image builders first put the sizes into the record's own Header, then lay its bytes at the front
 * of a buffer and fill the samples in behind it. The preview scales the samples by Level and
 * follows Frequency, while the export uses fixed sizes and the samples as they are. Each save
 * opens its file before building the image, and all numbers are stored low byte first whatever the
 * host's order.
 */
#include "borvwave.h"

#include <algorithm>
#include <cstring>

#include "FileUtils.h"

namespace {

void PutLE16(std::uint8_t* at, std::uint16_t value) {
  // The casts keep the low eight bits of each shift: 0x1234 is stored as 34 12.
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void PutLE32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void PutTag(std::uint8_t* at, const char (&tag)[4]) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(tag[i]);
}

// Compares exactly four bytes, because a tag has no terminating zero; the space in "fmt " counts.
bool TagIs(const char (&tag)[4], const char* expected) {
  return std::memcmp(tag, expected, 4) == 0;
}

// An image of the header followed by room for sampleCount 16-bit samples.
std::vector<std::uint8_t> StartImage(const TWaveHeader& header, std::size_t sampleCount) {
  // The buffer starts zeroed, so any sample a caller does not fill stays silent.
  std::vector<std::uint8_t> image(sizeof(TWaveHeader) + SampleBytes * sampleCount);
  auto bytes = WaveHeaderBytes(header);
  std::copy(bytes.begin(), bytes.end(), image.begin());
  return image;
}

} // namespace

// Each field is placed by its offset in TWaveHeader, so the struct's layout is the file's layout:
// moving or resizing a field changes the file.
std::array<std::uint8_t, sizeof(TWaveHeader)> WaveHeaderBytes(const TWaveHeader& header) {
  std::array<std::uint8_t, sizeof(TWaveHeader)> b{};
  PutTag(&b[offsetof(TWaveHeader, RiffTag)], header.RiffTag);
  PutLE32(&b[offsetof(TWaveHeader, RiffSize)], header.RiffSize);
  PutTag(&b[offsetof(TWaveHeader, WaveTag)], header.WaveTag);
  PutTag(&b[offsetof(TWaveHeader, FmtTag)], header.FmtTag);
  PutLE32(&b[offsetof(TWaveHeader, FmtSize)], header.FmtSize);
  PutLE16(&b[offsetof(TWaveHeader, FormatTag)], header.FormatTag);
  PutLE16(&b[offsetof(TWaveHeader, Channels)], header.Channels);
  PutLE32(&b[offsetof(TWaveHeader, SampleRate)], header.SampleRate);
  PutLE32(&b[offsetof(TWaveHeader, ByteRate)], header.ByteRate);
  PutLE16(&b[offsetof(TWaveHeader, BlockAlign)], header.BlockAlign);
  PutLE16(&b[offsetof(TWaveHeader, BitsPerSample)], header.BitsPerSample);
  PutTag(&b[offsetof(TWaveHeader, DataTag)], header.DataTag);
  PutLE32(&b[offsetof(TWaveHeader, DataSize)], header.DataSize);
  return b;
}

// Looks only at the four tags and the PCM format tag; sizes, rates, channels and bits are not
// examined.
bool CheckWaveHeader(const TWaveHeader& Header) {
  return TagIs(Header.RiffTag, "RIFF") && TagIs(Header.WaveTag, "WAVE") &&
         TagIs(Header.FmtTag, "fmt ") && TagIs(Header.DataTag, "data") && Header.FormatTag == 1;
}

TBorvWave::~TBorvWave() = default;

void TBorvWave::SetSample(std::int16_t Index, std::int16_t Value) {
  // Low and High are both valid; an index outside them is ignored and changes nothing.
  if (Index < TStepSamples::Low || Index > TStepSamples::High) return;
  Samples[Index] = SampleFromStepValue(Value);
}

std::vector<std::uint8_t> TBorvWave::OneSecondImage() {
  const TPreviewSizes sizes = PreviewSizes(Frequency);
  Header.SampleRate = sizes.SampleRate;
  Header.ByteRate = sizes.ByteRate;
  Header.DataSize = sizes.DataSize;
  Header.RiffSize = sizes.RiffSize;

  std::vector<std::uint8_t> image = StartImage(Header, sizes.Samples);
  std::uint8_t* at = image.data() + sizeof(TWaveHeader);
  // Each hold writes four equal samples through an unchecked pointer, so four times Holds must not
  // exceed Samples. The step index wraps to the first step after the last.
  for (std::uint32_t i = 0; i < sizes.Holds; ++i) {
    const auto step = static_cast<int>(i % TStepSamples::Count);
    // Level is a percentage. The product is formed in 32 bits since it can outgrow a sample: 1000
    // at level 50 passes through 50000 to give 500.
    std::int32_t scaled = std::int32_t{Samples[step + TStepSamples::Low]} * Level / 100;
    auto sample = static_cast<std::uint16_t>(scaled);
    for (int repeat = 0; repeat < 4; ++repeat, at += SampleBytes) PutLE16(at, sample);
  }
  return image;
}

std::vector<std::uint8_t> TBorvWave::AtsWaveImage() {
  // Only the two sizes are set; the rate fields go out as Header holds them.
  Header.DataSize = ExportFile.DataSize;
  Header.RiffSize = ExportFile.RiffSize;

  std::vector<std::uint8_t> image = StartImage(Header, ExportFile.Samples);
  std::uint8_t* at = image.data() + sizeof(TWaveHeader);
  // Counting from 1 starts the period one sample late: 31 samples of step 1 come first.
  for (std::uint32_t n = 1; n <= ExportFile.Samples; ++n, at += SampleBytes) {
    // With 32 samples to a step, n from 1 to 31 gives index 0 and n = 32 gives index 1.
    const auto step = static_cast<int>(n / ExportFile.StepHold % TStepSamples::Count);
    PutLE16(at, static_cast<std::uint16_t>(Samples[step + TStepSamples::Low]));
  }
  return image;
}

// The file is found and checked before Header changes, so a name that cannot be written leaves
// the record as it was.
void TBorvWave::SaveOneSecond(const std::string& FileName) {
  TFileWriter file(FileName);
  // Building the image already updates Header, so a failure in the Write below leaves the new
  // sizes in the record.
  const std::vector<std::uint8_t> image = OneSecondImage();
  file.Write(image.data(), image.size());
}

void TBorvWave::SaveAtsWave(const std::string& FileName) {
  TFileWriter file(FileName);
  const std::vector<std::uint8_t> image = AtsWaveImage();
  file.Write(image.data(), image.size());
}
