// What the class library's controls tell assistive technology, on a bare form: names and
// descriptions beside the visible text, a scroll bar's value as its owner maps it, a value
// set from outside, and the form's role.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QPushButton>
#include <QScrollBar>
#include <set>
#include <string>

#include "ComCtrls.h"
#include "Forms.h"
#include "StdCtrls.h"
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

TEST_F(AccessibleControls, AFormIsAWindowNamedByItsCaption) {
  QAccessibleInterface* window = Accessible(form);
  EXPECT_EQ(window->role(), QAccessible::Window);
  EXPECT_EQ(window->text(QAccessible::Name), "Form caption");
  form->SetAccessibleDescription("what it is for");
  EXPECT_EQ(window->text(QAccessible::Description), "what it is for");
}

} // namespace
