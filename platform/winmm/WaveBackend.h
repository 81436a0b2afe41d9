// What a backend (one sound library) implements under the device thread of DeviceThread.cpp,
// and what each side guarantees the other. The device thread owns the requests, their time
// limits, the block queue and the block reports; a backend only talks to its library.
// Every call on a backend comes from its device thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "WaveDriver.h"

// How long the API thread waits for a device thread (DeviceThread.cpp): for the open, and
// for the answer to each request after it. A device that has not answered by then is let go of.
inline constexpr std::chrono::seconds kOpenLimit{1};
inline constexpr std::chrono::seconds kAnswerLimit{1};

// One open device as its library sees it.
//
// The device thread guarantees, before every call:
// - Calls come from the one device thread of this device, one at a time, and no lock is held
//   that the API thread waits for: a call may block in the library for as long as it likes.
//   The API thread gives up waiting after kOpenLimit for the open and kAnswerLimit for each
//   request; the device is then let go of, and the only calls that may still follow are one
//   Close, when Configure succeeded, and the destructor.
// - Configure is the first call, made once, with a format the API layer has checked (PCM, 1
//   or more channels, 8 or 16 bits, nBlockAlign = channels x bits / 8). When it fails, no
//   other call follows: only the destructor, which releases whatever Configure took.
// - After a successful Configure the last call before the destructor is Close: the one that
//   returned true, or, once the device is let go of, one more whatever it returns.
// - Write gets 1 or more whole frames, at most the period Configure gave, in the thread's
//   own memory, valid until Write returns.
// - Report is called only while frames written since the stream began wait to be heard.
// - Recover is called only straight after a Write or Report that said Failed.
// - After a Write, Report or Recover that said Lost, only Close follows.
// - Pause only while playing (not paused); Resume only after a Pause that said Paused.
// - Drop only while Configure's stream is open and not lost.
//
// Each call must:
// - return what it says below, and never call back into the API layer or the device thread;
// - keep no pointer into Write's data after Write returns (the thread reuses it);
// - count frames from the start of the stream: from Configure, from a Recover that said
//   Restarted, and from a Drop.
class TWaveOutBackend {
public:
  // What Configure settles: the most frames one Write takes, their rate, and how many the
  // device holds (0: not known).
  struct TTiming {
    std::int64_t period = 1024;
    unsigned rate = 8000;
    std::int64_t buffer = 0;
  };
  enum class TState {
    Playing, // Write: `frames` were taken. Report: `frames` are still to be heard, and the
             // device has taken all but `waiting` of those written
    Drained, // Report: every written frame has left the device; the last one is heard
             // `frames` later (a sound server's latency)
    Failed,  // the stream stopped on an error that Recover may mend
    Lost,    // the device is gone: nothing more will play
  };
  struct TProgress {
    TState state = TState::Playing;
    std::int64_t frames = 0;
    std::int64_t waiting = 0;
  };
  enum class TRecovery {
    Resumed,   // the stream goes on with what it held, and its count of frames too
    Restarted, // the stream begins afresh and empty: what it held will not be heard
    Lost,
  };
  enum class TPause {
    NotRunning,  // nothing plays: nothing to hold
    Paused,      // held where it is; Resume goes on from there
    Unsupported, // the thread pauses by dropping and re-sending
  };

  virtual ~TWaveOutBackend() = default;
  // Opens the device for the format. On success `timing` says its period, rate and buffer.
  virtual MMRESULT Configure(const WAVEFORMATEX& format, TTiming& timing) = 0;
  // Waits at most `wait` for room, then takes up to `frames`: Playing with the count taken (0
  // when nothing fitted in time), Failed or Lost.
  virtual TProgress Write(const void* data, std::int64_t frames,
                          std::chrono::milliseconds wait) = 0;
  // What has become of the frames written since the stream began: Playing, Drained, Failed
  // or Lost. Judged as the library's quirks require: a backend answers for its library.
  virtual TProgress Report() = 0;
  // Mends what the last Failed was about.
  virtual TRecovery Recover() = 0;
  virtual TPause Pause() = 0;
  // False: the stream could not go on from where it was held.
  virtual bool Resume() = 0;
  // Stops the stream and forgets what was written; the next Write begins a new stream. False
  // only when the stream still plays (the device refused).
  virtual bool Drop() = 0;
  // Drops and releases the device. False only when the device is still held and may be
  // closed again later.
  virtual bool Close() = 0;
};

// What each device thread is called (as /proc/<pid>/task/*/comm shows it).
inline constexpr char kDeviceThreadName[] = "borv-wave-out";

// Runs the backend on a device thread of its own and waits until it has opened the device;
// on success `stream` is the API layer's handle to it. blockDone as for TWaveOutDriver::Open.
MMRESULT OpenDeviceThread(std::unique_ptr<TWaveOutBackend> backend, const WAVEFORMATEX& format,
                          std::function<void()> blockDone, std::unique_ptr<TWaveOutStream>& stream);
