// Helpers for the widget tests: finding controls by name, watching modal boxes, and the
// geometry of a scroll bar's parts. GUI thread (the test's own).
#pragma once

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <string>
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

// Chooses a file in an open file dialog as a user does: goes to its folder and types its name
// into the name box, which deselects what the list had selected. (QFileDialog::selectFile and
// the deselection both depend on whether the name box has the focus yet, and when it gets
// the focus depends on the window system.)
inline void ChooseInFileDialog(QFileDialog* dialog, const QString& path) {
  const QFileInfo file(path);
  dialog->setDirectory(file.absolutePath());
  for (auto* view : dialog->findChildren<QAbstractItemView*>()) view->clearSelection();
  auto* nameBox = dialog->findChild<QLineEdit*>("fileNameEdit");
  if (nameBox) nameBox->setText(file.fileName());
  static_cast<QDialog*>(dialog)->accept(); // QFileDialog::accept, through the public base
}

template <class T = QWidget> T* Find(QWidget* root, const std::string& name) {
  return root->findChild<T*>(QString::fromStdString(name));
}

inline QRect ScrollBarPart(QScrollBar* bar, QStyle::SubControl part) {
  QStyleOptionSlider opt;
  opt.initFrom(bar);
  opt.subControls = QStyle::SC_All;
  opt.orientation = bar->orientation();
  if (bar->orientation() == Qt::Horizontal) opt.state |= QStyle::State_Horizontal;
  opt.minimum = bar->minimum();
  opt.maximum = bar->maximum();
  opt.sliderPosition = bar->sliderPosition();
  opt.sliderValue = bar->value();
  opt.singleStep = bar->singleStep();
  opt.pageStep = bar->pageStep();
  opt.upsideDown = bar->invertedAppearance();
  return bar->style()->subControlRect(QStyle::CC_ScrollBar, &opt, part, bar);
}
