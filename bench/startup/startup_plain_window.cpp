// The floor for the program's start-up: the same window (the same controls, places, fonts,
// colours and tab order) written straight in Qt Widgets, with no engine, no class-library
// layer and no audio library, ending once it is first shown. Its bars are the program's own
// bar widget (plain Qt), so both paint the same. Keep it in step with editor/Unit1Layout.h.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QToolButton>
#include <QWidget>
#include <limits>

#include "ProgressBarWidget.h"
#include "ShownProbe.h"

namespace {

// A white label takes the whole rectangle and centres its text. Any other label uses only the top
// left corner and sizes itself to its text, so the window's font must be set before this is
// called: a later font change would reach the label but not resize it.
QLabel* Label(QWidget* window, const char* text, QRect place, bool white) {
  auto* label = new QLabel(QString::fromUtf8(text), window);
  if (white) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::Window, Qt::white);
    label->setPalette(palette);
    // A child widget does not fill its own background by default, so without this the white
    // palette entry would not show.
    label->setAutoFillBackground(true);
    label->setAlignment(Qt::AlignCenter);
    label->setGeometry(place);
  } else {
    label->move(place.topLeft());
    label->adjustSize();
  }
  return label;
}

QPushButton* Button(QWidget* window, const char* text, QRect place) {
  auto* button = new QPushButton(QString::fromUtf8(text), window);
  button->setAutoDefault(true);
  button->setGeometry(place);
  return button;
}

} // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QuitWhenFirstShown();
  QWidget window;
  window.setWindowTitle("Borv ver1.0a");
  // CustomizeWindowHint turns off the default decorations, leaving just the ones listed: title,
  // system menu and close button, with no minimise or maximise.
  window.setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                        Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  QPalette palette = window.palette();
  palette.setColor(QPalette::Window, QApplication::palette().color(QPalette::Button));
  window.setPalette(palette);
  window.setAutoFillBackground(true);
  QFont font = window.font();
  // Families are tried in order, so the second serves where the first is not installed.
  font.setFamilies({QString::fromUtf8("ＭＳ Ｐゴシック"), "IPAPGothic"});
  font.setPixelSize(12);
  window.setFont(font);
  window.move(269, 265);
  window.resize(541, 365);

  QList<QWidget*> tabChain;
  QList<QWidget*> scrollBars;
  for (int k = 0; k < 32; ++k) {
    // Columns are 17 wide but 16 apart, so neighbours share a one-pixel edge. The last starts at 8
    // + 16 * 31 = 504 and ends at 521, level with the right end of the edit box below (8 + 513).
    const int x = 8 + 16 * k;
    auto* bar = new TProgressBarWidget(&window);
    bar->setOrientation(Qt::Vertical);
    bar->setRange(-128, 127);
    bar->setValue(0);
    bar->setTextVisible(false);
    bar->setFocusPolicy(Qt::NoFocus);
    bar->setGeometry(x, 24, 17, 132);
    Label(&window, "00", QRect(x, 160, 17, 17), true);
    auto* scroll = new QScrollBar(Qt::Vertical, &window);
    scroll->setRange(0, 255);
    scroll->setValue(127);
    scroll->setSingleStep(1);
    scroll->setPageStep(1);
    scroll->setFocusPolicy(Qt::StrongFocus);
    scroll->setGeometry(x, 184, 17, 80);
    scrollBars << scroll;
  }
  auto* edit = new QLineEdit(QString(64, '0'), &window);
  // Lifts QLineEdit's default limit of 32767 characters.
  edit->setMaxLength(std::numeric_limits<int>::max());
  edit->setGeometry(8, 272, 513, 20);
  auto* expand = Button(&window, "配列展開", QRect(8, 304, 73, 25));
  auto* clear = Button(&window, "配列クリア", QRect(88, 304, 73, 25));
  Label(&window, "出力レベル", QRect(288, 296, 57, 12), false);
  Label(&window, "50", QRect(288, 312, 33, 17), true);
  auto* upDown = new QWidget(&window);
  upDown->setGeometry(328, 312, 25, 17);
  // The arrows, 12 and 13 wide, together fill the 25 pixels of their holder.
  for (int i = 0; i < 2; ++i) {
    auto* arrow = new QToolButton(upDown);
    arrow->setArrowType(i == 0 ? Qt::LeftArrow : Qt::RightArrow);
    arrow->setAutoRepeat(true);
    arrow->setFocusPolicy(Qt::NoFocus);
    arrow->setGeometry(i * 12, 0, i == 0 ? 12 : 13, 17);
  }
  auto* preview = Button(&window, "１秒視聴", QRect(368, 304, 75, 25));
  auto* wave = Button(&window, "ATS用WAVE", QRect(448, 304, 75, 25));
  Label(&window, "波形データ", QRect(8, 8, 57, 12), false);

  // The tab order differs from the order of creation, so it is linked pair by pair here, once all
  // the widgets exist. The chain starts at the preview button, runs through the 32 scroll bars
  // from left to right and ends at the clear button. Bars and arrows refuse focus and stay out of
  // it.
  tabChain << preview << wave << scrollBars << edit << expand << clear;
  for (qsizetype i = 1; i < tabChain.size(); ++i)
    QWidget::setTabOrder(tabChain[i - 1], tabChain[i]);
  preview->setFocus();
  window.show();
  return app.exec();
}
