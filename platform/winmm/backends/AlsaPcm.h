// The calls the ALSA backend makes on libasound, one method each, so that tests can script
// what the library returns; the rules that read those returns are the backend's
// (AlsaWaveOut.cpp, which also holds the real calls). Device thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "WaveBackend.h"

// What Configure asks the device for (it gets the nearest it has): a buffer this long, in
// periods this long. The backend writes at most a period at a time.
inline constexpr std::chrono::microseconds kAlsaBufferTime{200000};
inline constexpr std::chrono::microseconds kAlsaPeriodTime{20000};

// The plugins whose ways the backend knows (AlsaWaveOut.cpp handles each where it meets it).
enum class TAlsaPlugin {
  Other,      // a card, the file plugin, any other plugin: taken at its word
  PulseAudio, // the pulse plugin of libasound2-plugins
  PipeWire,   // the pipewire plugin of pipewire-alsa
  Unknown,    // a stand-in that does not say (see AlsaQuirks)
};

// What the backend does differently for a plugin, each where it handles it.
struct TAlsaQuirks {
  bool frozenDelay = false;          // once dry, its delay freezes at the server's latency
  bool newStreamEachPrepare = false; // a prepare makes a new server stream
  bool noDelayAfterPrepare = false;  // a stream prepared after a drop reports no delay
  bool endByUnderflow = false;       // only its server's underflow says the end was played
  bool operator==(const TAlsaQuirks&) const = default;
};
TAlsaQuirks AlsaQuirks(TAlsaPlugin plugin);

class TAlsaPcm {
public:
  enum class TState { Running, Xrun, Suspended, Other };

  virtual ~TAlsaPcm() = default;
  // snd_pcm_open of the device without waiting for it to be free, then blocking calls.
  virtual int Open(const std::string& name) = 0;
  // After a successful Open: the plugin that plays the device, wherever it is in the chain
  // that the device's name leads to.
  virtual TAlsaPlugin Plugin() { return TAlsaPlugin::Unknown; }
  // Interleaved access, the format's samples, channels and exact rate, kAlsaBufferTime of
  // buffer in periods of kAlsaPeriodTime, start at the first frame: the period, the buffer
  // and whether the hardware can pause, or WAVERR_BADFORMAT or MMSYSERR_NOTSUPPORTED.
  virtual MMRESULT Configure(const WAVEFORMATEX& format, std::int64_t& period, std::int64_t& buffer,
                             bool& canPause) = 0;
  virtual int Wait(int milliseconds) = 0;                                // snd_pcm_wait
  virtual std::int64_t Avail() = 0;                                      // snd_pcm_avail_update
  virtual std::int64_t Write(const void* data, std::int64_t frames) = 0; // snd_pcm_writei
  virtual int Delay(std::int64_t& frames) = 0;                           // snd_pcm_delay
  virtual TState State() = 0;                                            // snd_pcm_state
  virtual int Resume() = 0;                                              // snd_pcm_resume
  virtual int Prepare() = 0;                                             // snd_pcm_prepare
  virtual int Pause(bool hold) = 0;                                      // snd_pcm_pause
  virtual int Drop() = 0;                                                // snd_pcm_drop
  // snd_pcm_close: the handle is gone whatever it returns.
  virtual int Close() = 0;
};

// The real calls, on libasound.
std::unique_ptr<TAlsaPcm> NewLibAsoundPcm();

// The ALSA backend over these calls, for device `name`; useHardwarePause false always pauses
// by dropping and re-sending. It handles the quirks of the pcm's Plugin().
std::unique_ptr<TWaveOutBackend> NewAlsaBackend(std::unique_ptr<TAlsaPcm> pcm, std::string name,
                                                bool useHardwarePause);
