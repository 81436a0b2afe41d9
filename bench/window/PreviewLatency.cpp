// Preview click to the first audio bytes reaching ALSA: Button1 clicked on the real window
// (offscreen), the tone played by the real ALSA driver into ALSA's file plugin (a null
// device behind it), median of 20 clicks at random points of the idle worker's sleep,
// beside the floor the engine's handshake sets. GUI thread, plus the ALSA device thread in
// snd_pcm_writei below and a watcher of the capture file.
//
// The file plugin keeps the last buffer's worth of frames in memory and writes to its file
// only what goes beyond that (or everything at drop and drain), so the capture file grows
// late. The moment bytes reach ALSA is the return of the driver's first snd_pcm_writei,
// which this program sees by defining snd_pcm_writei itself and passing each call on.
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchTable.h"
#include "Forms.h"
#include "HandshakeModel.h"
#include "LowLVPCM.h"
#include "Unit1.h"

namespace {

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Set just before a click; the first frames ALSA accepts afterwards take the time.
std::atomic<bool> gArmed{false};
std::atomic<std::int64_t> gFirstWriteNs{0};
// The device's buffer, which the file plugin holds back from its file.
std::atomic<long> gBufferBytes{0};

} // namespace

// The driver, linked into this program, resolves snd_pcm_writei here rather than in
// libasound; every call goes on to libasound's own.
extern "C" snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buffer,
                                            snd_pcm_uframes_t size) {
  using TWritei = snd_pcm_sframes_t (*)(snd_pcm_t*, const void*, snd_pcm_uframes_t);
  static const auto real = reinterpret_cast<TWritei>(dlsym(RTLD_NEXT, "snd_pcm_writei"));
  if (!real) {
    std::fprintf(stderr, "bench_preview_latency: libasound's snd_pcm_writei not found\n");
    std::_Exit(1);
  }
  const snd_pcm_sframes_t written = real(pcm, buffer, size);
  if (written > 0 && gArmed.exchange(false)) {
    gFirstWriteNs = NowNs();
    snd_pcm_uframes_t buffer = 0, period = 0;
    if (snd_pcm_get_params(pcm, &buffer, &period) == 0)
      gBufferBytes = static_cast<long>(snd_pcm_frames_to_bytes(pcm, buffer));
  }
  return written;
}

namespace {

// Notes when the capture file first holds a byte after Arm; polls every 0.2 ms meanwhile.
class TFileWatcher {
public:
  explicit TFileWatcher(std::string path) : FPath(std::move(path)), FThread([this] { Run(); }) {}
  ~TFileWatcher() {
    FQuit = true;
    FThread.join();
  }
  void Arm() {
    FGrewNs = 0;
    FArmed = true;
  }
  std::int64_t GrewNs() const { return FGrewNs; }

private:
  void Run() {
    while (!FQuit) {
      struct stat st {};
      if (FArmed && ::stat(FPath.c_str(), &st) == 0 && st.st_size > 0) {
        FGrewNs = NowNs();
        FArmed = false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(FArmed ? 200 : 2000));
    }
  }
  const std::string FPath;
  std::atomic<bool> FQuit{false}, FArmed{false};
  std::atomic<std::int64_t> FGrewNs{0};
  std::thread FThread;
};

struct TStats {
  double least, median, largest;
};
TStats Stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "bench_preview_latency: %s\n", why.c_str());
  std::_Exit(1);
}

} // namespace

int main(int argc, char** argv) {
  constexpr int kRuns = 20;
  // A hang (a box nobody closes, a device that never plays) must not hold up make bench.
  alarm(120);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("ALSA_CONFIG_PATH"))
    qputenv("ALSA_CONFIG_PATH", BORV_CAPTURE_CONF);
  std::string folder;
  if (qEnvironmentVariableIsEmpty("BORV_CAPTURE_FILE")) {
    const char* tmp = std::getenv("TMPDIR");
    folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/borv-latency-XXXXXX";
    if (!::mkdtemp(folder.data())) Fail("no scratch folder");
    qputenv("BORV_CAPTURE_FILE", (folder + "/capture.raw").c_str());
  }
  const std::string capture = qgetenv("BORV_CAPTURE_FILE").toStdString();

  QApplication app(argc, argv);
  Application->Initialize();
  Application->CreateForm(Form1);
  Form1->Show();
  if (!QTest::qWaitForWindowExposed(Form1->Widget())) Fail("the window was not shown");
  // A message box here means the preview failed (no device, say): say so and stop.
  QTimer watchdog;
  QObject::connect(&watchdog, &QTimer::timeout, [] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
      Fail("a box came up: " + box->windowTitle().toStdString() + ": " + box->text().toStdString());
  });
  watchdog.start(100);

  QWidget* button1 = Form1->Button1->Widget();
  TFileWatcher watcher(capture);
  std::vector<double> toAudio, toReturn, toFile, fileLag;
  // The first click also loads ALSA's configuration: shown, but not counted.
  for (int run = -1; run < kRuns; ++run) {
    if (!QTest::qWaitFor([] { return Form1->LowLVPCM1->lhWaveOut() == 0; }, 5000))
      Fail("the previous preview did not end");
    // The plugin creates the file again at open, so its first byte is this preview's.
    ::unlink(capture.c_str());
    // Spread the clicks over the idle worker's 100 ms sleep, as a user's would fall.
    QTest::qWait(run < 0 ? 200 : (run * 37) % 100);
    gFirstWriteNs = 0;
    watcher.Arm();
    gArmed = true;
    const std::int64_t t0 = NowNs();
    QTest::mouseClick(button1, Qt::LeftButton);
    const std::int64_t t1 = NowNs();
    if (!QTest::qWaitFor([] { return gFirstWriteNs != 0; }, 3000))
      Fail("no audio reached ALSA: is scripts/capture.conf on ALSA_CONFIG_PATH?");
    // Only for the notes: a file that never grows leaves this click out of that figure.
    (void)QTest::qWaitFor([&] { return watcher.GrewNs() != 0; }, 3000);
    const double audio = (gFirstWriteNs - t0) / 1e6;
    const double file = watcher.GrewNs() ? (watcher.GrewNs() - t0) / 1e6 : -1;
    if (run < 0) {
      std::printf("first click (ALSA configuration loaded): %.1f ms to the first writei\n", audio);
      continue;
    }
    toAudio.push_back(audio);
    toReturn.push_back((t1 - t0) / 1e6);
    if (file >= 0) {
      toFile.push_back(file);
      fileLag.push_back(file - audio);
    }
  }
  if (!QTest::qWaitFor([] { return Form1->LowLVPCM1->lhWaveOut() == 0; }, 5000))
    Fail("the last preview did not end");
  const TLowLVPCMFormat format{Form1->LowLVPCM1->nChannels(), Form1->LowLVPCM1->nSamplesPerSec(),
                               Form1->LowLVPCM1->wBitsPerSample(), Form1->LowLVPCM1->BufferSize(),
                               Form1->LowLVPCM1->NumOfBuffers()};
  delete Form1;

  struct stat st {};
  const long captured = ::stat(capture.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
  if (!folder.empty()) {
    ::unlink(capture.c_str());
    ::rmdir(folder.c_str());
  }

  const DWORD poll = PollInterval(format);
  // Button1Click stops, the feed stops again, Play stops once more, then starts.
  const THandshakeBounds floor = HandshakeBounds(3, poll);
  const TStats audio = Stats(toAudio), back = Stats(toReturn);
  std::printf("Preview click (Button1 on the real window) over %d clicks, idle poll %u ms\n", kRuns,
              poll);
  std::printf("  to the first frames ALSA accepted  min %6.1f  median %6.1f  max %6.1f ms\n",
              audio.least, audio.median, audio.largest);
  std::printf("  to the click's return (Play's)     min %6.1f  median %6.1f  max %6.1f ms\n",
              back.least, back.median, back.largest);
  if (!toFile.empty()) {
    const TStats file = Stats(toFile);
    std::printf("  to the capture file's first byte   min %6.1f  median %6.1f  max %6.1f ms"
                " (%zu of %d clicks)\n",
                file.least, file.median, file.largest, toFile.size(), kRuns);
    std::printf("  (the file plugin writes to its file only what exceeds one device buffer,"
                " %ld bytes; the null device behind it never waits, so here that is soon)\n",
                gBufferBytes.load());
  }
  std::printf("  floor of the handshakes            min %6.1f  median %6.1f  max %6.1f ms"
              " (no time spent working)\n",
              floor.least, floor.median, floor.largest);
  std::printf("  capture file after the last preview: %ld bytes (its samples: %u)\n", captured,
              PreviewFile.DataSize);
  if (captured != static_cast<long>(PreviewFile.DataSize))
    Fail("the capture does not hold the last preview's samples");
  TableRow("Preview click to first audio bytes reaching ALSA (median of 20)", audio.median, "ms",
           "handshake floor: three 50 ms handshakes + next 100 ms poll", floor.least);
  char note[400];
  std::snprintf(note, sizeof note,
                "Click to first audio: measured min/median/max %.0f/%.0f/%.0f ms; the handshake "
                "model gives %.0f/%.0f/%.0f ms over the phase of the worker's %u ms sleep.",
                audio.least, audio.median, audio.largest, floor.least, floor.median, floor.largest,
                poll);
  TableNote(note);
  if (!toFile.empty()) {
    std::snprintf(note, sizeof note,
                  "The capture file's first byte came a median %.1f ms after the first "
                  "snd_pcm_writei returned (the plugin holds back one device buffer, %ld B; its "
                  "null slave never waits, a real device would add about that buffer's time).",
                  Stats(fileLag).median, gBufferBytes.load());
    TableNote(note);
  }
  return 0;
}
