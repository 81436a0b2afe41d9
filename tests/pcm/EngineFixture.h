// Engine tests run against the simulated device, which finishes a buffer only when a test
// says so; every wait below is for an event, with a limit that only stops a hang. They run on
// virtual time: they check the order of events, never how long anything took.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "LowLVPCM.h"
#include "SimWaveOut.h"
#include "VirtualClock.h"
#include "Windows.h"

struct TLowLVPCMTestAccess {
  static TLowLVPCMThread& Worker(TLowLVPCM& pcm) { return *pcm.FThread; }
  static bool HasWorker(TLowLVPCM& pcm) { return pcm.FThread != nullptr; }
  static std::uint8_t State(TLowLVPCMThread& worker) { return worker.FState.load(); }
  static const BYTE* Block(TLowLVPCMThread& worker, int slot) { return worker.FBlocks[slot]; }
  static CRITICAL_SECTION& RingLock(TLowLVPCMThread& worker) { return worker.FLock; }
};

using TStrings = std::vector<std::string>;

// What a refill does on its n-th call (0 = the first priming call).
constexpr int kEnd = -1000;  // Write(nullptr, 0)
constexpr int kNil = -1001;  // Write(nullptr, 10)
constexpr int kSkip = -1002; // no Write at all

class EngineTest : public ::testing::Test {
public:
  void SetUp() override {
    SetWaveOutDriver(sim);
    SetMessageBoxHost({[this](const std::string& text, const std::string& caption, UINT type) {
                         std::lock_guard guard(FLock);
                         FBoxes.push_back(caption + "|" + text + "|" + std::to_string(type));
                         FBoxThread = std::this_thread::get_id();
                         return IDOK;
                       },
                       nullptr});
    FHeaps = win32test::LiveHeaps();
  }

  void TearDown() override {
    pcm.reset();
    worker.reset();
    ClearMessageBoxHost();
    win32test::FailHeapAllocAfter(-1);
    EXPECT_EQ(win32test::LiveHeaps(), FHeaps) << "a heap outlived the engine";
  }

  // A new device and a clean log, for the next row of a table.
  void Fresh(TSimWaveOutDriver::TMode mode = TSimWaveOutDriver::TMode::Manual) {
    pcm.reset();
    worker.reset();
    FWriteTo = nullptr;
    sim = std::make_shared<TSimWaveOutDriver>(mode);
    SetWaveOutDriver(sim);
    OnRefill = nullptr;
    OnStart = OnStop = nullptr;
    Script.clear();
    std::lock_guard guard(FLock);
    FLog.clear();
    FSenders.clear();
    FSent.clear();
    FEmptyCalls = 0;
  }

  // A component with a small fast-polling format (100 bytes of 8-bit mono at 22050 Hz:
  // 2 ms between polls) whose handlers log their calls and refill from `Script`.
  void MakeComponent(std::uint16_t buffers = 4, std::uint32_t size = 100, std::uint16_t bits = 8,
                     std::uint16_t channels = 1, std::uint32_t rate = 22050) {
    pcm = std::make_unique<TLowLVPCM>(nullptr);
    pcm->SetNumOfBuffers(buffers);
    pcm->SetBufferSize(size);
    pcm->SetwBitsPerSample(bits);
    pcm->SetnChannels(channels);
    pcm->SetnSamplesPerSec(rate);
    Wire(*pcm);
  }

  void Wire(TLowLVPCM& component) {
    FWriteTo = &component;
    TLowLVPCMEvents events = Events();
    component.SetOnBufferEmpty(events.OnBufferEmpty);
    component.SetOnPlayStart(events.OnPlayStart);
    component.SetOnPlayStop(events.OnPlayStop);
    component.SetOnPlayEnd(events.OnPlayEnd);
  }

  TLowLVPCMEvents Events() {
    TLowLVPCMEvents events;
    events.OnBufferEmpty = [this](TObject* sender) {
      int call;
      {
        std::lock_guard guard(FLock);
        FLog.push_back("empty");
        FSenders.push_back(sender);
        call = FEmptyCalls++;
      }
      Refill(sender, call);
    };
    events.OnPlayStart = [this](TObject* sender) { Handler("start", sender, OnStart); };
    events.OnPlayStop = [this](TObject* sender) { Handler("stop", sender, OnStop); };
    events.OnPlayEnd = [this](TObject* sender) { Handler("end", sender, nullptr); };
    return events;
  }

  // Writes through the wired component, or straight to a worker driven without one.
  void Write(const void* buffer, std::int32_t size) {
    if (FWriteTo)
      FWriteTo->Write(buffer, size);
    else
      worker->Write(buffer, size);
  }

  // The n-th refill writes Script[n] bytes (the next bytes of Next) or does the special
  // step; past its end, full buffers.
  void Refill(TObject*, int call) {
    if (OnRefill) {
      OnRefill(call);
      return;
    }
    int step = call < static_cast<int>(Script.size()) ? Script[call] : static_cast<int>(FullSize);
    if (step == kEnd) return Write(nullptr, 0);
    if (step == kNil) return Write(nullptr, 10);
    if (step == kSkip) return;
    Write(Next(step), step);
  }

  // The next n bytes of the test's source: distinct values, so that order is visible.
  const BYTE* Next(int n) {
    std::lock_guard guard(FLock);
    FChunk.clear();
    for (int i = 0; i < n; ++i) FChunk.push_back(static_cast<BYTE>((FSent.size() + i) * 13 + 7));
    FSent.insert(FSent.end(), FChunk.begin(), FChunk.end());
    return FChunk.data();
  }

  void Note(const std::string& entry) {
    std::lock_guard guard(FLock);
    FLog.push_back(entry);
  }
  TStrings Log() {
    std::lock_guard guard(FLock);
    return FLog;
  }
  int Count(const std::string& entry) {
    auto log = Log();
    return static_cast<int>(std::count(log.begin(), log.end(), entry));
  }
  bool WaitFor(const std::string& entry, int count = 1) {
    return Eventually([&] { return Count(entry) >= count; });
  }
  bool WaitForCalls(std::size_t count) {
    return Eventually([&] { return sim->Calls().size() >= count; });
  }
  TStrings Boxes() {
    std::lock_guard guard(FLock);
    return FBoxes;
  }
  std::vector<BYTE> Sent() {
    std::lock_guard guard(FLock);
    return FSent;
  }
  std::vector<TObject*> Senders() {
    std::lock_guard guard(FLock);
    return FSenders;
  }
  std::thread::id BoxThread() {
    std::lock_guard guard(FLock);
    return FBoxThread;
  }

  std::shared_ptr<TSimWaveOutDriver> sim = std::make_shared<TSimWaveOutDriver>();
  std::unique_ptr<TLowLVPCM> pcm;
  std::unique_ptr<TLowLVPCMThread> worker;
  std::vector<int> Script;
  std::uint32_t FullSize = 100;
  std::function<void(int call)> OnRefill;
  std::function<void()> OnStart, OnStop; // run inside the handler, after logging

private:
  void Handler(const char* name, TObject* sender, const std::function<void()>& action) {
    {
      std::lock_guard guard(FLock);
      FLog.push_back(name);
      FSenders.push_back(sender);
    }
    if (action) action();
  }

  TLowLVPCM* FWriteTo = nullptr;
  std::mutex FLock;
  TStrings FLog, FBoxes;
  std::vector<TObject*> FSenders;
  std::vector<BYTE> FSent, FChunk;
  int FEmptyCalls = 0;
  std::thread::id FBoxThread;
  std::size_t FHeaps = 0;
};

inline TStrings Repeat(const std::string& entry, int n) {
  return TStrings(n, entry);
}

inline TStrings Join(std::initializer_list<TStrings> parts) {
  TStrings all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
