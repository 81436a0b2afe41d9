// The modal windows a widget test expects, watched from a timer on the GUI thread (so that it
// runs inside a box's own event loop). The test main (qt_main.cpp) fails a test on any other.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QObject>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <vector>

// What a modal window showed while it was open.
struct TSeenModal {
  QString className;
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
  Qt::WindowModality modality = Qt::NonModal;
};

// Watches for modal windows from a timer on the GUI thread (so it runs inside their own
// event loops), records each, lets the test look around while it is open, then closes it:
// a message box by its OK button, anything else by whileOpen or by reject.
class TModalWatcher {
public:
  using TWhileOpen = std::function<void(QWidget* modal)>;

  // A fuzzer looks more often than the 10 ms that suits a test.
  explicit TModalWatcher(TWhileOpen whileOpen = {}, int intervalMs = 10)
      : FWhileOpen(std::move(whileOpen)) {
    ++FLive;
    FTimer.setInterval(intervalMs);
    QObject::connect(&FTimer, &QTimer::timeout, [this] { Poll(); });
    FTimer.start();
  }
  ~TModalWatcher() { --FLive; }
  TModalWatcher(const TModalWatcher&) = delete;
  TModalWatcher& operator=(const TModalWatcher&) = delete;

  // Whether a watcher lives: a modal window is then one that a test expects.
  static bool Watching() { return FLive > 0; }

  static TSeenModal Describe(QWidget* modal) {
    TSeenModal record;
    record.className = modal->metaObject()->className();
    record.title = modal->windowTitle();
    record.modality = modal->windowModality();
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      record.text = box->text();
      record.icon = box->icon();
      record.buttons = box->standardButtons();
    }
    return record;
  }

  // A message box by its OK button, any other dialog by reject.
  static void Close(QWidget* modal) {
    if (auto* box = qobject_cast<QMessageBox*>(modal); box && box->button(QMessageBox::Ok))
      box->button(QMessageBox::Ok)->click();
    else if (auto* dialog = qobject_cast<QDialog*>(modal))
      dialog->reject();
    else
      modal->close();
  }

  std::vector<TSeenModal> seen;

private:
  void Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return;
    FTimer.stop();
    seen.push_back(Describe(modal));
    if (FWhileOpen) FWhileOpen(modal);
    if (modal->isVisible()) Close(modal);
    FTimer.start();
  }

  inline static int FLive = 0;
  TWhileOpen FWhileOpen;
  QTimer FTimer;
};
