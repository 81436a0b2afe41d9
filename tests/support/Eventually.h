// Waiting for what another thread does: every wait is for an event, with a limit that only
// keeps a broken build from hanging. Any thread. It sleeps on the platform's clock, so that
// under a test's virtual time the engine's own sleeps go on meanwhile.
#pragma once

#include <chrono>
#include <functional>

#include "Clock.h"

inline bool Eventually(const std::function<bool()>& condition) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    Clock().SleepFor(std::chrono::milliseconds(1));
  }
  return true;
}
