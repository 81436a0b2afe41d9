// The waveOut API on the ALSA driver: the file plugin of scripts/capture.conf stands in
// for the sound card and keeps every byte that reaches "default".
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Eventually.h"
#include "MMSystem.h"
#include "WaveDriver.h"
#include "WaveOutTestSupport.h"

namespace {

// Each test writes blocks through the waveOut calls into a capture file of its own and compares
// that file with the bytes it expects. SetUp must run before a device is opened, since it sets the
// file's path and installs a fresh driver; Captured is read only after the close, because the
// plugin may still hold back bytes until then.
class AlsaWaveOut : public ::testing::Test {
protected:
  void SetUp() override {
    // Process id and test name keep test processes running side by side out of each other's files.
    capture = ::testing::TempDir() + "capture-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".raw";
    std::remove(capture.c_str());
    setenv("BORV_CAPTURE_FILE", capture.c_str(), 1);
    SetWaveOutDriver(NewWaveOutDriver("Alsa"));
  }
  void TearDown() override { std::remove(capture.c_str()); }

  // A file that was never created reads as an empty vector, so a playback that failed shows up as
  // a mismatch.
  std::vector<BYTE> Captured() const {
    std::ifstream in(capture, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Plays the blocks in one go, optionally pausing and restarting between them.
  void Play(const WAVEFORMATEX& format, const std::vector<std::vector<BYTE>>& data, bool pause) {
    HWAVEOUT device = nullptr;
    ASSERT_EQ(waveOutOpen(&device, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    // Held by pointer, because the device keeps the address of each queued header while this
    // vector grows and moves its elements.
    std::vector<std::unique_ptr<TBlock>> blocks;
    for (const auto& bytes : data) {
      blocks.push_back(std::make_unique<TBlock>(bytes));
      waveOutPrepareHeader(device, &blocks.back()->header, sizeof(WAVEHDR));
      // The block is queued while the device is paused, so every restart has new data to go on
      // with.
      if (pause) {
        EXPECT_EQ(waveOutPause(device), MMSYSERR_NOERROR);
      }
      waveOutWrite(device, &blocks.back()->header, sizeof(WAVEHDR));
      if (pause) {
        EXPECT_EQ(waveOutRestart(device), MMSYSERR_NOERROR);
      }
    }
    // Reset forgets what is still queued and close refuses a device that is still playing, so
    // every block has to be done first.
    for (auto& b : blocks)
      EXPECT_TRUE(Eventually([&] { return b->header.dwFlags.load() & WHDR_DONE; }));
    EXPECT_EQ(waveOutReset(device), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(device), MMSYSERR_NOERROR);
  }

  std::string capture;
};

// The seed shifts the whole sequence, so blocks that are swapped or repeated show: seed 0 starts
// 1, 8, 15 and seed 1 starts 32, 39, 46.
std::vector<BYTE> Pattern(std::size_t size, int seed) {
  std::vector<BYTE> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<BYTE>(i * 7 + seed * 31 + 1);
  return bytes;
}

struct TCaptureCase {
  const char* name;
  WORD channels, bits;
  std::vector<std::size_t> sizes;
  bool pause;
};

TEST_F(AlsaWaveOut, CapturedBytesAreThoseWrittenWithoutTrailingPartialFrames) {
  const TCaptureCase cases[] = {
      {"8-bit mono", 1, 8, {1, 7, 4096}, false},
      {"16-bit mono, odd counts", 1, 16, {7, 16383, 2, 1}, false},
      {"16-bit stereo", 2, 16, {4099, 4, 16385}, false},
      {"8-bit stereo", 2, 8, {3, 5}, false},
      {"paused and restarted between blocks", 1, 16, {16384, 16384, 7168}, true},
  };
  for (const auto& c : cases) {
    // All cases share one path; without this a case could be compared with the bytes of the one
    // before.
    std::remove(capture.c_str());
    std::vector<std::vector<BYTE>> data;
    std::vector<BYTE> expected;
    const std::size_t frame = c.channels * c.bits / 8u;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      data.push_back(Pattern(c.sizes[i], static_cast<int>(i)));
      // Cut per block, not over the total: at 2 bytes a frame, 7, 16383, 2 and 1 leave 6 + 16382 +
      // 2 + 0 = 16390 bytes, while the joined 16393 would leave 16392. The block of 1 byte adds
      // nothing, yet Play still waits for it to be done.
      expected.insert(expected.end(), data.back().begin(),
                      data.back().begin() + static_cast<long>(c.sizes[i] / frame * frame));
    }
    Play(Pcm(c.channels, 22050, c.bits), data, c.pause);
    EXPECT_EQ(Captured(), expected) << c.name;
  }
}

TEST_F(AlsaWaveOut, PausingByDropAndResendLosesAndRepeatsNothing) {
  // Replaces the driver from SetUp, which has to happen before Play opens the device.
  SetWaveOutDriver(NewWaveOutDriver("Alsa", {.useHardwarePause = false}));
  std::vector<std::vector<BYTE>> data = {Pattern(20000, 1), Pattern(20000, 2), Pattern(9, 3)};
  Play(Pcm(1, 8000, 16), data, true);
  std::vector<BYTE> expected;
  for (const auto& d : data)
    expected.insert(expected.end(), d.begin(), d.begin() + d.size() / 2 * 2);
  EXPECT_EQ(Captured(), expected);
}

TEST_F(AlsaWaveOut, DeviceZeroIsTheDefaultDevice) {
  HWAVEOUT device = nullptr;
  WAVEFORMATEX format = Pcm(1, 8000, 8);
  ASSERT_EQ(waveOutOpen(&device, 0, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  TBlock block(Pattern(100, 0));
  waveOutPrepareHeader(device, &block.header, sizeof(WAVEHDR));
  waveOutWrite(device, &block.header, sizeof(WAVEHDR));
  EXPECT_TRUE(Eventually([&] { return block.header.dwFlags.load() & WHDR_DONE; }));
  EXPECT_EQ(waveOutClose(device), MMSYSERR_NOERROR);
  // A frame is one byte here, so nothing is cut and all 100 bytes must arrive.
  EXPECT_EQ(Captured(), block.data);
}

TEST_F(AlsaWaveOut, ADeviceThatAlsaDoesNotKnowFailsToOpen) {
  HWAVEOUT device = nullptr;
  WAVEFORMATEX format = Pcm(1, 8000, 8);
  // Device 5 is ALSA's card 4, which no machine running this test has.
  EXPECT_NE(waveOutOpen(&device, 5, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  // A failed open must leave no handle behind.
  EXPECT_EQ(device, nullptr);
}

} // namespace

int main(int argc, char** argv) {
  // Before the first call into libasound, which reads its configuration once. That file
  // alone: the machine's alsa.conf loads /etc/alsa/conf.d, which may reroute "default".
  setenv("ALSA_CONFIG_PATH", BORV_CAPTURE_CONF, 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
