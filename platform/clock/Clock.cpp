#include "Clock.h"

#include <atomic>
#include <thread>

class TRealClock final : public TClock {
public:
  TTime Now() override { return std::chrono::steady_clock::now().time_since_epoch(); }
  void SleepFor(TTime duration) override {
    if (duration.count() <= 0)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(duration);
  }
  void Wait(TCondition& condition, std::unique_lock<std::mutex>& lock,
            const TTime* deadline) override {
    if (deadline)
      condition.FReal.wait_until(
          lock, std::chrono::steady_clock::time_point(
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(*deadline)));
    else
      condition.FReal.wait(lock);
  }
  void NotifyAll(TCondition& condition) override { condition.FReal.notify_all(); }
};

namespace {

// Never destroyed: threads that outlive static destruction may still sleep.
TClock& RealClock() {
  static TClock* clock = new TRealClock;
  return *clock;
}

// Acquire and release: a clock installed by one thread is whole when another waits on it.
std::atomic<TClock*> gClock{nullptr};

} // namespace

TClock& Clock() {
  TClock* clock = gClock.load(std::memory_order_acquire);
  return clock ? *clock : RealClock();
}

void SetClock(TClock* clock) {
  gClock.store(clock, std::memory_order_release);
}
