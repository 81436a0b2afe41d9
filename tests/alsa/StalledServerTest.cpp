// The ALSA driver on a sound server that stops answering, as a hung or swapped-out server
// does: a private PulseAudio or PipeWire stopped with SIGSTOP at each phase of a playback.
// Every call must return within the driver's limits, and once the server goes on (SIGCONT)
// the device must be closed and its threads and descriptors freed at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "FileTestSupport.h"
#include "MMSystem.h"
#include "RowName.h"
#include "ServerStall.h"
#include "SoundServer.h"
#include "StressSupport.h"
#include "WaveDriver.h"
#include "borvwave.h"

namespace {

using namespace std::chrono_literals;
using TRealClock = std::chrono::steady_clock;
using borvtest::TServerKind;

const WAVEFORMATEX kFormat = PcmWaveFormat(1, PreviewFile.SampleRate, 16);
constexpr std::size_t kFrame = 2;

// For an open, or a reset and close together: the driver's limits (kOpenLimit, kAnswerLimit),
// and a request after one that timed out answers at once; broken drivers took 5 s to fail an
// open, 2 s for each request, or did not return until the server went on.
constexpr std::chrono::milliseconds kCallBound = 2000ms;
constexpr std::chrono::milliseconds kRescue = 8000ms;

enum class TPhase { BeforeTheOpen, MidTone, AfterAnUnderrun, DuringTheClose };

using borvtest::Seconds;

class StalledServer : public ::testing::Test, public borvtest::TStallFixture<TPhase> {
public:
  static const std::vector<TRow>& Rows() {
    static const auto rows =
        borvtest::StallRows<TPhase>({{TPhase::BeforeTheOpen, "BeforeTheOpen"},
                                     {TPhase::MidTone, "MidTone"},
                                     {TPhase::AfterAnUnderrun, "AfterAnUnderrun"},
                                     {TPhase::DuringTheClose, "DuringTheClose"}});
    return rows;
  }

protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartServer(folder / "server", kRescue));
    driver = NewWaveOutDriver("Alsa");
    // Once, so that what libasound and the plugin load for good is there before the count.
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(stream->Close(), MMSYSERR_NOERROR);
    stream.reset();
    CountWhatIsHeld();
  }
  void TearDown() override {
    stall.reset();
    stream.reset();
    server.reset(); // before its folder goes
  }

  void Open() {
    ASSERT_EQ(driver->Open(
                  WAVE_MAPPER, kFormat, [this] { BlockDone(); }, stream),
              MMSYSERR_NOERROR);
  }
  // Device thread.
  void BlockDone() {
    std::lock_guard guard(lock);
    ++done;
  }
  std::size_t Done() {
    std::lock_guard guard(lock);
    return done;
  }
  void Write(const std::vector<BYTE>& block) {
    stream->Write(block.data(), static_cast<DWORD>(block.size()));
  }

  // A driver that waits for the server would hang the test: the server goes on by itself
  // after kRescue, and the call that waited shows that long.
  void Stop() { ASSERT_TRUE(stall->Stop()) << "the server process was not there to stop"; }

  // Runs `call`, prints how long it took and adds that to `total`.
  template <class Call> MMRESULT Timed(const char* what, Call call, TRealClock::duration& total) {
    const auto start = TRealClock::now();
    const MMRESULT result = call();
    const auto took = TRealClock::now() - start;
    total += took;
    std::printf("%s: %u after %.3f s\n", what, result, Seconds(took));
    return result;
  }

  std::vector<BYTE> Block(double seconds) const {
    return std::vector<BYTE>(static_cast<std::size_t>(seconds * kFormat.nSamplesPerSec) * kFrame,
                             0x11);
  }

  borvtest::TTempFolder folder;
  std::shared_ptr<TWaveOutDriver> driver;
  std::unique_ptr<TWaveOutStream> stream;
  std::mutex lock; // the count of blocks done
  std::size_t done = 0;
};

// The server stops at the row's phase; then the device plays a tone (if it opened), is reset
// and closed, as the engine does on Stop or when the window closes.
INSTANTIATE_TEST_SUITE_P(, StalledServer, ::testing::ValuesIn(StalledServer::Rows()),
                         borvtest::RowName);

TEST_P(StalledServer, EveryCallReturnsAndTheDeviceIsFreedWhenTheServerGoesOn) {
  const auto tone = Block(0.1);
  TRealClock::duration calls{};
  if (row->phase == TPhase::BeforeTheOpen) {
    ASSERT_NO_FATAL_FAILURE(Stop());
    const MMRESULT result = Timed(
        "open",
        [&] {
          return driver->Open(
              WAVE_MAPPER, kFormat, [this] { BlockDone(); }, stream);
        },
        calls);
    // The pipewire plugin (0.3.65) opens without an answer from its server; the pulse plugin
    // (libasound2-plugins 1.2.7.1) waits for one.
    if (result != MMSYSERR_NOERROR) {
      EXPECT_LT(Seconds(calls), Seconds(kCallBound)) << "the open did not fail within its limit";
      stream.reset();
      ExpectFreedOnceTheServerGoesOn();
      return;
    }
    for (int i = 0; i < 4; ++i) Write(tone);
    std::this_thread::sleep_for(300ms);
  } else {
    ASSERT_NO_FATAL_FAILURE(Open());
    if (row->phase == TPhase::MidTone) {
      for (int i = 0; i < 10; ++i) Write(tone);
      std::this_thread::sleep_for(300ms);
      ASSERT_NO_FATAL_FAILURE(Stop());
      std::this_thread::sleep_for(300ms);
    } else {
      Write(tone);
      ASSERT_TRUE(Eventually([&] { return Done() == 1; })) << "the first block never played";
      std::this_thread::sleep_for(300ms); // the stream has run dry
      ASSERT_NO_FATAL_FAILURE(Stop());
      if (row->phase == TPhase::AfterAnUnderrun) {
        Write(tone); // the stream starts again, on a server that does not answer
        std::this_thread::sleep_for(300ms);
      }
    }
  }
  if (row->phase != TPhase::DuringTheClose) {
    EXPECT_EQ(Timed(
                  "reset", [&] { return stream->Reset(); }, calls),
              MMSYSERR_NOERROR);
  }
  EXPECT_EQ(Timed(
                "close", [&] { return stream->Close(); }, calls),
            MMSYSERR_NOERROR);
  Timed(
      "release", [&] { return stream.reset(), MMSYSERR_NOERROR; }, calls);
  // Closing the window makes these calls: together they must leave time for the rest.
  EXPECT_LT(Seconds(calls), Seconds(kCallBound)) << "the reset and close took too long";
  ExpectFreedOnceTheServerGoesOn();
}

} // namespace
