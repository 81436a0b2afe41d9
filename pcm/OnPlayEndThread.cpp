#include "OnPlayEndThread.h"

#include "LowLVPCMReport.h"
#include "Windows.h"

TOnPlayEndThread::TOnPlayEndThread() : TThread(true) {}

void TOnPlayEndThread::SetEvents(const TLowLVPCMEvents& events) {
  std::lock_guard guard(FEventsLock);
  FEvents = events;
}

void TOnPlayEndThread::Wake() {
  std::lock_guard guard(FHandlerLock);
  if (FInHandler.load(std::memory_order_relaxed)) return;
  // Kept by a thread that has not suspended itself yet: the handler has returned already.
  Resume();
}

void TOnPlayEndThread::End() {
  {
    std::lock_guard guard(FHandlerLock);
    Terminate();
  }
  Resume();
  // The handler may be waiting in Play for the worker's device error box, which this thread
  // shows: so not WaitFor until it has returned.
  while (FInHandler.load(std::memory_order_acquire)) Sleep(50);
  WaitFor();
}

void TOnPlayEndThread::Execute() {
  for (;;) {
    TNotifyEvent onPlayEnd;
    {
      std::lock_guard guard(FHandlerLock);
      if (Terminated()) return;
      // Relaxed: FHandlerLock orders it against End's Terminate and Wake's test.
      FInHandler.store(true, std::memory_order_relaxed);
    }
    {
      std::lock_guard guard(FEventsLock);
      onPlayEnd = FEvents.OnPlayEnd;
    }
    RaiseQuietly(onPlayEnd, this);
    {
      std::lock_guard guard(FHandlerLock);
      // Release: End, which looks without the lock, frees what the handler used after this.
      FInHandler.store(false, std::memory_order_release);
    }
    Suspend();
  }
}
