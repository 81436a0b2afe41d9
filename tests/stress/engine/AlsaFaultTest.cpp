// The engine on the real ALSA driver when the device goes away in the middle of a playback:
// ALSA's file plugin writes what reaches "default" into a FIFO whose reader leaves, or into
// a command that exits. The playback must end by itself with OnPlayStop, Stop must return,
// and the program must live on.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "FileTestSupport.h"
#include "LowLVPCM.h"
#include "StressSupport.h"
#include "WaveDriver.h"

namespace {

bool Eventually(const std::function<bool()>& condition) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Reads a FIFO until it has `keep` bytes, then closes it, as a capture tool that quits.
class TLeavingReader {
public:
  TLeavingReader(const std::string& fifo, std::size_t keep) : FKeep(keep) {
    // Opened first and without blocking, so that the plugin's open for writing finds a reader.
    FFile = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (FFile >= 0) FThread = std::thread([this] { Read(); });
  }
  ~TLeavingReader() {
    FQuit = true;
    if (FThread.joinable()) FThread.join();
    if (FFile >= 0) ::close(FFile);
  }
  bool Open() const { return FFile >= 0; }
  bool Gone() const { return FGone.load(); }
  // Only once Gone.
  const std::vector<BYTE>& Got() const { return FGot; }

private:
  void Read() {
    BYTE chunk[4096];
    while (!FQuit && FGot.size() < FKeep) {
      pollfd p{FFile, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(FFile, chunk, std::min(sizeof chunk, FKeep - FGot.size()));
      if (n > 0) FGot.insert(FGot.end(), chunk, chunk + n);
    }
    ::close(FFile);
    FFile = -1;
    FGone = true;
  }

  const std::size_t FKeep;
  int FFile = -1;
  std::vector<BYTE> FGot;
  std::atomic<bool> FQuit{false}, FGone{false};
  std::thread FThread;
};

class AlsaFaults : public ::testing::Test {
protected:
  void SetUp() override {
    // Before the first call into libasound, which reads its configuration once.
    setenv("ALSA_CONFIG_PATH", "/usr/share/alsa/alsa.conf:" BORV_CAPTURE_CONF, 1);
    SetWaveOutDriver(NewAlsaWaveOutDriver());
    FDescriptors = stresstest::DescriptorCount();
    for (std::size_t i = 0; i < FData.size(); ++i) FData[i] = static_cast<BYTE>(i * 7 + i / 509);
    pcm = std::make_unique<TLowLVPCM>(nullptr);
    pcm->SetnSamplesPerSec(22050);
    pcm->SetwBitsPerSample(16);
    pcm->SetBufferSize(16384);
    pcm->SetOnBufferEmpty([this](TObject*) {
      const std::size_t count = std::min<std::size_t>(16384, FData.size() - FSent);
      pcm->Write(count ? FData.data() + FSent : nullptr, static_cast<std::int32_t>(count));
      FSent += count;
    });
    pcm->SetOnPlayStop([this](TObject*) { ++FStops; });
    pcm->SetOnPlayEnd([this](TObject*) { ++FEnds; });
  }

  void TearDown() override {
    pcm.reset();
    SetWaveOutDriver(nullptr);
    EXPECT_TRUE(Eventually([&] { return stresstest::DescriptorCount() == FDescriptors; }))
        << "a descriptor of the device was left open";
  }

  // Plays the data out and expects the playback to have ended by itself.
  void ExpectEndsByItself() {
    pcm->Play();
    EXPECT_TRUE(Eventually([&] { return FStops.load() == 1; })) << "no OnPlayStop";
    EXPECT_TRUE(Eventually([&] { return FEnds.load() == 1; })) << "no OnPlayEnd";
    pcm->Stop(); // idle by now: returns at once, with nothing more raised
    EXPECT_EQ(FStops.load(), 1);
    EXPECT_EQ(pcm->lhWaveOut(), 0);
  }

  std::unique_ptr<TLowLVPCM> pcm;
  std::vector<BYTE> FData = std::vector<BYTE>(40 * 16384);
  std::size_t FSent = 0; // the worker's
  std::atomic<int> FStops{0}, FEnds{0};
  int FDescriptors = 0;
  borvtest::TTempFolder folder;
};

TEST_F(AlsaFaults, TheReaderOfTheFifoLeaves) {
  const std::string fifo = folder / "capture.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  setenv("BORV_CAPTURE_FILE", fifo.c_str(), 1);
  TLeavingReader reader(fifo, 65536);
  ASSERT_TRUE(reader.Open());
  ExpectEndsByItself();
  ASSERT_TRUE(reader.Gone());
  // What it took before it left was the start of the data, as played.
  ASSERT_EQ(reader.Got().size(), 65536u);
  EXPECT_TRUE(std::equal(reader.Got().begin(), reader.Got().end(), FData.begin()));
}

TEST_F(AlsaFaults, TheCommandTakingTheSoundExits) {
  // The plugin pipes into the command; this one takes 20000 bytes and leaves.
  setenv("BORV_CAPTURE_FILE", "|head -c 20000 >/dev/null", 1);
  ExpectEndsByItself();
}

} // namespace
