// Test main for widget tests: one offscreen QApplication for the whole run, and a guard through
// each test against a modal box it did not expect.
#include <QApplication>
#include <gtest/gtest.h>

#include <QObject>
#include <QTimer>
#include <QWidget>
#include <memory>

#include "ModalWatcher.h"

namespace {

// Fails the running test at once, naming it, when a modal window opens that no TModalWatcher
// expects (an error box of a broken change), and closes it: the test goes on to its end
// instead of waiting inside the box's own event loop until its time runs out. One lives
// through every test.
class TUnexpectedModalGuard : public QObject {
public:
  TUnexpectedModalGuard() {
    FTimer.setInterval(50);
    QObject::connect(&FTimer, &QTimer::timeout, this, [this] { Poll(); });
    FTimer.start();
  }

private:
  void Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible() || TModalWatcher::Watching()) return;
    const TSeenModal seen = TModalWatcher::Describe(modal);
    ADD_FAILURE() << "a modal window that the test did not expect opened (closed by the test): "
                  << seen.className.toStdString() << ", caption \"" << seen.title.toStdString()
                  << "\", text \"" << seen.text.toStdString() << "\"";
    TModalWatcher::Close(modal);
  }

  QTimer FTimer;
};

class TModalGuardEachTest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    FGuard = std::make_unique<TUnexpectedModalGuard>();
  }
  void OnTestEnd(const ::testing::TestInfo&) override { FGuard.reset(); }

  std::unique_ptr<TUnexpectedModalGuard> FGuard;
};

} // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM",
          qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new TModalGuardEachTest);
  return RUN_ALL_TESTS();
}
