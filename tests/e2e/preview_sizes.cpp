// For the whole-program tests: the preview's sizes, as the wave record derives them from the
// tone's frequency, so that a script need not know them before the program has written one.
//   preview_sizes rate|samples|data|file
#include <cstdio>
#include <cstring>

#include "borvwave.h"

int main(int argc, char** argv) {
  const struct {
    const char* name;
    unsigned long long value;
  } sizes[] = {{"rate", PreviewFile.SampleRate},
               {"samples", PreviewFile.Samples},
               {"data", PreviewFile.DataSize},
               {"file", PreviewFile.FileSize}};
  for (const auto& size : sizes)
    if (argc == 2 && std::strcmp(argv[1], size.name) == 0) {
      std::printf("%llu\n", size.value);
      return 0;
    }
  std::fprintf(stderr, "usage: preview_sizes rate|samples|data|file\n");
  return 2;
}
