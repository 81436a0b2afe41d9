// What every wave-output driver promises the API layer, one set of cases run on each row of
// one table: the simulated device, and every driver of the program's table (WaveDrivers.cpp)
// into each sink that ALSA's "default" can lead to: the file plugin, the test card (also with
// the frozen delay that sound servers report once the data has run out), and a private
// PulseAudio and PipeWire. Each sink's own record says what it played and when.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AlsaPcm.h"
#include "Eventually.h"
#include "FileTestSupport.h"
#include "MMSystem.h"
#include "RowName.h"
#include "SimWaveOut.h"
#include "SoundServer.h"
#include "WaveDriver.h"
#include "borvwave.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// The preview's own format: what the servers' sinks run at, so their record is exact.
constexpr DWORD kRate = PreviewFile.SampleRate;
const WAVEFORMATEX kFormat = PcmWaveFormat(1, kRate, 16);
constexpr std::size_t kFrame = 2;
// A server's record grows in its sink's chunks, behind what the server counts as played: up
// to 30 ms of it is allowed where a test compares the two (seen: 17 ms on PulseAudio under
// ASan).
constexpr std::size_t kRecordLag = kRate * 30 / 1000;

// Samples that are never 0, so that a server's record shows where a stream starts.
std::vector<BYTE> Pattern(std::size_t bytes, int seed) {
  std::vector<BYTE> data(bytes);
  for (std::size_t i = 0; i < bytes; i += 2) {
    const auto sample = static_cast<std::uint16_t>(1 + (i / 2 * 37 + seed * 7919) % 30000);
    data[i] = static_cast<BYTE>(sample & 0xff);
    if (i + 1 < bytes) data[i + 1] = static_cast<BYTE>(sample >> 8);
  }
  return data;
}

std::vector<BYTE> WholeFrames(const std::vector<BYTE>& bytes) {
  return {bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / kFrame * kFrame)};
}

class DriverContract;

// What a sink has of a test's: the folder of its files, and its server where it has one.
struct TSinkPlace {
  borvtest::TTempFolder folder;
  std::unique_ptr<borvtest::TSoundServer> server;
};

// Where a driver's sound goes, and how the test reads what was played there.
struct TSink {
  const char* name;
  // Before the driver opens its device: the sink, its record, and ALSA's way to it.
  std::function<void(TSinkPlace&)> setUp;
  // What it has played so far, whole frames from the first of this stream; nullopt where
  // it plays at once (the file plugin over the null device, whose file also lags behind by
  // what the plugin still buffers).
  std::function<std::optional<std::vector<BYTE>>(DriverContract&)> played;
  // Everything it was given, once the device is closed.
  std::function<std::vector<BYTE>(DriverContract&)> playedAfterClose;
  // Its record grows in its own chunks, behind what it counts as played.
  bool chunked = false;
};

struct TContractRow {
  std::string name;
  // nullptr: the simulated device, paced.
  std::shared_ptr<TWaveOutDriver> (*make)(const TWaveOutDriverOptions&);
  const TSink* sink;
};

class DriverContract : public ::testing::TestWithParam<TContractRow>, public TSinkPlace {
public:
  static const std::vector<TContractRow>& Rows();
  const TContractRow* const row = &GetParam();

  std::shared_ptr<TSimWaveOutDriver> sim;

protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(row->sink->setUp(*this));
    if (row->make) {
      driver = row->make({});
    } else {
      sim = std::make_shared<TSimWaveOutDriver>(TSimWaveOutDriver::TMode::Paced);
      driver = sim;
    }
  }

  void TearDown() override {
    StopWatching();
    stream.reset();
    unsetenv("BORV_SINK_FROZEN_DELAY");
  }

  bool Simulated() const { return !row->make; }

  void Open() {
    ASSERT_EQ(driver->Open(
                  WAVE_MAPPER, kFormat, [this] { BlockDone(); }, stream),
              MMSYSERR_NOERROR);
    ASSERT_TRUE(stream);
    StartWatching();
  }

  // Device thread.
  void BlockDone() {
    std::lock_guard guard(lock);
    done.push_back(TClock::now());
  }
  std::size_t DoneCount() {
    std::lock_guard guard(lock);
    return done.size();
  }
  ::testing::AssertionResult AllDone(std::size_t n) {
    const auto start = TClock::now();
    if (Eventually([&] { return DoneCount() >= n; })) return ::testing::AssertionSuccess();
    const std::chrono::duration<double> waited = TClock::now() - start;
    return ::testing::AssertionFailure()
           << DoneCount() << " of " << n << " blocks reported done after " << waited.count()
           << " s";
  }

  std::optional<std::vector<BYTE>> Played() { return row->sink->played(*this); }
  // Once the device is closed, at least `bytes` of it: a server's record lags behind what it
  // played by what its reader has not copied yet (a close that cut the end shows as silence).
  std::vector<BYTE> PlayedAfterClose(std::size_t bytes) {
    return PlayedAfterClose([bytes](const std::vector<BYTE>& p) { return p.size() >= bytes; });
  }
  // The same, waiting until `enough` holds of it: a record that also holds the start of
  // forgotten blocks reaches a size before it holds the end of what followed them.
  std::vector<BYTE> PlayedAfterClose(const std::function<bool(const std::vector<BYTE>&)>& enough) {
    std::vector<BYTE> played = row->sink->playedAfterClose(*this);
    if (row->sink->chunked)
      Eventually([&] { return enough(played = row->sink->playedAfterClose(*this)); });
    return played;
  }

  // On a server's row: how much of `wanted` it played (for scripts/soak-servers).
  void SayHeard(const char* what, const std::vector<BYTE>& played,
                const std::vector<BYTE>& wanted) {
    if (server)
      borvtest::PrintHeard(
          what, borvtest::HeardOf(borvtest::SamplesOfS16(played), borvtest::SamplesOfS16(wanted)),
          wanted.size() / kFrame, kRate);
  }

  // A thread that notes how much the device had played, between which two moments it looked.
  void StartWatching() {
    watching = true;
    watcher = std::thread([this] {
      while (watching) {
        const auto before = TClock::now();
        const auto played = Played();
        const auto after = TClock::now();
        if (played) {
          std::lock_guard guard(lock);
          timeline.push_back({before, after, played->size() / kFrame});
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  void StopWatching() {
    watching = false;
    if (watcher.joinable()) watcher.join();
  }
  // At most what the device had played at `when`: what the first look begun after it saw.
  std::optional<std::size_t> PlayedBy(TClock::time_point when) {
    std::lock_guard guard(lock);
    for (const auto& look : timeline)
      if (look.before >= when) return look.frames;
    return std::nullopt;
  }
  // By when the device had played `frames`: the end of the first look that saw them.
  std::optional<TClock::time_point> HeardAt(std::size_t frames) {
    std::lock_guard guard(lock);
    for (const auto& look : timeline)
      if (look.frames >= frames) return look.after;
    return std::nullopt;
  }

  struct TLook {
    TClock::time_point before, after;
    std::size_t frames;
  };
  std::shared_ptr<TWaveOutDriver> driver;
  std::unique_ptr<TWaveOutStream> stream;
  std::mutex lock;
  std::vector<TClock::time_point> done;
  std::vector<TLook> timeline;
  std::atomic<bool> watching{false};
  std::thread watcher;
};

std::vector<BYTE> ServerPlayed(TSinkPlace& test) {
  const auto record = test.server->Record();
  std::size_t start = 0;
  while (start < record.size() && record[start] == 0) ++start;
  std::vector<BYTE> bytes;
  for (std::size_t i = start; i < record.size(); ++i) {
    bytes.push_back(static_cast<BYTE>(record[i] & 0xff));
    bytes.push_back(static_cast<BYTE>(static_cast<std::uint16_t>(record[i]) >> 8));
  }
  return bytes;
}

void StartServer(TSinkPlace& test, borvtest::TServerKind kind) {
  test.server = std::make_unique<borvtest::TSoundServer>(kind, test.folder / "server", kRate);
  std::string log;
  ASSERT_TRUE(test.server->Start(log)) << log;
  test.server->UseFromThisProcess();
}

void UseTestCard(TSinkPlace& test) {
  const std::string conf = test.folder / "alsa.conf";
  std::ofstream(conf) << "pcm_type.borvsink { lib \"" BORV_SINK_MODULE "\" }\n"
                      << "pcm.!default { type borvsink }\n";
  setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
  setenv("BORV_SINK_RECORD", (test.folder / "played.raw").c_str(), 1);
}

std::vector<BYTE> PlayedFile(TSinkPlace& test) {
  return borvtest::ReadAll(test.folder / "played.raw");
}

const TSink kSimulated = {"Sim", [](TSinkPlace&) {},
                          [](DriverContract& t) { return t.sim->PlayedBytes(); },
                          [](DriverContract& t) { return t.sim->PlayedBytes(); }};

// The sinks of ALSA's "default".
const TSink kSinks[] = {
    {"FilePlugin",
     [](TSinkPlace& t) {
       setenv("ALSA_CONFIG_PATH", BORV_CAPTURE_CONF, 1);
       setenv("BORV_CAPTURE_FILE", (t.folder / "played.raw").c_str(), 1);
     },
     [](DriverContract&) { return std::optional<std::vector<BYTE>>(); }, PlayedFile},
    {"TestCard", UseTestCard, PlayedFile, PlayedFile},
    {"FrozenCard",
     [](TSinkPlace& t) {
       setenv("BORV_SINK_FROZEN_DELAY", "300", 1);
       UseTestCard(t);
     },
     PlayedFile, PlayedFile},
    {"PulseAudio", [](TSinkPlace& t) { StartServer(t, borvtest::TServerKind::Pulse); },
     ServerPlayed, ServerPlayed, true},
    {"PipeWire", [](TSinkPlace& t) { StartServer(t, borvtest::TServerKind::PipeWire); },
     ServerPlayed, ServerPlayed, true},
};

// The simulated device, then each driver of the program into each sink.
const std::vector<TContractRow>& DriverContract::Rows() {
  static const std::vector<TContractRow> rows = [] {
    std::vector<TContractRow> all{{kSimulated.name, nullptr, &kSimulated}};
    for (const TWaveOutDriverRow& driver : WaveOutDrivers())
      for (const TSink& sink : kSinks)
        all.push_back({std::string(driver.name) + "_" + sink.name, driver.make, &sink});
    return all;
  }();
  return rows;
}

INSTANTIATE_TEST_SUITE_P(, DriverContract, ::testing::ValuesIn(DriverContract::Rows()),
                         borvtest::RowName);

// Where the start of `wanted` is in `played`, and how much of it follows there.
std::string Where(const std::vector<BYTE>& played, const std::vector<BYTE>& wanted) {
  const auto at = std::search(played.begin(), played.end(), wanted.begin(), wanted.begin() + 64);
  if (at == played.end())
    return "; its first frames are nowhere in the " + std::to_string(played.size()) +
           " bytes played";
  const auto [p, w] = std::mismatch(at, played.end(), wanted.begin(), wanted.end());
  return "; it starts at byte " + std::to_string(at - played.begin()) + " of " +
         std::to_string(played.size()) + " played, and " + std::to_string(w - wanted.begin()) +
         " of its " + std::to_string(wanted.size()) + " bytes follow";
}

// Odd sizes: every block but the last two ends in half a frame.
TEST_P(DriverContract, PlaysTheBytesInOrderWithoutTrailingPartialFrames) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::vector<std::size_t> sizes = {4097, 3, 8191, 16384, 2};
  std::vector<std::vector<BYTE>> blocks;
  std::vector<BYTE> expected;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    blocks.push_back(Pattern(sizes[i], static_cast<int>(i)));
    // The simulated device records whole blocks: the engine's feed tests compare them with
    // the client's bytes. Every real driver drops the half frame.
    const auto heard = Simulated() ? blocks.back() : WholeFrames(blocks.back());
    expected.insert(expected.end(), heard.begin(), heard.end());
  }
  for (const auto& b : blocks) stream->Write(b.data(), static_cast<DWORD>(b.size()));
  ASSERT_TRUE(AllDone(blocks.size()));
  EXPECT_EQ(stream->Close(), MMSYSERR_NOERROR);
  StopWatching();
  auto played = PlayedAfterClose(expected.size());
  SayHeard("the blocks", played, expected);
  ASSERT_GE(played.size(), expected.size()) << "the device played less than it was given";
  played.resize(expected.size()); // a server's record goes on with silence
  EXPECT_EQ(played, expected);
}

// Six blocks of 100 ms: each reported once, in order, after its last frame was heard, and the
// last one promptly (a device that reports it only at its stuck limit takes 2 s more).
TEST_P(DriverContract, ReportsEachBlockOnceInOrderOnlyOnceItIsHeard) {
  ASSERT_NO_FATAL_FAILURE(Open());
  constexpr std::size_t kBlockFrames = kRate / 10;
  std::vector<std::vector<BYTE>> blocks;
  for (int i = 0; i < 6; ++i) blocks.push_back(Pattern(kBlockFrames * kFrame, i));
  const auto start = TClock::now();
  for (const auto& b : blocks) stream->Write(b.data(), static_cast<DWORD>(b.size()));
  ASSERT_TRUE(AllDone(blocks.size()));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(DoneCount(), blocks.size()) << "a block reported twice, or one never written";
  StopWatching();
  std::vector<TClock::time_point> times;
  {
    std::lock_guard guard(lock);
    times = done;
  }
  const std::size_t chunk = row->sink->chunked ? kRecordLag : 0;
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    const auto played = PlayedBy(times[k]);
    if (!played) continue; // a device that plays at once
    EXPECT_GE(*played + chunk, (k + 1) * kBlockFrames)
        << "block " << k << " reported before it was heard";
  }
  const auto heardAll = HeardAt(blocks.size() * kBlockFrames).value_or(start);
  const std::chrono::duration<double> late = times.back() - heardAll;
  EXPECT_LT(late.count(), 1.0) << "the last block was reported " << late.count()
                               << " s after it was heard";
}

// First while paused, where nothing of them has played (on every device), then while they
// play (on the devices that play in real time, where they are still queued then).
TEST_P(DriverContract, ResetForgetsTheQueuedBlocks) {
  ASSERT_NO_FATAL_FAILURE(Open());
  constexpr std::size_t kBlockFrames = kRate / 10;
  std::vector<std::vector<BYTE>> blocks;
  for (int i = 0; i < 10; ++i) blocks.push_back(Pattern(kBlockFrames * kFrame, i));
  ASSERT_EQ(stream->Pause(), MMSYSERR_NOERROR);
  for (int i = 0; i < 3; ++i) stream->Write(blocks[i].data(), static_cast<DWORD>(blocks[i].size()));
  ASSERT_EQ(stream->Reset(), MMSYSERR_NOERROR);
  ASSERT_EQ(stream->Restart(), MMSYSERR_NOERROR);
  const auto first = Pattern(kBlockFrames * kFrame, 98);
  stream->Write(first.data(), static_cast<DWORD>(first.size()));
  ASSERT_TRUE(AllDone(1));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(DoneCount(), 1u) << "a block forgotten while paused was reported";

  const bool paced = Played().has_value();
  std::vector<BYTE> second;
  if (paced) {
    for (const auto& b : blocks) stream->Write(b.data(), static_cast<DWORD>(b.size()));
    ASSERT_TRUE(AllDone(2));
    ASSERT_EQ(stream->Reset(), MMSYSERR_NOERROR);
    const std::size_t reported = DoneCount();
    ASSERT_LT(reported, 1 + blocks.size()) << "all had played before the reset";
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(DoneCount(), reported) << "a block forgotten by the reset was reported";
    second = Pattern(kBlockFrames * kFrame, 99);
    stream->Write(second.data(), static_cast<DWORD>(second.size()));
    ASSERT_TRUE(AllDone(reported + 1));
  }
  EXPECT_EQ(stream->Close(), MMSYSERR_NOERROR);
  StopWatching();
  const auto played = PlayedAfterClose([&](const std::vector<BYTE>& p) {
    if (p.size() < first.size()) return false;
    return !paced || std::search(p.begin(), p.end(), second.begin(), second.end()) != p.end();
  });
  SayHeard("the block after the first reset", played, first);
  if (paced) SayHeard("the block after the second reset", played, second);
  ASSERT_GE(played.size(), first.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), played.begin()))
      << "what was written after the reset did not play first, from its first frame";
  if (paced) {
    const auto at = std::search(played.begin(), played.end(), second.begin(), second.end());
    ASSERT_NE(at, played.end()) << "the block written after the second reset was not played whole"
                                << Where(played, second);
    EXPECT_LT(at - played.begin(), static_cast<long>((1 + blocks.size()) * first.size()))
        << "the forgotten blocks were played before it";
  }
}

// The API layer keeps a device with queued headers open; the driver plays them out. (A device
// that plays at once, the file plugin over the null device, may have played the block before
// the first close: then that close succeeds, and the header is done.)
TEST_P(DriverContract, CloseNeedsAnEmptyQueue) {
  SetWaveOutDriver(driver);
  HWAVEOUT device = nullptr;
  ASSERT_EQ(waveOutOpen(&device, WAVE_MAPPER, &kFormat, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  auto bytes = Pattern(kRate / 5 * kFrame, 5);
  WAVEHDR header{};
  header.lpData = reinterpret_cast<LPSTR>(bytes.data());
  header.dwBufferLength = static_cast<DWORD>(bytes.size());
  waveOutPrepareHeader(device, &header, sizeof header);
  waveOutWrite(device, &header, sizeof header);
  if (const MMRESULT first = waveOutClose(device); first == MMSYSERR_NOERROR && !Played()) {
    EXPECT_TRUE(header.dwFlags.load() & WHDR_DONE) << "closed with a header still queued";
  } else {
    EXPECT_EQ(first, WAVERR_STILLPLAYING);
    EXPECT_TRUE(Eventually([&] { return header.dwFlags.load() & WHDR_DONE; }));
    EXPECT_EQ(waveOutClose(device), MMSYSERR_NOERROR);
  }
  SetWaveOutDriver(nullptr);
  auto played = PlayedAfterClose(bytes.size());
  SayHeard("the block", played, bytes);
  ASSERT_GE(played.size(), bytes.size()) << "closing too early cut the block short";
  played.resize(bytes.size());
  EXPECT_EQ(played, bytes);
}

// A server held up (SIGSTOP, as a machine loaded past its CPUs may hold it) while a block that
// its buffer holds whole plays: the sound library's own clock goes on meanwhile, and only the
// server can tell when it has played the end. The block is reported done once the server has
// played it, and a close then finds it played to its end.
class HeldUpServer : public DriverContract {};

TEST_P(HeldUpServer, TheBlockIsReportedDoneOnlyOnceTheServerHasPlayedIt) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // 150 ms, less than the device's buffer (kAlsaBufferTime): it is written whole at once.
  const std::size_t frames = kRate * 3 / 20;
  const auto block = Pattern(frames * kFrame, 7);
  const std::vector<BYTE> start(block.begin(), block.begin() + kRate / 20 * kFrame);
  stream->Write(block.data(), static_cast<DWORD>(block.size()));
  ASSERT_TRUE(Eventually([&] {
    const auto played = Played();
    return played &&
           std::search(played->begin(), played->end(), start.begin(), start.end()) != played->end();
  })) << "the server did not play the block's first 50 ms"
      << Where(Played().value_or(std::vector<BYTE>{}), block);
  {
    ASSERT_TRUE(server->Signal(SIGSTOP));
    const std::unique_ptr<borvtest::TSoundServer, void (*)(borvtest::TSoundServer*)> resume(
        server.get(), [](borvtest::TSoundServer* s) { s->Signal(SIGCONT); });
    std::this_thread::sleep_for(400ms);
  }
  ASSERT_TRUE(AllDone(1));
  TClock::time_point doneAt;
  {
    std::lock_guard guard(lock);
    doneAt = done.front();
  }
  // What the record held then: the first look after it.
  std::optional<std::size_t> heard;
  EXPECT_TRUE(Eventually([&] { return (heard = PlayedBy(doneAt)).has_value(); }));
  EXPECT_EQ(stream->Close(), MMSYSERR_NOERROR);
  StopWatching();
  ASSERT_TRUE(heard.has_value());
  EXPECT_GE(*heard + kRecordLag, frames)
      << "the block was reported done when the server had played " << *heard << " of its " << frames
      << " frames";
  const auto played = PlayedAfterClose([&](const std::vector<BYTE>& p) {
    return std::search(p.begin(), p.end(), block.begin(), block.end()) != p.end();
  });
  // PipeWire 0.3.65 itself drops a cycle or two of what a client gave it when its graph is
  // held up: its record has silence there, while the block was reported done only after it
  // had left the plugin. PulseAudio keeps a stream's data: a close must not cut it off.
  if (server->Kind() == borvtest::TServerKind::Pulse) {
    SayHeard("the block", played, block);
    EXPECT_NE(std::search(played.begin(), played.end(), block.begin(), block.end()), played.end())
        << "the end of the block was cut off" << Where(played, block);
  }
}

std::vector<TContractRow> ServerRows() {
  std::vector<TContractRow> rows;
  for (const TContractRow& row : DriverContract::Rows())
    if (row.sink->chunked) rows.push_back(row); // a server's record comes in chunks
  return rows;
}

INSTANTIATE_TEST_SUITE_P(, HeldUpServer, ::testing::ValuesIn(ServerRows()), borvtest::RowName);

// The plugin that plays each sink, as the ALSA backend finds it in the chain that the device's
// name leads to, also behind a plug (as a user's configuration may put one), and the quirks
// it is handled with: none on the test card, also when it reports a frozen delay as a server
// does, nor on the file plugin; each server's own on that server.
struct TPluginRow {
  const TSink* sink;
  TAlsaPlugin plugin;
  TAlsaQuirks quirks;
};

class AlsaPlugins : public ::testing::TestWithParam<TPluginRow>, public TSinkPlace {
protected:
  void TearDown() override { unsetenv("BORV_SINK_FROZEN_DELAY"); }
};

TEST_P(AlsaPlugins, EachDeviceGetsTheQuirksOfItsOwnPluginAlone) {
  ASSERT_NO_FATAL_FAILURE(GetParam().sink->setUp(*this));
  const std::string plugged = folder / "plugged.conf";
  std::ofstream(plugged) << "pcm.plugged { type plug slave.pcm \"default\" }\n";
  setenv("ALSA_CONFIG_PATH", (std::string(std::getenv("ALSA_CONFIG_PATH")) + ":" + plugged).c_str(),
         1);
  for (const char* name : {"default", "plugged"}) {
    const auto pcm = NewLibAsoundPcm();
    ASSERT_EQ(pcm->Open(name), 0) << name;
    EXPECT_EQ(pcm->Plugin(), GetParam().plugin) << name;
  }
  EXPECT_EQ(AlsaQuirks(GetParam().plugin), GetParam().quirks);
}

INSTANTIATE_TEST_SUITE_P(
    , AlsaPlugins,
    ::testing::Values(TPluginRow{&kSinks[0], TAlsaPlugin::Other, {}},
                      TPluginRow{&kSinks[1], TAlsaPlugin::Other, {}},
                      TPluginRow{&kSinks[2], TAlsaPlugin::Other, {}},
                      TPluginRow{&kSinks[3],
                                 TAlsaPlugin::PulseAudio,
                                 {.frozenDelay = true,
                                  .newStreamEachPrepare = true,
                                  .noDelayAfterPrepare = true,
                                  .endByUnderflow = true}},
                      TPluginRow{&kSinks[4], TAlsaPlugin::PipeWire, {.frozenDelay = true}}),
    [](const auto& info) { return std::string(info.param.sink->name); });

} // namespace
