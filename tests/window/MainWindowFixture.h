// Starting the program's window in a widget test, as the main sequence does. GUI thread.
#pragma once

#include <gtest/gtest.h>

#include <QObject>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include "Unit1.h"
#include "WindowTestSupport.h"

// Fails the running test at once, naming it, when a modal window opens that no TModalWatcher
// expects (an error box of a broken change), and closes it: the test goes on to its end
// instead of waiting inside the box's own event loop until its time runs out. Its timer runs
// on the GUI thread, inside that loop too.
class TUnexpectedModalGuard : public QObject {
public:
  explicit TUnexpectedModalGuard(QObject* parent) : QObject(parent) {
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

// Creates Form1 through the application object, shows it and waits until it is active; its
// widget lands in window. Call from SetUp, once the wave-out driver is installed. Until the
// window is destroyed, a modal window that no TModalWatcher expects fails the test.
inline void ShowMainWindow(QWidget*& window) {
  Application->Initialize();
  Application->CreateForm(Form1);
  ASSERT_NE(Form1, nullptr);
  window = Form1->Widget();
  new TUnexpectedModalGuard(window);
  Form1->Show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
}
