// The engine on the ALSA driver through a sound server that stops answering (SIGSTOP), as the
// window drives it: a start, a stop, the natural end and the component's destruction, each
// with a private PulseAudio or PipeWire stopped at one phase of a one-second tone. What the
// engine promises its client must hold within the driver's limits: the call returns, with
// OnPlayStop once and no error, and the engine keeps neither device nor heap; once the server
// goes on, nothing of the device is left in the process or at the server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AlsaPlayback.h"
#include "RowName.h"
#include "ServerStall.h"
#include "SoundServer.h"
#include "Windows.h"
#include "borvwave.h"

namespace {

using namespace std::chrono_literals;
using TRealClock = std::chrono::steady_clock;
using borvtest::TServerKind;

// What the window waits for in one call: the driver's limit (kAnswerLimit) and the engine's
// handshakes.
// Broken: a start took 5 s to show its box, a stop 2 s and then raised "演奏を終了できません。",
// the destruction 6 s.
constexpr auto kCallBound = 2500ms;
// The natural end on a stopped server: the driver's 2 s without progress, then the close.
constexpr auto kEndBound = 5000ms;
// A call that waits for the server would hang the test: the server goes on by itself then.
constexpr auto kRescue = 8000ms;

enum class TPhase {
  BeforeTheStart,
  MidTone,
  AfterTheLastWrite,
  DuringTheDestruction,
  // The component destroyed while the worker is inside the refill that ends the data, so that
  // the refill's Write comes from within the destructor.
  DuringARefill
};

using borvtest::Seconds;

class EngineOnStalledServer : public AlsaPlayback, public borvtest::TStallFixture<TPhase> {
public:
  static const std::vector<TRow>& Rows() {
    static const auto rows =
        borvtest::StallRows<TPhase>({{TPhase::BeforeTheStart, "BeforeTheStart"},
                                     {TPhase::MidTone, "MidTone"},
                                     {TPhase::AfterTheLastWrite, "AfterTheLastWrite"},
                                     {TPhase::DuringTheDestruction, "DuringTheDestruction"},
                                     {TPhase::DuringARefill, "DuringARefill"}});
    return rows;
  }

  EngineOnStalledServer() : AlsaPlayback("EngineOnStalledServer") {}

protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartServer(folder / "server", kRescue));
    // The preview's tone, in four blocks: the data ends at the first refill after priming.
    StartClient(PreviewFile.SampleRate, 16, PreviewFile.DataSize / 4, PreviewFile.DataSize);
    pcm->SetOnPlayStop([this](TObject*) {
      FSent = 0;
      ++FStops;
    });
    FBeforeRefill = [this](int) { ++refills; };
    // Once through, so that what libasound and the plugin load for good is there before the
    // counts.
    ASSERT_NO_FATAL_FAILURE(ExpectEndsByItself());
    FStops = FEnds = 0;
    refills = 0;
    CountWhatIsHeld();
    heaps = win32test::LiveHeaps();
  }
  void TearDown() override {
    stall.reset();
    AlsaPlayback::TearDown();
    server.reset();
  }

  void Stop() { ASSERT_TRUE(stall->Stop()) << "the server process was not there to stop"; }

  // Runs `call` and expects it to return within kCallBound.
  template <class Call> void Timed(const char* what, Call call) {
    const auto start = TRealClock::now();
    call();
    const auto took = TRealClock::now() - start;
    std::printf("%s returned after %.3f s\n", what, Seconds(took));
    EXPECT_LT(took, kCallBound) << what << " waited for the server";
  }

  // Plays, then waits `time` (of the tone, if the server plays).
  void PlayFor(std::chrono::milliseconds time) {
    pcm->Play();
    ASSERT_NE(pcm->lhWaveOut(), 0) << "the device did not open";
    std::this_thread::sleep_for(time);
  }

  void ExpectNothingKept() {
    EXPECT_EQ(pcm ? pcm->lhWaveOut() : 0, 0);
    EXPECT_EQ(win32test::LiveHeaps(), heaps) << "the engine kept a heap for the device";
  }

  // And the server keeps no stream of the engine's.
  void ExpectFreedOnceTheServerGoesOn() {
    borvtest::TStallFixture<TPhase>::ExpectFreedOnceTheServerGoesOn();
    EXPECT_TRUE(Eventually([&] {
      for (const auto& stream : server->Streams())
        if (!stream.removed) return false;
      return true;
    })) << "the server kept a stream of the engine's";
  }

  std::size_t heaps = 0;
  std::atomic<int> refills{0};
};

INSTANTIATE_TEST_SUITE_P(, EngineOnStalledServer,
                         ::testing::ValuesIn(EngineOnStalledServer::Rows()), borvtest::RowName);

TEST_P(EngineOnStalledServer, EveryCallReturnsAndNothingIsKept) {
  switch (row->phase) {
  case TPhase::BeforeTheStart: {
    ASSERT_NO_FATAL_FAILURE(Stop());
    std::vector<std::string> boxes;
    Timed("Play", [&] { boxes = BoxesOfPlay(); });
    if (pcm->lhWaveOut() == 0) {
      EXPECT_EQ(boxes, std::vector<std::string>{"Error|Wave デバイスを使用できません"});
      EXPECT_EQ(FStops.load(), 0);
    } else {
      // The pipewire plugin (0.3.65) opens without an answer from its server; the pulse
      // plugin (libasound2-plugins 1.2.7.1) waits for one.
      EXPECT_EQ(row->server, TServerKind::PipeWire) << "the device opened on a stopped server";
      EXPECT_TRUE(boxes.empty());
      Timed("Stop", [&] { pcm->Stop(); });
      EXPECT_EQ(FStops.load(), 1);
      ExpectNothingKept();
    }
    break;
  }
  case TPhase::AfterTheLastWrite: {
    ASSERT_NO_FATAL_FAILURE(PlayFor(0ms));
    // The refill after priming hands over the end of the data.
    ASSERT_TRUE(Eventually([&] { return refills.load() >= 5; }));
    ASSERT_NO_FATAL_FAILURE(Stop());
    const auto start = TRealClock::now();
    EXPECT_TRUE(Eventually([&] { return FStops.load() == 1; })) << "the playback never ended";
    const auto took = TRealClock::now() - start;
    std::printf("OnPlayStop %.3f s after the server stopped\n", Seconds(took));
    EXPECT_LT(took, kEndBound);
    Timed("Stop", [&] { pcm->Stop(); });
    EXPECT_EQ(FStops.load(), 1);
    ExpectNothingKept();
    break;
  }
  case TPhase::DuringARefill: {
    std::atomic<bool> destroying{false}, held{false};
    FBeforeRefill = [&](int) {
      if (++refills != 5) return;
      held = true;
      Eventually([&] { return destroying.load(); });
      // The test's thread is inside the destructor by now, waiting for this turn to end.
      std::this_thread::sleep_for(100ms);
    };
    pcm->Play();
    ASSERT_TRUE(Eventually([&] { return held.load(); })) << "no refill after the priming";
    ASSERT_NO_FATAL_FAILURE(Stop());
    destroying = true;
    Timed("destroying the component", [&] { pcm.reset(); });
    EXPECT_EQ(refills.load(), 5);
    EXPECT_EQ(FStops.load(), 1);
    ExpectNothingKept();
    break;
  }
  case TPhase::MidTone:
  case TPhase::DuringTheDestruction:
    ASSERT_NO_FATAL_FAILURE(PlayFor(300ms));
    ASSERT_NO_FATAL_FAILURE(Stop());
    if (row->phase == TPhase::MidTone) {
      std::this_thread::sleep_for(300ms);
      Timed("Stop", [&] { pcm->Stop(); });
      EXPECT_EQ(FEnds.load(), 0);
    } else {
      Timed("destroying the component", [&] { pcm.reset(); });
    }
    EXPECT_EQ(FStops.load(), 1);
    ExpectNothingKept();
    break;
  }
  ExpectFreedOnceTheServerGoesOn();
}

} // namespace
