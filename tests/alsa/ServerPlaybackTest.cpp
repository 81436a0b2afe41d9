// The engine on the ALSA driver through a real sound server, as a desktop plays the preview:
// a private PulseAudio and PipeWire (scripts/sound-server), each case on both. The server's
// own record says what was heard, its stream log how long the device was held.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AlsaPlayback.h"
#include "RowName.h"
#include "SoundServer.h"
#include "borvwave.h"

namespace {

using namespace std::chrono_literals;
using borvtest::TServerKind;
using borvtest::TSoundServer;

// One second of the preview's format, in the feed's blocks.
constexpr DWORD kRate = PreviewFile.SampleRate;
constexpr std::uint32_t kBlockBytes = FeedBufferSize;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct TServerRow {
  std::string name;
  TServerKind kind;
};

class ServerPlayback : public AlsaPlayback, public ::testing::WithParamInterface<TServerRow> {
public:
  const TServerRow* const row = &GetParam();

protected:
  ServerPlayback() : AlsaPlayback("ServerPlayback") {}
  void SetUp() override {
    server = std::make_unique<TSoundServer>(row->kind, folder / "server", kRate);
    std::string log;
    ASSERT_TRUE(server->Start(log)) << log;
    std::printf("%s ready in %.3f s\n", borvtest::ServerName(row->kind),
                server->StartTime().count());
    server->UseFromThisProcess();
    StartClient(kRate, 16, kBlockBytes, kRate * 2);
    // Worker thread; a start after this plays the data from its beginning again.
    pcm->SetOnPlayStop([this](TObject*) {
      stopAt = TSoundServer::Now();
      FSent = 0;
      ++FStops;
    });
  }
  void TearDown() override {
    AlsaPlayback::TearDown();
    server.reset();
  }

  std::vector<std::int16_t> Samples() const { return borvtest::SamplesOfS16(FData); }
  // The server's record once it holds the data whole, or as it is when the wait gives up;
  // says how much of it was there.
  std::vector<std::int16_t> RecordHoldingTheData(const char* what) const {
    const auto samples = Samples();
    auto record = server->RecordOnce(
        [&](const auto& record) { return borvtest::FindPlayed(record, samples).has_value(); });
    borvtest::PrintHeard(what, borvtest::HeardOf(record, samples), samples.size(), kRate);
    return record;
  }
  // The server has had at least `count` streams and has closed every one. (The pulse plugin
  // makes a new stream at each prepare: one playback may have had several.)
  bool AllStreamsGone(std::size_t count = 1) {
    const auto streams = server->Streams();
    return streams.size() >= count &&
           std::all_of(streams.begin(), streams.end(), [](const auto& s) { return s.removed; });
  }
  // From the first stream made at or after `since` to the end of the last, once all are gone.
  double Lifetime(double since) {
    double first = 0, last = 0;
    for (const auto& stream : server->Streams()) {
      if (stream.created < since) continue;
      if (first == 0) first = stream.created;
      last = std::max(last, stream.removed.value_or(0));
    }
    return last - first;
  }

  std::unique_ptr<TSoundServer> server;
  std::atomic<double> stopAt{0};
};

// The whole second, sample for sample, and the device let go of soon after its last sound:
// the pulse plugin's frozen delay once kept it 2 s longer, until the driver's stuck limit.
TEST_P(ServerPlayback, PlaysEverySampleAndLetsTheDeviceGoWhenItEnds) {
  ExpectEndsByItself();
  ASSERT_TRUE(Eventually([&] { return AllStreamsGone(); })) << "the stream was never closed";
  const auto record = RecordHoldingTheData("the tone");
  const auto at = borvtest::FindPlayed(record, Samples());
  ASSERT_TRUE(at.has_value()) << "the server did not play the data as written (" << record.size()
                              << " samples in its record)";
  const double lifetime = Lifetime(0);
  std::printf("stream lifetime %.3f s for 1.000 s of audio\n", lifetime);
  EXPECT_LT(lifetime, 1.75) << "the device was held long after the last sound";
  EXPECT_LT(stopAt.load() - server->Streams().front().created, 1.75) << "OnPlayStop came late";
}

// A second Play while the first plays stops it and starts again from the first sample; the
// component goes mid-tone at once.
TEST_P(ServerPlayback, ASecondPlayRestartsFromTheFirstSample) {
  pcm->Play();
  std::this_thread::sleep_for(300ms);
  pcm->Play();
  EXPECT_EQ(FStops.load(), 1);
  std::this_thread::sleep_for(300ms);
  const auto started = std::chrono::steady_clock::now();
  pcm.reset();
  const std::chrono::duration<double> teardown = std::chrono::steady_clock::now() - started;
  EXPECT_LT(teardown.count(), 1.0) << "the component took long to go mid-tone";
  EXPECT_EQ(FStops.load(), 2);
  ASSERT_TRUE(Eventually([&] { return AllStreamsGone(2); }));
  const auto samples = Samples();
  const std::vector<std::int16_t> start(samples.begin(), samples.begin() + kRate / 10);
  // Twice the start, the second whole.
  const auto twice = [&](const std::vector<std::int16_t>& r) {
    const auto first = borvtest::FindPlayed(r, start);
    if (!first) return false;
    const std::vector<std::int16_t> after(r.begin() + static_cast<long>(*first + 1), r.end());
    return borvtest::FindPlayed(after, start).has_value();
  };
  const auto record = server->RecordOnce(twice);
  const auto first = borvtest::FindPlayed(record, start);
  ASSERT_TRUE(first.has_value()) << "the first playback did not start with the first sample";
  const std::vector<std::int16_t> after(record.begin() + static_cast<long>(*first + 1),
                                        record.end());
  borvtest::PrintHeard("the start of the second tone", borvtest::HeardOf(after, start),
                       start.size(), kRate);
  EXPECT_TRUE(borvtest::FindPlayed(after, start).has_value())
      << "the second playback did not start from the first sample";
}

// A server that dies (SIGKILL) mid-tone: the playback ends by itself within the driver's
// stuck limit without a busy loop; while no server runs a start shows the device box; once
// the server is back a start plays again.
TEST_P(ServerPlayback, AServerKilledMidToneEndsThePlaybackAndComesBack) {
  pcm->Play();
  std::this_thread::sleep_for(300ms);
  const double cpuBefore = CpuSeconds();
  const auto killed = std::chrono::steady_clock::now();
  server->Kill();
  ASSERT_TRUE(Eventually([&] { return FStops.load() == 1; })) << "no OnPlayStop";
  const std::chrono::duration<double> ended = std::chrono::steady_clock::now() - killed;
  const double cpu = CpuSeconds() - cpuBefore;
  std::printf("ended %.3f s after the kill, %.3f s of CPU meanwhile\n", ended.count(), cpu);
  EXPECT_LT(ended.count(), 3.5) << "the playback outlived the stuck limit";
  EXPECT_LT(cpu, 0.5 * ended.count()) << "the device thread spun while the server was gone";
  EXPECT_EQ(pcm->lhWaveOut(), 0);

  EXPECT_EQ(BoxesOfPlay(), std::vector<std::string>{"Error|Wave デバイスを使用できません"});

  std::string log;
  ASSERT_TRUE(server->Start(log)) << log;
  FStops = 0;
  FEnds = 0;
  ExpectEndsByItself();
  EXPECT_TRUE(
      borvtest::FindPlayed(RecordHoldingTheData("the tone after the server came back"), Samples())
          .has_value())
      << "the server that came back did not play the data";
}

// Eight starts 120 ms apart, as quick presses: every stream but the last is stopped at once,
// the last plays out and is let go of soon after; nothing stays open.
TEST_P(ServerPlayback, EightPlaysInARowLeaveNothingOpen) {
  double lastStart = 0;
  for (int i = 0; i < 8; ++i) {
    lastStart = TSoundServer::Now();
    pcm->Play();
    std::this_thread::sleep_for(120ms);
  }
  ASSERT_TRUE(Eventually([&] { return FStops.load() == 8; }));
  ASSERT_TRUE(Eventually([&] { return AllStreamsGone(8); }));
  const double lifetime = Lifetime(lastStart);
  std::printf("last stream lifetime %.3f s\n", lifetime);
  EXPECT_LT(lifetime, 1.75) << "the last stream was held long after its last sound";
  EXPECT_TRUE(borvtest::FindPlayed(RecordHoldingTheData("the last tone"), Samples()).has_value())
      << "the last playback was not heard whole";
}

INSTANTIATE_TEST_SUITE_P(, ServerPlayback,
                         ::testing::Values(TServerRow{"PulseAudio", TServerKind::Pulse},
                                           TServerRow{"PipeWire", TServerKind::PipeWire}),
                         borvtest::RowName);

} // namespace
