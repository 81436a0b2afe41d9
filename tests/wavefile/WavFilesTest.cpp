#include <gtest/gtest.h>
#include <sndfile.h>

#include "FileTestSupport.h"
#include "WaveImages.h"
#include "borvwave.h"

using namespace borvtest;

namespace {

std::vector<std::uint8_t> ImageOfTwin(const TWriter& w, int level) {
  TBorvWave twin;
  Fill(twin, DistinctSteps(), level);
  return (twin.*w.image)();
}

// What is on disk is the image, over a missing file, a longer one and a shorter one.
TEST(Writers, FileHoldsExactlyTheImage) {
  for (const auto& w : Writers) {
    for (std::size_t before : {std::size_t{0}, std::size_t{100000}, std::size_t{7}}) {
      SCOPED_TRACE(testing::Message() << w.name << " over a file of " << before << " bytes");
      TTempFolder folder;
      const std::string path = folder / "wave.wav";
      if (before > 0) WriteAll(path, std::vector<std::uint8_t>(before, 0xAA));
      TBorvWave wave;
      Fill(wave, DistinctSteps(), 37);
      (wave.*w.save)(path);
      auto onDisk = ReadAll(path);
      EXPECT_EQ(onDisk.size(), w.fileSize);
      EXPECT_TRUE(onDisk == ImageOfTwin(w, 37));
    }
  }
}

// libsndfile closes its handle with the reader.
struct TSndFile {
  SNDFILE* file;
  ~TSndFile() {
    if (file) sf_close(file);
  }
};

TEST(Writers, AnIndependentReaderAgrees) {
  const struct {
    const TWriter& writer;
    int sampleRate;
    sf_count_t frames;
  } rows[] = {{Writers[0], static_cast<int>(PreviewFile.SampleRate), PreviewFile.Samples},
              {Writers[1], 44100, ExportFile.Samples}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.writer.name);
    TTempFolder folder;
    const std::string path = folder / "wave.wav";
    TBorvWave wave;
    Fill(wave, DistinctSteps(), 33);
    (wave.*r.writer.save)(path);

    SF_INFO info{};
    TSndFile sf{sf_open(path.c_str(), SFM_READ, &info)};
    ASSERT_NE(sf.file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.samplerate, r.sampleRate);
    EXPECT_EQ(info.frames, r.frames);
    std::vector<short> read(static_cast<std::size_t>(r.frames) + 16);
    EXPECT_EQ(sf_readf_short(sf.file, read.data(), static_cast<sf_count_t>(read.size())), r.frames);
    read.resize(static_cast<std::size_t>(r.frames));
    std::vector<int> asInt(read.begin(), read.end());
    EXPECT_EQ(asInt, SamplesOf(ImageOfTwin(r.writer, 33)));
  }
}

// What the engine's client sees of a preview: step values scaled, in order, one second of a
// 220 Hz tone as an independent reader finds it.
TEST(Writers, PreviewPlaysTheWaveformAt220Hz) {
  TTempFolder folder;
  const std::string path = folder / "dummy.wav";
  TBorvWave wave;
  Fill(wave, DistinctSteps(), 100);
  wave.SaveOneSecond(path);
  SF_INFO info{};
  TSndFile sf{sf_open(path.c_str(), SFM_READ, &info)};
  ASSERT_NE(sf.file, nullptr);
  ASSERT_EQ(info.samplerate, 220 * 128);
  ASSERT_EQ(info.frames, info.samplerate) << "one second";
  std::vector<short> samples(28160);
  ASSERT_EQ(sf_readf_short(sf.file, samples.data(), 28160), 28160);
  // 220 periods of 128 samples: every period the same, step k in samples 4(k-1)..4k-1.
  for (int period = 0; period < 220; ++period)
    for (int k = 1; k <= 32; ++k)
      for (int hold = 0; hold < 4; ++hold)
        ASSERT_EQ(samples[period * 128 + (k - 1) * 4 + hold], DistinctSteps()[k - 1] * 256)
            << "period " << period << " step " << k;
}

} // namespace
