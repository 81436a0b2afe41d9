// The class library's controls on their own, on a bare form.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <functional>
#include <map>
#include <tuple>
#include <vector>

#include "ComCtrls.h"
#include "Dialogs.h"
#include "EditWidget.h"
#include "Forms.h"
#include "RowName.h"
#include "StdCtrls.h"
#include "WindowTestSupport.h"

namespace {

// Each test gets a form of its own, not yet shown. Controls are created with the form as their
// owner, so a test leaves them for TearDown to free along with it. Tests that send keys or mouse
// clicks call ShowForm first, while those that just look at properties or the focus chain can work
// on the hidden form.
class Controls : public ::testing::Test {
protected:
  void SetUp() override {
    // SetUp runs before each test, so Initialize is called many times in one process and has to
    // come before the first form is made.
    Application->Initialize();
    form = new TForm(nullptr);
    form->SetBounds(100, 100, 400, 300);
  }
  // ControlsAndWidgetsAreDeletedOnce deletes the form itself and sets the pointer to nullptr; the
  // delete here then does nothing.
  void TearDown() override { delete form; }

  // The name given here is the one the tests hand to Find to reach the Qt widget behind the
  // control, and the one TabChain reads back as the object name, so it must be unique on the form.
  // The form owns the result. A test may still delete the control early, as the tab chain test
  // does with B4.
  template <class T> T* Place(const std::string& name, int left, int top, int width, int height) {
    auto* control = new T(form);
    control->SetName(name);
    control->SetParent(form);
    control->SetBounds(left, top, width, height);
    return control;
  }

  void ShowForm() {
    form->Show();
    // Setting the focus and reading QApplication::focusWidget need an active window, and
    // activation comes from the window system some time after Show, hence the wait. A failed
    // ASSERT leaves this helper alone: the test is marked failed but runs on.
    ASSERT_TRUE(QTest::qWaitForWindowActive(form->Widget()));
  }

  TForm* form = nullptr;
};

TEST_F(Controls, ScrollBarRaisesChangeOnlyOnARealChange) {
  auto* bar = Place<TScrollBar>("ScrollBar1", 10, 10, 17, 80);
  bar->SetKind(sbVertical);
  bar->SetMax(255);
  // The handler records the position it sees, so the list shows both how often the event came and
  // that the new position was already in place when it did.
  std::vector<int> changes;
  bar->OnChange = [&](TObject* sender) {
    EXPECT_EQ(sender, bar);
    changes.push_back(bar->Position());
  };
  ShowForm();
  // Traced with Max 255: 127 is new and raises; 127 again is no change; 300 is clamped to 255 and
  // raises; 255 is then no change. Two entries come out of four calls.
  bar->SetPosition(127);
  bar->SetPosition(127);
  bar->SetPosition(300);
  bar->SetPosition(255);
  EXPECT_EQ(changes, (std::vector<int>{127, 255})) << "clamped to Max, once";

  auto* widget = Find<QScrollBar>(form->Widget(), "ScrollBar1");
  widget->setFocus();
  // End finds the bar at 255 already and raises nothing. The first Home moves it to 0 and raises
  // once; the second Home and the Up stay at 0. The list therefore grows by a single 0.
  QTest::keyClick(widget, Qt::Key_End);
  QTest::keyClick(widget, Qt::Key_Home);
  QTest::keyClick(widget, Qt::Key_Home);
  QTest::keyClick(widget, Qt::Key_Up);
  EXPECT_EQ(changes, (std::vector<int>{127, 255, 0})) << "keys at an end raise nothing";

  // 200 lies outside the coming range of 0 to 100, so SetMax has to pull the position down to 100,
  // and that counts as a real change although no one set the position.
  bar->SetPosition(200);
  bar->SetMax(100);
  EXPECT_EQ(bar->Position(), 100);
  EXPECT_EQ(changes.back(), 100) << "a narrowed range that moves the position raises it";
}

TEST_F(Controls, ScrollBarIsATabStopAndTakesClickFocus) {
  auto* bar = Place<TScrollBar>("ScrollBar1", 10, 10, 17, 80);
  bar->SetKind(sbVertical);
  auto* widget = Find<QScrollBar>(form->Widget(), "ScrollBar1");
  // A bar is a tab stop from the start: StrongFocus is Tab and click together. Taking the tab stop
  // away must leave the click half, so the policy falls to ClickFocus and not to NoFocus.
  EXPECT_EQ(widget->focusPolicy(), Qt::StrongFocus);
  bar->SetTabStop(false);
  EXPECT_EQ(widget->focusPolicy(), Qt::ClickFocus);
}

// The tab stops as Qt's focus chain links them, once round, starting at the given one (Tab
// goes round the chain, so where the form itself stands in it does not matter).
std::vector<std::string> TabChain(QWidget* form, const std::string& first) {
  std::vector<std::string> names;
  // The focus chain is a ring, so the walk ends when it comes back to the form. Widgets that Tab
  // does not stop at are links in it too and are filtered out by their focus policy.
  for (QWidget* w = form->nextInFocusChain(); w && w != form; w = w->nextInFocusChain())
    if (w->focusPolicy() & Qt::TabFocus) names.push_back(w->objectName().toStdString());
  // If the name is not among the stops, rotating around begin() leaves the list as it was, and the
  // caller's comparison shows the order actually found.
  auto at = std::find(names.begin(), names.end(), first);
  std::rotate(names.begin(), at == names.end() ? names.begin() : at, names.end());
  return names;
}

// The chain has to be right again after each single change, so it is compared after every step and
// not just at the end. The orders are plain sort keys: 3, 1, 0 and 2 for B1 to B4 give B3, B2, B4,
// B1. Gaps and equal numbers are allowed, and among equals the control created first comes first.
TEST_F(Controls, TabChainFollowsEveryChangeOfOrderStopsAndControls) {
  using TNames = std::vector<std::string>;
  std::map<std::string, TButton*> b;
  for (const char* name : {"B1", "B2", "B3", "B4"}) b[name] = Place<TButton>(name, 10, 10, 50, 20);
  b["B1"]->SetTabOrder(3);
  b["B2"]->SetTabOrder(1);
  b["B3"]->SetTabOrder(0);
  b["B4"]->SetTabOrder(2);
  EXPECT_EQ(TabChain(form->Widget(), "B3"), (TNames{"B3", "B2", "B4", "B1"}));
  b["B2"]->SetTabStop(false);
  EXPECT_EQ(TabChain(form->Widget(), "B3"), (TNames{"B3", "B4", "B1"})) << "B2 is no tab stop";
  b["B5"] = Place<TButton>("B5", 10, 10, 50, 20);
  // B2 also has order 1 but is no tab stop at this point, so B5 stands alone between B3 with 0 and
  // B4 with 2. The tie with B2 shows up later, when B2 becomes a stop again.
  b["B5"]->SetTabOrder(1);
  EXPECT_EQ(TabChain(form->Widget(), "B3"), (TNames{"B3", "B5", "B4", "B1"})) << "B5 joins between";
  delete b["B4"];
  EXPECT_EQ(TabChain(form->Widget(), "B3"), (TNames{"B3", "B5", "B1"})) << "B4 deleted";
  b["B2"]->SetTabStop(true);
  EXPECT_EQ(TabChain(form->Widget(), "B3"), (TNames{"B3", "B2", "B5", "B1"}))
      << "B2 again, before B5 of the same order, as it came first";

  ShowForm();
  b["B3"]->SetFocus();
  TNames visited;
  // Four stops and four presses from B3 go once round and end on B3 again, which also covers the
  // wrap from last to first. The focus widget is asked for anew before each press, because the key
  // must go to wherever the last one led.
  for (int i = 0; i < 4; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    visited.push_back(QApplication::focusWidget()->objectName().toStdString());
  }
  EXPECT_EQ(visited, (TNames{"B2", "B5", "B1", "B3"})) << "the Tab key goes the same way round";
}

// The new position is stored before the handler runs, so the bar stands at 5 even though the
// handler threw. The exception has to come out of SetPosition itself, where the calling code can
// catch it.
TEST_F(Controls, SettingAPositionFromAHandlerLetsItsErrorReachTheCaller) {
  auto* bar = Place<TScrollBar>("ScrollBar1", 10, 10, 17, 80);
  bar->OnChange = [](TObject*) { throw Exception("from the handler"); };
  EXPECT_THROW(bar->SetPosition(5), Exception);
  EXPECT_EQ(bar->Position(), 5);
}

// A position to set and the one expected back after clamping.
struct TBarRow {
  int set, stored;
};

TEST_F(Controls, ProgressBarKeepsItsSignedPositionInRange) {
  auto* bar = Place<TProgressBar>("ProgressBar1", 10, 10, 17, 132);
  auto* widget = Find<QProgressBar>(form->Widget(), "ProgressBar1");
  EXPECT_EQ(widget->value(), 0) << "not Qt's -1, which draws nothing";
  EXPECT_FALSE(widget->isTextVisible());
  bar->SetOrientation(pbVertical);
  bar->SetMin(-128);
  bar->SetMax(127);
  // With the range -128 to 127, 200 becomes 127 and -300 becomes -128, while -1 is an ordinary
  // value inside the range. QProgressBar ignores a value outside its range, so the clamped number
  // must be what reaches the widget; that is why both the control and the widget are checked. The
  // closing -5 shows that the bar still moves after a clamp.
  for (TBarRow row : {TBarRow{0, 0}, TBarRow{-1, -1}, TBarRow{-128, -128}, TBarRow{127, 127},
                      TBarRow{200, 127}, TBarRow{-300, -128}, TBarRow{-5, -5}}) {
    bar->SetPosition(row.set);
    EXPECT_EQ(bar->Position(), row.stored) << row.set;
    EXPECT_EQ(widget->value(), row.stored) << row.set;
  }
  EXPECT_EQ(widget->orientation(), Qt::Vertical);
  EXPECT_FALSE(widget->invertedAppearance()) << "fills from the bottom";
}

TEST_F(Controls, UpDownClickFollowsEveryChangeAndNothingAtTheEnds) {
  auto* upDown = Place<TUpDown>("UpDown1", 10, 10, 25, 17);
  upDown->SetOrientation(udHorizontal);
  upDown->SetMax(3);
  upDown->SetPosition(2);
  std::vector<std::pair<int, TUDBtnType>> clicks;
  // The handler reads Position, so a click must have moved the position before the event is
  // raised; otherwise the pairs below would hold the old numbers.
  upDown->OnClick = [&](TObject* sender, TUDBtnType button) {
    EXPECT_EQ(sender, upDown);
    clicks.emplace_back(upDown->Position(), button);
  };
  ShowForm();
  QWidget* widget = Find(form->Widget(), "UpDown1");
  auto* next = Find<QToolButton>(widget, "Next");
  auto* prev = Find<QToolButton>(widget, "Prev");
  EXPECT_EQ(next->arrowType(), Qt::RightArrow);
  EXPECT_EQ(prev->arrowType(), Qt::LeftArrow);
  EXPECT_EQ(widget->focusPolicy(), Qt::NoFocus) << "not a tab stop";
  // From 2 with Max 3, the first Next gives 3 and the other two find the end and raise nothing;
  // Prev then gives 2. Four clicks leave two events.
  for (QToolButton* b : {next, next, next, prev}) QTest::mouseClick(b, Qt::LeftButton);
  EXPECT_EQ(clicks, (std::vector<std::pair<int, TUDBtnType>>{{3, btNext}, {2, btPrev}}));

  // The test sets no minimum, so 0 is the lower end: Prev from there neither moves the position
  // nor raises an event.
  upDown->SetPosition(0);
  EXPECT_EQ(clicks.size(), 2u) << "setting the position raises nothing";
  QTest::mouseClick(prev, Qt::LeftButton);
  EXPECT_EQ(upDown->Position(), 0);
  EXPECT_EQ(clicks.size(), 2u);
  upDown->SetPosition(50);
  EXPECT_EQ(upDown->Position(), 3) << "kept within Max";
}

// ---- The edit box and long texts ----

// About bytes of UTF-8 as a user might paste it; "𝄞" is written with a surrogate pair.
std::string Pasted(const std::string& unit, std::size_t bytes) {
  // Only whole units are added, so the text may come out shorter than asked for, but a character
  // of several bytes is not cut. The unit must not be empty, or the loop would not end.
  std::string text;
  text.reserve(bytes);
  while (text.size() + unit.size() <= bytes) text += unit;
  return text;
}
// The unit is 48 bytes, so 218453 copies fit and the text is 10,485,744 bytes long. It is plain
// ASCII, so a byte offset is also a character offset, and the rows below can build their expected
// texts with substr. It ends in a line break, which the box must keep like any other character.
const std::string kHex10MB = Pasted("7F 80 0A BC 12 34 56 78 9A BC DE F0 00 FF 01 FE\n", 10 << 20);

// The tests see one edit box from two sides: edit is the control, whose Text must give the whole
// text, and box is the Qt widget behind it, which takes the keys and holds just a part, the
// window, of a long text. Each test starts with the form shown and the box focused.
class EditBox : public Controls {
protected:
  void SetUp() override {
    // The base fixture makes the form, so it has to run before Place. The widget is looked up and
    // focused after the form is active.
    Controls::SetUp();
    edit = Place<TEdit>("Edit1", 10, 10, 300, 20);
    ShowForm();
    box = Find<QLineEdit>(form->Widget(), "Edit1");
    box->setFocus();
  }

public:
  // For the rows of a table, which drive the box from outside.
  void Keys(const QKeySequence& keys) const { QTest::keySequence(box, keys); }
  void Key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) const {
    QTest::keyClick(box, key, modifiers);
  }
  // Pastes over the whole box, as a user does.
  void PasteOver(const std::string& text) const {
    // This replaces the clipboard's content and leaves the text there, so a test that pastes
    // something else afterwards must set the clipboard again.
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
    Keys(QKeySequence::SelectAll);
    Keys(QKeySequence::Paste);
  }
  std::string Clipboard() const { return QGuiApplication::clipboard()->text().toStdString(); }
  // What Qt's line edit holds stays short enough to paint at once.
  void ExpectQtHoldsAWindow() const {
    EXPECT_LT(box->text().size(), TEditWidget::QtLineLimit);
    // QString holds UTF-16, where a character beyond U+FFFF takes a high and then a low surrogate.
    // A window starting with a low one or ending with a high one would have cut such a pair in
    // two.
    EXPECT_TRUE(box->text().isEmpty() || !box->text().front().isLowSurrogate());
    EXPECT_TRUE(box->text().isEmpty() || !box->text().back().isHighSurrogate());
  }

  TEdit* edit = nullptr;
  QLineEdit* box = nullptr;
};

TEST_F(EditBox, HoldsTenMegabytesWholeAndPaintsThemAtOnce) {
  edit->SetText(kHex10MB);
  EXPECT_EQ(edit->Text(), kHex10MB);
  ExpectQtHoldsAWindow();
  // The cursor at the end, as after any text set: the window is the text's last part.
  EXPECT_TRUE(QString::fromStdString(kHex10MB).endsWith(box->text()));
  EXPECT_EQ(box->cursorPosition(), box->text().size());
  QElapsedTimer clock;
  clock.start();
  box->repaint();
  // Broken, a paint took over two seconds.
  EXPECT_LT(clock.elapsed(), 250) << "a paint of the box took " << clock.elapsed() << " ms";
  // A short text after a long one must be shown whole, with nothing left over from the window.
  edit->SetText("配列");
  EXPECT_EQ(box->text(), "配列");
  EXPECT_EQ(edit->Text(), "配列");
}

TEST_F(EditBox, WindowEdgesSplitNoSurrogatePair) {
  for (std::size_t bytes : {std::size_t{100'001}, std::size_t{100'002}, std::size_t{100'003}}) {
    // The repeated unit is five UTF-16 units long, so the pairs begin at odd as well as at even
    // positions, and a window edge of either parity can fall inside one.
    const std::string text = "a" + Pasted("𝄞b𝄞", bytes);
    edit->SetText(text);
    ExpectQtHoldsAWindow();
    // Start of line brings the window to the text's first part, the steps by word move the cursor
    // within it, and end of line brings it back to the last part. None of this is an edit, so Text
    // must still equal what was set.
    Keys(QKeySequence::MoveToStartOfLine);
    ExpectQtHoldsAWindow();
    for (int i = 0; i < 3; ++i) Key(Qt::Key_Right, Qt::ControlModifier);
    Keys(QKeySequence::MoveToEndOfLine);
    ExpectQtHoldsAWindow();
    EXPECT_EQ(edit->Text(), text);
  }
}

TEST_F(EditBox, TakesATenMegabytePasteWholeAsOneUndoStep) {
  // The paste takes out 0123 and puts in the long text. Both halves belong to one step: a single
  // Undo must bring back 0123 and not an empty box, and a single Redo the whole paste.
  edit->SetText("0123");
  PasteOver(kHex10MB);
  EXPECT_EQ(edit->Text(), kHex10MB);
  ExpectQtHoldsAWindow();
  Keys(QKeySequence::Undo);
  EXPECT_EQ(edit->Text(), "0123");
  Keys(QKeySequence::Redo);
  EXPECT_EQ(edit->Text(), kHex10MB);
  // Typed after the paste: Qt's own steps come first, then the paste's.
  QTest::keyClicks(box, "xy");
  EXPECT_EQ(edit->Text(), kHex10MB + "xy");
  Keys(QKeySequence::Undo);
  EXPECT_EQ(edit->Text(), kHex10MB);
  Keys(QKeySequence::Undo);
  EXPECT_EQ(edit->Text(), "0123");
}

TEST_F(EditBox, PasteAtTheCursorOfAnOrdinaryTextKeepsWhatStoodAround) {
  edit->SetText("ab");
  // Left puts the cursor between a and b. The paste turns a short text into a long one here, so
  // the b after the cursor has to end up behind ten megabytes, and the cursor just before that b.
  Key(Qt::Key_Left);
  QGuiApplication::clipboard()->setText(QString::fromStdString(kHex10MB));
  Keys(QKeySequence::Paste);
  EXPECT_EQ(edit->Text(), "a" + kHex10MB + "b");
  QTest::keyClicks(box, "z");
  EXPECT_EQ(edit->Text(), "a" + kHex10MB + "zb") << "typing goes on where the paste ended";
}

// A selection that reaches an edge of the window reaches the end of the text beyond it.
struct TEdgeRow {
  const char* name;
  // Run with the long text in the box and the cursor at its end, so the window shows the last part
  // and the hidden text lies before it.
  std::function<void(EditBox&)> keys;
  std::string boxAfter;  // the whole text afterwards
  // Since the empty string stands for no change, a row cannot ask for an emptied clipboard.
  std::string clipboard; // what the clipboard holds afterwards, or "" for no change
};

// GoogleTest finds this by the type of its argument, so it must stay in the namespace of TEdgeRow.
// It prints a failing row by name in place of a dump of the object.
void PrintTo(const TEdgeRow& row, std::ostream* os) {
  *os << row.name;
}

class EditBoxEdges : public EditBox, public ::testing::WithParamInterface<TEdgeRow> {};

TEST_P(EditBoxEdges, TakeTheHiddenTextAlong) {
  const TEdgeRow& row = GetParam();
  edit->SetText(kHex10MB);
  // A known text goes in first, so that a row which should not touch the clipboard, such as a
  // deletion, is caught if it does.
  QGuiApplication::clipboard()->setText("unchanged");
  row.keys(*this);
  EXPECT_EQ(edit->Text(), row.boxAfter);
  EXPECT_EQ(Clipboard(), row.clipboard.empty() ? "unchanged" : row.clipboard);
  ExpectQtHoldsAWindow();
}

// Qt can select no more than the window it holds, so after a select-all its own selection covers a
// small part of the text. The expected texts show that the hidden part goes the same way: typing x
// over everything must leave x alone, not the hidden text with an x behind it.
INSTANTIATE_TEST_SUITE_P(
    Rows, EditBoxEdges,
    ::testing::Values(TEdgeRow{"SelectAllTypeOver",
                               [](EditBox& t) {
                                 t.Keys(QKeySequence::SelectAll);
                                 QTest::keyClicks(t.box, "x");
                               },
                               "x", ""},
                      TEdgeRow{"SelectAllDelete",
                               [](EditBox& t) {
                                 t.Keys(QKeySequence::SelectAll);
                                 t.Key(Qt::Key_Delete);
                               },
                               "", ""},
                      TEdgeRow{"SelectAllInputMethodCommit",
                               [](EditBox& t) {
                                 t.Keys(QKeySequence::SelectAll);
                                 // A commit from an input method arrives as an event of its own
                                 // and not as key presses, so it needs its own row beside typing
                                 // over the selection.
                                 QInputMethodEvent commit;
                                 commit.setCommitString("値");
                                 QApplication::sendEvent(t.box, &commit);
                               },
                               "値", ""},
                      TEdgeRow{"SelectAllCopy",
                               [](EditBox& t) {
                                 t.Keys(QKeySequence::SelectAll);
                                 t.Keys(QKeySequence::Copy);
                               },
                               kHex10MB, kHex10MB},
                      TEdgeRow{"SelectAllCutThenUndo",
                               [](EditBox& t) {
                                 t.Keys(QKeySequence::SelectAll);
                                 // The cut must put the whole text on the clipboard, not just the
                                 // part in the window. Undo brings the text back but leaves the
                                 // clipboard as the cut set it, so the row expects the long text
                                 // in both places.
                                 t.Keys(QKeySequence::Cut);
                                 EXPECT_EQ(t.edit->Text(), "");
                                 t.Keys(QKeySequence::Undo);
                               },
                               kHex10MB, kHex10MB},
                      TEdgeRow{"ShiftHomeBackspace",
                               [](EditBox& t) {
                                 // Three steps left leave the last three characters, FE and the
                                 // line break, outside the selection. Shift+Home then reaches the
                                 // start of the text far beyond the window, and those three are
                                 // all that remains.
                                 for (int i = 0; i < 3; ++i) t.Key(Qt::Key_Left);
                                 t.Key(Qt::Key_Home, Qt::ShiftModifier);
                                 t.Key(Qt::Key_Backspace);
                               },
                               kHex10MB.substr(kHex10MB.size() - 3), ""},
                      TEdgeRow{"SelectAllDeleteThenUndo",
                               [](EditBox& t) {
                                 t.Keys(QKeySequence::SelectAll);
                                 t.Key(Qt::Key_Backspace);
                                 t.Keys(QKeySequence::Undo);
                               },
                               kHex10MB, ""},
                      TEdgeRow{"InsideTheWindowEditsInPlace",
                               [](EditBox& t) {
                                 // Left puts the cursor before the final line break; yz goes in
                                 // there and Backspace takes the z away again, so the text ends in
                                 // y and the line break. With no selection at an edge, the hidden
                                 // part must stay untouched.
                                 t.Key(Qt::Key_Left);
                                 QTest::keyClicks(t.box, "yz");
                                 t.Key(Qt::Key_Backspace);
                               },
                               kHex10MB.substr(0, kHex10MB.size() - 1) + "y\n", ""},
                      // From the start, the window shows the text's first part, and the
                      // hidden text lies after it.
                      TEdgeRow{"HomeShiftEndDelete",
                               [](EditBox& t) {
                                 t.Key(Qt::Key_Home);
                                 t.Key(Qt::Key_End, Qt::ShiftModifier);
                                 t.Key(Qt::Key_Delete);
                               },
                               "", ""},
                      TEdgeRow{"HomeShiftEndCopy",
                               [](EditBox& t) {
                                 t.Key(Qt::Key_Home);
                                 t.Key(Qt::Key_End, Qt::ShiftModifier);
                                 t.Keys(QKeySequence::Copy);
                               },
                               kHex10MB, kHex10MB},
                      TEdgeRow{"HomeRightShiftEndCut",
                               [](EditBox& t) {
                                 t.Key(Qt::Key_Home);
                                 // One step right leaves the first character, a 7, outside the
                                 // selection, so the cut keeps exactly that one and the clipboard
                                 // gets everything from the second character on.
                                 t.Key(Qt::Key_Right);
                                 t.Key(Qt::Key_End, Qt::ShiftModifier);
                                 t.Keys(QKeySequence::Cut);
                               },
                               kHex10MB.substr(0, 1), kHex10MB.substr(1)},
                      TEdgeRow{"HomeShiftEndTypeOverThenUndo",
                               [](EditBox& t) {
                                 t.Key(Qt::Key_Home);
                                 t.Key(Qt::Key_End, Qt::ShiftModifier);
                                 QTest::keyClicks(t.box, "x");
                                 EXPECT_EQ(t.edit->Text(), "x");
                                 t.Keys(QKeySequence::Undo);
                               },
                               kHex10MB, ""},
                      TEdgeRow{"HomeShiftEndInputMethodCommit",
                               [](EditBox& t) {
                                 t.Key(Qt::Key_Home);
                                 t.Key(Qt::Key_Right);
                                 t.Key(Qt::Key_End, Qt::ShiftModifier);
                                 QInputMethodEvent commit;
                                 commit.setCommitString("値");
                                 QApplication::sendEvent(t.box, &commit);
                               },
                               kHex10MB.substr(0, 1) + "値", ""},
                      TEdgeRow{"HomeGoesToTheStart",
                               [](EditBox& t) {
                                 t.Key(Qt::Key_Home);
                                 // The text must change at its real beginning, and the box must
                                 // show that beginning. Typing at the front of a window still
                                 // showing the last part would put the A in the middle of the
                                 // text.
                                 QTest::keyClicks(t.box, "A");
                                 EXPECT_TRUE(t.box->text().startsWith("A7F 80"));
                               },
                               "A" + kHex10MB, ""},
                      TEdgeRow{"LeftPastTheEdgeMovesTheWindow",
                               [](EditBox& t) {
                                 // To the start of the window, then one more: the window moves, the
                                 // cursor one character left of where the window began.
                                 const int shown = static_cast<int>(t.box->text().size());
                                 // The bound is inclusive, so Left is pressed shown + 1 times; the
                                 // count is read beforehand because the window changes on the way.
                                 // With WindowLength characters shown, the # lands WindowLength +
                                 // 1 characters before the text's end, which is where the expected
                                 // text is split.
                                 for (int i = 0; i <= shown; ++i) t.Key(Qt::Key_Left);
                                 QTest::keyClicks(t.box, "#");
                               },
                               kHex10MB.substr(0, kHex10MB.size() - TEditWidget::WindowLength - 1) +
                                   "#" +
                                   kHex10MB.substr(kHex10MB.size() - TEditWidget::WindowLength - 1),
                               ""}),
    borvtest::RowName);

// Undo and redo step through a long text's edits as they do through a short one's, which
// are Qt's own: each row's edits are made after a paste over the 64 digits, once with a
// short paste and once with one long enough to be shown through the window, and the box
// must pass through the same texts undo by undo back to the digits, then redo by redo to
// the newest.
struct TUndoRow {
  const char* name;
  std::function<void(EditBox&)> edits;
  // The texts an undo and a redo go through, oldest first, for the paste P; and which of
  // them the edits leave in the box.
  std::function<std::vector<std::string>(const std::string& P)> texts;
  // An index into what texts returns. It is lower than the last index when the edits end with an
  // undo, so that a newer text is still there to redo.
  std::size_t current;
};

void PrintTo(const TUndoRow& row, std::ostream* os) {
  *os << row.name;
}

// The unit is 27 bytes, so the loop stops at 456 copies, 12312 bytes, and the cut to 12297 ends
// the text after the first full stop of a unit. The tests use it whole for the windowed case and
// its first 81 bytes, three units, for the short one.
const std::string kSentences = [] {
  std::string text;
  while (text.size() < 12297) text += "7F 80 0A BC. 12 34! 56 78? ";
  return text.substr(0, 12297);
}();
const std::string kZeros(64, '0');

class EditBoxUndo : public EditBox,
                    public ::testing::WithParamInterface<std::tuple<TUndoRow, bool>> {};

// Whether the box holds the text; a long one is told by its size and its ends.
::testing::AssertionResult Holds(const TEdit* edit, const std::string& text) {
  const std::string held = edit->Text();
  if (held == text) return ::testing::AssertionSuccess();
  // The comparison above is of the whole text; just the message is shortened, as printing both
  // sides in full could put megabytes in the log. Texts under 40 bytes are shown whole.
  auto shown = [](const std::string& t) {
    return t.size() < 40 ? t : t.substr(0, 16) + "…" + t.substr(t.size() - 16);
  };
  return ::testing::AssertionFailure()
         << "the box holds " << held.size() << " bytes \"" << shown(held) << "\", not "
         << text.size() << " bytes \"" << shown(text) << "\"";
}

TEST_P(EditBoxUndo, StepsThroughTheEditsOfAnyText) {
  const auto& [row, windowed] = GetParam();
  const std::string P = windowed ? kSentences : kSentences.substr(0, 81);
  edit->SetText(kZeros);
  PasteOver(P);
  // Makes sure the two lengths really lie on either side of the limit. If the limit moved past one
  // of them, the Long and Short runs would quietly test the same thing.
  ASSERT_EQ(static_cast<TEditWidget*>(box)->Windowed(), windowed);
  row.edits(*this);
  const std::vector<std::string> texts = row.texts(P);
  ASSERT_TRUE(Holds(edit, texts[row.current])) << "after the edits";
  // The index is unsigned, so it is tested before it is lowered: with current at 3 the body sees
  // 2, 1 and 0, one Undo for each.
  for (std::size_t i = row.current; i-- > 0;) {
    Keys(QKeySequence::Undo);
    EXPECT_TRUE(Holds(edit, texts[i])) << "undone to text " << i;
  }
  // Setting the digits is not a step of its own, so an Undo past the paste must leave them in
  // place.
  Keys(QKeySequence::Undo);
  EXPECT_TRUE(Holds(edit, kZeros)) << "nothing more to undo";
  // Redo starts from the digits at index 0 and goes to the last text, not just to current. For
  // UndoThenMoveThenRedo, where current is 1, it passes through the paste and on to the paste with
  // x.
  for (std::size_t i = 1; i < texts.size(); ++i) {
    Keys(QKeySequence::Redo);
    EXPECT_TRUE(Holds(edit, texts[i])) << "redone to text " << i;
  }
  Keys(QKeySequence::Redo);
  EXPECT_TRUE(Holds(edit, texts.back())) << "nothing more to redo";
  ExpectQtHoldsAWindow();
}

// Each list of texts begins with the digits and then the paste, since the test does both before it
// runs a row's edits. A row therefore adds one text for each undo step its edits should make, not
// one for each key.
const TUndoRow UndoRows[] = {
    {"EndTypeHomeType",
     [](EditBox& t) {
       t.Key(Qt::Key_End);
       QTest::keyClicks(t.box, "x");
       t.Key(Qt::Key_Home);
       QTest::keyClicks(t.box, "y");
     },
     [](const std::string& P) {
       return std::vector<std::string>{kZeros, P, P + "x", "y" + P + "x"};
     },
     3},
    {"TypingWithoutAMoveIsOneStep",
     [](EditBox& t) {
       // Four letters make two steps: ab is undone in one go, and the move to the start ends that
       // step so that cd becomes another.
       QTest::keyClicks(t.box, "ab");
       t.Key(Qt::Key_Home);
       QTest::keyClicks(t.box, "cd");
     },
     [](const std::string& P) {
       return std::vector<std::string>{kZeros, P, P + "ab", "cd" + P + "ab"};
     },
     3},
    {"DeletionsAtBothEnds",
     [](EditBox& t) {
       // The two Backspaces count as one step and the Delete at the other end as a second. The
       // last text drops one character in front and two at the back, hence a start of 1 and a
       // length of size - 3.
       t.Key(Qt::Key_Backspace);
       t.Key(Qt::Key_Backspace);
       t.Key(Qt::Key_Home);
       t.Key(Qt::Key_Delete);
     },
     [](const std::string& P) {
       return std::vector<std::string>{kZeros, P, P.substr(0, P.size() - 2),
                                       P.substr(1, P.size() - 3)};
     },
     3},
    {"UndoThenMoveThenRedo",
     [](EditBox& t) {
       QTest::keyClicks(t.box, "x");
       t.Keys(QKeySequence::Undo);
       // Moving the cursor is no edit, so it must not throw away the redo step, even where it
       // moves the window to the other end of the text.
       t.Key(Qt::Key_Home);
     },
     [](const std::string& P) {
       return std::vector<std::string>{kZeros, P, P + "x"};
     },
     1},
    {"SelectAllTypedOverAfterTyping",
     [](EditBox& t) {
       QTest::keyClicks(t.box, "x");
       t.Keys(QKeySequence::SelectAll);
       QTest::keyClicks(t.box, "z");
     },
     [](const std::string& P) {
       return std::vector<std::string>{kZeros, P, P + "x", "z"};
     },
     3},
    {"ShiftHomeBackspaceAfterTyping",
     [](EditBox& t) {
       QTest::keyClicks(t.box, "xyz");
       // Three steps left put the cursor between the paste and xyz, so Shift+Home selects exactly
       // the paste. Undoing its deletion must put it back in front of xyz.
       for (int i = 0; i < 3; ++i) t.Key(Qt::Key_Left);
       t.Key(Qt::Key_Home, Qt::ShiftModifier);
       t.Key(Qt::Key_Backspace);
     },
     [](const std::string& P) {
       return std::vector<std::string>{kZeros, P, P + "xyz", "xyz"};
     },
     3},
    {"ShortPasteAtTheStartThenTypingAtTheEnd",
     [](EditBox& t) {
       t.Key(Qt::Key_Home);
       // A short text pasted into a long one has to be a step of its own, apart from the typing at
       // the other end.
       QGuiApplication::clipboard()->setText("AB");
       t.Keys(QKeySequence::Paste);
       t.Key(Qt::Key_End);
       QTest::keyClicks(t.box, "x");
     },
     [](const std::string& P) {
       return std::vector<std::string>{kZeros, P, "AB" + P, "AB" + P + "x"};
     },
     3},
};

// Every row runs twice, with the short and with the long paste, which makes 14 tests. The suffix
// keeps their names apart, as GoogleTest requires unique names made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Rows, EditBoxUndo,
                         ::testing::Combine(::testing::ValuesIn(UndoRows), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Long" : "Short");
                         });

TEST_F(EditBox, UndoKeepsItsNewestStepsWithinItsBudget) {
  // Each long paste over another holds the text it took out; past the budget the oldest
  // steps go, so that pastes in a row cannot take memory without end.
  edit->SetText("start");
  std::vector<std::string> texts{"start"};
  for (int i = 0; i < 5; ++i) {
    // The number in front makes each paste different, so that a step too many or too few shows up
    // as a wrong text.
    texts.push_back(std::to_string(i) + kHex10MB);
    PasteOver(texts.back());
  }
  // The newest steps whose texts fit in the budget together: each holds the text before it.
  std::size_t kept = 0, held = 0;
  // Works out from the budget how many steps should survive, newest first. The newest step holds
  // texts[4], the one before it texts[3], and so on until the next would no longer fit. With room
  // for two such texts, kept ends at 2: two undos reach texts[4] and texts[3], and a third leaves
  // texts[3].
  while (kept + 1 < texts.size() && held + texts[texts.size() - 2 - kept].size() <=
                                        static_cast<std::size_t>(TEditWidget::UndoBudget))
    held += texts[texts.size() - 2 - kept++].size();
  // These two checks keep the test meaningful whatever the budget is: at least one long step must
  // survive, and at least one must have been dropped.
  ASSERT_GE(kept, 1u);
  ASSERT_LT(kept, texts.size() - 1) << "the budget holds every paste: no row of the rule";
  for (std::size_t i = 1; i <= kept; ++i) {
    Keys(QKeySequence::Undo);
    EXPECT_TRUE(Holds(edit, texts[texts.size() - 1 - i])) << "undo " << i;
  }
  Keys(QKeySequence::Undo);
  EXPECT_TRUE(Holds(edit, texts[texts.size() - 1 - kept])) << "the older steps are gone";
  for (std::size_t i = 0; i < kept; ++i) Keys(QKeySequence::Redo);
  EXPECT_TRUE(Holds(edit, texts.back())) << "redone to the newest";
}

TEST_F(EditBox, OrdinaryTextsKeepQtsOwnEditing) {
  edit->SetText(std::string(64, '0'));
  PasteOver("12 34");
  EXPECT_EQ(box->text(), "12 34") << "a short text is Qt's whole";
  EXPECT_TRUE(box->isUndoAvailable()) << "with Qt's own undo step";
  Keys(QKeySequence::Undo);
  EXPECT_EQ(edit->Text(), std::string(64, '0'));
  // Typed on where Qt would take no more: the box goes on taking it.
  const std::string start(TEditWidget::QtLineLimit - 5, 'a');
  edit->SetText(start);
  QTest::keyClicks(box, "bcdefghij");
  EXPECT_EQ(edit->Text(), start + "bcdefghij");
  ExpectQtHoldsAWindow();
}

// The box builds its menu itself, so that Paste is not decided by asking the clipboard's
// owner and waiting; entry for entry it is Qt's own line edit's, in every state that changes
// an entry.
TEST_F(EditBox, MenuIsQtsOwnLineEditsMenu) {
  // Turns a menu into lines that can be compared, with marks for disabled entries and for icons.
  // It deletes the menu, as both menus passed in belong to the caller.
  auto entries = [](QMenu* menu) {
    std::vector<std::string> out;
    for (const QAction* action : menu->actions())
      out.push_back(action->isSeparator()
                        ? std::string("----")
                        : action->text().toStdString() + (action->isEnabled() ? "" : " (off)") +
                              (action->icon().isNull() ? "" : " (icon)"));
    delete menu;
    return out;
  };
  struct TMenuRow {
    const char* name;
    std::function<void()> set;
  };
  // The rows run in order on one box, each from the state the last one left. After the select-all,
  // typing 45 replaces 0123 and Shift+Left selects the 5; the undo then gives the menu something
  // to redo. Read-only comes last because nothing turns it off again.
  const TMenuRow rows[] = {
      {"an empty box, nothing to paste",
       [&] {
         edit->SetText("");
         QGuiApplication::clipboard()->clear();
       }},
      {"a text, something to paste",
       [&] {
         edit->SetText("0123");
         QGuiApplication::clipboard()->setText("x");
       }},
      {"all selected", [&] { Keys(QKeySequence::SelectAll); }},
      {"part selected, after an edit",
       [&] {
         QTest::keyClicks(box, "45");
         Key(Qt::Key_Left, Qt::ShiftModifier);
       }},
      {"undone", [&] { Keys(QKeySequence::Undo); }},
      {"read-only", [&] { box->setReadOnly(true); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.set();
    EXPECT_EQ(entries(static_cast<TEditWidget*>(box)->StandardMenu()),
              entries(box->createStandardContextMenu()));
  }
}

TEST_F(EditBox, TakesALongTextFromTheMenuADropAndAnInputMethod) {
  QGuiApplication::clipboard()->setText(QString::fromStdString(kHex10MB));
  QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, QPoint(5, 5),
                              box->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(box, &menuEvent);
  auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  ASSERT_NE(menu, nullptr);
  const QList<QAction*> actions = menu->actions();
  // Matched by its beginning, because the text of an entry can go on with its shortcut, and
  // through QLineEdit's own translation, so that it is found in any language.
  const auto found = std::find_if(actions.begin(), actions.end(), [](QAction* a) {
    return a->text().startsWith(QLineEdit::tr("&Paste"));
  });
  ASSERT_NE(found, actions.end());
  QAction* paste = *found;
  paste->trigger();
  menu->close();
  EXPECT_EQ(edit->Text(), kHex10MB) << "pasted from the menu";

  // The box is emptied before each way in, so the long text can have come only from the drop, and
  // further down only from the input method.
  edit->SetText("");
  QMimeData data;
  data.setText(QString::fromStdString(kHex10MB));
  QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  // The application hands a drop only to a registered drop site; straight to the box.
  box->event(&drop);
  EXPECT_EQ(edit->Text(), kHex10MB) << "dropped";

  edit->SetText("");
  QInputMethodEvent commit;
  commit.setCommitString(QString::fromStdString(kHex10MB));
  QApplication::sendEvent(box, &commit);
  EXPECT_EQ(edit->Text(), kHex10MB) << "committed by an input method";
  ExpectQtHoldsAWindow();
}

TEST_F(Controls, LabelSizesItselfUnlessFixed) {
  auto* grows = Place<TLabel>("Label1", 10, 10, 5, 5);
  // Not made with Place, because automatic sizing has to be off before the bounds are set for the
  // 17 by 17 to hold.
  auto* fixed = new TLabel(form);
  fixed->SetAutoSize(false);
  fixed->SetParent(form);
  fixed->SetBounds(10, 40, 17, 17);
  form->SetFont({"IPAPGothic"}, 12);
  grows->SetCaption("出力レベル");
  fixed->SetCaption("出力レベル");
  // Taken at size 12, before the font changes again, so it also serves below as the height the
  // label must outgrow at 24. The font is set on the form alone and has to reach the labels from
  // there.
  const QFontMetrics metrics(grows->Widget()->font());
  EXPECT_EQ(grows->Width(), metrics.horizontalAdvance("出力レベル"));
  EXPECT_EQ(grows->Height(), metrics.height());
  EXPECT_EQ(grows->Left(), 10);
  EXPECT_EQ(fixed->Width(), 17);
  EXPECT_EQ(fixed->Height(), 17);
  form->SetFont({"IPAPGothic"}, 24);
  EXPECT_GT(grows->Height(), metrics.height()) << "a new font resizes it";
  EXPECT_EQ(fixed->Height(), 17);
}

TEST_F(Controls, ControlsAndWidgetsAreDeletedOnce) {
  auto* first = Place<TButton>("Button1", 10, 10, 75, 25);
  auto* second = Place<TEdit>("Edit1", 10, 40, 75, 20);
  // A QPointer turns null when its widget is destroyed, so these show whether deleting a control,
  // or the whole form, took the Qt widget along.
  QPointer<QWidget> firstWidget = first->Widget();
  QPointer<QWidget> secondWidget = second->Widget();
  delete first;
  EXPECT_TRUE(firstWidget.isNull());
  EXPECT_EQ(form->FindComponent("Button1"), nullptr);
  EXPECT_EQ(form->Controls().size(), 1u);
  // Qt taking the widget away first leaves a control that does nothing.
  delete secondWidget.data();
  EXPECT_EQ(second->Widget(), nullptr);
  second->SetText("ignored");
  EXPECT_EQ(second->Text(), "");
  QPointer<QWidget> window = form->Widget();
  delete form;
  // Without this, TearDown would delete the form a second time.
  form = nullptr;
  EXPECT_TRUE(window.isNull());
}

TEST_F(Controls, SaveDialogParsesTheFilter) {
  using TEntries = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // Titles and masks alternate between the bars, and semicolons divide the masks of one entry. An
  // empty filter gives no entries, and a title with nothing after it is kept with an empty list of
  // masks.
  EXPECT_EQ(TSaveDialog::ParseFilter("WAVEファイル(*.WAV)|*.WAV"),
            (TEntries{{"WAVEファイル(*.WAV)", {"*.WAV"}}}));
  EXPECT_EQ(TSaveDialog::ParseFilter("Text|*.txt;*.log|All|*.*"),
            (TEntries{{"Text", {"*.txt", "*.log"}}, {"All", {"*.*"}}}));
  EXPECT_EQ(TSaveDialog::ParseFilter(""), TEntries{});
  EXPECT_EQ(TSaveDialog::ParseFilter("Lonely"), (TEntries{{"Lonely", {}}}));
}

// The names the dialog lists. Its model fills in from a thread of its own, in batches, so
// wait for as many rows as the test expects, then a little longer for any row too many.
QStringList Listed(QFileDialog* dialog, int expectedRows) {
  // Found by the object name Qt gives the list in its own dialog. Where there is no such list the
  // result is empty, so the caller's comparison fails instead of crashing here.
  auto* list = dialog->findChild<QListView*>("listView");
  QStringList names;
  if (!list) return names;
  auto rows = [&] { return list->model()->rowCount(list->rootIndex()); };
  // If the rows do not come within ten seconds, the names found so far are returned and the
  // caller's comparison reports the difference.
  if (QTest::qWaitFor([&] { return rows() >= expectedRows; }, 10000)) QTest::qWait(200);
  for (int i = 0; i < rows(); ++i)
    names << list->model()->index(i, 0, list->rootIndex()).data().toString();
  return names;
}

TEST_F(Controls, SaveDialogChoosesRemembersAndCancels) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  // Two names fit the mask *.WAV in different case and one does not fit at all, so the listing
  // shows both that case is ignored and that the filter is applied.
  for (const char* name : {"lower.wav", "UPPER.WAV", "notes.txt"}) {
    QFile file(folder.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  auto* dialog = new TSaveDialog(form);
  dialog->SetName("SaveDialog1");
  dialog->SetFilter("WAVEファイル(*.WAV)|*.WAV");
  dialog->SetFileName(folder.filePath("UPPER.WAV").toStdString());
  ShowForm();

  QStringList filters, listed, preselected;
  QFileDialog::Options options;
  const QString chosen = folder.filePath("new take");
  {
    // Execute does not return until the dialog is closed, so the watcher has to be in place
    // beforehand, and its callback does the looking and choosing while Execute waits.
    // ChooseInFileDialog comes last in it because it ends the dialog. The block ends this watcher
    // before the next one is made.
    TModalWatcher choose([&](QWidget* modal) {
      auto* qt = qobject_cast<QFileDialog*>(modal);
      ASSERT_NE(qt, nullptr);
      filters = qt->nameFilters();
      options = qt->options();
      preselected = qt->selectedFiles();
      listed = Listed(qt, 2);
      ChooseInFileDialog(qt, chosen);
    });
    EXPECT_TRUE(dialog->Execute());
    ASSERT_EQ(choose.seen.size(), 1u);
    EXPECT_EQ(choose.seen[0].modality, Qt::ApplicationModal);
  }
  EXPECT_EQ(filters, QStringList{"WAVEファイル(*.WAV) (*.WAV)"});
  EXPECT_TRUE(options & QFileDialog::DontUseNativeDialog);
  EXPECT_TRUE(options & QFileDialog::DontConfirmOverwrite) << "no question before overwriting";
  EXPECT_EQ(preselected, QStringList{folder.filePath("UPPER.WAV")});
  // The order in the dialog is not under test. This sort compares by character code, which puts
  // UPPER.WAV before lower.wav.
  listed.sort();
  EXPECT_EQ(listed, (QStringList{"UPPER.WAV", "lower.wav"})) << "masks ignore case";
  EXPECT_EQ(dialog->FileName(), chosen.toStdString()) << "no extension added";
  EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == form->Widget(); }, 2000))
      << "the window is active again";

  {
    TModalWatcher cancel([&](QWidget* modal) {
      preselected = qobject_cast<QFileDialog*>(modal)->selectedFiles();
      // Rejecting must make Execute return false and leave FileName at the name chosen the time
      // before.
      qobject_cast<QFileDialog*>(modal)->reject();
    });
    EXPECT_FALSE(dialog->Execute());
    EXPECT_EQ(cancel.seen.size(), 1u);
  }
  EXPECT_EQ(preselected, QStringList{chosen}) << "opens on the last name chosen";
  EXPECT_EQ(dialog->FileName(), chosen.toStdString());
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return QApplication::activeWindow() == form->Widget(); }, 2000));
}

// Names pass as the file system's bytes: the name chosen last time, valid UTF-8 or not, comes
// back from the dialog byte for byte when it is taken as the dialog offers it.
TEST_F(Controls, SaveDialogNamesAreTheFileSystemsBytes) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  // The folder's path goes through encodeName as well, so the whole expected name consists of the
  // bytes the file system uses.
  const std::string base = QFile::encodeName(folder.path()).toStdString() + "/";
  // Several rows are not valid UTF-8; in caf\xE9.wav, for instance, E9 announces two more bytes
  // but a full stop follows. A plain conversion to QString would put a replacement character there
  // and lose the byte. C0 AF is an overlong form of the slash, which must not be read as one, as
  // it would split the path.
  const struct {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"ASCII", "wave.wav"},
      {"Japanese in UTF-8", "波形.wav"},
      {"four bytes of UTF-8", "\xF0\x9F\x8E\xB5.wav"},
      {"a byte order mark", "\xEF\xBB\xBF.wav"},
      {"ISO 8859-1", "caf\xE9.wav"},
      {"a lone continuation byte", "a\x80z.wav"},
      {"a sequence cut short", "\xE3\x81.wav"},
      {"an overlong slash", "\xC0\xAF.wav"},
      {"an encoded surrogate", "\xED\xB3\xA9.wav"},
      {"a byte no UTF-8 has", "\xFF.wav"},
  };
  auto* dialog = new TSaveDialog(form);
  ShowForm();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    dialog->SetFileName(base + r.bytes);
    // The dialog is accepted untouched, so the name that comes back has gone from bytes into the
    // dialog and out again without any typing. The watcher is made anew for each row because each
    // row runs Execute once.
    TModalWatcher take([](QWidget* modal) { static_cast<QDialog*>(modal)->accept(); });
    EXPECT_TRUE(dialog->Execute());
    EXPECT_EQ(dialog->FileName(), base + r.bytes);
  }
}

} // namespace
