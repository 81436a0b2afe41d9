// The PCM output engine: a component that streams PCM blocks, supplied by its client on
// request, to the wave-output device through a ring of buffers served by a worker thread.
// Play, Stop and the properties run on the client's thread; the events run on the worker
// (OnBufferEmpty, OnPlayStart, OnPlayStop) and on the end-notice thread (OnPlayEnd).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "Classes.h"
#include "LowLVPCMThread.h"
#include "LowLVPCMTypes.h"
#include "MMSystem.h"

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
