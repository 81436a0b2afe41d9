// The engine's end-notice thread: it raises OnPlayEnd on a thread other than the worker. The
// worker wakes it; the client's thread ends it at teardown.
#pragma once

#include <atomic>
#include <mutex>

#include "LowLVPCMTypes.h"
#include "Thread.h"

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
