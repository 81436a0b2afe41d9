// What the device thread's tests share: a device that plays at its rate on the platform clock
// (virtual time here, so every time is exact), the client that writes blocks to a stream
// and notes when each is reported done, and calls that block until the test lets them go.
// The test's thread drives them; the device thread calls into them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Clock.h"
#include "Eventually.h"
#include "MMSystem.h"
#include "WaveDriver.h"

namespace devicetest {

using namespace std::chrono_literals;
using TTime = TClock::TTime;
using TMs = std::chrono::milliseconds;

// 8000 frames a second of 16-bit mono; the backends' period is 400 frames (50 ms) and their
// buffer 1600 (200 ms); the client writes six blocks of 800 frames (100 ms).
constexpr unsigned kRate = 8000;
const WAVEFORMATEX kFormat = PcmWaveFormat(1, kRate, 16);
constexpr std::int64_t kPeriod = 400;
constexpr std::int64_t kBuffer = 1600;
constexpr std::int64_t kBlockFrames = 800;
constexpr int kBlocks = 6;

inline std::int64_t FramesIn(TTime time) {
  return time.count() * kRate / 1000000000;
}
inline TTime TimeOf(std::int64_t frames) {
  return TTime(frames * 1000000000 / kRate);
}

// The test's thread counts on the clock from here on. A thread that has never waited on it
// is not one of its members, and time would run on while it works: while it is still
// writing its blocks, say, once the device thread waits.
inline void JoinTheClock() {
  Clock().SleepFor(TTime{});
}

// Plays the frames written at the rate, from the first one, and goes on from where it ran
// dry when more come; a suspension holds it for a while.
class TPlayingDevice {
public:
  void Wrote(std::int64_t frames, TTime now) {
    if (Played(now) == FWritten) {
      FBase = FWritten;
      FRunStart = now;
    }
    FWritten += frames;
  }
  std::int64_t Written() const { return FWritten; }
  std::int64_t Played(TTime now) const {
    if (FWritten == FBase) return FWritten;
    TTime ran = now - FRunStart;
    if (FSuspendTo > FSuspendFrom && FSuspendFrom >= FRunStart)
      ran -= std::clamp(now - FSuspendFrom, TTime{}, FSuspendTo - FSuspendFrom);
    return std::min(FWritten, FBase + FramesIn(std::max(ran, TTime{})));
  }
  std::int64_t Room(TTime now) const { return kBuffer - (FWritten - Played(now)); }
  bool Dry(TTime now) const { return FWritten > 0 && Played(now) == FWritten; }
  bool Suspended(TTime now) const { return now >= FSuspendFrom && now < FSuspendTo; }
  // When `frames` more than now can be written, as far as the clock alone goes.
  TTime RoomFor(std::int64_t frames, TTime now) const {
    const std::int64_t need = frames - Room(now);
    if (need <= 0) return now;
    TTime at = now + TimeOf(need);
    if (at > FSuspendFrom && now < FSuspendTo) at += FSuspendTo - std::max(now, FSuspendFrom);
    return at;
  }
  void Suspend(TTime from, TTime to) {
    FSuspendFrom = from;
    FSuspendTo = to;
  }
  // Emptied: counts from 0, and plays again from the next frame written.
  void Restart() { FWritten = FBase = 0; }

private:
  std::int64_t FWritten = 0, FBase = 0;
  TTime FRunStart{};
  TTime FSuspendFrom{}, FSuspendTo{};
};

// A call held inside the backend until the test releases it, as a library stuck in a system
// call holds its caller.
class THold {
public:
  void Enter() {
    std::unique_lock guard(FLock);
    FHeld = true;
    FChanged.NotifyAll();
    FChanged.Wait(guard, [this] { return FReleased; });
    FHeld = false;
  }
  void Release() {
    std::lock_guard guard(FLock);
    FReleased = true;
    FChanged.NotifyAll();
  }
  bool Held() {
    std::lock_guard guard(FLock);
    return FHeld;
  }

private:
  std::mutex FLock;
  TCondition FChanged;
  bool FHeld = false, FReleased = false;
};

// The client of a stream: its blocks, and when each was reported done, in milliseconds of
// the platform clock since Begin.
class TClient {
public:
  void Begin() { FStart = Clock().Now(); }
  TMs Since() const { return std::chrono::duration_cast<TMs>(Clock().Now() - FStart); }
  // Any thread.
  void BlockDone() {
    std::lock_guard guard(FLock);
    FDone.push_back(Since().count());
  }
  std::vector<long> Done() {
    std::lock_guard guard(FLock);
    return FDone;
  }
  bool WaitDone(std::size_t count) {
    return Eventually([&] { return Done().size() >= count; });
  }
  void SleepUntil(TMs at) {
    const TTime until = FStart + at;
    if (Clock().Now() < until) Clock().SleepFor(until - Clock().Now());
  }

  // Each block's samples are its number, so that a device can tell which block it plays.
  const std::vector<BYTE>& Block(int k) {
    while (FBlocks.size() <= static_cast<std::size_t>(k))
      FBlocks.emplace_back(kBlockFrames * 2, static_cast<BYTE>(FBlocks.size() + 1));
    return FBlocks[k];
  }
  void Write(TWaveOutStream& stream, int k) {
    stream.Write(Block(k).data(), static_cast<DWORD>(Block(k).size()));
  }
  // Frees every block, as a client does once the device has let go of them.
  void FreeBlocks() { std::vector<std::vector<BYTE>>().swap(FBlocks); }

private:
  std::mutex FLock;
  TTime FStart{};
  std::vector<long> FDone;
  std::vector<std::vector<BYTE>> FBlocks;
};

inline std::string Times(const std::vector<long>& times) {
  std::string text;
  for (long t : times) text += (text.empty() ? "" : " ") + std::to_string(t);
  return "{" + text + "}";
}

} // namespace devicetest
