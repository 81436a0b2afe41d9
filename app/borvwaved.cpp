// The program's main sequence: the application object, the main window, the message loop.
// Reads no command line; returns when the main window has been closed.
#include <QGuiApplication>
#include <QIcon>

#include "Forms.h"
#include "Unit1.h"

int main() {
  // The menu entry's id: Wayland compositors take the program's name and icon from it.
  QGuiApplication::setDesktopFileName(QStringLiteral(BORV_DESKTOP_ID));
  Application->Initialize();
  // Every window's icon, in its title bar and task switcher (_NET_WM_ICON on X11).
  QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/borv/borvwaved.png")));
  Application->CreateForm(Form1);
  Application->Run();
  return 0;
}
