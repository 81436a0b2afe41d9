// What a wave-output driver implements under the waveOut functions, and which driver is
// installed. The API layer checks handles, headers and formats, keeps each header's flags
// and the queue order, and answers WAVERR_STILLPLAYING; a driver only plays bytes.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "MMSystem.h"

// One open device. The API layer calls these from one thread at a time per device. Each call
// returns within the driver's limit whatever its library does (the device thread's: kOpenLimit
// and kAnswerLimit, WaveBackend.h); a device that did not answer in time is let go of: it
// plays and reads nothing more, reports every block done, and answers every later call at
// once with success.
class TWaveOutStream {
public:
  // Also right after a Reset or Close that failed, blocks still written: the device is ended
  // however it stands, and no block is read or reported once the destructor has returned.
  virtual ~TWaveOutStream() = default;
  // Queues bytes to play after those written before; bytes may be any count, 0 included.
  // The driver reads them until it reports the block done, until a Reset or Close of it has
  // succeeded, or until it is destroyed, never after.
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
  // any thread, also from inside a call on the stream; the API layer never calls the driver
  // while holding the lock it takes, so a driver may call it under its own locks. The format
  // is already checked. Fails within the driver's limit when the device does not open.
  virtual MMRESULT Open(UINT deviceId, const WAVEFORMATEX& format, std::function<void()> blockDone,
                        std::unique_ptr<TWaveOutStream>& stream) = 0;
};

// What a driver may be asked for when it is made.
struct TWaveOutDriverOptions {
  // False: pause by dropping and re-sending, even where the device could hold the stream.
  bool useHardwarePause = true;
};

// The drivers the program has, one row per backend (WaveDrivers.cpp), the program's own
// first. The program reads no environment: which one runs is chosen in code, and tests
// install theirs.
struct TWaveOutDriverRow {
  const char* name;
  std::shared_ptr<TWaveOutDriver> (*make)(const TWaveOutDriverOptions& options);
};
std::span<const TWaveOutDriverRow> WaveOutDrivers();
// The driver of the row of that name; nullptr when no row has it.
std::shared_ptr<TWaveOutDriver> NewWaveOutDriver(std::string_view name,
                                                 const TWaveOutDriverOptions& options = {});

// The one installed driver; the first row's until another is installed. Devices already
// open keep the driver they were opened with.
void SetWaveOutDriver(std::shared_ptr<TWaveOutDriver> driver);
std::shared_ptr<TWaveOutDriver> WaveOutDriver();
