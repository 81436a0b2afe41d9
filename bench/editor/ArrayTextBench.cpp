// Expanding the array text into the 32 steps: a 64-digit text and 1 MB and 10 MB pasted texts
// through ExpandArrayText over plain data, and (with Qt) on the real window by its button,
// each beside the plainest code that reads the same bytes; the real window holding a
// 10 MB paste: the paste, how long the window goes without answering, its memory; and what
// a paint costs Qt's own line edit and the box by the length of their text. GUI thread
// only.
#include <benchmark/benchmark.h>

#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstdio>
#include <cstring>
#include <string>

#include "ArrayText.h"
#include "BenchResults.h"
#include "BenchTable.h"
#include "WaveformData.h"

#ifdef BORV_BENCH_WINDOW
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <limits>

#include "Forms.h"
#include "Unit1.h"
#endif

namespace {

// The plain-data columns without the test fixture's history, which would grow each time.
class TBenchSteps : public TWaveformData {
public:
  void SetArrayText(const std::string& t) override { text = t; }
  void ShowArrayTextError(const std::string& message) override { lastError = message; }
  std::string lastError;
};

// Two texts that differ in every step, so that each expansion moves all 32 columns.
std::string WaveText(int flip) {
  static const char digits[] = "0123456789ABCDEF"; // as the box shows them
  std::string text;
  for (int k = 0; k < 32; ++k) {
    const int byte = (k * 8) ^ flip;
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}
const std::string kTexts[2] = {WaveText(0x00), WaveText(0x80)};

// About 1 or 10 MB as a user might paste it: an upper-case hex dump with spaces or Japanese
// prose (both too long, so refused by the length test), or spaces with the 64 digits of a
// waveform spread through them (taken).
constexpr std::size_t MB = std::size_t{1} << 20;
std::string Pasted(const std::string& unit, std::size_t bytes) {
  std::string text;
  text.reserve(bytes);
  while (text.size() + unit.size() <= bytes) text += unit;
  return text;
}
const std::string kHexUnit = "7F 80 0A BC 12 34 56 78 9A BC DE F0 00 FF 01 FE\n";
const std::string kJapaneseUnit = "波形の値を十六進で書いてください。";
const std::string kHexDump = Pasted(kHexUnit, MB);
const std::string kJapanese = Pasted(kJapaneseUnit, MB);
const std::string kHexDump10 = Pasted(kHexUnit, 10 * MB);
const std::string kJapanese10 = Pasted(kJapaneseUnit, 10 * MB);
const std::string kSpaced10 = [] {
  std::string text(10 * MB, ' ');
  for (std::size_t i = 0; i < kTexts[1].size(); ++i)
    text[(i + 1) * (text.size() / 65)] = kTexts[1][i];
  return text;
}();

void BM_Expand64(benchmark::State& state) {
  TBenchSteps steps;
  int i = 0;
  for (auto _ : state) {
    steps.text = kTexts[i++ & 1];
    ExpandArrayText(steps);
  }
  if (steps.text != kTexts[(i - 1) & 1] || !steps.lastError.empty())
    state.SkipWithError("the text was not taken");
}
BENCHMARK(BM_Expand64);

// The least the job needs: 64 hex digits read into 32 bytes.
void BM_Decode64(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    const std::string& text = kTexts[i++ & 1];
    int bytes[32];
    for (int k = 0; k < 32; ++k) {
      auto digit = [&](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
      bytes[k] = 16 * digit(text[2 * k]) + digit(text[2 * k + 1]);
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_Decode64);

// The texts go by address: a capture keeps a copy of its arguments.
void ExpandPasted(benchmark::State& state, const std::string* pasted, bool taken) {
  TBenchSteps steps;
  for (auto _ : state) {
    steps.text = *pasted;
    ExpandArrayText(steps);
  }
  if (taken ? !steps.lastError.empty() || steps.text != kTexts[1]
            : steps.lastError != NotationInvalidMessage)
    state.SkipWithError(taken ? "the text was not taken" : "the text was not refused");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pasted->size()));
}
BENCHMARK_CAPTURE(ExpandPasted, HexDump1MB, &kHexDump, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ExpandPasted, Japanese1MB, &kJapanese, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ExpandPasted, HexDump10MB, &kHexDump10, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ExpandPasted, Japanese10MB, &kJapanese10, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ExpandPasted, Spaced10MB, &kSpaced10, true)->Unit(benchmark::kMillisecond);

// The least any reading of a pasted text costs: a copy into the box and one scan of it.
void CopyScan(benchmark::State& state, const std::string* pasted) {
  std::string box;
  for (auto _ : state) {
    box = *pasted;
    benchmark::DoNotOptimize(std::memchr(box.data(), '\0', box.size()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pasted->size()));
}
BENCHMARK_CAPTURE(CopyScan, 1MB, &kHexDump)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(CopyScan, 10MB, &kHexDump10)->Unit(benchmark::kMillisecond);

#ifdef BORV_BENCH_WINDOW
// The real window: the text typed into Edit1, Button3 clicked, the changed columns painted.
void BM_Expand64Window(benchmark::State& state) {
  QWidget* button = Form1->Button3->Widget();
  int i = 0;
  for (auto _ : state) {
    Form1->Edit1->SetText(kTexts[i++ & 1]);
    QTest::mouseClick(button, Qt::LeftButton);
    QCoreApplication::processEvents();
  }
  if (Form1->Edit1->Text() != kTexts[(i - 1) & 1]) state.SkipWithError("the text was not taken");
}
BENCHMARK(BM_Expand64Window);

// Pastes over all of the box what the clipboard holds, as a user does (select all, Ctrl+V).
void PasteClipboard() {
  QWidget* box = Form1->Edit1->Widget();
  box->setFocus();
  QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
  QCoreApplication::processEvents();
}
void PasteIntoBox(const std::string& text) {
  QGuiApplication::clipboard()->setText(QString::fromStdString(text));
  PasteClipboard();
}

// 10 MB pasted into the box through the clipboard, the paint it asks for included.
void BM_Paste10MBWindow(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Form1->Edit1->SetText(kTexts[0]);
    QCoreApplication::processEvents();
    QGuiApplication::clipboard()->setText(QString::fromStdString(kHexDump10));
    state.ResumeTiming();
    PasteClipboard();
  }
  if (Form1->Edit1->Text().size() != kHexDump10.size()) state.SkipWithError("the paste was cut");
  Form1->Edit1->SetText(kTexts[0]);
  QGuiApplication::clipboard()->clear();
}
BENCHMARK(BM_Paste10MBWindow)->Unit(benchmark::kMillisecond);

// 10 MB of spaces with the digits spread through them pasted (not timed), then Button3.
void BM_Expand10MBWindow(benchmark::State& state) {
  QWidget* button = Form1->Button3->Widget();
  for (auto _ : state) {
    state.PauseTiming();
    PasteIntoBox(kSpaced10);
    state.ResumeTiming();
    QTest::mouseClick(button, Qt::LeftButton);
    QCoreApplication::processEvents();
  }
  if (Form1->Edit1->Text() != kTexts[1]) state.SkipWithError("the text was not taken");
  QGuiApplication::clipboard()->clear();
}
BENCHMARK(BM_Expand10MBWindow)->Unit(benchmark::kMillisecond);

// One paint of a line edit, as each blink of its cursor asks for. Qt 6.4's own QLineEdit
// shapes its whole text again at every paint: the reason the box never hands Qt a long one.
// A line edit of its own each time, gone before the window's memory is taken.
void PaintPlainLineEdit(benchmark::State& state, const QString& text) {
  QLineEdit edit;
  edit.setMaxLength(std::numeric_limits<int>::max());
  edit.resize(513, 20);
  edit.show();
  if (!QTest::qWaitForWindowExposed(&edit)) state.SkipWithError("the line edit was not shown");
  edit.setText(text);
  edit.setFocus();
  for (auto _ : state) edit.repaint();
}
void BM_PaintPlainLineEdit64(benchmark::State& state) {
  PaintPlainLineEdit(state, QString(64, QLatin1Char('0')));
}
BENCHMARK(BM_PaintPlainLineEdit64)->Unit(benchmark::kMillisecond);
void BM_PaintPlainLineEdit1MB(benchmark::State& state) {
  PaintPlainLineEdit(state, QString::fromStdString(kHexDump));
}
BENCHMARK(BM_PaintPlainLineEdit1MB)->Unit(benchmark::kMillisecond);
// The box on the real window: its text set whole, of which Qt holds a window.
void PaintBox(benchmark::State& state, const std::string& text) {
  Form1->Edit1->SetText(text);
  QWidget* box = Form1->Edit1->Widget();
  box->setFocus();
  for (auto _ : state) box->repaint();
  if (Form1->Edit1->Text() != text) state.SkipWithError("the box does not hold the text");
  Form1->Edit1->SetText(kTexts[0]);
}
void BM_PaintBox64(benchmark::State& state) {
  PaintBox(state, kTexts[0]);
}
BENCHMARK(BM_PaintBox64)->Unit(benchmark::kMillisecond);
void BM_PaintBox10MB(benchmark::State& state) {
  PaintBox(state, kHexDump10);
}
BENCHMARK(BM_PaintBox10MB)->Unit(benchmark::kMillisecond);

// How long at most the event loop went without coming round, over the seconds given, with
// the box focused and its cursor blinking: the longest the window could keep a request
// (such as the window manager's ping) waiting.
double LongestTurnMs(double seconds) {
  QWidget* box = Form1->Edit1->Widget();
  box->setFocus();
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0, longest = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    longest = std::max(longest, now - last);
    last = now;
  });
  tick.start(0);
  QTest::qWait(static_cast<int>(seconds * 1000));
  return static_cast<double>(longest) / 1e6;
}

// The memory the process holds live: what it has freed goes back first.
double ResidentMiB() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / MB;
}

// The window holding a 10 MB paste: the longest turn of its event loop and the memory the
// paste takes, then the memory after the box is cleared (Button4); each beside the box
// holding 64 digits. False when the box did not end empty.
struct THeldPaste {
  double idleTurnMs, heldTurnMs, idleMiB, heldMiB, clearedMiB;
};
bool WindowHoldingAPaste(THeldPaste& out) {
  Form1->Edit1->SetText(kTexts[0]);
  out.idleTurnMs = LongestTurnMs(2.0);
  QTest::qWait(200);
  out.idleMiB = ResidentMiB();
  PasteIntoBox(kHexDump10);
  // What the clipboard itself keeps is the clipboard's, not the box's.
  QGuiApplication::clipboard()->clear();
  out.heldTurnMs = LongestTurnMs(2.0);
  out.heldMiB = ResidentMiB();
  QTest::mouseClick(Form1->Button4->Widget(), Qt::LeftButton);
  QTest::qWait(200);
  out.clearedMiB = ResidentMiB();
  return Form1->Edit1->Text().empty();
}
#endif

} // namespace

int main(int argc, char** argv) {
#ifdef BORV_BENCH_WINDOW
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  Application->Initialize();
  Application->CreateForm(Form1);
  Form1->Show();
  if (!QTest::qWaitForWindowExposed(Form1->Widget())) return 1;
#endif
  benchmark::Initialize(&argc, argv);
  TBenchResults results;
  benchmark::RunSpecifiedBenchmarks(&results);
  benchmark::Shutdown();
#ifdef BORV_BENCH_WINDOW
  THeldPaste held{};
  const bool heldOk = WindowHoldingAPaste(held);
  delete Form1;
#endif

  auto row = [&](const char* measure, const char* name, double scale, const char* unit,
                 const char* reference, const char* ref) {
    if (results.Has(name) && results.Has(ref))
      TableRow(measure, results.Seconds(name) * scale, unit, reference,
               results.Seconds(ref) * scale);
  };
  row("Array text expansion, 64 digits (ExpandArrayText, plain data)", "BM_Expand64", 1e6, "µs",
      "64 hex digits read into 32 bytes", "BM_Decode64");
  row("Array text expansion, 64 digits on the real window (Button3, offscreen, repaint)",
      "BM_Expand64Window", 1e3, "ms", "the same expansion over plain data", "BM_Expand64");
  row("Array text expansion, 1 MB pasted hex dump (refused)", "ExpandPasted/HexDump1MB", 1e3, "ms",
      "copy of 1 MB into the box and one memchr over it", "CopyScan/1MB");
  row("Array text expansion, 1 MB pasted Japanese text (refused)", "ExpandPasted/Japanese1MB", 1e3,
      "ms", "copy of 1 MB into the box and one memchr over it", "CopyScan/1MB");
  row("Array text expansion, 10 MB pasted hex dump (refused)", "ExpandPasted/HexDump10MB", 1e3,
      "ms", "copy of 10 MB into the box and one memchr over it", "CopyScan/10MB");
  row("Array text expansion, 10 MB pasted Japanese text (refused)", "ExpandPasted/Japanese10MB",
      1e3, "ms", "copy of 10 MB into the box and one memchr over it", "CopyScan/10MB");
  row("Array text expansion, 10 MB of spaces around 64 digits (taken)", "ExpandPasted/Spaced10MB",
      1e3, "ms", "copy of 10 MB into the box and one memchr over it", "CopyScan/10MB");
  row("Paste of a 10 MB hex dump into the box on the real window (Ctrl+V, offscreen)",
      "BM_Paste10MBWindow", 1e3, "ms", "copy of 10 MB into the box and one memchr over it",
      "CopyScan/10MB");
  row("Array text expansion, 10 MB of spaces around 64 digits on the real window (Button3)",
      "BM_Expand10MBWindow", 1e3, "ms", "the same expansion over plain data",
      "ExpandPasted/Spaced10MB");
  row("Paint of a plain Qt 6.4 QLineEdit holding a 1 MB hex dump (offscreen, 513 x 20)",
      "BM_PaintPlainLineEdit1MB", 1e3, "ms", "the same line edit holding 64 digits",
      "BM_PaintPlainLineEdit64");
  row("Paint of the box holding a 10 MB hex dump (Qt's line edit holds a window of it)",
      "BM_PaintBox10MB", 1e3, "ms", "the box holding 64 digits", "BM_PaintBox64");
#ifdef BORV_BENCH_WINDOW
  if (heldOk) {
    TableRow("Longest wait of the event loop, 10 MB paste in the box (2 s, cursor blinking)",
             held.heldTurnMs, "ms", "the same with 64 digits in the box", held.idleTurnMs);
    TableRow("Live memory with a 10 MB paste in the box (offscreen)", held.heldMiB, "MiB",
             "the same window before the paste", held.idleMiB);
    TableRow("Live memory after 配列クリア cleared the 10 MB paste", held.clearedMiB, "MiB",
             "the same window before the paste", held.idleMiB);
  }
#endif
  if (results.Has("BM_Expand64Window")) {
    char note[200];
    std::snprintf(note, sizeof note,
                  "Array text on the real window: %.1f ms of the GUI thread's CPU time per "
                  "expansion (%.1f ms real time).",
                  results.CpuSeconds("BM_Expand64Window") * 1e3,
                  results.Seconds("BM_Expand64Window") * 1e3);
    TableNote(note);
  }
  return 0;
}
