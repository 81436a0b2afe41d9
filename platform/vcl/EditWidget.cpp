#include "EditWidget.h"

#include <QAccessible>
#include <QAction>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDropEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QStyleHints>
#include <QStyleOptionFrame>
#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

// Pieces of text read as one, without joining them.
class TEditWidget::TPieces {
public:
  TPieces() = default;
  // The views, not copies: each string must outlive the pieces.
  TPieces(std::initializer_list<QStringView> pieces) {
    for (QStringView piece : pieces) Add(piece);
  }
  void Add(QStringView piece) {
    if (!piece.isEmpty()) FPieces.push_back(piece);
  }
  // The part [from, to) of another.
  void AddPart(const TPieces& other, qsizetype from, qsizetype to) {
    qsizetype at = 0;
    for (QStringView piece : other.FPieces) {
      const qsizetype begin = std::max(from, at), end = std::min(to, at + piece.size());
      if (begin < end) Add(piece.sliced(begin - at, end - begin));
      at += piece.size();
    }
  }
  // These pieces with [from, to) replaced by text.
  TPieces Replaced(qsizetype from, qsizetype to, QStringView text) const {
    TPieces next;
    next.AddPart(*this, 0, from);
    next.Add(text);
    next.AddPart(*this, to, Size());
    return next;
  }
  qsizetype Size() const {
    qsizetype size = 0;
    for (QStringView piece : FPieces) size += piece.size();
    return size;
  }
  QChar At(qsizetype i) const {
    for (QStringView piece : FPieces) {
      if (i < piece.size()) return piece[i];
      i -= piece.size();
    }
    return {};
  }
  // A place for a window's edge at or just before i that splits no surrogate pair.
  qsizetype Edge(qsizetype i) const { return i > 0 && At(i).isLowSurrogate() ? i - 1 : i; }
  QString Slice(qsizetype from, qsizetype to) const {
    TPieces part;
    part.AddPart(*this, from, to);
    QString out;
    out.reserve(to - from);
    for (QStringView piece : part.FPieces) out.append(piece);
    return out;
  }
  bool Equals(QStringView text) const {
    if (text.size() != Size()) return false;
    qsizetype at = 0;
    for (QStringView piece : FPieces) {
      if (text.sliced(at, piece.size()) != piece) return false;
      at += piece.size();
    }
    return true;
  }
  std::string Utf8() const {
    std::string out;
    for (QStringView piece : FPieces) {
      const QByteArray bytes = piece.toUtf8();
      out.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    }
    return out;
  }

private:
  std::vector<QStringView> FPieces;
};

namespace {

// glibc (2.36 on Debian 12) raises its mmap threshold to the size of the largest block freed,
// up to 32 MiB, and keeps free memory at the top of the heap up to twice that: once a long
// text has come and gone, the megabytes of its next copies come from the heap and stay
// resident after they are freed. They are handed back once the text has left the box and
// the handler that let it go has returned.
void ReleaseFreedMemory(QObject* context) {
#ifdef __GLIBC__
  QMetaObject::invokeMethod(
      context, [] { malloc_trim(0); }, Qt::QueuedConnection);
#else
  (void)context;
#endif
}

// A menu entry's shortcut as Qt 6.4's line edit shows it after its caption (ACCEL_KEY in
// qlineedit.cpp; the program binds none of these keys itself).
QString MenuShortcut(QKeySequence::StandardKey key) {
  if (QCoreApplication::testAttribute(Qt::AA_DontShowShortcutsInContextMenus) ||
      !QGuiApplication::styleHints()->showShortcutsInContextMenus())
    return {};
  return u'\t' + QKeySequence(key).toString(QKeySequence::NativeText);
}

} // namespace

TEditWidget::TEditWidget() {
  setMaxLength(static_cast<int>(QtLineLimit));
  connect(this, &QLineEdit::textChanged, this, [this] { Changed(); });
  connect(this, &QLineEdit::selectionChanged, this, [this] { Track(); });
  connect(this, &QLineEdit::cursorPositionChanged, this, [this] { Track(); });
}

std::string TEditWidget::Utf8() const {
  const QString shown = text();
  const TPieces whole{FBefore, shown, FAfter};
  return whole.Utf8();
}

bool TEditWidget::Holds(QStringView text) const {
  const QString shown = this->text();
  const TPieces whole{FBefore, shown, FAfter};
  return whole.Equals(text);
}

void TEditWidget::SetWholeText(QString text) {
  // A paste still under way was asked for over the text that goes now.
  delete FRead;
  const bool undoHeld = !FUndo.empty() || !FRedo.empty();
  FUndo.clear();
  FRedo.clear();
  Take(std::move(text), undoHeld);
}

void TEditWidget::Take(QString text, bool wasLong) {
  wasLong = wasLong || Windowed();
  QString shown;
  if (text.size() < QtLineLimit) {
    FBefore.clear();
    shown = std::move(text);
  } else {
    // The cursor goes to the end: the window is the text's last part, and what comes before
    // it keeps the text's own buffer rather than a copy of it.
    const TPieces view{text};
    const qsizetype edge = view.Edge(text.size() - WindowLength);
    shown = text.sliced(edge);
    text.truncate(edge);
    FBefore = std::move(text);
  }
  FAfter.clear();
  FQuiet = true;
  SetMarkers();
  setText(shown);
  FQuiet = false;
  FShown = this->text();
  Track();
  if (wasLong && !Windowed()) ReleaseFreedMemory(this);
}

TEditWidget::TShown TEditWidget::ShownState() const {
  const qsizetype cursor = cursorPosition();
  qsizetype anchor = cursor;
  if (hasSelectedText()) anchor = cursor == selectionStart() ? selectionEnd() : selectionStart();
  return {text(), anchor, cursor};
}

TEditWidget::TState TEditWidget::Current() const {
  const qsizetype base = FBefore.size();
  TShown shown = ShownState();
  return {FBefore, std::move(shown.text), FAfter, base + shown.anchor, base + shown.cursor};
}

std::pair<qsizetype, qsizetype> TEditWidget::WholeSelection(qsizetype start, qsizetype end,
                                                            qsizetype shownSize) const {
  const qsizetype base = FBefore.size();
  if (start == end) return {base + start, base + start};
  return {start == 0 ? 0 : base + start,
          end == shownSize ? base + shownSize + FAfter.size() : base + end};
}

std::pair<qsizetype, qsizetype> TEditWidget::SelectionInWhole() const {
  if (!hasSelectedText()) return WholeSelection(cursorPosition(), cursorPosition(), text().size());
  return WholeSelection(selectionStart(), selectionEnd(), text().size());
}

bool TEditWidget::TakesHiddenText() const {
  if (!hasSelectedText()) return false;
  return (selectionStart() == 0 && !FBefore.isEmpty()) ||
         (selectionEnd() == text().size() && !FAfter.isEmpty());
}

bool TEditWidget::Fits(qsizetype inserted) const {
  return text().size() - selectionLength() + inserted < QtLineLimit;
}

void TEditWidget::Replace(const TState& old, qsizetype from, qsizetype to, QStringView text) {
  const TPieces whole{old.before, old.shown, old.after};
  TStep undo = UndoOf(old, from, to, text.size());
  Show(whole.Replaced(from, to, text), from + text.size(), from + text.size());
  Push(std::move(undo));
}

TEditWidget::TStep TEditWidget::UndoOf(const TState& old, qsizetype from, qsizetype to,
                                       qsizetype inserted) {
  const TPieces whole{old.before, old.shown, old.after};
  const qsizetype end = from + inserted;
  TStep undo{from, inserted, whole.Slice(from, to), old.anchor, old.cursor, end, end};
  // A selection put away comes back whole, the hidden text it took along included.
  if (old.anchor != old.cursor) {
    undo.anchor = old.anchor < old.cursor ? from : to;
    undo.cursor = old.anchor < old.cursor ? to : from;
  }
  return undo;
}

void TEditWidget::Fold() {
  if (!isUndoAvailable() && !isRedoAvailable()) return;
  // Qt tells assistive technology of every text it passes through here, none of which the
  // user sees; a reader hears of the new text once it is set.
  const QAccessible::UpdateHandler handler =
      QAccessible::installUpdateHandler([](QAccessibleEvent*) {});
  const bool quiet = std::exchange(FQuiet, true);
  const qsizetype base = FBefore.size();
  // Qt's undo from the text shown to its oldest: each step, newest first, as the step of
  // the whole text that undoes it and the one that redoes it.
  const auto down = [this, base] {
    std::vector<std::pair<TStep, TStep>> steps;
    for (TShown newer = ShownState(); isUndoAvailable();) {
      undo();
      TShown older = ShownState();
      steps.emplace_back(Between(newer, older, base), Between(older, newer, base));
      newer = std::move(older);
    }
    return steps;
  };
  const TShown now = ShownState();
  const bool redoable = isRedoAvailable();
  const auto behind = down();
  // With steps to redo, Qt's undo from its newest text: the steps before it reaches the
  // text shown are the ones to redo. Qt's redo passes the texts its undo does (Qt 6.4);
  // should it not, the steps to redo go, as a new text would have them go.
  std::vector<std::pair<TStep, TStep>> ahead;
  if (redoable) {
    while (isRedoAvailable()) redo();
    auto all = down();
    const auto same = [](const auto& a, const auto& b) {
      return a.first.at == b.first.at && a.first.length == b.first.length &&
             a.first.text == b.first.text;
    };
    const auto nowInAll = all.end() - static_cast<std::ptrdiff_t>(behind.size());
    if (all.size() > behind.size() && std::equal(behind.begin(), behind.end(), nowInAll, same))
      ahead.assign(std::make_move_iterator(all.begin()), std::make_move_iterator(nowInAll));
  }
  std::transform(behind.rbegin(), behind.rend(), std::back_inserter(FUndo),
                 [](const auto& step) { return step.first; });
  for (auto& step : ahead) FRedo.push_back(std::move(step.second));
  setText(now.text);
  Select(now.anchor, now.cursor);
  FQuiet = quiet;
  QAccessible::installUpdateHandler(handler);
  KeepBudget();
}

TEditWidget::TStep TEditWidget::Between(const TShown& from, const TShown& to, qsizetype base) {
  const QString &a = from.text, &b = to.text;
  const qsizetype shorter = std::min(a.size(), b.size());
  qsizetype head = 0, tail = 0;
  while (head < shorter && a[head] == b[head]) ++head;
  while (tail < shorter - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  return {base + head,       a.size() - head - tail, b.sliced(head, b.size() - head - tail),
          base + to.anchor,  base + to.cursor,       base + from.anchor,
          base + from.cursor};
}

TEditWidget::TStep TEditWidget::Apply(const TStep& step) {
  const QString shown = text();
  const TPieces whole{FBefore, shown, FAfter};
  TStep back{step.at,         step.text.size(), whole.Slice(step.at, step.at + step.length),
             step.backAnchor, step.backCursor,  step.anchor,
             step.cursor};
  Show(whole.Replaced(step.at, step.at + step.length, step.text), step.anchor, step.cursor);
  return back;
}

void TEditWidget::Push(TStep step) {
  FRedo.clear();
  FUndo.push_back(std::move(step));
  KeepBudget();
}

void TEditWidget::KeepBudget() {
  qsizetype held = 0;
  for (const auto* steps : {&FUndo, &FRedo})
    for (const TStep& step : *steps) held += step.text.size();
  auto oldest = FUndo.begin();
  while (held > UndoBudget && FUndo.end() - oldest > 1) held -= (oldest++)->text.size();
  FUndo.erase(FUndo.begin(), oldest);
}

void TEditWidget::Show(const TPieces& whole, qsizetype anchor, qsizetype cursor) {
  // The pieces are read from copies of Qt's text, which this leaves as it was.
  Fold();
  const qsizetype size = whole.Size();
  qsizetype from = 0, to = size;
  if (size >= QtLineLimit) {
    from = whole.Edge(std::clamp(cursor - WindowLength / 2, qsizetype{0}, size - WindowLength));
    to = whole.Edge(from + WindowLength);
  }
  const bool wasLong = Windowed();
  // Everything is read out of the pieces before any of them is let go.
  QString before = whole.Slice(0, from), shown = whole.Slice(from, to),
          after = whole.Slice(to, size);
  FQuiet = true;
  FBefore = std::move(before);
  FAfter = std::move(after);
  SetMarkers();
  setText(shown);
  Select(std::clamp(anchor - from, qsizetype{0}, shown.size()),
         std::clamp(cursor - from, qsizetype{0}, shown.size()));
  FQuiet = false;
  FShown = text();
  Track();
  if (wasLong && !Windowed()) ReleaseFreedMemory(this);
}

void TEditWidget::Select(qsizetype anchor, qsizetype cursor) {
  if (anchor == cursor)
    setCursorPosition(static_cast<int>(cursor));
  else
    setSelection(static_cast<int>(anchor), static_cast<int>(cursor - anchor));
}

void TEditWidget::SetMarkers() {
  const int width = fontMetrics().horizontalAdvance(QChar(0x2026)) + 2;
  setTextMargins(FBefore.isEmpty() ? 0 : width, 0, FAfter.isEmpty() ? 0 : width, 0);
}

bool TEditWidget::Paste(QClipboard::Mode mode) {
  if (TSelectionRead::Foreign(mode)) {
    delete FRead;
    FRead = new TSelectionRead(this, mode, [this](std::optional<QString> text) {
      if (text && !isReadOnly()) PasteText(std::move(*text));
    });
    return true;
  }
  QString clip = QGuiApplication::clipboard()->text(mode);
  if (Fits(clip.size())) return false;
  PasteText(std::move(clip));
  return true;
}

bool TEditWidget::CanPaste() const {
  return !isReadOnly() && (TSelectionRead::Foreign(QClipboard::Clipboard) ||
                           !QGuiApplication::clipboard()->text().isEmpty());
}

void TEditWidget::PasteText(QString clip) {
  // As Qt pastes: an empty text takes the selection away, and nothing else.
  if (clip.isEmpty() && !hasSelectedText()) return;
  const auto [from, to] = SelectionInWhole();
  TState old = Current();
  const qsizetype size = old.before.size() + old.shown.size() + old.after.size();
  if (from == 0 && to == size) {
    // All of the text pasted over, as a paste usually goes: the clipboard's text is taken
    // as it is, not copied.
    Fold();
    TStep undo = UndoOf(old, 0, size, clip.size());
    Take(std::move(clip), false);
    Push(std::move(undo));
  } else {
    Replace(old, from, to, clip);
  }
}

bool TEditWidget::MoveWindow(QKeyEvent* event) {
  if (!Windowed()) return false;
  const QString shown = text();
  const TPieces whole{FBefore, shown, FAfter};
  const qsizetype base = FBefore.size(), size = whole.Size();
  const bool collapsed = !hasSelectedText();
  auto matches = [event](std::initializer_list<QKeySequence::StandardKey> keys) {
    return std::any_of(keys.begin(), keys.end(), [event](auto key) { return event->matches(key); });
  };
  qsizetype to = -1;
  if (matches({QKeySequence::MoveToStartOfLine, QKeySequence::MoveToStartOfBlock,
               QKeySequence::MoveToStartOfDocument})) {
    if (!FBefore.isEmpty()) to = 0;
  } else if (matches({QKeySequence::MoveToEndOfLine, QKeySequence::MoveToEndOfBlock,
                      QKeySequence::MoveToEndOfDocument})) {
    if (!FAfter.isEmpty()) to = size;
  } else if (collapsed && cursorPosition() == 0 && !FBefore.isEmpty() &&
             matches({QKeySequence::MoveToPreviousChar, QKeySequence::MoveToPreviousWord})) {
    to = whole.Edge(base - 1);
  } else if (collapsed && cursorPosition() == shown.size() && !FAfter.isEmpty() &&
             matches({QKeySequence::MoveToNextChar, QKeySequence::MoveToNextWord})) {
    to = base + shown.size() + 1;
    if (to < size && whole.At(to).isLowSurrogate()) ++to;
  }
  if (to < 0) return false;
  Show(whole, to, to);
  return true;
}

void TEditWidget::Copy() {
  if (!TakesHiddenText()) {
    copy();
    return;
  }
  const QString shown = text();
  const TPieces whole{FBefore, shown, FAfter};
  const auto [from, to] = SelectionInWhole();
  QGuiApplication::clipboard()->setText(whole.Slice(from, to));
}

void TEditWidget::Cut() {
  if (isReadOnly()) return;
  if (!TakesHiddenText()) {
    cut();
    return;
  }
  Copy();
  const auto [from, to] = SelectionInWhole();
  Replace(Current(), from, to, {});
}

void TEditWidget::Step(bool back) {
  if (back ? isUndoAvailable() : isRedoAvailable()) {
    // Qt's own step inside the window: never an edit that takes hidden text along.
    FQuiet = true;
    back ? undo() : redo();
    FQuiet = false;
    FShown = text();
    Track();
    return;
  }
  std::vector<TStep>& from = back ? FUndo : FRedo;
  if (from.empty()) return;
  const TStep step = std::move(from.back());
  from.pop_back();
  // Qt's steps the other way (those it could still redo, when undoing) join the other list
  // as the step is made, beneath its reverse: they came after it.
  TStep reverse = Apply(step);
  (back ? FRedo : FUndo).push_back(std::move(reverse));
  KeepBudget();
}

void TEditWidget::Changed() {
  if (FQuiet) return;
  const QString now = text();
  const QString before = std::exchange(FShown, now);
  FRedo.clear();
  const qsizetype start = FSelStart, end = FSelEnd, kept = before.size() - end;
  const bool hidden = start < end && ((start == 0 && !FBefore.isEmpty()) ||
                                      (end == before.size() && !FAfter.isEmpty()));
  // The selection was put away (deleted, typed or pasted over): the hidden text beyond its
  // edge goes with it.
  if (hidden && now.size() >= start + kept &&
      QStringView(now).first(start) == QStringView(before).first(start) &&
      QStringView(now).last(kept) == QStringView(before).last(kept)) {
    // One step of the box's for the whole edit: Qt's own for its part inside the window
    // goes (Qt 6.4 keeps an edit over a selection a step of its own).
    FQuiet = true;
    undo();
    const bool alone = text() == before;
    if (!alone) redo();
    FQuiet = false;
    const qsizetype base = FBefore.size();
    if (alone) {
      const auto [from, to] = WholeSelection(start, end, before.size());
      const TState old{FBefore, before, FAfter, base + start, base + end};
      Replace(old, from, to, QStringView(now).sliced(start, now.size() - start - kept));
    } else {
      // Qt's step took earlier edits along: it stays, and the hidden text goes in one more.
      const QString shown = text();
      const qsizetype cursor = base + cursorPosition();
      const TState old{FBefore, shown, FAfter, cursor, cursor};
      Replace(old, start == 0 ? 0 : base,
              end == before.size() ? base + shown.size() + FAfter.size() : base + shown.size(),
              shown);
    }
    return;
  }
  // Qt takes no more; the window moves on so that typing can go on.
  if (now.size() >= QtLineLimit) {
    const TPieces whole{FBefore, now, FAfter};
    const qsizetype cursor = FBefore.size() + cursorPosition();
    Show(whole, cursor, cursor);
  }
}

void TEditWidget::Track() {
  if (FQuiet) return;
  FSelStart = hasSelectedText() ? selectionStart() : cursorPosition();
  FSelEnd = hasSelectedText() ? selectionEnd() : FSelStart;
}

void TEditWidget::keyPressEvent(QKeyEvent* event) {
  bool done = false;
  if (event == QKeySequence::Copy) {
    Copy();
    done = true;
  } else if (!isReadOnly()) {
    if (event == QKeySequence::Paste) {
      // Ctrl+Shift+Insert pastes the selection, as Qt has it on X11.
      const bool selection = event->key() == Qt::Key_Insert &&
                             event->modifiers() == (Qt::ControlModifier | Qt::ShiftModifier) &&
                             QGuiApplication::clipboard()->supportsSelection();
      done = Paste(selection ? QClipboard::Selection : QClipboard::Clipboard);
    } else if (event == QKeySequence::Cut) {
      Cut();
      done = true;
    } else if (event->matches(QKeySequence::Undo)) {
      Step(true);
      done = true;
    } else if (event->matches(QKeySequence::Redo)) {
      Step(false);
      done = true;
    } else {
      done = MoveWindow(event);
    }
  }
  if (!done) {
    QLineEdit::keyPressEvent(event);
    return;
  }
  event->accept();
  update();
}

void TEditWidget::mouseReleaseEvent(QMouseEvent* event) {
  // The middle button pastes the selection where the press put the cursor.
  if (event->button() == Qt::MiddleButton && !isReadOnly() &&
      QGuiApplication::clipboard()->supportsSelection()) {
    deselect();
    if (Paste(QClipboard::Selection)) return;
  }
  QLineEdit::mouseReleaseEvent(event);
}

void TEditWidget::dropEvent(QDropEvent* event) {
  const QString dropped = event->mimeData()->text();
  if (dropped.isNull() || isReadOnly() || text().size() + dropped.size() < QtLineLimit) {
    QLineEdit::dropEvent(event);
    return;
  }
  const qsizetype at = FBefore.size() + cursorPositionAt(event->position().toPoint());
  event->acceptProposedAction();
  Replace(Current(), at, at, dropped);
}

void TEditWidget::inputMethodEvent(QInputMethodEvent* event) {
  const QString commit = event->commitString();
  // Qt moves the cursor before it reports the text changed, so a commit over a selection
  // that takes hidden text along is put in here too, unless a composition is under way.
  const bool plain = event->preeditString().isEmpty() && event->replacementLength() == 0;
  if (commit.isEmpty() || isReadOnly() || (Fits(commit.size()) && !(plain && TakesHiddenText()))) {
    QLineEdit::inputMethodEvent(event);
    return;
  }
  const auto [from, to] = SelectionInWhole();
  Replace(Current(), from, to, commit);
  event->accept();
}

void TEditWidget::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = StandardMenu();
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(event->globalPos());
}

QMenu* TEditWidget::StandardMenu() {
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("qt_edit_menu"));
  const auto add = [this, menu](const char* caption, const QString& shortcut, const char* icon,
                                bool enabled, auto handler) {
    QAction* action = menu->addAction(QLineEdit::tr(caption) + shortcut);
    action->setObjectName(QLatin1String(icon));
    if (QIcon::hasThemeIcon(QLatin1String(icon)))
      action->setIcon(QIcon::fromTheme(QLatin1String(icon)));
    action->setEnabled(enabled);
    connect(action, &QAction::triggered, this, handler);
  };
  const bool selected = hasSelectedText() && echoMode() == QLineEdit::Normal;
  if (!isReadOnly()) {
    add("&Undo", MenuShortcut(QKeySequence::Undo), "edit-undo", isUndoAvailable() || !FUndo.empty(),
        [this] { Step(true); });
    add("&Redo", MenuShortcut(QKeySequence::Redo), "edit-redo", isRedoAvailable() || !FRedo.empty(),
        [this] { Step(false); });
    menu->addSeparator();
    add("Cu&t", MenuShortcut(QKeySequence::Cut), "edit-cut", selected, [this] { Cut(); });
  }
  add("&Copy", MenuShortcut(QKeySequence::Copy), "edit-copy", selected, [this] { Copy(); });
  if (!isReadOnly()) {
    add("&Paste", MenuShortcut(QKeySequence::Paste), "edit-paste", CanPaste(), [this] {
      if (!Paste(QClipboard::Clipboard)) paste();
    });
    add("Delete", {}, "edit-delete", !text().isEmpty() && hasSelectedText(), [this] { del(); });
  }
  menu->addSeparator();
  add("Select All", MenuShortcut(QKeySequence::SelectAll), "edit-select-all",
      !text().isEmpty() && selectedText().size() != text().size(), [this] { selectAll(); });
  return menu;
}

void TEditWidget::paintEvent(QPaintEvent* event) {
  QLineEdit::paintEvent(event);
  if (!Windowed()) return;
  QStyleOptionFrame option;
  initStyleOption(&option);
  const QRect contents = style()->subElementRect(QStyle::SE_LineEditContents, &option, this);
  const QMargins margins = textMargins();
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::PlaceholderText));
  const QString marker(QChar(0x2026));
  if (!FBefore.isEmpty())
    painter.drawText(QRect(contents.left(), contents.top(), margins.left(), contents.height()),
                     Qt::AlignCenter, marker);
  if (!FAfter.isEmpty())
    painter.drawText(QRect(contents.right() - margins.right() + 1, contents.top(), margins.right(),
                           contents.height()),
                     Qt::AlignCenter, marker);
}

void TEditWidget::changeEvent(QEvent* event) {
  QLineEdit::changeEvent(event);
  if (event->type() == QEvent::FontChange) SetMarkers();
}
