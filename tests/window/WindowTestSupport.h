// Helpers for the widget tests: finding controls by name, watching modal boxes
// (ModalWatcher.h), and the geometry of a scroll bar's parts. GUI thread (the test's own).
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

#include "ModalWatcher.h"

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
