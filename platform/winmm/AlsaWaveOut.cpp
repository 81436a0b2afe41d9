// The ALSA backend: the one file that calls libasound. It runs on the device thread of
// DeviceThread.cpp, which owns the snd_pcm_t (ALSA handles must not be shared).
#include <alsa/asoundlib.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>

#include "DeviceThread.h"

namespace {

// alsa-lib prints its own diagnostics on stderr; the caller sees the result codes instead.
void SilentAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

struct TPcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using TPcm = std::unique_ptr<snd_pcm_t, TPcmCloser>;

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

class TAlsaBackend : public TWaveOutBackend {
public:
  TAlsaBackend(std::string name, bool useHardwarePause)
      : FName(std::move(name)), FUseHardwarePause(useHardwarePause) {}

  MMRESULT Configure(const WAVEFORMATEX& format, TTiming& timing) override {
    snd_pcm_t* raw = nullptr;
    // Non-blocking open: a busy device fails at once instead of waiting.
    int err = snd_pcm_open(&raw, FName.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0) return OpenError(err);
    FPcm.reset(raw);
    snd_pcm_nonblock(raw, 0);

    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    unsigned rate = format.nSamplesPerSec;
    unsigned bufferTime = 200000, periodTime = 20000;
    if (snd_pcm_hw_params_any(raw, hw) < 0 ||
        snd_pcm_hw_params_set_access(raw, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(
            raw, hw, format.wBitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE) < 0 ||
        snd_pcm_hw_params_set_channels(raw, hw, format.nChannels) < 0 ||
        snd_pcm_hw_params_set_rate_resample(raw, hw, 1) < 0 ||
        snd_pcm_hw_params_set_rate_near(raw, hw, &rate, nullptr) < 0 ||
        rate != format.nSamplesPerSec)
      return WAVERR_BADFORMAT;
    snd_pcm_hw_params_set_buffer_time_near(raw, hw, &bufferTime, nullptr);
    snd_pcm_hw_params_set_period_time_near(raw, hw, &periodTime, nullptr);
    if (snd_pcm_hw_params(raw, hw) < 0) return WAVERR_BADFORMAT;
    FCanPause = FUseHardwarePause && snd_pcm_hw_params_can_pause(hw);
    snd_pcm_uframes_t bufferSize = 0, period = 0;
    if (snd_pcm_get_params(raw, &bufferSize, &period) < 0 || period == 0) period = 1024;

    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    // Start on the first frame, so that a short block plays and pause has a running stream.
    if (snd_pcm_sw_params_current(raw, sw) < 0 ||
        snd_pcm_sw_params_set_start_threshold(raw, sw, 1) < 0 ||
        snd_pcm_sw_params_set_avail_min(raw, sw, period) < 0 || snd_pcm_sw_params(raw, sw) < 0)
      return MMSYSERR_NOTSUPPORTED;
    timing.period = static_cast<std::int64_t>(period);
    timing.rate = format.nSamplesPerSec;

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

  std::int64_t Write(const void* data, std::int64_t frames,
                     std::chrono::milliseconds wait) override {
    const int ready = snd_pcm_wait(FPcm.get(), static_cast<int>(wait.count()));
    if (ready < 0) return ready;
    if (ready == 0) return 0;
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(FPcm.get());
    if (avail <= 0) return avail;
    return snd_pcm_writei(FPcm.get(), data,
                          std::min<snd_pcm_uframes_t>(static_cast<snd_pcm_uframes_t>(frames),
                                                      static_cast<snd_pcm_uframes_t>(avail)));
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
  TDelay Delay() override {
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(FPcm.get());
    snd_pcm_sframes_t delay = 0;
    const int err = snd_pcm_delay(FPcm.get(), &delay);
    const bool xrun = snd_pcm_state(FPcm.get()) == SND_PCM_STATE_XRUN;
    if (err == -EPIPE || avail == -EPIPE || xrun)
      return {TDelay::TState::Drained, err == 0 ? std::max<snd_pcm_sframes_t>(delay, 0) : 0};
    if (err < 0) return {TDelay::TState::Failed, err};
    return {TDelay::TState::Running, delay};
  }

  // The pulse plugin whose server is gone (16.1) fails the prepare inside the recovery with
  // -EIO: the device is lost at once. The pipewire plugin (0.3.65) recovers "successfully" and
  // fails the next call again; the device thread's stuck limit ends that.
  bool Recover(int err) override {
    return snd_pcm_recover(FPcm.get(), err, 1) == 0 || snd_pcm_prepare(FPcm.get()) == 0;
  }

  TPause Pause() override {
    if (snd_pcm_state(FPcm.get()) != SND_PCM_STATE_RUNNING) return TPause::NotRunning;
    if (FCanPause && snd_pcm_pause(FPcm.get(), 1) == 0) return TPause::Paused;
    return TPause::Unsupported;
  }
  bool Resume() override { return snd_pcm_pause(FPcm.get(), 0) == 0; }

  void Drop() override { snd_pcm_drop(FPcm.get()); }
  // The pulse plugin (1.2.7.1) makes a new server stream at each prepare: the device thread
  // prepares only once it has frames to write, not for a close that may follow a reset.
  bool Prepare() override { return snd_pcm_prepare(FPcm.get()) == 0; }

  int Close() override {
    snd_pcm_drop(FPcm.get());
    return snd_pcm_close(FPcm.release());
  }

private:
  const std::string FName;
  const bool FUseHardwarePause;
  TPcm FPcm;
  bool FCanPause = false;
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
    return OpenDeviceThread(std::make_unique<TAlsaBackend>(std::move(name), FUseHardwarePause),
                            format, std::move(blockDone), stream);
  }

private:
  bool FUseHardwarePause;
};

} // namespace

std::shared_ptr<TWaveOutDriver> NewAlsaWaveOutDriver(bool useHardwarePause) {
  return std::make_shared<TAlsaDriver>(useHardwarePause);
}
