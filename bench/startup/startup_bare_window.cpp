// The yardstick: a bare Qt Widgets window with one button, ending once it is first shown.
#include <QApplication>
#include <QPushButton>
#include <QWidget>

#include "ShownProbe.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QuitWhenFirstShown();
  QWidget window;
  window.setWindowTitle("bare");
  window.resize(541, 365);
  auto* button = new QPushButton("OK", &window);
  button->setGeometry(8, 8, 75, 25);
  window.show();
  return app.exec();
}
