/*
 * Plays blocks without a sound card: the stream's writes go onto one queue, and Finish takes them
 * off the front, keeps a copy of their bytes and reports each through the block-done callback.
 * Complete can call Finish in any mode, the pacer thread calls it when a block's time is up, and
 * in Instant mode the calls that may let the queue move do so themselves. FLock guards the state
 * they share, and FChanged wakes the pacer to look at it again. The stream only refers to the
 * driver, which must outlive it.
 */
#include "SimWaveOut.h"

class TSimWaveOutDriver::TStream : public TWaveOutStream {
public:
  explicit TStream(TSimWaveOutDriver& driver) : FDriver(driver) {}
  // Frees the device for the next Open. Blocks still queued are dropped without being played or
  // reported, and the lock keeps the pacer from using the callback while it is cleared.
  ~TStream() override {
    std::lock_guard guard(FDriver.FLock);
    FDriver.FOpen = false;
    FDriver.FQueue.clear();
    FDriver.FBlockDone = nullptr;
  }
  void Write(const BYTE* data, DWORD bytes) override { FDriver.StreamWrite(data, bytes); }
  MMRESULT Pause() override { return FDriver.StreamPause(); }
  MMRESULT Restart() override { return FDriver.StreamRestart(); }
  MMRESULT Reset() override { return FDriver.StreamReset(); }
  MMRESULT Close() override { return FDriver.StreamClose(); }

private:
  TSimWaveOutDriver& FDriver;
};

// FPacer is the last member declared, so everything PaceLoop reads is built before the thread
// starts. A speed of zero or less counts as 1.
TSimWaveOutDriver::TSimWaveOutDriver(TMode mode, double speed)
    : FMode(mode), FSpeed(speed > 0 ? speed : 1.0), FPacer(StartThread([this] { PaceLoop(); })) {}

TSimWaveOutDriver::~TSimWaveOutDriver() {
  {
    std::lock_guard guard(FLock);
    FQuit = true;
  }
  FChanged.NotifyAll();
  // The thread uses the other members, so it must end before they are destroyed.
  FPacer.join();
}

MMRESULT TSimWaveOutDriver::Open(UINT deviceId, const WAVEFORMATEX& format,
                                 std::function<void()> blockDone,
                                 std::unique_ptr<TWaveOutStream>& stream) {
  std::lock_guard guard(FLock);
  Record("open");
  // A planned failure is used up even when the device is already open, and it leaves the state
  // untouched.
  if (FOpenFailures > 0) {
    --FOpenFailures;
    return FOpenFailure;
  }
  if (FOpen) return MMSYSERR_ALLOCATED;
  FOpen = true;
  FPaused = false;
  FDueValid = false;
  FDeviceID = deviceId;
  FFormat = format;
  FBlockDone = std::move(blockDone);
  stream = std::make_unique<TStream>(*this);
  return MMSYSERR_NOERROR;
}

void TSimWaveOutDriver::SetMode(TMode mode, double speed) {
  std::unique_lock guard(FLock);
  FMode = mode;
  FSpeed = speed > 0 ? speed : 1.0;
  // The block in front starts its whole playing time again under the new mode and speed.
  FDueValid = false;
  if (FMode == TMode::Instant)
    while (Finish(guard)) {
    }
  FChanged.NotifyAll();
}

void TSimWaveOutDriver::FailOpen(MMRESULT code, int times) {
  std::lock_guard guard(FLock);
  FOpenFailure = code;
  FOpenFailures = times;
}

void TSimWaveOutDriver::FailReset(int times) {
  std::lock_guard guard(FLock);
  FResetFailures = times;
}

void TSimWaveOutDriver::FailClose(int times) {
  std::lock_guard guard(FLock);
  FCloseFailures = times;
}

void TSimWaveOutDriver::Stall(bool stalled) {
  std::unique_lock guard(FLock);
  FStalled = stalled;
  FDueValid = false;
  // When the stall ends, Instant mode has to catch up here, as no later call need come to finish
  // the blocks held back.
  if (FMode == TMode::Instant)
    while (Finish(guard)) {
    }
  FChanged.NotifyAll();
}

int TSimWaveOutDriver::Complete(int n) {
  std::unique_lock guard(FLock);
  int done = 0;
  while (done < n && Finish(guard)) ++done;
  return done;
}

int TSimWaveOutDriver::CompleteAll() {
  std::unique_lock guard(FLock);
  int done = 0;
  while (Finish(guard)) ++done;
  return done;
}

std::vector<std::string> TSimWaveOutDriver::Calls() const {
  std::lock_guard guard(FLock);
  return FCalls;
}

std::vector<std::vector<BYTE>> TSimWaveOutDriver::Played() const {
  std::lock_guard guard(FLock);
  return FPlayed;
}

std::vector<BYTE> TSimWaveOutDriver::PlayedBytes() const {
  std::lock_guard guard(FLock);
  std::vector<BYTE> all;
  for (const auto& block : FPlayed) all.insert(all.end(), block.begin(), block.end());
  return all;
}

int TSimWaveOutDriver::Queued() const {
  std::lock_guard guard(FLock);
  return static_cast<int>(FQueue.size());
}

bool TSimWaveOutDriver::IsOpen() const {
  std::lock_guard guard(FLock);
  return FOpen;
}

bool TSimWaveOutDriver::Paused() const {
  std::lock_guard guard(FLock);
  return FPaused;
}

UINT TSimWaveOutDriver::OpenDeviceID() const {
  std::lock_guard guard(FLock);
  return FDeviceID;
}

WAVEFORMATEX TSimWaveOutDriver::OpenFormat() const {
  std::lock_guard guard(FLock);
  return FFormat;
}

void TSimWaveOutDriver::SetCallHook(std::function<void(const std::string&)> hook) {
  std::lock_guard guard(FLock);
  FHook = std::move(hook);
}

// The hook runs with FLock held, and std::mutex is not recursive, so a hook that calls back into
// this driver would deadlock.
void TSimWaveOutDriver::Record(const std::string& call) {
  FCalls.push_back(call);
  if (FHook) FHook(call);
}

bool TSimWaveOutDriver::CanPlay() const {
  return FOpen && !FPaused && !FStalled && !FQueue.empty();
}

// The unused parameter makes callers show that they hold a lock. The callback runs under FLock
// too, so it must not call the driver on the same thread.
bool TSimWaveOutDriver::Finish(std::unique_lock<std::mutex>&) {
  if (!CanPlay()) return false;
  TBlock block = FQueue.front();
  FQueue.pop_front();
  // Read at the end of playing, as a device does: a block freed too early shows here.
  FPlayed.emplace_back(block.data, block.data + block.bytes);
  // Comes after the copy, because the client may reuse or free the block once it is reported done.
  if (FBlockDone) FBlockDone();
  FChanged.NotifyAll();
  return true;
}

// At 16000 bytes a second and speed 2, 8000 bytes last 250 ms. A byte rate of 0 is taken as 1 to
// avoid dividing by zero.
std::chrono::nanoseconds TSimWaveOutDriver::Duration(const TBlock& block) const {
  double perSecond = FFormat.nAvgBytesPerSec ? FFormat.nAvgBytesPerSec : 1;
  return std::chrono::nanoseconds(static_cast<long long>(block.bytes * 1e9 / perSecond / FSpeed));
}

// Holds FLock except while waiting, so what CanPlay found still stands when the front block is
// timed or finished.
void TSimWaveOutDriver::PaceLoop() {
  std::unique_lock guard(FLock);
  while (!FQuit) {
    if (FMode != TMode::Paced || !CanPlay()) {
      FDueValid = false;
      FChanged.Wait(guard, [this] { return FQuit || (FMode == TMode::Paced && CanPlay()); });
      continue;
    }
    const auto now = Clock().Now();
    if (!FDueValid) {
      FDue = now + Duration(FQueue.front());
      FDueValid = true;
    }
    if (now < FDue) {
      // Woken early by any change (pause, reset, another mode), which is looked at afresh.
      FChanged.WaitOnce(guard, FDue);
      continue;
    }
    Finish(guard);
    if (FMode == TMode::Paced && CanPlay())
      FDue += Duration(FQueue.front());
    else
      FDueValid = false;
  }
}

// Only the pointer is queued, so the client's bytes must stay valid until the block finishes or is
// dropped. In Instant mode the callback can run before this returns.
void TSimWaveOutDriver::StreamWrite(const BYTE* data, DWORD bytes) {
  std::unique_lock guard(FLock);
  Record("write " + std::to_string(bytes));
  FQueue.push_back({data, bytes});
  if (FMode == TMode::Instant)
    while (Finish(guard)) {
    }
  FChanged.NotifyAll();
}

MMRESULT TSimWaveOutDriver::StreamPause() {
  std::lock_guard guard(FLock);
  Record("pause");
  FPaused = true;
  // The time already played of the front block is forgotten, so after a restart it takes its full
  // duration again.
  FDueValid = false;
  FChanged.NotifyAll();
  return MMSYSERR_NOERROR;
}

MMRESULT TSimWaveOutDriver::StreamRestart() {
  std::unique_lock guard(FLock);
  Record("restart");
  FPaused = false;
  if (FMode == TMode::Instant)
    while (Finish(guard)) {
    }
  FChanged.NotifyAll();
  return MMSYSERR_NOERROR;
}

MMRESULT TSimWaveOutDriver::StreamReset() {
  std::lock_guard guard(FLock);
  Record("reset");
  if (FResetFailures > 0) {
    --FResetFailures;
    return MMSYSERR_ERROR;
  }
  // Dropped blocks reach neither FPlayed nor the callback, so the caller must account for them
  // itself. A failed reset returns earlier and keeps the queue.
  FQueue.clear();
  FDueValid = false;
  FChanged.NotifyAll();
  return MMSYSERR_NOERROR;
}

// Only records the call and gives the result. The device stays open until the stream object is
// destroyed, so a failed close can be tried again.
MMRESULT TSimWaveOutDriver::StreamClose() {
  std::lock_guard guard(FLock);
  Record("close");
  if (FCloseFailures > 0) {
    --FCloseFailures;
    return MMSYSERR_ERROR;
  }
  return MMSYSERR_NOERROR;
}
