#include "StdCtrls.h"

#include <QAccessible>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyleOptionFocusRect>
#include <QStyleOptionSlider>
#include <algorithm>

#include "EditWidget.h"
#include "VclQt.h"

// ---- TLabel ----

class TLabelWidget : public QLabel {
public:
  explicit TLabelWidget(TLabel* owner) : FOwner(owner) {
    setTextFormat(Qt::PlainText);
    setFocusPolicy(Qt::NoFocus);
  }

protected:
  void changeEvent(QEvent* event) override {
    QLabel::changeEvent(event);
    // The caption's extent depends on the font, which a parent may hand down late.
    if (event->type() == QEvent::FontChange) FOwner->AdjustBounds();
  }

private:
  TLabel* FOwner;
};

TLabel::TLabel(TComponent* AOwner) : TControl(AOwner, new TLabelWidget(this)) {
  ApplyAlignment();
}

QLabel* TLabel::Label() const {
  return static_cast<QLabel*>(Widget());
}

void TLabel::SetCaption(const std::string& caption) {
  if (caption == FCaption) return;
  FCaption = caption;
  if (!Label()) return;
  Label()->setText(QtText(caption));
  AdjustBounds();
}

void TLabel::SetAlignment(TAlignment alignment) {
  FAlignment = alignment;
  ApplyAlignment();
}

void TLabel::SetLayout(TTextLayout layout) {
  FLayout = layout;
  ApplyAlignment();
}

void TLabel::SetAutoSize(bool autoSize) {
  FAutoSize = autoSize;
  AdjustBounds();
}

void TLabel::SetBounds(int left, int top, int width, int height) {
  TControl::SetBounds(left, top, width, height);
  AdjustBounds();
}

void TLabel::ApplyAlignment() {
  if (!Label()) return;
  Qt::Alignment across = FAlignment == taCenter         ? Qt::AlignHCenter
                         : FAlignment == taRightJustify ? Qt::AlignRight
                                                        : Qt::AlignLeft;
  Qt::Alignment down = FLayout == tlCenter   ? Qt::AlignVCenter
                       : FLayout == tlBottom ? Qt::AlignBottom
                                             : Qt::AlignTop;
  Label()->setAlignment(across | down);
}

void TLabel::AdjustBounds() {
  if (!FAutoSize || !Label()) return;
  const QFontMetrics metrics(Label()->font());
  Label()->resize(metrics.horizontalAdvance(Label()->text()), metrics.height());
}

// ---- TEdit ----

TEdit::TEdit(TComponent* AOwner) : TWinControl(AOwner, new TEditWidget, true) {
  MakeEditAccessible(Edit());
}

TEditWidget* TEdit::Edit() const {
  return static_cast<TEditWidget*>(Widget());
}

std::string TEdit::Text() const {
  return Edit() ? Edit()->Utf8() : std::string();
}

void TEdit::SetText(const std::string& text) {
  if (!Edit()) return;
  // The same text is left alone, as the class library does; Qt would lay it out again
  // (every step handler of an expansion sets the text, most of them unchanged).
  QString next = QtText(text);
  if (!Edit()->Holds(next)) Edit()->SetWholeText(std::move(next));
}

// ---- TButton ----

TButton::TButton(TComponent* AOwner) : TWinControl(AOwner, new QPushButton, true) {
  // A focused button is pressed by Enter as well as by the space bar.
  Button()->setAutoDefault(true);
  QObject::connect(Button(), &QPushButton::clicked, Button(), [this] {
    DispatchEvent([this] {
      if (Assigned(OnClick)) OnClick(this);
    });
  });
}

QPushButton* TButton::Button() const {
  return static_cast<QPushButton*>(Widget());
}

std::string TButton::Caption() const {
  return Button() ? VclText(Button()->text()) : std::string();
}

void TButton::SetCaption(const std::string& caption) {
  if (Button()) Button()->setText(QtText(caption));
}

// ---- TScrollBar ----

namespace {

class TScrollBarWidget : public QScrollBar {
public:
  explicit TScrollBarWidget(TScrollBar* owner) : FOwner(owner) { setFocusPolicy(Qt::StrongFocus); }

  TScrollBar* Owner() const { return FOwner; }

protected:
  // The keys of a focused scroll bar: arrows and page keys step, Home and End go to the ends.
  void keyPressEvent(QKeyEvent* event) override {
    if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) {
      QScrollBar::keyPressEvent(event);
      return;
    }
    SliderAction action = SliderNoAction;
    switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Left:
      action = SliderSingleStepSub;
      break;
    case Qt::Key_Down:
    case Qt::Key_Right:
      action = SliderSingleStepAdd;
      break;
    case Qt::Key_PageUp:
      action = SliderPageStepSub;
      break;
    case Qt::Key_PageDown:
      action = SliderPageStepAdd;
      break;
    case Qt::Key_Home:
      action = SliderToMinimum;
      break;
    case Qt::Key_End:
      action = SliderToMaximum;
      break;
    default:
      QScrollBar::keyPressEvent(event);
      return;
    }
    triggerAction(action);
    event->accept();
  }

  // The style draws no focus on a scroll bar; a focused one shows it on its thumb.
  void paintEvent(QPaintEvent* event) override {
    QScrollBar::paintEvent(event);
    if (!hasFocus()) return;
    QStyleOptionSlider slider;
    initStyleOption(&slider);
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    focus.rect =
        style()
            ->subControlRect(QStyle::CC_ScrollBar, &slider, QStyle::SC_ScrollBarSlider, this)
            .adjusted(2, 2, -2, -2);
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
  }

private:
  TScrollBar* FOwner;
};

// Qt's own scroll bar interface reports the raw position; this one reports it as the owner
// maps it. A value set from outside moves the thumb as the user would, so OnChange follows
// through the event barrier.
class TScrollBarAccessible : public TValueAccessible {
public:
  explicit TScrollBarAccessible(TScrollBarWidget* widget)
      : TValueAccessible(widget, QAccessible::ScrollBar), FWidget(widget) {}

  QVariant currentValue() const override { return Mapped(FWidget ? FWidget->value() : 0); }
  void setCurrentValue(const QVariant& value) override {
    if (FWidget) FWidget->setValue(Mapped(value.toInt()));
  }
  QVariant maximumValue() const override { return std::max(MappedMin(), MappedMax()); }
  QVariant minimumValue() const override { return std::min(MappedMin(), MappedMax()); }
  QVariant minimumStepSize() const override { return FWidget ? FWidget->singleStep() : 1; }

private:
  int Mapped(int value) const {
    return FWidget ? FWidget->Owner()->AccessibleValueOf(value) : value;
  }
  int MappedMin() const { return Mapped(FWidget ? FWidget->minimum() : 0); }
  int MappedMax() const { return Mapped(FWidget ? FWidget->maximum() : 0); }

  QPointer<TScrollBarWidget> FWidget;
};

QAccessibleInterface* ScrollBarAccessibleFactory(const QString& key, QObject* object) {
  // The widget has no meta-object of its own, so Qt asks under its base class's name.
  if (key == QLatin1String("QScrollBar"))
    if (auto* widget = dynamic_cast<TScrollBarWidget*>(object))
      return new TScrollBarAccessible(widget);
  return nullptr;
}

} // namespace

TScrollBar::TScrollBar(TComponent* AOwner) : TWinControl(AOwner, new TScrollBarWidget(this), true) {
  // Qt ignores a factory installed again.
  QAccessible::installFactory(ScrollBarAccessibleFactory);
  Bar()->setOrientation(Qt::Horizontal);
  Bar()->setRange(0, 100);
  Bar()->setValue(0);
  Bar()->setSingleStep(1);
  Bar()->setPageStep(1);
  QObject::connect(Bar(), &QScrollBar::valueChanged, Bar(),
                   [this](int) { DispatchEvent([this] { Change(); }); });
}

QScrollBar* TScrollBar::Bar() const {
  return static_cast<QScrollBar*>(Widget());
}

void TScrollBar::SetKind(TScrollBarKind kind) {
  FKind = kind;
  if (Bar()) Bar()->setOrientation(kind == sbVertical ? Qt::Vertical : Qt::Horizontal);
}

int TScrollBar::Min() const {
  return Bar() ? Bar()->minimum() : 0;
}
int TScrollBar::Max() const {
  return Bar() ? Bar()->maximum() + std::max(FPageSize - 1, 0) : 0;
}
int TScrollBar::Position() const {
  return Bar() ? Bar()->value() : 0;
}
int TScrollBar::SmallChange() const {
  return Bar() ? Bar()->singleStep() : 0;
}
int TScrollBar::LargeChange() const {
  return Bar() ? Bar()->pageStep() : 0;
}

void TScrollBar::SetMin(int min) {
  SetRangeKeepingEvent(min, std::max(min, Max()));
}
void TScrollBar::SetMax(int max) {
  SetRangeKeepingEvent(std::min(Min(), max), max);
}

void TScrollBar::SetPageSize(int pageSize) {
  const int max = Max();
  FPageSize = std::max(pageSize, 0);
  SetRangeKeepingEvent(Min(), max);
}

void TScrollBar::SetRangeKeepingEvent(int min, int max) {
  if (!Bar()) return;
  const int before = Bar()->value();
  {
    const QSignalBlocker quiet(Bar());
    // The last page of the range is the thumb itself, as in the class library.
    Bar()->setRange(min, std::max(min, max - std::max(FPageSize - 1, 0)));
  }
  if (Bar()->value() != before) Change();
}

void TScrollBar::SetPosition(int position) {
  if (!Bar()) return;
  const int before = Bar()->value();
  {
    // Raised below, outside Qt, so the handler's exceptions reach the caller.
    const QSignalBlocker quiet(Bar());
    Bar()->setValue(position);
  }
  if (Bar()->value() != before) Change();
}

void TScrollBar::SetSmallChange(int change) {
  if (Bar()) Bar()->setSingleStep(change);
}
void TScrollBar::SetLargeChange(int change) {
  if (Bar()) Bar()->setPageStep(change);
}

void TScrollBar::SetAccessibleValueReversed(int base) {
  FAccessibleReversed = true;
  FAccessibleBase = base;
}

void TScrollBar::Change() {
  if (Assigned(OnChange)) OnChange(this);
}
