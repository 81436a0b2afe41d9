// The worker: its command table, the buffer ring and the interval it polls at.
#include "EngineFixture.h"
#include "borvwave.h"

namespace {

// The device calls of one whole start with four buffers of 100 bytes. Output is paused before the
// first block is queued and restarted after the fourth, so playback begins with a full ring. The
// tests that compare against this list depend on that buffer count and size.
const TStrings kStartCalls = {"open",      "pause",     "write 100", "write 100",
                              "write 100", "write 100", "restart"};

// expected is in milliseconds. The members of format are, in order, channels, samples per second,
// bits per sample, bytes per buffer and number of buffers.
struct TIntervalCase {
  const char* name;
  TLowLVPCMFormat format;
  DWORD expected;
};

// The interval is the buffer's playing time in whole milliseconds, halved with the remainder
// dropped, then capped at 100. For 4096 bytes at 22050 bytes a second, 4096000 / 22050 gives 185,
// and half of that is 92. In the last row 4294968 x 1000 exceeds 32 bits and leaves 704, which
// divides to 0; wider arithmetic would give the cap of 100 instead.
TEST(PollInterval, IsHalfABufferAtMost100MsIn32BitArithmetic) {
  const TIntervalCase cases[] = {
      {"4096 bytes, 22050 Hz 8-bit mono", {1, 22050, 8, 4096, 4}, 92},
      {"16384 bytes, 44100 Hz 16-bit stereo", {2, 44100, 16, 16384, 4}, 46},
      {"16384 bytes, 22050 Hz 16-bit mono: the cap", {1, 22050, 16, 16384, 4}, 100},
      {"the preview's block at its rate, 16-bit mono",
       {1, PreviewFile.SampleRate, 16, FeedBufferSize, 4},
       100},
      {"a buffer under 2 ms", {2, 44100, 16, 16, 4}, 0},
      {"3 ms", {1, 1000, 8, 3, 4}, 1},
      {"BufferSize x 1000 wraps", {1, 22050, 8, 4294968, 4}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(PollInterval(c.format), c.expected) << c.name;
}

// ---- The command table, on a worker driven directly ----

enum class TFrom { Idle, Playing, Paused };
// This marker lies outside the commands sent in the table. The loop tests for it first and calls
// StartPlay, so the value itself is not passed to SendCommand.
constexpr std::uint8_t kStartPlay = 0xff; // the whole StartPlay rather than a bare pcStart

struct TCommandCase {
  const char* name;
  TFrom from;
  std::uint8_t command;
  std::uint8_t state;
  TStrings calls;  // device calls the command caused
  TStrings events; // events it raised
};

// Drives a worker without the component around it. Reach creates a new worker and brings it to the
// wanted state by the ordinary calls, so a paused worker has been through a full start first.
class CommandTable : public EngineTest {
protected:
  void Reach(TFrom from) {
    worker = NewThread<TLowLVPCMThread>();
    if (from == TFrom::Idle) return;
    worker->StartPlay({1, 22050, 8, 100, 4}, Events());
    if (from == TFrom::Paused) worker->SendCommand(pcPause);
  }
};

// Each row fixes the state after a command together with the device calls and events it caused.
// Commands that do not fit the current state must leave all three alone: a bare pcStart while
// paused stays paused, and pcResume while idle opens nothing. A full StartPlay while playing first
// stops, then primes again.
TEST_F(CommandTable, EachCommandInEachState) {
  const TStrings none;
  // The old playback reports its stop before the new one asks for data. Four requests follow, one
  // for each buffer, and the start event comes only after them.
  const TStrings restartEvents = Join({{"stop"}, Repeat("empty", 4), {"start"}});
  const TCommandCase cases[] = {
      {"start", TFrom::Idle, kStartPlay, psPlaying, kStartCalls,
       Join({Repeat("empty", 4), {"start"}})},
      {"start while playing restarts", TFrom::Playing, kStartPlay, psPlaying,
       Join({{"reset", "close"}, kStartCalls}), restartEvents},
      {"bare pcStart while playing", TFrom::Playing, pcStart, psPlaying, none, none},
      {"bare pcStart while paused", TFrom::Paused, pcStart, psPaused, none, none},
      {"stop", TFrom::Playing, pcStop, psIdle, {"reset", "close"}, {"stop"}},
      {"stop while paused", TFrom::Paused, pcStop, psIdle, {"reset", "close"}, {"stop"}},
      {"stop while idle", TFrom::Idle, pcStop, psIdle, none, none},
      {"pause", TFrom::Playing, pcPause, psPaused, {"pause"}, none},
      {"pause while paused", TFrom::Paused, pcPause, psPaused, none, none},
      {"pause while idle", TFrom::Idle, pcPause, psIdle, none, none},
      {"toggle while playing", TFrom::Playing, pcTogglePause, psPaused, {"pause"}, none},
      {"toggle while paused", TFrom::Paused, pcTogglePause, psPlaying, {"restart"}, none},
      {"toggle while idle", TFrom::Idle, pcTogglePause, psIdle, none, none},
      {"resume", TFrom::Paused, pcResume, psPlaying, {"restart"}, none},
      {"resume while playing", TFrom::Playing, pcResume, psPlaying, none, none},
      {"resume while idle", TFrom::Idle, pcResume, psIdle, none, none},
      {"3 is not a command", TFrom::Playing, 3, psPlaying, none, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Reach(c.from);
    // Reaching the state has already produced calls and events. Their counts are taken here so
    // that the comparisons below see just what the command added; for a playing worker the first
    // seven calls are skipped.
    const std::size_t calls = sim->Calls().size(), events = Log().size();
    if (c.command == kStartPlay)
      worker->StartPlay({1, 22050, 8, 100, 4}, Events());
    else
      worker->SendCommand(c.command);
    // State, calls and events are read without waiting. This works only because StartPlay and
    // SendCommand return after the worker has carried out the command.
    EXPECT_EQ(TLowLVPCMTestAccess::State(*worker), c.state);
    auto allCalls = sim->Calls();
    auto allEvents = Log();
    EXPECT_EQ(TStrings(allCalls.begin() + calls, allCalls.end()), c.calls);
    EXPECT_EQ(TStrings(allEvents.begin() + events, allEvents.end()), c.events);
    worker->StopPlay();
  }
}

// The handle stays visible through a pause, since pausing leaves the device open, and is gone as
// soon as StopPlay returns. The sender of an event must be the worker itself here, as no component
// stands between it and the handlers.
TEST_F(CommandTable, EventsComeFromTheWorkerAndItsHandleIsShownWhileOpen) {
  Reach(TFrom::Idle);
  EXPECT_EQ(worker->WaveOut(), nullptr);
  worker->StartPlay({1, 22050, 8, 100, 4}, Events());
  EXPECT_NE(worker->WaveOut(), nullptr);
  worker->SendCommand(pcPause);
  EXPECT_NE(worker->WaveOut(), nullptr);
  worker->StopPlay();
  EXPECT_EQ(worker->WaveOut(), nullptr);
  for (TObject* sender : Senders()) EXPECT_EQ(sender, worker.get());
}

// Once the thread has ended, nobody is left to answer a command. StopPlay and StartPlay must still
// return, and StartPlay must not touch the device. If either waited for an answer, this test would
// hang rather than fail.
TEST_F(CommandTable, AHandshakeDoesNotWaitForAWorkerThatHasEnded) {
  Reach(TFrom::Idle);
  worker->Terminate();
  worker->WaitFor();
  worker->StopPlay();
  worker->StartPlay({1, 22050, 8, 100, 4}, Events());
  EXPECT_TRUE(sim->Calls().empty());
}

// ---- The ring ----

using Ring = EngineTest;

// With one buffer, priming makes four calls: open, pause, write 5 and restart. Each of the first
// two completions adds one write, giving 5 and then 6 calls. The third completion meets the end
// mark, so the device is reset and closed.
TEST_F(Ring, OneBufferIsRefilledAndRequeuedAfterEachCompletion) {
  MakeComponent(1);
  Script = {5, 6, 7, kEnd};
  pcm->Play();
  for (std::size_t calls : {5u, 6u}) {
    sim->Complete(1);
    // The refilled block has to be back in the queue before the next completion, because with a
    // single buffer there is no other block to complete.
    ASSERT_TRUE(WaitForCalls(calls));
  }
  sim->Complete(1);
  ASSERT_TRUE(WaitFor("end"));
  EXPECT_EQ(sim->Calls(), (TStrings{"open", "pause", "write 5", "restart", "write 6", "write 7",
                                    "reset", "close"}));
  EXPECT_EQ(Log(), (TStrings{"empty", "start", "empty", "empty", "empty", "stop", "end"}));
  EXPECT_EQ(sim->PlayedBytes(), Sent());
}

// Priming uses the four blocks of 100, so the first completion already meets the end mark. Three
// blocks are still queued then. The worker must not ask for data again, which keeps the count of
// "empty" at 5, and must not stop until the last of the three has played.
TEST_F(Ring, DataEndingInTheFirstRefillPlaysTheOtherBuffersOut) {
  MakeComponent(4);
  Script = {100, 100, 100, 100, kEnd};
  pcm->Play();
  sim->Complete(1);
  ASSERT_TRUE(WaitFor("empty", 5));
  sim->Complete(2);
  EXPECT_TRUE(Eventually([&] { return sim->Queued() == 1; }));
  EXPECT_EQ(Count("stop"), 0) << "one buffer still plays";
  sim->Complete(1);
  ASSERT_TRUE(WaitFor("end"));
  EXPECT_EQ(Log(), Join({Repeat("empty", 4), {"start", "empty", "stop", "end"}}));
  EXPECT_EQ(sim->Calls(), Join({kStartCalls, {"reset", "close"}}));
  EXPECT_EQ(sim->PlayedBytes(), Sent());
}

// One case for the slot that the first completion frees. refill may call Write several times, and
// queued tells which of those calls reached the device.
struct TWriteCase {
  const char* name;
  std::function<void(EngineTest&)> refill; // the first refill after priming
  TStrings errors;                         // what the refill's Writes raised, in order
  const char* queued;                      // the device call that followed
};

class RingWrites : public EngineTest {};

// A refused Write must leave the slot free, so that a good Write in the same refill still lands in
// it. After an accepted Write the next slot is up, and that one is still queued because only one
// block has completed; a further Write is therefore refused as full. The end mark is refused in
// the same way and does not end the data.
TEST_F(RingWrites, WritesWithinOneRefill) {
  const BYTE data[101] = {};
  const TWriteCase cases[] = {
      {"exactly BufferSize", [&](EngineTest& t) { t.Write(data, 100); }, {}, "write 100"},
      {"one byte more, then a good one",
       [&](EngineTest& t) {
         try {
           t.Write(data, 101);
         } catch (const ELowLVPCMError& e) {
           t.Note(e.Message());
         }
         t.Write(data, 9);
       },
       {"サイズが大きすぎます"},
       "write 9"},
      {"a negative count touches nothing",
       [&](EngineTest& t) {
         try {
           t.Write(data, -1);
         } catch (const ELowLVPCMError& e) {
           t.Note(e.Message());
         }
         t.Write(data, 8);
       },
       {"サイズが大きすぎます"},
       "write 8"},
      {"a second Write and a second end mark find the next slot queued",
       [&](EngineTest& t) {
         t.Write(data, 7);
         for (const void* p : {static_cast<const void*>(data), static_cast<const void*>(nullptr)}) {
           try {
             t.Write(p, p ? 7 : 0);
           } catch (const ELowLVPCMError& e) {
             t.Note(e.Message());
           }
         }
       },
       {"バッファがいっぱいです.", "バッファがいっぱいです."},
       "write 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    MakeComponent(4);
    OnRefill = [&](int call) {
      // Calls count from 0, so 0 to 3 prime the four buffers and 4 is the first refill. The start
      // makes seven device calls, and the block queued by this refill is the eighth one awaited
      // below.
      if (call == 4)
        c.refill(*this);
      else
        Write(data, 100);
    };
    pcm->Play();
    sim->Complete(1);
    ASSERT_TRUE(WaitForCalls(8));
    EXPECT_EQ(sim->Calls().back(), c.queued);
    // The data has not ended: the next completion asks again.
    sim->Complete(1);
    ASSERT_TRUE(WaitFor("empty", 6));
    TStrings errors;
    for (const auto& entry : Log())
      if (entry != "empty" && entry != "start") errors.push_back(entry);
    EXPECT_EQ(errors, c.errors);
  }
}

// The end is recognised by the nil pointer even when the count is not 0. The two "empty" events
// are the priming request and the one that met the end; no block is queued for the second.
TEST_F(Ring, ANilBufferWithACountEndsTheDataLikeACountOfZero) {
  MakeComponent(1);
  Script = {10, kNil};
  pcm->Play();
  sim->Complete(1);
  ASSERT_TRUE(WaitFor("end"));
  EXPECT_EQ(sim->Calls(), (TStrings{"open", "pause", "write 10", "restart", "reset", "close"}));
  EXPECT_EQ(Count("empty"), 2);
}

// Data of odd lengths, fed as the WAV feed does: full blocks, the rest, then 0.
TEST_F(Ring, EveryByteArrivesWhateverTheDataLength) {
  constexpr int kBlock = 16384;
  for (int total : {1, 7, kBlock - 1, kBlock, kBlock + 1, 3 * kBlock + 7, 4 * kBlock,
                    5 * kBlock + 1, 9 * kBlock - 1}) {
    SCOPED_TRACE(total);
    Fresh(TSimWaveOutDriver::TMode::Instant);
    // 16-bit stereo at 65535 Hz: 31 ms between polls with this block size.
    MakeComponent(4, kBlock, 16, 2, 65535);
    int remaining = total;
    OnRefill = [&](int) {
      int n = std::min(remaining, kBlock);
      remaining -= n;
      Write(n ? Next(n) : nullptr, n);
    };
    pcm->Play();
    ASSERT_TRUE(WaitFor("end"));
    EXPECT_EQ(sim->PlayedBytes(), Sent());
    // One request for each block, counting a short last one as whole, plus the one that returns 0.
    // For kBlock + 1 bytes this is 2 + 1 = 3. A total of 1 gives 2, so priming stops at the end
    // mark and does not go on to ask for all four buffers.
    EXPECT_EQ(Count("empty"), (total + kBlock - 1) / kBlock + 1);
    EXPECT_EQ(Log().back(), "end");
  }
}

// Regression: Write tested the slot before it took the ring's lock, so a Write from another
// thread that came in between had both accepted, the second copying over the first (a data
// race on the block and its length, found by the stress rows under ThreadSanitizer).
TEST_F(Ring, OfTwoWritesRacingForOneSlotOnlyTheFirstIsTaken) {
  // A single buffer makes both Writes aim at the same slot. The handler is held at a gate until
  // this thread owns the ring's lock. Its Write of 100 bytes then waits while the 50 bytes from
  // this thread take the slot, and must be refused once it gets the lock.
  MakeComponent(1);
  const std::vector<BYTE> late(100, 0xAA), first(50, 0x55);
  std::atomic<bool> inRefill{false};
  std::mutex gate;
  TCondition opened;
  bool locked = false; // gate
  OnRefill = [&](int call) {
    if (call == 0) return Write(Next(100), 100);
    if (call >= 2) return Write(nullptr, 0);
    inRefill = true;
    {
      std::unique_lock guard(gate);
      opened.Wait(guard, [&] { return locked; });
    }
    try {
      Write(late.data(), 100); // finds the slot free, then waits for the lock the test holds
    } catch (const ELowLVPCMError& e) {
      Note(e.Message());
    }
  };
  pcm->Play();
  sim->Complete(1);
  ASSERT_TRUE(Eventually([&] { return inRefill.load(); }));
  CRITICAL_SECTION& ring = TLowLVPCMTestAccess::RingLock(TLowLVPCMTestAccess::Worker(*pcm));
  // The lock must be taken before the gate opens. In the other order the handler could fill the
  // slot first, and the Write from this thread would be the one refused.
  EnterCriticalSection(&ring);
  {
    std::lock_guard guard(gate);
    locked = true;
  }
  opened.NotifyAll();
  // A real wait (the handler blocks on a lock, not on the clock), long enough for its Write
  // to pass the first test and reach the lock; were it later, it would find the slot filled
  // anyway and the test would show nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  pcm->Write(first.data(), 50); // the lock is this thread's own (it is recursive)
  LeaveCriticalSection(&ring);
  ASSERT_TRUE(WaitForCalls(5)); // the slot queued again, with the first Write's bytes
  sim->Complete(1);
  ASSERT_TRUE(WaitFor("end"));
  EXPECT_EQ(Count("バッファがいっぱいです."), 1) << "the late Write was taken too";
  const auto played = sim->Played();
  ASSERT_EQ(played.size(), 2u);
  // Block 0 is the priming block. Block 1 must match in length and in content, since a late Write
  // that was accepted could change either one.
  EXPECT_EQ(played[1], first);
}

struct TSilenceCase {
  std::uint16_t bits;
  BYTE silence;
};

// Silence is 128 for 8-bit samples, which are unsigned, and 0 for signed 16-bit ones. The blocks
// are copied during the first request, before any Write has changed them. Each block holds 64
// bytes but gets only 3, and the device must be given 3, not the silent rest.
TEST_F(Ring, BlocksHoldSilenceBeforePrimingAndQueueOnlyTheClientsCount) {
  for (const TSilenceCase c : {TSilenceCase{8, 128}, TSilenceCase{16, 0}}) {
    SCOPED_TRACE(c.bits);
    Fresh();
    MakeComponent(3, 64, c.bits);
    std::vector<std::vector<BYTE>> blocks;
    OnRefill = [&](int call) {
      if (call == 0) {
        auto& w = TLowLVPCMTestAccess::Worker(*pcm);
        for (int slot = 0; slot < 3; ++slot) {
          const BYTE* b = TLowLVPCMTestAccess::Block(w, slot);
          blocks.emplace_back(b, b + 64);
        }
      }
      if (call < 3)
        Write(Next(3), 3);
      else
        Write(nullptr, 0);
    };
    pcm->Play();
    // Read right after Play without a wait, so Play must not return before the first request has
    // been handled.
    ASSERT_EQ(blocks.size(), 3u);
    for (const auto& b : blocks) EXPECT_EQ(b, std::vector<BYTE>(64, c.silence));
    sim->CompleteAll();
    ASSERT_TRUE(WaitFor("end"));
    EXPECT_EQ(sim->Calls(), (TStrings{"open", "pause", "write 3", "write 3", "write 3", "restart",
                                      "reset", "close"}));
    EXPECT_EQ(sim->PlayedBytes(), Sent());
  }
}

} // namespace
