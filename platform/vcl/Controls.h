// Visual controls over Qt widgets: placement, colour, focus order, and the one barrier
// between Qt and the system's event handlers. GUI thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Classes.h"

class QWidget;
class QObject;
class TWinControl;

// Runs one event handler on behalf of Qt. Every dispatch from a Qt signal or event into a
// handler passes here: an exception that leaves the handler goes to the application's error
// display, and Qt never sees it.
void DispatchEvent(const std::function<void()>& handler) noexcept;

// The few colours the window uses; system colours follow the platform's palette.
enum TColor { clBtnFace, clWindow, clWindowText, clWhite };

enum TAlignment { taLeftJustify, taRightJustify, taCenter };
enum TTextLayout { tlTop, tlCenter, tlBottom };

// A control owns its widget: the widget is deleted with the control. Its owner (a
// TComponent) deletes the control; its parent (a TWinControl) only shows it. When Qt
// deletes the widget first (its parent widget went), the control stays harmless.
class TControl : public TComponent {
public:
  ~TControl() override;

  QWidget* Widget() const { return FWidget; }

  // Hides TComponent::SetName so the widget carries the same name for tests and tools.
  void SetName(std::string name);

  TWinControl* Parent() const { return FParent; }
  void SetParent(TWinControl* parent);

  virtual int Left() const;
  virtual int Top() const;
  virtual int Width() const;
  virtual int Height() const;
  virtual void SetBounds(int left, int top, int width, int height);

  bool Visible() const { return FVisible; }
  void SetVisible(bool visible);
  bool Enabled() const;
  void SetEnabled(bool enabled);

  // Fills the background with the colour; the control no longer shows its parent's.
  void SetColor(TColor color);

  // What assistive technology (a screen reader) calls the control and says about it. The
  // visible text stays as it is; without a name the control's own text is read.
  std::string AccessibleName() const;
  virtual void SetAccessibleName(const std::string& name);
  std::string AccessibleDescription() const;
  void SetAccessibleDescription(const std::string& description);

protected:
  // Takes a widget without a parent.
  TControl(TComponent* AOwner, QWidget* widget);
  virtual void ParentChanged() {}

private:
  friend class TWinControl;
  QWidget* FWidget;
  TWinControl* FParent = nullptr;
  bool FVisible = true;
};

// A control that can hold the focus and hold other controls.
class TWinControl : public TControl {
public:
  ~TWinControl() override;

  // Tab stops are visited in increasing TabOrder; a control that is no tab stop is skipped.
  int TabOrder() const { return FTabOrder; }
  void SetTabOrder(int order);
  bool TabStop() const { return FTabStop; }
  void SetTabStop(bool tabStop);

  bool Focused() const;
  void SetFocus();

  const std::vector<TControl*>& Controls() const { return FControls; }
  // The first tab stop in tab order that can take the focus, or nullptr.
  TWinControl* FirstTabStop() const;

protected:
  TWinControl(TComponent* AOwner, QWidget* widget, bool tabStop);

private:
  friend class TControl;
  void InsertControl(TControl* control);
  void RemoveControl(TControl* control);
  void ArrangeTabChain();

  std::vector<TControl*> FControls;
  // Those of FControls that are TWinControls: the tab chain is arranged after every control
  // a form adds, and casting all of them each time was most of building a form.
  std::vector<TWinControl*> FWinControls;
  int FTabOrder = -1;
  bool FTabStop;
  int FNaturalFocus; // the widget's own Qt::FocusPolicy
};
