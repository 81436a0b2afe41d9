// The program's own main sequence, ending once the window is first shown.
#include "Forms.h"
#include "ShownProbe.h"
#include "Unit1.h"

int main() {
  Application->Initialize();
  QuitWhenFirstShown();
  Application->CreateForm(Form1);
  Application->Run();
  return 0;
}
