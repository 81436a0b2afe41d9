// Many previews in a row, pressed on the real window as a user would, each played whole by
// the simulated device: the process's descriptors and resident memory stay flat. On virtual
// time, so the engine's handshakes and polls (about 0.4 s a preview) cost nothing; the count
// is BORV_PREVIEW_COUNT.
#include <chrono>
#include <cstdio>

#include "SoundFixture.h"
#include "StressSupport.h"

namespace soundtest {
namespace {

using TRealTime = std::chrono::steady_clock;

// AddressSanitizer keeps freed memory in quarantine, so the resident set grows by design
// there; its leak checker stands in for the comparison.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

// A leak of one 56 kB preview image per preview grows the resident set by 5.5 MB over
// kMinimumCount previews, and a leaked descriptor per preview by 100; the allowance sits well
// below the one and well above what the allocator and Qt move about (48 to 200 kB measured),
// and no descriptor may be left at all.
constexpr int kWarmUp = 20;
constexpr int kMinimumCount = 100;
constexpr long kResidentAllowanceKb = 2048;

class PreviewStress : public SoundTest {
protected:
  // One press of "１秒視聴" on a fresh simulated device, so that the device's own record of
  // what it played does not grow with the run. The previous device is let go of once the
  // press has stopped its playback.
  void Preview(int n) {
    // A different waveform each time, set as the scroll bar would set it.
    Form1->ScrollBar(n % 32 + 1)->SetPosition(n * 37 % 256);
    sim = std::make_shared<TSimWaveOutDriver>(TSimWaveOutDriver::TMode::Instant);
    SetWaveOutDriver(sim);
    Click(1);
    QCoreApplication::processEvents();
    // Instant: a preview that fits the ring of four blocks (220 Hz) has played by the time
    // Play returns; a longer one plays out on the worker.
    WaitFor([&] { return sim->PlayedBytes().size() >= PreviewFile.DataSize; });
    const TBytes played = sim->PlayedBytes();
    const TBytes scratch = borvtest::ReadAll(Scratch());
    if (played.size() != PreviewFile.DataSize || scratch.size() != PreviewFile.FileSize ||
        !std::equal(played.begin(), played.end(), scratch.begin() + 44))
      ADD_FAILURE() << "preview " << n << " did not play its file whole (" << played.size()
                    << " bytes played)";
  }

  // Lets the last preview end by itself, so that nothing of it is counted.
  void Settle() {
    EXPECT_TRUE(WaitFor([&] { return Count("close") == 1; }));
    ExpectReleased(Scratch());
    QCoreApplication::processEvents();
  }
};

TEST_F(PreviewStress, DescriptorsAndResidentMemoryStayFlat) {
  const int count =
      std::max<int>(kMinimumCount, stresstest::FromEnvironment("BORV_PREVIEW_COUNT", 250));
  for (int n = 0; n < kWarmUp; ++n) Preview(n);
  Settle();
  const int descriptors = stresstest::FileDescriptorCount();
  const std::string targets = stresstest::DescriptorTargets();
  const long resident = stresstest::ResidentKilobytes();
  const std::size_t heaps = win32test::LiveHeaps();

  const auto start = TRealTime::now();
  for (int n = 0; n < count && !HasFailure(); ++n) Preview(kWarmUp + n);
  const double seconds = std::chrono::duration<double>(TRealTime::now() - start).count();
  Settle();
  const int descriptorsAfter = stresstest::FileDescriptorCount();
  const long residentAfter = stresstest::ResidentKilobytes();

  std::printf("%d previews in %.1f s (%.0f ms each); descriptors %d -> %d; VmRSS %ld kB -> %ld kB "
              "(%+ld kB)\n",
              count, seconds, seconds * 1000 / count, descriptors, descriptorsAfter, resident,
              residentAfter, residentAfter - resident);
  EXPECT_TRUE(Boxes().empty());
  EXPECT_EQ(win32test::LiveHeaps(), heaps);
  EXPECT_EQ(descriptorsAfter, descriptors) << "before:\n"
                                           << targets << "after:\n"
                                           << stresstest::DescriptorTargets();
  if (!kAddressSanitizer) {
    EXPECT_LE(residentAfter - resident, kResidentAllowanceKb);
  }
}

} // namespace
} // namespace soundtest
