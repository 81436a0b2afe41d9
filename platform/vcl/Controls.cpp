/*
 * Ties each control to one Qt widget and keeps the parent's lists of controls in step with Qt's
 * widget tree. SetParent moves the widget first and then enters the control in the new parent,
 * which rebuilds the tab chain. Either side may go first: a destroyed widget clears FWidget, after
 * which getters give zero, false or empty and setters leave Qt alone, while a destroyed control
 * deletes its widget.
 */
#include "Controls.h"

#include <QApplication>
#include <QPalette>
#include <QWidget>
#include <algorithm>

#include "VclQt.h"

TControl::TControl(TComponent* AOwner, QWidget* widget) : TComponent(AOwner), FWidget(widget) {
  // Qt may delete the widget with its parent widget; the control must then not touch it.
  QObject::connect(FWidget, &QObject::destroyed, [this] { FWidget = nullptr; });
}

// Leaves the parent's list first, so the parent holds no pointer to a dying control. Deleting the
// widget also deletes its child widgets, whose destroyed signals clear FWidget in the controls
// they belong to.
TControl::~TControl() {
  if (FParent) FParent->RemoveControl(this);
  if (QWidget* w = FWidget) {
    FWidget = nullptr;
    // No handler may run for a control that is going away. Only our own connections go
    // (they have the widget as context); Qt's, such as the accessibility cache's, stay.
    QObject::disconnect(w, nullptr, w, nullptr);
    delete w;
  }
}

void TControl::SetName(std::string name) {
  // Must come before the base call, which moves name away.
  if (FWidget) FWidget->setObjectName(QString::fromStdString(name));
  TComponent::SetName(std::move(name));
}

void TControl::SetParent(TWinControl* parent) {
  if (parent == FParent) return;
  if (FParent) FParent->RemoveControl(this);
  FParent = parent;
  if (FWidget) {
    // Designed places are kept: reparenting must not move the widget.
    const QRect place = FWidget->geometry();
    FWidget->setParent(parent ? parent->Widget() : nullptr);
    FWidget->setGeometry(place);
    // Qt hides a widget when its parent changes, so the wanted visibility is applied again.
    // Without a parent it stays hidden.
    if (parent) FWidget->setVisible(FVisible);
  }
  // Comes after the widget has moved, because Qt links tab order only between widgets of the same
  // window.
  if (FParent) FParent->InsertControl(this);
  ParentChanged();
}

int TControl::Left() const {
  return FWidget ? FWidget->x() : 0;
}
int TControl::Top() const {
  return FWidget ? FWidget->y() : 0;
}
int TControl::Width() const {
  return FWidget ? FWidget->width() : 0;
}
int TControl::Height() const {
  return FWidget ? FWidget->height() : 0;
}

void TControl::SetBounds(int left, int top, int width, int height) {
  if (FWidget) FWidget->setGeometry(left, top, width, height);
}

void TControl::SetVisible(bool visible) {
  // FVisible is kept even without a parent, and SetParent applies it later.
  FVisible = visible;
  // A widget without a parent would become a window of its own.
  if (FWidget && FParent) FWidget->setVisible(visible);
}
bool TControl::Enabled() const {
  // Also false while a parent widget is disabled, as Qt passes that state down.
  return FWidget && FWidget->isEnabled();
}
void TControl::SetEnabled(bool enabled) {
  if (FWidget) FWidget->setEnabled(enabled);
}

void TControl::SetColor(TColor color) {
  if (!FWidget) return;
  QPalette palette = FWidget->palette();
  palette.setColor(QPalette::Window, QtColor(color));
  FWidget->setPalette(palette);
  // Without this a plain child widget would not paint the Window colour and its parent's would
  // show through.
  FWidget->setAutoFillBackground(true);
}

std::string TControl::AccessibleName() const {
  return FWidget ? VclText(FWidget->accessibleName()) : std::string();
}
void TControl::SetAccessibleName(const std::string& name) {
  if (FWidget) FWidget->setAccessibleName(QtText(name));
}
std::string TControl::AccessibleDescription() const {
  return FWidget ? VclText(FWidget->accessibleDescription()) : std::string();
}
void TControl::SetAccessibleDescription(const std::string& description) {
  if (FWidget) FWidget->setAccessibleDescription(QtText(description));
}

// ---- TWinControl ----

TWinControl::TWinControl(TComponent* AOwner, QWidget* widget, bool tabStop)
    : TControl(AOwner, widget), FTabStop(tabStop), FNaturalFocus(widget->focusPolicy()) {
  // FNaturalFocus has to be taken from the widget before this call, which may overwrite the
  // policy.
  SetTabStop(tabStop);
}

TWinControl::~TWinControl() {
  // The child controls are not deleted here. Clearing FParent keeps their own destructors from
  // calling RemoveControl on a parent that is gone.
  for (TControl* c : FControls) c->FParent = nullptr;
  // While this is still a TWinControl; ~TControl then takes it out of the parent's controls.
  if (TWinControl* parent = Parent()) std::erase(parent->FWinControls, this);
}

void TWinControl::SetTabOrder(int order) {
  FTabOrder = order;
  if (Parent()) Parent()->ArrangeTabChain();
}

void TWinControl::SetTabStop(bool tabStop) {
  FTabStop = tabStop;
  if (QWidget* w = Widget()) {
    // A widget whose natural policy is StrongFocus drops to ClickFocus without a tab stop, and one
    // with TabFocus to NoFocus. Starting from the stored policy lets a later SetTabStop(true)
    // bring the full one back.
    const auto natural = Qt::FocusPolicy(FNaturalFocus);
    // Without a tab stop a control still takes the focus that a click gives it.
    w->setFocusPolicy(tabStop                      ? natural
                      : (natural & Qt::ClickFocus) ? Qt::ClickFocus
                                                   : Qt::NoFocus);
  }
  if (Parent()) Parent()->ArrangeTabChain();
}

bool TWinControl::Focused() const {
  return Widget() && Widget()->hasFocus();
}

void TWinControl::SetFocus() {
  if (Widget()) Widget()->setFocus(Qt::OtherFocusReason);
}

// Looks at direct children only and returns null when none qualifies. On equal tab orders the one
// inserted first wins, as in ArrangeTabChain.
TWinControl* TWinControl::FirstTabStop() const {
  TWinControl* best = nullptr;
  for (TWinControl* w : FWinControls) {
    if (!w->TabStop() || !w->Widget() || !(w->Widget()->focusPolicy() & Qt::TabFocus)) continue;
    // isHidden, unlike isVisible, does not depend on the ancestors, so this also works before the
    // window is shown.
    if (!w->Widget()->isEnabled() || w->Widget()->isHidden()) continue;
    if (!best || w->TabOrder() < best->TabOrder()) best = w;
  }
  return best;
}

void TWinControl::InsertControl(TControl* control) {
  FControls.push_back(control);
  if (auto* w = dynamic_cast<TWinControl*>(control)) FWinControls.push_back(w);
  ArrangeTabChain();
}

void TWinControl::RemoveControl(TControl* control) {
  FControls.erase(std::remove(FControls.begin(), FControls.end(), control), FControls.end());
  // When ~TControl calls this, the TWinControl part is already destroyed and the cast gives null;
  // ~TWinControl has therefore taken itself out of FWinControls beforehand.
  if (auto* w = dynamic_cast<TWinControl*>(control)) std::erase(FWinControls, w);
}

// Disabled and hidden controls stay in the chain, since SetEnabled and SetVisible do not rebuild
// it.
void TWinControl::ArrangeTabChain() {
  std::vector<TWinControl*> stops;
  for (TWinControl* w : FWinControls)
    if (w->TabStop() && w->Widget() && (w->Widget()->focusPolicy() & Qt::TabFocus))
      stops.push_back(w);
  std::stable_sort(stops.begin(), stops.end(),
                   [](auto* a, auto* b) { return a->TabOrder() < b->TabOrder(); });
  // Links neighbours pairwise: A, B and C with orders 2, 0 and 1 give B to C, then C to A. Equal
  // orders keep their insertion order through the stable sort.
  for (std::size_t i = 1; i < stops.size(); ++i)
    QWidget::setTabOrder(stops[i - 1]->Widget(), stops[i]->Widget());
}

// System colours come from the application's palette at the time of the call, so a colour already
// set does not follow a later palette change. Values without a case of their own give white.
QColor QtColor(TColor color) {
  const QPalette palette = QApplication::palette();
  switch (color) {
  case clBtnFace:
    return palette.color(QPalette::Button);
  case clWindow:
    return palette.color(QPalette::Base);
  case clWindowText:
    return palette.color(QPalette::WindowText);
  case clWhite:
    break;
  }
  return {Qt::white};
}
