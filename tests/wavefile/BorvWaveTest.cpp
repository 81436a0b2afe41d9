/*
 * Checks the wave record's byte images in memory: the header a new record carries, how steps are
 * stored, and how the two image calls turn 32 steps into samples. Expected headers are assembled
 * by PcmHeader and compared with the first 44 bytes of an image, while SamplesOf decodes the rest.
 * Both image calls write into the record's own Header, so a test that needs the construction
 * values must start from a new record, and BothWriters runs the calls in sequence on one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "WaveImages.h"
#include "borvwave.h"

using namespace borvtest;

namespace {

// The RIFF size of 1060 and the data size of 0 do not follow from each other; they are
// construction values that an image call replaces.
const std::vector<std::uint8_t> FreshHeader = PcmHeader(1060, 44100, 88200, 0);
const std::vector<std::uint8_t> PreviewHeader = PcmHeader(
    PreviewFile.RiffSize, PreviewFile.SampleRate, PreviewFile.ByteRate, PreviewFile.DataSize);
// 2084 is the 2048 data bytes plus 36, the part of the 44-byte header that follows the RIFF tag
// and the size field.
const std::vector<std::uint8_t> ExportHeader = PcmHeader(2084, 44100, 88200, 2048);

TEST(TWaveHeader, ConstructionValuesAsFileBytes) {
  TWaveHeader header;
  auto bytes = WaveHeaderBytes(header);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), FreshHeader);
  // Files are read straight into the struct, so its memory must be the same bytes.
  EXPECT_EQ(std::memcmp(&header, FreshHeader.data(), 44), 0);
}

TEST(CheckWaveHeader, LooksAtTheTagsAndFormatTagOnly) {
  TWaveHeader h;
  EXPECT_TRUE(CheckWaveHeader(h));
  // Nothing else is examined: odd sizes, rates and widths still pass.
  h.RiffSize = 0;
  h.FmtSize = 40;
  h.Channels = 7;
  h.SampleRate = 0;
  h.BitsPerSample = 24;
  h.DataSize = 0xFFFFFFFF;
  EXPECT_TRUE(CheckWaveHeader(h));
  // The odd values set above are still in place, so the format tag alone turns the result.
  h.FormatTag = 3;
  EXPECT_FALSE(CheckWaveHeader(h));
}

TEST(TBorvWave, ConstructionValues) {
  TBorvWave wave;
  EXPECT_EQ(wave.Frequency, 220);
  EXPECT_EQ(wave.Level, 50);
  for (int k = 1; k <= 32; ++k) EXPECT_EQ(wave.Samples[k], 0) << k;
}

// The one place that pins the files' numbers and the feed's block; every other test derives
// them.
TEST(FileNumbers, PreviewAt220HzExportAndFeedBlock) {
  TBorvWave wave;
  const auto preview = wave.OneSecondImage();
  // At 220 Hz, 32 steps held for 4 samples give 220 * 128 = 28160 samples a second. Two bytes each
  // make 56320 data bytes; adding 36 gives the RIFF size 56356, adding 44 the image size 56364.
  EXPECT_EQ(HeaderOf(preview), PcmHeader(56356, 28160, 56320, 56320));
  EXPECT_EQ(preview.size(), 56364u);
  EXPECT_EQ(PreviewFile.SampleRate, 28160u);
  EXPECT_EQ(PreviewFile.Holds, 7040u);
  EXPECT_EQ(PreviewFile.Samples, 28160u);
  EXPECT_EQ(PreviewFile.FileSize, 56364u);

  // A new record is needed: `wave` already carries the preview's rates, which the export would
  // keep instead of 44100 and 88200.
  const auto exported = TBorvWave().AtsWaveImage();
  EXPECT_EQ(HeaderOf(exported), PcmHeader(2084, 44100, 88200, 2048));
  EXPECT_EQ(exported.size(), 2092u);
  EXPECT_EQ(ExportFile.Samples, 1024u);
  EXPECT_EQ(ExportFile.StepHold, 32u);
  EXPECT_EQ(ExportFile.DataSize, 2048u);
  EXPECT_EQ(ExportFile.RiffSize, 2084u);
  EXPECT_EQ(ExportFile.FileSize, 2092u);

  EXPECT_EQ(FeedBufferSize, 16384u);
}

TEST(TBorvWave, SetSampleTakesSteps1To32Only) {
  const struct {
    std::int16_t index, value;
    int step; // the step that changes, 0 for none
    int expected;
  } rows[] = {
      {1, 127, 1, 32512}, {1, -128, 1, -32768}, {32, -128, 32, -32768}, {16, 1, 16, 256},
      {16, -1, 16, -256}, {2, 200, 2, -14336}, // 51200 kept to 16 bits
      {0, 5, 0, 0},       {33, 5, 0, 0},        {-1, 5, 0, 0},          {32767, 5, 0, 0},
  };
  for (const auto& r : rows) {
    TBorvWave wave;
    wave.SetSample(r.index, r.value);
    // Reading all 32 steps also shows an index that wrote to a step other than its own.
    for (int k = 1; k <= 32; ++k)
      EXPECT_EQ(wave.Samples[k], k == r.step ? r.expected : 0)
          << "index " << r.index << " step " << k;
  }
}

// Preview samples of a waveform whose 32 steps all hold one value.
TEST(OneSecondImage, ScalesByLevelTruncatingTowardZero) {
  // 127 is stored as 32512, and 32512 * 33 / 100 = 10728.96 gives 10728. -128 is stored as -32768,
  // and -10813.44 gives -10813; rounding down would give -10814, so the negative rows tell the two
  // apart.
  const struct {
    int value, level, expected;
  } rows[] = {
      {1, 1, 2},        {-1, 1, -2},        {127, 33, 10728},  {-128, 33, -10813},
      {127, 50, 16256}, {-128, 50, -16384}, {127, 100, 32512}, {-128, 100, -32768},
      {127, 0, 0},      {-128, 0, 0},       {0, 100, 0},       {-1, 50, -128},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "step " << r.value << " at level " << r.level);
    TBorvWave wave;
    Fill(wave, std::vector<int>(32, r.value), r.level);
    auto image = wave.OneSecondImage();
    ASSERT_EQ(image.size(), PreviewFile.FileSize);
    EXPECT_EQ(HeaderOf(image), PreviewHeader);
    auto samples = SamplesOf(image);
    ASSERT_EQ(samples.size(), PreviewFile.Samples);
    EXPECT_EQ(std::count(samples.begin(), samples.end(), r.expected), PreviewFile.Samples);
  }
}

// Sample j of the preview is step (j div 4) mod 32 + 1, scaled, for the tone's whole second.
TEST(OneSecondImage, HoldsEachStepForFourSamplesOverEveryPeriod) {
  for (int level : {100, 37, 1}) {
    SCOPED_TRACE(testing::Message() << "level " << level);
    TBorvWave wave;
    const auto values = DistinctSteps();
    Fill(wave, values, level);
    auto samples = SamplesOf(wave.OneSecondImage());
    ASSERT_EQ(samples.size(), PreviewFile.Samples);
    int wrong = 0;
    for (std::size_t j = 0; j < samples.size(); ++j) {
      // j = 0..3 gives step 1, j = 4 gives step 2, and j = 128 wraps to step 1 for the next
      // period.
      int step = static_cast<int>(j / 4 % 32) + 1;
      int expected = static_cast<int>(std::trunc(values[step - 1] * 256.0 * level / 100.0));
      // The count goes on after the first five messages, so a shifted waveform is reported in full
      // by number without printing up to 28160 lines.
      if (samples[j] != expected && wrong++ < 5)
        ADD_FAILURE() << "sample " << j << ": " << samples[j];
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(OneSecondImage, FreshRecordIsSilence) {
  TBorvWave wave;
  auto image = wave.OneSecondImage();
  EXPECT_EQ(HeaderOf(image), PreviewHeader);
  EXPECT_EQ(image, [] {
    auto expected = PreviewHeader;
    expected.resize(PreviewFile.FileSize, 0);
    return expected;
  }());
}

TEST(AtsWaveImage, FreshRecordIs1024ZeroSamples) {
  TBorvWave wave;
  auto image = wave.AtsWaveImage();
  auto expected = ExportHeader;
  expected.resize(2092, 0);
  EXPECT_EQ(image, expected);
}

// Runs of equal samples: 31 of step 1, 32 of each step 2..32, and a final one of step 1.
TEST(AtsWaveImage, OnePeriodStartedOneSampleLate) {
  TBorvWave wave;
  const auto values = DistinctSteps();
  Fill(wave, values, 50);
  auto image = wave.AtsWaveImage();
  ASSERT_EQ(image.size(), 2092u);
  EXPECT_EQ(HeaderOf(image), ExportHeader);
  auto samples = SamplesOf(image);
  std::vector<std::pair<int, int>> runs; // value, length
  // Counting runs works because neighbouring steps hold different values; the step 1 samples at
  // the two ends stay separate runs. The lengths add up to 31 + 31 * 32 + 1 = 1024.
  for (int s : samples) {
    if (runs.empty() || runs.back().first != s) runs.push_back({s, 0});
    ++runs.back().second;
  }
  std::vector<std::pair<int, int>> expected = {{values[0] * 256, 31}};
  for (int k = 2; k <= 32; ++k) expected.push_back({values[k - 1] * 256, 32});
  expected.push_back({values[0] * 256, 1});
  EXPECT_EQ(runs, expected);
  EXPECT_EQ(samples.front(), values[0] * 256);
  EXPECT_EQ(samples[31], values[1] * 256) << "sample 32, counting from 1";
  EXPECT_EQ(samples.back(), values[0] * 256);
}

TEST(AtsWaveImage, ExtremeStepsAsBytes) {
  TBorvWave wave;
  wave.SetSample(1, -128);
  wave.SetSample(2, 127);
  auto image = wave.AtsWaveImage();
  EXPECT_EQ(image[44], 0x00);
  EXPECT_EQ(image[45], 0x80); // step 1 = -32768
  // Step 1 fills only 31 samples at the start, so the first sample of step 2 lies 62 bytes past
  // the header, at offset 106.
  const std::size_t step2 = 44 + 2 * 31;
  EXPECT_EQ(image[step2], 0x00);
  EXPECT_EQ(image[step2 + 1], 0x7F); // step 2 = 32512
}

TEST(AtsWaveImage, LevelIsNotApplied) {
  TBorvWave reference;
  Fill(reference, DistinctSteps(), 100);
  const auto expected = reference.AtsWaveImage();
  for (int level : {0, 1, 50, -7, 300}) {
    TBorvWave wave;
    Fill(wave, DistinctSteps(), level);
    EXPECT_EQ(wave.AtsWaveImage(), expected) << "level " << level;
  }
}

// Each writer changes header fields the other writes; the export keeps the preview's rates.
TEST(BothWriters, OnOneRecord) {
  TBorvWave wave;
  Fill(wave, DistinctSteps(), 50);
  auto firstPreview = wave.OneSecondImage();
  EXPECT_EQ(wave.Header.SampleRate, PreviewFile.SampleRate);
  EXPECT_EQ(wave.Header.RiffSize, PreviewFile.RiffSize);

  auto exportAfter = wave.AtsWaveImage();
  EXPECT_EQ(HeaderOf(exportAfter),
            PcmHeader(2084, PreviewFile.SampleRate, PreviewFile.ByteRate, 2048));
  EXPECT_EQ(wave.Header.DataSize, 2048u);

  // The second preview must set the sizes back from 2084 and 2048 to its own, or its header would
  // differ from the first.
  auto previewAgain = wave.OneSecondImage();
  EXPECT_EQ(previewAgain, firstPreview);
}

} // namespace
