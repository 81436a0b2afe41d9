// The device thread shared by the real drivers. Each open device has one thread of its own
// that owns the backend and makes every call on it; the API thread only hands it blocks and
// requests.
#include "DeviceThread.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace {

// Real time always: a real device plays in real time (the test clock drives the sim only).
using TSteadyClock = std::chrono::steady_clock;
using TState = TWaveOutBackend::TDelay::TState;

// A device that neither takes nor plays a frame for this long counts as gone.
constexpr auto kStuckLimit = std::chrono::seconds(2);
// The device thread answers a request within about a period. One that has not answered in
// this time is stuck inside the library, in a plugin blocked in a system call (the file
// plugin writing to a FIFO or a command that stopped reading, or opening a FIFO nobody
// reads): the client gets a failure instead of hanging with it.
constexpr auto kAnswerLimit = std::chrono::seconds(2);
// Opening may take longer on a real desktop (a sound server started on demand).
constexpr auto kOpenLimit = std::chrono::seconds(5);
// How long a device that has never reported a delay is held to the clock after a prepare,
// and what is allowed for a server's latency meanwhile.
constexpr auto kTrustLimit = std::chrono::milliseconds(200);
constexpr auto kServerLatency = std::chrono::milliseconds(30);
// A server's latency is tens of milliseconds; a larger figure reported after the data ran
// out is not waited for beyond this.
constexpr auto kLatencyLimit = std::chrono::milliseconds(500);

// The state of one open device and the thread that owns it. The thread holds a reference of
// its own, so that a thread stuck inside the library can be let go of (detached) and still
// find its state whenever it comes back.
class TDeviceThread : public std::enable_shared_from_this<TDeviceThread> {
public:
  TDeviceThread(std::unique_ptr<TWaveOutBackend> backend, const WAVEFORMATEX& format,
                std::function<void()> blockDone)
      : FBackend(std::move(backend)), FFormat(format), FBlockDone(std::move(blockDone)) {}

  // API thread: starts the device thread and waits until it has opened the device.
  MMRESULT Start() {
    FThread = std::thread([self = shared_from_this()] { self->Run(); });
    std::unique_lock guard(FLock);
    if (!FChanged.wait_for(guard, kOpenLimit, [this] { return FOpened; })) {
      guard.unlock();
      Abandon();
      return MMSYSERR_NODRIVER;
    }
    MMRESULT result = FOpenResult;
    guard.unlock();
    if (result != MMSYSERR_NOERROR) FThread.join();
    return result;
  }

  void Write(const BYTE* data, DWORD bytes) {
    std::lock_guard guard(FLock);
    FBlocks.push_back({data, static_cast<std::int64_t>(bytes / FFormat.nBlockAlign), 0, {}});
    FChanged.notify_all();
  }
  MMRESULT Pause() { return Request(TRequest::Pause); }
  MMRESULT Restart() { return Request(TRequest::Restart); }
  MMRESULT Reset() { return Request(TRequest::Reset); }
  // A device thread that does not answer keeps the device: the close fails, as it would on a
  // device that refuses, and may be tried again.
  MMRESULT Close() {
    if (!FThread.joinable()) return MMSYSERR_NOERROR;
    bool answered = false;
    MMRESULT result = Request(TRequest::Close, &answered);
    if (!answered) return MMSYSERR_ERROR;
    FThread.join();
    return result;
  }
  // API thread, when the stream goes: closes the device, or lets go of a stuck thread.
  void Shut() {
    if (!FThread.joinable()) return;
    bool answered = false;
    Request(TRequest::Close, &answered);
    if (answered)
      FThread.join();
    else
      Abandon();
  }

private:
  enum class TRequest { None, Pause, Restart, Reset, Close };
  struct TBlock {
    const BYTE* data;
    std::int64_t frames;
    // Frames written since the last prepare once its last frame went out; a block begun
    // before a prepare starts below zero.
    std::int64_t end;
    // Once its frames have all left the device's buffer: when the last of them is heard.
    std::optional<TSteadyClock::time_point> heardAt;
  };

  // API thread: hands a request to the device thread and waits for its answer, at most
  // kAnswerLimit. A request not taken in time stays posted for a thread that comes back.
  MMRESULT Request(TRequest request, bool* answered = nullptr) {
    std::unique_lock guard(FLock);
    if (FClosed) {
      // A close that was given up on has been done since: the thread is over.
      if (answered) *answered = request == TRequest::Close;
      return request == TRequest::Close ? FAnswerResult : MMSYSERR_ERROR;
    }
    const auto deadline = TSteadyClock::now() + kAnswerLimit;
    if (!FChanged.wait_until(guard, deadline, [this] { return FRequest == TRequest::None; }))
      return MMSYSERR_ERROR;
    FRequest = request;
    FAnswered = false;
    FChanged.notify_all();
    if (!FChanged.wait_until(guard, deadline, [this] { return FAnswered; })) return MMSYSERR_ERROR;
    if (answered) *answered = true;
    return FAnswerResult;
  }

  // API thread: the thread goes on alone; it reports no more blocks (their headers may be
  // gone) and ends as soon as it is back from the library.
  void Abandon() {
    {
      std::lock_guard guard(FLock);
      FAbandoned = true;
      FRequest = TRequest::Close;
    }
    FChanged.notify_all();
    FThread.detach();
  }

  // ---- device thread ----

  void Run() {
    TWaveOutBackend::TTiming timing;
    MMRESULT result = FBackend->Configure(FFormat, timing);
    FPeriod = std::max<std::int64_t>(timing.period, 1);
    FPeriodTime = std::chrono::microseconds(FPeriod * 1000000 / std::max(timing.rate, 1u));
    FRate = std::max(timing.rate, 1u);
    std::unique_lock guard(FLock);
    FLastProgress = TSteadyClock::now();
    FOpenResult = result;
    FOpened = true;
    FChanged.notify_all();
    if (result != MMSYSERR_NOERROR || FAbandoned) return;
    Loop(guard);
  }

  void Loop(std::unique_lock<std::mutex>& guard) {
    for (;;) {
      if (FAbandoned) return; // the device closes with the state
      if (FRequest != TRequest::None) {
        TRequest request = FRequest;
        FAnswerResult = Handle(request, guard);
        FRequest = TRequest::None;
        FAnswered = true;
        FChanged.notify_all();
        if (request == TRequest::Close) {
          FClosed = true;
          return;
        }
        continue;
      }
      if (FPaused) {
        FChanged.wait(guard);
        continue;
      }
      if (FBroken) {
        // Nothing plays any more: give every block back, so that the client's end comes.
        while (!FBlocks.empty()) PopDone();
        FNext = FOffset = FWritten = 0;
        FChanged.wait(guard);
        continue;
      }
      if (FNext < FBlocks.size()) {
        WritePiece(guard);
        continue;
      }
      if (FNext > 0) {
        Collect();
        CheckStuck();
        if (FNext > 0 && !FBroken) FChanged.wait_for(guard, FPeriodTime / 2 + kSlack);
        continue;
      }
      FChanged.wait(guard);
      FLastProgress = TSteadyClock::now();
    }
  }

  // Writes at most a period, so that requests are seen within about a period.
  void WritePiece(std::unique_lock<std::mutex>& guard) {
    TBlock& block = FBlocks[FNext];
    if (FOffset >= block.frames) {
      block.end = FWritten;
      ++FNext;
      FOffset = 0;
      Collect();
      return;
    }
    if (FDropped) {
      FDropped = false;
      if (!FBackend->Prepare()) {
        FBroken = true;
        return;
      }
    }
    const BYTE* data = block.data + FOffset * FFormat.nBlockAlign;
    const std::int64_t frames = std::min(block.frames - FOffset, FPeriod);
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(2 * FPeriodTime) + kSlack;
    guard.unlock();
    const std::int64_t written = FBackend->Write(data, frames, wait);
    guard.lock();
    if (written > 0) {
      if (!FEpochStart) FEpochStart = TSteadyClock::now();
      FOffset += written;
      FWritten += written;
      FLastProgress = TSteadyClock::now();
      FFailedAgain = false;
      Collect();
    } else if (written < 0 && written != -EAGAIN) {
      Recover(static_cast<int>(written));
      // A device that fails again straight after a recovery takes no more frames (the
      // pipewire plugin whose server is gone, 0.3.65: every call -EPIPE, and every recovery
      // succeeds): try again a period later, until the stuck limit says it is gone.
      if (FFailedAgain) FChanged.wait_for(guard, FPeriodTime);
      FFailedAgain = true;
      CheckStuck();
    } else {
      CheckStuck();
    }
  }

  // Reports every block whose last frame has been heard. The stream's state comes first:
  // once it has run dry, every written frame has left the buffer, whatever delay is still
  // reported (see the backend for what each plugin reports then).
  void Collect() {
    const TWaveOutBackend::TDelay delay = FBackend->Delay();
    const auto now = TSteadyClock::now();
    std::int64_t heard = FWritten;
    switch (delay.state) {
    case TState::Failed:
      Recover(static_cast<int>(delay.frames));
      return;
    case TState::Drained: {
      // The latency is waited out once, from the first time the stream is seen dry.
      const auto latency = std::min<std::chrono::nanoseconds>(
          std::chrono::nanoseconds(std::max<std::int64_t>(delay.frames, 0) * 1000000000 / FRate),
          kLatencyLimit);
      MarkWrittenHeard(now + latency);
      break;
    }
    case TState::Running: {
      const std::int64_t played = FWritten - std::clamp<std::int64_t>(delay.frames, 0, FWritten);
      heard = played;
      // The pulse plugin (libasound2-plugins 1.2.7.1, PulseAudio 16.1) makes a new stream at
      // each prepare, and after a reset mid-stream it reports a delay of 0 for that stream
      // while it plays: taken as it stands, a block written after the reset was done before
      // it was heard, and the close that followed cut it off. So in a stream where the device
      // has not yet reported frames still to play, nothing counts as played before the clock
      // (less a server's latency) says it could have: always on a device that reported a
      // delay before, and briefly on one that never has (the file plugin over the null
      // device, which really plays at once).
      if (delay.frames > 0) FDelaySeen = FPaced = true;
      if (!FDelaySeen && FEpochStart && (FPaced || now - *FEpochStart < kTrustLimit)) {
        const std::chrono::duration<double> clock = now - *FEpochStart - kServerLatency;
        heard = std::min(heard, static_cast<std::int64_t>(std::max(clock.count(), 0.0) * FRate));
      }
      // What the device has taken stays its own account: a pause by drop re-sends from there.
      if (played != FPlayed) FLastProgress = now;
      FPlayed = played;
      break;
    }
    }
    while (FNext > 0) {
      const TBlock& front = FBlocks.front();
      if (front.heardAt ? now < *front.heardAt : front.end > heard) break;
      PopDone();
    }
  }

  // Every block written out so far is heard at `when`, unless it was already given a time.
  void MarkWrittenHeard(TSteadyClock::time_point when) {
    for (std::size_t i = 0; i < FNext; ++i)
      if (!FBlocks[i].heardAt) FBlocks[i].heardAt = when;
  }

  void CheckStuck() {
    if (!FBlocks.empty() && TSteadyClock::now() - FLastProgress > kStuckLimit) FBroken = true;
  }

  void PopDone() {
    FBlocks.pop_front();
    if (FNext > 0) --FNext;
    if (!FAbandoned) FBlockDone();
    FLastProgress = TSteadyClock::now();
  }

  // An underrun or a suspend: what was written has left the device; the stream starts afresh.
  void Recover(int err) {
    if (!FBackend->Recover(err)) {
      FBroken = true;
      return;
    }
    MarkWrittenHeard(TSteadyClock::now());
    NewEpoch();
  }

  // After a prepare the device counts its frames from 0 again.
  void NewEpoch() {
    FWritten = FPlayed = 0;
    FEpochStart.reset();
    FDelaySeen = false;
  }

  // Runs without FLock: dropping hands what the file plugin still buffers to its file, which
  // may block, and the API thread must still be able to give up on a stuck device. The
  // stream is prepared again before the next write.
  void Drop(std::unique_lock<std::mutex>& guard) {
    guard.unlock();
    FBackend->Drop();
    guard.lock();
    FDropped = true;
  }

  // Stops the stream and lines the blocks up again from the first frame not yet heard.
  void DropAndRewind(std::unique_lock<std::mutex>& guard) {
    Collect();
    // What the device had taken before the pause counts as heard, whatever its clock says.
    while (FNext > 0 && (FBlocks.front().heardAt || FBlocks.front().end <= FPlayed)) PopDone();
    const std::int64_t played = FPlayed;
    Drop(guard);
    if (!FBlocks.empty()) {
      const TBlock& front = FBlocks.front();
      const std::int64_t start = FNext > 0 ? front.end - front.frames : FWritten - FOffset;
      FOffset = std::clamp<std::int64_t>(played - start, 0, front.frames);
    } else {
      FOffset = 0;
    }
    FNext = 0;
    NewEpoch();
  }

  MMRESULT Handle(TRequest request, std::unique_lock<std::mutex>& guard) {
    switch (request) {
    case TRequest::Pause:
      if (FPaused) return MMSYSERR_NOERROR;
      FPaused = true;
      switch (FBackend->Pause()) {
      case TWaveOutBackend::TPause::Paused:
        FHardwarePaused = true;
        break;
      case TWaveOutBackend::TPause::Unsupported:
        DropAndRewind(guard);
        break;
      case TWaveOutBackend::TPause::NotRunning:
        break;
      }
      return MMSYSERR_NOERROR;
    case TRequest::Restart:
      if (!FPaused) return MMSYSERR_NOERROR;
      FPaused = false;
      if (FHardwarePaused) {
        FHardwarePaused = false;
        if (!FBackend->Resume()) DropAndRewind(guard);
      }
      FLastProgress = TSteadyClock::now();
      return MMSYSERR_NOERROR;
    case TRequest::Reset:
      Drop(guard);
      FHardwarePaused = false;
      FBlocks.clear();
      FNext = FOffset = 0;
      NewEpoch();
      FFailedAgain = false;
      return MMSYSERR_NOERROR;
    case TRequest::Close: {
      guard.unlock();
      int err = FBackend->Close();
      guard.lock();
      FBlocks.clear();
      return err < 0 ? MMSYSERR_ERROR : MMSYSERR_NOERROR;
    }
    case TRequest::None:
      break;
    }
    return MMSYSERR_NOERROR;
  }

  static constexpr auto kSlack = std::chrono::milliseconds(1);

  const std::unique_ptr<TWaveOutBackend> FBackend;
  const WAVEFORMATEX FFormat;
  const std::function<void()> FBlockDone;

  std::mutex FLock;
  std::condition_variable FChanged;
  std::thread FThread;
  bool FOpened = false;
  bool FAbandoned = false; // the API side has let go of the thread
  bool FClosed = false;    // the thread has closed the device and is over
  MMRESULT FOpenResult = MMSYSERR_NOERROR;
  TRequest FRequest = TRequest::None;
  bool FAnswered = false;
  MMRESULT FAnswerResult = MMSYSERR_NOERROR;

  // Under FLock; the blocks before FNext are written out and wait to be heard.
  std::deque<TBlock> FBlocks;
  std::size_t FNext = 0;
  std::int64_t FOffset = 0; // frames of FBlocks[FNext] already written
  std::int64_t FWritten = 0, FPlayed = 0;
  bool FPaused = false;
  bool FBroken = false;
  bool FFailedAgain = false; // the last write failed, and nothing was written since
  bool FDropped = false;     // dropped, and not prepared since
  // Since the last prepare: when the first frame was written, and whether the device has
  // reported frames still to play.
  std::optional<TSteadyClock::time_point> FEpochStart;
  bool FDelaySeen = false;
  bool FPaced = false; // the device has reported frames still to play at some time
  TSteadyClock::time_point FLastProgress;

  // Device thread only, set before the open is answered.
  bool FHardwarePaused = false;
  std::int64_t FPeriod = 1024;
  unsigned FRate = 8000;
  std::chrono::microseconds FPeriodTime{20000};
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
  MMRESULT result = thread->Start();
  if (result == MMSYSERR_NOERROR) stream = std::make_unique<TDeviceHandle>(std::move(thread));
  return result;
}
