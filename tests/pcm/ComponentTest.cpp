// The component: properties, Play/Stop/Write, the events and their order, errors raised on
// the worker, the device error box, teardown.
#include "EngineFixture.h"

namespace {

const TStrings kStartCalls = {"open",      "pause",     "write 100", "write 100",
                              "write 100", "write 100", "restart"};
const TStrings kPrimed = {"empty", "empty", "empty", "empty", "start"};

struct TPropertyCase {
  const char* name;
  std::function<void(TLowLVPCM&)> set;
  std::function<std::uint32_t(TLowLVPCM&)> get;
  std::uint32_t value;
  const char* error; // nullptr when accepted
};

TEST(LowLVPCMProperties, DefaultsAndRanges) {
  TLowLVPCM pcm(nullptr);
  EXPECT_EQ(pcm.nChannels(), 1);
  EXPECT_EQ(pcm.nSamplesPerSec(), 22050u);
  EXPECT_EQ(pcm.wBitsPerSample(), 8);
  EXPECT_EQ(pcm.BufferSize(), 4096u);
  EXPECT_EQ(pcm.NumOfBuffers(), 4);
  EXPECT_EQ(pcm.DeviceID(), WAVE_MAPPER);
  EXPECT_FALSE(pcm.UsewaveOutGetPostion());
  EXPECT_EQ(pcm.lhWaveOut(), 0);

  auto channels = [](std::uint32_t v) { return [v](TLowLVPCM& p) { p.SetnChannels(v); }; };
  auto rate = [](std::uint32_t v) { return [v](TLowLVPCM& p) { p.SetnSamplesPerSec(v); }; };
  auto bits = [](std::uint32_t v) { return [v](TLowLVPCM& p) { p.SetwBitsPerSample(v); }; };
  auto size = [](std::uint32_t v) { return [v](TLowLVPCM& p) { p.SetBufferSize(v); }; };
  auto count = [](std::uint32_t v) { return [v](TLowLVPCM& p) { p.SetNumOfBuffers(v); }; };
  auto device = [](std::uint32_t v) { return [v](TLowLVPCM& p) { p.SetDeviceID(v); }; };
  auto getChannels = [](TLowLVPCM& p) -> std::uint32_t { return p.nChannels(); };
  auto getRate = [](TLowLVPCM& p) -> std::uint32_t { return p.nSamplesPerSec(); };
  auto getBits = [](TLowLVPCM& p) -> std::uint32_t { return p.wBitsPerSample(); };
  auto getSize = [](TLowLVPCM& p) -> std::uint32_t { return p.BufferSize(); };
  auto getCount = [](TLowLVPCM& p) -> std::uint32_t { return p.NumOfBuffers(); };
  auto getDevice = [](TLowLVPCM& p) -> std::uint32_t { return p.DeviceID(); };
  const char* kChannels = "nChannel が範囲外です";
  const char* kRate = "nSamplesPerSec が範囲外です";
  const char* kBits = "wBitsPerSample が範囲外です";
  const char* kSize = "BufferSize が範囲外です";
  const char* kCount = "NumOfBuffers が範囲外です";
  const TPropertyCase cases[] = {
      {"nChannels 2", channels(2), getChannels, 2, nullptr},
      {"nChannels 3", channels(3), getChannels, 3, kChannels},
      {"nChannels 0", channels(0), getChannels, 0, kChannels},
      {"nSamplesPerSec 1", rate(1), getRate, 1, nullptr},
      {"nSamplesPerSec 65535", rate(65535), getRate, 65535, nullptr},
      {"nSamplesPerSec 0", rate(0), getRate, 0, kRate},
      {"nSamplesPerSec 65536", rate(65536), getRate, 65536, kRate},
      {"wBitsPerSample 16", bits(16), getBits, 16, nullptr},
      {"wBitsPerSample 12", bits(12), getBits, 12, kBits},
      {"wBitsPerSample 0", bits(0), getBits, 0, kBits},
      {"BufferSize 1", size(1), getSize, 1, nullptr},
      {"BufferSize 0", size(0), getSize, 0, kSize},
      {"NumOfBuffers 1", count(1), getCount, 1, nullptr},
      {"NumOfBuffers 1023", count(1023), getCount, 1023, nullptr},
      {"NumOfBuffers 0", count(0), getCount, 0, kCount},
      {"NumOfBuffers 1024", count(1024), getCount, 1024, kCount},
      {"DeviceID 0", device(0), getDevice, 0, nullptr},
      {"DeviceID 12345", device(12345), getDevice, 12345, nullptr},
  };
  for (const auto& c : cases) {
    TLowLVPCM p(nullptr);
    const std::uint32_t before = c.get(p);
    if (!c.error) {
      EXPECT_NO_THROW(c.set(p)) << c.name;
      EXPECT_EQ(c.get(p), c.value) << c.name;
      continue;
    }
    try {
      c.set(p);
      ADD_FAILURE() << c.name << " accepted";
    } catch (const EPropertyError& e) {
      EXPECT_EQ(e.Message(), c.error) << c.name;
    }
    EXPECT_EQ(c.get(p), before) << c.name << " kept its value";
  }
  pcm.SetUsewaveOutGetPostion(true);
  EXPECT_TRUE(pcm.UsewaveOutGetPostion());
}

using Component = EngineTest;

TEST_F(Component, PlayHandsFormatAndDeviceToTheDeviceAndStopClosesIt) {
  MakeComponent(4, 100, 16, 2, 11025);
  pcm->SetDeviceID(7);
  EXPECT_EQ(pcm->lhWaveOut(), 0);
  pcm->Play();
  EXPECT_NE(pcm->lhWaveOut(), 0);
  EXPECT_EQ(sim->OpenDeviceID(), 7u);
  WAVEFORMATEX f = sim->OpenFormat();
  EXPECT_EQ(f.wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(f.nChannels, 2);
  EXPECT_EQ(f.nSamplesPerSec, 11025u);
  EXPECT_EQ(f.wBitsPerSample, 16);
  EXPECT_EQ(f.nBlockAlign, 4);
  EXPECT_EQ(f.nAvgBytesPerSec, 44100u);
  EXPECT_EQ(f.cbSize, 0);
  EXPECT_EQ(Log(), kPrimed) << "Play returns after the priming calls and OnPlayStart";
  pcm->Stop();
  EXPECT_EQ(pcm->lhWaveOut(), 0);
  EXPECT_EQ(sim->Calls(), Join({kStartCalls, {"reset", "close"}}));
  EXPECT_EQ(Log(), Join({kPrimed, {"stop"}}));
  pcm->Stop();
  EXPECT_EQ(Count("stop"), 1) << "Stop while idle raises nothing";
}

TEST_F(Component, PlayWithoutOnBufferEmptyRaisesAndLeavesAPlaybackAlone) {
  MakeComponent();
  pcm->Play();
  pcm->SetOnBufferEmpty(nullptr);
  try {
    pcm->Play();
    ADD_FAILURE() << "accepted";
  } catch (const ELowLVPCMError& e) {
    EXPECT_EQ(e.Message(), "OnBufferEmpty に関連付けられていません");
  }
  EXPECT_EQ(sim->Calls(), kStartCalls);
  EXPECT_NE(pcm->lhWaveOut(), 0);
}

TEST_F(Component, NaturalEndRaisesOnPlayStopThenOnPlayEndFromTheEndNoticeThread) {
  MakeComponent();
  Script = {100, 100, kEnd};
  pcm->Play();
  sim->CompleteAll();
  ASSERT_TRUE(WaitFor("end"));
  EXPECT_EQ(Log(), (TStrings{"empty", "empty", "empty", "start", "stop", "end"}));
  EXPECT_EQ(pcm->lhWaveOut(), 0);
  auto senders = Senders();
  TObject* workerObject = &TLowLVPCMTestAccess::Worker(*pcm);
  EXPECT_EQ(senders.front(), workerObject);
  EXPECT_NE(senders.back(), workerObject);
  EXPECT_NE(senders.back(), pcm.get());
  EXPECT_NE(dynamic_cast<TOnPlayEndThread*>(senders.back()), nullptr);
}

TEST_F(Component, DestroyingItDuringPlaybackStopsWithoutOnPlayEnd) {
  auto owner = std::make_unique<TComponent>(nullptr);
  TLowLVPCM* owned = new TLowLVPCM(owner.get());
  Wire(*owned);
  owned->Play();
  ASSERT_EQ(Log(), kPrimed);
  owner.reset(); // frees what it owns
  EXPECT_EQ(Log(), Join({kPrimed, {"stop"}}));
  EXPECT_EQ(sim->Calls(), Join({kStartCalls, {"reset", "close"}}));
}

TEST_F(Component, PlayDuringAPlaybackStopsItFirstWithoutOnPlayEnd) {
  MakeComponent();
  pcm->Play();
  pcm->Play();
  pcm.reset();
  EXPECT_EQ(Log(), Join({kPrimed, {"stop"}, kPrimed, {"stop"}}));
}

TEST_F(Component, InAFormDesignerItIsAPropertyHolder) {
  TComponent form(nullptr);
  form.SetDesigning(true);
  TLowLVPCM designed(&form);
  form.SetDesigning(false);
  EXPECT_TRUE(designed.IsDesigning());
  EXPECT_FALSE(TLowLVPCMTestAccess::HasWorker(designed));
  designed.SetOnBufferEmpty([](TObject*) {});
  designed.SetnChannels(2);
  designed.Play();
  designed.Stop();
  EXPECT_EQ(designed.lhWaveOut(), 0);
  EXPECT_THROW(designed.Write("x", 1), ELowLVPCMError);
  EXPECT_TRUE(sim->Calls().empty());
}

// ---- Writes outside a playback ----

TEST_F(Component, WriteOutsideARunningPlaybackRaisesAndTouchesNoBlock) {
  MakeComponent();
  const BYTE data[4] = {1, 2, 3, 4};
  TStrings errors;
  auto attempt = [&] {
    try {
      pcm->Write(data, 4);
      errors.push_back("accepted");
    } catch (const ELowLVPCMError& e) {
      errors.push_back(e.Message());
    }
  };
  attempt();                   // before the first Play
  OnStop = [&] { attempt(); }; // the ring is gone by the time OnPlayStop runs
  pcm->Play();
  pcm->Stop();
  attempt(); // after a stopped playback
  // A natural end leaves the slot at the write index free, over a released block.
  OnRefill = [&](int) { Write(nullptr, 0); };
  pcm->Play();
  ASSERT_TRUE(WaitFor("end"));
  attempt();
  EXPECT_EQ(errors, Repeat("バッファがいっぱいです.", 5));
}

// ---- Data that ends while the ring is primed ----

struct TPrimingEndCase {
  const char* name;
  std::vector<int> script;
  TStrings writes;
  int empties;
};

TEST_F(Component, DataEndingWhilePrimingPlaysOutAndEnds) {
  const TPrimingEndCase cases[] = {
      {"nothing queued: ends at once", {kEnd}, {}, 1},
      {"the client writes nothing", {kSkip, kSkip, kSkip, kSkip}, {}, 4},
      {"one buffer", {100, kEnd}, {"write 100"}, 2},
      {"three buffers of four", {100, 100, 7, kEnd}, {"write 100", "write 100", "write 7"}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    MakeComponent(4);
    Script = c.script;
    pcm->Play();
    sim->CompleteAll();
    ASSERT_TRUE(WaitFor("end"));
    EXPECT_EQ(Log(), Join({Repeat("empty", c.empties), {"start", "stop", "end"}}));
    EXPECT_EQ(sim->Calls(), Join({{"open", "pause"}, c.writes, {"restart", "reset", "close"}}));
    EXPECT_EQ(sim->PlayedBytes(), Sent());
  }
}

// ---- Play and Stop return after the handler their command raised ----

TEST_F(Component, PlayAndStopReturnOnlyAfterTheirHandlersHaveReturned) {
  MakeComponent();
  OnStart = [&] {
    Sleep(150);
    Note("start done");
  };
  OnStop = [&] {
    Sleep(150);
    Note("stop done");
  };
  pcm->Play();
  Note("Play returned");
  pcm->Stop();
  Note("Stop returned");
  EXPECT_EQ(Log(),
            Join({Repeat("empty", 4),
                  {"start", "start done", "Play returned", "stop", "stop done", "Stop returned"}}));
}

TEST_F(Component, AStopSentDuringTheNaturalEndReturnsAfterItsOnPlayStop) {
  MakeComponent();
  Script = {kEnd};
  OnStop = [&] {
    Note("stop entered");
    Sleep(300);
    Note("stop done");
  };
  pcm->Play();
  ASSERT_TRUE(WaitFor("stop entered"));
  pcm->Stop();
  Note("Stop returned");
  ASSERT_TRUE(WaitFor("end"));
  auto log = Log();
  auto at = [&](const char* e) { return std::find(log.begin(), log.end(), e) - log.begin(); };
  EXPECT_LT(at("stop done"), at("Stop returned"));
  EXPECT_EQ(Count("stop"), 1);
}

// ---- Errors on the worker ----

struct TFailureCase {
  const char* name;
  std::function<void(Component&)> arrange;
  bool failOnStop;     // the error comes from Stop, else from Play
  const char* message; // raised again on the client's thread
  TStrings events;
  TStrings calls;
};

TEST_F(Component, AnErrorOnTheWorkerReachesTheClientAndLeavesTheEngineIdle) {
  const TFailureCase cases[] = {
      {"OnBufferEmpty raises while priming",
       [](Component& t) { t.OnRefill = [](int) { throw EConvertError("boom"); }; },
       false,
       "boom",
       {"empty", "stop"},
       {"open", "reset", "close"}},
      {"a priming Write is too large",
       [](Component& t) { t.Script = {101}; },
       false,
       "サイズが大きすぎます",
       {"empty", "stop"},
       {"open", "reset", "close"}},
      {"OnPlayStart raises", [](Component& t) { t.OnStart = [] { throw EConvertError("start"); }; },
       false, "start", Join({kPrimed, {"stop"}}), Join({kStartCalls, {"reset", "close"}})},
      {"OnPlayStop raises", [](Component& t) { t.OnStop = [] { throw EConvertError("stop"); }; },
       true, "stop", Join({kPrimed, {"stop"}}), Join({kStartCalls, {"reset", "close"}})},
      {"a block cannot be allocated",
       [](Component&) { win32test::FailHeapAllocAfter(3); },
       false,
       "メモリが足りません",
       {},
       {}},
      {"the heap cannot be created",
       [](Component&) { win32test::FailNextHeapCreate(); },
       false,
       "メモリが足りません",
       {},
       {}},
      // Not asked again: the device is the wave-output layer's once it refuses.
      {"waveOutClose fails", [](Component& t) { t.sim->FailClose(); }, true,
       "Wave デバイスを開放できません。", Join({kPrimed, {"stop"}}),
       Join({kStartCalls, {"reset", "close"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    MakeComponent();
    c.arrange(*this);
    try {
      pcm->Play();
      if (c.failOnStop) pcm->Stop();
      ADD_FAILURE() << "nothing raised";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    EXPECT_EQ(Log(), c.events);
    EXPECT_EQ(sim->Calls(), c.calls);
    EXPECT_EQ(pcm->lhWaveOut(), 0);
    // Idle and whole again: the next playback runs normally.
    OnRefill = nullptr;
    OnStart = OnStop = nullptr;
    Script.clear();
    win32test::FailHeapAllocAfter(-1);
    pcm->Play();
    EXPECT_NE(pcm->lhWaveOut(), 0);
    pcm->Stop();
    EXPECT_EQ(pcm->lhWaveOut(), 0);
  }
}

TEST_F(Component, AnErrorWhilePollingEndsThePlaybackAndIsWrittenToStderr) {
  MakeComponent();
  const BYTE data[100] = {};
  OnRefill = [&](int call) {
    Write(data, 100);
    if (call == 4) Write(data, 100); // the next slot is still queued
  };
  pcm->Play();
  testing::internal::CaptureStderr();
  sim->Complete(1);
  ASSERT_TRUE(WaitFor("stop"));
  pcm->Stop(); // idle already: nothing more happens
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("バッファがいっぱいです."), std::string::npos) << err;
  EXPECT_EQ(Log(), Join({kPrimed, {"empty", "stop"}}));
  EXPECT_EQ(sim->Calls(), Join({kStartCalls, {"reset", "close"}}));
  EXPECT_EQ(pcm->lhWaveOut(), 0);
}

struct TRefusalCase {
  const char* name;
  void (TSimWaveOutDriver::*refuse)(int times);
  const char* message;
  TStrings calls; // after the start
};

// A device that refuses its reset or its close is reported, and is gone with the call: the
// wave-output layer ends it and hands every block back, so the engine keeps neither the
// device nor its heap and asks nothing more of it. Regressions: such a device was kept until
// the next press or the end, with its threads and files (a stalled sound server that went on
// again kept a corked stream open); then it was parked with its heap and asked again at every
// turn, a second way of doing what the wave-output layer does for a device that is stuck.
TEST_F(Component, ADeviceThatRefusesToLetGoIsReportedAndNothingOfItIsKept) {
  const TRefusalCase cases[] = {
      {"the reset fails", &TSimWaveOutDriver::FailReset, "演奏を終了できません。", {"reset"}},
      {"the close fails",
       &TSimWaveOutDriver::FailClose,
       "Wave デバイスを開放できません。",
       {"reset", "close"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // Polls 100 ms apart, so that a later turn of the worker would show among the calls.
    MakeComponent(4, 4410);
    const std::size_t heaps = win32test::LiveHeaps();
    pcm->Play();
    ((*sim).*c.refuse)(1);
    try {
      pcm->Stop();
      ADD_FAILURE() << "nothing raised";
    } catch (const ELowLVPCMError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    EXPECT_EQ(Log(), Join({kPrimed, {"stop"}}));
    EXPECT_EQ(pcm->lhWaveOut(), 0);
    EXPECT_FALSE(sim->IsOpen()) << "the device was kept";
    EXPECT_EQ(win32test::LiveHeaps(), heaps) << "the engine kept its heap";
    // Nothing of the freed blocks is left to play.
    EXPECT_EQ(sim->CompleteAll(), 0);
    EXPECT_TRUE(sim->Played().empty());
    // Some turns later nothing more has been asked of it.
    Sleep(500);
    EXPECT_EQ(sim->Calls(), Join({kStartCalls, c.calls}));
    EXPECT_EQ(Log(), Join({kPrimed, {"stop"}}));
    // And the next playback runs as any other.
    pcm->Play();
    pcm->Stop();
    EXPECT_EQ(win32test::LiveHeaps(), heaps);
    EXPECT_EQ(sim->Calls(), Join({kStartCalls, c.calls, kStartCalls, {"reset", "close"}}));
  }
}

// ---- The device error box ----

TEST_F(Component, ADeviceThatCannotBeOpenedShowsOneBoxPerAttemptAndNoEvent) {
  MakeComponent();
  const std::size_t heaps = win32test::LiveHeaps();
  const std::string box = "Error|Wave デバイスを使用できません|0";
  for (int attempt = 1; attempt <= 2; ++attempt) {
    sim->FailOpen();
    pcm->Play();
    EXPECT_EQ(Boxes(), Repeat(box, attempt));
    EXPECT_TRUE(Log().empty());
    EXPECT_EQ(pcm->lhWaveOut(), 0);
    EXPECT_EQ(win32test::LiveHeaps(), heaps + 1) << "the last attempt's heap only";
  }
  EXPECT_NE(BoxThread(), std::this_thread::get_id()) << "a host without Wake: shown by the worker";
  pcm->Play();
  EXPECT_EQ(Log(), kPrimed);
  pcm->Stop();
  EXPECT_EQ(win32test::LiveHeaps(), heaps);
  EXPECT_EQ(sim->Calls(), Join({{"open", "open"}, kStartCalls, {"reset", "close"}}));
}

// With a GUI-like host the box is shown by the client's thread while it waits in Play.
TEST_F(Component, TheDeviceErrorBoxIsServedByTheWaitingClient) {
  std::atomic<int> wakes{0};
  std::thread::id shownOn;
  SetMessageBoxHost({[&](const std::string&, const std::string&, UINT) {
                       shownOn = std::this_thread::get_id();
                       return IDOK;
                     },
                     [&] { ++wakes; }});
  MakeComponent();
  sim->FailOpen();
  pcm->Play();
  EXPECT_EQ(shownOn, std::this_thread::get_id());
  EXPECT_GE(wakes, 1);
  EXPECT_TRUE(Log().empty());
}

// ---- OnPlayEnd, which may start a playback of its own ----

struct TEndRestartCase {
  const char* name;
  bool openFails; // the restart's device cannot be opened: the worker's box needs this thread
  TStrings log;
};

// Regression: the destructor used to stop the playback while the handler's Play was still
// in the handshake, so two threads drove it at once (a data race on the error it hands back;
// with a failing open, the worker's box waited for a thread that waited for the worker).
TEST_F(Component, DestroyingItWhileOnPlayEndRestartsWaitsForTheHandlerFirst) {
  const TStrings first = {"empty", "empty", "start", "stop", "end", "destroying"};
  const TEndRestartCase cases[] = {
      {"the restart plays", false,
       Join({first, Repeat("empty", 4), {"start", "handler returned", "stop", "destroyed"}})},
      {"the restart's device cannot be opened", true,
       Join({first, {"box", "handler returned", "destroyed"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    std::thread::id shownOn;
    SetMessageBoxHost({[&](const std::string&, const std::string&, UINT) {
                         Note("box");
                         shownOn = std::this_thread::get_id();
                         return IDOK;
                       },
                       [] {}});
    MakeComponent();
    TLowLVPCM* component = pcm.get();
    OnRefill = [&](int call) {
      if (call == 0) return Write(Next(100), 100);
      if (call == 1) return Write(nullptr, 0);
      if (call == 2) Sleep(200); // the restart primes slowly: the destructor comes meanwhile
      Write(Next(100), 100);
    };
    component->SetOnPlayEnd([&, component](TObject*) {
      Note("end");
      component->Play();
      Sleep(100);
      Note("handler returned");
    });
    pcm->Play();
    if (c.openFails) sim->FailOpen();
    sim->Complete(1);
    ASSERT_TRUE(WaitFor("end"));
    Note("destroying");
    pcm.reset();
    Note("destroyed");
    EXPECT_EQ(Log(), c.log);
    if (c.openFails) {
      EXPECT_EQ(shownOn, std::this_thread::get_id());
    }
  }
}

// A natural end while OnPlayEnd still runs raises no second call; the next one, after it has
// returned, raises one. Every playback here ends while it primes.
TEST_F(Component, ANaturalEndDuringOnPlayEndGivesNoSecondCallTheNextOneDoes) {
  MakeComponent();
  OnRefill = [&](int) { Write(nullptr, 0); };
  std::atomic<bool> release{false};
  pcm->SetOnPlayEnd([&](TObject*) {
    Note("end");
    if (Count("end") == 1) {
      EXPECT_TRUE(Eventually([&] { return release.load(); }));
      Note("first handler returned");
    }
  });
  pcm->Play();
  ASSERT_TRUE(WaitFor("end"));
  pcm->Play(); // ends while the first handler still runs
  ASSERT_TRUE(WaitFor("stop", 2));
  release = true;
  ASSERT_TRUE(WaitFor("first handler returned"));
  Sleep(500);
  EXPECT_EQ(Count("end"), 1) << "the end that came during the handler was raised after it";
  pcm->Play();
  ASSERT_TRUE(WaitFor("end", 2));
  EXPECT_EQ(Log(), (TStrings{"empty", "start", "stop", "end", "empty", "start", "stop",
                             "first handler returned", "empty", "start", "stop", "end"}));
}

} // namespace
