// The ALSA backend, the program's driver: the one file that calls libasound. WAVE_MAPPER and
// 0 open ALSA's "default", which reaches PipeWire or PulseAudio where they run; device n >= 1
// opens "plughw:<n-1>". It runs on the device thread of DeviceThread.cpp, which owns the
// snd_pcm_t (ALSA handles must not be shared). The plugins' quirks are handled here, each
// where it is met, with the versions they were measured on (Debian 12).
#include <alsa/asoundlib.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "AlsaPcm.h"
#include "Clock.h"

namespace {

using namespace std::chrono_literals;
using TTime = TClock::TTime;
using TState = TWaveOutBackend::TState;
using TProgress = TWaveOutBackend::TProgress;

// alsa-lib prints its own diagnostics on stderr; the caller sees the result codes instead.
void SilentAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

// The real calls.
class TLibAsoundPcm final : public TAlsaPcm {
public:
  ~TLibAsoundPcm() override {
    if (FPcm) snd_pcm_close(FPcm);
  }

  int Open(const std::string& name) override {
    // Non-blocking open: a busy device fails at once instead of waiting.
    const int err = snd_pcm_open(&FPcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0) {
      FPcm = nullptr;
      return err;
    }
    snd_pcm_nonblock(FPcm, 0);
    return 0;
  }

  MMRESULT Configure(const WAVEFORMATEX& format, std::int64_t& period, bool& canPause) override {
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    unsigned rate = format.nSamplesPerSec;
    unsigned bufferTime = 200000, periodTime = 20000;
    if (snd_pcm_hw_params_any(FPcm, hw) < 0 ||
        snd_pcm_hw_params_set_access(FPcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(
            FPcm, hw, format.wBitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE) < 0 ||
        snd_pcm_hw_params_set_channels(FPcm, hw, format.nChannels) < 0 ||
        snd_pcm_hw_params_set_rate_resample(FPcm, hw, 1) < 0 ||
        snd_pcm_hw_params_set_rate_near(FPcm, hw, &rate, nullptr) < 0 ||
        rate != format.nSamplesPerSec)
      return WAVERR_BADFORMAT;
    snd_pcm_hw_params_set_buffer_time_near(FPcm, hw, &bufferTime, nullptr);
    snd_pcm_hw_params_set_period_time_near(FPcm, hw, &periodTime, nullptr);
    if (snd_pcm_hw_params(FPcm, hw) < 0) return WAVERR_BADFORMAT;
    canPause = snd_pcm_hw_params_can_pause(hw);
    snd_pcm_uframes_t bufferSize = 0, frames = 0;
    if (snd_pcm_get_params(FPcm, &bufferSize, &frames) < 0 || frames == 0) frames = 1024;
    period = static_cast<std::int64_t>(frames);

    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    // Start on the first frame, so that a short block plays and pause has a running stream.
    if (snd_pcm_sw_params_current(FPcm, sw) < 0 ||
        snd_pcm_sw_params_set_start_threshold(FPcm, sw, 1) < 0 ||
        snd_pcm_sw_params_set_avail_min(FPcm, sw, frames) < 0 || snd_pcm_sw_params(FPcm, sw) < 0)
      return MMSYSERR_NOTSUPPORTED;
    return MMSYSERR_NOERROR;
  }

  int Wait(int milliseconds) override { return snd_pcm_wait(FPcm, milliseconds); }
  std::int64_t Avail() override { return snd_pcm_avail_update(FPcm); }
  std::int64_t Write(const void* data, std::int64_t frames) override {
    return snd_pcm_writei(FPcm, data, static_cast<snd_pcm_uframes_t>(frames));
  }
  int Delay(std::int64_t& frames) override {
    snd_pcm_sframes_t delay = 0;
    const int err = snd_pcm_delay(FPcm, &delay);
    frames = delay;
    return err;
  }
  TState State() override {
    switch (snd_pcm_state(FPcm)) {
    case SND_PCM_STATE_RUNNING:
      return TState::Running;
    case SND_PCM_STATE_XRUN:
      return TState::Xrun;
    case SND_PCM_STATE_SUSPENDED:
      return TState::Suspended;
    default:
      return TState::Other;
    }
  }
  int Resume() override { return snd_pcm_resume(FPcm); }
  int Prepare() override { return snd_pcm_prepare(FPcm); }
  int Pause(bool hold) override { return snd_pcm_pause(FPcm, hold ? 1 : 0); }
  int Drop() override { return snd_pcm_drop(FPcm); }
  int Close() override { return snd_pcm_close(std::exchange(FPcm, nullptr)); }

private:
  snd_pcm_t* FPcm = nullptr;
};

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

// How long a stream that has never reported a delay is held to the clock, and what is
// allowed for a server's latency meanwhile (see Report).
constexpr TTime kTrustLimit = 200ms;
constexpr TTime kServerLatency = 30ms;
// A server's latency is tens of milliseconds; a larger figure frozen after the data ran out
// is not waited for beyond this.
constexpr TTime kLatencyLimit = 500ms;
// A resuming card says -EAGAIN until it is ready; it is asked again each period this long.
constexpr TTime kResumeLimit = 1s;

class TAlsaBackend final : public TWaveOutBackend {
public:
  TAlsaBackend(std::unique_ptr<TAlsaPcm> pcm, std::string name, bool useHardwarePause)
      : FPcm(std::move(pcm)), FName(std::move(name)), FUseHardwarePause(useHardwarePause) {}

  MMRESULT Configure(const WAVEFORMATEX& format, TTiming& timing) override {
    if (const int err = FPcm->Open(FName); err < 0) return OpenError(err);
    std::int64_t period = 1024;
    bool canPause = false;
    if (const MMRESULT result = FPcm->Configure(format, period, canPause); result != 0)
      return result;
    FCanPause = FUseHardwarePause && canPause;
    FRate = format.nSamplesPerSec;
    FPeriodTime = TTime(period * 1000000000 / FRate);
    timing.period = period;
    timing.rate = FRate;

    // The file plugin writes to a file, a FIFO or a command's pipe: once the reader has gone,
    // a write must fail (the plugin carries on) rather than raise SIGPIPE, which would end the
    // whole program. Blocked on this thread only, and after the open, where the plugin starts
    // its command, so that the command keeps the default.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    return MMSYSERR_NOERROR;
  }

  TProgress Write(const void* data, std::int64_t frames, std::chrono::milliseconds wait) override {
    // The pulse plugin (libasound2-plugins 1.2.7.1) makes a new server stream at each prepare:
    // a dropped stream is prepared only once it has frames to write, not for a close that may
    // follow a reset.
    if (FDropped) {
      if (FPcm->Prepare() < 0) return {TState::Lost};
      FDropped = false;
    }
    const int ready = FPcm->Wait(static_cast<int>(wait.count()));
    if (ready < 0) return Failure(ready);
    if (ready == 0) return {};
    const std::int64_t avail = FPcm->Avail();
    if (avail < 0) return Failure(static_cast<int>(avail));
    if (avail == 0) return {};
    const std::int64_t written = FPcm->Write(data, std::min(frames, avail));
    if (written == -EAGAIN) return {};
    if (written < 0) return Failure(static_cast<int>(written));
    if (!FStreamStart) FStreamStart = Clock().Now();
    FWritten += written;
    FWroteSinceRecovery = true;
    return {TState::Playing, written};
  }

  // Judged by the state first, since plugins differ in what delay they report once the data
  // has run out (measured on Debian 12, frames at 28160 Hz):
  // - a kernel device, and the project's test card: snd_pcm_delay gives -EPIPE;
  // - pulse plugin (libasound2-plugins 1.2.7.1, PulseAudio 16.1): the state is XRUN and
  //   avail_update gives -EPIPE, but snd_pcm_delay returns 0 with a delay frozen at a few
  //   frames to a few hundred (9 here; 3 to 554 seen), which never drains;
  // - pipewire plugin (0.3.65): XRUN, avail -EPIPE, snd_pcm_delay 0 with the delay frozen at
  //   the graph's latency (512 frames here); the same once its server has been killed;
  // - file plugin over the null device: stays RUNNING with delay 0.
  // The frozen figure is taken for the server's latency: waited out once, not counted down.
  TProgress Report() override {
    const std::int64_t avail = FPcm->Avail();
    std::int64_t delay = 0;
    const int err = FPcm->Delay(delay);
    if (err == -EPIPE || avail == -EPIPE || FPcm->State() == TAlsaPcm::TState::Xrun) {
      const std::int64_t latency = err == 0 ? std::max<std::int64_t>(delay, 0) : 0;
      return {TState::Drained, std::min<std::int64_t>(latency, Frames(kLatencyLimit))};
    }
    if (err < 0) return Failure(err);
    const std::int64_t waiting = std::clamp<std::int64_t>(delay, 0, FWritten);
    std::int64_t stillToHear = waiting;
    // The pulse plugin (1.2.7.1, PulseAudio 16.1) makes a new stream at each prepare, and
    // after a reset mid-stream it reports a delay of 0 for that stream while it plays: taken
    // as it stands, a block written after the reset was done before it was heard, and the
    // close that followed cut it off. So in a stream where the device has not yet reported
    // frames still to play, nothing counts as heard before the clock (less a server's latency)
    // says it could have: always on a device that reported a delay before, and briefly on one
    // that never has (the file plugin over the null device, which really plays at once).
    if (delay > 0) FDelaySeen = FPaced = true;
    const TTime now = Clock().Now();
    if (!FDelaySeen && FStreamStart && (FPaced || now - *FStreamStart < kTrustLimit)) {
      const std::int64_t clock = Frames(std::max(now - *FStreamStart - kServerLatency, TTime{}));
      stillToHear = std::max(stillToHear, FWritten - clock);
    }
    return {TState::Playing, stillToHear, waiting};
  }

  TRecovery Recover() override {
    // A stream that fails again straight after a recovery takes no more frames (the pipewire
    // plugin whose server is gone, 0.3.65: every call -EPIPE, and every recovery succeeds):
    // it is tried again a period later, until the device thread's stuck limit says it is gone.
    if (FRecovered && !FWroteSinceRecovery) Clock().SleepFor(FPeriodTime);
    FRecovered = true;
    FWroteSinceRecovery = false;
    switch (FError) {
    case -EINTR:
      return TRecovery::Resumed; // a signal: the stream is as it was
    case -ESTRPIPE: {
      // Suspended: a card that resumes keeps its buffer and goes on from where it was; one that
      // cannot (-ENOSYS) starts afresh.
      int err = FPcm->Resume();
      for (TTime waited{}; err == -EAGAIN && waited < kResumeLimit; waited += FPeriodTime) {
        Clock().SleepFor(FPeriodTime);
        err = FPcm->Resume();
      }
      if (err == 0) return TRecovery::Resumed;
      break;
    }
    default:
      break;
    }
    // An underrun, or another error: the buffer is empty, and the stream starts again. The pulse
    // plugin whose server is gone (16.1) fails this prepare with -EIO: the device is lost.
    if (FPcm->Prepare() < 0) return TRecovery::Lost;
    NewStream();
    return TRecovery::Restarted;
  }

  TPause Pause() override {
    if (FPcm->State() != TAlsaPcm::TState::Running) return TPause::NotRunning;
    if (FCanPause && FPcm->Pause(true) == 0) return TPause::Paused;
    return TPause::Unsupported;
  }
  bool Resume() override { return FPcm->Pause(false) == 0; }

  bool Drop() override {
    const int err = FPcm->Drop();
    const bool stopped = err == 0 || FPcm->State() != TAlsaPcm::TState::Running;
    FDropped = true;
    NewStream();
    return stopped;
  }

  // snd_pcm_close frees the handle whatever it returns (an unplugged card gives -ENODEV):
  // the device is released either way.
  bool Close() override {
    FPcm->Drop();
    FPcm->Close();
    return true;
  }

private:
  TProgress Failure(int err) {
    if (err == -ENODEV) return {TState::Lost}; // unplugged
    FError = err;
    return {TState::Failed};
  }
  std::int64_t Frames(TTime time) const {
    return static_cast<std::int64_t>(std::chrono::duration<double>(time).count() * FRate);
  }
  // After a prepare the device counts its frames from 0 again.
  void NewStream() {
    FWritten = 0;
    FStreamStart.reset();
    FDelaySeen = false;
  }

  const std::unique_ptr<TAlsaPcm> FPcm;
  const std::string FName;
  const bool FUseHardwarePause;
  bool FCanPause = false;
  unsigned FRate = 8000;
  TTime FPeriodTime{20ms};
  bool FDropped = false; // dropped, and not prepared since
  int FError = 0;        // what the last Failed was about
  bool FRecovered = false, FWroteSinceRecovery = false;
  // Since the stream began: frames written, when the first was, and whether the device has
  // reported frames still to play; FPaced: it has done so in some stream.
  std::int64_t FWritten = 0;
  std::optional<TTime> FStreamStart;
  bool FDelaySeen = false;
  bool FPaced = false;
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
    return OpenDeviceThread(
        NewAlsaBackend(std::make_unique<TLibAsoundPcm>(), std::move(name), FUseHardwarePause),
        format, std::move(blockDone), stream);
  }

private:
  const bool FUseHardwarePause;
};

} // namespace

std::unique_ptr<TWaveOutBackend> NewAlsaBackend(std::unique_ptr<TAlsaPcm> pcm, std::string name,
                                                bool useHardwarePause) {
  return std::make_unique<TAlsaBackend>(std::move(pcm), std::move(name), useHardwarePause);
}

std::shared_ptr<TWaveOutDriver> NewAlsaWaveOutDriver(const TWaveOutDriverOptions& options) {
  return std::make_shared<TAlsaDriver>(options.useHardwarePause);
}
