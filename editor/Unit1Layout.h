// The main window as designed: its settings and one row per control (or per column of 32
// numbered controls), in the order the form creates them. Data only.
#pragma once

#include <array>

#include "Controls.h"
#include "Waveform.h"

struct TDesignedForm {
  const char* name;
  const char* caption;
  int left, top, width, height; // outer frame
  TColor color;
  std::array<const char*, 2> fontFamilies; // the first one installed is used
  int fontPixels;
};

inline constexpr TDesignedForm DesignedForm = {
    .name = "Form1",
    .caption = "Borv ver1.0a",
    .left = 269,
    .top = 265,
    .width = 541,
    .height = 365,
    .color = clBtnFace,
    // The second is the first's metric twin on Linux.
    .fontFamilies = {"ＭＳ Ｐゴシック", "IPAPGothic"},
    .fontPixels = 12,
};

enum class TDesignedClass { Label, ProgressBar, ScrollBar, Edit, Button, UpDown };

// A numbered row stands for StepCount controls named name1..name32, the k-th placed
// ColumnSpacing * (k - 1) to the right of the first, with tab order tabOrder + k - 1.
inline constexpr int ColumnSpacing = 16;

struct TDesignedControl {
  const char* name;
  TDesignedClass type;
  int left, top, width, height;
  bool numbered = false;
  int tabOrder = -1; // -1: the control has none
  bool tabStop = false;
  const char* text = nullptr; // caption, or the designed text of an edit box
  int min = 0, max = 0, position = 0;
  bool vertical = false; // bars and scroll bars; up-down arrows are horizontal otherwise
  bool centred = false;  // labels: across and down
  bool autoSize = true;  // labels
  bool white = false;    // labels: white background
};

inline constexpr TDesignedControl DesignedControls[] = {
    {.name = "ProgressBar",
     .type = TDesignedClass::ProgressBar,
     .left = 8,
     .top = 24,
     .width = 17,
     .height = 132,
     .numbered = true,
     .tabOrder = 0,
     .tabStop = false,
     .min = -128,
     .max = 127,
     .position = 0,
     .vertical = true},
    {.name = "Label",
     .type = TDesignedClass::Label,
     .left = 8,
     .top = 160,
     .width = 17,
     .height = 17,
     .numbered = true,
     .text = "00",
     .centred = true,
     .autoSize = false,
     .white = true},
    {.name = "Button1",
     .type = TDesignedClass::Button,
     .left = 368,
     .top = 304,
     .width = 75,
     .height = 25,
     .tabOrder = 32,
     .tabStop = true,
     .text = "１秒視聴"},
    {.name = "Button2",
     .type = TDesignedClass::Button,
     .left = 448,
     .top = 304,
     .width = 75,
     .height = 25,
     .tabOrder = 33,
     .tabStop = true,
     .text = "ATS用WAVE"},
    {.name = "Label34",
     .type = TDesignedClass::Label,
     .left = 288,
     .top = 312,
     .width = 33,
     .height = 17,
     .text = "50",
     .centred = true,
     .autoSize = false,
     .white = true},
    {.name = "UpDown34",
     .type = TDesignedClass::UpDown,
     .left = 328,
     .top = 312,
     .width = 25,
     .height = 17,
     .tabOrder = 34,
     .tabStop = false,
     .min = 0,
     .max = 100,
     .position = 50},
    {.name = "Label35",
     .type = TDesignedClass::Label,
     .left = 8,
     .top = 8,
     .width = 57,
     .height = 12,
     .text = "波形データ"},
    {.name = "Label37",
     .type = TDesignedClass::Label,
     .left = 288,
     .top = 296,
     .width = 57,
     .height = 12,
     .text = "出力レベル"},
    {.name = "ScrollBar",
     .type = TDesignedClass::ScrollBar,
     .left = 8,
     .top = 184,
     .width = 17,
     .height = 80,
     .numbered = true,
     .tabOrder = 35,
     .tabStop = true,
     .min = MinPosition,
     .max = MaxPosition,
     .position = StartPosition,
     .vertical = true},
    {.name = "Edit1",
     .type = TDesignedClass::Edit,
     .left = 8,
     .top = 272,
     .width = 513,
     .height = 20,
     .tabOrder = 67,
     .tabStop = true,
     .text = "Edit1"},
    {.name = "Button3",
     .type = TDesignedClass::Button,
     .left = 8,
     .top = 304,
     .width = 73,
     .height = 25,
     .tabOrder = 68,
     .tabStop = true,
     .text = "配列展開"},
    {.name = "Button4",
     .type = TDesignedClass::Button,
     .left = 88,
     .top = 304,
     .width = 73,
     .height = 25,
     .tabOrder = 69,
     .tabStop = true,
     .text = "配列クリア"},
};
