// Time to write the preview file, beside the same bytes written by the plainest means and by
// one write call per sample. Single-threaded.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "borvwave.h"

namespace {

// One scratch folder for the run, under TMPDIR; the file in it is rewritten each iteration.
const std::string& ScratchFile() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/borv-bench-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) std::abort();
    return folder + "/dummy.wav";
  }();
  return path;
}

TBorvWave& Record() {
  static TBorvWave wave;
  for (int k = 1; k <= 32; ++k)
    wave.SetSample(static_cast<std::int16_t>(k), static_cast<std::int16_t>(4 * k - 65));
  return wave;
}

void BM_OneSecondImage(benchmark::State& state) {
  TBorvWave& wave = Record();
  for (auto _ : state) benchmark::DoNotOptimize(wave.OneSecondImage());
  state.SetBytesProcessed(state.iterations() * 56364);
}
BENCHMARK(BM_OneSecondImage);

void BM_SaveOneSecond(benchmark::State& state) {
  TBorvWave& wave = Record();
  for (auto _ : state) wave.SaveOneSecond(ScratchFile());
  state.SetBytesProcessed(state.iterations() * 56364);
}
BENCHMARK(BM_SaveOneSecond);

// The floor: open with O_TRUNC, one write of a ready image, close; no lock, no image build.
void BM_SingleWrite(benchmark::State& state) {
  const auto image = Record().OneSecondImage();
  for (auto _ : state) {
    int fd = ::open(ScratchFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size()))
      state.SkipWithError("write failed");
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * 56364);
}
BENCHMARK(BM_SingleWrite);

// What a writer that calls write once per 16-bit sample would cost (28160 + 1 calls).
void BM_WritePerSample(benchmark::State& state) {
  const auto image = Record().OneSecondImage();
  for (auto _ : state) {
    int fd = ::open(ScratchFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool ok = fd >= 0 && ::write(fd, image.data(), 44) == 44;
    for (std::size_t at = 44; ok && at < image.size(); at += 2)
      ok = ::write(fd, &image[at], 2) == 2;
    if (!ok) state.SkipWithError("write failed");
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * 56364);
}
BENCHMARK(BM_WritePerSample);

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(std::filesystem::path(ScratchFile()).parent_path());
}
