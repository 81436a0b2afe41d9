// Virtual time itself (support/VirtualClock.cpp): time waits for every thread that takes part
// from the thread's start, and a thread that could not be counted from its start is an error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Clock.h"
#include "Eventually.h"
#include "VirtualClock.h"

namespace {

using namespace std::chrono_literals;

// Each CTest entry is a process of its own, so this runs before the main thread has ever
// waited on the clock: it must count as running from the start all the same.
TEST(VirtualClock, StandsStillWhileTheMainThreadWorksBeforeItsFirstWait) {
  if (!VirtualTimeInstalled()) GTEST_SKIP() << "BORV_REAL_TIME is set";
  std::atomic<bool> stop{false}, finished{false};
  std::atomic<int> polls{0};
  std::thread poller = StartThread([&] {
    while (!stop) {
      Clock().SleepFor(100ms); // the engine's idle poll
      ++polls;
    }
    finished = true;
  });
  const auto start = Clock().Now();
  const auto until = std::chrono::steady_clock::now() + 50ms; // work, in real time
  while (std::chrono::steady_clock::now() < until) {
  }
  const auto passed = std::chrono::duration<double>(Clock().Now() - start).count();
  const int seen = polls;
  stop = true;
  ASSERT_TRUE(Eventually([&] { return finished.load(); }));
  poller.join();
  EXPECT_EQ(passed, 0) << "virtual seconds that passed during 50 ms of the main thread's work";
  EXPECT_EQ(seen, 0) << "polls that ran meanwhile";
}

TEST(VirtualClockDeathTest, AThreadNotStartedByStartThreadMayNotWaitOnIt) {
  if (!VirtualTimeInstalled()) GTEST_SKIP() << "BORV_REAL_TIME is set";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::thread late([] { Clock().SleepFor(1ms); });
        late.join();
      },
      "not started by StartThread");
}

} // namespace
