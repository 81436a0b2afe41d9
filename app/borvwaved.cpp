// The program's main sequence: the application object, the main window, the message loop.
// Reads no command line; returns when the main window has been closed.
#include <QGuiApplication>

#include "Forms.h"
#include "Unit1.h"

int main() {
  // The menu entry's id: Wayland compositors take the program's name and icon from it.
  QGuiApplication::setDesktopFileName(QStringLiteral(BORV_DESKTOP_ID));
  Application->Initialize();
  Application->CreateForm(Form1);
  Application->Run();
  return 0;
}
