// The program's main sequence: the application object, the main window, the message loop.
// Reads no command line; returns when the main window has been closed.
#include "Forms.h"
#include "Unit1.h"

int main() {
  Application->Initialize();
  Application->CreateForm(Form1);
  Application->Run();
  return 0;
}
