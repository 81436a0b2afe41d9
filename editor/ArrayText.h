// The array text: the waveform as 64 hex digits, rebuilt after every step change and
// expanded back into the 32 steps. Runs on the thread that owns the controls (the GUI).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "Waveform.h"

inline constexpr const char* ArrayTextErrorCaption = "ERROR";
inline constexpr const char* NotationInvalidMessage = "記述が不正です。";
inline constexpr const char* ValueInvalidMessage = "値が不正です。";

// The 32 columns and the text box as the step and array-text handlers see them. Steps are
// numbered 1..32. The window implements it over its controls; tests over plain data.
class TStepControls {
public:
  virtual ~TStepControls() = default;
  virtual int ScrollPosition(int step) const = 0;
  // Like a scroll bar: runs the step's change handler itself when the position changes.
  virtual void SetScrollPosition(int step, int position) = 0;
  virtual int BarPosition(int step) const = 0;
  virtual void SetBarPosition(int step, int value) = 0;
  virtual std::string LabelCaption(int step) const = 0;
  virtual void SetLabelCaption(int step, const std::string& caption) = 0;
  virtual std::string ArrayText() const = 0;
  virtual void SetArrayText(const std::string& text) = 0;
  // The step's own change handler (the one the scroll bar's change event runs).
  virtual void RunStepHandler(int step) = 0;
  // A modal box with the caption "ERROR", OK only, no icon.
  virtual void ShowArrayTextError(const std::string& message) = 0;
};

// The change rule of one step: bar from the position, label from the bar, then the text.
void ChangeStep(TStepControls& controls, int step);

// Joins the 32 labels into the text box.
void RefreshArrayText(TStepControls& controls);

// Reads the text box into the 32 steps, or reports why it cannot; a refused text changes
// no step.
void ExpandArrayText(TStepControls& controls);

// ---- The rules themselves, for the handlers above and for tests ----

// Lowers ASCII letters and drops ASCII spaces; every other character stays.
std::string CleanArrayText(std::string_view text);

enum class TArrayTextFault { None, Notation, Value };

// Length test (64 code page 932 units) first, then the character test (0-9, a-f).
TArrayTextFault CheckArrayText(std::string_view cleaned);

// The 32 bytes of a cleaned text that passed CheckArrayText.
std::array<int, StepCount> ArrayTextBytes(std::string_view cleaned);
