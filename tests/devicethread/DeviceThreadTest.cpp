// The device thread on its own, over a scripted backend, on virtual time: what it reports of
// each block and when, for each thing a backend can report; how every request is answered
// within its limit when a backend call never returns; what becomes of a thread let go of
// when the process ends; and the guarantees of WaveBackend.h, which the scripted backend
// checks at each call.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildTest.h"
#include "RowName.h"
#include "ScriptedDevice.h"
#include "VirtualClock.h"
#include "WaveBackend.h"

namespace {

using namespace devicetest;
using TState = TWaveOutBackend::TState;
using TProgress = TWaveOutBackend::TProgress;
using TRecovery = TWaveOutBackend::TRecovery;

// What the backend does beyond playing at its rate.
struct TScript {
  std::int64_t latency = 0;                // Report's, once it has run dry
  std::optional<TMs> failAt = {};          // Write and Report fail from then on...
  TMs failUntil{0};                        // ...until then (a suspension), or Recover
  TRecovery recovery = TRecovery::Resumed; // Recover: after the failure is over
  std::optional<TMs> lostAt = {};          // every call from then on
  bool neverPlays = false;                 // takes a buffer-full, plays none of it
  std::string_view holds = {};             // the call that never returns, until released
  MMRESULT configured = MMSYSERR_NOERROR;
  bool refusesDrop = false;
  int refusesClose = 0; // times
};

// Everything the backend was asked, and any breach of the guarantees, for the test to read
// after the backend has gone (a device let go of goes when its thread does).
struct TLog {
  std::mutex lock;
  std::vector<std::string> calls;
  std::vector<std::string> breaches;
  bool destroyed = false;
  THold hold;
  std::function<void(const std::string&)> watch; // set before the open; told of each call

  void Call(const std::string& call) {
    if (watch) watch(call);
    std::lock_guard guard(lock);
    calls.push_back(call);
  }
  void Breach(const std::string& what) {
    std::lock_guard guard(lock);
    breaches.push_back(what);
  }
  std::vector<std::string> Calls() {
    std::lock_guard guard(lock);
    return calls;
  }
  bool Destroyed() {
    std::lock_guard guard(lock);
    return destroyed;
  }
};

class TScriptedBackend final : public TWaveOutBackend {
public:
  TScriptedBackend(TScript script, std::shared_ptr<TLog> log, TTime start)
      : FScript(std::move(script)), FLog(std::move(log)), FStart(start) {
    if (FScript.failAt && FScript.recovery == TRecovery::Resumed)
      FDevice.Suspend(At(*FScript.failAt), At(FScript.failUntil));
  }
  ~TScriptedBackend() override {
    if (FConfigured && !FClosed) FLog->Breach("destroyed while open");
    std::lock_guard guard(FLog->lock);
    FLog->destroyed = true;
  }

  MMRESULT Configure(const WAVEFORMATEX& format, TTiming& timing) override {
    Enter("configure");
    if (format.nSamplesPerSec != kRate) FLog->Breach("configure: another format");
    timing = {kPeriod, kRate, kBuffer};
    FConfigured = FScript.configured == MMSYSERR_NOERROR;
    return FScript.configured;
  }
  TProgress Write(const void* data, std::int64_t frames, std::chrono::milliseconds wait) override {
    Enter("write");
    Expect(FConfigured && !FClosed && !FLost, "write outside an open stream");
    Expect(frames >= 1 && frames <= kPeriod, "write of " + std::to_string(frames) + " frames");
    // Read after a hold too: the frames are the thread's, whatever the client has freed.
    const auto* bytes = static_cast<const BYTE*>(data);
    if (frames >= 1 && frames <= kPeriod)
      Expect(std::all_of(bytes, bytes + frames * 2, [&](BYTE b) { return b == bytes[0] && b; }),
             "write of bytes that are no block's");
    TTime now = Clock().Now();
    if (const auto fault = Fault(now)) return *fault;
    // Ready once a period fits, as ALSA's avail_min has it.
    TTime wake = FScript.neverPlays ? (Room(now) >= kPeriod ? now : now + wait)
                                    : std::min(now + wait, FDevice.RoomFor(kPeriod, now));
    if (FScript.failAt && At(*FScript.failAt) > now) wake = std::min(wake, At(*FScript.failAt));
    if (FScript.lostAt && At(*FScript.lostAt) > now) wake = std::min(wake, At(*FScript.lostAt));
    if (wake > now) Clock().SleepFor(wake - now);
    now = Clock().Now();
    if (const auto fault = Fault(now)) return *fault;
    const std::int64_t taken = std::min(frames, Room(now));
    if (taken < std::min(frames, kPeriod)) return {};
    FDevice.Wrote(taken, now);
    return {TState::Playing, taken};
  }
  TProgress Report() override {
    Enter("report");
    Expect(FConfigured && !FClosed && !FLost, "report outside an open stream");
    Expect(FDevice.Written() > 0, "report with nothing written");
    const TTime now = Clock().Now();
    if (const auto fault = Fault(now)) return *fault;
    if (FScript.neverPlays) return {TState::Playing, FDevice.Written(), FDevice.Written()};
    if (FDevice.Dry(now)) return {TState::Drained, FScript.latency};
    const std::int64_t left = FDevice.Written() - FDevice.Played(now);
    return {TState::Playing, left, left};
  }
  TRecovery Recover() override {
    Enter("recover");
    Expect(FFailed, "recover without a failure");
    FFailed = false;
    if (FScript.recovery == TRecovery::Resumed) {
      const TTime until = At(FScript.failUntil);
      if (Clock().Now() < until) Clock().SleepFor(until - Clock().Now());
    } else if (FScript.recovery == TRecovery::Restarted) {
      FDevice.Restart();
      FScript.failAt.reset();
    } else {
      FLost = true;
    }
    return FScript.recovery;
  }
  TPause Pause() override {
    Enter("pause");
    Expect(!FPaused, "pause while paused");
    FPaused = true;
    return TPause::Unsupported;
  }
  bool Resume() override {
    Enter("resume");
    FLog->Breach("resume after a pause that was not Paused");
    return false;
  }
  bool Drop() override {
    Enter("drop");
    Expect(FConfigured && !FClosed && !FLost, "drop outside an open stream");
    if (FScript.refusesDrop) return false;
    FPaused = false;
    FDevice.Restart();
    return true;
  }
  bool Close() override {
    Enter("close");
    Expect(FConfigured && !FClosed, "close of a device not open");
    if (FScript.refusesClose > 0) {
      --FScript.refusesClose;
      return false;
    }
    FClosed = true;
    return true;
  }

private:
  TTime At(TMs ms) const { return FStart + ms; }
  std::int64_t Room(TTime now) const {
    return FScript.neverPlays ? kBuffer - FDevice.Written() : FDevice.Room(now);
  }
  void Enter(const std::string& call) {
    FLog->Call(call);
    Expect(!FFailed || call == "recover" || call == "close" || call == "drop",
           call + " straight after a failure");
    if (call == FScript.holds) {
      FScript.holds = {};
      FLog->hold.Enter();
    }
  }
  void Expect(bool held, const std::string& breach) {
    if (!held) FLog->Breach(breach);
  }
  std::optional<TProgress> Fault(TTime now) {
    if (FScript.lostAt && now >= At(*FScript.lostAt)) {
      FLost = true;
      return TProgress{TState::Lost};
    }
    if (FScript.failAt && now >= At(*FScript.failAt) &&
        (FScript.recovery != TRecovery::Resumed || now < At(FScript.failUntil))) {
      FFailed = true;
      return TProgress{TState::Failed};
    }
    return std::nullopt;
  }

  TScript FScript;
  const std::shared_ptr<TLog> FLog;
  const TTime FStart;
  TPlayingDevice FDevice;
  bool FConfigured = false, FClosed = false, FLost = false, FFailed = false, FPaused = false;
};

// A driver whose every device is the scripted backend on the device thread.
class TScriptedDriver final : public TWaveOutDriver {
public:
  TScriptedDriver(TScript script, std::shared_ptr<TLog> log, TTime start)
      : FScript(std::move(script)), FLog(std::move(log)), FStart(start) {}
  MMRESULT Open(UINT, const WAVEFORMATEX& format, std::function<void()> blockDone,
                std::unique_ptr<TWaveOutStream>& stream) override {
    return OpenDeviceThread(std::make_unique<TScriptedBackend>(FScript, FLog, FStart), format,
                            std::move(blockDone), stream);
  }

private:
  const TScript FScript;
  const std::shared_ptr<TLog> FLog;
  const TTime FStart;
};

class DeviceThreadTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(VirtualTimeInstalled());
    JoinTheClock();
  }
  void TearDown() override {
    stream.reset();
    if (log) {
      log->hold.Release();
      EXPECT_TRUE(Eventually([&] { return log->Destroyed(); })) << "the backend was never freed";
      EXPECT_EQ(log->breaches, std::vector<std::string>{}) << "the device thread broke its word";
    }
  }
  MMRESULT Open(const TScript& script) {
    log = std::make_shared<TLog>();
    client.Begin();
    TScriptedDriver driver(script, log, Clock().Now());
    return driver.Open(
        WAVE_MAPPER, kFormat, [this] { client.BlockDone(); }, stream);
  }
  void WriteAll() {
    for (int k = 0; k < kBlocks; ++k) client.Write(*stream, k);
  }
  // Runs the call, and says when it returned.
  template <class Call> std::pair<MMRESULT, long> At(Call call) {
    const MMRESULT result = call();
    return {result, client.Since().count()};
  }

  TClient client;
  std::shared_ptr<TLog> log;
  std::unique_ptr<TWaveOutStream> stream;
};

// ---- when each block is reported ----

struct TReportRow {
  std::string name;
  TScript script;
  std::vector<long> reported; // ms after the blocks were written
};

class DeviceThreadReports : public DeviceThreadTest,
                            public ::testing::WithParamInterface<TReportRow> {
public:
  using TRow = TReportRow;
  static const std::vector<TRow>& Rows() {
    // The six blocks end at 100, 200, ... 600 ms of playing.
    static const std::vector<TRow> rows = {
        {"PlaysAtItsRate", {}, {100, 200, 300, 400, 500, 600}},
        {"DrainedWithALatency", {.latency = 400}, {100, 200, 300, 400, 500, 650}},
        // Held for 100 ms from 260 ms: what it held is heard 100 ms later, not at the resume.
        {"FailedAndResumed",
         {.failAt = TMs(260), .failUntil = TMs(360), .recovery = TRecovery::Resumed},
         {100, 200, 400, 500, 600, 700}},
        // Emptied at 260 ms: blocks 2 and 3 are given up then, the rest plays afresh.
        {"FailedAndRestarted",
         {.failAt = TMs(260), .recovery = TRecovery::Restarted},
         {100, 200, 260, 260, 310, 410}},
        {"FailedAndLost",
         {.failAt = TMs(260), .recovery = TRecovery::Lost},
         {100, 200, 260, 260, 260, 260}},
        {"Lost", {.lostAt = TMs(260)}, {100, 200, 260, 260, 260, 260}},
        // Neither takes nor plays a frame after the first buffer-full: gone after 2 s, at the
        // first look after that (each write waits two periods and a millisecond for room).
        {"NeverPlays", {.neverPlays = true}, {2020, 2020, 2020, 2020, 2020, 2020}},
    };
    return rows;
  }
  const TRow* const row = &GetParam();
};

INSTANTIATE_TEST_SUITE_P(, DeviceThreadReports, ::testing::ValuesIn(DeviceThreadReports::Rows()),
                         borvtest::RowName);

TEST_P(DeviceThreadReports, EachBlockOnceItIsHeard) {
  ASSERT_EQ(Open(row->script), MMSYSERR_NOERROR);
  WriteAll();
  ASSERT_TRUE(client.WaitDone(kBlocks));
  client.SleepUntil(TMs(3000));
  EXPECT_EQ(Times(client.Done()), Times(row->reported));
  EXPECT_EQ(stream->Close(), MMSYSERR_NOERROR);
}

// ---- every request within its limit ----

enum class TCall { Open, Pause, Reset, Close };

struct TLimitRow {
  std::string name;
  std::string holds; // the backend call that does not return until the test releases it
  TCall call;        // made at 300 ms, or at the open
};

class DeviceThreadLimits : public DeviceThreadTest,
                           public ::testing::WithParamInterface<TLimitRow> {
public:
  using TRow = TLimitRow;
  static const std::vector<TRow>& Rows() {
    static const std::vector<TRow> rows = {
        {"OpenWhileConfigureHangs", "configure", TCall::Open},
        {"ResetWhileWriteHangs", "write", TCall::Reset},
        {"ResetWhileReportHangs", "report", TCall::Reset},
        {"ResetWhileDropHangs", "drop", TCall::Reset},
        {"ResetWhileRecoverHangs", "recover", TCall::Reset},
        {"PauseWhilePauseHangs", "pause", TCall::Pause},
        {"CloseWhileCloseHangs", "close", TCall::Close},
    };
    return rows;
  }
  const TRow* const row = &GetParam();
};

// The call gives up after kOpenLimit or kAnswerLimit; a device given up on plays nothing and reads
// nothing of the client's, so every block is reported then and every later call answers at once;
// once the backend's call returns, the device is closed and freed.
INSTANTIATE_TEST_SUITE_P(, DeviceThreadLimits, ::testing::ValuesIn(DeviceThreadLimits::Rows()),
                         borvtest::RowName);

TEST_P(DeviceThreadLimits, EveryCallAnswersWithinItsLimit) {
  TScript script{.holds = row->holds};
  if (row->holds == "recover") script.failAt = TMs(120), script.recovery = TRecovery::Restarted;
  if (row->call == TCall::Open) {
    const auto [result, at] = At([&] { return Open(script); });
    EXPECT_EQ(result, MMSYSERR_NODRIVER);
    EXPECT_EQ(at, 1000);
  } else {
    ASSERT_EQ(Open(script), MMSYSERR_NOERROR);
    if (row->call == TCall::Close) {
      WriteAll();
      ASSERT_TRUE(client.WaitDone(kBlocks));
    } else {
      WriteAll();
    }
    client.SleepUntil(TMs(700));
    const std::size_t before = client.Done().size();
    const auto [result, at] = At([&] {
      switch (row->call) {
      case TCall::Pause:
        return stream->Pause();
      case TCall::Reset:
        return stream->Reset();
      default:
        return stream->Close();
      }
    });
    EXPECT_EQ(result, MMSYSERR_NOERROR);
    EXPECT_EQ(at, 1700) << "the call did not give up after its limit";
    const auto done = client.Done();
    ASSERT_EQ(done.size(), static_cast<std::size_t>(kBlocks)) << "blocks left with the device";
    for (std::size_t k = before; k < done.size(); ++k)
      EXPECT_EQ(done[k], 1700) << "block " << k << " not reported when the device was let go";
    // Every later call answers at once.
    const auto [restart, restartAt] = At([&] { return stream->Restart(); });
    const auto [close, closeAt] = At([&] { return stream->Close(); });
    EXPECT_EQ(restart, MMSYSERR_NOERROR);
    EXPECT_EQ(close, MMSYSERR_NOERROR);
    EXPECT_EQ(restartAt, 1700);
    EXPECT_EQ(closeAt, 1700);
    client.Write(*stream, 0);
    EXPECT_EQ(client.Done().size(), static_cast<std::size_t>(kBlocks + 1))
        << "a block written to a device let go of was not reported at once";
  }
  stream.reset();
  client.FreeBlocks();
  ASSERT_TRUE(log->hold.Held());
  log->hold.Release();
  ASSERT_TRUE(Eventually([&] { return log->Destroyed(); }));
  const auto calls = log->Calls();
  // Configure succeeded, late: the device is closed once, and nothing else is asked of it.
  const std::size_t held =
      static_cast<std::size_t>(std::find(calls.begin(), calls.end(), row->holds) - calls.begin());
  ASSERT_LT(held, calls.size());
  const std::vector<std::string> after(calls.begin() + static_cast<long>(held) + 1, calls.end());
  EXPECT_EQ(after,
            row->holds == "close" ? std::vector<std::string>{} : std::vector<std::string>{"close"});
}

// ---- what a backend refuses ----

TEST_F(DeviceThreadTest, AFailedConfigureIsTheOnlyCall) {
  EXPECT_EQ(Open({.configured = WAVERR_BADFORMAT}), WAVERR_BADFORMAT);
  EXPECT_FALSE(stream);
  EXPECT_TRUE(log->Destroyed());
  EXPECT_EQ(log->Calls(), std::vector<std::string>{"configure"});
}

// A device that refuses to stop keeps its blocks and plays them; one that refuses to close
// stays open for another try.
TEST_F(DeviceThreadTest, ARefusedDropOrCloseFailsTheCallAndKeepsTheDevice) {
  ASSERT_EQ(Open({.refusesDrop = true, .refusesClose = 1}), MMSYSERR_NOERROR);
  WriteAll();
  client.SleepUntil(TMs(150));
  EXPECT_EQ(stream->Reset(), MMSYSERR_ERROR);
  ASSERT_TRUE(client.WaitDone(kBlocks));
  EXPECT_EQ(Times(client.Done()), Times({100, 200, 300, 400, 500, 600}));
  EXPECT_EQ(stream->Close(), MMSYSERR_ERROR);
  EXPECT_EQ(stream->Close(), MMSYSERR_NOERROR);
  const auto calls = log->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "close"), 2) << "the second close was not tried";
  stream.reset();
  EXPECT_TRUE(log->Destroyed());
}

// ---- a thread let go of, at the process's exit ----

constexpr const char* kExitBegins = "BORV-EXIT: the exit begins";
constexpr const char* kClosedBefore = "BORV-EXIT: the device was closed before the teardown";
constexpr const char* kClosedDuring = "BORV-EXIT: the device was closed during the teardown";

// A library whose own teardown at the exit frees what its calls use, as libpulse frees its
// free lists in a destructor: a call into it from then on would use freed memory. Its server
// goes on in the middle of that teardown, so that a thread still held in it comes back then.
class TTornDownLibrary {
public:
  void Watch(const std::shared_ptr<TLog>& log) {
    FLog = log;
    log->watch = [this](const std::string& call) {
      if (call != "close") return;
      std::lock_guard guard(FLock);
      FClosed = true;
      FClosedDuring = FTornDown;
      FChanged.notify_all();
    };
  }
  // The server goes on.
  void Release() {
    if (FLog) FLog->hold.Release();
  }
  ~TTornDownLibrary() {
    std::unique_lock guard(FLock);
    FTornDown = true;
    guard.unlock();
    Release();
    guard.lock();
    FChanged.wait_for(guard, std::chrono::seconds(2), [this] { return FClosed; });
    std::printf("%s\n", !FClosed        ? "BORV-EXIT: the device was never closed"
                        : FClosedDuring ? kClosedDuring
                                        : kClosedBefore);
    std::fflush(stdout);
  }

private:
  std::shared_ptr<TLog> FLog;
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FTornDown = false, FClosed = false, FClosedDuring = false;
};

TTornDownLibrary* gLibrary = nullptr;

// Runs in a child of AtTheExit only. The device is let go of while its drop hangs; then the
// process ends, with the library's call coming back 100 ms into the exit, or never before
// the library's teardown.
TEST(DeviceThreadAtExitChild, LetGoOfAndTheProcessEnds) {
  const char* row = std::getenv("BORV_EXIT_ROW");
  if (!row) GTEST_SKIP() << "the child of DeviceThreadAtExit";
  JoinTheClock();
  // Before the first device, as a library loaded with the program: its teardown comes after
  // anything the driver registers for the exit.
  static TTornDownLibrary library;
  gLibrary = &library;
  auto log = std::make_shared<TLog>();
  library.Watch(log);
  TClient client;
  client.Begin();
  std::unique_ptr<TWaveOutStream> stream;
  TScriptedDriver driver({.holds = "drop"}, log, Clock().Now());
  ASSERT_EQ(driver.Open(
                WAVE_MAPPER, kFormat, [&client] { client.BlockDone(); }, stream),
            MMSYSERR_NOERROR);
  for (int k = 0; k < kBlocks; ++k) client.Write(*stream, k);
  client.SleepUntil(TMs(300));
  EXPECT_EQ(stream->Reset(), MMSYSERR_NOERROR) << "not let go of";
  ASSERT_TRUE(log->hold.Held());
  stream.reset();
  std::atexit([] {
    std::printf("%s\n", kExitBegins);
    std::fflush(stdout);
  });
  if (std::string(row) == "ComesBack")
    std::atexit([] {
      std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        gLibrary->Release();
      }).detach();
    });
}

struct TAtExitRow {
  std::string name;
  const char* said; // what the child says of its device at the teardown; nullptr: nothing
};

class DeviceThreadAtExit : public ::testing::TestWithParam<TAtExitRow> {
public:
  using TRow = TAtExitRow;
  static const std::vector<TRow>& Rows() {
    static const std::vector<TRow> rows = {
        // The exit waits for the thread, which closes its device before the teardown.
        {"ComesBack", kClosedBefore},
        // Still held after the exit's wait: the process ends there, without the teardown
        // that the thread could wake in.
        {"StaysInTheLibrary", nullptr},
    };
    return rows;
  }
  const TRow* const row = &GetParam();
};

// A device thread let go of is never inside its library while the libraries are torn down.
// Regression: the thread was detached and left to itself, and closed its device in the
// middle of the teardown when its server went on then.
INSTANTIATE_TEST_SUITE_P(, DeviceThreadAtExit, ::testing::ValuesIn(DeviceThreadAtExit::Rows()),
                         borvtest::RowName);

TEST_P(DeviceThreadAtExit, NoCallIntoTheLibraryDuringItsTeardown) {
  borvtest::TChildTest child("DeviceThreadAtExitChild.LetGoOfAndTheProcessEnds",
                             {"BORV_EXIT_ROW=" + row->name});
  child.Start();
  ASSERT_TRUE(child.WaitForLine(kExitBegins)) << child.Output();
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(child.Finish()) << child.Output();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  std::printf("the child ended %.3f s after its exit began\n", took);
  EXPECT_TRUE(child.Passed()) << child.Output();
  const std::string output = child.Output();
  EXPECT_EQ(output.find(kClosedDuring), std::string::npos) << output;
  if (row->said)
    EXPECT_NE(output.find(row->said), std::string::npos) << output;
  else
    EXPECT_EQ(output.find("BORV-EXIT: the device was"), std::string::npos) << output;
  // The exit's wait is bounded: a thread that never comes back does not hold the end.
  EXPECT_LT(took, 3.0);
}

} // namespace
