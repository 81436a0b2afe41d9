/*
 * Checks the thread class through small subclasses whose bodies run on real threads: start after
 * construction, suspend and resume, termination, an exception in the body, and priority. The test
 * and the body share atomics, which the test polls with Eventually or reads after WaitFor. Short
 * sleeps give a wrong early start or a surplus turn time to show.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sched.h>
#include <stdexcept>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "Eventually.h"
#include "Thread.h"
#include "Windows.h"

namespace {

class TBodyThread : public TThread {
public:
  explicit TBodyThread(bool suspended, std::function<void(TBodyThread&)> body = {})
      : TThread(suspended), FBody(std::move(body)) {}
  ~TBodyThread() override {
    // Terminate comes first, so that a looping body let go by Resume finds Terminated() set and
    // leaves. WaitFor must finish before FBody and Runs are destroyed, since Execute uses both.
    Terminate();
    Resume();
    WaitFor();
  }
  using TThread::Suspend;
  std::atomic<int> Runs{0};

protected:
  void Execute() override {
    ++Runs;
    if (FBody) FBody(*this);
  }

private:
  std::function<void(TBodyThread&)> FBody;
};

// The body must see the derived object whole, however long its constructor takes.
class TLateMember : public TThread {
public:
  TLateMember() : TThread(false) {
    // Widens the gap between base constructor and finished object: a body started too early would
    // read FValue as 0, not 42.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    FValue = 42;
  }
  ~TLateMember() override { WaitFor(); }
  std::atomic<int> Seen{0};

protected:
  void Execute() override { Seen = FValue; }

private:
  int FValue = 0;
};

TEST(Thread, BodyStartsOnlyOnceTheDerivedObjectIsComplete) {
  auto thread = NewThread<TLateMember>();
  thread->WaitFor();
  EXPECT_EQ(thread->Seen, 42);
}

TEST(Thread, CreatedSuspendedRunsAtTheFirstResume) {
  auto thread = NewThread<TBodyThread>(true);
  EXPECT_EQ(thread->WaitFor(), 0) << "a thread that never started is not waited for";
  EXPECT_EQ(thread->Runs, 0);
  thread->Resume();
  thread->WaitFor();
  EXPECT_EQ(thread->Runs, 1);
  EXPECT_TRUE(thread->Finished());
}

// Regression: a wake-up that came while the body still ran was forgotten, so the body then
// slept through it (the end-notice thread lost an OnPlayEnd that way).
TEST(Thread, SuspendsItselfUntilWokenAndKeepsAWakeThatCameWhileItRan) {
  std::atomic<int> turns{0};
  std::atomic<bool> release{false};
  // The body holds turns and release by reference, so both are declared before the thread and
  // outlive it.
  auto thread = NewThread<TBodyThread>(false, [&](TBodyThread& self) {
    while (!self.Terminated()) {
      ++turns;
      while (turns == 1 && !release) std::this_thread::yield();
      self.Suspend();
    }
  });
  ASSERT_TRUE(Eventually([&] { return turns == 1; }));
  thread->Resume(); // arrives while the body runs, before it suspends itself
  release = true;
  ASSERT_TRUE(Eventually([&] { return turns == 2 && thread->Suspended(); }))
      << "the wake-up was lost: " << turns << " turns";
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(turns, 2) << "one wake-up, one more turn";
  thread->Resume();
  ASSERT_TRUE(Eventually([&] { return turns == 3 && thread->Suspended(); }));
  // The body returns from Suspend, finds Terminated() set and leaves the loop before another
  // increment, so turns stays 3.
  thread->Terminate(); // also wakes a thread suspended in Suspend
  thread->WaitFor();
  EXPECT_EQ(turns, 3);
}

TEST(Thread, AnExceptionLeavingTheBodyEndsTheThreadSilently) {
  auto thread = NewThread<TBodyThread>(false, [](TBodyThread&) { throw std::runtime_error("x"); });
  thread->WaitFor();
  EXPECT_TRUE(thread->Finished());
  EXPECT_EQ(thread->Runs, 1);
}

TEST(Thread, HighestPriorityRaisesTheNiceLevelNeverARealTimeClass) {
  std::atomic<bool> set{false};
  std::atomic<int> before{0}, after{0}, policy{-1};
  auto thread = NewThread<TBodyThread>(false, [&](TBodyThread&) {
    // On Linux the nice level belongs to each thread, hence the thread's own ID instead of the
    // process's.
    before = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    while (!set) std::this_thread::yield();
    after = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    policy = sched_getscheduler(0);
  });
  // Time for the body to store the old level in before; set then holds it until the priority has
  // changed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  thread->SetPriority(THREAD_PRIORITY_HIGHEST);
  set = true;
  thread->WaitFor();
  EXPECT_EQ(thread->Priority(), THREAD_PRIORITY_HIGHEST);
  EXPECT_EQ(policy, SCHED_OTHER);
  rlimit limit{};
  getrlimit(RLIMIT_NICE, &limit);
  // RLIMIT_NICE allows levels down to 20 minus the limit: with before at 0, a limit of 30 allows
  // -10, so a raise must show, while a limit of 0 gives 20 and none is expected.
  bool mayRaise = geteuid() == 0 || 20 - static_cast<int>(limit.rlim_cur) < before;
  if (mayRaise)
    EXPECT_LT(after, before);
  else
    EXPECT_EQ(after, before) << "a refused raise leaves the level as it was";
}

} // namespace
