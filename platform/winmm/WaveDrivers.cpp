// The drivers the program has: one row per backend file in backends/, the program's own
// first. A new backend is its file there and its row here.
#include "WaveDriver.h"

std::shared_ptr<TWaveOutDriver> NewAlsaWaveOutDriver(const TWaveOutDriverOptions& options);

namespace {

constexpr TWaveOutDriverRow kDrivers[] = {
    {"Alsa", NewAlsaWaveOutDriver},
};

} // namespace

std::span<const TWaveOutDriverRow> WaveOutDrivers() {
  return kDrivers;
}

std::shared_ptr<TWaveOutDriver> NewWaveOutDriver(std::string_view name,
                                                 const TWaveOutDriverOptions& options) {
  for (const TWaveOutDriverRow& row : kDrivers)
    if (name == row.name) return row.make(options);
  return nullptr;
}
