// Header bookkeeping for every driver: flags, the queue of written headers, handles.
#include <deque>
#include <map>
#include <mutex>

#include "WaveDriver.h"

namespace {

// The headers written to one device and not done yet, oldest first. The driver's done report
// holds a share of it rather than a pointer to the device, so that a report that comes after
// the handle has gone (from a device thread let go of, back from its library) finds it, and
// finds it empty: every header leaves it before the handle is closed.
struct TQueue {
  std::mutex lock; // blockDone takes it from the device's thread; never the API's opLock
  std::deque<WAVEHDR*> headers;

  void BlockDone() {
    std::lock_guard guard(lock);
    if (headers.empty()) return;
    Done(headers.front());
    headers.pop_front();
  }

  // Every header still queued is done and the caller's again.
  void ReturnAll() {
    std::lock_guard guard(lock);
    for (WAVEHDR* header : headers) Done(header);
    headers.clear();
  }

  bool Empty() {
    std::lock_guard guard(lock);
    return headers.empty();
  }

private:
  // lock held. Release: the device's reads of the block come before the done flag the engine
  // polls.
  static void Done(WAVEHDR* header) {
    const DWORD flags = header->dwFlags.load(std::memory_order_relaxed); // queued: ours alone
    header->dwFlags.store((flags & ~WHDR_INQUEUE) | WHDR_DONE, std::memory_order_release);
  }
};

struct TDevice {
  std::shared_ptr<TWaveOutDriver> driver;
  std::unique_ptr<TWaveOutStream> stream;
  std::mutex opLock; // one API call at a time
  const std::shared_ptr<TQueue> queue = std::make_shared<TQueue>();
};

struct TRegistry {
  std::mutex lock;
  std::shared_ptr<TWaveOutDriver> driver;
  // Kept apart from `driver` so that an installed nullptr stays in force: opens then give
  // MMSYSERR_NODRIVER rather than bringing back the default.
  bool driverSet = false;
  std::map<std::uintptr_t, std::shared_ptr<TDevice>> devices;
  std::uintptr_t lastHandle = 0;
};

TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

// The returned reference keeps the device alive even if another thread closes it meanwhile, so
// callers look at `stream` again under `opLock`.
std::shared_ptr<TDevice> Find(HWAVEOUT hwo) {
  auto& r = Registry();
  std::lock_guard guard(r.lock);
  auto it = r.devices.find(reinterpret_cast<std::uintptr_t>(hwo));
  return it == r.devices.end() ? nullptr : it->second;
}

bool ValidHeader(LPWAVEHDR pwh, UINT cbwh) {
  return pwh && cbwh == sizeof(WAVEHDR);
}

// The block size must match exactly: 2 channels of 16 bits need nBlockAlign 2 * 16 / 8 = 4. A rate
// of 0 is refused here, before a backend divides by it.
bool ValidFormat(const WAVEFORMATEX& f) {
  return f.wFormatTag == WAVE_FORMAT_PCM && f.nChannels >= 1 && f.nSamplesPerSec >= 1 &&
         (f.wBitsPerSample == 8 || f.wBitsPerSample == 16) &&
         f.nBlockAlign == f.nChannels * f.wBitsPerSample / 8;
}

// The handle is closed: later calls on it fail.
void Forget(HWAVEOUT hwo) {
  auto& r = Registry();
  std::lock_guard guard(r.lock);
  r.devices.erase(reinterpret_cast<std::uintptr_t>(hwo));
}

// op held. A device that refused its reset or close is no longer the caller's: the stream
// goes, which ends the device whatever its state (a device thread closes it or lets it go),
// every header comes back done, and the handle is closed. So the caller may free its blocks
// at once, and nothing of a device that will not let go stays behind with the caller.
void GiveUp(HWAVEOUT hwo, TDevice& device) {
  device.stream.reset();
  device.queue->ReturnAll();
  Forget(hwo);
}

} // namespace

void SetWaveOutDriver(std::shared_ptr<TWaveOutDriver> driver) {
  auto& r = Registry();
  std::lock_guard guard(r.lock);
  r.driver = std::move(driver);
  r.driverSet = true;
}

// The default driver is made at the first request, under the lock, so that two threads cannot make
// one each.
std::shared_ptr<TWaveOutDriver> WaveOutDriver() {
  auto& r = Registry();
  std::lock_guard guard(r.lock);
  if (!r.driverSet) {
    r.driver = WaveOutDrivers().front().make({});
    r.driverSet = true;
  }
  return r.driver;
}

MMRESULT waveOutOpen(LPHWAVEOUT phwo, UINT uDeviceID, LPCWAVEFORMATEX pwfx, DWORD_PTR dwCallback,
                     DWORD_PTR, DWORD fdwOpen) {
  if (!phwo || !pwfx) return MMSYSERR_INVALPARAM;
  if (fdwOpen != CALLBACK_NULL || dwCallback != 0) return MMSYSERR_INVALFLAG;
  if (!ValidFormat(*pwfx)) return WAVERR_BADFORMAT;
  auto driver = WaveOutDriver();
  if (!driver) return MMSYSERR_NODRIVER;
  auto device = std::make_shared<TDevice>();
  device->driver = driver;
  MMRESULT result = driver->Open(
      uDeviceID, *pwfx, [queue = device->queue] { queue->BlockDone(); }, device->stream);
  if (result != MMSYSERR_NOERROR) return result;
  if (!device->stream) return MMSYSERR_ERROR;
  auto& r = Registry();
  std::lock_guard guard(r.lock);
  std::uintptr_t handle = ++r.lastHandle;
  r.devices.emplace(handle, std::move(device));
  *phwo = reinterpret_cast<HWAVEOUT>(handle);
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh) {
  if (!Find(hwo)) return MMSYSERR_INVALHANDLE;
  if (!ValidHeader(pwh, cbwh) || !pwh->lpData) return MMSYSERR_INVALPARAM;
  pwh->dwFlags.fetch_or(WHDR_PREPARED, std::memory_order_relaxed); // not queued: the caller's
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh) {
  if (!Find(hwo)) return MMSYSERR_INVALHANDLE;
  if (!ValidHeader(pwh, cbwh)) return MMSYSERR_INVALPARAM;
  // Acquire: once it is out of the queue the device's reads of the block are over, and the
  // caller may free it.
  DWORD flags = pwh->dwFlags.load(std::memory_order_acquire);
  if (flags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  pwh->dwFlags.fetch_and(~WHDR_PREPARED, std::memory_order_relaxed); // not queued: the caller's
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutWrite(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh) {
  auto device = Find(hwo);
  if (!device) return MMSYSERR_INVALHANDLE;
  if (!ValidHeader(pwh, cbwh)) return MMSYSERR_INVALPARAM;
  std::lock_guard op(device->opLock);
  if (!device->stream) return MMSYSERR_INVALHANDLE;
  DWORD flags = pwh->dwFlags.load(std::memory_order_relaxed); // not queued yet: the caller's
  if (!(flags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
  if (flags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  {
    std::lock_guard guard(device->queue->lock);
    device->queue->headers.push_back(pwh);
    pwh->dwFlags.store((flags & ~WHDR_DONE) | WHDR_INQUEUE, std::memory_order_relaxed); // its lock
  }
  device->stream->Write(reinterpret_cast<const BYTE*>(pwh->lpData), pwh->dwBufferLength);
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutPause(HWAVEOUT hwo) {
  auto device = Find(hwo);
  if (!device) return MMSYSERR_INVALHANDLE;
  std::lock_guard op(device->opLock);
  return device->stream ? device->stream->Pause() : MMSYSERR_INVALHANDLE;
}

MMRESULT waveOutRestart(HWAVEOUT hwo) {
  auto device = Find(hwo);
  if (!device) return MMSYSERR_INVALHANDLE;
  std::lock_guard op(device->opLock);
  return device->stream ? device->stream->Restart() : MMSYSERR_INVALHANDLE;
}

MMRESULT waveOutReset(HWAVEOUT hwo) {
  auto device = Find(hwo);
  if (!device) return MMSYSERR_INVALHANDLE;
  std::lock_guard op(device->opLock);
  if (!device->stream) return MMSYSERR_INVALHANDLE;
  const MMRESULT result = device->stream->Reset();
  if (result != MMSYSERR_NOERROR) {
    GiveUp(hwo, *device);
    return result;
  }
  device->queue->ReturnAll();
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutClose(HWAVEOUT hwo) {
  auto device = Find(hwo);
  if (!device) return MMSYSERR_INVALHANDLE;
  std::lock_guard op(device->opLock);
  if (!device->stream) return MMSYSERR_INVALHANDLE;
  if (!device->queue->Empty()) return WAVERR_STILLPLAYING;
  const MMRESULT result = device->stream->Close();
  if (result != MMSYSERR_NOERROR) {
    GiveUp(hwo, *device);
    return result;
  }
  device->stream.reset();
  Forget(hwo);
  return MMSYSERR_NOERROR;
}
