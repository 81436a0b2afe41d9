// The step bars as the X server shows them (run on Xvfb through scripts/run-xvfb): every
// change of a step must reach the screen at once, at the height a full repaint draws.
#include <gtest/gtest.h>

#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>
#include <array>
#include <functional>
#include <sstream>

#include "MainWindowFixture.h"
#include "SimWaveOut.h"
#include "Unit1.h"
#include "WindowTestSupport.h"
#include "XScreen.h"

namespace {

using THeights = std::array<int, StepCount>;

std::string Row(const THeights& heights) {
  std::ostringstream out;
  for (int h : heights) out << h << ' ';
  return out.str();
}

// Small values (one pixel or less apart), the extremes and large jumps.
const char* const kSmallAndLarge =
    "00010204081011121420407E7FFFFEF8F0EFEEECE0C081800A1E32465A6E9C05";

// The same text with every byte one more, so that each bar moves by a single unit.
std::string EachOneMore(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string more;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int byte = (std::stoi(text.substr(i, 2), nullptr, 16) + 1) & 0xFF;
    more += digits[byte >> 4];
    more += digits[byte & 15];
  }
  return more;
}

class BarsOnScreen : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "runs on an X display only";
    ASSERT_TRUE(screen.Connected()) << "cannot reach the X server at $DISPLAY";
    SetWaveOutDriver(std::make_shared<TSimWaveOutDriver>(TSimWaveOutDriver::TMode::Instant));
    ShowMainWindow(window);
    TXScreen::Settle();
  }
  void TearDown() override { delete Form1; }

  QProgressBar* Bar(int k) const {
    return Find<QProgressBar>(window, "ProgressBar" + std::to_string(k));
  }
  QScrollBar* Scroll(int k) const {
    return Find<QScrollBar>(window, "ScrollBar" + std::to_string(k));
  }

  // Filled pixels down the middle of each bar as the screen shows them, once the events
  // already pending have run: no waiting for anything later.
  THeights Shown() const {
    TXScreen::Settle();
    THeights heights{};
    for (int k = 1; k <= StepCount; ++k) {
      const QImage image = screen.Read(Bar(k));
      EXPECT_FALSE(image.isNull()) << "bar " << k << " could not be read from the screen";
      if (image.isNull()) continue;
      const QColor highlight = Bar(k)->palette().color(QPalette::Highlight);
      for (int y = 0; y < image.height(); ++y) {
        const QColor c = image.pixelColor(image.width() / 2, y);
        if (std::abs(c.hue() - highlight.hue()) < 20 && c.saturation() > 80) ++heights[k - 1];
      }
    }
    return heights;
  }

  THeights AfterFullRepaint() const {
    window->repaint();
    return Shown();
  }

  // Heights rise with the step values: never lower for a higher value, higher by a pixel
  // or more for 3 units (a bar of about 130 pixels spends half a pixel per unit), and
  // within 3 pixels of the straight line from the empty to the full bar (the style adds
  // its frame and a least fill to the value's share).
  static void ExpectRisingWithValues(const THeights& heights, const std::array<int, 32>& values,
                                     int empty, int full) {
    ASSERT_GT(full - empty, 100) << "a full bar spans most of its height: " << Row(heights);
    for (int i = 0; i < StepCount; ++i) {
      const double line = empty + (values[i] + 128) * (full - empty) / 255.0;
      EXPECT_NEAR(heights[i], line, 3.0) << "step " << i + 1 << " value " << values[i];
      for (int j = 0; j < StepCount; ++j) {
        if (values[i] < values[j]) {
          EXPECT_LE(heights[i], heights[j]) << "steps " << i + 1 << " and " << j + 1;
        }
        if (values[i] + 3 <= values[j]) {
          EXPECT_LT(heights[i], heights[j]) << "steps " << i + 1 << " and " << j + 1;
        }
      }
    }
  }

  TXScreen screen;
  QWidget* window = nullptr;
};

TEST_F(BarsOnScreen, EveryStepOfOneShowsAtOnce) {
  QScrollBar* scroll = Scroll(1);
  const QPoint upArrow = ScrollBarPart(scroll, QStyle::SC_ScrollBarSubLine).center();
  // Up to 20 by the upper arrow, then back to 0 by the Down key.
  std::vector<std::pair<int, THeights>> seen;
  for (int i = 0; i < 20; ++i) {
    QTest::mouseClick(scroll, Qt::LeftButton, {}, upArrow);
    seen.emplace_back(Form1->ProgressBar(1)->Position(), Shown());
  }
  scroll->setFocus();
  for (int i = 0; i < 20; ++i) {
    QTest::keyClick(scroll, Qt::Key_Down);
    seen.emplace_back(Form1->ProgressBar(1)->Position(), Shown());
  }
  ASSERT_EQ(seen[19].first, 20);
  ASSERT_EQ(seen.back().first, 0);

  // What a full repaint draws at each of those values.
  std::array<THeights, 21> full{};
  for (int v = 0; v <= 20; ++v) {
    Form1->ScrollBar(1)->SetPosition(127 - v);
    full[v] = AfterFullRepaint();
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const auto& [value, shown] = seen[i];
    EXPECT_EQ(shown, full[value]) << "move " << i + 1 << " to " << value
                                  << "\n  shown: " << Row(shown)
                                  << "\n  full repaint: " << Row(full[value]);
  }
  for (int v = 1; v <= 20; ++v) EXPECT_LE(full[v - 1][0], full[v][0]) << v;
  EXPECT_NEAR(full[20][0] - full[0][0], 20 * 130 / 255.0, 2.5)
      << "20 units are about 10 pixels: " << full[0][0] << " to " << full[20][0];
}

struct TWay {
  const char* name;
  std::function<void(QScrollBar*)> move;
};

TEST_F(BarsOnScreen, EveryWayOfMovingAStepShowsAtOnce) {
  auto clicks = [](QStyle::SubControl part, int times) {
    return [=](QScrollBar* scroll) {
      for (int i = 0; i < times; ++i)
        QTest::mouseClick(scroll, Qt::LeftButton, {}, ScrollBarPart(scroll, part).center());
    };
  };
  const TWay ways[] = {
      {"arrow", clicks(QStyle::SC_ScrollBarSubLine, 3)},
      {"track", clicks(QStyle::SC_ScrollBarAddPage, 3)},
      {"keys",
       [](QScrollBar* scroll) {
         scroll->setFocus();
         for (int i = 0; i < 3; ++i) QTest::keyClick(scroll, Qt::Key_Up);
       }},
      {"wheel",
       [](QScrollBar* scroll) {
         const QPointF at = scroll->rect().center();
         QWheelEvent wheel(at, scroll->mapToGlobal(at), {}, QPoint(0, 120), Qt::NoButton, {},
                           Qt::NoScrollPhase, false);
         QApplication::sendEvent(scroll, &wheel);
       }},
      {"drag",
       [](QScrollBar* scroll) {
         const QPoint thumb = ScrollBarPart(scroll, QStyle::SC_ScrollBarSlider).center();
         QTest::mousePress(scroll, Qt::LeftButton, {}, thumb);
         QTest::mouseMove(scroll, thumb - QPoint(0, 2));
         QTest::mouseRelease(scroll, Qt::LeftButton, {}, thumb - QPoint(0, 2));
       }},
  };
  int k = 2;
  for (const TWay& way : ways) {
    SCOPED_TRACE(way.name);
    const int before = Form1->ProgressBar(k)->Position();
    way.move(Scroll(k));
    ASSERT_NE(Form1->ProgressBar(k)->Position(), before) << "the step did not move";
    const THeights shown = Shown();
    const THeights full = AfterFullRepaint();
    EXPECT_EQ(shown, full) << "to " << Form1->ProgressBar(k)->Position()
                           << "\n  shown: " << Row(shown) << "\n  full repaint: " << Row(full);
    ++k;
  }
}

TEST_F(BarsOnScreen, ExpansionShowsEveryBarAtOnce) {
  for (const std::string& text : {std::string(kSmallAndLarge), EachOneMore(kSmallAndLarge)}) {
    SCOPED_TRACE(text);
    Form1->Edit1->SetText(text);
    QTest::mouseClick(Find<QPushButton>(window, "Button3"), Qt::LeftButton);
    ASSERT_EQ(Form1->Edit1->Text(), text) << "the text was not taken";
    const THeights shown = Shown();
    const THeights full = AfterFullRepaint();
    EXPECT_EQ(shown, full) << "\n  shown: " << Row(shown) << "\n  full repaint: " << Row(full);

    std::array<int, 32> values{};
    int empty = -1, full127 = -1;
    for (int k = 1; k <= StepCount; ++k) {
      values[k - 1] = Form1->ProgressBar(k)->Position();
      if (values[k - 1] == -128) empty = full[k - 1];
      if (values[k - 1] == 127) full127 = full[k - 1];
    }
    ASSERT_TRUE(empty >= 0 && full127 >= 0) << "the text holds both 80 and 7F";
    ExpectRisingWithValues(full, values, empty, full127);
  }
}

} // namespace
