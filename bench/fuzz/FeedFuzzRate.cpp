// How many inputs a second the feed fuzz target gets through, on the virtual time it runs on
// and, in a child process started with BORV_REAL_TIME=1, on real time. The inputs are the
// seed corpus in rounds (no mutation: that needs libFuzzer). Main thread, as the fuzzer's.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BenchTable.h"
#include "VirtualClock.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" void FuzzTargetCleanup();

namespace {

using TInput = std::vector<std::uint8_t>;

std::vector<TInput> Seeds() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(BORV_FEED_SEEDS))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<TInput> seeds;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return seeds;
}

// Inputs per second over about `seconds` in whole rounds of the seeds, one at least.
double Rate(const std::vector<TInput>& seeds, double seconds) {
  const auto start = std::chrono::steady_clock::now();
  long inputs = 0;
  double elapsed = 0;
  do {
    for (const auto& seed : seeds) LLVMFuzzerTestOneInput(seed.data(), seed.size());
    inputs += static_cast<long>(seeds.size());
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (elapsed < seconds);
  return static_cast<double>(inputs) / elapsed;
}

// The same measure in a child on real time; its last line of output is the rate.
double RealTimeRate(const char* self) {
  int out[2];
  if (::pipe(out) != 0) return 0;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::setenv("BORV_REAL_TIME", "1", 1);
    ::execl(self, self, "--child", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  return std::strtod(text.c_str(), nullptr);
}

} // namespace

int main(int argc, char** argv) {
  const bool child = argc > 1 && std::strcmp(argv[1], "--child") == 0;
  const std::vector<TInput> seeds = Seeds();
  if (!child) std::fflush(stdout); // nothing buffered goes to the child
  double real = 0;
  if (!child) real = RealTimeRate("/proc/self/exe");
  LLVMFuzzerInitialize(&argc, &argv);
  // On virtual time a round first: the window's first paint is not the rate. On real time a
  // round takes seconds, and that paint is lost in it.
  if (!child)
    for (const auto& seed : seeds) LLVMFuzzerTestOneInput(seed.data(), seed.size());
  const double rate = Rate(seeds, child ? 0.0 : 5.0);
  FuzzTargetCleanup();
  if (child) {
    std::printf("%.6g\n", rate);
    return 0;
  }
  if (!VirtualTimeInstalled() || real <= 0) {
    std::fprintf(stderr, "bench_feed_fuzz_rate: the real-time run failed\n");
    return 1;
  }
  TableRow("Feed fuzz target inputs per second, virtual time (seed corpus in rounds)", rate, "/s",
           "the same on real time (BORV_REAL_TIME=1)", real);
  TableNote("Feed fuzz target: fuzz/feed_fuzz.cpp in the release build over its " +
            std::to_string(seeds.size()) +
            " seeds in rounds (refused headers, refused formats, playbacks), no mutation; on "
            "real time, one round in a child process. libFuzzer's own rate (ASan+UBSan, "
            "mutated inputs) is under Fuzzing in bench/RESULTS.md.");
  return 0;
}
