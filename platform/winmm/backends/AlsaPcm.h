// The calls the ALSA backend makes on libasound, one method each, so that tests can script
// what the library returns; the rules that read those returns are the backend's
// (AlsaWaveOut.cpp, which also holds the real calls). Device thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "WaveBackend.h"

class TAlsaPcm {
public:
  enum class TState { Running, Xrun, Suspended, Other };

  virtual ~TAlsaPcm() = default;
  // snd_pcm_open of the device without waiting for it to be free, then blocking calls.
  virtual int Open(const std::string& name) = 0;
  // Interleaved access, the format's samples, channels and exact rate, about 200 ms of buffer
  // in periods of about 20 ms, start at the first frame: the period and whether the hardware
  // can pause, or WAVERR_BADFORMAT or MMSYSERR_NOTSUPPORTED.
  virtual MMRESULT Configure(const WAVEFORMATEX& format, std::int64_t& period, bool& canPause) = 0;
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

// The ALSA backend over these calls, for device `name`; useHardwarePause false always pauses
// by dropping and re-sending.
std::unique_ptr<TWaveOutBackend> NewAlsaBackend(std::unique_ptr<TAlsaPcm> pcm, std::string name,
                                                bool useHardwarePause);
