#include "Thread.h"

#include <algorithm>
#include <cerrno>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>

namespace {

// THREAD_PRIORITY_HIGHEST (2) becomes 10 nice steps above the thread's starting level.
int NiceFor(int base, int priority) {
  return std::clamp(base - 5 * priority, -20, 19);
}

} // namespace

TThread::TThread(bool CreateSuspended)
    : FCreateSuspended(CreateSuspended), FSuspended(CreateSuspended) {}

TThread::~TThread() {
  {
    std::unique_lock guard(FLock);
    FTerminated = true;
    FSuspended = false;
    FChanged.NotifyAll();
    // Waited for on the clock rather than in join, which a test's virtual time cannot see.
    if (FStarted) FChanged.Wait(guard, [this] { return FFinished; });
  }
  if (FThread.joinable()) FThread.join();
}

void TThread::AfterConstruction() {
  std::lock_guard guard(FLock);
  if (FCreateSuspended || FStarted) return;
  Start();
}

void TThread::Start() {
  FThread = StartThread([this] { Run(); });
  FStarted = true;
}

void TThread::Resume() {
  {
    std::lock_guard guard(FLock);
    if (!FStarted) {
      FSuspended = false;
      Start();
      return;
    }
    if (!FSuspended) {
      // The thread may be on its way to suspend itself: a wake-up lost here would leave it
      // asleep for good.
      FWakeKept = true;
      return;
    }
    FSuspended = false;
  }
  FChanged.NotifyAll();
}

void TThread::Suspend() {
  std::unique_lock guard(FLock);
  if (FTerminated) return;
  if (std::exchange(FWakeKept, false)) return;
  FSuspended = true;
  FChanged.Wait(guard, [this] { return !FSuspended || FTerminated; });
  FSuspended = false;
}

void TThread::Terminate() {
  {
    std::lock_guard guard(FLock);
    FTerminated = true;
  }
  // A thread suspending itself after its last test of Terminated must not sleep forever.
  FChanged.NotifyAll();
}

bool TThread::Terminated() const {
  std::lock_guard guard(FLock);
  return FTerminated;
}

int TThread::WaitFor() {
  std::unique_lock guard(FLock);
  if (!FStarted) return ReturnValue;
  FChanged.Wait(guard, [this] { return FFinished; });
  return ReturnValue;
}

bool TThread::Finished() const {
  std::lock_guard guard(FLock);
  return FFinished;
}

bool TThread::Suspended() const {
  std::lock_guard guard(FLock);
  return FSuspended;
}

int TThread::Priority() const {
  std::lock_guard guard(FLock);
  return FPriority;
}

void TThread::SetPriority(int priority) {
  std::lock_guard guard(FLock);
  FPriority = priority;
  if (FTid && !FFinished) ApplyPriority();
}

void TThread::ApplyPriority() {
  errno = 0;
  int current = getpriority(PRIO_PROCESS, static_cast<id_t>(FTid));
  if (current == -1 && errno != 0) return;
  // The level the thread started at is the reference, so NORMAL restores it.
  int target = NiceFor(FBaseNice, FPriority);
  if (target == current) return;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(FTid), target) == 0) return;
  // Unprivileged: go as high as RLIMIT_NICE allows, if that is still a raise.
  rlimit limit{};
  if (target >= current || getrlimit(RLIMIT_NICE, &limit) != 0) return;
  int floor = 20 - static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 40));
  if (floor < current) setpriority(PRIO_PROCESS, static_cast<id_t>(FTid), std::max(target, floor));
}

void TThread::Run() {
  {
    std::lock_guard guard(FLock);
    FTid = static_cast<int>(gettid());
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(FTid));
    FBaseNice = (nice == -1 && errno != 0) ? 0 : nice;
    if (FPriority != 0) ApplyPriority();
  }
  try {
    Execute();
  } catch (...) {
    // Ends the thread silently, as the class library's threads do.
  }
  {
    std::lock_guard guard(FLock);
    FFinished = true;
  }
  FChanged.NotifyAll();
}
