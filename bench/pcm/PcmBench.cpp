// Engine timings on the simulated device played in real time: CPU per second of audio
// streamed, wake-ups of the idle worker, and the time from Play to the first buffer queued,
// each beside its reference (a direct waveOut loop, a bare sleeping thread, the handshake
// floor). Ends with its rows of make bench's table.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BenchTable.h"
#include "HandshakeModel.h"
#include "LowLVPCM.h"
#include "SimWaveOut.h"
#include "borvwave.h"

namespace {

using TClock = std::chrono::steady_clock;

// User + system time of every thread of the process, to the nanosecond.
double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

// Context switches of every thread but the calling one: each is a wake-up of some kind.
long OtherThreadSwitches() {
  long total = 0;
  const std::string self = std::to_string(gettid());
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = readdir(dir)) {
    std::string tid = entry->d_name;
    if (tid == "." || tid == ".." || tid == self) continue;
    std::ifstream status("/proc/self/task/" + tid + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stol(line.substr(line.find(':') + 1));
  }
  closedir(dir);
  return total;
}

struct TFormat {
  const char* name;
  std::uint16_t channels, bits;
  std::uint32_t rate, bufferSize;
};

const TFormat kFormats[] = {
    {"preview: its block at its rate, 16-bit mono", 1, 16, PreviewFile.SampleRate, FeedBufferSize},
    {"defaults: 4096 B, 22050 Hz 8-bit mono", 1, 8, 22050, 4096},
    {"short: 1024 B, 44100 Hz 16-bit stereo", 2, 16, 44100, 1024},
};

// A client that hands over `seconds` of silence in full blocks, as the WAV feed does.
struct TClient {
  explicit TClient(TLowLVPCM& pcm, const TFormat& f, double seconds)
      : FPcm(pcm), FBlock(f.bufferSize),
        FRemaining(static_cast<std::uint32_t>(seconds * f.rate * f.channels * f.bits / 8)) {
    pcm.SetnChannels(f.channels);
    pcm.SetnSamplesPerSec(f.rate);
    pcm.SetwBitsPerSample(f.bits);
    pcm.SetBufferSize(f.bufferSize);
    pcm.SetOnBufferEmpty([this](TObject*) {
      std::uint32_t n = std::min<std::uint32_t>(FRemaining, FBlock.size());
      FRemaining -= n;
      FPcm.Write(FBlock.data(), static_cast<std::int32_t>(n));
    });
    pcm.SetOnPlayStop([this](TObject*) {
      Stopped = true;
      Stopped.notify_all();
    });
  }
  TLowLVPCM& FPcm;
  std::vector<BYTE> FBlock;
  std::uint32_t FRemaining;
  std::atomic<bool> Stopped{false};
  // Waits without waking, so that the figures are the engine's own.
  void WaitForStop() { Stopped.wait(false); }
};

TLowLVPCMFormat EngineFormat(const TFormat& f) {
  return {f.channels, f.rate, f.bits, f.bufferSize, 4};
}

// What the table takes from the runs below.
struct TFigures {
  double engineCpu = 0, directCpu = 0;     // ms of CPU per s of audio, preview format
  double idleWakeups = 0, bareWakeups = 0; // per second
  double firstWriteMedian = 0, firstWriteFloor = 0;
} figures;

// The plainest client of the same device: the blocks copied and queued straight on waveOut,
// refilled when done, looked at every poll interval, all on this thread. No worker, no ring,
// no handshake: what streaming costs before the engine adds anything.
double DirectCpuPerSecond(const TFormat& f, double seconds) {
  const WAVEFORMATEX format = PcmWaveFormat(f.channels, f.rate, f.bits);
  HWAVEOUT waveOut = nullptr;
  if (waveOutOpen(&waveOut, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR)
    return 0;
  const DWORD poll = PollInterval(EngineFormat(f));
  const std::vector<BYTE> source(f.bufferSize, 0);
  std::vector<std::vector<BYTE>> blocks(4, std::vector<BYTE>(f.bufferSize));
  std::vector<WAVEHDR> headers(4);
  auto remaining = static_cast<std::uint32_t>(seconds * format.nAvgBytesPerSec);
  int queued = 0;
  auto queue = [&](int i) {
    const std::uint32_t n = std::min<std::uint32_t>(remaining, f.bufferSize);
    remaining -= n;
    std::memcpy(blocks[i].data(), source.data(), n);
    headers[i].lpData = reinterpret_cast<LPSTR>(blocks[i].data());
    headers[i].dwBufferLength = n;
    headers[i].dwFlags = 0;
    waveOutPrepareHeader(waveOut, &headers[i], sizeof(WAVEHDR));
    waveOutWrite(waveOut, &headers[i], sizeof(WAVEHDR));
    ++queued;
  };
  const double cpu0 = CpuSeconds();
  for (int i = 0; i < 4 && remaining > 0; ++i) queue(i);
  for (int next = 0; queued > 0;) {
    Sleep(poll);
    while (queued > 0 && (headers[next].dwFlags.load() & WHDR_DONE)) {
      waveOutUnprepareHeader(waveOut, &headers[next], sizeof(WAVEHDR));
      --queued;
      if (remaining > 0) queue(next);
      next = (next + 1) % 4;
    }
  }
  const double cpu = CpuSeconds() - cpu0;
  waveOutClose(waveOut);
  return cpu * 1000 / seconds;
}

double EngineCpuPerSecond(const TFormat& f, double seconds, double* wallSeconds = nullptr) {
  TLowLVPCM pcm(nullptr);
  TClient client(pcm, f, seconds);
  const double cpu0 = CpuSeconds();
  const auto t0 = TClock::now();
  pcm.Play();
  client.WaitForStop();
  if (wallSeconds) *wallSeconds = std::chrono::duration<double>(TClock::now() - t0).count();
  return (CpuSeconds() - cpu0) * 1000 / seconds;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void CpuPerSecondOfAudio(const std::shared_ptr<TSimWaveOutDriver>& sim) {
  std::printf("\nCPU time per second of audio (device paced in real time, 4 s streamed)\n");
  sim->SetMode(TSimWaveOutDriver::TMode::Paced, 1.0);
  std::vector<double> engine, direct;
  for (const TFormat& f : kFormats) {
    double wall = 0;
    const double cpu = EngineCpuPerSecond(f, 4.0, &wall);
    std::printf("  %-42s poll %3u ms: %7.3f ms CPU per s of audio (%.2f s wall)\n", f.name,
                PollInterval(EngineFormat(f)), cpu, wall);
    if (&f == &kFormats[0]) engine.push_back(cpu);
  }
  // A few milliseconds of CPU in all: the preview format is taken three times over, each
  // engine run beside a direct one, and the medians go to the table.
  for (int run = 0; run < 3; ++run) {
    direct.push_back(DirectCpuPerSecond(kFormats[0], 4.0));
    std::printf("  %-42s poll %3u ms: %7.3f ms CPU per s of audio\n",
                "direct waveOut loop, preview format", PollInterval(EngineFormat(kFormats[0])),
                direct.back());
    if (run == 2) break;
    engine.push_back(EngineCpuPerSecond(kFormats[0], 4.0));
    std::printf("  %-42s poll %3u ms: %7.3f ms CPU per s of audio\n", kFormats[0].name,
                PollInterval(EngineFormat(kFormats[0])), engine.back());
  }
  figures.engineCpu = Median(engine);
  figures.directCpu = Median(direct);
}

void IdleWakeups(const std::shared_ptr<TSimWaveOutDriver>& sim) {
  std::printf(
      "\nIdle worker: wake-ups per second (context switches of the engine's threads, 3 s)\n");
  sim->SetMode(TSimWaveOutDriver::TMode::Instant);
  struct TCase {
    const char* name;
    const TFormat* last; // the format of the last playback, which sets the interval
  };
  const TFormat tiny = {"", 2, 16, 44100, 256};
  const TCase cases[] = {{"never started (100 ms)", nullptr},
                         {"after a preview playback (100 ms)", &kFormats[0]},
                         {"after 1024-byte buffers (2 ms)", &kFormats[2]},
                         {"after 256-byte buffers (0 ms: yields)", &tiny}};
  auto measure = [](const char* name) {
    Sleep(200);
    const long s0 = OtherThreadSwitches();
    const double cpu0 = CpuSeconds();
    Sleep(3000);
    const double perSecond = (OtherThreadSwitches() - s0) / 3.0;
    const double cpuShare = (CpuSeconds() - cpu0) / 3.0 * 100;
    std::printf("  %-40s %8.1f wake-ups/s, %5.1f %% of a core\n", name, perSecond, cpuShare);
    return perSecond;
  };
  for (const auto& c : cases) {
    TLowLVPCM pcm(nullptr);
    std::unique_ptr<TClient> client;
    if (c.last) {
      client = std::make_unique<TClient>(pcm, *c.last, 0.05);
      pcm.Play();
      client->WaitForStop();
    }
    const double perSecond = measure(c.name);
    if (c.last == &kFormats[0]) figures.idleWakeups = perSecond;
  }
  // The yardstick: one thread that does nothing but sleep in the idle worker's steps.
  std::atomic<bool> quit{false};
  std::thread bare([&] {
    while (!quit) Sleep(100);
  });
  figures.bareWakeups = measure("bare thread sleeping 100 ms at a time");
  quit = true;
  bare.join();
}

void PlayToFirstWrite(const std::shared_ptr<TSimWaveOutDriver>& sim) {
  std::printf("\nPlay to the first waveOutWrite (20 runs each; handshake steps are 50 ms)\n");
  sim->SetMode(TSimWaveOutDriver::TMode::Manual);
  std::atomic<bool> armed{false};
  TClock::time_point firstWrite;
  sim->SetCallHook([&](const std::string& call) {
    if (armed && call.rfind("write", 0) == 0) {
      firstWrite = TClock::now();
      armed = false;
    }
  });
  for (const int which : {0, 2}) {
    const TFormat& f = kFormats[which];
    std::vector<double> toWrite, toReturn;
    TLowLVPCM pcm(nullptr);
    TClient client(pcm, f, 1000.0);
    // Run -1 is not counted: until a first playback the worker sleeps the default 100 ms.
    for (int run = -1; run < 20; ++run) {
      pcm.Stop();
      // Start at a random point of the worker's sleep, as a user's click does.
      Sleep(static_cast<DWORD>((run + 20) * 7 % 100));
      armed = true;
      const auto t0 = TClock::now();
      pcm.Play();
      const auto t1 = TClock::now();
      if (run < 0) continue;
      toWrite.push_back(std::chrono::duration<double, std::milli>(firstWrite - t0).count());
      toReturn.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    pcm.Stop();
    auto report = [](const char* what, std::vector<double> v) {
      std::sort(v.begin(), v.end());
      std::printf("    %-22s min %6.1f  median %6.1f  max %6.1f ms\n", what, v.front(),
                  v[v.size() / 2], v.back());
      return v[v.size() / 2];
    };
    const DWORD poll = PollInterval(EngineFormat(f));
    std::printf("  %s (worker interval %u ms while playing and after)\n", f.name, poll);
    const double median = report("to first waveOutWrite", toWrite);
    report("to Play's return", toReturn);
    // Play sends pcStop, then pcStart: one acknowledged handshake before the start.
    const THandshakeBounds bounds = HandshakeBounds(1, poll);
    std::printf("    %-22s min %6.1f  median %6.1f  max %6.1f ms (no time spent working)\n",
                "floor of the handshake", bounds.least, bounds.median, bounds.largest);
    if (which == 0) {
      figures.firstWriteMedian = median;
      figures.firstWriteFloor = bounds.least;
    }
  }
  sim->SetCallHook(nullptr);
}

} // namespace

int main() {
  auto sim = std::make_shared<TSimWaveOutDriver>();
  SetWaveOutDriver(sim);
  CpuPerSecondOfAudio(sim);
  IdleWakeups(sim);
  PlayToFirstWrite(sim);
  std::printf("\n");
  TableRow("Engine CPU per second of audio (preview format, sim device paced)", figures.engineCpu,
           "ms/s", "direct waveOut loop: same device, blocks and poll, no engine",
           figures.directCpu);
  TableRow("Engine idle wake-ups after a preview", figures.idleWakeups, "/s",
           "bare thread sleeping in the idle poll's 100 ms steps", figures.bareWakeups);
  TableRow("Engine Play to first waveOutWrite (preview format, sim, median of 20)",
           figures.firstWriteMedian, "ms", "handshake floor: one 50 ms step + next 100 ms poll",
           figures.firstWriteFloor);
  return 0;
}
