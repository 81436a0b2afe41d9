// The main thread and every thread started by StartThread (the thread class, the simulated
// device) is a member from its start until it ends. A member counts as running unless it
// waits on the clock; time moves only when no member runs, straight to the earliest deadline.
// So a Sleep(50) costs no real time, the threads still meet in the order their deadlines give,
// and work between waits takes no virtual time, as on an infinitely fast machine. A thread
// started otherwise (std::thread) that waits on the clock ends the process with a message:
// time did not wait for its work until then.
//
// Sleep(0) must let time move, or a worker that yields in a loop would hold it still: a
// yielding member goes on at the next move of time (or at once when nobody has a deadline).
#include "VirtualClock.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// ThreadSanitizer: the clock orders threads only to stand for time passing, which orders
// nothing in the program, so its locks and waits are kept out of the happens-before
// relation; otherwise every Sleep would hide the program's own races from the tool.
extern "C" void AnnotateIgnoreSyncBegin(const char*, int) __attribute__((weak));
extern "C" void AnnotateIgnoreSyncEnd(const char*, int) __attribute__((weak));
extern "C" void AnnotateIgnoreReadsBegin(const char*, int) __attribute__((weak));
extern "C" void AnnotateIgnoreReadsEnd(const char*, int) __attribute__((weak));
extern "C" void AnnotateIgnoreWritesBegin(const char*, int) __attribute__((weak));
extern "C" void AnnotateIgnoreWritesEnd(const char*, int) __attribute__((weak));

class TUnseen {
public:
  TUnseen() {
    if (!AnnotateIgnoreSyncBegin) return;
    AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
  }
  ~TUnseen() {
    if (!AnnotateIgnoreSyncEnd) return;
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
  }
  TUnseen(const TUnseen&) = delete;
  TUnseen& operator=(const TUnseen&) = delete;
};

class TVirtualClock final : public TClock {
public:
  TTime Now() override {
    TUnseen unseen;
    std::lock_guard guard(FLock);
    return FNow;
  }

  void SleepFor(TTime duration) override {
    Block(nullptr, nullptr, duration.count() > 0 ? TKind::After : TKind::Yield, duration);
  }

  void Wait(TCondition& condition, std::unique_lock<std::mutex>& lock,
            const TTime* deadline) override {
    Block(&condition, &lock, deadline ? TKind::Until : TKind::Forever,
          deadline ? *deadline : TTime{});
  }

  void NotifyAll(TCondition& condition) override {
    TUnseen unseen;
    std::lock_guard guard(FLock);
    for (std::size_t i = 0; i < FWaiting.size();)
      if (FWaiting[i]->condition == &condition) {
        WakeAt(i);
        ++FNotifyWakes;
      } else {
        ++i;
      }
  }

  void ThreadStarting() override {
    TUnseen unseen;
    std::lock_guard guard(FLock);
    ++FRunning;
    ++FStarting;
  }

  void ThreadNotStarted() override {
    TUnseen unseen;
    std::lock_guard guard(FLock);
    --FRunning;
    --FStarting;
    Advance();
  }

  // The thread that installs the clock (before main: the main thread) counts from then on.
  void JoinInstaller() {
    TUnseen unseen;
    std::lock_guard guard(FLock);
    Join(Me());
  }

  void ThreadStarted() override {
    TUnseen unseen;
    std::lock_guard guard(FLock);
    TMember& me = Me();
    if (me.clock == this) return;
    me.clock = this;
    // Counted as running since its creator started it: time did not move meanwhile.
    if (FStarting > 0)
      --FStarting;
    else
      ++FRunning;
  }

private:
  enum class TKind { After, Until, Forever, Yield };

  struct TWaiter {
    std::condition_variable wake;
    const TCondition* condition = nullptr;
    TKind kind = TKind::Forever;
    TTime deadline{};
    bool woken = true;
  };

  // One per thread; leaves the clock when its thread ends.
  struct TMember {
    TVirtualClock* clock = nullptr;
    TWaiter waiter;
    ~TMember() {
      if (clock) clock->Leave();
    }
  };

  static TMember& Me() {
    thread_local TMember member;
    return member;
  }

  static std::string ThreadName() {
    char name[32] = "?";
    std::FILE* comm = std::fopen("/proc/thread-self/comm", "re");
    if (comm) {
      if (!std::fgets(name, sizeof name, comm)) name[0] = '\0';
      std::fclose(comm);
    }
    std::string text(name);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return "'" + text + "' (" + std::to_string(::gettid()) + ")";
  }

  // FLock held.
  void Join(TMember& me) {
    if (me.clock == this) return;
    me.clock = this;
    ++FRunning;
  }

  void Leave() {
    TUnseen unseen;
    std::lock_guard guard(FLock);
    --FRunning;
    Advance();
  }

  void Block(const TCondition* condition, std::unique_lock<std::mutex>* lock, TKind kind,
             TTime time) {
    TMember& me = Me();
    TWaiter& waiter = me.waiter;
    {
      TUnseen unseen;
      std::lock_guard guard(FLock);
      // A thread the clock did not count from its start: time ran on while it worked.
      if (me.clock != this) {
        std::fprintf(stderr,
                     "virtual time: thread %s waits on the clock, but was not started "
                     "by StartThread (platform/clock/Clock.h), so time did not wait "
                     "for it until now\n",
                     ThreadName().c_str());
        std::abort();
      }
      waiter.condition = condition;
      waiter.kind = kind == TKind::After ? TKind::Until : kind;
      waiter.deadline = kind == TKind::After ? FNow + time : time;
      waiter.woken = false;
      FWaiting.push_back(&waiter);
      --FRunning;
    }
    // Only once it is listed: a NotifyAll made under the caller's lock then finds it.
    if (lock) lock->unlock();
    {
      TUnseen unseen;
      std::unique_lock guard(FLock);
      Advance();
      waiter.wake.wait(guard, [&] { return waiter.woken; });
    }
    if (lock) lock->lock();
  }

  // FLock held: when no member runs, time moves to the earliest deadline.
  void Advance() {
    if (FRunning > 0 || FWaiting.empty()) return;
    bool timed = false, yields = false;
    TTime next{};
    for (const TWaiter* w : FWaiting) {
      if (w->kind == TKind::Yield) yields = true;
      if (w->kind == TKind::Until && (!timed || w->deadline < next)) {
        next = w->deadline;
        timed = true;
      }
    }
    // Every member waits for another with no deadline: a deadlock, or a wait for a thread
    // outside the clock (a window's event loop, a watchdog), which may still end it.
    if (!timed && !yields) return;
    if (timed && next > FNow) {
      FNow = next;
      ++FMoves;
    }
    for (std::size_t i = 0; i < FWaiting.size();) {
      const TWaiter* w = FWaiting[i];
      if (w->kind == TKind::Yield || (w->kind == TKind::Until && w->deadline <= FNow)) {
        WakeAt(i);
        ++FTimeWakes;
      } else {
        ++i;
      }
    }
  }

public:
  // What the clock did, for BORV_VIRTUAL_TIME_STATS.
  void Report() {
    std::lock_guard guard(FLock);
    std::fprintf(stderr, "virtual time: %.3f s, %ld moves, %ld wakes by time, %ld by notify\n",
                 std::chrono::duration<double>(FNow).count(), FMoves, FTimeWakes, FNotifyWakes);
  }

private:
  // FLock held. Counted as running from here, before it is scheduled, so that time cannot
  // move past a thread that has been woken but not yet run.
  void WakeAt(std::size_t index) {
    TWaiter* w = FWaiting[index];
    FWaiting.erase(FWaiting.begin() + static_cast<std::ptrdiff_t>(index));
    w->woken = true;
    ++FRunning;
    w->wake.notify_one();
  }

  std::mutex FLock;
  TTime FNow{};
  int FRunning = 0;  // members not waiting
  int FStarting = 0; // threads started but not yet running
  std::vector<TWaiter*> FWaiting;
  long FMoves = 0, FTimeWakes = 0, FNotifyWakes = 0;
};

// Before main, and so before any thread of the process waits on a clock.
const bool gInstalled = [] {
  const char* real = std::getenv("BORV_REAL_TIME");
  if (real && *real && std::string(real) != "0") return false;
  // Never destroyed: members leave it as their threads end, whenever that is.
  static TVirtualClock* clock = new TVirtualClock;
  SetClock(clock);
  clock->JoinInstaller();
  if (std::getenv("BORV_VIRTUAL_TIME_STATS")) std::atexit([] { clock->Report(); });
  return true;
}();

} // namespace

bool VirtualTimeInstalled() {
  return gInstalled;
}
