// Writes the preview or the export file count times, by the record's writer ("borv") or by
// one open, write and close of the same bytes ("single"), so that strace -c can count system
// calls per file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "borvwave.h"

int main(int argc, char** argv) {
  const std::string file = argc == 5 ? argv[4] : "";
  const std::string kind = argc == 5 ? argv[1] : "";
  const std::string mode = argc == 5 ? argv[2] : "";
  if ((kind != "preview" && kind != "export") || (mode != "borv" && mode != "single")) {
    std::fprintf(stderr, "usage: %s preview|export borv|single COUNT FILE\n", argv[0]);
    return 2;
  }
  const int count = std::atoi(argv[3]);
  TBorvWave wave;
  for (int k = 1; k <= 32; ++k)
    wave.SetSample(static_cast<std::int16_t>(k), static_cast<std::int16_t>(4 * k - 65));
  const auto image = kind == "preview" ? wave.OneSecondImage() : wave.AtsWaveImage();
  for (int i = 0; i < count; ++i) {
    if (mode == "borv") {
      if (kind == "preview")
        wave.SaveOneSecond(file);
      else
        wave.SaveAtsWave(file);
    } else {
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0 || ::write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size()))
        return 1;
      ::close(fd);
    }
  }
  return 0;
}
