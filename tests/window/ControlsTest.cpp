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
#include <cstdio>
#include <functional>
#include <limits>
#include <map>

#include "ComCtrls.h"
#include "Dialogs.h"
#include "EditWidget.h"
#include "Forms.h"
#include "StdCtrls.h"
#include "WindowTestSupport.h"

namespace {

class Controls : public ::testing::Test {
protected:
  void SetUp() override {
    Application->Initialize();
    form = new TForm(nullptr);
    form->SetBounds(100, 100, 400, 300);
  }
  void TearDown() override { delete form; }

  template <class T> T* Place(const std::string& name, int left, int top, int width, int height) {
    auto* control = new T(form);
    control->SetName(name);
    control->SetParent(form);
    control->SetBounds(left, top, width, height);
    return control;
  }

  void ShowForm() {
    form->Show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form->Widget()));
  }

  TForm* form = nullptr;
};

TEST_F(Controls, ScrollBarRaisesChangeOnlyOnARealChange) {
  auto* bar = Place<TScrollBar>("ScrollBar1", 10, 10, 17, 80);
  bar->SetKind(sbVertical);
  bar->SetMax(255);
  std::vector<int> changes;
  bar->OnChange = [&](TObject* sender) {
    EXPECT_EQ(sender, bar);
    changes.push_back(bar->Position());
  };
  ShowForm();
  bar->SetPosition(127);
  bar->SetPosition(127);
  bar->SetPosition(300);
  bar->SetPosition(255);
  EXPECT_EQ(changes, (std::vector<int>{127, 255})) << "clamped to Max, once";

  auto* widget = Find<QScrollBar>(form->Widget(), "ScrollBar1");
  widget->setFocus();
  QTest::keyClick(widget, Qt::Key_End);
  QTest::keyClick(widget, Qt::Key_Home);
  QTest::keyClick(widget, Qt::Key_Home);
  QTest::keyClick(widget, Qt::Key_Up);
  EXPECT_EQ(changes, (std::vector<int>{127, 255, 0})) << "keys at an end raise nothing";

  bar->SetPosition(200);
  bar->SetMax(100);
  EXPECT_EQ(bar->Position(), 100);
  EXPECT_EQ(changes.back(), 100) << "a narrowed range that moves the position raises it";
}

TEST_F(Controls, ScrollBarIsATabStopAndTakesClickFocus) {
  auto* bar = Place<TScrollBar>("ScrollBar1", 10, 10, 17, 80);
  bar->SetKind(sbVertical);
  auto* widget = Find<QScrollBar>(form->Widget(), "ScrollBar1");
  EXPECT_EQ(widget->focusPolicy(), Qt::StrongFocus);
  bar->SetTabStop(false);
  EXPECT_EQ(widget->focusPolicy(), Qt::ClickFocus);
}

// The tab stops as Qt's focus chain links them, once round, starting at the given one (Tab
// goes round the chain, so where the form itself stands in it does not matter).
std::vector<std::string> TabChain(QWidget* form, const std::string& first) {
  std::vector<std::string> names;
  for (QWidget* w = form->nextInFocusChain(); w && w != form; w = w->nextInFocusChain())
    if (w->focusPolicy() & Qt::TabFocus) names.push_back(w->objectName().toStdString());
  auto at = std::find(names.begin(), names.end(), first);
  std::rotate(names.begin(), at == names.end() ? names.begin() : at, names.end());
  return names;
}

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
  for (int i = 0; i < 4; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    visited.push_back(QApplication::focusWidget()->objectName().toStdString());
  }
  EXPECT_EQ(visited, (TNames{"B2", "B5", "B1", "B3"})) << "the Tab key goes the same way round";
}

TEST_F(Controls, SettingAPositionFromAHandlerLetsItsErrorReachTheCaller) {
  auto* bar = Place<TScrollBar>("ScrollBar1", 10, 10, 17, 80);
  bar->OnChange = [](TObject*) { throw Exception("from the handler"); };
  EXPECT_THROW(bar->SetPosition(5), Exception);
  EXPECT_EQ(bar->Position(), 5);
}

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
  for (QToolButton* b : {next, next, next, prev}) QTest::mouseClick(b, Qt::LeftButton);
  EXPECT_EQ(clicks, (std::vector<std::pair<int, TUDBtnType>>{{3, btNext}, {2, btPrev}}));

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
  std::string text;
  text.reserve(bytes);
  while (text.size() + unit.size() <= bytes) text += unit;
  return text;
}
const std::string kHex10MB = Pasted("7F 80 0A BC 12 34 56 78 9A BC DE F0 00 FF 01 FE\n", 10 << 20);

class EditBox : public Controls {
protected:
  void SetUp() override {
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
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
    Keys(QKeySequence::SelectAll);
    Keys(QKeySequence::Paste);
  }
  std::string Clipboard() const { return QGuiApplication::clipboard()->text().toStdString(); }
  // What Qt's line edit holds stays short enough to paint at once.
  void ExpectQtHoldsAWindow() const {
    EXPECT_LT(box->text().size(), TEditWidget::QtLineLimit);
    EXPECT_TRUE(box->text().isEmpty() || !box->text().front().isLowSurrogate());
    EXPECT_TRUE(box->text().isEmpty() || !box->text().back().isHighSurrogate());
  }

  TEdit* edit = nullptr;
  QLineEdit* box = nullptr;
};

// Qt 6.4's own line edit shapes its whole text again at every paint (each cursor blink), so
// its paint takes time in proportion to the text: the reason the box never hands Qt a long
// one. Should Qt stop doing so, this tells.
TEST(QtLineEdit, PaintTakesTimeInProportionToItsText) {
  QLineEdit plain;
  plain.setMaxLength(std::numeric_limits<int>::max());
  plain.resize(300, 20);
  plain.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&plain));
  auto paintMs = [&](const QString& text) {
    plain.setText(text);
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 3; ++i) plain.repaint();
    return static_cast<double>(clock.nsecsElapsed()) / 3e6;
  };
  const double shortMs = paintMs(QString(64, QLatin1Char('0')));
  const double longMs = paintMs(QString::fromStdString(Pasted("7F 80 ", 1 << 20)));
  std::printf("a plain QLineEdit paints 64 characters in %.2f ms, 1 MB in %.1f ms\n", shortMs,
              longMs);
  EXPECT_GT(longMs, 20 * shortMs);
}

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
  edit->SetText("配列");
  EXPECT_EQ(box->text(), "配列");
  EXPECT_EQ(edit->Text(), "配列");
}

TEST_F(EditBox, WindowEdgesSplitNoSurrogatePair) {
  for (std::size_t bytes : {std::size_t{100'001}, std::size_t{100'002}, std::size_t{100'003}}) {
    const std::string text = "a" + Pasted("𝄞b𝄞", bytes);
    edit->SetText(text);
    ExpectQtHoldsAWindow();
    Keys(QKeySequence::MoveToStartOfLine);
    ExpectQtHoldsAWindow();
    for (int i = 0; i < 3; ++i) Key(Qt::Key_Right, Qt::ControlModifier);
    Keys(QKeySequence::MoveToEndOfLine);
    ExpectQtHoldsAWindow();
    EXPECT_EQ(edit->Text(), text);
  }
}

TEST_F(EditBox, TakesATenMegabytePasteWholeAsOneUndoStep) {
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
  std::function<void(EditBox&)> keys;
  std::string boxAfter;  // the whole text afterwards
  std::string clipboard; // what the clipboard holds afterwards, or "" for no change
};

void PrintTo(const TEdgeRow& row, std::ostream* os) {
  *os << row.name;
}

class EditBoxEdges : public EditBox, public ::testing::WithParamInterface<TEdgeRow> {};

TEST_P(EditBoxEdges, TakeTheHiddenTextAlong) {
  const TEdgeRow& row = GetParam();
  edit->SetText(kHex10MB);
  QGuiApplication::clipboard()->setText("unchanged");
  row.keys(*this);
  EXPECT_EQ(edit->Text(), row.boxAfter);
  EXPECT_EQ(Clipboard(), row.clipboard.empty() ? "unchanged" : row.clipboard);
  ExpectQtHoldsAWindow();
}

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
                                 t.Keys(QKeySequence::Cut);
                                 EXPECT_EQ(t.edit->Text(), "");
                                 t.Keys(QKeySequence::Undo);
                               },
                               kHex10MB, kHex10MB},
                      TEdgeRow{"ShiftHomeBackspace",
                               [](EditBox& t) {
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
                                 t.Key(Qt::Key_Left);
                                 QTest::keyClicks(t.box, "yz");
                                 t.Key(Qt::Key_Backspace);
                               },
                               kHex10MB.substr(0, kHex10MB.size() - 1) + "y\n", ""},
                      TEdgeRow{"HomeGoesToTheStart",
                               [](EditBox& t) {
                                 t.Key(Qt::Key_Home);
                                 QTest::keyClicks(t.box, "A");
                                 EXPECT_TRUE(t.box->text().startsWith("A7F 80"));
                               },
                               "A" + kHex10MB, ""},
                      TEdgeRow{"LeftPastTheEdgeMovesTheWindow",
                               [](EditBox& t) {
                                 // To the start of the window, then one more: the window moves, the
                                 // cursor one character left of where the window began.
                                 const int shown = static_cast<int>(t.box->text().size());
                                 for (int i = 0; i <= shown; ++i) t.Key(Qt::Key_Left);
                                 QTest::keyClicks(t.box, "#");
                               },
                               kHex10MB.substr(0, kHex10MB.size() - TEditWidget::WindowLength - 1) +
                                   "#" +
                                   kHex10MB.substr(kHex10MB.size() - TEditWidget::WindowLength - 1),
                               ""}),
    [](const auto& info) { return std::string(info.param.name); });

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

TEST_F(EditBox, TakesALongTextFromTheMenuADropAndAnInputMethod) {
  QGuiApplication::clipboard()->setText(QString::fromStdString(kHex10MB));
  QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, QPoint(5, 5),
                              box->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(box, &menuEvent);
  auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  ASSERT_NE(menu, nullptr);
  const QList<QAction*> actions = menu->actions();
  const auto found = std::find_if(actions.begin(), actions.end(), [](QAction* a) {
    return a->text().startsWith(QLineEdit::tr("&Paste"));
  });
  ASSERT_NE(found, actions.end());
  QAction* paste = *found;
  paste->trigger();
  menu->close();
  EXPECT_EQ(edit->Text(), kHex10MB) << "pasted from the menu";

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
  auto* fixed = new TLabel(form);
  fixed->SetAutoSize(false);
  fixed->SetParent(form);
  fixed->SetBounds(10, 40, 17, 17);
  form->SetFont({"IPAPGothic"}, 12);
  grows->SetCaption("出力レベル");
  fixed->SetCaption("出力レベル");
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
  form = nullptr;
  EXPECT_TRUE(window.isNull());
}

TEST_F(Controls, SaveDialogParsesTheFilter) {
  using TEntries = std::vector<std::pair<std::string, std::vector<std::string>>>;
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
  auto* list = dialog->findChild<QListView*>("listView");
  QStringList names;
  if (!list) return names;
  auto rows = [&] { return list->model()->rowCount(list->rootIndex()); };
  if (QTest::qWaitFor([&] { return rows() >= expectedRows; }, 10000)) QTest::qWait(200);
  for (int i = 0; i < rows(); ++i)
    names << list->model()->index(i, 0, list->rootIndex()).data().toString();
  return names;
}

TEST_F(Controls, SaveDialogChoosesRemembersAndCancels) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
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
  listed.sort();
  EXPECT_EQ(listed, (QStringList{"UPPER.WAV", "lower.wav"})) << "masks ignore case";
  EXPECT_EQ(dialog->FileName(), chosen.toStdString()) << "no extension added";
  EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == form->Widget(); }, 2000))
      << "the window is active again";

  {
    TModalWatcher cancel([&](QWidget* modal) {
      preselected = qobject_cast<QFileDialog*>(modal)->selectedFiles();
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
  const std::string base = QFile::encodeName(folder.path()).toStdString() + "/";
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
    TModalWatcher take([](QWidget* modal) { static_cast<QDialog*>(modal)->accept(); });
    EXPECT_TRUE(dialog->Execute());
    EXPECT_EQ(dialog->FileName(), base + r.bytes);
  }
}

} // namespace
