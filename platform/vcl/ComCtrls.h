// The common controls: progress bar and up-down arrows. GUI thread only.
#pragma once

#include <functional>

#include "Controls.h"

class QProgressBar;
class TUpDownWidget;

enum TProgressBarOrientation { pbHorizontal, pbVertical };

// The share of Min..Max that Position fills, in whole per cent rounded to the nearest (0 for
// an empty range): what assistive technology reads as a bar's value.
int ProgressBarShare(int min, int max, int position);

// A bar filled over Min..Max (from the bottom when vertical), drawn smooth, without text.
// Position is kept within the range and reads back exactly the signed value stored.
// Assistive technology reads it as the share it fills (0 to 100), whatever the range.
class TProgressBar : public TWinControl {
public:
  explicit TProgressBar(TComponent* AOwner);

  TProgressBarOrientation Orientation() const { return FOrientation; }
  void SetOrientation(TProgressBarOrientation orientation);
  int Min() const { return FMin; }
  void SetMin(int min);
  int Max() const { return FMax; }
  void SetMax(int max);
  int Position() const { return FPosition; }
  void SetPosition(int position);

private:
  QProgressBar* Bar() const;
  void Apply();

  TProgressBarOrientation FOrientation = pbHorizontal;
  int FMin = 0;
  int FMax = 100;
  int FPosition = 0;
};

enum TUDOrientation { udHorizontal, udVertical };
enum TUDBtnType { btNext, btPrev };

using TUDClickEvent = std::function<void(TObject* Sender, TUDBtnType Button)>;

// Two arrow buttons that step Position by Increment within Min..Max. With horizontal arrows
// the right one is btNext (up) and the left one btPrev (down). OnClick follows every change
// made by an arrow; at an end without Wrap an arrow changes nothing and raises nothing.
// Assistive technology sees it as a spin box with its value and two pressable arrows.
class TUpDown : public TWinControl {
public:
  explicit TUpDown(TComponent* AOwner);

  TUDOrientation Orientation() const { return FOrientation; }
  void SetOrientation(TUDOrientation orientation);
  int Min() const { return FMin; }
  void SetMin(int min);
  int Max() const { return FMax; }
  void SetMax(int max);
  int Position() const { return FPosition; }
  // Sets the position without raising OnClick, as the class library does.
  void SetPosition(int position);
  int Increment() const { return FIncrement; }
  void SetIncrement(int increment) { FIncrement = increment; }
  bool Wrap() const { return FWrap; }
  void SetWrap(bool wrap) { FWrap = wrap; }

  TUDClickEvent OnClick;

  // What an arrow does; the widget calls it through the event barrier.
  void Click(TUDBtnType button);

  // The arrows are named after the up-down: "出力レベル" gives "出力レベルを減らす" and
  // "出力レベルを増やす".
  void SetAccessibleName(const std::string& name) override;

private:
  TUpDownWidget* Arrows() const;
  void Store(int position);

  TUDOrientation FOrientation = udVertical;
  int FMin = 0;
  int FMax = 100;
  int FPosition = 0;
  int FIncrement = 1;
  bool FWrap = false;
};
