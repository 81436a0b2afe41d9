// What every wave-output driver promises the API layer, one set of cases run on each: the
// simulated device, and the ALSA driver into the file plugin, into the test card (also with
// the frozen delay that sound servers report once the data has run out), and through a
// private PulseAudio and PipeWire. Each device's own record says what it played and when.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "FileTestSupport.h"
#include "MMSystem.h"
#include "SimWaveOut.h"
#include "SoundServer.h"
#include "WaveDriver.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

enum class TDevice { Sim, FilePlugin, Card, FrozenCard, Pulse, PipeWire };

// The preview's own format: what the servers' sinks run at, so their record is exact.
constexpr DWORD kRate = 28160;
const WAVEFORMATEX kFormat = PcmWaveFormat(1, kRate, 16);
constexpr std::size_t kFrame = 2;

// Samples that are never 0, so that a server's record shows where a stream starts.
std::vector<BYTE> Pattern(std::size_t bytes, int seed) {
  std::vector<BYTE> data(bytes);
  for (std::size_t i = 0; i < bytes; i += 2) {
    const auto sample = static_cast<std::uint16_t>(1 + (i / 2 * 37 + seed * 7919) % 30000);
    data[i] = static_cast<BYTE>(sample & 0xff);
    if (i + 1 < bytes) data[i + 1] = static_cast<BYTE>(sample >> 8);
  }
  return data;
}

std::vector<BYTE> WholeFrames(const std::vector<BYTE>& bytes) {
  return {bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / kFrame * kFrame)};
}

class DriverContract : public ::testing::TestWithParam<TDevice> {
protected:
  void SetUp() override {
    const std::string conf = folder / "alsa.conf";
    switch (GetParam()) {
    case TDevice::Sim:
      sim = std::make_shared<TSimWaveOutDriver>(TSimWaveOutDriver::TMode::Paced);
      driver = sim;
      return;
    case TDevice::FilePlugin:
      setenv("ALSA_CONFIG_PATH", BORV_CAPTURE_CONF, 1);
      setenv("BORV_CAPTURE_FILE", (folder / "played.raw").c_str(), 1);
      break;
    case TDevice::FrozenCard:
      setenv("BORV_SINK_FROZEN_DELAY", "300", 1);
      [[fallthrough]];
    case TDevice::Card:
      std::ofstream(conf) << "pcm_type.borvsink { lib \"" BORV_SINK_MODULE "\" }\n"
                          << "pcm.!default { type borvsink }\n";
      setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
      setenv("BORV_SINK_RECORD", (folder / "played.raw").c_str(), 1);
      break;
    case TDevice::Pulse:
    case TDevice::PipeWire: {
      server = std::make_unique<borvtest::TSoundServer>(GetParam() == TDevice::Pulse
                                                            ? borvtest::TServerKind::Pulse
                                                            : borvtest::TServerKind::PipeWire,
                                                        folder / "server", kRate);
      std::string log;
      ASSERT_TRUE(server->Start(log)) << log;
      server->UseFromThisProcess();
      break;
    }
    }
    driver = NewAlsaWaveOutDriver();
  }

  void TearDown() override {
    StopWatching();
    stream.reset();
    unsetenv("BORV_SINK_FROZEN_DELAY");
  }

  void Open() {
    ASSERT_EQ(driver->Open(
                  WAVE_MAPPER, kFormat, [this] { BlockDone(); }, stream),
              MMSYSERR_NOERROR);
    ASSERT_TRUE(stream);
    StartWatching();
  }

  // Device thread.
  void BlockDone() {
    std::lock_guard guard(lock);
    done.push_back(TClock::now());
  }
  std::size_t DoneCount() {
    std::lock_guard guard(lock);
    return done.size();
  }
  ::testing::AssertionResult AllDone(std::size_t n) {
    const auto start = TClock::now();
    if (Eventually([&] { return DoneCount() >= n; })) return ::testing::AssertionSuccess();
    const std::chrono::duration<double> waited = TClock::now() - start;
    return ::testing::AssertionFailure()
           << DoneCount() << " of " << n << " blocks reported done after " << waited.count()
           << " s";
  }

  // What the device has played so far, whole frames from the first of this stream; nullopt
  // where it plays at once (the file plugin over the null device, whose file also lags
  // behind by what the plugin still buffers).
  std::optional<std::vector<BYTE>> Played() {
    switch (GetParam()) {
    case TDevice::Sim:
      return sim->PlayedBytes();
    case TDevice::FilePlugin:
      return std::nullopt;
    case TDevice::Card:
    case TDevice::FrozenCard:
      return borvtest::ReadAll(folder / "played.raw"); // as the card plays it
    case TDevice::Pulse:
    case TDevice::PipeWire: {
      const auto record = server->Record();
      std::size_t start = 0;
      while (start < record.size() && record[start] == 0) ++start;
      std::vector<BYTE> bytes;
      for (std::size_t i = start; i < record.size(); ++i) {
        bytes.push_back(static_cast<BYTE>(record[i] & 0xff));
        bytes.push_back(static_cast<BYTE>(static_cast<std::uint16_t>(record[i]) >> 8));
      }
      return bytes;
    }
    }
    return std::nullopt;
  }
  // Everything the device was given, once it is closed: for the file plugin, its file.
  std::vector<BYTE> PlayedAfterClose() {
    if (GetParam() == TDevice::FilePlugin) return borvtest::ReadAll(folder / "played.raw");
    return Played().value_or(std::vector<BYTE>{});
  }

  // A thread that notes how much the device had played at each moment.
  void StartWatching() {
    watching = true;
    watcher = std::thread([this] {
      while (watching) {
        const auto played = Played();
        const auto now = TClock::now();
        if (played) {
          std::lock_guard guard(lock);
          timeline.push_back({now, played->size() / kFrame});
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  void StopWatching() {
    watching = false;
    if (watcher.joinable()) watcher.join();
  }
  // The frames played by the first look at the device at or after `when`.
  std::optional<std::size_t> PlayedBy(TClock::time_point when) {
    std::lock_guard guard(lock);
    for (const auto& [at, frames] : timeline)
      if (at >= when) return frames;
    return std::nullopt;
  }
  // When the device had first played `frames`.
  std::optional<TClock::time_point> HeardAt(std::size_t frames) {
    std::lock_guard guard(lock);
    for (const auto& [at, played] : timeline)
      if (played >= frames) return at;
    return std::nullopt;
  }

  borvtest::TTempFolder folder;
  std::shared_ptr<TSimWaveOutDriver> sim;
  std::unique_ptr<borvtest::TSoundServer> server;
  std::shared_ptr<TWaveOutDriver> driver;
  std::unique_ptr<TWaveOutStream> stream;
  std::mutex lock;
  std::vector<TClock::time_point> done;
  std::vector<std::pair<TClock::time_point, std::size_t>> timeline;
  std::atomic<bool> watching{false};
  std::thread watcher;
};

// Where the start of `wanted` is in `played`, and how much of it follows there.
std::string Where(const std::vector<BYTE>& played, const std::vector<BYTE>& wanted) {
  const auto at = std::search(played.begin(), played.end(), wanted.begin(), wanted.begin() + 64);
  if (at == played.end())
    return "; its first frames are nowhere in the " + std::to_string(played.size()) +
           " bytes played";
  const auto [p, w] = std::mismatch(at, played.end(), wanted.begin(), wanted.end());
  return "; it starts at byte " + std::to_string(at - played.begin()) + " of " +
         std::to_string(played.size()) + " played, and " + std::to_string(w - wanted.begin()) +
         " of its " + std::to_string(wanted.size()) + " bytes follow";
}

// Odd sizes: every block but the last two ends in half a frame.
TEST_P(DriverContract, PlaysTheBytesInOrderWithoutTrailingPartialFrames) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::vector<std::size_t> sizes = {4097, 3, 8191, 16384, 2};
  std::vector<std::vector<BYTE>> blocks;
  std::vector<BYTE> expected;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    blocks.push_back(Pattern(sizes[i], static_cast<int>(i)));
    // The simulated device records whole blocks: the engine's feed tests compare them with
    // the client's bytes. Every real driver drops the half frame.
    const auto heard = GetParam() == TDevice::Sim ? blocks.back() : WholeFrames(blocks.back());
    expected.insert(expected.end(), heard.begin(), heard.end());
  }
  for (const auto& b : blocks) stream->Write(b.data(), static_cast<DWORD>(b.size()));
  ASSERT_TRUE(AllDone(blocks.size()));
  EXPECT_EQ(stream->Close(), MMSYSERR_NOERROR);
  StopWatching();
  auto played = PlayedAfterClose();
  ASSERT_GE(played.size(), expected.size()) << "the device played less than it was given";
  played.resize(expected.size()); // a server's record goes on with silence
  EXPECT_EQ(played, expected);
}

// Six blocks of 100 ms: each reported once, in order, after its last frame was heard, and the
// last one promptly (a device that reports it only at its stuck limit takes 2 s more).
TEST_P(DriverContract, ReportsEachBlockOnceInOrderOnlyOnceItIsHeard) {
  ASSERT_NO_FATAL_FAILURE(Open());
  constexpr std::size_t kBlockFrames = kRate / 10;
  std::vector<std::vector<BYTE>> blocks;
  for (int i = 0; i < 6; ++i) blocks.push_back(Pattern(kBlockFrames * kFrame, i));
  const auto start = TClock::now();
  for (const auto& b : blocks) stream->Write(b.data(), static_cast<DWORD>(b.size()));
  ASSERT_TRUE(AllDone(blocks.size()));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(DoneCount(), blocks.size()) << "a block reported twice, or one never written";
  StopWatching();
  std::vector<TClock::time_point> times;
  {
    std::lock_guard guard(lock);
    times = done;
  }
  // A server's record grows in its sink's chunks, behind what the server counts as played:
  // up to 30 ms of it is allowed there (seen: 17 ms on PulseAudio under ASan).
  const bool server = GetParam() == TDevice::Pulse || GetParam() == TDevice::PipeWire;
  const std::size_t chunk = server ? kRate * 30 / 1000 : 0;
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    const auto played = PlayedBy(times[k]);
    if (!played) continue; // a device that plays at once
    EXPECT_GE(*played + chunk, (k + 1) * kBlockFrames)
        << "block " << k << " reported before it was heard";
  }
  const auto heardAll = HeardAt(blocks.size() * kBlockFrames).value_or(start);
  const std::chrono::duration<double> late = times.back() - heardAll;
  EXPECT_LT(late.count(), 1.0) << "the last block was reported " << late.count()
                               << " s after it was heard";
}

// First while paused, where nothing of them has played (on every device), then while they
// play (on the devices that play in real time, where they are still queued then).
TEST_P(DriverContract, ResetForgetsTheQueuedBlocks) {
  ASSERT_NO_FATAL_FAILURE(Open());
  constexpr std::size_t kBlockFrames = kRate / 10;
  std::vector<std::vector<BYTE>> blocks;
  for (int i = 0; i < 10; ++i) blocks.push_back(Pattern(kBlockFrames * kFrame, i));
  ASSERT_EQ(stream->Pause(), MMSYSERR_NOERROR);
  for (int i = 0; i < 3; ++i) stream->Write(blocks[i].data(), static_cast<DWORD>(blocks[i].size()));
  ASSERT_EQ(stream->Reset(), MMSYSERR_NOERROR);
  ASSERT_EQ(stream->Restart(), MMSYSERR_NOERROR);
  const auto first = Pattern(kBlockFrames * kFrame, 98);
  stream->Write(first.data(), static_cast<DWORD>(first.size()));
  ASSERT_TRUE(AllDone(1));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(DoneCount(), 1u) << "a block forgotten while paused was reported";

  const bool paced = Played().has_value();
  std::vector<BYTE> second;
  if (paced) {
    for (const auto& b : blocks) stream->Write(b.data(), static_cast<DWORD>(b.size()));
    ASSERT_TRUE(AllDone(2));
    ASSERT_EQ(stream->Reset(), MMSYSERR_NOERROR);
    const std::size_t reported = DoneCount();
    ASSERT_LT(reported, 1 + blocks.size()) << "all had played before the reset";
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(DoneCount(), reported) << "a block forgotten by the reset was reported";
    second = Pattern(kBlockFrames * kFrame, 99);
    stream->Write(second.data(), static_cast<DWORD>(second.size()));
    ASSERT_TRUE(AllDone(reported + 1));
  }
  EXPECT_EQ(stream->Close(), MMSYSERR_NOERROR);
  StopWatching();
  const auto played = PlayedAfterClose();
  ASSERT_GE(played.size(), first.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), played.begin()))
      << "what was written after the reset did not play first, from its first frame";
  if (paced) {
    const auto at = std::search(played.begin(), played.end(), second.begin(), second.end());
    ASSERT_NE(at, played.end()) << "the block written after the second reset was not played whole"
                                << Where(played, second);
    EXPECT_LT(at - played.begin(), static_cast<long>((1 + blocks.size()) * first.size()))
        << "the forgotten blocks were played before it";
  }
}

// The API layer keeps a device with queued headers open; the driver plays them out.
TEST_P(DriverContract, CloseNeedsAnEmptyQueue) {
  SetWaveOutDriver(driver);
  HWAVEOUT device = nullptr;
  ASSERT_EQ(waveOutOpen(&device, WAVE_MAPPER, &kFormat, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  auto bytes = Pattern(kRate / 5 * kFrame, 5);
  WAVEHDR header{};
  header.lpData = reinterpret_cast<LPSTR>(bytes.data());
  header.dwBufferLength = static_cast<DWORD>(bytes.size());
  waveOutPrepareHeader(device, &header, sizeof header);
  waveOutWrite(device, &header, sizeof header);
  EXPECT_EQ(waveOutClose(device), WAVERR_STILLPLAYING);
  EXPECT_TRUE(Eventually([&] { return header.dwFlags.load() & WHDR_DONE; }));
  EXPECT_EQ(waveOutClose(device), MMSYSERR_NOERROR);
  SetWaveOutDriver(nullptr);
  auto played = PlayedAfterClose();
  ASSERT_GE(played.size(), bytes.size()) << "closing too early cut the block short";
  played.resize(bytes.size());
  EXPECT_EQ(played, bytes);
}

std::string DeviceName(const ::testing::TestParamInfo<TDevice>& info) {
  static const char* const names[] = {"Sim",        "FilePlugin", "TestCard",
                                      "FrozenCard", "PulseAudio", "PipeWire"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Drivers, DriverContract,
                         ::testing::Values(TDevice::Sim, TDevice::FilePlugin, TDevice::Card,
                                           TDevice::FrozenCard, TDevice::Pulse, TDevice::PipeWire),
                         DeviceName);

} // namespace
