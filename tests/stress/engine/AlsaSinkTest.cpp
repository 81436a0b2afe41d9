// The engine on the real ALSA driver, playing into a test sound card (the ioplug plugin of
// PacedSink.c) that consumes frames in real time: a client that falls behind meets a real
// underrun, and a card that disappears mid-playback fails every call as an unplugged one does.
// Each playback must end by itself with OnPlayStop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "FileTestSupport.h"
#include "LowLVPCM.h"
#include "StressSupport.h"
#include "WaveDriver.h"

namespace {

using stresstest::Eventually;

class AlsaSink : public ::testing::Test {
protected:
  void SetUp() override {
    watchdog.Begin(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // ALSA's "default" is the test card; read once, before the first call into libasound.
    const std::string conf = folder / "sink.conf";
    std::ofstream(conf) << "pcm_type.borvsink { lib \"" BORV_SINK_MODULE "\" }\n"
                        << "pcm.!default { type borvsink }\n";
    setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + conf).c_str(), 1);
    setenv("BORV_SINK_RECORD", (folder / "played.raw").c_str(), 1);
    setenv("BORV_SINK_REPORT", (folder / "report.txt").c_str(), 1);
    unsetenv("BORV_SINK_GONE_MS");
    SetWaveOutDriver(NewAlsaWaveOutDriver());
    FDescriptors = stresstest::DescriptorCount();
    for (std::size_t i = 0; i < FData.size(); ++i) FData[i] = static_cast<BYTE>(i * 7 + i / 509);
    // One second of 8-bit mono at 8000 Hz in blocks of 200 ms.
    pcm = std::make_unique<TLowLVPCM>(nullptr);
    pcm->SetnSamplesPerSec(8000);
    pcm->SetBufferSize(1600);
    pcm->SetOnBufferEmpty([this](TObject*) {
      if (++FCalls == FStallAt) std::this_thread::sleep_for(FStall);
      const std::size_t count = std::min<std::size_t>(1600, FData.size() - FSent);
      pcm->Write(count ? FData.data() + FSent : nullptr, static_cast<std::int32_t>(count));
      FSent += count;
    });
    pcm->SetOnPlayStop([this](TObject*) { ++FStops; });
    pcm->SetOnPlayEnd([this](TObject*) { ++FEnds; });
  }

  void TearDown() override {
    pcm.reset();
    SetWaveOutDriver(nullptr);
    EXPECT_TRUE(Eventually([&] { return stresstest::DescriptorCount() == FDescriptors; }))
        << "a descriptor of the device was left open";
    watchdog.End();
  }

  void ExpectEndsByItself() {
    pcm->Play();
    EXPECT_TRUE(Eventually([&] { return FStops.load() == 1; })) << "no OnPlayStop";
    EXPECT_TRUE(Eventually([&] { return FEnds.load() == 1; })) << "no OnPlayEnd";
    pcm->Stop();
    EXPECT_EQ(FStops.load(), 1);
    EXPECT_EQ(pcm->lhWaveOut(), 0);
  }

  // What the card said when it was closed.
  struct TReport {
    int underruns = -1;
    int gone = -1;
  };
  TReport Report() const {
    std::ifstream in(folder / "report.txt");
    std::string line;
    std::getline(in, line);
    TReport report;
    std::sscanf(line.c_str(), "underruns=%d gone=%d", &report.underruns, &report.gone);
    return report;
  }

  stresstest::TWatchdog watchdog{"AlsaSink", std::chrono::seconds(30)};
  borvtest::TTempFolder folder;
  std::unique_ptr<TLowLVPCM> pcm;
  std::vector<BYTE> FData = std::vector<BYTE>(8000);
  std::size_t FSent = 0; // the worker's
  int FCalls = 0;        // the worker's
  int FStallAt = 0;      // the refill that takes FStall (0: none)
  std::chrono::milliseconds FStall{0};
  std::atomic<int> FStops{0}, FEnds{0};
  int FDescriptors = 0;
};

TEST_F(AlsaSink, PlaysEveryByteOnceInOrder) {
  ExpectEndsByItself();
  EXPECT_EQ(Report().gone, 0);
  EXPECT_EQ(borvtest::ReadAll(folder / "played.raw"), FData);
}

// The refill after the first block takes a second, longer than all that is queued then (the
// other three blocks, 600 ms): the card runs dry, and the driver starts it again.
TEST_F(AlsaSink, AClientThatFallsBehindMeetsAnUnderrunAndPlaysOn) {
  FStallAt = 5;
  FStall = std::chrono::milliseconds(1000);
  ExpectEndsByItself();
  const TReport report = Report();
  EXPECT_GE(report.underruns, 1);
  EXPECT_EQ(report.gone, 0);
  EXPECT_EQ(borvtest::ReadAll(folder / "played.raw"), FData) << "every byte, once, in order";
}

TEST_F(AlsaSink, ACardThatGoesAwayEndsThePlayback) {
  setenv("BORV_SINK_GONE_MS", "300", 1);
  ExpectEndsByItself();
  EXPECT_EQ(Report().gone, 1);
  const auto played = borvtest::ReadAll(folder / "played.raw");
  EXPECT_LT(played.size(), FData.size());
  EXPECT_TRUE(std::equal(played.begin(), played.end(), FData.begin()));
}

} // namespace
