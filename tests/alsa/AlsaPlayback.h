// The engine on the real ALSA driver, streaming a known pattern: the part the ALSA fault
// and test-card tests share. The test thread drives it; the refills run on the worker.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Eventually.h"
#include "FileTestSupport.h"
#include "LowLVPCM.h"
#include "StressSupport.h"
#include "WaveDriver.h"

class AlsaPlayback : public ::testing::Test {
protected:
  explicit AlsaPlayback(const char* suite) : watchdog(suite, std::chrono::seconds(30)) {}

  // After the caller has pointed ALSA_CONFIG_PATH at its device: the driver, and a component
  // that plays `bytes` of the pattern in blocks of `blockBytes`.
  void StartClient(DWORD rate, WORD bits, std::uint32_t blockBytes, std::size_t bytes) {
    watchdog.Begin(::testing::UnitTest::GetInstance()->current_test_info()->name());
    SetWaveOutDriver(NewWaveOutDriver("Alsa"));
    FDescriptors = stresstest::DescriptorCount();
    FData.resize(bytes);
    for (std::size_t i = 0; i < FData.size(); ++i) FData[i] = static_cast<BYTE>(i * 7 + i / 509);
    pcm = std::make_unique<TLowLVPCM>(nullptr);
    pcm->SetnSamplesPerSec(rate);
    pcm->SetwBitsPerSample(bits);
    pcm->SetBufferSize(blockBytes);
    // The handler writes to the component it belongs to, as the window's does, not through
    // `pcm`: a reset of `pcm` clears it before the component's destructor has stopped the
    // worker, which may still refill meanwhile.
    pcm->SetOnBufferEmpty([this, blockBytes, component = pcm.get()](TObject*) {
      if (FBeforeRefill) FBeforeRefill(++FCalls);
      const std::size_t count = std::min<std::size_t>(blockBytes, FData.size() - FSent);
      component->Write(count ? FData.data() + FSent : nullptr, static_cast<std::int32_t>(count));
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

  // Play, with the engine's message boxes taken down as "caption|text" instead of shown.
  std::vector<std::string> BoxesOfPlay() {
    std::vector<std::string> boxes;
    SetMessageBoxHost({[&](const std::string& text, const std::string& caption, UINT) {
                         boxes.push_back(caption + "|" + text);
                         return IDOK;
                       },
                       nullptr});
    pcm->Play();
    ClearMessageBoxHost();
    return boxes;
  }

  // Plays the data out and expects the playback to have ended by itself.
  void ExpectEndsByItself() {
    pcm->Play();
    EXPECT_TRUE(Eventually([&] { return FStops.load() == 1; })) << "no OnPlayStop";
    EXPECT_TRUE(Eventually([&] { return FEnds.load() == 1; })) << "no OnPlayEnd";
    pcm->Stop(); // idle by now: returns at once, with nothing more raised
    EXPECT_EQ(FStops.load(), 1);
    EXPECT_EQ(pcm->lhWaveOut(), 0);
  }

  // A hang in the driver ends the run with a message instead of eating the CI budget.
  stresstest::TWatchdog watchdog;
  borvtest::TTempFolder folder;
  std::unique_ptr<TLowLVPCM> pcm;
  std::vector<BYTE> FData;
  std::size_t FSent = 0; // the worker's
  int FCalls = 0;        // the worker's
  // Worker thread, before each refill, with its number counting from 1.
  std::function<void(int call)> FBeforeRefill;
  std::atomic<int> FStops{0}, FEnds{0};
  int FDescriptors = 0;
};
