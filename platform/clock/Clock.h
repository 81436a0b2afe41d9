// The one clock every wait of the platform runs on: Sleep, the thread class's waits and the
// simulated device's pace. Real time in the program; a test may install a clock of its own.
// Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class TCondition;

class TClock {
public:
  // Since the clock's own start.
  using TTime = std::chrono::nanoseconds;

  virtual ~TClock() = default;
  virtual TTime Now() = 0;
  // A duration of 0 yields.
  virtual void SleepFor(TTime duration) = 0;
  // Releases lock, waits for a NotifyAll on condition or until deadline (nullptr: no
  // deadline) and takes lock again. May return early: callers test what they wait for.
  virtual void Wait(TCondition& condition, std::unique_lock<std::mutex>& lock,
                    const TTime* deadline) = 0;
  virtual void NotifyAll(TCondition& condition) = 0;
  // Around the start of a thread that may wait on the clock (see StartThread).
  virtual void ThreadStarting() {}
  virtual void ThreadNotStarted() {}
  virtual void ThreadStarted() {}
};

TClock& Clock();
// For tests, before any thread waits: the clock every wait runs on from then on, for good.
void SetClock(TClock* clock);

// Starts a thread that may wait on the clock, counted by the clock from this moment, so that
// no time can pass without it while it gets going.
template <class Body> std::thread StartThread(Body body) {
  TClock& clock = Clock();
  clock.ThreadStarting();
  try {
    return std::thread([&clock, body = std::move(body)]() mutable {
      clock.ThreadStarted();
      body();
    });
  } catch (...) {
    clock.ThreadNotStarted();
    throw;
  }
}

// A condition variable whose waits run on the installed clock.
class TCondition {
public:
  template <class Predicate> void Wait(std::unique_lock<std::mutex>& lock, Predicate ready) {
    while (!ready()) Clock().Wait(*this, lock, nullptr);
  }
  // False when the deadline passed first.
  template <class Predicate>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, TClock::TTime deadline, Predicate ready) {
    while (!ready()) {
      if (Clock().Now() >= deadline) return false;
      Clock().Wait(*this, lock, &deadline);
    }
    return true;
  }
  // One wait, until a NotifyAll or the deadline, or earlier.
  void WaitOnce(std::unique_lock<std::mutex>& lock, TClock::TTime deadline) {
    Clock().Wait(*this, lock, &deadline);
  }
  void NotifyAll() { Clock().NotifyAll(*this); }

private:
  friend class TRealClock;
  std::condition_variable FReal;
};
