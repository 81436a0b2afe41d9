// Random sequences of Play, Stop, Write (good and bad, inside OnBufferEmpty and outside it),
// pause commands, property changes, device and heap faults and component teardown, against
// the simulated device in each of its modes. Seeded and watched: a step that hangs aborts
// the run with its seed; after each sequence no thread, descriptor or heap may be left.
// On virtual time, so that a row runs many sequences: BORV_STRESS_SEQUENCES per row (a few
// dozen in the suite), each seeded from the row's seed, which BORV_STRESS_SEED derives anew
// for every row; BORV_STRESS_ONLY=<seed> runs just the sequence of that seed.
#include <sstream>

#include "EngineFixture.h"
#include "StressSupport.h"
#include "VirtualClock.h"

namespace {

using stresstest::TChoices;
using TMode = TSimWaveOutDriver::TMode;

struct TStressRow {
  const char* name;
  TMode mode;
  double speed;       // Paced: how much faster than real time
  bool completer;     // Manual: a thread of the test finishes blocks
  std::uint32_t seed; // the row's seed unless BORV_STRESS_SEED gives one
};

// Sequences per row in the suite; each costs a few milliseconds on virtual time.
constexpr long kSuiteSequences = 32;

// A seed of its own for each (seed, salt): rows and sequences never share a run.
std::uint32_t Derive(std::uint32_t seed, std::uint32_t salt) {
  std::uint64_t z = (static_cast<std::uint64_t>(seed) << 32 | salt) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<std::uint32_t>(z ^ (z >> 31));
}

// What OnBufferEmpty does on one call.
enum class TRefill { Full, Part, End, Skip, Twice, TooLarge, Negative, NilWithCount, Throw };
// How often each is chosen: a well-behaved client, then one that gets everything wrong.
constexpr int kCalm[] = {80, 14, 3, 1, 0, 1, 0, 1, 0};
constexpr int kHostile[] = {30, 10, 10, 10, 10, 10, 5, 5, 10};

const char* const kFull = "バッファがいっぱいです.";
const char* const kTooLarge = "サイズが大きすぎます";
const char* const kNoHandler = "OnBufferEmpty に関連付けられていません";
const char* const kNoMemory = "メモリが足りません";
const char* const kNoReset = "演奏を終了できません。";
const char* const kNoClose = "Wave デバイスを開放できません。";
const char* const kRefillFailed = "stress: refill failed";
const char* const kStartFailed = "stress: OnPlayStart failed";
const char* const kStopFailed = "stress: OnPlayStop failed";

constexpr std::size_t kMaxBuffer = 16384;

class TSequence {
public:
  TSequence(const TStressRow& row, std::uint32_t seed)
      : FRow(row), FSeed(seed), FChoose(seed), FWorkerChoose(seed ^ 0x9E3779B9u),
        FTestThread(std::this_thread::get_id()) {
    for (std::size_t i = 0; i < FData.size(); ++i) FData[i] = static_cast<BYTE>(i * 29 + 3);
  }

  std::string Run(int steps, std::chrono::milliseconds budget, stresstest::TWatchdog& watchdog) {
    sim = std::make_shared<TSimWaveOutDriver>(FRow.mode, FRow.speed);
    SetWaveOutDriver(sim);
    SetMessageBoxHost({[this](const std::string& text, const std::string& caption, UINT) {
                         ++FBoxes;
                         if (text != "Wave デバイスを使用できません" || caption != "Error")
                           Violation("device box \"" + caption + "\" \"" + text + "\"");
                         return IDOK;
                       },
                       nullptr});
    if (FRow.completer) {
      // Every device call wakes a completer that had nothing to finish.
      sim->SetCallHook([this](const std::string&) {
        {
          std::lock_guard guard(FCompleterLock);
          FDeviceCalled = true;
        }
        FCompleterWake.NotifyAll();
      });
      FCompleter = StartThread([this] { Complete(); });
    }
    NewComponent();

    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (FStep = 0; FStep < steps && std::chrono::steady_clock::now() < deadline; ++FStep)
      OneStep(watchdog);

    watchdog.Begin(Enter("final teardown"));
    // Faults still armed are taken back, so that the last teardown can release everything.
    sim->FailOpen(MMSYSERR_ALLOCATED, 0);
    sim->FailReset(0);
    sim->FailClose(0);
    sim->Stall(false);
    win32test::FailHeapAllocAfter(-1);
    if (HANDLE heap = HeapCreate(0, 16, 0)) // or takes back an unused HeapCreate failure
      HeapDestroy(heap);
    DestroyComponent();
    {
      std::lock_guard guard(FCompleterLock);
      FQuit = true;
    }
    FCompleterWake.NotifyAll();
    if (FCompleter.joinable()) FCompleter.join();
    ClearMessageBoxHost();
    SetWaveOutDriver(nullptr);
    sim.reset();
    watchdog.End();

    std::ostringstream summary;
    summary << FRow.name << " seed " << FSeed << ": " << FStep << " steps, " << FPlays << " Play, "
            << FStops << " Stop, " << FBegun << " playbacks, " << FEnded
            << " natural ends seen by OnPlayEnd, " << FErrors << " errors, " << FBoxes
            << " device boxes";
    return summary.str();
  }

  std::vector<std::string> Violations() {
    std::lock_guard guard(FLock);
    return FViolations;
  }

  // What a row's sequences did, summed.
  struct TTotals {
    long sequences = 0, steps = 0, plays = 0, stops = 0, begun = 0, ended = 0, errors = 0,
         boxes = 0;
    std::string Text() const {
      std::ostringstream text;
      text << sequences << " sequences, " << steps << " steps, " << plays << " Play, " << stops
           << " Stop, " << begun << " playbacks, " << ended << " natural ends seen by OnPlayEnd, "
           << errors << " errors, " << boxes << " device boxes";
      return text.str();
    }
  };
  void AddTo(TTotals& totals) const {
    ++totals.sequences;
    totals.steps += FStep;
    totals.plays += FPlays;
    totals.stops += FStops;
    totals.begun += FBegun;
    totals.ended += FEnded;
    totals.errors += FErrors;
    totals.boxes += FBoxes;
  }

private:
  // Test thread: names the step about to run, for the watchdog and for violations.
  std::string Enter(const char* action) {
    std::lock_guard guard(FLock);
    FWhere = std::string(FRow.name) + " seed " + std::to_string(FSeed) + " step " +
             std::to_string(FStep) + " (" + action + ")";
    return FWhere;
  }

  // Any thread.
  void Violation(const std::string& what) {
    std::lock_guard guard(FLock);
    FViolations.push_back(FWhere + ": " + what);
  }

  // ---- the steps ----

  void OneStep(stresstest::TWatchdog& watchdog) {
    struct TStepKind {
      std::uint32_t weight;
      const char* name;
      void (TSequence::*run)();
    };
    static const TStepKind kinds[] = {
        {16, "Play", &TSequence::Play},
        {12, "Stop", &TSequence::Stop},
        {10, "Write from outside OnBufferEmpty", &TSequence::WriteOutside},
        {16, "property", &TSequence::ChangeProperty},
        {8, "refill behaviour", &TSequence::ChangeRefill},
        {10, "pause command", &TSequence::Pause},
        {6, "teardown", &TSequence::Teardown},
        {12, "fault", &TSequence::Fault},
        {10, "wait", &TSequence::Wait},
    };
    std::uint32_t roll = FChoose.Below(100);
    const TStepKind* kind = kinds;
    while (roll >= kind->weight) roll -= (kind++)->weight;
    const std::string where = Enter(kind->name);
    if (FTrace) std::fprintf(stderr, "%s\n", where.c_str());
    watchdog.Begin(where);
    (this->*kind->run)();
    watchdog.End();
  }

  void Wait() { Clock().SleepFor(std::chrono::milliseconds(FChoose.Below(25))); }

  // An exception of the engine with one of the texts this step may raise.
  void Expect(const std::exception_ptr& error, std::initializer_list<const char*> allowed) {
    ++FErrors;
    try {
      std::rethrow_exception(error);
    } catch (const Exception& e) {
      for (const char* text : allowed)
        if (e.Message() == text) return;
      Violation("unexpected error \"" + e.Message() + "\"");
    } catch (const std::exception& e) {
      Violation(std::string("not an Exception: ") + e.what());
    } catch (...) {
      Violation("an exception of no known type");
    }
  }

  // After a call that must leave the engine idle: no handler on the worker still running,
  // every playback that began has had its OnPlayStop, and no device is shown as open.
  void ExpectIdle(const char* after) {
    if (FInside.load() != 0) Violation(std::string("a worker handler still runs after ") + after);
    if (FPlaying.load())
      Violation(std::string(after) + " returned before the OnPlayStop of its playback");
    if (pcm && pcm->lhWaveOut() != 0) Violation(std::string("lhWaveOut is set after ") + after);
  }

  void Play() {
    ++FPlays;
    // The handlers write what this playback takes; the property itself is the client's
    // thread's, and may change while the playback runs.
    FPlayBufferSize = pcm->BufferSize();
    FInPlay = true;
    try {
      pcm->Play();
    } catch (...) {
      FInPlay = false;
      const bool unassigned = !Assigned(pcm->OnBufferEmpty());
      if (unassigned) {
        Expect(std::current_exception(), {kNoHandler});
        return; // a playback already running goes on
      }
      Expect(std::current_exception(), {kFull, kTooLarge, kNoMemory, kNoReset, kNoClose,
                                        kRefillFailed, kStartFailed, kStopFailed});
      ExpectIdle("a failed Play");
      return;
    }
    FInPlay = false;
  }

  void Stop() {
    ++FStops;
    try {
      pcm->Stop();
    } catch (...) {
      Expect(std::current_exception(), {kNoReset, kNoClose, kStopFailed});
    }
    ExpectIdle("Stop");
  }

  void WriteOutside() {
    const std::uint32_t size = pcm->BufferSize();
    const std::int32_t sizes[] = {0,
                                  1,
                                  static_cast<std::int32_t>(size),
                                  static_cast<std::int32_t>(size) + 1,
                                  -1,
                                  static_cast<std::int32_t>(FChoose.Between(1, size))};
    const std::int32_t count = FChoose.Of(sizes);
    try {
      pcm->Write(FChoose.Chance(10) ? nullptr : FData.data(), count);
    } catch (...) {
      Expect(std::current_exception(), {kFull, kTooLarge});
    }
  }

  template <class T, class Set, class Get>
  void TryProperty(const char* message, Set set, Get get, T value, bool valid) {
    const T before = get();
    try {
      set(value);
      if (!valid)
        Violation(std::string("accepted a value that is out of range: ") + message);
      else if (get() != value)
        Violation(std::string("value not stored: ") + message);
    } catch (const EPropertyError& e) {
      if (valid)
        Violation("refused a value in range: " + e.Message());
      else if (e.Message() != message)
        Violation("wrong message " + e.Message());
      if (get() != before)
        Violation(std::string("a refused value changed the property: ") + message);
    }
  }

  void ChangeProperty() {
    TLowLVPCM& p = *pcm;
    switch (FChoose.Below(8)) {
    case 0: {
      const std::uint32_t values[] = {1, 2, 0, 3, 65535};
      const std::uint32_t v = FChoose.Of(values);
      TryProperty<std::uint16_t>(
          "nChannel が範囲外です", [&](std::uint16_t x) { p.SetnChannels(x); },
          [&] { return p.nChannels(); }, static_cast<std::uint16_t>(v), v == 1 || v == 2);
      break;
    }
    case 1: {
      const std::uint32_t values[] = {8000, 11025, 22050, 44100, 48000, 65535, 1, 0, 65536};
      const std::uint32_t v = FChoose.Of(values);
      TryProperty<std::uint32_t>(
          "nSamplesPerSec が範囲外です", [&](std::uint32_t x) { p.SetnSamplesPerSec(x); },
          [&] { return p.nSamplesPerSec(); }, v, v >= 1 && v <= 65535);
      break;
    }
    case 2: {
      const std::uint32_t values[] = {8, 16, 0, 12, 24};
      const std::uint32_t v = FChoose.Of(values);
      TryProperty<std::uint16_t>(
          "wBitsPerSample が範囲外です", [&](std::uint16_t x) { p.SetwBitsPerSample(x); },
          [&] { return p.wBitsPerSample(); }, static_cast<std::uint16_t>(v), v == 8 || v == 16);
      break;
    }
    case 3: {
      const std::uint32_t v = FChoose.Chance(10) ? 0 : RandomBufferSize(p.NumOfBuffers());
      TryProperty<std::uint32_t>(
          "BufferSize が範囲外です", [&](std::uint32_t x) { p.SetBufferSize(x); },
          [&] { return p.BufferSize(); }, v, v >= 1);
      break;
    }
    case 4: {
      const std::uint32_t invalid[] = {0, 1024, 65535};
      const bool valid = !FChoose.Chance(20);
      const std::uint32_t v = valid ? RandomBufferCount(p.BufferSize()) : FChoose.Of(invalid);
      TryProperty<std::uint16_t>(
          "NumOfBuffers が範囲外です", [&](std::uint16_t x) { p.SetNumOfBuffers(x); },
          [&] { return p.NumOfBuffers(); }, static_cast<std::uint16_t>(v), valid);
      break;
    }
    case 5: {
      const std::uint32_t values[] = {WAVE_MAPPER, 0, 1, 7, 0x7FFFFFFF};
      const std::uint32_t v = FChoose.Of(values);
      TryProperty<std::uint32_t>(
          "DeviceID", [&](std::uint32_t x) { p.SetDeviceID(x); }, [&] { return p.DeviceID(); }, v,
          true);
      break;
    }
    case 6:
      TryProperty<bool>(
          "UsewaveOutGetPostion", [&](bool x) { p.SetUsewaveOutGetPostion(x); },
          [&] { return p.UsewaveOutGetPostion(); }, FChoose.Chance(50), true);
      break;
    default:
      // The handlers: OnBufferEmpty taken away now and then, OnPlayEnd on or off.
      if (Assigned(p.OnBufferEmpty()) && FChoose.Chance(15)) {
        p.SetOnBufferEmpty(nullptr);
      } else {
        TLowLVPCMEvents events = Events(p);
        p.SetOnBufferEmpty(events.OnBufferEmpty);
        p.SetOnPlayEnd(FChoose.Chance(50) ? events.OnPlayEnd : nullptr);
      }
      break;
    }
  }

  // Mostly short buffers, whose polls are quick; now and then the preview's size (not with a
  // long ring, which would make every start slow).
  std::uint32_t RandomBufferSize(std::uint16_t buffers) {
    if (buffers > 64) return FChoose.Between(1, 64);
    if (FChoose.Chance(5)) return 16384;
    if (FChoose.Chance(15)) return FChoose.Between(1, 4096);
    return FChoose.Between(1, 512);
  }
  std::uint16_t RandomBufferCount(std::uint32_t bufferSize) {
    if (bufferSize <= 64 && FChoose.Chance(5)) return 1023;
    return static_cast<std::uint16_t>(FChoose.Chance(10) ? FChoose.Between(9, 64)
                                                         : FChoose.Between(1, 8));
  }

  void ChangeRefill() {
    switch (FChoose.Below(4)) {
    case 0:
      FHostile = !FHostile;
      break;
    case 1:
      FStartThrows = true;
      break;
    case 2:
      FStopThrows = true;
      break;
    default:
      FHostile = false;
      break;
    }
  }

  void Pause() {
    const std::uint8_t commands[] = {pcPause, pcResume, pcTogglePause};
    const std::uint8_t command = FChoose.Of(commands);
    try {
      TLowLVPCMTestAccess::Worker(*pcm).SendCommand(command);
    } catch (...) {
      Expect(std::current_exception(), {});
    }
  }

  void Fault() {
    const std::uint32_t kind = FChoose.Below(6);
    if (FTrace) std::fprintf(stderr, "  fault %u\n", kind);
    switch (kind) {
    case 0: {
      const MMRESULT codes[] = {MMSYSERR_ALLOCATED, MMSYSERR_BADDEVICEID, MMSYSERR_NODRIVER,
                                WAVERR_BADFORMAT};
      sim->FailOpen(FChoose.Of(codes), 1);
      break;
    }
    case 1:
    case 2: {
      // One device failure at a time, armed only while no device is open, so that it falls
      // to the next playback's stop: a natural end closes a device on the worker at any moment.
      const auto calls = sim->Calls();
      const auto resets = std::count(calls.begin(), calls.end(), "reset");
      const auto closes = std::count(calls.begin(), calls.end(), "close");
      if (sim->IsOpen() || resets == FResetArmedAt || closes == FCloseArmedAt) break;
      if (FChoose.Chance(50)) {
        sim->FailReset(1);
        FResetArmedAt = resets;
      } else {
        sim->FailClose(1);
        FCloseArmedAt = closes;
      }
      break;
    }
    case 3:
      FStalled = !FStalled;
      sim->Stall(FStalled);
      break;
    case 4:
      win32test::FailHeapAllocAfter(static_cast<int>(FChoose.Below(2u * pcm->NumOfBuffers() + 1)));
      break;
    default:
      win32test::FailNextHeapCreate();
      break;
    }
  }

  void Teardown() {
    DestroyComponent();
    NewComponent();
  }

  void DestroyComponent() {
    pcm.reset();
    ExpectIdle("destroying the component");
  }

  void NewComponent() {
    pcm = std::make_unique<TLowLVPCM>(nullptr);
    const std::uint16_t channels = static_cast<std::uint16_t>(FChoose.Between(1, 2));
    const std::uint16_t bits = FChoose.Chance(50) ? 8 : 16;
    const std::uint32_t rates[] = {8000, 11025, 22050, 44100, 65535};
    pcm->SetnChannels(channels);
    pcm->SetwBitsPerSample(bits);
    pcm->SetnSamplesPerSec(FChoose.Of(rates));
    pcm->SetBufferSize(RandomBufferSize(4));
    pcm->SetNumOfBuffers(RandomBufferCount(pcm->BufferSize()));
    TLowLVPCMEvents events = Events(*pcm);
    pcm->SetOnBufferEmpty(events.OnBufferEmpty);
    pcm->SetOnPlayStart(events.OnPlayStart);
    pcm->SetOnPlayStop(events.OnPlayStop);
    pcm->SetOnPlayEnd(events.OnPlayEnd);
  }

  // ---- the handlers ----

  struct TInside {
    explicit TInside(std::atomic<int>& count) : FCount(count) { ++FCount; }
    ~TInside() { --FCount; }
    std::atomic<int>& FCount;
  };

  void OnWorker(const char* event) {
    if (std::this_thread::get_id() == FTestThread)
      Violation(std::string(event) + " ran on the client's thread");
  }

  // The handlers of one component; they write to it, never to whatever `pcm` holds later.
  TLowLVPCMEvents Events(TLowLVPCM& component) {
    TLowLVPCMEvents events;
    events.OnBufferEmpty = [this, &component](TObject*) {
      TInside inside(FInside);
      OnWorker("OnBufferEmpty");
      if (!FPlaying.exchange(true)) {
        ++FBegun;
        if (FTrace) std::fprintf(stderr, "  playback begins\n");
        if (!FInPlay.load()) Violation("a playback began outside Play");
      }
      Refill(component);
    };
    events.OnPlayStart = [this](TObject*) {
      TInside inside(FInside);
      OnWorker("OnPlayStart");
      if (!FPlaying.load()) Violation("OnPlayStart without a playback");
      if (FStartThrows.exchange(false)) throw EConvertError(kStartFailed);
    };
    events.OnPlayStop = [this](TObject*) {
      TInside inside(FInside);
      OnWorker("OnPlayStop");
      if (!FPlaying.exchange(false)) Violation("OnPlayStop without a playback");
      if (FTrace) std::fprintf(stderr, "  OnPlayStop\n");
      if (FStopThrows.exchange(false)) throw EConvertError(kStopFailed);
    };
    events.OnPlayEnd = [this](TObject*) {
      ++FEnded;
      if (std::this_thread::get_id() == FTestThread)
        Violation("OnPlayEnd ran on the client's thread");
    };
    return events;
  }

  // Worker thread: the client's Write, well-behaved or not; errors leave the handler.
  void Refill(TLowLVPCM& p) {
    const int* weights = FHostile ? kHostile : kCalm;
    int total = 0;
    for (int i = 0; i < 9; ++i) total += weights[i];
    int roll = static_cast<int>(FWorkerChoose.Below(static_cast<std::uint32_t>(total)));
    int kind = 0;
    while (roll >= weights[kind]) roll -= weights[kind++];
    const auto size = static_cast<std::int32_t>(FPlayBufferSize.load());
    switch (static_cast<TRefill>(kind)) {
    case TRefill::Full:
      p.Write(FData.data(), size);
      break;
    case TRefill::Part:
      p.Write(FData.data(), static_cast<std::int32_t>(FWorkerChoose.Between(1, size)));
      break;
    case TRefill::End:
      p.Write(nullptr, 0);
      break;
    case TRefill::Skip:
      break;
    case TRefill::Twice:
      p.Write(FData.data(), size);
      p.Write(FData.data(), 1);
      break;
    case TRefill::TooLarge:
      p.Write(FData.data(), size + 1);
      break;
    case TRefill::Negative:
      p.Write(FData.data(), -static_cast<std::int32_t>(FWorkerChoose.Between(1, 100)));
      break;
    case TRefill::NilWithCount:
      p.Write(nullptr, size);
      break;
    case TRefill::Throw:
      throw EConvertError(kRefillFailed);
    }
  }

  // Manual mode: finishes blocks now and then, as a device's interrupt would. It waits on the
  // clock, and for the end on a condition of the clock, since its join cannot be seen there.
  // With nothing to finish (none queued, or paused, or stalled) it waits for the next device
  // call instead: on virtual time every wake-up is a hand-over between threads.
  void Complete() {
    TChoices choose(FSeed ^ 0x5bd1e995u);
    std::unique_lock guard(FCompleterLock);
    while (!FQuit) {
      FDeviceCalled = false;
      guard.unlock();
      const int finished = sim->Complete(static_cast<int>(choose.Between(1, 3)));
      guard.lock();
      const auto pause = std::chrono::microseconds(choose.Between(100, 3000));
      if (finished)
        FCompleterWake.WaitUntil(guard, Clock().Now() + pause, [this] { return FQuit; });
      else
        FCompleterWake.WaitUntil(guard, Clock().Now() + std::chrono::milliseconds(50),
                                 [this] { return FQuit || FDeviceCalled; });
    }
  }

  const TStressRow FRow;
  const std::uint32_t FSeed;
  TChoices FChoose;       // the test's thread
  TChoices FWorkerChoose; // the worker, one at a time
  const std::thread::id FTestThread;
  std::array<BYTE, kMaxBuffer + 1> FData{};
  std::shared_ptr<TSimWaveOutDriver> sim;
  std::unique_ptr<TLowLVPCM> pcm;
  std::thread FCompleter;
  std::mutex FCompleterLock;
  TCondition FCompleterWake;
  bool FQuit = false;         // FCompleterLock
  bool FDeviceCalled = false; // FCompleterLock

  const bool FTrace = std::getenv("BORV_STRESS_TRACE") != nullptr;
  int FStep = 0;
  std::atomic<bool> FInPlay{false}, FPlaying{false};
  std::atomic<int> FInside{0};
  std::atomic<std::uint32_t> FPlayBufferSize{1};
  std::atomic<bool> FHostile{false}, FStartThrows{false}, FStopThrows{false};
  bool FStalled = false;
  long FResetArmedAt = -1, FCloseArmedAt = -1;
  std::atomic<int> FBegun{0}, FEnded{0}, FBoxes{0};
  int FPlays = 0, FStops = 0, FErrors = 0;

  std::mutex FLock;
  std::string FWhere = "setup";
  std::vector<std::string> FViolations;
};

void PrintTo(const TStressRow& row, std::ostream* out) {
  *out << row.name << " seed " << row.seed;
}

class EngineStress : public ::testing::TestWithParam<TStressRow> {};

TEST_P(EngineStress, NoDeadlockNoLeftovers) {
  const TStressRow& row = GetParam();
  const auto given = static_cast<std::uint32_t>(stresstest::FromEnvironment("BORV_STRESS_SEED", 0));
  const std::uint32_t rowSeed =
      given ? Derive(given, static_cast<std::uint32_t>(row.mode) << 8 | row.seed) : row.seed;
  const auto only = static_cast<std::uint32_t>(stresstest::FromEnvironment("BORV_STRESS_ONLY", 0));
  const long sequences =
      only ? 1 : stresstest::FromEnvironment("BORV_STRESS_SEQUENCES", kSuiteSequences);
  const int steps = static_cast<int>(stresstest::FromEnvironment("BORV_STRESS_STEPS", 150));
  const auto budget =
      std::chrono::milliseconds(stresstest::FromEnvironment("BORV_STRESS_MS", 3000));
  std::printf("%s row seed %u%s, %ld sequences of up to %d steps\n", row.name, rowSeed,
              VirtualTimeInstalled() ? " on virtual time" : " on real time", sequences, steps);

  TSequence::TTotals totals;
  const auto start = std::chrono::steady_clock::now();
  for (long k = 0; k < sequences; ++k) {
    const std::uint32_t seed = only     ? only
                               : k == 0 ? rowSeed
                                        : Derive(rowSeed, static_cast<std::uint32_t>(k));
    const std::string name = std::string(row.name) + " seed " + std::to_string(seed);
    SCOPED_TRACE(name + " (BORV_STRESS_ONLY=" + std::to_string(seed) + " repeats it)");

    stresstest::TWatchdog watchdog(name, std::chrono::seconds(20));
    const int threads = stresstest::ThreadCount();
    const int descriptors = stresstest::DescriptorCount();
    const std::size_t heaps = win32test::LiveHeaps();

    TSequence sequence(row, seed);
    const std::string summary = sequence.Run(steps, budget, watchdog);
    if (only || std::getenv("BORV_STRESS_TRACE")) std::printf("%s\n", summary.c_str());
    sequence.AddTo(totals);

    for (const auto& violation : sequence.Violations()) ADD_FAILURE() << violation;
    // At most: the previous sequence's watchdog, just joined, may still have been listed.
    EXPECT_TRUE(Eventually([&] { return stresstest::ThreadCount() <= threads; }))
        << stresstest::ThreadCount() << " threads, " << threads << " before";
    EXPECT_TRUE(Eventually([&] { return stresstest::DescriptorCount() == descriptors; }))
        << stresstest::DescriptorCount() << " descriptors, " << descriptors << " before";
    EXPECT_EQ(win32test::LiveHeaps(), heaps);
    if (HasFailure()) {
      std::printf("%s\n", summary.c_str());
      break;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: %s in %.1f s\n", row.name, totals.Text().c_str(), seconds);
}

// Paced at real speed: on virtual time that costs nothing.
INSTANTIATE_TEST_SUITE_P(Seeds, EngineStress,
                         ::testing::Values(TStressRow{"Manual", TMode::Manual, 1.0, true, 1},
                                           TStressRow{"Manual", TMode::Manual, 1.0, true, 2},
                                           TStressRow{"Manual", TMode::Manual, 1.0, true, 3},
                                           TStressRow{"Paced", TMode::Paced, 1.0, false, 1},
                                           TStressRow{"Paced", TMode::Paced, 1.0, false, 2},
                                           TStressRow{"Paced", TMode::Paced, 1.0, false, 3},
                                           TStressRow{"Instant", TMode::Instant, 1.0, false, 1},
                                           TStressRow{"Instant", TMode::Instant, 1.0, false, 2},
                                           TStressRow{"Instant", TMode::Instant, 1.0, false, 3}),
                         [](const auto& info) {
                           return std::string(info.param.name) + "Seed" +
                                  std::to_string(info.param.seed);
                         });

} // namespace
