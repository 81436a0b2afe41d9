// The least, typical and largest time from a client's command to the worker's first
// waveOutWrite that the engine's timing rules allow, with no time spent on any work: the
// client waits for each acknowledgement in 50 ms sleeps, and the worker looks at the
// command only when it wakes, every poll interval. Used to set latencies beside their floor.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

struct THandshakeBounds {
  double least, median, largest; // milliseconds, over every phase of the worker's sleep
};

// `handshakes` commands acknowledged one after another before the start command, the first
// sent at 0; the worker wakes at phase, phase + poll, ... and starts the device at the first
// wake after the start command was stored.
inline double FirstWriteAt(int handshakes, double pollMs, double phaseMs, double stepMs = 50) {
  auto nextWake = [&](double t) {
    if (pollMs <= 0) return t; // a worker that only yields sees a command at once
    return phaseMs + std::ceil((t - phaseMs) / pollMs) * pollMs;
  };
  double t = 0;
  // The client looks once right after storing, too early for any worker: one step at least.
  for (int i = 0; i < handshakes; ++i)
    t += stepMs * std::max(1.0, std::ceil((nextWake(t) - t) / stepMs));
  return nextWake(t);
}

inline THandshakeBounds HandshakeBounds(int handshakes, double pollMs, double stepMs = 50) {
  std::vector<double> times;
  const int phases = 1000;
  for (int i = 0; i < phases; ++i)
    times.push_back(FirstWriteAt(handshakes, pollMs, (i + 0.5) / phases * pollMs, stepMs));
  std::sort(times.begin(), times.end());
  return {times.front(), times[times.size() / 2], times.back()};
}
