/*
 * Forwards a client's playback calls to one worker thread and keeps the format, handlers and
 * device choice between them. Play hands the worker copies, so a value set during playback counts
 * from the next Play, except FUsewaveOutGetPostion, which is passed on at once. With a worker
 * present, Play and Stop wait until it has acknowledged the command or ended.
 */
#include "LowLVPCM.h"

#include <cstdint>
#include <exception>

#include "LowLVPCMReport.h"

TLowLVPCM::TLowLVPCM(TComponent* AOwner) : TComponent(AOwner) {
  // Must come before the test below, which decides whether a worker is made.
  if (AOwner && AOwner->IsDesigning()) SetDesigning(true);
  if (IsDesigning()) return;
  FThread = NewThread<TLowLVPCMThread>();
  FThread->SetPriority(THREAD_PRIORITY_HIGHEST);
  FThread->SetDeviceID(WAVE_MAPPER);
}

TLowLVPCM::~TLowLVPCM() {
  if (!FThread) return;
  // First, since OnPlayEnd may be starting a playback this very moment.
  FThread->EndPlayEndNotices();
  // StopPlay rethrows what failed in the worker, and an exception leaving a destructor would end
  // the program.
  try {
    FThread->StopPlay();
  } catch (...) {
    ReportToStderr(std::current_exception());
  }
  FThread->Terminate();
  // The worker leaves its loop and runs its Shutdown before this returns.
  FThread->WaitFor();
  FThread.reset();
}

void TLowLVPCM::Play() {
  // Tested here because the worker calls this handler without a test of its own.
  if (!Assigned(FEvents.OnBufferEmpty))
    throw ELowLVPCMError("OnBufferEmpty に関連付けられていません");
  if (!FThread) return;
  FThread->SetDeviceID(FDeviceID);
  FThread->StartPlay(FFormat, FEvents);
}

void TLowLVPCM::Stop() {
  if (FThread) FThread->StopPlay();
}

void TLowLVPCM::Write(const void* Buffer, std::int32_t Size) {
  if (!FThread) throw ELowLVPCMError("バッファがいっぱいです.");
  FThread->Write(Buffer, Size);
}

void TLowLVPCM::SetnChannels(std::uint16_t value) {
  if (value < 1 || value > 2) throw EPropertyError("nChannel が範囲外です");
  FFormat.nChannels = value;
}

void TLowLVPCM::SetnSamplesPerSec(std::uint32_t value) {
  if (value < 1 || value > 65535) throw EPropertyError("nSamplesPerSec が範囲外です");
  FFormat.nSamplesPerSec = value;
}

void TLowLVPCM::SetwBitsPerSample(std::uint16_t value) {
  if (value != 8 && value != 16) throw EPropertyError("wBitsPerSample が範囲外です");
  FFormat.wBitsPerSample = value;
}

void TLowLVPCM::SetBufferSize(std::uint32_t value) {
  if (value < 1) throw EPropertyError("BufferSize が範囲外です");
  FFormat.BufferSize = value;
}

void TLowLVPCM::SetNumOfBuffers(std::uint16_t value) {
  if (value < 1 || value > 1023) throw EPropertyError("NumOfBuffers が範囲外です");
  FFormat.NumOfBuffers = value;
}

std::int32_t TLowLVPCM::lhWaveOut() const {
  if (!FThread) return 0;
  return static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(FThread->WaveOut()));
}

void TLowLVPCM::SetUsewaveOutGetPostion(bool value) {
  FUsewaveOutGetPostion = value;
  if (FThread) FThread->SetUsewaveOutGetPostion(value);
}
