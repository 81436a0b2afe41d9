// What assistive technology (a screen reader) hears for each control of the main window:
// names and descriptions only, nothing that shows on the screen. GUI thread.
#include "Unit1.h"
#include "Waveform.h"
#include "borvwave.h"

namespace {

std::string StepName(int step) {
  return "ステップ " + std::to_string(step);
}

} // namespace

void TForm1::NameForAssistiveTechnology() {
  SetAccessibleDescription("32 ステップの波形を作り、試聴して WAV ファイルに書き出す");
  for (int k = 1; k <= StepCount; ++k) {
    ProgressBar(k)->SetAccessibleName(StepName(k));
    // Read as the share it fills: 0 at the lowest value, 100 at the highest.
    ProgressBar(k)->SetAccessibleDescription(StepName(k) +
                                             " の値 (-128 から 127) を満ちた割合で示す");
    // Read as the step's value, like the bar above it: the thumb at the top is 127.
    ScrollBar(k)->SetAccessibleName(StepName(k));
    ScrollBar(k)->SetAccessibleValueReversed(StepValueFromPosition(0));
    ScrollBar(k)->SetAccessibleDescription(StepName(k) + " の値を変える (上ほど大きい)");
    Label(k)->SetAccessibleDescription(StepName(k) + " の値の 16 進表記");
  }
  Edit1->SetAccessibleName(Label35->Caption() + "の配列");
  Edit1->SetAccessibleDescription("32 ステップの値を 16 進 64 桁で表したもの。「" +
                                  Button3->Caption() + "」で波形に読み込む");
  UpDown34->SetAccessibleName(Label37->Caption());
  UpDown34->SetAccessibleDescription("試聴の音量 (0 から 100)");
  Label34->SetAccessibleDescription(Label37->Caption() + "の値");
  Button1->SetAccessibleDescription("波形を " + std::to_string(PreviewFrequency) + " Hz の音で " +
                                    std::to_string(PreviewFile.DataSize / PreviewFile.ByteRate) +
                                    " 秒間鳴らす");
  Button2->SetAccessibleDescription("波形の 1 周期を WAV ファイルに書き出す");
  Button3->SetAccessibleDescription("配列の 16 進を波形に読み込む");
  Button4->SetAccessibleDescription("配列を空にする");
}
