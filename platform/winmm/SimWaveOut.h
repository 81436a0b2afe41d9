// A simulated wave-output device for tests and benchmarks: one device, opened once at a
// time, that records every call and every byte it plays. Any thread may drive it.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "WaveDriver.h"

class TSimWaveOutDriver : public TWaveOutDriver {
public:
  enum class TMode {
    Manual, // blocks finish only through Complete
    Paced,  // blocks finish at their playing time on the platform clock, scaled by the speed factor
    Instant, // blocks finish as soon as they are written
  };

  explicit TSimWaveOutDriver(TMode mode = TMode::Manual, double speed = 1.0);
  ~TSimWaveOutDriver() override;

  MMRESULT Open(UINT deviceId, const WAVEFORMATEX& format, std::function<void()> blockDone,
                std::unique_ptr<TWaveOutStream>& stream) override;

  void SetMode(TMode mode, double speed = 1.0);
  // The next `times` calls fail with the code given (the call is still recorded).
  void FailOpen(MMRESULT code = MMSYSERR_ALLOCATED, int times = 1);
  void FailReset(int times = 1);
  void FailClose(int times = 1);
  // A stalled device keeps what was written but finishes nothing until released.
  void Stall(bool stalled);

  // Finishes up to n of the oldest written blocks (not while paused or stalled), reading
  // their bytes at that moment; returns how many finished.
  int Complete(int n = 1);
  int CompleteAll();

  // "open", "write <bytes>", "pause", "restart", "reset", "close", in call order.
  std::vector<std::string> Calls() const;
  // The bytes of each finished block, in the order they finished.
  std::vector<std::vector<BYTE>> Played() const;
  std::vector<BYTE> PlayedBytes() const;
  int Queued() const;
  bool IsOpen() const;
  bool Paused() const;
  UINT OpenDeviceID() const;
  WAVEFORMATEX OpenFormat() const;
  // Called (under the device's lock, so keep it short) with each call as recorded.
  void SetCallHook(std::function<void(const std::string&)> hook);

private:
  class TStream;
  struct TBlock {
    const BYTE* data;
    DWORD bytes;
  };

  void Record(const std::string& call);       // FLock held
  bool Finish(std::unique_lock<std::mutex>&); // finishes the oldest block; FLock held
  bool CanPlay() const;                       // FLock held
  std::chrono::nanoseconds Duration(const TBlock&) const;
  void PaceLoop();

  // Called by the stream.
  void StreamWrite(const BYTE* data, DWORD bytes);
  MMRESULT StreamPause();
  MMRESULT StreamRestart();
  MMRESULT StreamReset();
  MMRESULT StreamClose();

  mutable std::mutex FLock;
  TCondition FChanged;
  TMode FMode;
  double FSpeed;
  bool FOpen = false;
  bool FPaused = false;
  bool FStalled = false;
  bool FQuit = false;
  MMRESULT FOpenFailure = MMSYSERR_NOERROR;
  int FOpenFailures = 0, FResetFailures = 0, FCloseFailures = 0;
  UINT FDeviceID = 0;
  WAVEFORMATEX FFormat{};
  std::function<void()> FBlockDone;
  std::deque<TBlock> FQueue;
  TClock::TTime FDue{};
  bool FDueValid = false;
  std::vector<std::string> FCalls;
  std::vector<std::vector<BYTE>> FPlayed;
  std::function<void(const std::string&)> FHook;
  std::thread FPacer;
};
