// The main window on real widgets, driven by mouse and key events as a user would.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QClipboard>
#include <QFontInfo>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRawFont>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTextLayout>
#include <QToolButton>
#include <QWindow>
#include <map>
#include <stdexcept>

#include "MainWindowFixture.h"
#include "RowName.h"
#include "SimWaveOut.h"
#include "StrUtils.h"
#include "Unit1.h"
#include "WindowTestSupport.h"

namespace {

// The count must be zero or more: the cast turns a negative one into a huge size. The largest use,
// "Ab " 349525 times, makes 1048575 bytes, so the space is reserved once up front.
std::string Repeat(const std::string& part, int times) {
  std::string s;
  s.reserve(part.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) s.append(part);
  return s;
}

// Two upper-case digits in two's complement, so negative steps are accepted too: 127 gives "7F",
// -1 gives "FF" and -128 gives "80".
std::string Hex(int k) {
  return StepToHex(k);
}

// The file that the designed font falls back to on Debian: IPAPGothic of fonts-ipafont-gothic.
// Compared as a file, not by family name, which fontconfig gives in the locale's language
// ("IPA Pゴシック" under ja_JP.UTF-8).
constexpr const char* kFallbackFontFile = "/usr/share/fonts/opentype/ipafont-gothic/ipagp.ttf";

// Whether `drawn` is the font of `file`: the same head table (checksums, dates) and names.
bool SameFont(const QRawFont& drawn, const QRawFont& file) {
  // The validity test comes first because an invalid font returns empty tables, and two invalid
  // fonts would then compare as equal.
  return drawn.isValid() && drawn.fontTable("head") == file.fontTable("head") &&
         drawn.fontTable("name") == file.fontTable("name");
}

// The font that draws `character` in `font` (Qt 6.4's glyph runs do not say which characters
// each one holds, so one character at a time).
QRawFont FontDrawing(const QFont& font, const QString& character) {
  // Glyph runs exist only after a line has been laid out, hence the begin, create and end calls
  // even for a single character.
  QTextLayout layout(character, font);
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  const QList<QGlyphRun> runs = layout.glyphRuns();
  // No glyph run gives a default, invalid QRawFont, which SameFont rejects, so a character that is
  // not drawn counts as a mismatch.
  return runs.isEmpty() ? QRawFont() : runs.first().rawFont();
}

// Each test gets a newly created Form1 and drives it from two sides: Qt events go to the widgets
// found by object name, while Form1's own members set or read state directly. Steps are numbered
// from 1 to StepCount, and the same number picks the bar, label and scroll bar of a step.
class MainWindow : public ::testing::Test {
protected:
  void SetUp() override {
    // A button press may start a preview: it must not reach a sound card.
    SetWaveOutDriver(std::make_shared<TSimWaveOutDriver>(TSimWaveOutDriver::TMode::Instant));
    // A failed assertion in the helper returns only from the helper, but googletest then skips the
    // test body and still runs TearDown.
    ShowMainWindow(window);
  }
  // Deleting a null pointer does nothing, so this also holds when CreateForm left Form1 null.
  void TearDown() override { delete Form1; }

  QProgressBar* Bar(int k) const {
    return Find<QProgressBar>(window, "ProgressBar" + std::to_string(k));
  }
  QLabel* Caption(int k) const { return Find<QLabel>(window, "Label" + std::to_string(k)); }
  QScrollBar* Scroll(int k) const {
    return Find<QScrollBar>(window, "ScrollBar" + std::to_string(k));
  }
  QLineEdit* Edit() const { return Find<QLineEdit>(window, "Edit1"); }
  QPushButton* Button(int n) const {
    return Find<QPushButton>(window, "Button" + std::to_string(n));
  }
  QLabel* Level() const { return Find<QLabel>(window, "Label34"); }
  // The whole text of the box (Qt's line edit may hold only a window of a long one).
  std::string Text() const { return Form1->Edit1->Text(); }
  // Pastes the text over all of the box, as a user does: select all, paste.
  void PasteOver(const std::string& text) const {
    // The text travels over the application's clipboard, so whatever was there before is replaced.
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
    Edit()->setFocus();
    // Selecting everything first makes the paste replace the old text instead of adding to it;
    // with an empty clipboard text the box must end up empty.
    QTest::keyClick(Edit(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(Edit(), Qt::Key_V, Qt::ControlModifier);
  }

  // The step's three encodings agree, as the change rule keeps them.
  void ExpectColumn(int k, int position) const {
    // Names the step in each failure below, since callers run this in loops over all the steps.
    SCOPED_TRACE("step " + std::to_string(k));
    // Positions run from 0 at the top to 255 at the bottom, and the step's value is 127 minus the
    // position. Position 129, for example, needs -2 on the bar and "FE" on the label.
    EXPECT_EQ(Scroll(k)->value(), position);
    EXPECT_EQ(Bar(k)->value(), 127 - position);
    EXPECT_EQ(Caption(k)->text().toStdString(), StepToHex(127 - position));
  }

  // Joins the labels in step order, two digits each, into 64 characters. Comparing the box with
  // this shows that text and labels agree, whatever the values are.
  std::string CanonicalText() const {
    std::string text;
    for (int k = 1; k <= StepCount; ++k) text += Caption(k)->text().toStdString();
    return text;
  }

  // A click that goes through the window system, so a modal box can block it.
  void ClickThroughWindow(QWidget* target) const {
    // An event sent to the QWindow passes Qt's check for modal blocking, while one sent straight
    // to a widget would skip it. The target's centre must therefore be given in the window's
    // coordinates.
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {},
                      target->mapTo(window, target->rect().center()));
  }

  // toY is in the bar's own coordinates and may lie outside it: the value then stops at the end of
  // the range. The bars are 80 pixels high, so -40 reaches the top and 200 the bottom.
  void DragThumb(QScrollBar* bar, int toY) const {
    const QPoint start = ScrollBarPart(bar, QStyle::SC_ScrollBarSlider).center();
    QTest::mousePress(bar, Qt::LeftButton, {}, start);
    QTest::mouseMove(bar, QPoint(start.x(), toY));
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(start.x(), toY));
  }

  // Set by ShowMainWindow and not deleted separately: TearDown deletes only the form, so the
  // pointer must not be used after that.
  QWidget* window = nullptr;
};

TEST_F(MainWindow, StartsWithTheZeroWaveform) {
  for (int k = 1; k <= StepCount; ++k) {
    // Position 127 is value 0, because 127 - 127 = 0; the bar therefore starts in the middle of
    // its range, not at its minimum.
    ExpectColumn(k, 127);
    EXPECT_EQ(Bar(k)->minimum(), -128);
    EXPECT_EQ(Bar(k)->maximum(), 127);
    EXPECT_EQ(Scroll(k)->minimum(), 0);
    EXPECT_EQ(Scroll(k)->maximum(), 255);
  }
  EXPECT_EQ(Text(), std::string(64, '0')) << "FormCreate replaces the designed text";
  EXPECT_EQ(Level()->text(), "50") << "no leading space before the first change";
  EXPECT_EQ(Form1->UpDown34->Position(), 50);
  // Must be fatal, since the next line follows the pointer.
  ASSERT_NE(QApplication::focusWidget(), nullptr);
  EXPECT_EQ(QApplication::focusWidget()->objectName(), "Button1");
}

TEST_F(MainWindow, WindowSettings) {
  EXPECT_EQ(window->objectName(), "Form1");
  EXPECT_EQ(window->windowTitle(), "Borv ver1.0a");
  const QRect frame = window->frameGeometry();
  // The designed place where the frame fits there; the offscreen screen is 800 pixels wide,
  // so here the window stands 10 pixels further left.
  const QRect room = window->screen()->availableGeometry();
  // QRect::right() is the last column inside the rectangle, hence the + 1. On a screen 800 pixels
  // wide it is 799, so the left edge is min(269, 799 + 1 - 541) = 259.
  EXPECT_EQ(frame.topLeft(),
            QPoint(std::min(269, room.right() + 1 - 541), std::min(265, room.bottom() + 1 - 365)));
  EXPECT_EQ(QPoint(Form1->Left(), Form1->Top()), frame.topLeft());
  EXPECT_EQ(frame.size(), QSize(541, 365));
  // The designed size includes the frame, whose thickness depends on the platform, so the margins
  // are asked for and not written as numbers.
  const QMargins margins = window->windowHandle()->frameMargins();
  EXPECT_EQ(window->size(),
            QSize(541 - margins.left() - margins.right(), 365 - margins.top() - margins.bottom()))
      << "the client area is what the frame leaves";

  const Qt::WindowFlags flags = window->windowFlags();
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
  EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  // QWIDGETSIZE_MAX is Qt's default maximum, so finding it in both directions means that no limit
  // was set on the window.
  EXPECT_EQ(window->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX)) << "resizable";

  // Every control draws its text, Latin and Japanese, with the fallback of the designed
  // font, at 12 pixels.
  const QRawFont fallback(QString::fromUtf8(kFallbackFontFile), 12);
  ASSERT_TRUE(fallback.isValid()) << kFallbackFontFile << " (fonts-ipafont-gothic) is missing";
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (w->objectName().isEmpty()) continue;
    SCOPED_TRACE(w->objectName().toStdString());
    // QFontInfo describes the font that was really matched, whereas QFont would only repeat what
    // was requested.
    const QFontInfo font(w->font());
    EXPECT_EQ(font.pixelSize(), 12);
    EXPECT_FALSE(font.bold());
    // A widget without a text property, such as a scroll bar, gives an empty string here, and the
    // fixed sample still tests its font.
    const QString text = w->property("text").toString() + "09AFaf 出力レベル１秒視聴";
    // Splitting on an empty string yields single UTF-16 units plus empty ends, which are skipped.
    // A character outside the basic plane would be cut in two, so the sample and captions must
    // stay within it.
    for (const QString& character : text.split(QString(), Qt::SkipEmptyParts)) {
      // Blanks draw nothing, so the font behind them does not matter.
      if (character.trimmed().isEmpty()) continue;
      const QRawFont drawn = FontDrawing(w->font(), character);
      EXPECT_TRUE(SameFont(drawn, fallback))
          << "\"" << character.toStdString() << "\" is drawn with "
          << drawn.familyName().toStdString() << ", not with " << kFallbackFontFile;
    }
  }
  // The window still asks for the designed family although the fallback draws the glyphs. value(0)
  // gives an empty string on an empty list, so the check fails cleanly instead of reading out of
  // range.
  EXPECT_EQ(window->font().families().value(0), "ＭＳ Ｐゴシック");
}

TEST_F(MainWindow, PlacedOffItsScreenItComesBackOntoIt) {
  const QRect room = window->screen()->availableGeometry();
  struct TRow {
    QPoint asked, expected;
  };
  // A place that fits is kept, one past the lower right corner is pulled back until the whole 541
  // by 365 frame fits, and one above and left of the screen moves to the room's own corner.
  const TRow rows[] = {
      {{100, 50}, {100, 50}},
      {{room.right(), room.bottom()}, {room.right() + 1 - 541, room.bottom() + 1 - 365}},
      {{-300, -20}, {room.left(), room.top()}},
  };
  for (const TRow& row : rows) {
    Form1->SetBounds(row.asked.x(), row.asked.y(), 541, 365);
    // The window system may carry out a move later than the call, so the position is polled for up
    // to two seconds.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return window->frameGeometry().topLeft() == row.expected; }, 2000))
        << "asked for " << row.asked.x() << "," << row.asked.y() << ", got "
        << window->frameGeometry().x() << "," << window->frameGeometry().y();
  }
}

// Places are relative to the client area, in pixels, with width and height instead of right and
// bottom edges.
struct TPlace {
  const char* name;
  int left, top, width, height;
};

// Label35 and Label37 size themselves to their captions and are checked apart.
const TPlace kPlaces[] = {
    {"Edit1", 8, 272, 513, 20},    {"Button3", 8, 304, 73, 25},    {"Button4", 88, 304, 73, 25},
    {"Label34", 288, 312, 33, 17}, {"UpDown34", 328, 312, 25, 17}, {"Button1", 368, 304, 75, 25},
    {"Button2", 448, 304, 75, 25},
};

// Only direct children are taken, so the arrow buttons inside UpDown34 are left out. Two children
// with the same name would share one entry; the caller's count check would then fall short.
std::map<QString, QRect> Places(QWidget* window) {
  std::map<QString, QRect> places;
  for (QWidget* w : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    places[w->objectName()] = w->geometry();
  return places;
}

TEST_F(MainWindow, ControlsStandWhereDesigned) {
  for (const TPlace& p : kPlaces)
    EXPECT_EQ(Find(window, p.name)->geometry(), QRect(p.left, p.top, p.width, p.height)) << p.name;
  for (int k = 1; k <= StepCount; ++k) {
    // Columns stand 16 pixels apart but are 17 wide, so neighbours share one pixel column. Step 32
    // starts at 8 + 16 * 31 = 504 and ends at 521, level with the right edge of Edit1 (8 + 513).
    const int x = 8 + 16 * (k - 1);
    EXPECT_EQ(Bar(k)->geometry(), QRect(x, 24, 17, 132)) << k;
    EXPECT_EQ(Caption(k)->geometry(), QRect(x, 160, 17, 17)) << k;
    EXPECT_EQ(Scroll(k)->geometry(), QRect(x, 184, 17, 80)) << k;
  }
  // Labels under the bars, scroll bars under the labels, then the text row, then buttons.
  auto* waveform = Find<QLabel>(window, "Label35");
  auto* level = Find<QLabel>(window, "Label37");
  EXPECT_EQ(waveform->pos(), QPoint(8, 8));
  EXPECT_EQ(level->pos(), QPoint(288, 296));
  EXPECT_EQ(waveform->text(), "波形データ");
  EXPECT_EQ(level->text(), "出力レベル");
  for (QLabel* label : {waveform, level}) {
    // The size is worked out from the font in use, so this holds for any font; only the check
    // against 57 pixels ties it to the design.
    const QFontMetrics metrics(label->font());
    EXPECT_EQ(label->size(), QSize(metrics.horizontalAdvance(label->text()), metrics.height()))
        << "sized to its caption";
    EXPECT_LE(std::abs(label->width() - 57), 4) << "close to the designed 57 pixels";
  }
  // bottom() is the last row inside the label. From top 8 it may reach row 24, which allows a
  // height of up to 17 pixels; the level label, from 296 to 312, has the same room.
  EXPECT_LE(waveform->geometry().bottom(), Bar(1)->geometry().top());
  EXPECT_LE(level->geometry().bottom(), Level()->geometry().top());
  for (const char* name : {"Button1", "Button2", "Button3", "Button4"})
    EXPECT_EQ(Find<QPushButton>(window, name)->text(),
              QString::fromUtf8(std::map<std::string, const char*>{{"Button1", "１秒視聴"},
                                                                   {"Button2", "ATS用WAVE"},
                                                                   {"Button3", "配列展開"},
                                                                   {"Button4", "配列クリア"}}
                                    .at(name)))
        << name;
}

TEST_F(MainWindow, ResizingMovesNothing) {
  const auto before = Places(window);
  // Three controls for each of the 32 steps, the seven of kPlaces and the two caption labels make
  // 105. This also guards against missing or repeated names before the maps are compared.
  ASSERT_EQ(before.size(), 3u * StepCount + 9);
  // One size too small for the controls, one larger than designed, then the frame's designed
  // numbers.
  for (QSize size : {QSize(300, 200), QSize(900, 700), QSize(541, 365)}) {
    window->resize(size);
    // Runs the event loop, so that a layout reacting to the resize would have had its chance to
    // move something.
    QTest::qWait(20);
    EXPECT_EQ(Places(window), before) << size.width() << "x" << size.height();
  }
}

TEST_F(MainWindow, ThumbToTheTopFillsTheBar) {
  // Up means more: the top position 0 is the largest value, 127, shown as "7F".
  DragThumb(Scroll(1), -40);
  ExpectColumn(1, 0);
  EXPECT_EQ(Caption(1)->text(), "7F");
  EXPECT_EQ(Bar(1)->value(), Bar(1)->maximum()) << "full";
  EXPECT_EQ(Text(), "7F" + std::string(62, '0'));
}

TEST_F(MainWindow, ThumbToTheBottomEmptiesTheBar) {
  // Position 255 gives 127 - 255 = -128, shown as "80", and step 32 owns the last two characters
  // of the box.
  DragThumb(Scroll(32), 200);
  ExpectColumn(32, 255);
  EXPECT_EQ(Caption(32)->text(), "80");
  EXPECT_EQ(Bar(32)->value(), Bar(32)->minimum()) << "empty";
  EXPECT_EQ(Text(), std::string(62, '0') + "80");
}

TEST_F(MainWindow, OneArrowClickUpGivesOne) {
  QScrollBar* bar = Scroll(2);
  // The upper arrow lowers the position from 127 to 126, which raises the step from 0 to 1. Step 2
  // is written at characters 2 and 3 of the text.
  QTest::mouseClick(bar, Qt::LeftButton, {},
                    ScrollBarPart(bar, QStyle::SC_ScrollBarSubLine).center());
  ExpectColumn(2, 126);
  EXPECT_EQ(Caption(2)->text(), "01");
  EXPECT_EQ(Text(), "0001" + std::string(60, '0'));
}

TEST_F(MainWindow, TrackClicksMoveByOne) {
  QScrollBar* bar = Scroll(4);
  // The page step is one, so a click below the thumb goes from 127 to 128 only, and the two clicks
  // above it return through 127 to 126.
  QTest::mouseClick(bar, Qt::LeftButton, {},
                    ScrollBarPart(bar, QStyle::SC_ScrollBarAddPage).center());
  ExpectColumn(4, 128);
  // The parts are looked up again for each click because the thumb, and with it the track on
  // either side, has moved.
  QTest::mouseClick(bar, Qt::LeftButton, {},
                    ScrollBarPart(bar, QStyle::SC_ScrollBarSubPage).center());
  QTest::mouseClick(bar, Qt::LeftButton, {},
                    ScrollBarPart(bar, QStyle::SC_ScrollBarSubPage).center());
  ExpectColumn(4, 126);
  EXPECT_EQ(Text(), CanonicalText());
}

TEST_F(MainWindow, DraggingUpdatesBarLabelAndTextWhileTheThumbMoves) {
  QScrollBar* bar = Scroll(9);
  const QPoint start = ScrollBarPart(bar, QStyle::SC_ScrollBarSlider).center();
  QTest::mousePress(bar, Qt::LeftButton, {}, start);
  std::vector<int> seen;
  // The thumb starts near the middle of the 80 pixel bar, so 40 pixels downwards is enough to
  // reach the end, position 255.
  for (int dy = 2; dy <= 40; dy += 2) {
    QTest::mouseMove(bar, start + QPoint(0, dy));
    const int p = bar->value();
    // Repeated positions are dropped, so the size of seen counts real changes and not mouse moves.
    if (seen.empty() || seen.back() != p) seen.push_back(p);
    // Still dragging: everything already follows the thumb.
    ExpectColumn(9, p);
    EXPECT_EQ(Text(), CanonicalText());
    // Step k begins at character 2 * (k - 1), which is 16 for step 9.
    EXPECT_EQ(Text().substr(16, 2), StepToHex(127 - p));
  }
  QTest::mouseRelease(bar, Qt::LeftButton, {}, start + QPoint(0, 40));
  EXPECT_GE(seen.size(), 5u) << "the position changes continuously while dragging";
  EXPECT_EQ(seen.back(), 255);
  // Moving the mouse only downwards must never take the position back.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

// start and expected are scroll bar positions, not step values, so a key that raises the step
// lowers the number.
struct TKeyRow {
  const char* name;
  Qt::Key key;
  int start, expected;
};

// googletest finds this by argument type and prints the row's name in reports; without it the row
// would be shown as raw bytes.
void PrintTo(const TKeyRow& row, std::ostream* os) {
  *os << row.name;
}

class ScrollBarKeys : public MainWindow, public ::testing::WithParamInterface<TKeyRow> {};

TEST_P(ScrollBarKeys, MoveTheFocusedBar) {
  const TKeyRow& row = GetParam();
  // Set through the form before the key press, so each row starts from its own position, including
  // the two ends.
  Form1->ScrollBar(3)->SetPosition(row.start);
  Scroll(3)->setFocus();
  ASSERT_TRUE(Scroll(3)->hasFocus());
  QTest::keyClick(QApplication::focusWidget(), row.key);
  ExpectColumn(3, row.expected);
  EXPECT_EQ(Text(), CanonicalText());
}

// The page keys move by one, like clicks in the track, and Left and Right act as Up and Down. The
// last two rows press towards an end already reached, where the position must stay.
INSTANTIATE_TEST_SUITE_P(Keys, ScrollBarKeys,
                         ::testing::Values(TKeyRow{"Home", Qt::Key_Home, 127, 0},
                                           TKeyRow{"End", Qt::Key_End, 127, 255},
                                           TKeyRow{"Up", Qt::Key_Up, 127, 126},
                                           TKeyRow{"Down", Qt::Key_Down, 127, 128},
                                           TKeyRow{"Left", Qt::Key_Left, 127, 126},
                                           TKeyRow{"Right", Qt::Key_Right, 127, 128},
                                           TKeyRow{"PageUp", Qt::Key_PageUp, 127, 126},
                                           TKeyRow{"PageDown", Qt::Key_PageDown, 127, 128},
                                           TKeyRow{"UpAtTheTop", Qt::Key_Up, 0, 0},
                                           TKeyRow{"EndAtTheBottom", Qt::Key_End, 255, 255}),
                         borvtest::RowName);

TEST_F(MainWindow, LevelArrowsStepWithinZeroToHundred) {
  QWidget* upDown = Find(window, "UpDown34");
  auto* next = Find<QToolButton>(upDown, "Next");
  auto* prev = Find<QToolButton>(upDown, "Prev");
  ASSERT_TRUE(next && prev);
  EXPECT_LT(prev->geometry().center().x(), next->geometry().center().x()) << "left arrow lowers";

  // After a click the label is padded to three characters, so 50 becomes " 51", unlike the
  // unpadded "50" at the start.
  QTest::mouseClick(next, Qt::LeftButton);
  EXPECT_EQ(Form1->UpDown34->Position(), 51);
  EXPECT_EQ(Level()->text(), " 51");
  QTest::mouseClick(prev, Qt::LeftButton);
  QTest::mouseClick(prev, Qt::LeftButton);
  EXPECT_EQ(Form1->UpDown34->Position(), 49);
  EXPECT_EQ(Level()->text(), " 49");

  // At an end a click changes nothing and raises nothing: the label keeps its old text.
  Form1->UpDown34->SetPosition(0);
  QTest::mouseClick(prev, Qt::LeftButton);
  EXPECT_EQ(Form1->UpDown34->Position(), 0);
  EXPECT_EQ(Level()->text(), " 49");
  // The first click that really changes the position writes the label again: 0 becomes 1, padded
  // to "  1".
  QTest::mouseClick(next, Qt::LeftButton);
  EXPECT_EQ(Level()->text(), "  1");
  QTest::mouseClick(prev, Qt::LeftButton);
  EXPECT_EQ(Level()->text(), "  0");

  // Setting the position from code does not write the label either, so "  0" from the previous
  // click is still there after the click at the upper end, until the step down to 99.
  Form1->UpDown34->SetPosition(100);
  QTest::mouseClick(next, Qt::LeftButton);
  EXPECT_EQ(Form1->UpDown34->Position(), 100);
  EXPECT_EQ(Level()->text(), "  0");
  QTest::mouseClick(prev, Qt::LeftButton);
  EXPECT_EQ(Level()->text(), " 99");
}

TEST_F(MainWindow, TypedTextStaysUntilAStepChanges) {
  QTest::mouseClick(Edit(), Qt::LeftButton);
  // Puts the cursor behind the 64 zeros without selecting them, so the typed letters are added and
  // replace nothing.
  Edit()->end(false);
  QTest::keyClicks(Edit(), "xyz");
  EXPECT_EQ(Text(), std::string(64, '0') + "xyz");
  QTest::mouseClick(Button(1), Qt::LeftButton);
  QTest::keyClick(Edit(), Qt::Key_Tab);
  EXPECT_EQ(Text(), std::string(64, '0') + "xyz") << "nothing else rewrites the box";

  QScrollBar* bar = Scroll(5);
  QTest::mouseClick(bar, Qt::LeftButton, {},
                    ScrollBarPart(bar, QStyle::SC_ScrollBarAddLine).center());
  // One step down takes step 5 from 0 to -1, or "FF", at characters 8 and 9. The whole text is
  // rebuilt from the steps, so the typed "xyz" disappears.
  EXPECT_EQ(Text(), std::string(8, '0') + "FF" + std::string(54, '0'));
}

TEST_F(MainWindow, TabVisitsTheDesignedOrder) {
  // The list starts with the control after Button1 and ends with Button1 itself, one full round of
  // 37 stops. UpDown34 is not among them.
  std::vector<std::string> expected = {"Button2"};
  for (int k = 1; k <= StepCount; ++k) expected.push_back("ScrollBar" + std::to_string(k));
  for (const char* name : {"Edit1", "Button3", "Button4", "Button1"}) expected.push_back(name);

  ASSERT_EQ(QApplication::focusWidget()->objectName(), "Button1");
  std::vector<std::string> visited;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The focused widget is asked for again on each turn, as the key must go to wherever the
    // previous Tab led.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    visited.push_back(QApplication::focusWidget()->objectName().toStdString());
  }
  EXPECT_EQ(visited, expected);

  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  EXPECT_EQ(QApplication::focusWidget()->objectName(), "Button4");
}

// typed is pasted into the box and cleaned is what must remain there: blanks removed and Latin
// letters in lower case, as in "12 34 AB" to "1234ab".
struct TRefusedRow {
  const char* name;
  std::string typed;
  const char* message;
  std::string cleaned;
};

void PrintTo(const TRefusedRow& row, std::ostream* os) {
  *os << row.name;
}

class RefusedArrayText : public MainWindow, public ::testing::WithParamInterface<TRefusedRow> {};

TEST_P(RefusedArrayText, ShowsAModalErrorAndChangesNoStep) {
  const TRefusedRow& row = GetParam();
  // Gives positions 5 to 160, a different one for each step and none at the starting 127, so a
  // step that was reset or exchanged would show.
  for (int k = 1; k <= StepCount; ++k) Form1->ScrollBar(k)->SetPosition(5 * k);
  const std::string before = Text();
  PasteOver(row.typed);
  ASSERT_EQ(Text(), row.typed) << "the paste was taken whole";

  bool blocked = false;
  std::string boxShown;
  // The lambda runs while the error box is still open, inside the click on Button3 below, so both
  // variables are filled by the time that click returns.
  TModalWatcher watcher([&](QWidget*) {
    boxShown = Text();
    // The window takes no input while the box is open.
    ClickThroughWindow(Button(4));
    // Button4 empties the box, so for a row whose cleaned text is not empty, an unchanged text
    // means that the click did not get through.
    blocked = Text() == boxShown;
  });
  ClickThroughWindow(Button(3));

  // Fatal, because the following lines read the first entry. Exactly one box is allowed, so a
  // second error for the same text would fail here.
  ASSERT_EQ(watcher.seen.size(), 1u);
  const TSeenModal& box = watcher.seen[0];
  EXPECT_EQ(box.title, "ERROR");
  EXPECT_EQ(box.text.toStdString(), row.message);
  EXPECT_EQ(box.icon, QMessageBox::NoIcon);
  EXPECT_EQ(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  EXPECT_EQ(box.modality, Qt::ApplicationModal);
  EXPECT_EQ(boxShown, row.cleaned) << "the box shows the cleaned text before any test";
  EXPECT_TRUE(blocked);

  EXPECT_EQ(Text(), row.cleaned);
  for (int k = 1; k <= StepCount; ++k) ExpectColumn(k, 5 * k);
  // The steps keep their values, yet the box is not set back to their text: the cleaned input
  // stays for the user to correct.
  EXPECT_NE(Text(), before);
  EXPECT_TRUE(QTest::qWaitFor([&] { return Button(3)->hasFocus(); }, 2000)) << "focus restored";
  EXPECT_EQ(QApplication::activeWindow(), window);

  // And the window carries on.
  ClickThroughWindow(Button(4));
  // Now that the box is closed, the same click that was blocked before must reach the button.
  EXPECT_EQ(Text(), "");
}

// The first message belongs to texts of the wrong length, such as 6, 0 or 699050 characters after
// cleaning. The second belongs to a wrong character: "g0" completes 64 characters and fails only
// on the g. The 32 full-width digits also get the second message, so they pass the length test.
INSTANTIATE_TEST_SUITE_P(
    Rows, RefusedArrayText,
    ::testing::Values(TRefusedRow{"Short", "12 34 AB", "記述が不正です。", "1234ab"},
                      // A megabyte pasted into the box is taken whole, and refused whole.
                      TRefusedRow{"MegabytePaste", Repeat("Ab ", (1 << 20) / 3), "記述が不正です。",
                                  Repeat("ab", (1 << 20) / 3)},
                      TRefusedRow{"Empty", "", "記述が不正です。", ""},
                      TRefusedRow{"LetterG", std::string(62, 'A') + "G0", "値が不正です。",
                                  std::string(62, 'a') + "g0"},
                      TRefusedRow{"FullWidthDigits", Repeat("０", 32), "値が不正です。",
                                  Repeat("０", 32)}),
    borvtest::RowName);

TEST_F(MainWindow, AcceptedArrayTextSetsEveryStep) {
  // Six values in mixed case, then steps 7 to 32 as their own numbers, "07" to "20", make 32
  // values. The blanks before, between and after them must not matter.
  std::string typed = " 7f 80 ff 00 01 Fe";
  for (int k = 7; k <= StepCount; ++k) typed += " " + Hex(k);
  Edit()->setText(QString::fromStdString(typed + "  "));
  TModalWatcher watcher;
  QTest::mouseClick(Button(3), Qt::LeftButton);
  EXPECT_TRUE(watcher.seen.empty());

  // Each is 127 minus the signed byte: 7F is 127 and gives 0, 80 is -128 and gives 255, FF is -1
  // and gives 128, FE is -2 and gives 129.
  const int positions[] = {0, 255, 128, 127, 126, 129};
  for (int k = 1; k <= 6; ++k) ExpectColumn(k, positions[k - 1]);
  for (int k = 7; k <= StepCount; ++k) ExpectColumn(k, 127 - k);
  // On success the box is rewritten in upper case without blanks, whereas a refused text stays in
  // lower case.
  std::string canonical = "7F80FF0001FE";
  for (int k = 7; k <= StepCount; ++k) canonical += Hex(k);
  EXPECT_EQ(Text(), canonical);
}

// Counts the paints of the widgets it watches.
class TPaintCounter : public QObject {
public:
  // A widget gets an entry with its first paint, so an empty map means that none was painted.
  std::map<QObject*, int> paints;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints[watched];
    // Returning false passes the event on, so the bars still paint as usual while being counted.
    return false;
  }
};

TEST_F(MainWindow, ExpansionPaintsEachBarOnceAfterItsHandler) {
  // Destroyed before TearDown deletes the form; Qt drops a destroyed filter object from the
  // widgets that it watched.
  TPaintCounter counter;
  for (int k = 1; k <= StepCount; ++k) Bar(k)->installEventFilter(&counter);
  // Small and large moves: every step changes, most by less than Qt's chunk.
  std::string text;
  // Odd steps get k and even ones -k, which gives "01FE03FC" and so on. None is zero, so each bar
  // differs from its starting value.
  for (int k = 1; k <= StepCount; ++k) text += Hex(k % 2 ? k : -k);
  Edit()->setText(QString::fromStdString(text));
  QTest::mouseClick(Button(3), Qt::LeftButton);
  EXPECT_TRUE(counter.paints.empty()) << "a bar painted inside the handler";
  // Repaint requests wait for the event loop, which merges those of one widget; this is why a
  // single paint per bar is expected here and none before.
  QCoreApplication::processEvents();
  for (int k = 1; k <= StepCount; ++k) EXPECT_EQ(counter.paints[Bar(k)], 1) << "bar " << k;

  // Needed because reading the counts with [] above would itself have created entries, and the
  // later test for an empty map would fail.
  counter.paints.clear();
  QTest::mouseClick(Button(3), Qt::LeftButton);
  QCoreApplication::processEvents();
  EXPECT_TRUE(counter.paints.empty()) << "the same text again changes no bar, so none repaints";
}

TEST_F(MainWindow, ClearButtonEmptiesTheBoxAndKeepsTheWaveform) {
  // Moves step 1 off its starting value, so that a clear which also reset the waveform would be
  // noticed.
  Form1->ScrollBar(1)->SetPosition(0);
  QTest::mouseClick(Button(4), Qt::LeftButton);
  EXPECT_EQ(Text(), "");
  ExpectColumn(1, 0);

  // A focused button is pressed by the keyboard as well.
  Edit()->setText("typed");
  Button(4)->setFocus();
  // Qt presses a QPushButton on Return only if it is a default or auto-default button, and outside
  // a dialog auto-default is off unless set. Space works for any push button.
  QTest::keyClick(Button(4), Qt::Key_Return);
  EXPECT_EQ(Text(), "");
  // Filled again, so that the empty text below comes from the Space key and not from the Return
  // before it.
  Edit()->setText("typed");
  QTest::keyClick(Button(4), Qt::Key_Space);
  EXPECT_EQ(Text(), "");
}

// thrower runs inside a click handler, and shown is the exact text that the message box must
// display for what it throws.
struct TErrorRow {
  const char* name;
  std::function<void()> thrower;
  std::string shown;
};

void PrintTo(const TErrorRow& row, std::ostream* os) {
  *os << row.name;
}

class ErrorDisplay : public MainWindow, public ::testing::WithParamInterface<TErrorRow> {};

TEST_P(ErrorDisplay, ShowsTheMessageAndTheWindowCarriesOn) {
  const TErrorRow& row = GetParam();
  bool rest = false;
  // Replaces the form's own handler. It refers to locals of this test, so Button1 must not be
  // clicked after the test body has ended.
  Form1->Button1->OnClick = [&](TObject*) {
    row.thrower();
    rest = true;
  };
  TModalWatcher watcher;
  // The exception must be caught before it gets here: the click returns normally and the checks
  // below run.
  QTest::mouseClick(Button(1), Qt::LeftButton);

  ASSERT_EQ(watcher.seen.size(), 1u);
  EXPECT_EQ(watcher.seen[0].title, "window_tests") << "the program file's name";
  EXPECT_EQ(watcher.seen[0].text.toStdString(), row.shown);
  EXPECT_EQ(watcher.seen[0].icon, QMessageBox::Critical);
  EXPECT_EQ(watcher.seen[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  EXPECT_EQ(watcher.seen[0].modality, Qt::ApplicationModal);
  EXPECT_FALSE(rest) << "the rest of the handler is skipped";

  QScrollBar* bar = Scroll(1);
  QTest::mouseClick(bar, Qt::LeftButton, {},
                    ScrollBarPart(bar, QStyle::SC_ScrollBarSubLine).center());
  // A click on another control still runs its full rule after the error: step 1 goes from 0 to 1
  // and the text follows.
  EXPECT_EQ(Text(), "01" + std::string(62, '0'));
}

// A dot is added when the last character sorts after the dot. "/" comes right after it in ASCII
// and gains one, as do letters and the Japanese endings; ")" and the blank come before it and gain
// none. A text that already ends in a dot, or is empty, stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Rows, ErrorDisplay,
    ::testing::Values(
        TErrorRow{"JapaneseEndGainsADot",
                  [] { throw EInOutError(5, "ファイルへのアクセスが拒否されました"); },
                  "ファイルへのアクセスが拒否されました."},
        TErrorRow{"ParenthesisSortsBeforeTheDot", [] { throw EInOutError(32, "I/O エラー (32)"); },
                  "I/O エラー (32)"},
        TErrorRow{"DotStaysSingle", [] { throw Exception("Done."); }, "Done."},
        TErrorRow{"SlashSortsAfter", [] { throw Exception("a/b/"); }, "a/b/."},
        TErrorRow{"SpaceSortsBefore", [] { throw Exception("x "); }, "x "},
        TErrorRow{"EmptyStaysEmpty", [] { throw Exception(""); }, ""},
        TErrorRow{"PropertyError", [] { throw EPropertyError("nChannels が範囲外です"); },
                  "nChannels が範囲外です."},
        TErrorRow{"StandardException", [] { throw std::runtime_error("bad"); }, "bad."}),
    borvtest::RowName);

TEST_F(MainWindow, ErrorFromAScrollBarHandlerLeavesThePositionMoved) {
  // Takes the place of the handler that keeps bar, label and text in step, so that only the
  // position can move.
  Form1->ScrollBar(6)->OnChange = [](TObject*) { throw Exception("壊れた"); };
  TModalWatcher watcher;
  Scroll(6)->setFocus();
  QTest::keyClick(Scroll(6), Qt::Key_Down);
  ASSERT_EQ(watcher.seen.size(), 1u);
  EXPECT_EQ(watcher.seen[0].text, "壊れた.");
  // The position changes before the handler is called and is not taken back when it throws. The
  // label keeps "00", where the normal rule would have written "FF" for position 128.
  EXPECT_EQ(Scroll(6)->value(), 128);
  EXPECT_EQ(Caption(6)->text(), "00") << "the handler did not run its rule";
  EXPECT_TRUE(QTest::qWaitFor([&] { return Scroll(6)->hasFocus(); }, 2000)) << "focus restored";
}

// Share of the bar's height drawn in the highlight colour, and whether it sits at the bottom.
struct TFill {
  // A fraction from 0 to 1, counted over the full height of the picture, including a frame if the
  // style draws one.
  double share;
  // Also true when nothing is lit, so check the share as well before relying on it.
  bool fromBottom;
};

TFill Fill(QProgressBar* bar) {
  // grab() renders the widget into a picture, so the result does not depend on what the screen
  // shows.
  const QImage image = bar->grab().toImage();
  const QColor highlight = bar->palette().color(QPalette::Highlight);
  // Looks at the middle column only. Hue may differ by less than 20 and brightness is ignored, so
  // a shaded or graded fill still counts, while greys fail on saturation.
  auto lit = [&](int y) {
    const QColor c = image.pixelColor(image.width() / 2, y);
    return std::abs(c.hue() - highlight.hue()) < 20 && c.saturation() > 80;
  };
  int count = 0, lowest = -1, highest = image.height();
  // Rows are numbered downwards, so the last lit row found is the lowest one on the screen.
  for (int y = 0; y < image.height(); ++y)
    if (lit(y)) ++count, lowest = y, highest = std::min(highest, y);
  // Up to three unlit rows are allowed below the fill, which leaves room for a border.
  return {double(count) / image.height(), count == 0 || lowest >= image.height() - 4};
}

TEST_F(MainWindow, BarsFillFromTheBottomOverTheirRange) {
  const TFill zero = Fill(Bar(1));
  // Value 0 lies 128 above the minimum of a range 255 long, or about 0.50. The tolerance of 0.06
  // is about 8 of the bar's 132 rows.
  EXPECT_NEAR(zero.share, 128.0 / 255, 0.06);
  EXPECT_TRUE(zero.fromBottom);

  Form1->ScrollBar(1)->SetPosition(0);
  const TFill full = Fill(Bar(1));
  EXPECT_GT(full.share, 0.9);

  Form1->ScrollBar(1)->SetPosition(255);
  EXPECT_LT(Fill(Bar(1)).share, 0.02) << "-128 shows an empty bar";

  Form1->ScrollBar(1)->SetPosition(64);
  const TFill quarter = Fill(Bar(1));
  // Position 64 is value 63, and (63 + 128) / 255 is about 0.75 of the height.
  EXPECT_NEAR(quarter.share, (63.0 + 128) / 255, 0.06);
  EXPECT_TRUE(quarter.fromBottom);
}

TEST_F(MainWindow, LabelsAreWhiteOnTheButtonFace) {
  const QImage image = window->grab().toImage();
  const QRect label = Caption(1)->geometry();
  // One pixel in from the label's corner, to meet its background and not the digits.
  EXPECT_EQ(image.pixelColor(label.left() + 1, label.top() + 1), QColor(Qt::white));
  // A spot above the bars, which begin at row 24, and far right of the caption at the left edge,
  // so the window's own background shows there.
  EXPECT_EQ(image.pixelColor(300, 12), QApplication::palette().color(QPalette::Button));
}

// Qt owns the returned interface and keeps it with the widget, so callers must not delete it. The
// result is null when there is none for the widget.
QAccessibleInterface* Accessible(QWidget* w) {
  return QAccessible::queryAccessibleInterface(w);
}

TEST_F(MainWindow, AssistiveTechnologySeesEveryControl) {
  Form1->ScrollBar(2)->SetPosition(0);
  auto* label = Accessible(Caption(2));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(QAccessible::Name), "7F");
  EXPECT_EQ(Accessible(Find(window, "Label35"))->text(QAccessible::Name), "波形データ");

  auto* edit = Accessible(Edit());
  EXPECT_EQ(edit->role(), QAccessible::EditableText);
  EXPECT_EQ(edit->text(QAccessible::Value).toStdString(), Text());

  // The bar at 127 is read as full: the share of its range it fills.
  auto* bar = Accessible(Bar(2));
  ASSERT_NE(bar->valueInterface(), nullptr);
  // Given as a percentage and not as the step's value: (127 + 128) / 255 is 100 percent.
  EXPECT_EQ(bar->valueInterface()->currentValue().toInt(), 100);
  EXPECT_EQ(bar->valueInterface()->minimumValue().toInt(), 0);
  EXPECT_EQ(bar->valueInterface()->maximumValue().toInt(), 100);

  auto* scroll = Accessible(Scroll(2));
  EXPECT_EQ(scroll->role(), QAccessible::ScrollBar);
  ASSERT_NE(scroll->valueInterface(), nullptr);
  // Read as the step's value (127 at the top).
  EXPECT_EQ(scroll->valueInterface()->currentValue().toInt(), 127);

  EXPECT_EQ(Accessible(Button(3))->text(QAccessible::Name), "配列展開");

  auto* upDown = Accessible(Find(window, "UpDown34"));
  EXPECT_EQ(upDown->role(), QAccessible::SpinBox);
  ASSERT_NE(upDown->valueInterface(), nullptr);
  EXPECT_EQ(upDown->valueInterface()->currentValue().toInt(), 50);
  EXPECT_EQ(upDown->valueInterface()->maximumValue().toInt(), 100);
  ASSERT_EQ(upDown->childCount(), 2);
  // Pressing the raising arrow through its action works like a click.
  QAccessibleInterface* raise = nullptr;
  // Looked for by its spoken name, so the order of the two arrows does not matter; if none
  // matches, the pointer stays null and the next check stops the test.
  for (int i = 0; i < upDown->childCount(); ++i)
    if (upDown->child(i)->text(QAccessible::Name) == "出力レベルを増やす") raise = upDown->child(i);
  ASSERT_NE(raise, nullptr);
  EXPECT_EQ(raise->role(), QAccessible::Button);
  ASSERT_NE(raise->actionInterface(), nullptr);
  raise->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  // The action must take the full path of a click: the position goes from 50 to 51 and the label
  // is rewritten with padding.
  EXPECT_EQ(upDown->valueInterface()->currentValue().toInt(), 51);
  EXPECT_EQ(Level()->text(), " 51");
}

TEST_F(MainWindow, MessageBoxIsReadableByAssistiveTechnology) {
  // A single character has the wrong length, which is enough to make Button3 open the error box.
  Edit()->setText("1");
  QString name, text;
  // The box can be inspected only while it is open, so the strings are copied out here and checked
  // after the click has returned.
  TModalWatcher watcher([&](QWidget* modal) {
    QAccessibleInterface* box = Accessible(modal);
    name = box->text(QAccessible::Name);
    // A std::function, because the lambda has to call itself. The whole tree is searched, so the
    // test does not depend on how deep Qt nests the message; if it is not found, text stays empty
    // and the last check fails.
    std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
      for (int i = 0; i < node->childCount(); ++i) {
        QAccessibleInterface* child = node->child(i);
        if (child->text(QAccessible::Name) == "記述が不正です。")
          text = child->text(QAccessible::Name);
        walk(child);
      }
    };
    walk(box);
  });
  QTest::mouseClick(Button(3), Qt::LeftButton);
  ASSERT_EQ(watcher.seen.size(), 1u);
  EXPECT_EQ(name, "ERROR");
  EXPECT_EQ(text, "記述が不正です。");
}

} // namespace
