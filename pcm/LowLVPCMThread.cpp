#include "LowLVPCMThread.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "LowLVPCMReport.h"

namespace {

constexpr UINT kHeaderSize = sizeof(WAVEHDR);

} // namespace

DWORD PollInterval(const TLowLVPCMFormat& format) {
  std::uint32_t bytesPerSecond =
      format.nSamplesPerSec * format.nChannels * format.wBitsPerSample / 8u;
  if (bytesPerSecond == 0) return 0;
  std::uint32_t duration = format.BufferSize * 1000u / bytesPerSecond;
  return std::min<std::uint32_t>(duration / 2, 100);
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
  FPlayEndThread->End();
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
  // Acquire: what the worker did before acknowledging the last command is seen from here.
  while (FCommand.load(std::memory_order_acquire) != pcNone && !Finished()) Sleep(50);
  if (Finished()) return;
  // Release: the worker sees the format and handlers StartPlay stored before this.
  FCommand.store(command, std::memory_order_release);
  // Acquire: the command's effects, its OnPlayStop and any error, are seen after this.
  while (FCommand.load(std::memory_order_acquire) != pcNone && !Finished()) Sleep(50);
  if (std::exception_ptr error = std::exchange(FCommandError, nullptr))
    std::rethrow_exception(error);
}

void TLowLVPCMThread::Write(const void* Buffer, std::int32_t Size) {
  // Acquire: the blocks, slot states and write index the start set up are seen after this.
  if (!FRingLive.load(std::memory_order_acquire)) throw ELowLVPCMError("バッファがいっぱいです.");
  // Relaxed: it only names a slot, whose state carries the data; FRingLive published its reset.
  std::int32_t index = FWriteIndex.load(std::memory_order_relaxed);
  // Acquire: the device's last read of a freed block comes before the copy into it.
  if (FSlotStates[index].load(std::memory_order_acquire) != bsFree)
    throw ELowLVPCMError("バッファがいっぱいです.");
  if (Size < 0) throw ELowLVPCMError("サイズが大きすぎます");
  if (!Buffer || Size == 0) {
    // Relaxed: a flag with nothing behind it, read by the worker's next look.
    FEndOfData.store(true, std::memory_order_relaxed);
    return;
  }
  if (static_cast<std::uint32_t>(Size) > FFormat.BufferSize)
    throw ELowLVPCMError("サイズが大きすぎます");
  EnterCriticalSection(&FLock);
  // Tested again under the lock: a Write on another thread may have filled the slot since,
  // and two copies into one slot would race with each other and with the worker queuing it.
  // Relaxed for the index and FRingLive, which FLock orders; acquire for the slot, as above.
  index = FWriteIndex.load(std::memory_order_relaxed);
  if (!FRingLive.load(std::memory_order_relaxed) ||
      FSlotStates[index].load(std::memory_order_acquire) != bsFree) {
    LeaveCriticalSection(&FLock);
    throw ELowLVPCMError("バッファがいっぱいです.");
  }
  std::memcpy(FBlocks[index], Buffer, static_cast<std::size_t>(Size));
  FLengths[index] = Size;
  // Release: the worker queues the block's bytes and length only after it sees this.
  FSlotStates[index].store(bsFilled, std::memory_order_release);
  FWriteIndex.store((index + 1) % FFormat.NumOfBuffers, std::memory_order_relaxed); // names a slot
  LeaveCriticalSection(&FLock);
}

// ---- TLowLVPCMThread: worker side ----

void TLowLVPCMThread::Execute() {
  // State, command and interval start out in the constructor, so that a command stored
  // before this body runs is not lost.
  while (!Terminated()) {
    bool duringCommand = false;
    try {
      // Acquire: the format and handlers the client stored before the command are seen.
      std::uint8_t command = FCommand.load(std::memory_order_acquire);
      duringCommand = command != pcNone;
      DoCommand(command);
      duringCommand = false;
      if (State() == psPlaying) PollBuffers();
    } catch (...) {
      Fail(std::current_exception(), duringCommand);
    }
    Sleep(FPollInterval);
  }
  Shutdown();
}

void TLowLVPCMThread::Acknowledge() {
  // Release: everything the command did, its handler and any error, before the client goes on.
  FCommand.store(pcNone, std::memory_order_release);
}

// The state is the worker's own (relaxed); other threads only look at it in tests.
std::uint8_t TLowLVPCMThread::State() const {
  return FState.load(std::memory_order_relaxed);
}

void TLowLVPCMThread::SetState(std::uint8_t state) {
  FState.store(state, std::memory_order_relaxed);
}

void TLowLVPCMThread::DoCommand(std::uint8_t command) {
  std::uint8_t state = State();
  switch (command) {
  case pcNone:
    return;
  case pcStart:
    if (state == psIdle) {
      if (StartSequence()) {
        SetState(psPlaying);
        if (Assigned(FEvents.OnPlayStart)) FEvents.OnPlayStart(this);
      } else {
        SetState(psIdle);
      }
    }
    break;
  case pcStop:
    if (state != psIdle) {
      CloseDevice();
      SetState(psIdle);
      RaisePlayStop();
    }
    break;
  case pcTogglePause:
    // Carried out as pause or resume at the next turn.
    // Relaxed: no data goes with it; the client only waits for pcNone.
    if (state == psPlaying) {
      FCommand.store(pcPause, std::memory_order_relaxed);
      return;
    }
    if (state == psPaused) {
      FCommand.store(pcResume, std::memory_order_relaxed);
      return;
    }
    break;
  case pcPause:
    if (state == psPlaying) {
      waveOutPause(Device());
      SetState(psPaused);
    }
    break;
  case pcResume:
    if (state == psPaused) {
      waveOutRestart(Device());
      SetState(psPlaying);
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
  // Relaxed: OpenDevice's release of FRingLive publishes both to a Write.
  FEndOfData.store(false, std::memory_order_relaxed);
  FWriteIndex.store(0, std::memory_order_relaxed);
  FPlayIndex = 0;
  FPollInterval = PollInterval(FFormat);
  return OpenDevice();
}

void TLowLVPCMThread::AllocBuffers() {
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
    FSlotStates[i].store(bsFree, std::memory_order_relaxed); // published by FRingLive
  }
}

bool TLowLVPCMThread::OpenDevice() {
  AllocBuffers();
  const int count = FFormat.NumOfBuffers;
  const WAVEFORMATEX format =
      PcmWaveFormat(FFormat.nChannels, FFormat.nSamplesPerSec, FFormat.wBitsPerSample);

  HWAVEOUT waveOut = nullptr;
  // Relaxed: the client stored it before the pcStart whose acquire brought us here.
  const UINT deviceId = FDeviceID.load(std::memory_order_relaxed);
  if (waveOutOpen(&waveOut, deviceId, &format, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) {
    // Shown while the client still waits in StartPlay; its Sleep serves the box.
    MessageBoxA(nullptr, "Wave デバイスを使用できません", "Error", MB_OK);
    SetDevice(nullptr);
    return false;
  }
  SetDevice(waveOut);
  FStopOwed = true;

  for (int i = 0; i < count; ++i) {
    WAVEHDR* header = FHeaders[i];
    header->lpData = reinterpret_cast<LPSTR>(FBlocks[i]);
    header->dwBufferLength = FFormat.BufferSize;
    header->dwUser = 0;
    header->dwFlags.store(0, std::memory_order_relaxed); // not queued: the device never saw it
    header->dwLoops = 1;
    std::memset(FBlocks[i], FFormat.wBitsPerSample == 8 ? 128 : 0, FFormat.BufferSize);
  }
  // Release: a Write sees the blocks, slot states and write index above.
  FRingLive.store(true, std::memory_order_release);

  for (int i = 0; i < count; ++i)
    if (!EndOfData()) FEvents.OnBufferEmpty(this);

  waveOutPause(waveOut);
  int queued = 0;
  // Acquire: the block's bytes and length that Write stored before marking it filled.
  while (queued < count && FSlotStates[queued].load(std::memory_order_acquire) != bsFree) {
    FHeaders[queued]->dwBufferLength = static_cast<DWORD>(FLengths[queued]);
    waveOutPrepareHeader(waveOut, FHeaders[queued], kHeaderSize);
    waveOutWrite(waveOut, FHeaders[queued], kHeaderSize);
    FSlotStates[queued].store(bsQueued, std::memory_order_relaxed); // Write only refuses it
    ++queued;
  }
  if (queued < count) {
    // The data ended (or never came) while priming. The first unqueued slot is made to
    // look played, so the poll finds the end once the queued buffers have played.
    FEndOfData.store(true, std::memory_order_relaxed); // the worker's own look follows
    // Relaxed: never queued, so only this thread reads it.
    FHeaders[queued]->dwFlags.store(WHDR_DONE, std::memory_order_relaxed);
  }
  FPlayIndex = 0;
  waveOutRestart(waveOut);
  return true;
}

void TLowLVPCMThread::PollBuffers() {
  const HWAVEOUT waveOut = Device();
  const int count = FFormat.NumOfBuffers;
  // Acquire: the device has finished reading the block once it shows done, so the block may
  // be freed for Write.
  while (FHeaders[FPlayIndex]->dwFlags.load(std::memory_order_acquire) & WHDR_DONE) {
    const int index = FPlayIndex;
    WAVEHDR* header = FHeaders[index];
    while (waveOutUnprepareHeader(waveOut, header, kHeaderSize) == WAVERR_STILLPLAYING) Sleep(0);
    // Relaxed: this thread set the slot free or queued; only a filled one carries data.
    const std::uint8_t slot = FSlotStates[index].load(std::memory_order_relaxed);
    if (slot == bsFree) {
      CloseDevice();
      SetState(psIdle);
      RaisePlayStop();
      // Before the acknowledgement: once it is given the client may replace FEvents.
      if (Assigned(FEvents.OnPlayEnd)) FPlayEndThread->Wake();
      Acknowledge();
      return;
    }
    if (slot == bsQueued) {
      // Release: Write's copy into the block comes after the device's last read of it.
      FSlotStates[index].store(bsFree, std::memory_order_release);
      if (!EndOfData()) FEvents.OnBufferEmpty(this);
    }
    if (FSlotStates[index].load(std::memory_order_acquire) == bsFilled) {
      header->dwBufferLength = static_cast<DWORD>(FLengths[index]);
      waveOutPrepareHeader(waveOut, header, kHeaderSize);
      waveOutWrite(waveOut, header, kHeaderSize);
      FSlotStates[index].store(bsQueued, std::memory_order_relaxed); // Write only refuses it
    }
    FPlayIndex = (FPlayIndex + 1) % count;
  }
}

void TLowLVPCMThread::CloseDevice() {
  EnterCriticalSection(&FLock);
  FRingLive.store(false, std::memory_order_relaxed); // FLock orders it against a Write's copy
  LeaveCriticalSection(&FLock);
  const HWAVEOUT waveOut = Device();
  // A device that refuses its reset or its close is not ours any more either way: the
  // wave-output layer ends it, hands every block back and closes the handle, so the ring may
  // go at once, and the refusal is only reported.
  if (waveOutReset(waveOut) != MMSYSERR_NOERROR) {
    Forget();
    throw ELowLVPCMError("演奏を終了できません。");
  }
  for (int i = 0; i < FFormat.NumOfBuffers; ++i)
    if (FSlotStates[i].load(std::memory_order_relaxed) != bsFree) // FLock: no Write any more
      while (waveOutUnprepareHeader(waveOut, FHeaders[i], kHeaderSize) == WAVERR_STILLPLAYING)
        Sleep(0);
  const bool closed = waveOutClose(waveOut) == MMSYSERR_NOERROR;
  Forget();
  if (!closed) throw ELowLVPCMError("Wave デバイスを開放できません。");
}

void TLowLVPCMThread::Forget() {
  SetDevice(nullptr);
  FreeBuffers();
}

void TLowLVPCMThread::FreeBuffers() {
  EnterCriticalSection(&FLock);
  FRingLive.store(false, std::memory_order_relaxed); // FLock orders it against a Write's copy
  if (FHeap) HeapDestroy(FHeap);
  FHeap = nullptr;
  LeaveCriticalSection(&FLock);
}

void TLowLVPCMThread::RaisePlayStop() {
  FStopOwed = false;
  if (Assigned(FEvents.OnPlayStop)) FEvents.OnPlayStop(this);
}

// On the way out of an error or at the end: a device still open is closed, and a failure to
// close it can only be reported.
void TLowLVPCMThread::CloseDeviceQuietly() {
  if (!Device()) return;
  try {
    CloseDevice();
  } catch (...) {
    ReportToStderr(std::current_exception());
  }
}

void TLowLVPCMThread::Fail(const std::exception_ptr& error, bool duringCommand) {
  CloseDeviceQuietly();
  FreeBuffers();
  SetState(psIdle);
  if (FStopOwed) {
    FStopOwed = false;
    RaiseQuietly(FEvents.OnPlayStop, this);
  }
  if (duringCommand)
    FCommandError = error;
  else
    ReportToStderr(error);
  Acknowledge();
}

void TLowLVPCMThread::Shutdown() {
  // The component stops playback before it ends the worker; this only catches the rest.
  CloseDeviceQuietly();
  FreeBuffers();
}
