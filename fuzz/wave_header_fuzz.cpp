// Fuzzes the header check with arbitrary bytes: the first 44 are read as a header the way the
// feed reads a file, and the verdict must match the five conditions taken straight from the
// bytes. Writing the header back must give the same bytes, since files are read as they stand.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "borvwave.h"

namespace {

void Require(bool condition, const char* what) {
  if (!condition) {
    __builtin_printf("wave header fuzz: %s\n", what);
    std::abort();
  }
}

bool BytesAre(const std::uint8_t* data, std::size_t offset, const char* tag) {
  for (std::size_t i = 0; i < 4; ++i)
    if (data[offset + i] != static_cast<std::uint8_t>(tag[i])) return false;
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(TWaveHeader)) return 0; // the feed refuses these before any check
  TWaveHeader header;
  std::memcpy(&header, data, sizeof header);

  const bool expected = BytesAre(data, 0, "RIFF") && BytesAre(data, 8, "WAVE") &&
                        BytesAre(data, 12, "fmt ") && BytesAre(data, 36, "data") && data[20] == 1 &&
                        data[21] == 0;
  Require(CheckWaveHeader(header) == expected, "the verdict differs from the five conditions");

  const auto written = WaveHeaderBytes(header);
  Require(std::memcmp(written.data(), data, written.size()) == 0,
          "the header written back differs from the bytes read");
  return 0;
}
