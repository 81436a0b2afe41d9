// The widget behind TProgressBar: a QProgressBar drawn as the class library draws a smooth
// bar. Qt only, so the start-up benchmark's plain-Qt window can show the same. GUI thread.
#pragma once

#include <QPainter>
#include <QProgressBar>
#include <QStyleOption>
#include <algorithm>

// A sunken edge and one solid block of the highlight colour, from the bottom when vertical,
// else from the left. Plain filled rectangles: Qt 6.4's Fusion bar (antialiased, rotated, a
// gradient, its spans filled on a thread pool) costs about 0.3 ms a bar and an expansion
// repaints 32 of them; its lines (qDrawShadePanel) cost ten times these rectangles.
class TProgressBarWidget : public QProgressBar {
public:
  using QProgressBar::QProgressBar;

protected:
  void paintEvent(QPaintEvent*) override {
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    const QRect r = rect();
    painter.fillRect(r.left(), r.top(), r.width(), 1, option.palette.dark());
    painter.fillRect(r.left(), r.top() + 1, 1, r.height() - 1, option.palette.dark());
    painter.fillRect(r.left() + 1, r.bottom(), r.width() - 1, 1, option.palette.light());
    painter.fillRect(r.right(), r.top() + 1, 1, r.height() - 2, option.palette.light());
    const QRectF inside = QRectF(r).adjusted(1, 1, -1, -1);
    painter.fillRect(inside, option.palette.base());
    const double range = double(maximum()) - minimum();
    const double done = std::max(double(value()) - minimum(), 0.0);
    if (range <= 0 || inside.isEmpty()) return;
    // Fractional: on a scaled screen the block moves by device pixels, not logical ones.
    const QBrush& fill = option.palette.brush(QPalette::Highlight);
    if (orientation() == Qt::Vertical) {
      const double h = inside.height() * done / range;
      painter.fillRect(QRectF(inside.left(), inside.bottom() - h, inside.width(), h), fill);
    } else {
      painter.fillRect(
          QRectF(inside.left(), inside.top(), inside.width() * done / range, inside.height()),
          fill);
    }
  }
};
