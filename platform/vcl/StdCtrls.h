// The standard controls: label, single-line edit, push button and scroll bar, each over one
// Qt widget. GUI thread only.
#pragma once

#include <string>

#include "Controls.h"

class QLabel;
class TEditWidget;
class QPushButton;
class QScrollBar;

// A caption drawn on its parent; never takes the focus. With AutoSize it takes the size of
// its caption in its font, keeping its top left corner.
class TLabel : public TControl {
public:
  explicit TLabel(TComponent* AOwner);

  const std::string& Caption() const { return FCaption; }
  void SetCaption(const std::string& caption);
  TAlignment Alignment() const { return FAlignment; }
  void SetAlignment(TAlignment alignment);
  TTextLayout Layout() const { return FLayout; }
  void SetLayout(TTextLayout layout);
  bool AutoSize() const { return FAutoSize; }
  void SetAutoSize(bool autoSize);

  void SetBounds(int left, int top, int width, int height) override;

private:
  friend class TLabelWidget;
  QLabel* Label() const;
  void ApplyAlignment();
  void AdjustBounds();

  // Kept as set: the array text reads all 32 captions after every step change.
  std::string FCaption;
  TAlignment FAlignment = taLeftJustify;
  TTextLayout FLayout = tlTop;
  bool FAutoSize = true;
};

// A single-line edit box. Unlike Qt's own it has no length limit: any text may be pasted or
// set, and it is held whole; a long one is shown in part (EditWidget.h says how).
class TEdit : public TWinControl {
public:
  explicit TEdit(TComponent* AOwner);

  std::string Text() const;
  // Sets the text without raising any event; setting the text it holds changes nothing
  // (the cursor and the selection stay).
  void SetText(const std::string& text);

private:
  TEditWidget* Edit() const;
};

class TButton : public TWinControl {
public:
  explicit TButton(TComponent* AOwner);

  std::string Caption() const;
  void SetCaption(const std::string& caption);

  // Raised after the user clicks the button or presses it with the keyboard.
  TNotifyEvent OnClick;

private:
  QPushButton* Button() const;
};

enum TScrollBarKind { sbHorizontal, sbVertical };

// Position runs Min..Max (Min at the top or left). OnChange is raised whenever the position
// really changes, and only then: by the user (arrows, track, dragging, keys, wheel) through
// the event barrier, and by SetPosition directly, so an exception from the handler reaches
// whoever set the position.
class TScrollBar : public TWinControl {
public:
  explicit TScrollBar(TComponent* AOwner);

  TScrollBarKind Kind() const { return FKind; }
  void SetKind(TScrollBarKind kind);
  int Min() const;
  void SetMin(int min);
  int Max() const;
  void SetMax(int max);
  int Position() const;
  void SetPosition(int position);
  int SmallChange() const;
  void SetSmallChange(int change);
  int LargeChange() const;
  void SetLargeChange(int change);
  // The thumb's share of the range; 0 gives the standard thumb.
  int PageSize() const { return FPageSize; }
  void SetPageSize(int pageSize);

  TNotifyEvent OnChange;

  // Assistive technology reads (and may set) the position as it is, or, once reversed around
  // base, as base - Position: a vertical bar whose top stands for its highest value then
  // reads that way. The mapping is its own inverse.
  void SetAccessibleValueReversed(int base);
  int AccessibleValueOf(int position) const {
    return FAccessibleReversed ? FAccessibleBase - position : position;
  }

private:
  QScrollBar* Bar() const;
  void SetRangeKeepingEvent(int min, int max);
  void Change();

  TScrollBarKind FKind = sbHorizontal;
  int FPageSize = 0;
  bool FAccessibleReversed = false;
  int FAccessibleBase = 0;
};
