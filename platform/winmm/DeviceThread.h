// The device thread that every real driver shares: requests with deadlines, the block queue,
// block-done reporting and the stuck limit, over a backend that only talks to one library.
// The backend is used on the device thread alone; the API thread calls the stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "WaveDriver.h"

// One open device as a sound library sees it. Every call comes from the device thread.
class TWaveOutBackend {
public:
  // What Configure settles: the most frames one Write takes, and their rate.
  struct TTiming {
    std::int64_t period = 1024;
    unsigned rate = 8000;
  };
  // What the device says about the frames written since the last prepare.
  struct TDelay {
    enum class TState {
      Running, // `frames` of them are still to be heard
      Drained, // all have left its buffer; `frames` is the latency still ahead of the last
      Failed,  // `frames` is the error to recover from
    };
    TState state = TState::Running;
    std::int64_t frames = 0;
  };
  enum class TPause { NotRunning, Paused, Unsupported };

  virtual ~TWaveOutBackend() = default;
  // Opens the device for the format (already checked by the API layer).
  virtual MMRESULT Configure(const WAVEFORMATEX& format, TTiming& timing) = 0;
  // Waits at most `wait` for room, then writes up to `frames` whole frames: the count
  // written, 0 when nothing fitted in time, or a negative errno. May block in the library.
  virtual std::int64_t Write(const void* data, std::int64_t frames,
                             std::chrono::milliseconds wait) = 0;
  virtual TDelay Delay() = 0;
  // Starts the stream afresh after an error; false when the device is lost.
  virtual bool Recover(int err) = 0;
  // Holds the stream where it is, if the device can; Resume false: it could not go on.
  virtual TPause Pause() = 0;
  virtual bool Resume() = 0;
  // Stops the stream and forgets what is written. May block.
  virtual void Drop() = 0;
  // Gets a dropped stream ready for new frames; false when it cannot.
  virtual bool Prepare() = 0;
  // Drops and closes; 0 or a negative errno. May block.
  virtual int Close() = 0;
};

// Runs the backend on a thread of its own and waits until it has opened the device; on
// success `stream` is the API layer's handle to it.
MMRESULT OpenDeviceThread(std::unique_ptr<TWaveOutBackend> backend, const WAVEFORMATEX& format,
                          std::function<void()> blockDone, std::unique_ptr<TWaveOutStream>& stream);
