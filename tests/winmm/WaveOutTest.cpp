// The waveOut API's header bookkeeping, over the simulated device.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "MMSystem.h"
#include "SimWaveOut.h"
#include "WaveOutTestSupport.h"

namespace {

// Each test starts with a fresh simulated driver, device 3 opened on it as 8-bit mono, and three
// blocks that are neither prepared nor queued.
class WaveOut : public ::testing::Test {
protected:
  void SetUp() override {
    SetWaveOutDriver(sim);
    WAVEFORMATEX format = Pcm(1, 8000, 8);
    ASSERT_EQ(waveOutOpen(&device, 3, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    // Block b holds 4 + b bytes of value b: five 1s, six 2s, seven 3s. The lengths differ so that
    // the driver's call log ("write 5", "write 6", "write 7") tells which block was written.
    for (BYTE b : {BYTE(1), BYTE(2), BYTE(3)})
      blocks.push_back(std::make_unique<TBlock>(std::vector<BYTE>(4 + b, b)));
  }
  void TearDown() override {
    // A test that closed the device, or made it give up, has no valid handle left, so there is
    // nothing to close here. Otherwise the reset comes first, because waveOutClose refuses while
    // blocks are still queued.
    if (sim->IsOpen()) {
      waveOutReset(device);
      EXPECT_EQ(waveOutClose(device), MMSYSERR_NOERROR);
    }
  }
  // The result of the prepare is dropped on purpose: a header left unprepared makes the write
  // return WAVERR_UNPREPARED, so the returned code covers both steps.
  MMRESULT Queue(TBlock& block) {
    waveOutPrepareHeader(device, &block.header, sizeof(WAVEHDR));
    return waveOutWrite(device, &block.header, sizeof(WAVEHDR));
  }
  DWORD Flags(int i) { return blocks[i]->header.dwFlags.load(); }

  // Replaced by the refusal test with a new driver for each case; TearDown then looks at the
  // latest one.
  std::shared_ptr<TSimWaveOutDriver> sim = std::make_shared<TSimWaveOutDriver>();
  HWAVEOUT device = nullptr;
  std::vector<std::unique_ptr<TBlock>> blocks;
};

TEST_F(WaveOut, HeadersFinishInQueueOrderAndKeepDoneAfterUnprepare) {
  EXPECT_EQ(sim->OpenDeviceID(), 3u);
  auto handle = reinterpret_cast<std::uintptr_t>(device);
  EXPECT_TRUE(handle != 0 && handle <= 0x7fffffff) << "fits the engine's signed 32-bit handle";
  for (auto& b : blocks) ASSERT_EQ(Queue(*b), MMSYSERR_NOERROR);
  EXPECT_EQ(Flags(0), WHDR_PREPARED | WHDR_INQUEUE);
  // A queued header keeps its prepared mark when the unprepare is refused; the flags checked after
  // Complete still hold WHDR_PREPARED.
  EXPECT_EQ(waveOutUnprepareHeader(device, &blocks[0]->header, sizeof(WAVEHDR)),
            WAVERR_STILLPLAYING);
  // Finishes the two oldest blocks and returns how many it finished; the third must stay in the
  // queue.
  EXPECT_EQ(sim->Complete(2), 2);
  EXPECT_EQ(Flags(0), WHDR_PREPARED | WHDR_DONE);
  EXPECT_EQ(Flags(1), WHDR_PREPARED | WHDR_DONE);
  EXPECT_EQ(Flags(2), WHDR_PREPARED | WHDR_INQUEUE);
  EXPECT_EQ(waveOutUnprepareHeader(device, &blocks[0]->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  // Unprepare takes away only the prepared mark, so a client can still see afterwards that the
  // block has finished.
  EXPECT_EQ(Flags(0), WHDR_DONE);
  EXPECT_EQ(waveOutUnprepareHeader(device, &blocks[0]->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR)
      << "a header that is not prepared";
  EXPECT_EQ(sim->Played(), (std::vector<std::vector<BYTE>>{blocks[0]->data, blocks[1]->data}));
  // Written again: done is cleared until it has played once more.
  ASSERT_EQ(Queue(*blocks[0]), MMSYSERR_NOERROR);
  EXPECT_EQ(Flags(0), WHDR_PREPARED | WHDR_INQUEUE);
}

TEST_F(WaveOut, WritingAnUnpreparedOrQueuedHeaderIsRefused) {
  EXPECT_EQ(waveOutWrite(device, &blocks[0]->header, sizeof(WAVEHDR)), WAVERR_UNPREPARED);
  ASSERT_EQ(Queue(*blocks[0]), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutWrite(device, &blocks[0]->header, sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
  EXPECT_EQ(waveOutPrepareHeader(device, &blocks[1]->header, 32), MMSYSERR_INVALPARAM)
      << "the header size is that of this build's WAVEHDR";
  // Only the accepted write of the 5-byte block reaches the driver; the two refused writes and the
  // refused prepare leave no entry.
  EXPECT_EQ(sim->Calls(), (std::vector<std::string>{"open", "write 5"}));
}

TEST_F(WaveOut, ResetFinishesEveryQueuedHeader) {
  for (auto& b : blocks) Queue(*b);
  EXPECT_EQ(waveOutReset(device), MMSYSERR_NOERROR);
  // The flags are read straight after the reset with no waiting, so every header must be done by
  // the time waveOutReset returns. The prepared mark stays until the client unprepares.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Flags(i), WHDR_PREPARED | WHDR_DONE) << i;
  EXPECT_EQ(sim->Queued(), 0);
  EXPECT_TRUE(sim->Played().empty()) << "dropped, not played";
  EXPECT_EQ(waveOutClose(device), MMSYSERR_NOERROR);
}

// A device that refuses its reset or its close is given up: the refusal is returned, every
// header comes back done (its block may be freed at once), the device is ended and the
// handle closed, so the caller keeps nothing of it and has nothing to try again.
TEST_F(WaveOut, ARefusedResetOrCloseGivesTheDeviceUp) {
  // One refusal: refuse arms the simulated driver to fail, call is the API function that meets the
  // failure, and calls is the whole driver log expected at the end.
  struct TCase {
    const char* name;
    void (TSimWaveOutDriver::*refuse)(int times);
    MMRESULT (*call)(HWAVEOUT);
    std::vector<std::string> calls;
  };
  const TCase cases[] = {
      {"reset",
       &TSimWaveOutDriver::FailReset,
       waveOutReset,
       {"open", "write 5", "write 6", "write 7", "reset"}},
      {"close", &TSimWaveOutDriver::FailClose, waveOutClose, {"open", "close"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first round closes the device SetUp opened; in the second, the device given up in the
    // first is already closed. A new driver per round starts the call log empty.
    if (sim->IsOpen()) {
      ASSERT_EQ(waveOutClose(device), MMSYSERR_NOERROR);
    }
    sim = std::make_shared<TSimWaveOutDriver>();
    SetWaveOutDriver(sim);
    WAVEFORMATEX format = Pcm(1, 8000, 8);
    ASSERT_EQ(waveOutOpen(&device, 3, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    // Only the reset case queues blocks: a close with blocks queued would be turned down before
    // the driver's own close was tried.
    if (c.call == waveOutReset)
      for (auto& b : blocks) Queue(*b);
    ((*sim).*c.refuse)(1);
    EXPECT_EQ(c.call(device), MMSYSERR_ERROR);
    for (int i = 0; c.call == waveOutReset && i < 3; ++i)
      EXPECT_EQ(Flags(i), WHDR_PREPARED | WHDR_DONE) << i;
    EXPECT_FALSE(sim->IsOpen());
    EXPECT_EQ(sim->Queued(), 0);
    EXPECT_TRUE(sim->Played().empty());
    // Both calls are stopped at the handle, so the log compared below gains neither a pause nor a
    // further close. After a refused reset it ends with "reset", with no close of the stream.
    EXPECT_EQ(waveOutPause(device), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(waveOutClose(device), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(sim->Calls(), c.calls);
  }
}

// A driver that keeps every done report it was given, to make it after the device has gone,
// as a device thread let go of does once its library comes back.
class TLateReportsDriver final : public TWaveOutDriver {
public:
  // Write ignores its data and reports nothing, so a block stays queued until a reset or until the
  // test runs a kept report itself.
  class TStream final : public TWaveOutStream {
  public:
    explicit TStream(MMRESULT reset) : FReset(reset) {}
    void Write(const BYTE*, DWORD) override {}
    MMRESULT Pause() override { return MMSYSERR_NOERROR; }
    MMRESULT Restart() override { return MMSYSERR_NOERROR; }
    MMRESULT Reset() override { return FReset; }
    MMRESULT Close() override { return MMSYSERR_NOERROR; }

  private:
    // Fixed when the stream is opened: changing the driver's reset member later affects only
    // streams opened after that.
    const MMRESULT FReset;
  };
  MMRESULT Open(UINT, const WAVEFORMATEX&, std::function<void()> blockDone,
                std::unique_ptr<TWaveOutStream>& stream) override {
    // One report per successful or failed round of opening is kept in order, so a position in
    // reports identifies the device it belongs to.
    reports.push_back(std::move(blockDone));
    stream = std::make_unique<TStream>(reset);
    return MMSYSERR_NOERROR;
  }
  MMRESULT reset = MMSYSERR_NOERROR;
  std::vector<std::function<void()>> reports;
};

// The report holds what it reports to: once the handle is closed, or the device given up, a
// report finds nothing to mark, and never the memory of a device that has gone.
TEST(WaveOutLateReport, AfterTheHandleIsClosedMarksNothing) {
  auto driver = std::make_shared<TLateReportsDriver>();
  SetWaveOutDriver(driver);
  WAVEFORMATEX format = Pcm(1, 8000, 8);
  TBlock block(std::vector<BYTE>(8, 1));
  // The same header goes through both ways of losing a device: an orderly reset and close, then a
  // refused reset that ends the device by itself.
  for (const MMRESULT reset : {MMSYSERR_NOERROR, MMSYSERR_ERROR}) {
    SCOPED_TRACE(reset == MMSYSERR_NOERROR ? "closed" : "given up after a refused reset");
    driver->reset = reset;
    HWAVEOUT device = nullptr;
    ASSERT_EQ(waveOutOpen(&device, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    waveOutPrepareHeader(device, &block.header, sizeof(WAVEHDR));
    ASSERT_EQ(waveOutWrite(device, &block.header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutReset(device), reset);
    EXPECT_EQ(block.header.dwFlags.load(), WHDR_PREPARED | WHDR_DONE);
    // After a refused reset the handle is already closed, so there is nothing to unprepare or
    // close through it. The block then keeps prepared and done; in the orderly round it keeps done
    // alone.
    if (reset == MMSYSERR_NOERROR) {
      ASSERT_EQ(waveOutUnprepareHeader(device, &block.header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
      ASSERT_EQ(waveOutClose(device), MMSYSERR_NOERROR);
    }
    // A block of the next device, written while the late report comes.
    driver->reset = MMSYSERR_NOERROR;
    HWAVEOUT next = nullptr;
    ASSERT_EQ(waveOutOpen(&next, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    TBlock other(std::vector<BYTE>(8, 2));
    waveOutPrepareHeader(next, &other.header, sizeof(WAVEHDR));
    ASSERT_EQ(waveOutWrite(next, &other.header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    // The two rounds leave different flags, so the value is noted here and compared after the
    // report instead of being written out.
    const DWORD before = block.header.dwFlags.load();
    // Each round opens two devices, so the last report belongs to next and the one before it to
    // the device that has gone: index 0 of 2 in the first round, index 2 of 4 in the second.
    driver->reports[driver->reports.size() - 2]();
    EXPECT_EQ(block.header.dwFlags.load(), before);
    EXPECT_EQ(other.header.dwFlags.load(), WHDR_PREPARED | WHDR_INQUEUE)
        << "another device's block was reported by the late report";
    EXPECT_EQ(waveOutReset(next), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(next), MMSYSERR_NOERROR);
    // Drops the marks of this round, so that the next one prepares and writes the block from a
    // clean header.
    block.header.dwFlags = 0;
  }
  SetWaveOutDriver(nullptr);
}

TEST_F(WaveOut, PausedDeviceFinishesNothingUntilRestarted) {
  waveOutPause(device);
  Queue(*blocks[0]);
  // Complete returns the number of blocks it finished: 0 while paused, though one is queued. The
  // same block finishes after the restart, so the pause held it without losing it.
  EXPECT_EQ(sim->Complete(1), 0);
  waveOutRestart(device);
  EXPECT_EQ(sim->Complete(1), 1);
}

TEST_F(WaveOut, PacedDeviceFinishesOnItsOwnAndAStallHoldsIt) {
  sim->SetMode(TSimWaveOutDriver::TMode::Paced, 100.0);
  Queue(*blocks[0]);
  // Nobody calls Complete in this mode; the device marks the block by itself, so the test has to
  // wait for the flag.
  EXPECT_TRUE(Eventually([&] { return Flags(0) & WHDR_DONE; }));
  // The stall is set before the block is queued; the other way round, the block could finish
  // first. Its 6 bytes at 8000 bytes a second last only 0.75 ms.
  sim->Stall(true);
  Queue(*blocks[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(20)); // many times its playing time
  EXPECT_EQ(Flags(1) & WHDR_DONE, 0u);
  sim->Stall(false);
  EXPECT_TRUE(Eventually([&] { return Flags(1) & WHDR_DONE; }));
}

struct TOpenCase {
  const char* name;
  WAVEFORMATEX format;
  DWORD flags;
  MMRESULT expected;
};

TEST(WaveOutOpen, ChecksTheFormatAndTheFlags) {
  auto sim = std::make_shared<TSimWaveOutDriver>();
  SetWaveOutDriver(sim);
  WAVEFORMATEX badAlign = Pcm(2, 8000, 16);
  // Two channels of 16 bits make a frame of 4 bytes, so an alignment of 2 contradicts the rest of
  // the format.
  badAlign.nBlockAlign = 2;
  WAVEFORMATEX notPcm = Pcm(1, 8000, 8);
  notPcm.wFormatTag = 3;
  const TOpenCase cases[] = {
      {"16-bit stereo", Pcm(2, 44100, 16), CALLBACK_NULL, MMSYSERR_NOERROR},
      {"24 bits", Pcm(1, 8000, 24), CALLBACK_NULL, WAVERR_BADFORMAT},
      {"block align", badAlign, CALLBACK_NULL, WAVERR_BADFORMAT},
      {"format tag", notPcm, CALLBACK_NULL, WAVERR_BADFORMAT},
      {"callback flag", Pcm(1, 8000, 8), 0x00030000, MMSYSERR_INVALFLAG},
  };
  for (const auto& c : cases) {
    HWAVEOUT device = nullptr;
    EXPECT_EQ(waveOutOpen(&device, WAVE_MAPPER, &c.format, 0, 0, c.flags), c.expected) << c.name;
    if (c.expected == MMSYSERR_NOERROR) {
      EXPECT_EQ(waveOutClose(device), MMSYSERR_NOERROR);
    }
  }
  // The format is valid this time, so the error comes from the driver's open and must reach the
  // caller unchanged.
  sim->FailOpen(MMSYSERR_BADDEVICEID);
  HWAVEOUT device = nullptr;
  WAVEFORMATEX format = Pcm(1, 8000, 8);
  EXPECT_EQ(waveOutOpen(&device, 0, &format, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
  // The first open and close belong to the accepted format and the last open to the refused
  // device. The four bad cases add nothing, so they are turned away before the driver is asked.
  EXPECT_EQ(sim->Calls(), (std::vector<std::string>{"open", "close", "open"}));
}

} // namespace
