// The device thread shared by the real drivers: each open device has one thread of its own
// that makes every call on its backend; the API thread hands it blocks and requests and
// waits for an answer only as long as the limits below. What the blocks have become is
// HeardFrames' account; this file is the thread and its handshake with the API thread.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "Clock.h"
#include "HeardFrames.h"
#include "WaveBackend.h"

namespace {

using namespace std::chrono_literals;
using TTime = TClock::TTime;
using TState = TWaveOutBackend::TState;

// Opening a device takes milliseconds (1-7 ms on PulseAudio 16.1 and PipeWire 0.3.65 here),
// and the device thread answers a request within about a period. One that has not answered
// in this time is stuck inside the library (a sound server stopped or hung, a plugin blocked
// in a system call: the file plugin writing to a FIFO that nobody reads, or opening one with
// no reader). The limits leave a press on such a server its device box within 2.5 s, and
// the program its end within 2.5 s of the window's close.
// (kOpenLimit and kAnswerLimit, in WaveBackend.h.)
// A device that neither takes nor plays a frame for this long counts as gone.
constexpr TTime kStuckLimit = 2s;
constexpr auto kSlack = 1ms;
// How long the process's exit waits for the device threads let go of: enough for one whose
// library has just come back (its server went on) to close its device, which takes
// milliseconds, and short beside the wait that let it go.
constexpr auto kExitLimit = 500ms;

// The device threads let go of that have not ended: still inside their library, or closing
// their device once back. At the process's exit they are waited for, within kExitLimit, before
// anything is torn down; a thread still inside its library then could wake in the middle of
// the teardown (the program's destructors, then the libraries': libasound 1.2.8's detaches the
// shared memory its plugins play through), so the process ends there instead, without it.
// Real time: the exit is, whatever clock the program's waits run on.
class TExitWait {
public:
  // Never destroyed: it is what the exit itself uses.
  static TExitWait& Get() {
    static auto* wait = new TExitWait;
    return *wait;
  }
  // Before the first device thread starts, so that the wait comes before every destructor and
  // exit handler of the program and its libraries registered until then.
  void Hook() {
    std::call_once(FHooked, [] { on_exit(AtExit, nullptr); });
  }
  void Enter() {
    std::lock_guard guard(FLock);
    ++FRunning;
  }
  void Leave() {
    std::lock_guard guard(FLock);
    --FRunning;
    FEnded.notify_all();
  }

private:
  static void AtExit(int status, void*) {
    TExitWait& self = Get();
    std::unique_lock guard(self.FLock);
    if (self.FEnded.wait_for(guard, kExitLimit, [&] { return self.FRunning == 0; })) return;
    std::fflush(nullptr);
    _exit(status);
  }

  std::once_flag FHooked;
  std::mutex FLock;
  std::condition_variable FEnded;
  int FRunning = 0;
};

// The state of one open device and the thread that owns it. The thread holds a reference of
// its own, so that a thread stuck inside the library can be let go of and still find its
// state whenever it comes back; and what it reaches besides is its own too: copies of the
// blocks, and a report of them done that holds a share of what it reports to.
class TDeviceThread : public std::enable_shared_from_this<TDeviceThread> {
public:
  TDeviceThread(std::unique_ptr<TWaveOutBackend> backend, const WAVEFORMATEX& format,
                std::function<void()> blockDone)
      : FBackend(std::move(backend)), FFormat(format), FBlockDone(std::move(blockDone)) {}

  // API thread: starts the device thread and waits until it has opened the device.
  MMRESULT Start() {
    TExitWait::Get().Hook();
    FThread = StartThread([self = shared_from_this()]() mutable {
      self->Run();
      const bool counted = self->Ended();
      // Counted out last: the backend may go with this reference, on this thread.
      self.reset();
      if (counted) TExitWait::Get().Leave();
    });
    std::unique_lock guard(FLock);
    if (!FChanged.WaitUntil(guard, Clock().Now() + kOpenLimit, [this] { return FOpened; })) {
      LetGo(guard);
      return MMSYSERR_NODRIVER;
    }
    const MMRESULT result = FOpenResult;
    guard.unlock();
    if (result != MMSYSERR_NOERROR) FThread.join();
    return result;
  }

  // API thread. The whole frames are copied: nothing of the client's is left for the thread to
  // read, whenever it comes back. Once the device is gone, a block is over as soon as it is
  // written.
  void Write(const BYTE* data, DWORD bytes) {
    const std::size_t whole = std::size_t{bytes} / FFormat.nBlockAlign * FFormat.nBlockAlign;
    std::vector<BYTE> frames(data, data + whole);
    std::unique_lock guard(FLock);
    if (FGone) {
      guard.unlock();
      FBlockDone();
      return;
    }
    FIncoming.push_back(std::move(frames));
    ++FOutstanding;
    FChanged.NotifyAll();
  }
  MMRESULT Pause() { return Request(TRequest::Pause); }
  MMRESULT Restart() { return Request(TRequest::Restart); }
  MMRESULT Reset() { return Request(TRequest::Reset); }
  MMRESULT Close() {
    const MMRESULT result = Request(TRequest::Close);
    if (result == MMSYSERR_NOERROR && FThread.joinable()) FThread.join();
    return result;
  }
  // API thread, when the stream goes: closes the device, or lets go of it.
  void Shut() {
    if (!FThread.joinable()) return;
    if (Close() == MMSYSERR_NOERROR) return;
    std::unique_lock guard(FLock);
    if (!FLetGo) LetGo(guard);
  }

private:
  enum class TRequest { None, Pause, Restart, Reset, Close };

  // API thread: hands a request to the device thread and waits for its answer, at most
  // kAnswerLimit. A device let go of answers every request at once: it plays nothing any
  // more and reads nothing of the client's, so a reset or close of it has succeeded.
  MMRESULT Request(TRequest request) {
    std::unique_lock guard(FLock);
    if (FLetGo) return MMSYSERR_NOERROR;
    FRequest = request;
    FAnswered = false;
    FChanged.NotifyAll();
    if (!FChanged.WaitUntil(guard, Clock().Now() + kAnswerLimit, [this] { return FAnswered; })) {
      LetGo(guard);
      return MMSYSERR_NOERROR;
    }
    return FAnswerResult;
  }

  // API thread: the device thread goes on alone, closes the device as soon as it is back from
  // the library and ends. Every block is over: the thread reads none of them any more.
  void LetGo(std::unique_lock<std::mutex>& guard) {
    FLetGo = true;
    if (!FEnded) {
      FCounted = true;
      TExitWait::Get().Enter();
    }
    FRequest = TRequest::None;
    FIncoming.clear();
    Gone(guard);
    FChanged.NotifyAll();
    FThread.detach();
  }

  // FLock held: nothing more will play, so every block written is reported done now.
  void Gone(std::unique_lock<std::mutex>&) {
    FGone = true;
    for (; FOutstanding > 0; --FOutstanding) FBlockDone();
  }

  // ---- device thread ----

  // After Run: whether the thread was let go of, and so counted until it ends.
  bool Ended() {
    std::lock_guard guard(FLock);
    FEnded = true;
    return FCounted;
  }

  void Run() {
    pthread_setname_np(pthread_self(), kDeviceThreadName);
    TWaveOutBackend::TTiming timing;
    const MMRESULT result = FBackend->Configure(FFormat, timing);
    FPeriod = std::max<std::int64_t>(timing.period, 1);
    FRate = std::max(timing.rate, 1u);
    FBuffer = std::max<std::int64_t>(timing.buffer, 0);
    FPeriodTime = TTime(FPeriod * 1000000000 / FRate);
    FHeard.emplace(FRate, FFormat.nBlockAlign);
    bool closed = false;
    {
      std::unique_lock guard(FLock);
      FOpenResult = result;
      FOpened = true;
      FChanged.NotifyAll();
      if (result != MMSYSERR_NOERROR) return;
      FLastProgress = Clock().Now();
      closed = Loop(guard);
    }
    if (!closed) FBackend->Close();
  }

  // Until the device is closed (true) or let go of (false). FLock is held except around the
  // calls on the backend, which may block.
  bool Loop(std::unique_lock<std::mutex>& guard) {
    for (;;) {
      if (FLetGo) return false;
      TakeIncoming();
      if (FRequest != TRequest::None) {
        const TRequest request = FRequest;
        guard.unlock();
        const MMRESULT result = Handle(request);
        guard.lock();
        const bool closed = request == TRequest::Close && result == MMSYSERR_NOERROR;
        if (FLetGo) return closed;
        ReportDone(guard, std::exchange(FRewound, 0));
        if (request == TRequest::Reset && result == MMSYSERR_NOERROR) FOutstanding = 0;
        FRequest = TRequest::None;
        FAnswerResult = result;
        FAnswered = true;
        FChanged.NotifyAll();
        if (closed) return true;
        continue;
      }
      if (FPaused || FGone || FHeard->Empty()) {
        FChanged.Wait(guard, [this] {
          return FLetGo || FRequest != TRequest::None || (!FIncoming.empty() && !FGone);
        });
        continue;
      }
      if (FHeard->Unwritten()) {
        WritePiece(guard);
        continue;
      }
      // Everything is written: wait until the oldest block should have been heard, looking
      // again at least twice a period, or until something changes.
      guard.unlock();
      Collect();
      CheckStuck();
      guard.lock();
      Settle(guard);
      if (FGone || !FHeard->Waiting()) continue;
      const TTime now = Clock().Now();
      const TTime look = now + FPeriodTime / 2 + kSlack;
      const TTime due = std::min(FHeard->NextHeardAt(now).value_or(look), look);
      if (due > now && FIncoming.empty() && FRequest == TRequest::None && !FLetGo)
        FChanged.WaitOnce(guard, due);
    }
  }

  // FLock held: the blocks the API thread has written since the last look join the account.
  void TakeIncoming() {
    if (FIncoming.empty()) return;
    if (FHeard->Empty()) FLastProgress = Clock().Now();
    for (std::vector<BYTE>& block : FIncoming) FHeard->Add(std::move(block));
    FIncoming.clear();
  }

  // FLock held: reports the blocks heard by now, unless the client has been let go of.
  void Report(std::unique_lock<std::mutex>& guard) {
    const std::size_t heard = FHeard->TakeHeard(Clock().Now());
    if (heard) FLastProgress = Clock().Now();
    if (!FLetGo) ReportDone(guard, heard);
  }
  void ReportDone(std::unique_lock<std::mutex>&, std::size_t count) {
    for (; count > 0 && FOutstanding > 0; --count, --FOutstanding) FBlockDone();
  }

  // Writes at most a period, so that requests are seen within about a period, from the
  // thread's own copy of the block.
  void WritePiece(std::unique_lock<std::mutex>& guard) {
    const THeardFrames::TPiece piece = FHeard->Next(FPeriod);
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(2 * FPeriodTime) + kSlack;
    guard.unlock();
    const TWaveOutBackend::TProgress written = FBackend->Write(piece.data, piece.frames, wait);
    if (FLetGo) {
      guard.lock();
      return;
    }
    switch (written.state) {
    case TState::Playing:
      if (written.frames > 0) {
        FHeard->Wrote(written.frames);
        // A stream gets a buffer-full before its first report: a report may wait for a sound
        // server (the pulse plugin, 1.2.7.1, waits in snd_pcm_delay for the stream's first
        // timing update), and a stream that held only a period would run dry meanwhile.
        if (FHeard->Written() >= FBuffer || !FHeard->Unwritten() || written.frames < piece.frames)
          Collect();
      } else {
        CheckStuck();
      }
      break;
    case TState::Failed:
      Recover();
      CheckStuck();
      break;
    case TState::Drained:
    case TState::Lost:
      FLost = true;
      break;
    }
    guard.lock();
    Settle(guard);
  }

  // FLock held, after calls on the backend: reports what they found.
  void Settle(std::unique_lock<std::mutex>& guard) {
    if (FLost && !FGone) {
      FHeard->Clear();
      Gone(guard);
      return;
    }
    Report(guard);
  }

  // Without FLock: asks the backend what has become of the frames written. Blocks of a stream
  // that has begun again since have their time already.
  void Collect() {
    if (FLetGo || FHeard->Written() == 0) return;
    const TWaveOutBackend::TProgress report = FBackend->Report();
    const TTime now = Clock().Now();
    switch (report.state) {
    case TState::Playing:
      FHeard->Playing(report.frames, report.waiting);
      break;
    case TState::Drained:
      // The latency is waited out once, from the first time the stream is seen dry.
      FHeard->Drained(now + TTime(std::max<std::int64_t>(report.frames, 0) * 1000000000 / FRate));
      break;
    case TState::Failed:
      Recover();
      break;
    case TState::Lost:
      FLost = true;
      break;
    }
    if (FHeard->Moved()) FLastProgress = now;
  }

  void Recover() {
    if (FLetGo) return;
    switch (FBackend->Recover()) {
    case TWaveOutBackend::TRecovery::Resumed:
      break;
    case TWaveOutBackend::TRecovery::Restarted:
      FHeard->Restarted(Clock().Now());
      break;
    case TWaveOutBackend::TRecovery::Lost:
      FLost = true;
      break;
    }
  }

  void CheckStuck() {
    if (Clock().Now() - FLastProgress > kStuckLimit) FLost = true;
  }

  // Without FLock. Stops the stream and lines the blocks up again from the first frame the
  // device has not taken.
  void DropAndRewind() {
    Collect();
    if (FLetGo || FLost) return;
    FBackend->Drop();
    FRewound += FHeard->Rewind();
  }

  // Without FLock; the answer to the request.
  MMRESULT Handle(TRequest request) {
    MMRESULT result = MMSYSERR_NOERROR;
    if (FLetGo) return result;
    switch (request) {
    case TRequest::Pause:
      if (FPaused) break;
      FPaused = true;
      if (FLost) break;
      switch (FBackend->Pause()) {
      case TWaveOutBackend::TPause::Paused:
        FHardwarePaused = true;
        break;
      case TWaveOutBackend::TPause::Unsupported:
        DropAndRewind();
        break;
      case TWaveOutBackend::TPause::NotRunning:
        break;
      }
      break;
    case TRequest::Restart:
      if (!FPaused) break;
      FPaused = false;
      if (FHardwarePaused) {
        FHardwarePaused = false;
        if (!FBackend->Resume()) DropAndRewind();
      }
      FLastProgress = Clock().Now();
      break;
    case TRequest::Reset:
      if (!FLost && !FBackend->Drop()) {
        result = MMSYSERR_ERROR; // still playing: the blocks stay the device's
        break;
      }
      FHardwarePaused = false;
      FHeard->Clear();
      break;
    case TRequest::Close:
      if (!FBackend->Close()) result = MMSYSERR_ERROR;
      break;
    case TRequest::None:
      break;
    }
    return result;
  }

  const std::unique_ptr<TWaveOutBackend> FBackend;
  const WAVEFORMATEX FFormat;
  const std::function<void()> FBlockDone;
  std::thread FThread; // the API thread's

  // The handshake, under FLock.
  std::mutex FLock;
  TCondition FChanged;
  bool FOpened = false;
  MMRESULT FOpenResult = MMSYSERR_NOERROR;
  TRequest FRequest = TRequest::None;
  bool FAnswered = false;
  MMRESULT FAnswerResult = MMSYSERR_NOERROR;
  // The API thread has given up on the device thread. Set under FLock; read without it
  // between calls on the backend, so that none follows but the last Close.
  std::atomic<bool> FLetGo{false};
  bool FGone = false;    // nothing plays any more: blocks are over as soon as they are written
  bool FEnded = false;   // the thread is past its last call on the backend
  bool FCounted = false; // let go of before that: the exit waits for it
  std::deque<std::vector<BYTE>> FIncoming;
  std::size_t FOutstanding = 0; // blocks written and not yet reported done

  // The device thread's own.
  std::optional<THeardFrames> FHeard;
  TTime FLastProgress{};
  bool FPaused = false;
  bool FHardwarePaused = false;
  bool FLost = false;
  std::size_t FRewound = 0; // taken off by a rewind, to report
  std::int64_t FPeriod = 1024;
  unsigned FRate = 8000;
  std::int64_t FBuffer = 0;
  TTime FPeriodTime{};
};

// What the API layer holds: the thread's state outlives it when the device thread is stuck.
class TDeviceHandle : public TWaveOutStream {
public:
  explicit TDeviceHandle(std::shared_ptr<TDeviceThread> thread) : FThread(std::move(thread)) {}
  ~TDeviceHandle() override { FThread->Shut(); }
  void Write(const BYTE* data, DWORD bytes) override { FThread->Write(data, bytes); }
  MMRESULT Pause() override { return FThread->Pause(); }
  MMRESULT Restart() override { return FThread->Restart(); }
  MMRESULT Reset() override { return FThread->Reset(); }
  MMRESULT Close() override { return FThread->Close(); }

private:
  std::shared_ptr<TDeviceThread> FThread;
};

} // namespace

MMRESULT OpenDeviceThread(std::unique_ptr<TWaveOutBackend> backend, const WAVEFORMATEX& format,
                          std::function<void()> blockDone,
                          std::unique_ptr<TWaveOutStream>& stream) {
  auto thread = std::make_shared<TDeviceThread>(std::move(backend), format, std::move(blockDone));
  const MMRESULT result = thread->Start();
  if (result == MMSYSERR_NOERROR) stream = std::make_unique<TDeviceHandle>(std::move(thread));
  return result;
}
