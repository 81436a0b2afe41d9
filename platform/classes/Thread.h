// The class library's thread: a body run on a thread of its own, an end flag it polls,
// waiting for it to finish, self-suspension and priorities. Control calls come from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "Classes.h"
#include "Clock.h"

// A C++ base constructor cannot run the derived body: the thread starts in
// AfterConstruction, which NewThread calls once the whole object exists.
class TThread : public TObject {
public:
  explicit TThread(bool CreateSuspended);
  // Ends and joins a thread that is still running. A derived class whose body uses its own
  // members must end the thread in its own destructor (Terminate, wake, WaitFor) first.
  ~TThread() override;

  // Starts the body unless the thread was created suspended. Idempotent.
  void AfterConstruction();

  // Any thread. A thread created suspended starts here; a thread suspended in Suspend goes
  // on; a thread that runs keeps the wake-up for its next Suspend (one, however many came).
  void Resume();
  // Own thread only: waits until Resume or Terminate. Returns at once once terminated, or
  // when a Resume came since the last Suspend returned.
  void Suspend();

  void Terminate();
  bool Terminated() const;
  // Waits until the body has returned; returns at once for a thread that never started.
  int WaitFor();
  bool Finished() const;
  bool Suspended() const;

  // Windows priority values (THREAD_PRIORITY_*). Raising maps to a lower nice value where the
  // process may take one; never a real-time class. A refused change is not an error.
  int Priority() const;
  void SetPriority(int priority);

protected:
  // Runs on the thread. An exception leaving it ends the thread without a message.
  virtual void Execute() = 0;
  int ReturnValue = 0;

private:
  void Run();
  void Start();         // FLock held
  void ApplyPriority(); // FLock held

  mutable std::mutex FLock;
  TCondition FChanged; // on the platform clock, so that a test's virtual time sees these waits
  std::thread FThread;
  bool FStarted = false;
  bool FCreateSuspended;
  bool FSuspended;
  bool FWakeKept = false; // a Resume came while the thread ran
  bool FTerminated = false;
  bool FFinished = false;
  int FPriority = 0;
  int FTid = 0; // kernel thread id once the body runs
  int FBaseNice = 0;
};

// Creates a thread object and starts it unless created suspended.
template <class T, class... Args> std::unique_ptr<T> NewThread(Args&&... args) {
  auto thread = std::make_unique<T>(std::forward<Args>(args)...);
  thread->AfterConstruction();
  return thread;
}
