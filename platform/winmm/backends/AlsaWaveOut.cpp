// The ALSA backend, the program's driver: the one file that calls libasound. WAVE_MAPPER and
// 0 open ALSA's "default", which reaches PipeWire or PulseAudio where they run; device n >= 1
// opens "plughw:<n-1>". It runs on the device thread of DeviceThread.cpp, which owns the
// snd_pcm_t (ALSA handles must not be shared). The sound servers' plugins' quirks are handled
// here, each where it is met, with the versions they were measured on (Debian 12), and only
// on a device that plugin plays (AlsaQuirks).
#include <alsa/asoundlib.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

  // The dump of a pcm names each plugin of its chain (a plug or a rate converter before the
  // server's, say), an external one by the name it gives itself.
  TAlsaPlugin Plugin() override {
    snd_output_t* out = nullptr;
    if (snd_output_buffer_open(&out) < 0) return TAlsaPlugin::Other;
    snd_pcm_dump(FPcm, out);
    char* text = nullptr;
    const std::size_t size = snd_output_buffer_string(out, &text);
    const std::string dump(text ? text : "", text ? size : 0);
    snd_output_close(out);
    for (const auto& [name, plugin] :
         {std::pair{std::string_view("ALSA <-> PulseAudio PCM I/O Plugin"),
                    TAlsaPlugin::PulseAudio},
          std::pair{std::string_view("ALSA <-> PipeWire PCM I/O Plugin"), TAlsaPlugin::PipeWire}})
      if (dump.find(name) != std::string::npos) return plugin;
    return TAlsaPlugin::Other;
  }

  MMRESULT Configure(const WAVEFORMATEX& format, std::int64_t& period, std::int64_t& buffer,
                     bool& canPause) override {
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    unsigned rate = format.nSamplesPerSec;
    auto bufferTime = static_cast<unsigned>(kAlsaBufferTime.count());
    auto periodTime = static_cast<unsigned>(kAlsaPeriodTime.count());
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
    buffer = static_cast<std::int64_t>(bufferSize);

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

// What is allowed for a server's latency where a stream is held to the clock (see Report).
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
    FQuirks = AlsaQuirks(FPcm->Plugin());
    std::int64_t period = 1024, buffer = 0;
    bool canPause = false;
    if (const MMRESULT result = FPcm->Configure(format, period, buffer, canPause); result != 0)
      return result;
    FCanPause = FUseHardwarePause && canPause;
    FRate = format.nSamplesPerSec;
    FPeriod = period;
    FPeriodTime = TTime(period * 1000000000 / FRate);
    timing.period = period;
    timing.rate = FRate;
    timing.buffer = buffer;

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
    // A stream dropped and not prepared since (see Drop) is prepared once it has frames.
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

  // Judged by the state first: XRUN (or -EPIPE from delay or avail) means every written frame
  // has left the device, whatever delay is still reported. A kernel device, the project's test
  // card and the file plugin give -EPIPE from snd_pcm_delay then (the file plugin over the null
  // device never runs dry: it stays RUNNING with delay 0); the servers' plugins do not (see
  // frozenDelay below).
  TProgress Report() override {
    const std::int64_t avail = FPcm->Avail();
    std::int64_t delay = 0;
    const int err = FPcm->Delay(delay);
    if (err == -EPIPE || avail == -EPIPE || FPcm->State() == TAlsaPcm::TState::Xrun) {
      // frozenDelay (measured at 28160 Hz): the pulse plugin (libasound2-plugins 1.2.7.1,
      // PulseAudio 16.1) in XRUN gives -EPIPE from avail_update, but snd_pcm_delay returns 0
      // with a delay frozen at a few frames to a few hundred (9 here; 3 to 554 seen); the
      // pipewire plugin (0.3.65) the same, frozen at the graph's latency (512 to 2367 frames
      // here), also once its server has been killed. Neither ever drains: the figure is taken
      // for the server's latency, waited out once, not counted down.
      const std::int64_t latency =
          FQuirks.frozenDelay && err == 0 ? std::max<std::int64_t>(delay, 0) : 0;
      return {TState::Drained, std::min<std::int64_t>(latency, Frames(kLatencyLimit))};
    }
    if (err < 0) return Failure(err);
    const std::int64_t waiting = std::clamp<std::int64_t>(delay, 0, FWritten);
    std::int64_t stillToHear = waiting;
    // noDelayAfterPrepare: the pulse plugin (1.2.7.1, PulseAudio 16.1) makes a new server
    // stream at each prepare, and after a reset mid-stream it may report a delay of 0 for that
    // stream while it plays: taken as it stands, a block written after the reset was done
    // before it was heard. So in a stream where it has not yet reported frames still to play,
    // nothing counts as heard before the clock (less a server's latency) says it could have.
    if (delay > 0) FDelaySeen = true;
    if (FQuirks.noDelayAfterPrepare && !FDelaySeen && FStreamStart) {
      const TTime since = Clock().Now() - *FStreamStart;
      stillToHear =
          std::max(stillToHear, FWritten - Frames(std::max(since - kServerLatency, TTime{})));
    }
    // endByUnderflow: the pulse plugin's delay while the stream runs is libpulse's
    // interpolation of the server's clock (the plugin asks for PA_STREAM_INTERPOLATE_TIMING),
    // not what the server has played: it counts down on the client's clock whether or not the
    // server keeps up. With PulseAudio 16.1 held up (a loaded machine, or SIGSTOP) it came to 0
    // with 60 of 150 ms played, and the close that followed cut off the last 30 ms. The
    // server itself says when it has played everything, by the underflow that the plugin turns
    // into XRUN (above); until then the last period counts as still to be heard.
    if (FQuirks.endByUnderflow) stillToHear = std::max(stillToHear, std::min(FWritten, FPeriod));
    return {TState::Playing, stillToHear, waiting};
  }

  TRecovery Recover() override {
    // A stream that fails again straight after a recovery takes no more frames: it is tried
    // again a period later, until the device thread's stuck limit says it is gone, rather than
    // at once in a loop. (Met on the pipewire plugin whose server is gone, 0.3.65: every call
    // -EPIPE, and every recovery succeeds; any device may do so.)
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
    // newStreamEachPrepare: the pulse plugin (libasound2-plugins 1.2.7.1) makes a new server
    // stream at each prepare, so a dropped stream is prepared only once it has frames to write
    // (Write), not for a close that may follow a reset. Any other device is prepared at once.
    if (!FQuirks.newStreamEachPrepare && stopped && FPcm->Prepare() == 0) FDropped = false;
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
  TAlsaQuirks FQuirks;
  bool FCanPause = false;
  unsigned FRate = 8000;
  std::int64_t FPeriod = 1024;
  TTime FPeriodTime{20ms};
  bool FDropped = false; // dropped, and not prepared since
  int FError = 0;        // what the last Failed was about
  bool FRecovered = false, FWroteSinceRecovery = false;
  // Since the stream began: frames written, when the first was, and whether the device has
  // reported frames still to play.
  std::int64_t FWritten = 0;
  std::optional<TTime> FStreamStart;
  bool FDelaySeen = false;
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
    return OpenDeviceThread(NewAlsaBackend(NewLibAsoundPcm(), std::move(name), FUseHardwarePause),
                            format, std::move(blockDone), stream);
  }

private:
  const bool FUseHardwarePause;
};

} // namespace

// Which quirks each plugin has: each is written down where the backend handles it.
TAlsaQuirks AlsaQuirks(TAlsaPlugin plugin) {
  switch (plugin) {
  case TAlsaPlugin::PulseAudio:
    return {.frozenDelay = true,
            .newStreamEachPrepare = true,
            .noDelayAfterPrepare = true,
            .endByUnderflow = true};
  case TAlsaPlugin::PipeWire:
    return {.frozenDelay = true};
  case TAlsaPlugin::Unknown:
    // Those that read what the device returns, for a stand-in that scripts a server's returns;
    // not endByUnderflow, which would hold the end of every card that ends as cards do.
    return {.frozenDelay = true, .newStreamEachPrepare = true, .noDelayAfterPrepare = true};
  case TAlsaPlugin::Other:
    break;
  }
  return {};
}

std::unique_ptr<TAlsaPcm> NewLibAsoundPcm() {
  return std::make_unique<TLibAsoundPcm>();
}

std::unique_ptr<TWaveOutBackend> NewAlsaBackend(std::unique_ptr<TAlsaPcm> pcm, std::string name,
                                                bool useHardwarePause) {
  return std::make_unique<TAlsaBackend>(std::move(pcm), std::move(name), useHardwarePause);
}

std::shared_ptr<TWaveOutDriver> NewAlsaWaveOutDriver(const TWaveOutDriverOptions& options) {
  return std::make_shared<TAlsaDriver>(options.useHardwarePause);
}
