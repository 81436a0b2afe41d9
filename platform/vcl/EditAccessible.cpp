// What assistive technology reads of an edit box: its text, caret, selection and character
// places, and edits made through it. GUI thread.
#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QPointer>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "VclQt.h"

namespace {

// Qt 6.4's own answers for the text by a boundary (QAccessibleTextInterface's defaults) never
// return for a word or a sentence at the end of the text: QTextBoundaryFinder's
// toNextBoundary() gives -1 there, which their loop takes for a place before the end. Orca 43
// asks exactly that after Ctrl+Right to the end, and the program spun for good. So the box
// cuts its text into items itself, in one pass over it: characters (a code point with the
// marks after it), words as a screen reader's word-start boundary has them (a word and what
// follows it up to the next word), sentences likewise (a sentence and the spaces after its
// full stop), and the one line, which is also its paragraph. Qt's bridge hands both the
// start and the end kind of a boundary over as one kind, so both read these items.
enum class TUnit { Char, Word, Sentence, Line };

TUnit UnitOf(QAccessible::TextBoundaryType type) {
  switch (type) {
  case QAccessible::CharBoundary:
    return TUnit::Char;
  case QAccessible::WordBoundary:
    return TUnit::Word;
  case QAccessible::SentenceBoundary:
    return TUnit::Sentence;
  default:
    return TUnit::Line;
  }
}

// The code point at i, and how many code units it takes.
std::pair<char32_t, qsizetype> CodePointAt(QStringView text, qsizetype i) {
  if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
    return {QChar::surrogateToUcs4(text[i], text[i + 1]), 2};
  return {text[i].unicode(), 1};
}

// Japanese full stops end a sentence with no space after them; the others need one.
bool IsIdeographicStop(char32_t c) {
  return c == U'\u3002' || c == U'\uFF01' || c == U'\uFF0E' || c == U'\uFF1F';
}
bool IsFullStop(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || IsIdeographicStop(c);
}

// Where each item of the unit begins, in order, the first at 0.
std::vector<qsizetype> ItemStarts(QStringView text, TUnit unit) {
  std::vector<qsizetype> starts{0};
  if (unit == TUnit::Line) return starts;
  // Word: the code point before is part of a word. Sentence: what the last ones were.
  bool inWord = false;
  enum { InSentence, AfterStop, AfterIdeographicStop, AfterSpace } sentence = InSentence;
  for (qsizetype i = 0; i < text.size();) {
    const auto [c, size] = CodePointAt(text, i);
    bool startsHere = false;
    if (unit == TUnit::Char) {
      startsHere = !QChar::isMark(c);
    } else if (unit == TUnit::Word) {
      const bool word = QChar::isLetterOrNumber(c) || QChar::isMark(c);
      startsHere = word && !inWord;
      inWord = word;
    } else {
      const bool space = QChar::isSpace(c);
      startsHere = !space &&
                   (sentence == AfterSpace || (sentence == AfterIdeographicStop && !IsFullStop(c)));
      if (IsFullStop(c))
        sentence = IsIdeographicStop(c) ? AfterIdeographicStop : AfterStop;
      else if (space && sentence != InSentence)
        sentence = AfterSpace;
      else if (!space)
        sentence = InSentence;
    }
    if (startsHere && i > 0) starts.push_back(i);
    i += size;
  }
  return starts;
}

struct TSpan {
  qsizetype start, end;
};

// The item that holds the offset (0 to the text's size). The end of the text holds an empty
// one of its own, but for the line, which ends there.
TSpan ItemAt(const std::vector<qsizetype>& starts, qsizetype size, qsizetype offset, TUnit unit) {
  if (unit == TUnit::Line) return {0, size};
  if (offset >= size) return {size, size};
  const auto next = std::upper_bound(starts.begin(), starts.end(), offset);
  return {*(next - 1), next == starts.end() ? size : *next};
}

// Qt 6.4's own interface for a QLineEdit reports every text attribute run as empty (start =
// end = offset). Orca 43 joins the runs to find where a line ends, so it took the last run's
// end, 63, for the end of 64 digits and read the box one digit short. This interface reports
// one run over the whole text, which has no attributes of its own, and reads everything else
// through QLineEdit's public API.
class TEditAccessible : public QAccessibleWidget,
                        public QAccessibleTextInterface,
                        public QAccessibleEditableTextInterface {
public:
  explicit TEditAccessible(QLineEdit* edit)
      : QAccessibleWidget(edit, QAccessible::EditableText), FEdit(edit) {}

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    if (type == QAccessible::EditableTextInterface)
      return static_cast<QAccessibleEditableTextInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value && FEdit) return Shown();
    QString text = QAccessibleWidget::text(t);
    // Without a description of its own, the box is described by its placeholder, as Qt does.
    if (t == QAccessible::Description && text.isEmpty() && FEdit) return FEdit->placeholderText();
    return text;
  }
  void setText(QAccessible::Text t, const QString& text) override {
    if (t != QAccessible::Value) {
      QAccessibleWidget::setText(t, text);
      return;
    }
    if (Writable()) FEdit->setText(text);
  }

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.selectableText = true;
    s.editable = Writable();
    s.readOnly = FEdit && FEdit->isReadOnly();
    s.passwordEdit = FEdit && FEdit->echoMode() != QLineEdit::Normal;
    return s;
  }

  // ---- text ----

  QString text(int startOffset, int endOffset) const override {
    if (startOffset >= endOffset) return {};
    return Shown().mid(startOffset, endOffset - startOffset);
  }
  int characterCount() const override { return FEdit ? int(FEdit->text().size()) : 0; }

  QString attributes(int offset, int* startOffset, int* endOffset) const override {
    const int count = characterCount();
    *startOffset = 0;
    *endOffset = count;
    if (offset < 0 || offset > count) *startOffset = *endOffset = offset;
    return {};
  }

  int cursorPosition() const override { return FEdit ? FEdit->cursorPosition() : 0; }
  void setCursorPosition(int position) override {
    if (FEdit) FEdit->setCursorPosition(position);
  }

  int selectionCount() const override { return FEdit && FEdit->hasSelectedText() ? 1 : 0; }
  void selection(int index, int* startOffset, int* endOffset) const override {
    *startOffset = *endOffset = 0;
    if (index != 0 || !FEdit || !FEdit->hasSelectedText()) return;
    *startOffset = FEdit->selectionStart();
    *endOffset = *startOffset + FEdit->selectionLength();
  }
  void addSelection(int startOffset, int endOffset) override {
    setSelection(0, startOffset, endOffset);
  }
  void removeSelection(int index) override {
    if (index == 0 && FEdit) FEdit->deselect();
  }
  void setSelection(int index, int startOffset, int endOffset) override {
    if (index == 0 && FEdit) FEdit->setSelection(startOffset, endOffset - startOffset);
  }

  // Before the first item and after the last, an empty one at that end of the text; an
  // offset outside the text has none (-1).
  QString textBeforeOffset(int offset, QAccessible::TextBoundaryType type, int* startOffset,
                           int* endOffset) const override {
    return Item(offset, type, -1, startOffset, endOffset);
  }
  QString textAfterOffset(int offset, QAccessible::TextBoundaryType type, int* startOffset,
                          int* endOffset) const override {
    return Item(offset, type, 1, startOffset, endOffset);
  }
  QString textAtOffset(int offset, QAccessible::TextBoundaryType type, int* startOffset,
                       int* endOffset) const override {
    return Item(offset, type, 0, startOffset, endOffset);
  }

  // Where a character stands on the screen: measured from the caret, whose place the box
  // reports (its scroll position is its own), along a layout of the text between the two.
  QRect characterRect(int offset) const override {
    if (!FEdit || Hidden() || offset < 0 || offset >= characterCount()) return {};
    const QString text = FEdit->text();
    const int caret = FEdit->cursorPosition();
    // Far from the caret a character is out of sight whatever its exact place; the layout
    // is bounded so that a megabyte of text is not measured for it.
    const int from = std::max(std::min(caret, offset), std::max(caret, offset) - MaxMeasured);
    const int to = std::min<int>(std::max(caret, offset) + 1, int(text.size()));
    QTextLayout layout(text.mid(from, to - from), FEdit->font());
    QTextOption option = layout.textOption();
    option.setTextDirection(FEdit->layoutDirection());
    option.setFlags(QTextOption::IncludeTrailingSpaces);
    layout.setTextOption(option);
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();
    if (!line.isValid()) return {};
    auto x = [&](int at) { return line.cursorToX(std::clamp(at, from, to) - from); };
    // Qt 6.4 reports the caret's rectangle 5 px wider on either side of the caret.
    const QRect caretRect = FEdit->inputMethodQuery(Qt::ImCursorRectangle).toRect();
    const qreal caretX = caretRect.x() + caretRect.width() / 2.0;
    // Both edges rounded alike, so that neighbours meet.
    auto edge = [&](qreal at) { return int(std::lround(caretX + at - x(caret))); };
    const int left = edge(std::min(x(offset), x(offset + 1)));
    const int right = edge(std::max(x(offset), x(offset + 1)));
    const QRect local(left, caretRect.y(), std::max(1, right - left), caretRect.height());
    return {FEdit->mapToGlobal(local.topLeft()), local.size()};
  }
  int offsetAtPoint(const QPoint& point) const override {
    if (!FEdit) return -1;
    const QPoint local = FEdit->mapFromGlobal(point);
    if (!FEdit->rect().contains(local)) return -1;
    return FEdit->cursorPositionAt(local);
  }
  void scrollToSubstring(int startIndex, int endIndex) override {
    if (!FEdit) return;
    FEdit->setCursorPosition(endIndex);
    FEdit->setCursorPosition(startIndex);
  }

  // ---- editable text: through the box's own editing, so the user can undo it ----

  void deleteText(int startOffset, int endOffset) override {
    if (!Writable() || startOffset >= endOffset) return;
    FEdit->setSelection(startOffset, endOffset - startOffset);
    FEdit->del();
  }
  void insertText(int offset, const QString& text) override {
    if (!Writable()) return;
    FEdit->setCursorPosition(offset);
    FEdit->insert(text);
  }
  void replaceText(int startOffset, int endOffset, const QString& text) override {
    if (!Writable()) return;
    FEdit->setSelection(startOffset, std::max(endOffset - startOffset, 0));
    FEdit->insert(text);
  }

private:
  static constexpr int MaxMeasured = 4096;

  bool Hidden() const { return !FEdit || FEdit->echoMode() != QLineEdit::Normal; }
  bool Writable() const { return FEdit && !FEdit->isReadOnly(); }
  // What the box shows of its text to a reader: nothing of a hidden one.
  QString Shown() const { return Hidden() ? QString() : FEdit->text(); }
  // By Qt's convention -2 is the caret, -1 the end of the text.
  int Offset(int offset) const {
    if (offset == -2) return cursorPosition();
    return offset == -1 ? characterCount() : offset;
  }
  static QString Nothing(int* startOffset, int* endOffset) {
    *startOffset = *endOffset = -1;
    return {};
  }
  // The item of the boundary's kind that holds the offset (step 0), or the one before it
  // (-1) or after it (1).
  QString Item(int offset, QAccessible::TextBoundaryType type, int step, int* startOffset,
               int* endOffset) const {
    if (Hidden()) return Nothing(startOffset, endOffset);
    const QString text = FEdit->text();
    const qsizetype size = text.size(), at = Offset(offset);
    if (at < 0 || at > size) return Nothing(startOffset, endOffset);
    const TUnit unit = UnitOf(type);
    const std::vector<qsizetype> starts = ItemStarts(text, unit);
    TSpan span = ItemAt(starts, size, at, unit);
    if (step < 0) span = span.start == 0 ? TSpan{0, 0} : ItemAt(starts, size, span.start - 1, unit);
    if (step > 0)
      span = span.end == size ? TSpan{size, size} : ItemAt(starts, size, span.end, unit);
    *startOffset = int(span.start);
    *endOffset = int(span.end);
    return text.sliced(span.start, span.end - span.start);
  }

  QPointer<QLineEdit> FEdit;
};

// A QLineEdit selects all of its text inside the focus-in event that Tab brings, and Qt tells
// assistive technology of the focus only after that event: Orca 43 heard of a selection in
// a box it did not yet follow and read the box twice (the selection, then the focused box).
// This hands such a focus-in on as a plain one and selects right after, once the focus has
// been announced; the user sees the same selection.
class TSelectAfterFocus : public QObject {
public:
  explicit TSelectAfterFocus(QLineEdit* edit) : QObject(edit), FEdit(edit) {
    edit->installEventFilter(this);
  }

protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != FEdit || event->type() != QEvent::FocusIn) return false;
    const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
    if (reason != Qt::TabFocusReason && reason != Qt::BacktabFocusReason &&
        reason != Qt::ShortcutFocusReason)
      return false;
    if (!FEdit->inputMask().isEmpty()) return false; // the box then places its caret itself
    QFocusEvent plain(QEvent::FocusIn, Qt::OtherFocusReason);
    QCoreApplication::sendEvent(FEdit, &plain);
    QPointer<QLineEdit> edit = FEdit;
    QMetaObject::invokeMethod(
        FEdit,
        [edit] {
          if (edit && edit->hasFocus() && !edit->hasSelectedText()) edit->selectAll();
        },
        Qt::QueuedConnection);
    return true;
  }

private:
  QLineEdit* FEdit;
};

QAccessibleInterface* EditAccessibleFactory(const QString& key, QObject* object) {
  if (key == QLatin1String("QLineEdit"))
    if (auto* edit = qobject_cast<QLineEdit*>(object))
      for (QObject* child : edit->children())
        if (dynamic_cast<TSelectAfterFocus*>(child)) return new TEditAccessible(edit);
  return nullptr;
}

} // namespace

void MakeEditAccessible(QLineEdit* edit) {
  // Qt ignores a factory installed again. The box's marker is its focus filter.
  QAccessible::installFactory(EditAccessibleFactory);
  new TSelectAfterFocus(edit);
  // With a reader listening, setting up the box has already made Qt cache its own interface
  // for it (from the change events of its text); that one goes, unseen by any reader yet.
  QAccessibleInterface* cached = QAccessible::queryAccessibleInterface(edit);
  if (cached && !dynamic_cast<TEditAccessible*>(cached)) {
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(cached));
    QAccessible::queryAccessibleInterface(edit);
  }
}
