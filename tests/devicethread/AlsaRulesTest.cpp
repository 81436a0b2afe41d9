// The ALSA backend's rules on the device thread, over scripted libasound calls on virtual
// time: for each sequence of returns that cards and plugins give (an underrun, the frozen
// delay of a sound server, no delay since a prepare, -ESTRPIPE, -EINTR, -EAGAIN, -ENODEV, a
// plugin that fails after every recovery, a prepare that never returns), the exact time at
// which each block is reported done and what each call answers.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AlsaPcm.h"
#include "RowName.h"
#include "ScriptedDevice.h"
#include "VirtualClock.h"

namespace {

using namespace devicetest;

// What the scripted libasound returns, beyond a card that plays at its rate and reports its
// delay, with -EPIPE once it has run dry.
struct TAlsaScript {
  std::optional<std::int64_t> frozenDelay = {}; // once dry: XRUN, delay 0 with this figure
  bool noDelayAfterDrop = false;                // a stream prepared after a drop says delay 0
  std::optional<TMs> suspendAt = {};            // -ESTRPIPE from then on...
  TMs resumableAt{0};                           // ...snd_pcm_resume -EAGAIN until then
  bool resumes = true;                          // false: -ENOSYS
  std::optional<TMs> interruptAt = {};          // one -EINTR from snd_pcm_writei
  std::optional<TMs> wouldBlockAt = {};         // three -EAGAIN from snd_pcm_writei
  std::optional<TMs> unpluggedAt = {};          // -ENODEV from every call
  std::optional<TMs> failingAt = {};            // -EPIPE from every call; prepare succeeds
  bool prepareHangs = false;                    // a prepare never returns until released
  TMs firstDelayWaits{0};                       // the first snd_pcm_delay takes this long
};

class TScriptedPcm final : public TAlsaPcm {
public:
  TScriptedPcm(TAlsaScript script, TTime start, std::shared_ptr<THold> hold,
               std::shared_ptr<std::vector<std::string>> closes)
      : FScript(std::move(script)), FStart(start), FHold(std::move(hold)),
        FCloses(std::move(closes)) {
    if (FScript.suspendAt) FDevice.Suspend(At(*FScript.suspendAt), At(FScript.resumableAt));
  }

  int Open(const std::string&) override { return 0; }
  MMRESULT Configure(const WAVEFORMATEX&, std::int64_t& period, std::int64_t& buffer,
                     bool& canPause) override {
    period = kPeriod;
    buffer = kBuffer;
    canPause = false;
    return MMSYSERR_NOERROR;
  }
  int Wait(int milliseconds) override {
    TTime now = Clock().Now();
    if (const int err = Error(now)) return err;
    TTime wake = std::min(now + TMs(milliseconds), FDevice.RoomFor(kPeriod, now));
    for (const auto& at : {FScript.suspendAt, FScript.unpluggedAt, FScript.failingAt})
      if (at && At(*at) > now) wake = std::min(wake, At(*at));
    if (wake > now) Clock().SleepFor(wake - now);
    now = Clock().Now();
    if (const int err = Error(now)) return err;
    return FDevice.Room(now) >= kPeriod ? 1 : 0;
  }
  std::int64_t Avail() override {
    const TTime now = Clock().Now();
    if (const int err = Error(now)) return err;
    return FDevice.Room(now);
  }
  std::int64_t Write(const void*, std::int64_t frames) override {
    const TTime now = Clock().Now();
    if (const int err = Error(now)) return err;
    if (OnceAt(FScript.interruptAt, now, FInterrupts, 1)) return -EINTR;
    if (OnceAt(FScript.wouldBlockAt, now, FWouldBlocks, 3)) return -EAGAIN;
    const std::int64_t taken = std::min(frames, FDevice.Room(now));
    FDevice.Wrote(taken, now);
    return taken;
  }
  int Delay(std::int64_t& frames) override {
    if (std::exchange(FFirstDelay, false) && FScript.firstDelayWaits > TMs(0))
      Clock().SleepFor(FScript.firstDelayWaits);
    const TTime now = Clock().Now();
    frames = 0;
    if (const int err = Error(now); err && err != -EPIPE) return err;
    if (Xrun(now)) {
      if (!FScript.frozenDelay) return -EPIPE;
      frames = *FScript.frozenDelay;
      return 0;
    }
    if (!FNoDelay) frames = FDevice.Written() - FDevice.Played(now);
    return 0;
  }
  TState State() override {
    const TTime now = Clock().Now();
    if (FSuspended || (FScript.suspendAt && FDevice.Suspended(now))) return TState::Suspended;
    return Xrun(now) ? TState::Xrun : FDevice.Written() > 0 ? TState::Running : TState::Other;
  }
  int Resume() override {
    if (!FScript.resumes) return -ENOSYS;
    if (Clock().Now() < At(FScript.resumableAt)) return -EAGAIN;
    FSuspended = false;
    return 0;
  }
  int Prepare() override {
    if (FScript.prepareHangs) FHold->Enter();
    const TTime now = Clock().Now();
    if (Unplugged(now)) return -ENODEV;
    FDevice.Restart();
    FDevice.Suspend({}, {});
    FSuspended = false;
    FScript.suspendAt.reset();
    FNoDelay = FDropped && FScript.noDelayAfterDrop;
    FDropped = false;
    return 0;
  }
  int Pause(bool) override { return -ENOSYS; }
  int Drop() override {
    FDevice.Restart();
    FDropped = true;
    return Unplugged(Clock().Now()) ? -ENODEV : 0;
  }
  // Closed whatever it returns, as snd_pcm_close.
  int Close() override {
    const int err = Unplugged(Clock().Now()) ? -ENODEV : 0;
    FCloses->push_back(std::to_string(err));
    return err;
  }

private:
  TTime At(TMs ms) const { return FStart + ms; }
  bool Unplugged(TTime now) const { return FScript.unpluggedAt && now >= At(*FScript.unpluggedAt); }
  // A running stream that has played all it was given has run dry.
  bool Xrun(TTime now) const { return FDevice.Dry(now) || Failing(now); }
  bool Failing(TTime now) const { return FScript.failingAt && now >= At(*FScript.failingAt); }
  int Error(TTime now) {
    if (Unplugged(now)) return -ENODEV;
    if (FScript.suspendAt && now >= At(*FScript.suspendAt))
      FSuspended = FSuspended || FDevice.Suspended(now);
    if (FSuspended) return -ESTRPIPE;
    if (Xrun(now)) return -EPIPE;
    return 0;
  }
  bool OnceAt(const std::optional<TMs>& at, TTime now, int& count, int times) {
    if (!at || now < At(*at) || count >= times) return false;
    ++count;
    return true;
  }

  TAlsaScript FScript;
  const TTime FStart;
  const std::shared_ptr<THold> FHold;
  const std::shared_ptr<std::vector<std::string>> FCloses;
  TPlayingDevice FDevice;
  bool FSuspended = false, FDropped = false, FNoDelay = false, FFirstDelay = true;
  int FInterrupts = 0, FWouldBlocks = 0;
};

// What the client does, at a time in ms from the start.
struct TStep {
  long at;
  enum class TWhat { WriteAll, WriteOne, Reset } what;
};

struct TAlsaRow {
  std::string name;
  TAlsaScript script;
  std::vector<long> reported;
  std::vector<TStep> steps = {{0, TStep::TWhat::WriteAll}};
  long resetAnswered = -1; // when the reset returned, for a row that resets
};

class AlsaRules : public ::testing::TestWithParam<TAlsaRow> {
public:
  using TRow = TAlsaRow;
  static const std::vector<TRow>& Rows() {
    using W = TStep::TWhat;
    // Six blocks of 100 ms; a period is 50 ms, the buffer 200 ms.
    static const std::vector<TRow> rows = {
        {"UnderrunAfterTheLastWrite", {}, {100, 200, 300, 400, 500, 600}},
        // PulseAudio's and PipeWire's plugins: XRUN, but a delay frozen at the server's latency.
        {"FrozenDelay", {.frozenDelay = 400}, {100, 200, 300, 400, 500, 650}},
        // The pulse plugin after a reset (asked at 125 ms, done at 150 ms when the thread is back
        // from its wait for room): delay 0 while the new stream plays. Held to
        // the clock less 30 ms of server latency (280, 380, ... 780 ms), seen at the next write
        // while there is more to write (300, 400, 500), on time after that; the stream runs
        // dry at 750 ms, seen at the next look.
        {"NoDelaySinceAPrepare",
         {.frozenDelay = 0, .noDelayAfterDrop = true},
         {100, 300, 400, 500, 580, 680, 758},
         {{0, W::WriteAll}, {125, W::Reset}, {150, W::WriteAll}}},
        // Suspended at 260 ms, resumed at 360 ms with its buffer: heard 100 ms later than planned.
        {"SuspendedAndResumed",
         {.suspendAt = TMs(260), .resumableAt = TMs(360)},
         {100, 200, 400, 500, 600, 700}},
        // A card that cannot resume starts afresh: what its buffer held is given up at once.
        {"SuspendedAndNotResumable",
         {.suspendAt = TMs(260), .resumableAt = TMs(360), .resumes = false},
         {100, 200, 260, 260, 310, 410}},
        // The pulse plugin's first delay waits for the server's first timing update: 80 ms on a
        // loaded machine, longer than a period. The stream holds a buffer-full by then.
        {"FirstDelayWaitsForTheServer",
         {.firstDelayWaits = TMs(80)},
         {100, 200, 300, 400, 500, 600}},
        {"Interrupted", {.interruptAt = TMs(250)}, {100, 200, 300, 400, 500, 600}},
        {"WouldBlock", {.wouldBlockAt = TMs(250)}, {100, 200, 300, 400, 500, 600}},
        {"Unplugged", {.unpluggedAt = TMs(260)}, {100, 200, 260, 260, 260, 260}},
        // The pipewire plugin whose server is gone (0.3.65): every call -EPIPE, every recovery
        // succeeds. Tried again each period, until nothing has moved for 2 s.
        {"FailsAfterEveryRecovery", {.failingAt = TMs(260)}, {100, 200, 260, 260, 2310, 2310}},
        // The pulse plugin on a server stopped after an underrun: the prepare never returns. The
        // reset gives up after kAnswerLimit, and every block is over then.
        {"PrepareNeverReturns",
         {.prepareHangs = true},
         {100, 1500},
         {{0, W::WriteOne}, {300, W::WriteOne}, {500, W::Reset}},
         1500},
    };
    return rows;
  }
  const TRow* const row = &GetParam();

protected:
  void SetUp() override {
    ASSERT_TRUE(VirtualTimeInstalled());
    JoinTheClock();
  }
  void TearDown() override {
    hold->Release();
    stream.reset();
    EXPECT_TRUE(Eventually([&] { return closes.use_count() == 1; })) << "the device stayed";
  }

  TClient client;
  std::shared_ptr<THold> hold = std::make_shared<THold>();
  std::shared_ptr<std::vector<std::string>> closes = std::make_shared<std::vector<std::string>>();
  std::unique_ptr<TWaveOutStream> stream;
};

INSTANTIATE_TEST_SUITE_P(, AlsaRules, ::testing::ValuesIn(AlsaRules::Rows()), borvtest::RowName);

TEST_P(AlsaRules, EachBlockIsReportedOnceItIsHeard) {
  client.Begin();
  ASSERT_EQ(
      OpenDeviceThread(
          NewAlsaBackend(std::make_unique<TScriptedPcm>(row->script, Clock().Now(), hold, closes),
                         "default", true),
          kFormat, [this] { client.BlockDone(); }, stream),
      MMSYSERR_NOERROR);
  int next = 0;
  for (const TStep& step : row->steps) {
    client.SleepUntil(TMs(step.at));
    switch (step.what) {
    case TStep::TWhat::WriteAll:
      for (int k = 0; k < kBlocks; ++k) client.Write(*stream, next++);
      break;
    case TStep::TWhat::WriteOne:
      client.Write(*stream, next++);
      break;
    case TStep::TWhat::Reset:
      EXPECT_EQ(stream->Reset(), MMSYSERR_NOERROR);
      if (row->resetAnswered >= 0) {
        EXPECT_EQ(client.Since().count(), row->resetAnswered);
      }
      break;
    }
  }
  ASSERT_TRUE(client.WaitDone(row->reported.size())) << Times(client.Done());
  client.SleepUntil(TMs(3000));
  EXPECT_EQ(Times(client.Done()), Times(row->reported));
  // snd_pcm_close frees the handle whatever it returns: the device is released.
  EXPECT_EQ(stream->Close(), MMSYSERR_NOERROR);
}

} // namespace
