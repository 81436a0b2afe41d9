#include "LowLVPCM.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

namespace {

constexpr UINT kHeaderSize = sizeof(WAVEHDR);

// Errors that end a playback with nobody waiting for them go to stderr.
void Report(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "LowLVPCM: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "LowLVPCM: unknown error\n");
  }
}

// A handler that fails while the engine is already cleaning up must not stop the clean-up.
void RaiseQuietly(const TNotifyEvent& event, TObject* sender) {
  if (!Assigned(event)) return;
  try {
    event(sender);
  } catch (...) {
    Report(std::current_exception());
  }
}

} // namespace

DWORD PollInterval(const TLowLVPCMFormat& format) {
  std::uint32_t bytesPerSecond =
      format.nSamplesPerSec * format.nChannels * format.wBitsPerSample / 8u;
  if (bytesPerSecond == 0) return 0;
  std::uint32_t duration = format.BufferSize * 1000u / bytesPerSecond;
  return std::min<std::uint32_t>(duration / 2, 100);
}

// ---- TOnPlayEndThread ----

TOnPlayEndThread::TOnPlayEndThread() : TThread(true) {}

void TOnPlayEndThread::SetEvents(const TLowLVPCMEvents& events) {
  std::lock_guard guard(FEventsLock);
  FEvents = events;
}

void TOnPlayEndThread::Execute() {
  while (!Terminated()) {
    TNotifyEvent onPlayEnd;
    {
      std::lock_guard guard(FEventsLock);
      onPlayEnd = FEvents.OnPlayEnd;
    }
    RaiseQuietly(onPlayEnd, this);
    Suspend();
  }
}

// ---- TLowLVPCMThread: client side ----

TLowLVPCMThread::TLowLVPCMThread() : TThread(false) {
  InitializeCriticalSection(&FLock);
  FPlayEndThread = NewThread<TOnPlayEndThread>();
}

TLowLVPCMThread::~TLowLVPCMThread() {
  // The body uses this object's members: it must be over before they go.
  Terminate();
  WaitFor();
  FPlayEndThread->Terminate();
  FPlayEndThread->Resume();
  FPlayEndThread->WaitFor();
  FPlayEndThread.reset();
  DeleteCriticalSection(&FLock);
}

void TLowLVPCMThread::StartPlay(TLowLVPCMFormat format, TLowLVPCMEvents events) {
  SendCommand(pcStop);
  // The worker is idle now and reads neither until it takes pcStart.
  FFormat = format;
  FEvents = std::move(events);
  SendCommand(pcStart);
}

void TLowLVPCMThread::StopPlay() {
  SendCommand(pcStop);
}

void TLowLVPCMThread::SendCommand(std::uint8_t command) {
  // A worker that has ended acknowledges nothing more: never wait for it.
  while (FCommand.load(std::memory_order_acquire) != pcNone && !Finished()) Sleep(50);
  if (Finished()) return;
  FCommand.store(command, std::memory_order_release);
  while (FCommand.load(std::memory_order_acquire) != pcNone && !Finished()) Sleep(50);
  if (std::exception_ptr error = std::exchange(FCommandError, nullptr))
    std::rethrow_exception(error);
}

void TLowLVPCMThread::Write(const void* Buffer, std::int32_t Size) {
  if (!FRingLive.load(std::memory_order_acquire)) throw ELowLVPCMError("バッファがいっぱいです.");
  std::int32_t index = FWriteIndex.load();
  if (FSlotStates[index].load(std::memory_order_acquire) != bsFree)
    throw ELowLVPCMError("バッファがいっぱいです.");
  if (Size < 0) throw ELowLVPCMError("サイズが大きすぎます");
  if (!Buffer || Size == 0) {
    FEndOfData = true;
    return;
  }
  if (static_cast<std::uint32_t>(Size) > FFormat.BufferSize)
    throw ELowLVPCMError("サイズが大きすぎます");
  EnterCriticalSection(&FLock);
  if (!FRingLive.load()) {
    LeaveCriticalSection(&FLock);
    throw ELowLVPCMError("バッファがいっぱいです.");
  }
  std::memcpy(FBlocks[index], Buffer, static_cast<std::size_t>(Size));
  FLengths[index] = Size;
  FSlotStates[index].store(bsFilled, std::memory_order_release);
  FWriteIndex.store((index + 1) % FFormat.NumOfBuffers);
  LeaveCriticalSection(&FLock);
}

// ---- TLowLVPCMThread: worker side ----

void TLowLVPCMThread::Execute() {
  // State, command and interval start out in the constructor, so that a command stored
  // before this body runs is not lost.
  while (!Terminated()) {
    bool duringCommand = false;
    try {
      std::uint8_t command = FCommand.load(std::memory_order_acquire);
      duringCommand = command != pcNone;
      DoCommand(command);
      duringCommand = false;
      if (FState.load() == psPlaying) PollBuffers();
    } catch (...) {
      Fail(std::current_exception(), duringCommand);
    }
    Sleep(FPollInterval);
  }
  Shutdown();
}

void TLowLVPCMThread::Acknowledge() {
  FCommand.store(pcNone, std::memory_order_release);
}

void TLowLVPCMThread::DoCommand(std::uint8_t command) {
  std::uint8_t state = FState.load();
  switch (command) {
  case pcNone:
    return;
  case pcStart:
    if (state == psIdle) {
      if (StartSequence()) {
        FState = psPlaying;
        if (Assigned(FEvents.OnPlayStart)) FEvents.OnPlayStart(this);
      } else {
        FState = psIdle;
      }
    }
    break;
  case pcStop:
    if (state != psIdle) {
      CloseDevice();
      FState = psIdle;
      RaisePlayStop();
    }
    break;
  case pcTogglePause:
    // Carried out as pause or resume at the next turn.
    if (state == psPlaying) {
      FCommand = pcPause;
      return;
    }
    if (state == psPaused) {
      FCommand = pcResume;
      return;
    }
    break;
  case pcPause:
    if (state == psPlaying) {
      waveOutPause(FWaveOut.load());
      FState = psPaused;
    }
    break;
  case pcResume:
    if (state == psPaused) {
      waveOutRestart(FWaveOut.load());
      FState = psPlaying;
    }
    break;
  default:
    break;
  }
  // After the handler, so that the client goes on only once OnPlayStart or OnPlayStop is over.
  Acknowledge();
}

bool TLowLVPCMThread::StartSequence() {
  FPlayEndThread->SetEvents(FEvents);
  FEndOfData = false;
  FWriteIndex = 0;
  FPlayIndex = 0;
  FPollInterval = PollInterval(FFormat);
  return OpenDevice();
}

void TLowLVPCMThread::AllocBuffers() {
  ReleaseParked();
  if (FHeap) FreeBuffers();
  const std::uint32_t size = FFormat.BufferSize;
  const int count = FFormat.NumOfBuffers;
  FHeap = HeapCreate(0, (SIZE_T{size} + 4096u) * static_cast<SIZE_T>(count), 0);
  if (!FHeap) throw ELowLVPCMError("メモリが足りません");
  for (int i = 0; i < count; ++i) {
    FBlocks[i] = static_cast<BYTE*>(HeapAlloc(FHeap, 0, size));
    void* header = HeapAlloc(FHeap, 0, kHeaderSize);
    if (!FBlocks[i] || !header) throw ELowLVPCMError("メモリが足りません");
    FHeaders[i] = new (header) WAVEHDR;
    FSlotStates[i] = bsFree;
  }
}

bool TLowLVPCMThread::OpenDevice() {
  AllocBuffers();
  const int count = FFormat.NumOfBuffers;
  const WAVEFORMATEX format =
      PcmWaveFormat(FFormat.nChannels, FFormat.nSamplesPerSec, FFormat.wBitsPerSample);

  HWAVEOUT waveOut = nullptr;
  if (waveOutOpen(&waveOut, FDeviceID.load(), &format, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) {
    // Shown while the client still waits in StartPlay; its Sleep serves the box.
    MessageBoxA(nullptr, "Wave デバイスを使用できません", "Error", MB_OK);
    FWaveOut = nullptr;
    return false;
  }
  FWaveOut = waveOut;
  FStopOwed = true;

  for (int i = 0; i < count; ++i) {
    WAVEHDR* header = FHeaders[i];
    header->lpData = reinterpret_cast<LPSTR>(FBlocks[i]);
    header->dwBufferLength = FFormat.BufferSize;
    header->dwUser = 0;
    header->dwFlags = 0;
    header->dwLoops = 1;
    std::memset(FBlocks[i], FFormat.wBitsPerSample == 8 ? 128 : 0, FFormat.BufferSize);
  }
  FRingLive.store(true, std::memory_order_release);

  for (int i = 0; i < count; ++i)
    if (!FEndOfData) FEvents.OnBufferEmpty(this);

  waveOutPause(waveOut);
  int queued = 0;
  while (queued < count && FSlotStates[queued] != bsFree) {
    FHeaders[queued]->dwBufferLength = static_cast<DWORD>(FLengths[queued]);
    waveOutPrepareHeader(waveOut, FHeaders[queued], kHeaderSize);
    waveOutWrite(waveOut, FHeaders[queued], kHeaderSize);
    FSlotStates[queued] = bsQueued;
    ++queued;
  }
  if (queued < count) {
    // The data ended (or never came) while priming. The first unqueued slot is made to
    // look played, so the poll finds the end once the queued buffers have played.
    FEndOfData = true;
    FHeaders[queued]->dwFlags = WHDR_DONE;
  }
  FPlayIndex = 0;
  waveOutRestart(waveOut);
  return true;
}

void TLowLVPCMThread::PollBuffers() {
  const HWAVEOUT waveOut = FWaveOut.load();
  const int count = FFormat.NumOfBuffers;
  while (FHeaders[FPlayIndex]->dwFlags.load() & WHDR_DONE) {
    const int index = FPlayIndex;
    WAVEHDR* header = FHeaders[index];
    while (waveOutUnprepareHeader(waveOut, header, kHeaderSize) == WAVERR_STILLPLAYING) Sleep(0);
    if (FSlotStates[index] == bsFree) {
      CloseDevice();
      FState = psIdle;
      RaisePlayStop();
      // Before the acknowledgement: once it is given the client may replace FEvents.
      if (Assigned(FEvents.OnPlayEnd)) FPlayEndThread->Resume();
      Acknowledge();
      return;
    }
    if (FSlotStates[index] == bsQueued) {
      FSlotStates[index] = bsFree;
      if (!FEndOfData) FEvents.OnBufferEmpty(this);
    }
    if (FSlotStates[index].load(std::memory_order_acquire) == bsFilled) {
      header->dwBufferLength = static_cast<DWORD>(FLengths[index]);
      waveOutPrepareHeader(waveOut, header, kHeaderSize);
      waveOutWrite(waveOut, header, kHeaderSize);
      FSlotStates[index] = bsQueued;
    }
    FPlayIndex = (FPlayIndex + 1) % count;
  }
}

void TLowLVPCMThread::CloseDevice() {
  EnterCriticalSection(&FLock);
  FRingLive = false;
  LeaveCriticalSection(&FLock);
  const HWAVEOUT waveOut = FWaveOut.load();
  if (waveOutReset(waveOut) != MMSYSERR_NOERROR) {
    // The device may go on reading the queued blocks: they live until it lets go of them.
    Park(waveOut, true);
    throw ELowLVPCMError("演奏を終了できません。");
  }
  for (int i = 0; i < FFormat.NumOfBuffers; ++i)
    if (FSlotStates[i] != bsFree)
      while (waveOutUnprepareHeader(waveOut, FHeaders[i], kHeaderSize) == WAVERR_STILLPLAYING)
        Sleep(0);
  if (waveOutClose(waveOut) != MMSYSERR_NOERROR) {
    // The reset took every block back, so the heap may go; the handle is tried again later.
    FreeBuffers();
    Park(waveOut, false);
    throw ELowLVPCMError("Wave デバイスを開放できません。");
  }
  FWaveOut = nullptr;
  FreeBuffers();
}

void TLowLVPCMThread::FreeBuffers() {
  EnterCriticalSection(&FLock);
  FRingLive = false;
  if (FHeap) HeapDestroy(FHeap);
  FHeap = nullptr;
  LeaveCriticalSection(&FLock);
}

void TLowLVPCMThread::Park(HWAVEOUT waveOut, bool needsReset) {
  EnterCriticalSection(&FLock);
  FParked.push_back({waveOut, needsReset ? FHeap : nullptr, needsReset});
  if (needsReset) FHeap = nullptr;
  LeaveCriticalSection(&FLock);
  FWaveOut = nullptr;
}

void TLowLVPCMThread::ReleaseParked() {
  for (auto it = FParked.begin(); it != FParked.end();) {
    if (it->needsReset && waveOutReset(it->waveOut) == MMSYSERR_NOERROR) {
      it->needsReset = false;
      if (it->heap) HeapDestroy(it->heap);
      it->heap = nullptr;
    }
    if (!it->needsReset && waveOutClose(it->waveOut) == MMSYSERR_NOERROR)
      it = FParked.erase(it);
    else
      ++it;
  }
}

void TLowLVPCMThread::RaisePlayStop() {
  FStopOwed = false;
  if (Assigned(FEvents.OnPlayStop)) FEvents.OnPlayStop(this);
}

// On the way out of an error or at the end: a device still open is closed, and a failure to
// close it can only be reported.
void TLowLVPCMThread::CloseDeviceQuietly() {
  if (!FWaveOut.load()) return;
  try {
    CloseDevice();
  } catch (...) {
    Report(std::current_exception());
  }
}

void TLowLVPCMThread::Fail(const std::exception_ptr& error, bool duringCommand) {
  CloseDeviceQuietly();
  FreeBuffers();
  FState = psIdle;
  if (FStopOwed) {
    FStopOwed = false;
    RaiseQuietly(FEvents.OnPlayStop, this);
  }
  if (duringCommand)
    FCommandError = error;
  else
    Report(error);
  Acknowledge();
}

void TLowLVPCMThread::Shutdown() {
  // The component stops playback before it ends the worker; this only catches the rest.
  CloseDeviceQuietly();
  FreeBuffers();
  ReleaseParked();
  if (!FParked.empty())
    std::fprintf(stderr, "LowLVPCM: a wave device kept its buffers; they are not released\n");
}

// ---- TLowLVPCM ----

TLowLVPCM::TLowLVPCM(TComponent* AOwner) : TComponent(AOwner) {
  if (AOwner && AOwner->IsDesigning()) SetDesigning(true);
  if (IsDesigning()) return;
  FThread = NewThread<TLowLVPCMThread>();
  FThread->SetPriority(THREAD_PRIORITY_HIGHEST);
  FThread->SetDeviceID(WAVE_MAPPER);
}

TLowLVPCM::~TLowLVPCM() {
  if (!FThread) return;
  try {
    FThread->StopPlay();
  } catch (...) {
    Report(std::current_exception());
  }
  FThread->Terminate();
  FThread->WaitFor();
  FThread.reset();
}

void TLowLVPCM::Play() {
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
