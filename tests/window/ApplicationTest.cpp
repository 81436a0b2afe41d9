// The application object: title, message loop, boxes asked for by other threads.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <thread>

#include "Forms.h"
#include "Unit1.h"
#include "WindowTestSupport.h"
#include "Windows.h"

namespace {

class ApplicationObject : public ::testing::Test {
protected:
  void SetUp() override { Application->Initialize(); }
};

TEST_F(ApplicationObject, TitleIsTheProgramFileName) {
  EXPECT_EQ(Application->Title(), "window_tests");
}

TEST_F(ApplicationObject, RunEndsWhenTheMainFormClosesAndDestroysIt) {
  Application->CreateForm(Form1);
  ASSERT_EQ(Application->MainForm(), Form1);
  bool shown = false;
  QTimer::singleShot(0, [&] {
    shown = Form1->Widget()->isVisible();
    Form1->Close();
  });
  Application->Run();
  EXPECT_TRUE(shown) << "Run shows the main form";
  EXPECT_EQ(Form1, nullptr);
  EXPECT_EQ(Application->MainForm(), nullptr);

  // Regression: ending the loop must not leave later modal loops returning at once.
  TModalWatcher watcher;
  Application->MessageBox("後", "ERROR", MB_OK);
  EXPECT_EQ(watcher.seen.size(), 1u);
}

// Regression: a close handled while Run enters its loop (here from the accessibility root's
// set-up, which Qt makes on the way in and an accessibility bridge may wait in) was dropped,
// and Run waited for ever with no window.
TEST_F(ApplicationObject, RunEndsWhenTheMainFormClosesOnTheWayIntoTheLoop) {
  Application->CreateForm(Form1);
  static bool closedThere;
  closedThere = false;
  QAccessible::installRootObjectHandler([](QObject*) {
    if (Form1 && Form1->Widget()->isVisible()) {
      Form1->Close();
      closedThere = true;
    }
  });
  bool cutOff = false;
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, [&] {
    cutOff = true;
    QCoreApplication::exit(1);
  });
  limit.start(5000);
  Application->Run();
  QAccessible::installRootObjectHandler(nullptr);
  EXPECT_TRUE(closedThere) << "Run set no accessibility root once the form was shown";
  EXPECT_FALSE(cutOff) << "Run still ran its loop 5 s after the main form closed";
  EXPECT_EQ(Form1, nullptr);
}

TEST_F(ApplicationObject, ClosingAFormThatIsNotRunningLeavesBoxesWorking) {
  Application->CreateForm(Form1);
  Form1->Show();
  Form1->Close();
  TModalWatcher watcher;
  EXPECT_EQ(Application->MessageBox("text", "caption", MB_OK), IDOK);
  ASSERT_EQ(watcher.seen.size(), 1u);
  EXPECT_EQ(watcher.seen[0].title, "caption");
  delete Form1;
}

TEST_F(ApplicationObject, ExceptionOfNoKnownTypeIsStillShown) {
  TModalWatcher watcher;
  DispatchEvent([] { throw 42; });
  ASSERT_EQ(watcher.seen.size(), 1u);
  EXPECT_EQ(watcher.seen[0].icon, QMessageBox::Critical);
  EXPECT_FALSE(watcher.seen[0].text.isEmpty());
}

TEST_F(ApplicationObject, AnotherThreadsBoxIsShownByTheEventLoop) {
  TModalWatcher watcher;
  std::atomic<int> result{0};
  std::thread worker(
      [&] { result = MessageBoxA(nullptr, "デバイスを開けません", "Error", MB_OK); });
  EXPECT_TRUE(QTest::qWaitFor([&] { return result.load() != 0; }, 10000));
  worker.join();
  EXPECT_EQ(result.load(), IDOK);
  ASSERT_EQ(watcher.seen.size(), 1u);
  EXPECT_EQ(watcher.seen[0].title, "Error");
  EXPECT_EQ(watcher.seen[0].text, "デバイスを開けません");
  EXPECT_EQ(watcher.seen[0].icon, QMessageBox::NoIcon);
  EXPECT_EQ(watcher.seen[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  EXPECT_EQ(watcher.seen[0].modality, Qt::ApplicationModal);
}

TEST_F(ApplicationObject, AnotherThreadsBoxIsShownWhileTheGuiThreadSleeps) {
  TModalWatcher watcher;
  std::atomic<bool> asking{false};
  std::atomic<int> result{0};
  std::thread worker([&] {
    asking = true;
    result = MessageBoxA(nullptr, "待っている間", "Error", MB_OK);
  });
  while (!asking) std::this_thread::yield();
  // The GUI thread waits for the worker without running its own loop, as the engine's
  // Stop does; the box must still appear and be answered.
  for (int i = 0; i < 100 && result.load() == 0; ++i) Sleep(50);
  EXPECT_EQ(result.load(), IDOK);
  worker.join();
  ASSERT_EQ(watcher.seen.size(), 1u);
  EXPECT_EQ(watcher.seen[0].text, "待っている間");
}

} // namespace
