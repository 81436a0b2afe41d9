// Forms and the application object: the message loop, the modal message box, the default
// error display and the bridge that shows other threads' MessageBoxA on the GUI thread.
// GUI thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Controls.h"
#include "Windows.h"

class QApplication;
class QTranslator;
class TFormWidget;

// A top-level window. Left and Top place its outer frame and Width and Height are its
// outer size, as in the class library; the client area is what the frame leaves. Left and
// Top are the screen's own pixels, whatever Qt's scale; Width, Height and the controls'
// places are the window's (96 dpi) pixels, which Qt scales. Shown, the window keeps its
// place where it fits and is moved just far enough to lie wholly on its screen where not.
// The form deletes the components it owns before its own window goes.
class TForm : public TWinControl {
public:
  explicit TForm(TComponent* AOwner);
  ~TForm() override;

  std::string Caption() const;
  void SetCaption(const std::string& caption);

  // Outer frame; until the window system reports the frame, the client area gets it all.
  void SetBounds(int left, int top, int width, int height) override;
  int Left() const override;
  int Top() const override;
  int Width() const override;
  int Height() const override;
  int ClientWidth() const;
  int ClientHeight() const;

  // Resizable frame whose title bar has only the close box.
  void SetCloseBoxOnly();
  // Every control on the form uses this font unless it sets its own: the first installed
  // family of the list, at a height in pixels.
  void SetFont(const std::vector<std::string>& families, int pixelHeight);

  void Show();
  void Close();

  // Run by the application once the form is built (CreateForm); the handler goes through
  // the event barrier.
  TNotifyEvent OnCreate;
  void DoCreate();

protected:
  // Deletes every owned component, last created first, while the form's window and fields
  // still stand. A derived form calls it first in its destructor so that components which
  // call back into it (threads, say) end before its fields go; calling it again is harmless.
  void DestroyComponents();

private:
  friend class TFormWidget;
  TFormWidget* Window() const;
  void Closed();
  void Shown();
};

// The application object: the one instance is the global Application.
class TApplication : public TComponent {
public:
  explicit TApplication(TComponent* AOwner);
  ~TApplication() override;

  // Creates the QApplication unless one exists (a test's), and installs MessageBoxA's host.
  void Initialize();

  // Creates a form owned by the application; the first becomes the main form. The
  // reference is set before the form's OnCreate runs.
  template <class TFormClass> void CreateForm(TFormClass*& reference) {
    reference = new TFormClass(this);
    AddForm(reference);
    reference->DoCreate();
  }

  TForm* MainForm() const { return FMainForm; }

  // Shows the main form and runs the message loop until the main form closes; then
  // destroys the forms (and the QApplication, when Initialize made it).
  void Run();
  // Ends the message loop at the next opportunity.
  void Terminate();
  bool Terminated() const { return FTerminated; }

  // The program file's name without its extension, unless set.
  const std::string& Title() const { return FTitle; }
  void SetTitle(std::string title) { FTitle = std::move(title); }

  // A modal box owned by the application: every window of the program takes no input while
  // it is open; afterwards the window that was active and its focus are restored. MB_OK
  // gives one OK button; MB_ICONERROR adds the error icon, no icon flag shows none.
  int MessageBox(const std::string& text, const std::string& caption, UINT flags = MB_OK);

  // The default error display: error icon, OK, the title as caption, and the message with
  // a "." appended when it is not empty and its last byte sorts after ".".
  void ShowException(const std::exception& error);

  // Called by a form that is being destroyed.
  void FormDestroyed(TForm* form);

private:
  void AddForm(TForm* form);
  void DestroyForms();

  std::unique_ptr<QApplication> FOwnQApplication;
  std::unique_ptr<QTranslator> FTranslator;
  TForm* FMainForm = nullptr;
  std::string FTitle;
  bool FTerminated = false;
  bool FRunning = false;
  bool FInitialized = false;
};

extern TApplication* Application;
