// The main window with the simulated wave-out device, for the playback feed and the two
// sound commands. GUI thread (the test's own); the engine's worker runs the feed.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Clock.h"
#include "FileTestSupport.h"
#include "FileUtils.h"
#include "MainWindowFixture.h"
#include "Paths.h"
#include "SimWaveOut.h"
#include "Unit1.h"
#include "WindowTestSupport.h"
#include "borvwave.h"

namespace soundtest {

using TBytes = std::vector<std::uint8_t>;
using TStrings = std::vector<std::string>;

// A WAV file: the canonical header (changed by the caller) followed by data bytes.
inline TBytes WaveBytes(const TWaveHeader& header, const TBytes& data) {
  auto head = WaveHeaderBytes(header);
  TBytes bytes(head.begin(), head.end());
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

inline TBytes Pattern(std::size_t size) {
  TBytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return data;
}

inline TWaveHeader Header16Mono(std::uint32_t rate, std::uint32_t dataSize) {
  TWaveHeader h;
  h.SampleRate = rate;
  h.ByteRate = rate * 2;
  h.DataSize = dataSize;
  h.RiffSize = dataSize + 36;
  return h;
}

class SoundTest : public ::testing::Test {
protected:
  void SetUp() override {
    sim = std::make_shared<TSimWaveOutDriver>(TSimWaveOutDriver::TMode::Manual);
    SetWaveOutDriver(sim);
    watcher = std::make_unique<TModalWatcher>([this](QWidget* modal) { OnModal(modal); });
    ShowMainWindow(window);
  }

  void TearDown() override {
    delete Form1;
    watcher.reset();
    std::error_code ignored;
    std::filesystem::remove(Scratch(), ignored);
  }

  // What to do with a modal dialog other than a message box (the save dialog).
  virtual void OnModal(QWidget*) {}

  static std::string Scratch() { return GetAppFolder() + "dummy.wav"; }

  // Waits while the GUI thread keeps serving events (the device error box comes that way),
  // as QTest::qWaitFor does, but sleeps on the platform's clock: under virtual time the
  // engine's polls and handshakes then go on meanwhile at no cost, where a wait in Qt's own
  // loop would hold time still. The limit is real time and only stops a broken build.
  bool WaitFor(const std::function<bool()>& condition) {
    if (condition()) return true;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      QCoreApplication::processEvents(QEventLoop::AllEvents);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      if (condition()) return true;
      if (std::chrono::steady_clock::now() > limit) return false;
      Clock().SleepFor(std::chrono::milliseconds(10));
    }
  }
  std::size_t Count(const std::string& call) const {
    const auto calls = sim->Calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
  }
  // The playback has closed its device.
  bool WaitClosed(std::size_t closes = 1) {
    return WaitFor([&] { return Count("close") >= closes; });
  }

  // The feed let go of the file: no descriptor is left and nobody holds a lock that would
  // refuse a writer. Looked up without writing, so the file stays as it is.
  void ExpectReleased(const std::string& path) {
    EXPECT_TRUE(WaitFor([&] { return DescriptorsOn(path) == 0; })) << "a descriptor is still open";
    ExpectUnlocked(path);
  }
  static int DescriptorsOn(const std::string& path) {
    const auto target = std::filesystem::weakly_canonical(path);
    int count = 0;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ignored))
      if (std::filesystem::read_symlink(entry.path(), ignored) == target) ++count;
    return count;
  }
  void ExpectUnlocked(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_OFD_GETLK, &lock), 0);
    ::close(fd);
    EXPECT_EQ(lock.l_type, F_UNLCK) << "the file is still held: a writer would be refused";
  }

  TStrings Writes() const {
    TStrings writes;
    for (const auto& call : sim->Calls())
      if (call.rfind("write ", 0) == 0) writes.push_back(call.substr(6));
    return writes;
  }

  // The message boxes seen so far, as "caption|text".
  TStrings Boxes() const {
    TStrings boxes;
    for (const auto& seen : watcher->seen)
      if (seen.className == "QMessageBox")
        boxes.push_back(seen.title.toStdString() + "|" + seen.text.toStdString());
    return boxes;
  }

  QPushButton* Button(int n) const {
    return Find<QPushButton>(window, "Button" + std::to_string(n));
  }
  void Click(int button) { QTest::mouseClick(Button(button), Qt::LeftButton); }

  std::shared_ptr<TSimWaveOutDriver> sim;
  std::unique_ptr<TModalWatcher> watcher;
  QWidget* window = nullptr;
  borvtest::TTempFolder folder;
};

} // namespace soundtest
