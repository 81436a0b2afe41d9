// The PCM output engine: a component that streams PCM blocks, supplied by its client on
// request, to the wave-output device through a ring of buffers served by a worker thread.
// Play, Stop and the properties run on the client's thread; the events run on the worker
// (OnBufferEmpty, OnPlayStart, OnPlayStop) and on the end-notice thread (OnPlayEnd).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "Classes.h"
#include "MMSystem.h"
#include "SysUtils.h"
#include "Thread.h"
#include "Windows.h"

class ELowLVPCMError : public Exception {
public:
  using Exception::Exception;
};

struct TLowLVPCMFormat {
  std::uint16_t nChannels;
  std::uint32_t nSamplesPerSec;
  std::uint16_t wBitsPerSample;
  std::uint32_t BufferSize;
  std::uint16_t NumOfBuffers;
};

struct TLowLVPCMEvents {
  TNotifyEvent OnBufferEmpty;
  TNotifyEvent OnPlayStart;
  TNotifyEvent OnPlayStop;
  TNotifyEvent OnPlayEnd;
};

// Playback states.
constexpr std::uint8_t psPlaying = 0;
constexpr std::uint8_t psIdle = 1;
constexpr std::uint8_t psPaused = 2;
// Commands of the handshake; 3 is not one.
constexpr std::uint8_t pcNone = 0;
constexpr std::uint8_t pcStart = 1;
constexpr std::uint8_t pcStop = 2;
constexpr std::uint8_t pcTogglePause = 4;
constexpr std::uint8_t pcPause = 5;
constexpr std::uint8_t pcResume = 6;
// Ring slot states.
constexpr std::uint8_t bsFree = 1;
constexpr std::uint8_t bsQueued = 2;
constexpr std::uint8_t bsFilled = 3;

constexpr int kLowLVPCMRingCapacity = 1024;

// Milliseconds between two looks at the ring: half a buffer's duration, at most 100, in
// unsigned 32-bit arithmetic (the product BufferSize x 1000 wraps).
DWORD PollInterval(const TLowLVPCMFormat& format);

// Raises OnPlayEnd once per wake-up, on a thread of its own.
class TOnPlayEndThread : public TThread {
public:
  TOnPlayEndThread();
  // Worker thread, at each start.
  void SetEvents(const TLowLVPCMEvents& events);
  // Worker thread, at a natural end: OnPlayEnd once more, unless it is still running, in
  // which case this end raises none.
  void Wake();
  // Client thread, at teardown: no OnPlayEnd starts from now on, and one that runs has
  // returned, with any Play it made, when this returns; then the thread has ended. Waits in
  // the handshake's sleeps, which serve the worker's device error box meanwhile.
  void End();

protected:
  void Execute() override;

private:
  std::mutex FEventsLock; // the worker refreshes the copy while OnPlayEnd may run
  TLowLVPCMEvents FEvents;
  std::mutex FHandlerLock;             // a handler starts only before End; Wake sees it whole
  std::atomic<bool> FInHandler{false}; // FHandlerLock when written
};

// Owns the wave-output device for one component and keeps the ring of buffers queued on
// it. Controlled by one client thread at a time through the command handshake.
class TLowLVPCMThread : public TThread {
public:
  TLowLVPCMThread();
  ~TLowLVPCMThread() override;

  // Client thread: stops a running playback (OnPlayStop), then opens the device, primes the
  // ring and starts output (OnPlayStart). Returns after OnPlayStart has returned, or after
  // the device error box has been dismissed. An error on the worker is raised again here.
  void StartPlay(TLowLVPCMFormat format, TLowLVPCMEvents events);
  // Client thread: returns after the OnPlayStop it caused has returned.
  void StopPlay();
  // Client thread, at teardown before the last StopPlay: so that OnPlayEnd, which may call
  // Play, never drives the handshake while the client does.
  void EndPlayEndNotices() { FPlayEndThread->End(); }
  // Client thread: the handshake. Waits in 50 ms sleeps until the worker has acknowledged,
  // then raises again an error the command met on the worker. Also the only way to send
  // pcTogglePause, pcPause and pcResume.
  void SendCommand(std::uint8_t command);
  // OnBufferEmpty's thread (any thread during a playback): one block, copied at once.
  // A nil Buffer or a Size of 0 ends the data.
  void Write(const void* Buffer, std::int32_t Size);

  // Any thread. Relaxed: a handle to show, not to reach the device with; a handshake that
  // ends orders it for the client.
  HWAVEOUT WaveOut() const { return FWaveOut.load(std::memory_order_relaxed); }
  // Client thread, before StartPlay. Relaxed: the pcStart handshake publishes it.
  void SetDeviceID(UINT deviceId) { FDeviceID.store(deviceId, std::memory_order_relaxed); }
  // Relaxed: stored and shown back, nothing depends on it.
  void SetUsewaveOutGetPostion(bool value) {
    FUsewaveOutGetPostion.store(value, std::memory_order_relaxed);
  }

protected:
  void Execute() override;

private:
  friend struct TLowLVPCMTestAccess;
  struct TParked {
    HWAVEOUT waveOut;
    HANDLE heap;
    bool needsReset;
  };

  // Worker thread.
  void DoCommand(std::uint8_t command);
  bool StartSequence();
  bool OpenDevice();
  void AllocBuffers();
  void PollBuffers();
  void CloseDevice();
  void CloseDeviceQuietly();
  void FreeBuffers();
  void Park(HWAVEOUT waveOut, bool needsReset);
  void ReleaseParked();
  void RaisePlayStop();
  void Acknowledge();
  std::uint8_t State() const;
  void SetState(std::uint8_t state);
  // The worker's own (relaxed); the client reads it through WaveOut.
  HWAVEOUT Device() const { return FWaveOut.load(std::memory_order_relaxed); }
  void SetDevice(HWAVEOUT waveOut) { FWaveOut.store(waveOut, std::memory_order_relaxed); }
  // Relaxed: a flag with nothing behind it; a Write on another thread is seen at a later look.
  bool EndOfData() const { return FEndOfData.load(std::memory_order_relaxed); }
  void Fail(const std::exception_ptr& error, bool duringCommand);
  void Shutdown();

  std::unique_ptr<TOnPlayEndThread> FPlayEndThread;
  TLowLVPCMFormat FFormat{1, 22050, 8, 4096, 4};
  TLowLVPCMEvents FEvents;
  std::atomic<std::uint8_t> FState{psIdle};
  std::atomic<std::uint8_t> FCommand{pcNone};
  std::atomic<HWAVEOUT> FWaveOut{nullptr};
  std::atomic<UINT> FDeviceID{WAVE_MAPPER};
  std::atomic<bool> FEndOfData{false};
  std::array<WAVEHDR*, kLowLVPCMRingCapacity> FHeaders{};
  std::array<BYTE*, kLowLVPCMRingCapacity> FBlocks{};
  std::array<std::int32_t, kLowLVPCMRingCapacity> FLengths{};
  std::array<std::atomic<std::uint8_t>, kLowLVPCMRingCapacity> FSlotStates{};
  std::atomic<std::int32_t> FWriteIndex{0};
  std::int32_t FPlayIndex = 0;
  HANDLE FHeap = nullptr;
  CRITICAL_SECTION FLock;

  DWORD FPollInterval = 100;
  std::atomic<bool> FRingLive{false}; // blocks exist and belong to a running playback
  bool FStopOwed = false;             // the device of this playback was opened
  std::exception_ptr FCommandError;   // handed over by the acknowledgement
  std::vector<TParked> FParked;       // devices that did not let go of their blocks
  std::atomic<bool> FUsewaveOutGetPostion{false};
};

// The engine's component. Created in a form designer (an owner in design state) it holds
// properties only: no worker, lhWaveOut 0, Play and Stop do nothing.
class TLowLVPCM : public TComponent {
public:
  explicit TLowLVPCM(TComponent* AOwner);
  ~TLowLVPCM() override;

  // Client thread. Play raises "OnBufferEmpty に関連付けられていません" without a handler.
  void Play();
  void Stop();
  // From OnBufferEmpty, once per call.
  void Write(const void* Buffer, std::int32_t Size);

  const TNotifyEvent& OnBufferEmpty() const { return FEvents.OnBufferEmpty; }
  void SetOnBufferEmpty(TNotifyEvent event) { FEvents.OnBufferEmpty = std::move(event); }
  const TNotifyEvent& OnPlayStart() const { return FEvents.OnPlayStart; }
  void SetOnPlayStart(TNotifyEvent event) { FEvents.OnPlayStart = std::move(event); }
  const TNotifyEvent& OnPlayStop() const { return FEvents.OnPlayStop; }
  void SetOnPlayStop(TNotifyEvent event) { FEvents.OnPlayStop = std::move(event); }
  const TNotifyEvent& OnPlayEnd() const { return FEvents.OnPlayEnd; }
  void SetOnPlayEnd(TNotifyEvent event) { FEvents.OnPlayEnd = std::move(event); }

  // Setters raise EPropertyError "<name> が範囲外です" and keep the old value.
  std::uint16_t nChannels() const { return FFormat.nChannels; }
  void SetnChannels(std::uint16_t value); // 1 or 2
  std::uint32_t nSamplesPerSec() const { return FFormat.nSamplesPerSec; }
  void SetnSamplesPerSec(std::uint32_t value); // 1 to 65535
  std::uint16_t wBitsPerSample() const { return FFormat.wBitsPerSample; }
  void SetwBitsPerSample(std::uint16_t value); // 8 or 16
  std::uint32_t BufferSize() const { return FFormat.BufferSize; }
  void SetBufferSize(std::uint32_t value); // 1 and above
  std::uint16_t NumOfBuffers() const { return FFormat.NumOfBuffers; }
  void SetNumOfBuffers(std::uint16_t value); // 1 to 1023

  // The open device's handle; 0 while none is open and without a worker.
  std::int32_t lhWaveOut() const;
  std::uint32_t DeviceID() const { return FDeviceID; }
  void SetDeviceID(std::uint32_t value) { FDeviceID = value; }
  bool UsewaveOutGetPostion() const { return FUsewaveOutGetPostion; }
  void SetUsewaveOutGetPostion(bool value);

private:
  friend struct TLowLVPCMTestAccess;

  std::uint32_t FDeviceID = WAVE_MAPPER;
  std::unique_ptr<TLowLVPCMThread> FThread;
  TLowLVPCMFormat FFormat{1, 22050, 8, 4096, 4};
  TLowLVPCMEvents FEvents;
  bool FUsewaveOutGetPostion = false;
};
