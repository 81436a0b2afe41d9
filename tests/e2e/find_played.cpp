// For the whole-program tests: where a WAV file's samples start in a sound server's record.
//   find_played RECORD WAV [SAMPLES]
// prints the sample offset of each place where the WAV's first SAMPLES samples (all by
// default) follow one another in RECORD (s16le mono), one a line; exits 1 if there is none.
//   find_played -n RECORD
// prints how many samples of RECORD are not silence.
//   find_played -h RECORD WAV [FROM]
// prints "HEARD WANTED": the most of the WAV's WANTED samples that follow one another from
// its start in RECORD, from sample FROM on (borvtest::HeardOf).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SoundServer.h"

namespace {

std::vector<std::int16_t> Samples(const std::string& path, std::size_t skip) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return borvtest::SamplesOfS16(bytes.substr(std::min(skip, bytes.size())));
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "-n") {
    const auto record = Samples(argv[2], 0);
    std::printf("%zu\n", static_cast<std::size_t>(std::count_if(
                             record.begin(), record.end(), [](std::int16_t s) { return s != 0; })));
    return 0;
  }
  if ((argc == 4 || argc == 5) && std::string(argv[1]) == "-h") {
    auto record = Samples(argv[2], 0);
    const auto wanted = Samples(argv[3], 44);
    const std::size_t from = argc == 5 ? std::strtoul(argv[4], nullptr, 10) : 0;
    record.erase(record.begin(), record.begin() + static_cast<long>(std::min(from, record.size())));
    std::printf("%zu %zu\n", borvtest::HeardOf(record, wanted), wanted.size());
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: find_played RECORD WAV [SAMPLES]\n");
    return 2;
  }
  const auto record = Samples(argv[1], 0);
  auto wanted = Samples(argv[2], 44);
  if (argc > 3) wanted.resize(std::min<std::size_t>(wanted.size(), std::atol(argv[3])));
  int found = 0;
  for (std::size_t from = 0; from < record.size();) {
    const std::vector<std::int16_t> rest(record.begin() + static_cast<long>(from), record.end());
    const auto at = borvtest::FindPlayed(rest, wanted);
    if (!at) break;
    std::printf("%zu\n", from + *at);
    ++found;
    from += *at + wanted.size();
  }
  return found ? 0 : 1;
}
