// The class library's controls on their own, on a bare form.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QProgressBar>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <map>

#include "ComCtrls.h"
#include "Dialogs.h"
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

TEST_F(Controls, EditTakesAPastedMegabyte) {
  auto* edit = Place<TEdit>("Edit1", 10, 10, 300, 20);
  ShowForm();
  const QString big(1 << 20, QLatin1Char('a'));
  QGuiApplication::clipboard()->setText(big);
  auto* widget = Find<QLineEdit>(form->Widget(), "Edit1");
  widget->setFocus();
  widget->clear();
  QTest::keyClick(widget, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(edit->Text().size(), std::size_t(1) << 20) << "Qt's 32767 limit is lifted";
  edit->SetText("配列");
  EXPECT_EQ(widget->text(), "配列");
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

} // namespace
