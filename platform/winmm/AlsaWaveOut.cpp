// The ALSA driver. Each open device has one thread of its own that owns the snd_pcm_t and
// makes every libasound call on it; the API thread only hands it blocks and requests.
#include <alsa/asoundlib.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "WaveDriver.h"

namespace {

using TClock = std::chrono::steady_clock;

// alsa-lib prints its own diagnostics on stderr; the caller sees the result codes instead.
void SilentAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

struct TPcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using TPcm = std::unique_ptr<snd_pcm_t, TPcmCloser>;

// A device that makes no progress for this long while playing counts as gone.
constexpr auto kStuckLimit = std::chrono::seconds(2);
// The device thread answers a request within about a period. One that has not answered in
// this time is stuck inside libasound, in a plugin blocked in a system call (the file plugin
// writing to a FIFO or a command that stopped reading, or opening a FIFO nobody reads): the
// client gets a failure instead of hanging with it.
constexpr auto kAnswerLimit = std::chrono::seconds(2);
// Opening may take longer on a real desktop (a sound server started on demand).
constexpr auto kOpenLimit = std::chrono::seconds(5);

MMRESULT OpenError(int err) {
  switch (err) {
  case -ENOENT:
  case -ENODEV:
  case -ENXIO:
  case -EINVAL:
    return MMSYSERR_BADDEVICEID;
  case -EBUSY:
  case -EAGAIN:
    return MMSYSERR_ALLOCATED;
  case -ENOMEM:
    return MMSYSERR_NOMEM;
  default:
    return MMSYSERR_NODRIVER;
  }
}

// The state of one open device and the thread that owns it. The thread holds a reference of
// its own, so that a thread stuck inside libasound can be let go of (detached) and still find
// its state whenever it comes back.
class TAlsaStream : public std::enable_shared_from_this<TAlsaStream> {
public:
  TAlsaStream(std::string name, const WAVEFORMATEX& format, std::function<void()> blockDone,
              bool useHardwarePause)
      : FName(std::move(name)), FFormat(format), FBlockDone(std::move(blockDone)),
        FUseHardwarePause(useHardwarePause) {}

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
    FBlocks.push_back({data, static_cast<std::int64_t>(bytes / FFrameBytes), 0});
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
    const auto deadline = TClock::now() + kAnswerLimit;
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
  // gone) and ends as soon as it is back from libasound.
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
    MMRESULT result = Configure();
    // The file plugin writes to a file, a FIFO or a command's pipe: once the reader has gone, a
    // write must fail (the plugin carries on) rather than raise SIGPIPE, which would end the
    // whole program. Blocked after Configure, where the plugin starts its command, so that the
    // command keeps the default.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    FLastProgress = TClock::now();
    std::unique_lock guard(FLock);
    FOpenResult = result;
    FOpened = true;
    FChanged.notify_all();
    if (result != MMSYSERR_NOERROR || FAbandoned) return;
    Loop(guard);
  }

  MMRESULT Configure() {
    snd_pcm_t* raw = nullptr;
    // Non-blocking open: a busy device fails at once instead of waiting.
    int err = snd_pcm_open(&raw, FName.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0) return OpenError(err);
    FPcm.reset(raw);
    snd_pcm_nonblock(raw, 0);

    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    unsigned rate = FFormat.nSamplesPerSec;
    unsigned bufferTime = 200000, periodTime = 20000;
    if (snd_pcm_hw_params_any(raw, hw) < 0 ||
        snd_pcm_hw_params_set_access(raw, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(
            raw, hw, FFormat.wBitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE) < 0 ||
        snd_pcm_hw_params_set_channels(raw, hw, FFormat.nChannels) < 0 ||
        snd_pcm_hw_params_set_rate_resample(raw, hw, 1) < 0 ||
        snd_pcm_hw_params_set_rate_near(raw, hw, &rate, nullptr) < 0 ||
        rate != FFormat.nSamplesPerSec)
      return WAVERR_BADFORMAT;
    snd_pcm_hw_params_set_buffer_time_near(raw, hw, &bufferTime, nullptr);
    snd_pcm_hw_params_set_period_time_near(raw, hw, &periodTime, nullptr);
    if (snd_pcm_hw_params(raw, hw) < 0) return WAVERR_BADFORMAT;
    FCanPause = FUseHardwarePause && snd_pcm_hw_params_can_pause(hw);
    snd_pcm_uframes_t bufferSize = 0;
    if (snd_pcm_get_params(raw, &bufferSize, &FPeriod) < 0 || FPeriod == 0) FPeriod = 1024;

    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    // Start on the first frame, so that a short block plays and pause has a running stream.
    if (snd_pcm_sw_params_current(raw, sw) < 0 ||
        snd_pcm_sw_params_set_start_threshold(raw, sw, 1) < 0 ||
        snd_pcm_sw_params_set_avail_min(raw, sw, FPeriod) < 0 || snd_pcm_sw_params(raw, sw) < 0)
      return MMSYSERR_NOTSUPPORTED;
    FFrameBytes = FFormat.nBlockAlign;
    FPeriodTime = std::chrono::microseconds(FPeriod * 1000000ull / FFormat.nSamplesPerSec);
    return MMSYSERR_NOERROR;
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
        if (FNext > 0 && TClock::now() - FLastProgress > kStuckLimit) FBroken = true;
        if (FNext > 0 && !FBroken)
          FChanged.wait_for(guard, FPeriodTime / 2 + std::chrono::milliseconds(1));
        continue;
      }
      FChanged.wait(guard);
      FLastProgress = TClock::now();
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
    const BYTE* data = block.data + FOffset * FFrameBytes;
    auto frames = static_cast<snd_pcm_uframes_t>(
        std::min<std::int64_t>(block.frames - FOffset, static_cast<std::int64_t>(FPeriod)));
    guard.unlock();
    snd_pcm_sframes_t written = 0;
    int ready = snd_pcm_wait(FPcm.get(), static_cast<int>(2 * FPeriodTime.count() / 1000 + 10));
    if (ready > 0) {
      snd_pcm_sframes_t avail = snd_pcm_avail_update(FPcm.get());
      if (avail < 0)
        written = avail;
      else if (avail > 0)
        written = snd_pcm_writei(FPcm.get(), data, std::min<snd_pcm_uframes_t>(frames, avail));
    } else if (ready < 0) {
      written = ready;
    }
    guard.lock();
    if (written > 0) {
      FOffset += written;
      FWritten += written;
      FLastProgress = TClock::now();
      Collect();
    } else if (written < 0 && written != -EAGAIN) {
      Recover(static_cast<int>(written));
    } else if (TClock::now() - FLastProgress > kStuckLimit) {
      FBroken = true;
    }
  }

  // Reports every block whose last frame has left the device.
  void Collect() {
    snd_pcm_sframes_t delay = 0;
    int err = snd_pcm_delay(FPcm.get(), &delay);
    std::int64_t played;
    if (err == -EPIPE) {
      played = FWritten; // underrun: all that was written has played
    } else if (err < 0) {
      Recover(err);
      return;
    } else {
      played = FWritten - std::clamp<std::int64_t>(delay, 0, FWritten);
    }
    if (played != FPlayed) FLastProgress = TClock::now();
    FPlayed = played;
    while (FNext > 0 && FBlocks.front().end <= played) PopDone();
  }

  void PopDone() {
    FBlocks.pop_front();
    if (FNext > 0) --FNext;
    if (!FAbandoned) FBlockDone();
    FLastProgress = TClock::now();
  }

  // An underrun or a suspend: what was written has played; the stream starts afresh.
  void Recover(int err) {
    if (snd_pcm_recover(FPcm.get(), err, 1) < 0 && snd_pcm_prepare(FPcm.get()) < 0) {
      FBroken = true;
      return;
    }
    while (FNext > 0) PopDone();
    FWritten = FPlayed = 0;
  }

  // Stops the stream and lines the blocks up again from the first frame not yet heard.
  // snd_pcm_drop hands what the file plugin still buffers to its file, which may block: it runs
  // without FLock, so that the API thread can still give up on a stuck device.
  void Drop(std::unique_lock<std::mutex>& guard) {
    guard.unlock();
    snd_pcm_drop(FPcm.get());
    guard.lock();
  }

  void DropAndRewind(std::unique_lock<std::mutex>& guard) {
    Collect();
    const std::int64_t played = FPlayed;
    Drop(guard);
    if (snd_pcm_prepare(FPcm.get()) < 0) FBroken = true;
    if (!FBlocks.empty()) {
      const TBlock& front = FBlocks.front();
      const std::int64_t start = FNext > 0 ? front.end - front.frames : FWritten - FOffset;
      FOffset = std::clamp<std::int64_t>(played - start, 0, front.frames);
    } else {
      FOffset = 0;
    }
    FNext = 0;
    FWritten = FPlayed = 0;
  }

  MMRESULT Handle(TRequest request, std::unique_lock<std::mutex>& guard) {
    switch (request) {
    case TRequest::Pause:
      if (FPaused) return MMSYSERR_NOERROR;
      FPaused = true;
      if (snd_pcm_state(FPcm.get()) == SND_PCM_STATE_RUNNING) {
        if (FCanPause && snd_pcm_pause(FPcm.get(), 1) == 0)
          FHardwarePaused = true;
        else
          DropAndRewind(guard);
      }
      return MMSYSERR_NOERROR;
    case TRequest::Restart:
      if (!FPaused) return MMSYSERR_NOERROR;
      FPaused = false;
      if (FHardwarePaused) {
        FHardwarePaused = false;
        if (snd_pcm_pause(FPcm.get(), 0) < 0) DropAndRewind(guard);
      }
      FLastProgress = TClock::now();
      return MMSYSERR_NOERROR;
    case TRequest::Reset:
      Drop(guard);
      if (snd_pcm_prepare(FPcm.get()) < 0) FBroken = true;
      FHardwarePaused = false;
      FBlocks.clear();
      FNext = FOffset = FWritten = FPlayed = 0;
      return MMSYSERR_NOERROR;
    case TRequest::Close: {
      Drop(guard);
      guard.unlock();
      int err = snd_pcm_close(FPcm.release());
      guard.lock();
      FBlocks.clear();
      return err < 0 ? MMSYSERR_ERROR : MMSYSERR_NOERROR;
    }
    case TRequest::None:
      break;
    }
    return MMSYSERR_NOERROR;
  }

  const std::string FName;
  const WAVEFORMATEX FFormat;
  const std::function<void()> FBlockDone;
  const bool FUseHardwarePause;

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
  TClock::time_point FLastProgress;

  // Device thread only.
  TPcm FPcm;
  bool FCanPause = false;
  bool FHardwarePaused = false;
  unsigned FFrameBytes = 1;
  snd_pcm_uframes_t FPeriod = 1024;
  std::chrono::microseconds FPeriodTime{20000};
};

// What the API layer holds: the stream's state outlives it when the device thread is stuck.
class TAlsaHandle : public TWaveOutStream {
public:
  explicit TAlsaHandle(std::shared_ptr<TAlsaStream> stream) : FStream(std::move(stream)) {}
  ~TAlsaHandle() override { FStream->Shut(); }
  void Write(const BYTE* data, DWORD bytes) override { FStream->Write(data, bytes); }
  MMRESULT Pause() override { return FStream->Pause(); }
  MMRESULT Restart() override { return FStream->Restart(); }
  MMRESULT Reset() override { return FStream->Reset(); }
  MMRESULT Close() override { return FStream->Close(); }

private:
  std::shared_ptr<TAlsaStream> FStream;
};

class TAlsaDriver : public TWaveOutDriver {
public:
  explicit TAlsaDriver(bool useHardwarePause) : FUseHardwarePause(useHardwarePause) {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(SilentAlsaErrors); });
  }

  MMRESULT Open(UINT deviceId, const WAVEFORMATEX& format, std::function<void()> blockDone,
                std::unique_ptr<TWaveOutStream>& stream) override {
    std::string name = deviceId == WAVE_MAPPER || deviceId == 0
                           ? std::string("default")
                           : "plughw:" + std::to_string(deviceId - 1);
    auto alsa =
        std::make_shared<TAlsaStream>(name, format, std::move(blockDone), FUseHardwarePause);
    MMRESULT result = alsa->Start();
    if (result == MMSYSERR_NOERROR) stream = std::make_unique<TAlsaHandle>(std::move(alsa));
    return result;
  }

private:
  bool FUseHardwarePause;
};

} // namespace

std::shared_ptr<TWaveOutDriver> NewAlsaWaveOutDriver(bool useHardwarePause) {
  return std::make_shared<TAlsaDriver>(useHardwarePause);
}
