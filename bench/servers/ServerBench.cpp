// The preview's one second through the engine on the ALSA driver, heard by a private
// PulseAudio and PipeWire (scripts/sound-server): how long the server holds the stream, whether
// it played every sample, and how soon OnPlayStop follows the last sample at the server.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchTable.h"
#include "LowLVPCM.h"
#include "SoundServer.h"
#include "WaveDriver.h"
#include "borvwave.h"

namespace {

using borvtest::TServerKind;
using borvtest::TSoundServer;

// The preview's own rate, which the server's sink runs at, so that its record is exact.
constexpr DWORD kRate = PreviewFile.SampleRate;
// The table texts in main spell out "of 10" and "median of 10", so a change here has to be made
// there too.
constexpr int kRuns = 10;

// Sorts its own copy, so the caller's run order survives for the printed lists. An even count
// averages the middle two: 1, 2, 3, 4 gives 2.5. An empty list gives 0.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Times are in seconds. stopDelays gets an entry only from runs counted in exact, so it can be
// shorter than lifetimes.
struct TFigures {
  double start = 0;
  std::vector<double> lifetimes, stopDelays;
  int exact = 0;
};

// One second of the preview's format with no silent sample and no repeat, so that the record
// shows which samples were heard.
std::vector<BYTE> Tone() {
  std::vector<BYTE> data(kRate * 2);
  for (std::size_t i = 0; i < data.size() / 2; ++i) {
    // Values step by 7 from 1 and wrap below 30001: i = 4285 gives 29996, i = 4286 gives 3. They
    // are never 0 and fit a positive 16-bit sample.
    const auto sample = static_cast<std::uint16_t>(1 + i * 7 % 30000);
    data[2 * i] = static_cast<BYTE>(sample & 0xff);
    data[2 * i + 1] = static_cast<BYTE>(sample >> 8);
  }
  return data;
}

// Returns false when the server does not start or a run does not end in time. A run whose samples
// were not all found still counts as completed; it only leaves exact unchanged.
bool Run(TServerKind kind, TFigures& figures) {
  // The process id keeps two benches running at once out of each other's folder.
  const auto folder =
      std::filesystem::temp_directory_path() /
      ("borv-bench-" + std::string(borvtest::ServerName(kind)) + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  bool ok = true;
  {
    TSoundServer server(kind, folder.string(), kRate);
    std::string log;
    if (!server.Start(log)) {
      std::fprintf(stderr, "%s did not start:\n%s\n", borvtest::ServerName(kind), log.c_str());
      return false;
    }
    figures.start = server.StartTime().count();
    server.UseFromThisProcess();
    SetWaveOutDriver(NewWaveOutDriver("Alsa"));
    const auto data = Tone();
    std::vector<std::int16_t> samples(data.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<std::int16_t>(data[2 * i] | data[2 * i + 1] << 8);

    for (int run = 0; run < kRuns && ok; ++run) {
      // Declared before pcm, so that they outlive the engine whose callbacks hold references to
      // them.
      std::size_t sent = 0;
      std::atomic<double> stopAt{0};
      TLowLVPCM pcm(nullptr);
      pcm.SetnSamplesPerSec(kRate);
      pcm.SetwBitsPerSample(16);
      pcm.SetBufferSize(FeedBufferSize);
      pcm.SetOnBufferEmpty([&](TObject*) {
        // The last block may be short. After it count is 0, and Write gets a null pointer with
        // length 0.
        const std::size_t count = std::min<std::size_t>(FeedBufferSize, data.size() - sent);
        pcm.Write(count ? data.data() + sent : nullptr, static_cast<std::int32_t>(count));
        sent += count;
      });
      pcm.SetOnPlayStop([&](TObject*) { stopAt = TSoundServer::Now(); });
      // How far the server's record had grown at each moment.
      std::mutex lock;
      // Pairs of time and record length in samples, two bytes each. The watcher fills it under the
      // lock.
      std::vector<std::pair<double, std::size_t>> growth;
      std::atomic<bool> watching{true};
      const std::string record = folder.string() + "/record.raw";
      std::thread watcher([&] {
        while (watching) {
          struct stat st {};
          if (::stat(record.c_str(), &st) == 0) {
            std::lock_guard guard(lock);
            growth.emplace_back(TSoundServer::Now(), static_cast<std::size_t>(st.st_size / 2));
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
      const double began = TSoundServer::Now();
      // The record runs on across runs, so its length before Play marks where this run's samples
      // can begin.
      const auto before = server.Record().size();
      pcm.Play();
      // Gives whether the run is over, and the time from its first stream's creation to the latest
      // removal. Over means that a stream appeared since began, none is still open and OnPlayStop
      // has come. Streams of earlier runs are skipped by their creation time.
      auto gone = [&] {
        double first = 0, last = 0;
        bool open = false, any = false;
        for (const auto& s : server.Streams()) {
          if (s.created < began) continue;
          any = true;
          if (first == 0) first = s.created;
          if (!s.removed) open = true;
          last = std::max(last, s.removed.value_or(0));
        }
        return std::make_pair(any && !open && stopAt.load() > 0, last - first);
      };
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!gone().first && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // The record's reader may still be writing what the sink played last.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // The join comes before the break below, since destroying a joinable thread ends the
      // program. After it growth can be read without the lock.
      watching = false;
      watcher.join();
      if (!gone().first) {
        std::fprintf(stderr, "%s: run %d did not end\n", borvtest::ServerName(kind), run);
        ok = false;
        break;
      }
      figures.lifetimes.push_back(gone().second);
      const auto heard = server.Record();
      const std::vector<std::int16_t> tail(heard.begin() + static_cast<long>(before), heard.end());
      const auto at = borvtest::FindPlayed(tail, samples);
      // For diagnosis only: finds the first 64 samples, then counts how many follow in order
      // before the first difference.
      if (!at) {
        // How much of it the record holds, from its first sample.
        const std::vector<std::int16_t> head(samples.begin(), samples.begin() + 64);
        const auto start = borvtest::FindPlayed(tail, head);
        std::size_t n = 0;
        if (start)
          while (*start + n < tail.size() && n < samples.size() && tail[*start + n] == samples[n])
            ++n;
        std::printf("%s: run %d: %zu of %zu samples heard in order from the first%s\n",
                    borvtest::ServerName(kind), run, n, samples.size(),
                    start ? "" : " (not heard)");
      }
      if (at) {
        ++figures.exact;
        // The record's length once this run's final sample is in: with before 1000, an offset of
        // 50 and 22050 samples, 23100. The first growth entry at least that long dates its
        // arrival, to about the watcher's 2 ms step.
        const std::size_t last = before + *at + samples.size();
        for (const auto& [when, size] : growth)
          if (size >= last) {
            figures.stopDelays.push_back(stopAt.load() - when);
            break;
          }
      }
    }
    // The driver is dropped while the server still runs; the server goes at the closing brace, and
    // only then its folder.
    SetWaveOutDriver(nullptr);
  }
  std::filesystem::remove_all(folder);
  return ok;
}

} // namespace

// A failed server ends the program at once with 1; rows already printed for the one before it
// stay.
int main() {
  for (TServerKind kind : {TServerKind::Pulse, TServerKind::PipeWire}) {
    const std::string name = kind == TServerKind::Pulse ? "PulseAudio 16.1" : "PipeWire 0.3.65";
    TFigures figures;
    if (!Run(kind, figures)) return 1;
    TableRow("Preview stream lifetime at the server, " + name + " (median of 10; goal 1.25 s)",
             Median(figures.lifetimes), "s", "the audio played", 1.0);
    TableRow("Preview played exactly at the server, " + name, figures.exact, "of 10",
             "previews played", kRuns);
    TableRow("OnPlayStop after the last sample reached the server's sink, " + name +
                 " (median of 10)",
             Median(figures.stopDelays) * 1000, "ms", "one poll interval of the engine", 100);
    std::printf("%s: started in %.3f s; lifetimes", name.c_str(), figures.start);
    for (double l : figures.lifetimes) std::printf(" %.3f", l);
    std::printf("; OnPlayStop after the last sample (ms)");
    for (double d : figures.stopDelays) std::printf(" %.0f", d * 1000);
    std::printf("\n");
    TableNote("Sound server " + name + ": ready " + std::to_string(figures.start).substr(0, 5) +
              " s after scripts/sound-server started it; lifetimes from its own stream events");
  }
  return 0;
}
