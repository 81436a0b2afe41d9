// The line edit under TEdit: Qt's QLineEdit for a text of ordinary length, and for a long
// one a window of it, so that no length of text can stall the window. Internal to
// platform/vcl; GUI thread.
#pragma once

#include <QClipboard>
#include <QLineEdit>
#include <QString>
#include <QStringView>
#include <optional>
#include <string>
#include <utility>

// Qt 6.4's QLineEdit (Debian 12: 6.4.2) costs in proportion to the length of its text at
// every turn. Each paint, and so each blink of the cursor twice a second, shapes the whole
// text anew only to learn its height (QFontMetrics::boundingRect in QLineEdit::paintEvent)
// and then draws every glyph of the line; each change lays the whole line out again and
// keeps its glyphs; a paste keeps an undo record of 20 bytes per character in a vector that a
// new text empties but never shrinks. A megabyte stalled the window for a quarter of a
// second at every blink; ten kept it busy for good in 900 MB. So Qt is given fewer than
// QtLineLimit characters, which it paints in a few milliseconds even in Japanese. A longer
// text is kept here, and the line edit holds a window of it around the cursor; an edge of
// the window with more text beyond it shows "…".
//
// The text beyond an edge goes with that edge: a selection that reaches the edge reaches the
// end of the text, so select-all, copy, cut and deleting or typing over it take the whole;
// Home and End go to the ends of the text, and moving past an edge moves the window. A
// paste too long for Qt, or an edit that takes hidden text along, is one undo step of its
// own beneath Qt's steps inside the window.
class TEditWidget final : public QLineEdit {
public:
  static constexpr qsizetype QtLineLimit = 8192;
  static constexpr qsizetype WindowLength = QtLineLimit / 2;

  TEditWidget();

  std::string Utf8() const;
  bool Holds(QStringView text) const;
  // As QLineEdit::setText: the cursor at the end and nothing to undo.
  void SetWholeText(QString text);
  // Whether Qt's line edit holds only part of the text.
  bool Windowed() const { return !FBefore.isEmpty() || !FAfter.isEmpty(); }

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

  TState Current() const;
  // The selection from start to end of the window (or the cursor there, when equal) in
  // the whole text, an edge taking the hidden text beyond it along.
  std::pair<qsizetype, qsizetype> WholeSelection(qsizetype start, qsizetype end,
                                                 qsizetype shownSize) const;
  std::pair<qsizetype, qsizetype> SelectionInWhole() const;
  bool TakesHiddenText() const;
  // Whether Qt's text stays short enough with this many characters put over the selection.
  bool Fits(qsizetype inserted) const;
  // Replaces [from, to) of the whole text of old with text, the cursor after it, as one
  // undo step.
  void Replace(const TState& old, qsizetype from, qsizetype to, QStringView text);
  // Holds text, the cursor at its end; Qt's undo steps go. wasLong: memory that held a long
  // text has just been let go.
  void Take(QString text, bool wasLong);
  // Holds whole, windowed around the cursor; Qt's undo steps go.
  void Show(const TPieces& whole, qsizetype anchor, qsizetype cursor);
  void Restore(const TState& state);
  void SetMarkers();

  // Each true when it did the work itself; false leaves it to Qt.
  bool PasteTooLong(QClipboard::Mode mode);
  bool MoveWindow(QKeyEvent* event);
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
  std::optional<TState> FUndo, FRedo;
};
