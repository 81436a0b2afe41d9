// The main window: 32 editing columns (bar, byte label, scroll bar), the array text with its
// two buttons, the output level and the preview and export buttons. GUI thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "ComCtrls.h"
#include "Dialogs.h"
#include "Forms.h"
#include "LowLVPCM.h"
#include "StdCtrls.h"
#include "Waveform.h"
#include "borvwave.h"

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
  TLowLVPCM* LowLVPCM1 = nullptr;
  TSaveDialog* SaveDialog1 = nullptr;
  void Button1Click(TObject* Sender);
  void Button2Click(TObject* Sender);
  // Engine worker thread.
  void LowLVPCM1BufferEmpty(TObject* Sender);
  void LowLVPCM1PlayStop(TObject* Sender);
  // Plays a WAV file through LowLVPCM1; reports its own failures in "ERROR" boxes.
  void PlayWaveFile(const std::string& FileName);

private:
  class TSteps;

  void CreateSoundComponents();
  std::unique_ptr<TBorvWave> NewWaveFromControls() const;
  // Closes the played file and frees its block, once, from whichever thread gets here first.
  void ReleasePlayback();

  // The playback's file (-1 when none is held), its block buffer and the data bytes not yet
  // read. Written by the GUI thread only while the engine is idle; used by the worker's
  // handlers from Play until OnPlayStop has returned.
  std::atomic<int> FPlayFile{-1};
  BYTE* FPlayBuffer = nullptr;
  std::uint32_t FPlayRemain = 0;

  void CreateDesignedControls();
  template <class T> T* Designed(const std::string& name) const;
  void AttachHandlers();
  // Names and descriptions for screen readers (Unit1Accessible.cpp).
  void NameForAssistiveTechnology();

  std::array<TProgressBar*, StepCount> FProgressBar{};
  std::array<TLabel*, StepCount> FLabel{};
  std::array<TScrollBar*, StepCount> FScrollBar{};
  // The step and array-text rules see the columns and Edit1 through it.
  std::unique_ptr<TSteps> FSteps;
};

extern TForm1* Form1;
