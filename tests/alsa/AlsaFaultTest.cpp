// The engine on the real ALSA driver when the device goes away in the middle of a playback:
// ALSA's file plugin writes what reaches "default" into a FIFO whose reader leaves, or into
// a command that exits. The playback must end by itself with OnPlayStop, Stop must return,
// and the program must live on.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "AlsaPlayback.h"

namespace {

// The reading end of a FIFO, as a capture tool holds it: reads until it has `keep` bytes,
// then either closes it (the tool quits) or stops reading until Resume (the tool hangs).
class TFifoReader {
public:
  enum class TAfter { Leave, Stop };

  TFifoReader(const std::string& fifo, std::size_t keep, TAfter after)
      : FKeep(keep), FAfter(after) {
    // Opened first and without blocking, so that the plugin's open for writing finds a reader.
    FFile = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (FFile >= 0) FThread = std::thread([this] { Read(); });
  }
  ~TFifoReader() {
    FQuit = true;
    Resume();
    if (FThread.joinable()) FThread.join();
    if (FFile >= 0) ::close(FFile);
  }
  bool Open() const { return FFile >= 0; }
  bool Done() const { return FDone.load(); }
  // Only once Done.
  const std::vector<BYTE>& Got() const { return FGot; }
  // Once it has stopped reading: waits until the FIFO takes no more, so that the writer is
  // blocked. The plugin writes as fast as it can, so a count that stays put for half a second
  // is a full FIFO (its pages can fill up before its bytes do).
  bool WaitFull() const {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int last = -1, same = 0;
    while (same < 10) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      int queued = -1;
      if (FTaken.load() < FKeep || ::ioctl(FFile, FIONREAD, &queued) != 0 || queued <= 0) continue;
      same = queued == last ? same + 1 : 0;
      last = queued;
    }
    return true;
  }
  // Reads on, to the end of what the writer sends.
  void Resume() { FLimit = SIZE_MAX; }

private:
  void Read() {
    FLimit = FKeep;
    BYTE chunk[4096];
    bool writerSeen = false;
    while (!FQuit) {
      const std::size_t limit = FLimit.load();
      if (FGot.size() >= limit) {
        if (FAfter == TAfter::Leave) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      pollfd p{FFile, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(FFile, chunk, std::min(sizeof chunk, limit - FGot.size()));
      if (n > 0) {
        writerSeen = true;
        if (FGot.size() < FKeep) FGot.insert(FGot.end(), chunk, chunk + n);
        FTaken = FGot.size();
      } else if (n == 0 && writerSeen) {
        break; // the writer has closed its end
      } else if (n == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (FAfter == TAfter::Leave) {
      ::close(FFile);
      FFile = -1;
    }
    FDone = true;
  }

  const std::size_t FKeep;
  const TAfter FAfter;
  int FFile = -1;
  std::vector<BYTE> FGot;
  std::atomic<std::size_t> FLimit{0}, FTaken{0};
  std::atomic<bool> FQuit{false}, FDone{false};
  std::thread FThread;
};

class AlsaFaults : public AlsaPlayback {
protected:
  AlsaFaults() : AlsaPlayback("AlsaFaults") {}
  void SetUp() override {
    // Before the first call into libasound, which reads its configuration once. That file
    // alone: the machine's alsa.conf loads /etc/alsa/conf.d, which may reroute "default".
    setenv("ALSA_CONFIG_PATH", BORV_CAPTURE_CONF, 1);
    StartClient(22050, 16, 16384, 40 * 16384);
  }
  // The file plugin's capture goes into a new FIFO: its path, or "" when it could not be made.
  std::string CaptureIntoFifo() {
    const std::string fifo = folder / "capture.fifo";
    if (::mkfifo(fifo.c_str(), 0600) != 0) return {};
    setenv("BORV_CAPTURE_FILE", fifo.c_str(), 1);
    return fifo;
  }
};

TEST_F(AlsaFaults, TheReaderOfTheFifoLeaves) {
  const std::string fifo = CaptureIntoFifo();
  ASSERT_FALSE(fifo.empty());
  TFifoReader reader(fifo, 65536, TFifoReader::TAfter::Leave);
  ASSERT_TRUE(reader.Open());
  ExpectEndsByItself();
  ASSERT_TRUE(reader.Done());
  // What it took before it left was the start of the data, as played.
  ASSERT_EQ(reader.Got().size(), 65536u);
  EXPECT_TRUE(std::equal(reader.Got().begin(), reader.Got().end(), FData.begin()));
}

// A reader that keeps the FIFO open but reads no more: the plugin's write blocks in the
// kernel, inside libasound, and takes the driver's device thread with it. Stop gives up on
// the device within the driver's limit, and the device is closed as soon as the write
// returns, with the component still there.
TEST_F(AlsaFaults, TheReaderOfTheFifoStopsReading) {
  const std::string fifo = CaptureIntoFifo();
  ASSERT_FALSE(fifo.empty());
  TFifoReader reader(fifo, 65536, TFifoReader::TAfter::Stop);
  ASSERT_TRUE(reader.Open());
  pcm->Play();
  ASSERT_TRUE(reader.WaitFull());
  const auto start = std::chrono::steady_clock::now();
  pcm->Stop();
  const std::chrono::duration<double> stopped = std::chrono::steady_clock::now() - start;
  std::printf("Stop returned after %.3f s\n", stopped.count());
  EXPECT_LT(stopped.count(), 2.5) << "Stop waited for the stuck device";
  EXPECT_EQ(FStops.load(), 1);
  EXPECT_EQ(pcm->lhWaveOut(), 0);
  reader.Resume();
  EXPECT_TRUE(Eventually([&] { return reader.Done(); })) << "the device was never closed";
}

// Opening the file plugin's FIFO waits for a reader; with none, the device cannot be used.
TEST_F(AlsaFaults, TheFifoHasNoReader) {
  const std::string fifo = CaptureIntoFifo();
  ASSERT_FALSE(fifo.empty());
  EXPECT_EQ(BoxesOfPlay(), std::vector<std::string>{"Error|Wave デバイスを使用できません"});
  EXPECT_EQ(FStops.load(), 0);
  EXPECT_EQ(pcm->lhWaveOut(), 0);
  // A reader at last lets the abandoned open finish, and the device is closed at once.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(Eventually([&] { return stresstest::DescriptorCount() == FDescriptors + 1; }))
      << "the device's end of the FIFO stayed open";
  ::close(reader);
}

TEST_F(AlsaFaults, TheCommandTakingTheSoundExits) {
  // The plugin pipes into the command; this one takes 20000 bytes and leaves.
  setenv("BORV_CAPTURE_FILE", "|head -c 20000 >/dev/null", 1);
  ExpectEndsByItself();
}

} // namespace
