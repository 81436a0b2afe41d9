#include "ComCtrls.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QPointer>
#include <QProgressBar>
#include <QToolButton>
#include <QWidget>
#include <algorithm>

#include "ProgressBarWidget.h"
#include "VclQt.h"

// ---- TProgressBar ----

namespace {

// A bar is read as the share of its range that it fills, in whole per cent: 0 empty, 100
// full. Qt's own interface reports the raw position and range, and Orca 43 speaks a bar as
// value / (max - min) per cent, which is the share only when the range starts at 0: a bar
// over -128..127 at 127 was read "49 percent", at -128 "-50 percent".
class TProgressBarAccessible : public TValueAccessible {
public:
  explicit TProgressBarAccessible(TProgressBarWidget* widget)
      : TValueAccessible(widget, QAccessible::ProgressBar), FWidget(widget) {}

  QVariant currentValue() const override {
    return FWidget ? ProgressBarShare(FWidget->minimum(), FWidget->maximum(), FWidget->value()) : 0;
  }
  void setCurrentValue(const QVariant&) override {}
  QVariant maximumValue() const override { return 100; }
  QVariant minimumValue() const override { return 0; }
  QVariant minimumStepSize() const override { return 1; }

private:
  QPointer<TProgressBarWidget> FWidget;
};

QAccessibleInterface* ProgressBarAccessibleFactory(const QString& key, QObject* object) {
  // The widget has no meta-object of its own, so Qt asks under its base class's name.
  if (key == QLatin1String("QProgressBar"))
    if (auto* widget = dynamic_cast<TProgressBarWidget*>(object))
      return new TProgressBarAccessible(widget);
  return nullptr;
}

} // namespace

int ProgressBarShare(int min, int max, int position) {
  if (max <= min) return 0;
  const long long filled = std::clamp(position, min, max) - static_cast<long long>(min);
  const long long range = static_cast<long long>(max) - min;
  return static_cast<int>((filled * 200 + range) / (range * 2));
}

TProgressBar::TProgressBar(TComponent* AOwner)
    : TWinControl(AOwner, new TProgressBarWidget, false) {
  // Qt ignores a factory installed again.
  QAccessible::installFactory(ProgressBarAccessibleFactory);
  Bar()->setFocusPolicy(Qt::NoFocus);
  Bar()->setTextVisible(false);
  Bar()->setInvertedAppearance(false);
  Apply();
}

QProgressBar* TProgressBar::Bar() const {
  return static_cast<QProgressBar*>(Widget());
}

void TProgressBar::SetOrientation(TProgressBarOrientation orientation) {
  FOrientation = orientation;
  if (Bar()) Bar()->setOrientation(orientation == pbVertical ? Qt::Vertical : Qt::Horizontal);
}

void TProgressBar::SetMin(int min) {
  FMin = min;
  FMax = std::max(FMax, min);
  Apply();
}

void TProgressBar::SetMax(int max) {
  FMax = max;
  FMin = std::min(FMin, max);
  Apply();
}

void TProgressBar::SetPosition(int position) {
  FPosition = position;
  Apply();
}

void TProgressBar::Apply() {
  // Qt ignores a value outside the range and starts below it (nothing drawn at all), so the
  // stored position is clamped here and always handed over.
  FPosition = std::clamp(FPosition, FMin, FMax);
  if (!Bar()) return;
  Bar()->setRange(FMin, FMax);
  if (Bar()->value() == FPosition) return;
  // Qt 6.4's setValue repaints only when the change since the last painted value is worth a
  // style chunk (9 px, about 17 of 255 units here), and then at once: a small step never
  // reached the screen, and an expansion painted the window 64 times inside its handler.
  // With updates held off, setValue paints nothing; turning them back on queues one paint,
  // which the event loop merges with the others of the same handler.
  Bar()->setUpdatesEnabled(false);
  Bar()->setValue(FPosition);
  Bar()->setUpdatesEnabled(true);
}

// ---- TUpDown ----

class TUpDownWidget : public QWidget {
  Q_OBJECT

public:
  explicit TUpDownWidget(TUpDown* owner) : FOwner(owner) {
    setFocusPolicy(Qt::NoFocus);
    FPrev = MakeArrow(btPrev);
    FNext = MakeArrow(btNext);
    NameArrows(QString());
  }

  void NameArrows(const QString& owner) {
    const QString subject = owner.isEmpty() ? QString() : owner + QString::fromUtf8("を");
    FPrev->setAccessibleName(subject + QString::fromUtf8("減らす"));
    FNext->setAccessibleName(subject + QString::fromUtf8("増やす"));
  }

  TUpDown* Owner() const { return FOwner; }

  void SetVertical(bool vertical) {
    FVertical = vertical;
    FPrev->setArrowType(vertical ? Qt::DownArrow : Qt::LeftArrow);
    FNext->setArrowType(vertical ? Qt::UpArrow : Qt::RightArrow);
    Arrange();
  }

protected:
  void resizeEvent(QResizeEvent*) override { Arrange(); }

private:
  QToolButton* MakeArrow(TUDBtnType button) {
    auto* arrow = new QToolButton(this);
    arrow->setObjectName(button == btNext ? "Next" : "Prev");
    arrow->setFocusPolicy(Qt::NoFocus);
    // Held down, an arrow repeats like the class library's.
    arrow->setAutoRepeat(true);
    arrow->setAutoRaise(false);
    connect(arrow, &QToolButton::clicked, this,
            [this, button] { DispatchEvent([this, button] { FOwner->Click(button); }); });
    return arrow;
  }

  void Arrange() {
    const int w = width(), h = height();
    if (FVertical) {
      FNext->setGeometry(0, 0, w, h / 2);
      FPrev->setGeometry(0, h / 2, w, h - h / 2);
    } else {
      FPrev->setGeometry(0, 0, w / 2, h);
      FNext->setGeometry(w / 2, 0, w - w / 2, h);
    }
  }

  TUpDown* FOwner;
  QToolButton* FPrev;
  QToolButton* FNext;
  bool FVertical = true;
};

namespace {

// A custom widget would be an anonymous group to a screen reader; this makes it a spin box
// with a value and its two arrows as pressable buttons. The value is changed by pressing an
// arrow, so that every change raises OnClick like a click does.
class TUpDownAccessible : public TValueAccessible {
public:
  explicit TUpDownAccessible(TUpDownWidget* widget)
      : TValueAccessible(widget, QAccessible::SpinBox), FWidget(widget) {}

  QVariant currentValue() const override { return Value(&TUpDown::Position); }
  void setCurrentValue(const QVariant&) override {}
  QVariant maximumValue() const override { return Value(&TUpDown::Max); }
  QVariant minimumValue() const override { return Value(&TUpDown::Min); }
  QVariant minimumStepSize() const override { return Value(&TUpDown::Increment); }

private:
  int Value(int (TUpDown::*get)() const) const {
    TUpDown* owner = FWidget ? FWidget->Owner() : nullptr;
    return owner ? (owner->*get)() : 0;
  }
  QPointer<TUpDownWidget> FWidget;
};

QAccessibleInterface* UpDownAccessibleFactory(const QString& key, QObject* object) {
  if (key == QLatin1String("TUpDownWidget"))
    if (auto* widget = qobject_cast<TUpDownWidget*>(object)) return new TUpDownAccessible(widget);
  return nullptr;
}

} // namespace

TUpDown::TUpDown(TComponent* AOwner) : TWinControl(AOwner, new TUpDownWidget(this), false) {
  static const bool factoryInstalled = [] {
    QAccessible::installFactory(UpDownAccessibleFactory);
    return true;
  }();
  (void)factoryInstalled;
  Arrows()->SetVertical(true);
}

void TUpDown::SetAccessibleName(const std::string& name) {
  TWinControl::SetAccessibleName(name);
  if (Arrows()) Arrows()->NameArrows(QtText(name));
}

TUpDownWidget* TUpDown::Arrows() const {
  return static_cast<TUpDownWidget*>(Widget());
}

void TUpDown::SetOrientation(TUDOrientation orientation) {
  FOrientation = orientation;
  if (Arrows()) Arrows()->SetVertical(orientation == udVertical);
}

void TUpDown::SetMin(int min) {
  FMin = min;
  FMax = std::max(FMax, min);
  Store(FPosition);
}

void TUpDown::SetMax(int max) {
  FMax = max;
  FMin = std::min(FMin, max);
  Store(FPosition);
}

void TUpDown::SetPosition(int position) {
  Store(position);
}

void TUpDown::Click(TUDBtnType button) {
  int next = FPosition + (button == btNext ? FIncrement : -FIncrement);
  if (next > FMax) next = FWrap ? FMin : FMax;
  if (next < FMin) next = FWrap ? FMax : FMin;
  if (next == FPosition) return;
  Store(next);
  if (OnClick) OnClick(this, button);
}

void TUpDown::Store(int position) {
  position = std::clamp(position, FMin, FMax);
  if (position == FPosition) return;
  FPosition = position;
  if (Arrows()) {
    QAccessibleValueChangeEvent event(Arrows(), FPosition);
    QAccessible::updateAccessibility(&event);
  }
}

#include "ComCtrls.moc"
