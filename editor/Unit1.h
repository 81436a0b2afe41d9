// The main window: 32 editing columns (bar, byte label, scroll bar), the array text with its
// two buttons, the output level and the preview and export buttons. GUI thread.
#pragma once

#include <array>
#include <memory>

#include "ComCtrls.h"
#include "Forms.h"
#include "StdCtrls.h"
#include "Waveform.h"

class TForm1 : public TForm {
public:
  explicit TForm1(TComponent* AOwner);
  ~TForm1() override;

  // ---- Designed components, in the order of the form description ----
  // The numbered ones take the step, 1..32: ProgressBar(7) is ProgressBar7.
  TProgressBar* ProgressBar(int step) const { return FProgressBar.at(step - 1); }
  TLabel* Label(int step) const { return FLabel.at(step - 1); }
  TButton* Button1 = nullptr;
  TButton* Button2 = nullptr;
  TLabel* Label34 = nullptr;
  TUpDown* UpDown34 = nullptr;
  TLabel* Label35 = nullptr;
  TLabel* Label37 = nullptr;
  TScrollBar* ScrollBar(int step) const { return FScrollBar.at(step - 1); }
  // LowLVPCM1: in the sound section below.
  TEdit* Edit1 = nullptr;
  TButton* Button3 = nullptr;
  TButton* Button4 = nullptr;
  // SaveDialog1: in the sound section below.

  // ---- Event handlers ----
  // ScrollBar1Change..ScrollBar32Change: the change rule of one step.
  void ScrollBarChange(int step, TObject* Sender);
  // Button1Click: in the sound section below.
  void UpDown34Click(TObject* Sender, TUDBtnType Button);
  // Button2Click: in the sound section below.
  void FormCreate(TObject* Sender);
  // LowLVPCM1BufferEmpty, LowLVPCM1PlayStop: in the sound section below.
  void Button3Click(TObject* Sender);
  void Button4Click(TObject* Sender);

  // Sets Edit1 to the 32 label captions joined.
  void RefreshArrayText();

  // ---- Sound: preview, export and the playback feed (defined under wavefile/) ----
  // Button1Click, Button2Click, LowLVPCM1 with LowLVPCM1BufferEmpty and LowLVPCM1PlayStop,
  // PlayWaveFile, SaveDialog1 and the feed's fields FPlayFile, FPlayBuffer, FPlayRemain.

private:
  class TSteps;

  void CreateDesignedControls();
  template <class T> T* Designed(const std::string& name) const;
  void AttachHandlers();

  std::array<TProgressBar*, StepCount> FProgressBar{};
  std::array<TLabel*, StepCount> FLabel{};
  std::array<TScrollBar*, StepCount> FScrollBar{};
  // The step and array-text rules see the columns and Edit1 through it.
  std::unique_ptr<TSteps> FSteps;
};

extern TForm1* Form1;
