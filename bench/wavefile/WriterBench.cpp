// Time to write the preview and export files, beside the same bytes written by the plainest
// means (and, for the preview, by one write call per sample). Single-threaded.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchResults.h"
#include "BenchTable.h"
#include "borvwave.h"

namespace {

// One scratch folder for the run, under TMPDIR; the file in it is rewritten each iteration.
const std::string& ScratchFile() {
  // The initialiser runs once, at the first call, so every benchmark gets the same path. mkdtemp
  // overwrites the X's in place, which is why the folder is a mutable string. An unset or empty
  // TMPDIR falls back to /tmp.
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/borv-bench-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) std::abort();
    return folder + "/dummy.wav";
  }();
  return path;
}

// One record is shared by all the benchmarks. Each call stores the same ramp again, from 4 * 1 -
// 65 = -61 at step 1 to 4 * 32 - 65 = 63 at step 32, so the benchmarks can run in any order or be
// filtered without changing the data.
TBorvWave& Record() {
  static TBorvWave wave;
  for (int k = 1; k <= 32; ++k)
    wave.SetSample(static_cast<std::int16_t>(k), static_cast<std::int16_t>(4 * k - 65));
  return wave;
}

// The floor: open with O_TRUNC, one write of a ready image, close; no lock, no image build.
void SingleWrite(benchmark::State& state, const std::vector<std::uint8_t>& image) {
  for (auto _ : state) {
    int fd = ::open(ScratchFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size()))
      state.SkipWithError("write failed");
    ::close(fd);
  }
  // The total over all iterations, from which the library works out bytes per second.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(image.size()));
}

void BM_OneSecondImage(benchmark::State& state) {
  TBorvWave& wave = Record();
  // DoNotOptimize keeps the compiler from dropping an image that nobody reads.
  for (auto _ : state) benchmark::DoNotOptimize(wave.OneSecondImage());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(PreviewFile.FileSize));
}
BENCHMARK(BM_OneSecondImage);

void BM_SaveOneSecond(benchmark::State& state) {
  TBorvWave& wave = Record();
  for (auto _ : state) wave.SaveOneSecond(ScratchFile());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(PreviewFile.FileSize));
}
BENCHMARK(BM_SaveOneSecond);

void BM_SingleWrite(benchmark::State& state) {
  SingleWrite(state, Record().OneSecondImage());
}
BENCHMARK(BM_SingleWrite);

// What a writer that calls write once per 16-bit sample would cost (one call per sample,
// one for the header).
void BM_WritePerSample(benchmark::State& state) {
  // Built before the loop, so the timing covers file calls alone.
  const auto image = Record().OneSecondImage();
  for (auto _ : state) {
    int fd = ::open(ScratchFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool ok = fd >= 0 && ::write(fd, image.data(), 44) == 44;
    // Starts after the 44 header bytes and stops at the first failed write. For a 56,364-byte file
    // that makes (56,364 - 44) / 2 = 28,160 calls.
    for (std::size_t at = 44; ok && at < image.size(); at += 2)
      ok = ::write(fd, &image[at], 2) == 2;
    if (!ok) state.SkipWithError("write failed");
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(PreviewFile.FileSize));
}
BENCHMARK(BM_WritePerSample);

void BM_SaveAtsWave(benchmark::State& state) {
  TBorvWave& wave = Record();
  for (auto _ : state) wave.SaveAtsWave(ScratchFile());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(ExportFile.FileSize));
}
BENCHMARK(BM_SaveAtsWave);

void BM_SingleWriteExport(benchmark::State& state) {
  // The image is built while the argument is evaluated, before the timed loop starts.
  SingleWrite(state, Record().AtsWaveImage());
}
BENCHMARK(BM_SingleWriteExport);

} // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv before anything runs.
  benchmark::Initialize(&argc, argv);
  TBenchResults results;
  benchmark::RunSpecifiedBenchmarks(&results);
  benchmark::Shutdown();
  // Has to follow the runs, which write into this folder. If a filter left out every benchmark
  // that writes, this call makes the folder and removes it at once.
  std::filesystem::remove_all(std::filesystem::path(ScratchFile()).parent_path());

  // A row needs both its measure and its reference. Either can be missing, after a filter or an
  // error, and looking up a missing name would throw. Times are held in seconds, so 1e6 turns them
  // into microseconds: 0.00002 becomes 20.
  auto row = [&](const char* measure, const char* name, const char* reference, const char* ref) {
    if (results.Has(name) && results.Has(ref))
      TableRow(measure, results.Seconds(name) * 1e6, "µs", reference, results.Seconds(ref) * 1e6);
  };
  // Only the two save functions get rows. The image-building and per-sample benchmarks appear in
  // the console report alone.
  row("Preview file write (SaveOneSecond, 56,364 B): time", "BM_SaveOneSecond",
      "open, one write of the 56,364 B, close", "BM_SingleWrite");
  row("Export file write (SaveAtsWave, 2,092 B): time", "BM_SaveAtsWave",
      "open, one write of the 2,092 B, close", "BM_SingleWriteExport");
  // The note quotes four figures in one sentence, so it is left out unless all four exist.
  if (results.Has("BM_SaveOneSecond") && results.Has("BM_SingleWrite") &&
      results.Has("BM_SaveAtsWave") && results.Has("BM_SingleWriteExport")) {
    char note[300];
    std::snprintf(note, sizeof note,
                  "File writes, CPU time of the writing thread: preview %.0f µs (single write "
                  "%.0f µs), export %.0f µs (single write %.0f µs); the rest of the real time "
                  "is waiting on the file system.",
                  results.CpuSeconds("BM_SaveOneSecond") * 1e6,
                  results.CpuSeconds("BM_SingleWrite") * 1e6,
                  results.CpuSeconds("BM_SaveAtsWave") * 1e6,
                  results.CpuSeconds("BM_SingleWriteExport") * 1e6);
    TableNote(note);
  }
  return 0;
}
