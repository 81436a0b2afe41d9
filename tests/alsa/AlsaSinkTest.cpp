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

#include "AlsaPlayback.h"

namespace {

class AlsaSink : public AlsaPlayback {
protected:
  AlsaSink() : AlsaPlayback("AlsaSink") {}
  void SetUp() override {
    // ALSA's "default" is the test card; read once, before the first call into libasound.
    const std::string conf = folder / "sink.conf";
    std::ofstream(conf) << "pcm_type.borvsink { lib \"" BORV_SINK_MODULE "\" }\n"
                        << "pcm.!default { type borvsink }\n";
    setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    setenv("BORV_SINK_RECORD", (folder / "played.raw").c_str(), 1);
    setenv("BORV_SINK_REPORT", (folder / "report.txt").c_str(), 1);
    unsetenv("BORV_SINK_GONE_MS");
    // One second of 8-bit mono at 8000 Hz in blocks of 200 ms.
    StartClient(8000, 8, 1600, 8000);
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
};

TEST_F(AlsaSink, PlaysEveryByteOnceInOrder) {
  ExpectEndsByItself();
  EXPECT_EQ(Report().gone, 0);
  EXPECT_EQ(borvtest::ReadAll(folder / "played.raw"), FData);
}

// The refill after the first block takes a second, longer than all that is queued then (the
// other three blocks, 600 ms): the card runs dry, and the driver starts it again.
TEST_F(AlsaSink, AClientThatFallsBehindMeetsAnUnderrunAndPlaysOn) {
  FBeforeRefill = [](int call) {
    if (call == 5) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  };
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
