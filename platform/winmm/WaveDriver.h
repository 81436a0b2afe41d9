// What a wave-output driver implements under the waveOut functions, and which driver is
// installed. The API layer checks handles, headers and formats, keeps each header's flags
// and the queue order, and answers WAVERR_STILLPLAYING; a driver only plays bytes.
#pragma once

#include <functional>
#include <memory>

#include "MMSystem.h"

// One open device. The API layer calls these from one thread at a time per device.
class TWaveOutStream {
public:
  virtual ~TWaveOutStream() = default;
  // Queues bytes to play after those written before. The driver reads them in place until
  // it reports the block done; bytes may be any count, 0 included.
  virtual void Write(const BYTE* data, DWORD bytes) = 0;
  // Pause while paused and Restart while playing do nothing.
  virtual MMRESULT Pause() = 0;
  virtual MMRESULT Restart() = 0;
  // Forgets every written block: on success no further read of them and no report of them.
  virtual MMRESULT Reset() = 0;
  // Only called with nothing queued. On success the stream is destroyed next.
  virtual MMRESULT Close() = 0;
};

class TWaveOutDriver {
public:
  virtual ~TWaveOutDriver() = default;
  // blockDone reports the oldest written block finished, once per block and in order, from
  // any thread; the API layer never calls the driver while holding the lock it takes, so a
  // driver may call it under its own locks. The format is already checked.
  virtual MMRESULT Open(UINT deviceId, const WAVEFORMATEX& format, std::function<void()> blockDone,
                        std::unique_ptr<TWaveOutStream>& stream) = 0;
};

// The one installed driver; the ALSA driver until another is installed. Devices already
// open keep the driver they were opened with.
void SetWaveOutDriver(std::shared_ptr<TWaveOutDriver> driver);
std::shared_ptr<TWaveOutDriver> WaveOutDriver();

// The program's driver: WAVE_MAPPER and 0 open ALSA's "default"; device n >= 1 opens
// "plughw:<n-1>". useHardwarePause false always pauses by dropping and re-sending. An open
// that its device thread has not finished in 5 s, or a request not answered in 2 s (stuck
// inside libasound, in a plugin blocked in a system call), fails instead of hanging the
// caller. A device that neither takes nor plays a frame for 2 s counts as gone: every
// block is reported done, so that the client's playback ends.
std::shared_ptr<TWaveOutDriver> NewAlsaWaveOutDriver(bool useHardwarePause = true);
