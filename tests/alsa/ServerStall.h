// A private sound server that stops answering, as a hung or swapped-out server does (SIGSTOP),
// for the tests of the driver and of the engine on a stalled server: a table's rows over both
// servers and the phases of a playback, the stop with a rescue that keeps a broken build from
// hanging, and the wait until the process holds no more than before. The test's thread.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Eventually.h"
#include "SoundServer.h"
#include "StressSupport.h"
#include "WaveBackend.h"
#include "borvwave.h"

namespace borvtest {

inline double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

template <class Phase> struct TStallRow {
  std::string name; // "PulseAudio_<phase>", "PipeWire_<phase>"
  TServerKind server;
  Phase phase;
};

// The driver's device threads this process has, known by their name.
inline int DeviceThreadCount() {
  int count = 0;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name == kDeviceThreadName) ++count;
  }
  return count;
}

// Every phase on each server.
template <class Phase>
std::vector<TStallRow<Phase>>
StallRows(std::initializer_list<std::pair<Phase, const char*>> phases) {
  std::vector<TStallRow<Phase>> rows;
  for (auto server : {TServerKind::Pulse, TServerKind::PipeWire})
    for (const auto& [phase, name] : phases)
      rows.push_back(
          {std::string(server == TServerKind::Pulse ? "PulseAudio_" : "PipeWire_") + name, server,
           phase});
  return rows;
}

// Stops the server and lets it go on again; a call that waits for the server would hang the
// test, so the server goes on by itself after `rescue`, and the call shows that long.
class TServerStall {
public:
  TServerStall(const TSoundServer& server, std::chrono::milliseconds rescue)
      : FServer(server), FRescueAfter(rescue) {}
  ~TServerStall() {
    Continue();
    if (FRescue.joinable()) FRescue.join();
  }
  TServerStall(const TServerStall&) = delete;
  TServerStall& operator=(const TServerStall&) = delete;

  // False when the server process was not there to stop.
  bool Stop() {
    // The last stop's rescue has ended once the server went on.
    if (FRescue.joinable()) FRescue.join();
    if (!FServer.Signal(SIGSTOP)) return false;
    std::lock_guard guard(FLock);
    FStopped = true;
    FRescue = std::thread([this] {
      std::unique_lock guard(FLock);
      if (!FGoneOn.wait_for(guard, FRescueAfter, [this] { return !FStopped; })) {
        std::printf("the server goes on after %.1f s\n", Seconds(FRescueAfter));
        FServer.Signal(SIGCONT);
        FStopped = false;
      }
    });
    return true;
  }
  // False when a stopped server could not be signalled.
  bool Continue() {
    std::lock_guard guard(FLock);
    const bool ok = !FStopped || FServer.Signal(SIGCONT);
    FStopped = false;
    FGoneOn.notify_all();
    return ok;
  }

private:
  const TSoundServer& FServer;
  const std::chrono::milliseconds FRescueAfter;
  std::mutex FLock;
  std::condition_variable FGoneOn;
  bool FStopped = false;
  std::thread FRescue;
};

// Waits until no device thread is left and the process holds at most `threads` threads and
// `descriptors` descriptors; prints what it saw, and returns how long that took, or a
// negative value when it never did. The device thread is looked for by itself: a count taken
// while the engine's own threads were there is reached again once they have gone with the
// component, with a device thread still in the library.
inline double SecondsUntilFreed(int threads, int descriptors) {
  const auto start = std::chrono::steady_clock::now();
  const bool freed = Eventually([&] {
    return DeviceThreadCount() == 0 && stresstest::ThreadCount() <= threads &&
           stresstest::DescriptorCount() <= descriptors;
  });
  const double after = Seconds(std::chrono::steady_clock::now() - start);
  std::printf("freed %.3f s after SIGCONT (%d device threads, %d threads, %d descriptors; %d and "
              "%d before)\n",
              after, DeviceThreadCount(), stresstest::ThreadCount(), stresstest::DescriptorCount(),
              threads, descriptors);
  return freed ? after : -1;
}

// After SIGCONT: the library returns at once, and the device thread ends with it.
inline constexpr std::chrono::milliseconds kFreedBound{3000};

// What a fixture over the stall rows holds besides its own: the row, its server, the stall.
template <class Phase>
class TStallFixture : public ::testing::WithParamInterface<TStallRow<Phase>> {
public:
  using TRow = TStallRow<Phase>;
  const TRow* const row = &this->GetParam();

protected:
  // Starts the row's server in `folder` and points this process at it; fails the test with
  // the server's log when it does not come up.
  void StartServer(const std::string& folder, std::chrono::milliseconds rescue) {
    server = std::make_unique<TSoundServer>(row->server, folder, PreviewFile.SampleRate);
    std::string log;
    ASSERT_TRUE(server->Start(log)) << log;
    server->UseFromThisProcess();
    stall = std::make_unique<TServerStall>(*server, rescue);
  }

  // Before the server goes on. The pulse plugin (libasound2-plugins 1.2.7.1) holds its caller
  // until its server answers, so the device thread let go of is still in it then, and what
  // is counted as freed must tell; the pipewire plugin (0.3.65) returns at once.
  void ExpectDeviceThreadWhileStopped() {
    const int threads = DeviceThreadCount();
    std::printf("%d device threads (%d threads in all) while the server is stopped\n", threads,
                stresstest::ThreadCount());
    if (row->server == TServerKind::Pulse) {
      EXPECT_EQ(threads, 1) << "no device thread inside the stopped server's plugin";
    }
  }

  // What the process holds with no device open, once what libasound and the plugin load for
  // good is there.
  void CountWhatIsHeld() {
    threads = stresstest::ThreadCount();
    descriptors = stresstest::DescriptorCount();
  }
  // Continues the server and waits until the process holds no more threads and descriptors
  // than were counted.
  void ExpectFreedOnceTheServerGoesOn() {
    ExpectDeviceThreadWhileStopped();
    EXPECT_TRUE(stall->Continue());
    const double after = SecondsUntilFreed(threads, descriptors);
    EXPECT_GE(after, 0) << "the device's threads or descriptors stayed";
    EXPECT_LT(after, Seconds(kFreedBound)) << "the device was not closed when the server went on";
  }

  std::unique_ptr<TSoundServer> server;
  std::unique_ptr<TServerStall> stall; // goes first: it may still signal the server
  int threads = 0, descriptors = 0;
};

} // namespace borvtest
