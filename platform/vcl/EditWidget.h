// The line edit under TEdit: Qt's QLineEdit for a text of ordinary length, and for a long
// one a window of it, so that no length of text can stall the window. Internal to
// platform/vcl; GUI thread.
#pragma once

#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QString>
#include <QStringView>
#include <string>
#include <utility>
#include <vector>

#include "SelectionRead.h"

// Qt 6.4's QLineEdit (Debian 12: 6.4.2) costs in proportion to the length of its text at
// every turn. Each paint, and so each blink of the cursor twice a second, shapes the whole
// text anew only to learn its height (QFontMetrics::boundingRect in QLineEdit::paintEvent)
// and then draws every glyph of the line; each change lays the whole line out again and
// keeps its glyphs; a paste keeps an undo record of 20 bytes per character in a vector that a
// new text empties but never shrinks. A megabyte stalled the window for a quarter of a
// second at every blink; ten kept it busy for good in 900 MB (bench_arraytext times such a
// paint). So Qt is given fewer than QtLineLimit characters, which it paints in a few
// milliseconds even in Japanese. A longer text is kept here, and the line edit holds a
// window of it around the cursor; an edge of the window with more text beyond it shows "…".
//
// The text beyond an edge goes with that edge: a selection that reaches the edge reaches the
// end of the text, so select-all, copy, cut and deleting or typing over it take the whole;
// Home and End go to the ends of the text, and moving past an edge moves the window. A
// paste too long for Qt, or an edit that takes hidden text along, is one undo step of its
// own; so is a paste from another program, read without waiting on it (SelectionRead.h),
// which a text set anew while it is under way drops.
//
// Undo and redo go through a long text's edits as through a short one's. Inside a window
// they are Qt's own steps; a new text for Qt (the window moved, an edit of our own) would
// drop those, so first they become steps of the box's, one for each of Qt's, as edits of
// the whole text. The steps hold the text they take out; past UndoBudget characters the
// oldest go (the newest stays, whatever its size).
class TEditWidget final : public QLineEdit {
public:
  static constexpr qsizetype QtLineLimit = 8192;
  static constexpr qsizetype WindowLength = QtLineLimit / 2;
  static constexpr qsizetype UndoBudget = qsizetype{32} << 20;

  TEditWidget();

  std::string Utf8() const;
  bool Holds(QStringView text) const;
  // As QLineEdit::setText: the cursor at the end, nothing to undo, no paste under way.
  void SetWholeText(QString text);
  // Whether Qt's line edit holds only part of the text.
  bool Windowed() const { return !FBefore.isEmpty() || !FAfter.isEmpty(); }
  // The menu of Qt 6.4's own line edit (QLineEdit::createStandardContextMenu), its entries
  // led through the box's own ways; Paste is offered while another program holds the
  // clipboard without asking it first (Qt's menu waits on the owner to know).
  QMenu* StandardMenu();

protected:
  void keyPressEvent(QKeyEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

private:
  class TPieces;
  // The text as pieces: hidden before the window, the window, hidden after; and the
  // selection's anchor and cursor in the whole text.
  struct TState {
    QString before, shown, after;
    qsizetype anchor = 0, cursor = 0;
  };

  // An edit of the whole text as undo or redo makes it: [at, at + length) becomes text,
  // then anchor to cursor is selected. back is the selection its reverse leaves.
  struct TStep {
    qsizetype at = 0, length = 0;
    QString text;
    qsizetype anchor = 0, cursor = 0;
    qsizetype backAnchor = 0, backCursor = 0;
  };
  // Qt's text with its selection.
  struct TShown {
    QString text;
    qsizetype anchor = 0, cursor = 0;
  };

  TState Current() const;
  TShown ShownState() const;
  // The selection from start to end of the window (or the cursor there, when equal) in
  // the whole text, an edge taking the hidden text beyond it along.
  std::pair<qsizetype, qsizetype> WholeSelection(qsizetype start, qsizetype end,
                                                 qsizetype shownSize) const;
  std::pair<qsizetype, qsizetype> SelectionInWhole() const;
  bool TakesHiddenText() const;
  // Whether Qt's text stays short enough with this many characters put over the selection.
  bool Fits(qsizetype inserted) const;
  // Replaces [from, to) of the whole text of old with text, the cursor after it, as one
  // undo step; undone, old's selection comes back.
  void Replace(const TState& old, qsizetype from, qsizetype to, QStringView text);
  // The undo step of putting inserted characters over [from, to) of old's whole text.
  static TStep UndoOf(const TState& old, qsizetype from, qsizetype to, qsizetype inserted);
  // Qt's undo and redo steps become the box's, before Qt's text is set anew.
  void Fold();
  // The step of the whole text that turns one of Qt's texts into another, Qt's text
  // standing at base in the whole.
  static TStep Between(const TShown& from, const TShown& to, qsizetype base);
  // Makes the step and returns the one that takes it back.
  TStep Apply(const TStep& step);
  // A new undo step: nothing to redo, and the oldest steps past the budget go.
  void Push(TStep step);
  void KeepBudget();
  // Holds text, the cursor at its end; Qt's undo steps go (a caller that keeps them folds
  // them first). wasLong: memory that held a long text has just been let go.
  void Take(QString text, bool wasLong);
  // Holds whole, windowed around the cursor; Qt's undo steps become the box's first.
  void Show(const TPieces& whole, qsizetype anchor, qsizetype cursor);
  void SetMarkers();
  // Selects from anchor to cursor in Qt's text.
  void Select(qsizetype anchor, qsizetype cursor);

  // Each true when it did the work itself (or, for a paste from another program, has it
  // under way); false leaves it to Qt.
  bool Paste(QClipboard::Mode mode);
  bool MoveWindow(QKeyEvent* event);
  bool CanPaste() const;
  // Puts the text over the selection as one undo step, as a paste.
  void PasteText(QString clip);
  void Copy();
  void Cut();
  // Undoes (back) or redoes one step: Qt's inside the window, else one of ours.
  void Step(bool back);
  void Changed();
  void Track();

  QString FBefore, FAfter;
  // Qt's text as last seen, and the selection in it before the change under way.
  QString FShown;
  qsizetype FSelStart = 0, FSelEnd = 0;
  // While set, a change of Qt's text is one of ours (or Qt's own undo), not the user's edit.
  bool FQuiet = false;
  // The box's own steps, the next to undo or redo last; Qt's inside the window come first.
  std::vector<TStep> FUndo, FRedo;
  QPointer<TSelectionRead> FRead;
};
