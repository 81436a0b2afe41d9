// Expanding the array text into the 32 steps: a 64-digit text and 1 MB pasted texts through
// ExpandArrayText over plain data, and (with Qt) a 64-digit text on the real window by its
// button, each beside the plainest code that reads the same bytes. GUI thread only.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ArrayText.h"
#include "BenchResults.h"
#include "BenchTable.h"
#include "WaveformData.h"

#ifdef BORV_BENCH_WINDOW
#include <QApplication>
#include <QTest>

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

// About 1 MB as a user might paste it: an upper-case hex dump with spaces (too long, so
// refused after the length count), or Japanese prose (every character through iconv).
std::string Pasted(const std::string& unit) {
  std::string text;
  while (text.size() + unit.size() <= (1u << 20)) text += unit;
  return text;
}
const std::string kHexDump = Pasted("7F 80 0A BC 12 34 56 78 9A BC DE F0 00 FF 01 FE\n");
const std::string kJapanese = Pasted("波形の値を十六進で書いてください。");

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

void ExpandPasted(benchmark::State& state, const std::string& pasted) {
  TBenchSteps steps;
  for (auto _ : state) {
    steps.text = pasted;
    ExpandArrayText(steps);
  }
  if (steps.lastError != NotationInvalidMessage) state.SkipWithError("the text was not refused");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pasted.size()));
}
void BM_Expand1MBHexDump(benchmark::State& state) {
  ExpandPasted(state, kHexDump);
}
BENCHMARK(BM_Expand1MBHexDump)->Unit(benchmark::kMillisecond);
void BM_Expand1MBJapanese(benchmark::State& state) {
  ExpandPasted(state, kJapanese);
}
BENCHMARK(BM_Expand1MBJapanese)->Unit(benchmark::kMillisecond);

// The least any reading of a pasted text costs: a copy into the box and one scan of it.
void BM_CopyScan1MB(benchmark::State& state) {
  std::string box;
  for (auto _ : state) {
    box = kHexDump;
    benchmark::DoNotOptimize(std::memchr(box.data(), '\0', box.size()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kHexDump.size()));
}
BENCHMARK(BM_CopyScan1MB)->Unit(benchmark::kMillisecond);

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
  row("Array text expansion, 1 MB pasted hex dump (refused)", "BM_Expand1MBHexDump", 1e3, "ms",
      "copy of 1 MB into the box and one memchr over it", "BM_CopyScan1MB");
  row("Array text expansion, 1 MB pasted Japanese text (refused)", "BM_Expand1MBJapanese", 1e3,
      "ms", "copy of 1 MB into the box and one memchr over it", "BM_CopyScan1MB");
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
