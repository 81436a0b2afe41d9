// What the class library's controls tell assistive technology, on a bare form: names and
// descriptions beside the visible text, a scroll bar's value as its owner maps it, a value
// set from outside, a bar's value as the share it fills, the edit box's text, places and
// edits, and the form's role.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <chrono>
#include <set>
#include <string>

#include "ComCtrls.h"
#include "Forms.h"
#include "StdCtrls.h"
#include "StressSupport.h"
#include "WindowTestSupport.h"

namespace {

QAccessibleInterface* Accessible(TControl* control) {
  return QAccessible::queryAccessibleInterface(control->Widget());
}

class AccessibleControls : public ::testing::Test {
protected:
  void SetUp() override {
    Application->Initialize();
    form = new TForm(nullptr);
    form->SetCaption("Form caption");
    bar = new TScrollBar(form);
    bar->SetParent(form);
    bar->SetKind(sbVertical);
    bar->SetMax(255);
  }
  void TearDown() override { delete form; }

  TForm* form = nullptr;
  TScrollBar* bar = nullptr;
};

struct TValueRow {
  const char* name;
  bool reversed;
  int position, value, min, max;
};

// A step's scroll bar: 0 at the top is the highest value, 127; 255 at the bottom is -128.
const TValueRow ValueRows[] = {
    {"identity at the top", false, 0, 0, 0, 255},
    {"identity at the bottom", false, 255, 255, 0, 255},
    {"reversed at the top", true, 0, 127, -128, 127},
    {"reversed in the middle", true, 127, 0, -128, 127},
    {"reversed at the bottom", true, 255, -128, -128, 127},
};

TEST_F(AccessibleControls, ScrollBarReportsItsPositionAsItsOwnerMapsIt) {
  for (const auto& row : ValueRows) {
    SCOPED_TRACE(row.name);
    if (row.reversed) bar->SetAccessibleValueReversed(127);
    bar->SetPosition(row.position);
    QAccessibleValueInterface* value = Accessible(bar)->valueInterface();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(Accessible(bar)->role(), QAccessible::ScrollBar);
    EXPECT_EQ(value->currentValue().toInt(), row.value);
    EXPECT_EQ(Accessible(bar)->text(QAccessible::Value), QString::number(row.value));
    EXPECT_EQ(value->minimumValue().toInt(), row.min);
    EXPECT_EQ(value->maximumValue().toInt(), row.max);
  }
}

TEST_F(AccessibleControls, AValueSetFromOutsideMovesTheThumbAndRaisesOnChangeOnce) {
  bar->SetAccessibleValueReversed(127);
  bar->SetPosition(127);
  std::vector<int> changes;
  bar->OnChange = [&](TObject*) { changes.push_back(bar->Position()); };
  Accessible(bar)->valueInterface()->setCurrentValue(5);
  EXPECT_EQ(bar->Position(), 122);
  // Beyond the range the thumb stops at its end, as it does for the user.
  Accessible(bar)->valueInterface()->setCurrentValue(500);
  EXPECT_EQ(bar->Position(), 0);
  EXPECT_EQ(changes, (std::vector<int>{122, 0}));
}

TEST_F(AccessibleControls, AnErrorFromAValueSetFromOutsideIsShownNotThrownIntoQt) {
  bar->OnChange = [](TObject*) { throw Exception("from the handler"); };
  TModalWatcher watcher;
  EXPECT_NO_THROW(Accessible(bar)->valueInterface()->setCurrentValue(9));
  ASSERT_EQ(watcher.seen.size(), 1u);
  EXPECT_EQ(watcher.seen[0].text, "from the handler.");
  EXPECT_EQ(bar->Position(), 9);
}

TEST_F(AccessibleControls, NamesAndDescriptionsLeaveTheVisibleTextAlone) {
  auto* button = new TButton(form);
  button->SetParent(form);
  button->SetCaption("配列展開");
  button->SetAccessibleDescription("配列を読み込む");
  EXPECT_EQ(Accessible(button)->text(QAccessible::Name), "配列展開");
  button->SetAccessibleName("別の名前");
  EXPECT_EQ(Accessible(button)->text(QAccessible::Name), "別の名前");
  EXPECT_EQ(Accessible(button)->text(QAccessible::Description), "配列を読み込む");
  EXPECT_EQ(button->Caption(), "配列展開");
  EXPECT_EQ(static_cast<QPushButton*>(button->Widget())->text(), "配列展開");

  auto* upDown = new TUpDown(form);
  upDown->SetParent(form);
  auto arrows = [&] {
    std::set<std::string> names;
    for (int i = 0; i < Accessible(upDown)->childCount(); ++i)
      names.insert(Accessible(upDown)->child(i)->text(QAccessible::Name).toStdString());
    return names;
  };
  EXPECT_EQ(arrows(), (std::set<std::string>{"減らす", "増やす"}));
  upDown->SetAccessibleName("出力レベル");
  EXPECT_EQ(arrows(), (std::set<std::string>{"出力レベルを減らす", "出力レベルを増やす"}));
  EXPECT_EQ(Accessible(upDown)->text(QAccessible::Name), "出力レベル");
}

struct TShareRow {
  const char* name;
  int position, share;
};

// A step's bar over -128..127: Orca speaks value / (max - min) per cent, so the range it
// reports starts at 0 and the value is the share the bar fills, rounded.
const TShareRow ShareRows[] = {
    {"empty at the lowest value", -128, 0},
    {"one above the lowest", -127, 0},
    {"a quarter", -64, 25},
    {"half at zero", 0, 50},
    {"one above zero", 1, 51},
    {"one below the highest", 126, 100},
    {"full at the highest", 127, 100},
};

TEST_F(AccessibleControls, ABarReadsAsTheShareOfItsRangeThatItFills) {
  auto* progress = new TProgressBar(form);
  progress->SetParent(form);
  progress->SetMin(-128);
  progress->SetMax(127);
  for (const auto& row : ShareRows) {
    SCOPED_TRACE(row.name);
    progress->SetPosition(row.position);
    QAccessibleInterface* bar = Accessible(progress);
    ASSERT_NE(bar->valueInterface(), nullptr);
    EXPECT_EQ(bar->role(), QAccessible::ProgressBar);
    EXPECT_EQ(bar->valueInterface()->currentValue().toInt(), row.share);
    EXPECT_EQ(bar->valueInterface()->minimumValue().toInt(), 0);
    EXPECT_EQ(bar->valueInterface()->maximumValue().toInt(), 100);
    EXPECT_EQ(bar->text(QAccessible::Value), QString::number(row.share));
    // The bar itself keeps the range and position it was given.
    const auto* widget = static_cast<QProgressBar*>(progress->Widget());
    EXPECT_EQ(progress->Position(), row.position);
    EXPECT_EQ(widget->value(), row.position);
    EXPECT_EQ(widget->minimum(), -128);
    EXPECT_EQ(widget->maximum(), 127);
  }
  EXPECT_EQ(ProgressBarShare(5, 5, 5), 0) << "an empty range fills nothing";
  EXPECT_EQ(ProgressBarShare(0, 100, 37), 37) << "a range from 0 reads its value";
}

class AccessibleEdit : public AccessibleControls {
protected:
  void SetUp() override {
    AccessibleControls::SetUp();
    edit = new TEdit(form);
    edit->SetParent(form);
    edit->SetBounds(8, 8, 120, 20);
    form->SetBounds(0, 0, 200, 100);
    form->Show();
  }
  QLineEdit* Line() const { return static_cast<QLineEdit*>(edit->Widget()); }
  QAccessibleTextInterface* Text() const { return Accessible(edit)->textInterface(); }
  // Where the box stands once painted: QLineEdit scrolls its text when it paints.
  QRect Painted() const {
    QApplication::processEvents();
    Line()->repaint();
    return Accessible(edit)->rect();
  }

  TEdit* edit = nullptr;
};

TEST_F(AccessibleEdit, ItsTextIsOneAttributeRunThatALineReaderCanJoin) {
  edit->SetText(std::string(64, '0'));
  ASSERT_NE(Text(), nullptr);
  EXPECT_EQ(Accessible(edit)->role(), QAccessible::EditableText);
  EXPECT_TRUE(Accessible(edit)->state().editable);
  for (int offset : {0, 31, 63}) {
    SCOPED_TRACE(offset);
    int start = -1, end = -1;
    EXPECT_EQ(Text()->attributes(offset, &start, &end), QString());
    // A run holds its offset: Orca ends a line where the last run it read ends.
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 64);
    EXPECT_EQ(Text()->textAtOffset(offset, QAccessible::LineBoundary, &start, &end),
              QString(64, '0'));
  }
  EXPECT_EQ(Text()->characterCount(), 64);
  EXPECT_EQ(Text()->text(60, 64), "0000");
}

enum TCall { At, Before, After };

struct TBoundaryRow {
  const char* name;
  const char* text;
  QAccessible::TextBoundaryType type;
  TCall call;
  int offset, caret;
  const char* item;
  int start, end;
};

const char* const Zeros = "0000000000000000000000000000000000000000000000000000000000000000";
const char* const Words = "7F 80. 0A BC";

// A screen reader asks for the item of a kind at, before or after an offset: -1 is the end
// of the text, -2 the caret. The end holds an empty item (the line ends there), an edge has
// an empty one beyond it, and an offset outside the text none at all.
const TBoundaryRow BoundaryRows[] = {
    {"a word at the end of 64 digits", Zeros, QAccessible::WordBoundary, At, 64, 0, "", 64, 64},
    {"a sentence at the end", Zeros, QAccessible::SentenceBoundary, At, 64, 0, "", 64, 64},
    {"a character at the end", Zeros, QAccessible::CharBoundary, At, 64, 0, "", 64, 64},
    {"the word before the end", Zeros, QAccessible::WordBoundary, Before, 64, 0, Zeros, 0, 64},
    {"the paragraph at the end", Zeros, QAccessible::ParagraphBoundary, At, 64, 0, Zeros, 0, 64},
    {"the line at the caret at the end", Zeros, QAccessible::LineBoundary, At, -2, 64, Zeros, 0,
     64},
    {"nothing after the end", Zeros, QAccessible::WordBoundary, After, 64, 0, "", 64, 64},
    {"none past the end", Zeros, QAccessible::WordBoundary, At, 65, 0, "", -1, -1},
    {"none before the text", Zeros, QAccessible::SentenceBoundary, Before, -3, 0, "", -1, -1},
    {"a word with what follows it", Words, QAccessible::WordBoundary, At, 0, 0, "7F ", 0, 3},
    {"the word at the caret", Words, QAccessible::WordBoundary, At, -2, 4, "80. ", 3, 7},
    {"the word after the first", Words, QAccessible::WordBoundary, After, 1, 0, "80. ", 3, 7},
    {"the word before the end by -1", Words, QAccessible::WordBoundary, Before, -1, 0, "BC", 10,
     12},
    {"no word before the first", Words, QAccessible::WordBoundary, Before, 1, 0, "", 0, 0},
    {"a sentence and the space after it", Words, QAccessible::SentenceBoundary, At, 3, 0, "7F 80. ",
     0, 7},
    {"the sentence before the last", Words, QAccessible::SentenceBoundary, Before, 8, 0, "7F 80. ",
     0, 7},
    {"nothing after the last sentence", Words, QAccessible::SentenceBoundary, After, 8, 0, "", 12,
     12},
    {"nothing before the line", Words, QAccessible::LineBoundary, Before, 5, 0, "", 0, 0},
    {"nothing after the paragraph", Words, QAccessible::ParagraphBoundary, After, 5, 0, "", 12, 12},
    {"no boundary: the whole text", Words, QAccessible::NoBoundary, At, 4, 0, Words, 0, 12},
    {"a Japanese full stop ends a sentence", "値。次の値", QAccessible::SentenceBoundary, At, 3, 0,
     "次の値", 2, 5},
    {"a point inside a number ends none", "1.5 2", QAccessible::SentenceBoundary, At, 4, 0, "1.5 2",
     0, 5},
    {"a character in two code units", "a𝄞b", QAccessible::CharBoundary, At, 2, 0, "𝄞", 1, 3},
    {"the character after them", "a𝄞b", QAccessible::CharBoundary, After, 1, 0, "b", 3, 4},
    {"a mark goes with its letter", "e\u0301x", QAccessible::CharBoundary, At, 0, 0, "e\u0301", 0,
     2},
    {"an empty box's word", "", QAccessible::WordBoundary, At, 0, 0, "", 0, 0},
    {"an empty box's paragraph at its end", "", QAccessible::ParagraphBoundary, At, -1, 0, "", 0,
     0},
    {"an empty box's sentence before its start", "", QAccessible::SentenceBoundary, Before, 0, 0,
     "", 0, 0},
};

TEST_F(AccessibleEdit, AnswersEveryBoundaryAtEveryOffset) {
  // A reader's question that never returns is the fault these rows look for: the watchdog
  // ends the binary, naming the row, instead of holding the suite until its timeout.
  stresstest::TWatchdog watchdog("AccessibleEdit.AnswersEveryBoundaryAtEveryOffset",
                                 std::chrono::seconds(10));
  for (const auto& row : BoundaryRows) {
    SCOPED_TRACE(row.name);
    edit->SetText(row.text);
    Line()->setCursorPosition(row.caret);
    int start = -9, end = -9;
    QString item;
    watchdog.Begin(row.name);
    if (row.call == At) item = Text()->textAtOffset(row.offset, row.type, &start, &end);
    if (row.call == Before) item = Text()->textBeforeOffset(row.offset, row.type, &start, &end);
    if (row.call == After) item = Text()->textAfterOffset(row.offset, row.type, &start, &end);
    watchdog.End();
    EXPECT_EQ(item, QString::fromUtf8(row.item));
    EXPECT_EQ(start, row.start);
    EXPECT_EQ(end, row.end);
  }
}

TEST_F(AccessibleEdit, CharactersStandWhereTheBoxShowsThemAfterItScrolls) {
  edit->SetText("0123456789");
  QRect box = Painted();
  const QRect first = Text()->characterRect(0), second = Text()->characterRect(1);
  EXPECT_TRUE(box.contains(first)) << "the first character lies inside the box";
  EXPECT_EQ(second.left(), first.right() + 1) << "the next one follows it";
  EXPECT_EQ(Text()->offsetAtPoint(second.center()), 1);

  // Longer than the box, with the caret at its end: the box shows the end.
  edit->SetText(std::string(200, '7'));
  Line()->end(false);
  box = Painted();
  EXPECT_TRUE(box.contains(Text()->characterRect(199))) << "the last character is in sight";
  EXPECT_LT(Text()->characterRect(0).right(), box.left()) << "the first has scrolled away";
  EXPECT_EQ(Text()->characterRect(200), QRect()) << "past the end there is no character";
}

TEST_F(AccessibleEdit, EditsMadeThroughItCanBeUndone) {
  edit->SetText("0011");
  auto* editable = Accessible(edit)->editableTextInterface();
  ASSERT_NE(editable, nullptr);
  editable->insertText(2, "ab");
  EXPECT_EQ(edit->Text(), "00ab11");
  editable->replaceText(0, 2, "F");
  EXPECT_EQ(edit->Text(), "Fab11");
  editable->deleteText(1, 3);
  EXPECT_EQ(edit->Text(), "F11");
  Line()->undo();
  Line()->undo();
  Line()->undo();
  EXPECT_EQ(edit->Text(), "0011");
}

TEST_F(AccessibleControls, AFormIsAWindowNamedByItsCaption) {
  QAccessibleInterface* window = Accessible(form);
  EXPECT_EQ(window->role(), QAccessible::Window);
  EXPECT_EQ(window->text(QAccessible::Name), "Form caption");
  form->SetAccessibleDescription("what it is for");
  EXPECT_EQ(window->text(QAccessible::Description), "what it is for");
}

} // namespace
