// The engine's worker: a thread that owns the wave-output device for one component, keeps a
// ring of buffers queued on it and raises OnBufferEmpty, OnPlayStart and OnPlayStop. The
// client's thread drives it through a one-byte command handshake.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>

#include "LowLVPCMTypes.h"
#include "MMSystem.h"
#include "OnPlayEndThread.h"
#include "Thread.h"
#include "Windows.h"

// Milliseconds between two looks at the ring: half a buffer's duration, at most 100, in
// unsigned 32-bit arithmetic (the product BufferSize x 1000 wraps).
DWORD PollInterval(const TLowLVPCMFormat& format);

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

  // Worker thread.
  void DoCommand(std::uint8_t command);
  bool StartSequence();
  bool OpenDevice();
  void AllocBuffers();
  void PollBuffers();
  void CloseDevice();
  void CloseDeviceQuietly();
  // The device is closed or no longer ours: the handle and the ring go.
  void Forget();
  void FreeBuffers();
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
  std::atomic<bool> FUsewaveOutGetPostion{false};
};
