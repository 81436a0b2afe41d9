// What the stress tests share: a watchdog that ends the run when one step hangs, the seeded
// choices of a sequence, and the process's threads, descriptors and resident memory.
// The watchdog runs a thread of its own; everything else is for the test's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace stresstest {

// A step that takes longer than the limit is taken for a deadlock: the watchdog prints what
// it was and the seed that led there, then aborts, so that the hang cannot eat the CI budget.
class TWatchdog {
public:
  // Returns once the thread runs, so that a count of threads or descriptors taken next
  // does not catch its start-up.
  TWatchdog(std::string run, std::chrono::seconds limit)
      : FRun(std::move(run)), FLimit(limit), FThread([this] { Watch(); }) {
    std::unique_lock guard(FLock);
    FChanged.wait(guard, [this] { return FRunning; });
  }
  ~TWatchdog() {
    {
      std::lock_guard guard(FLock);
      FQuit = true;
    }
    FChanged.notify_all();
    FThread.join();
  }
  TWatchdog(const TWatchdog&) = delete;
  TWatchdog& operator=(const TWatchdog&) = delete;

  void Begin(std::string step) {
    std::lock_guard guard(FLock);
    FStep = std::move(step);
    FSince = std::chrono::steady_clock::now();
    FActive = true;
  }
  void End() {
    std::lock_guard guard(FLock);
    FActive = false;
  }

private:
  void Watch() {
    std::unique_lock guard(FLock);
    FRunning = true;
    FChanged.notify_all();
    while (!FQuit) {
      FChanged.wait_for(guard, std::chrono::milliseconds(100));
      if (FActive && std::chrono::steady_clock::now() - FSince > FLimit) {
        std::fprintf(stderr,
                     "\nWATCHDOG: %s: step \"%s\" has not returned after %lld s: deadlock\n",
                     FRun.c_str(), FStep.c_str(), static_cast<long long>(FLimit.count()));
        std::fflush(stderr);
        std::abort();
      }
    }
  }

  const std::string FRun;
  const std::chrono::seconds FLimit;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::string FStep;
  std::chrono::steady_clock::time_point FSince;
  bool FActive = false;
  bool FRunning = false;
  bool FQuit = false;
  std::thread FThread; // last: it uses everything above
};

// Seeded choices that come out the same with every standard library (mt19937's output is
// fixed by the standard; its distributions are not).
class TChoices {
public:
  explicit TChoices(std::uint32_t seed) : FEngine(seed) {}
  std::uint32_t Below(std::uint32_t n) { return n ? static_cast<std::uint32_t>(FEngine() % n) : 0; }
  std::uint32_t Between(std::uint32_t lo, std::uint32_t hi) { return lo + Below(hi - lo + 1); }
  bool Chance(std::uint32_t percent) { return Below(100) < percent; }
  template <class T, std::size_t N> const T& Of(const T (&items)[N]) { return items[Below(N)]; }

private:
  std::mt19937 FEngine;
};

inline int ThreadCount() {
  int count = 0;
  std::error_code ignored;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task", ignored))
    ++count;
  return count;
}

inline int DescriptorCount() {
  int count = 0;
  std::error_code ignored;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd", ignored))
    ++count;
  return count;
}

// Open descriptors, less the eventfds of threads. In the window tests Qt's global thread pool
// starts painting helpers (each with its event dispatcher's eventfd) when it wants and retires
// them after 30 s idle, so their count drifts; files, pipes and sockets are what a command
// could leak.
inline int FileDescriptorCount() {
  int count = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ignored))
    if (std::filesystem::read_symlink(entry.path(), ignored) != "anon_inode:[eventfd]") ++count;
  return count;
}

// What the open descriptors point at, one a line, for a failure message.
inline std::string DescriptorTargets() {
  std::string list;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ignored))
    list += entry.path().filename().string() + " -> " +
            std::filesystem::read_symlink(entry.path(), ignored).string() + "\n";
  return list;
}

// VmRSS of /proc/self/status, in kB.
inline long ResidentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// A count or a length from the environment, for longer manual runs.
inline long FromEnvironment(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  return end && *end == '\0' && value > 0 ? value : fallback;
}

} // namespace stresstest
