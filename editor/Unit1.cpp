/*
 * Builds the main window from the DesignedControls table and connects its controls to the step and
 * array-text rules. The constructor creates the controls, looks each one up by name to fill the
 * member pointers, and attaches the handlers last. From then on a scroll bar change goes through
 * ScrollBarChange to ChangeStep, which works back on the controls through TSteps. The array text
 * travels the other way when Button3 hands the same adapter to ExpandArrayText. All of this
 * belongs to the GUI thread.
 */
#include "Unit1.h"

#include "ArrayText.h"
#include "StrUtils.h"
#include "Unit1Layout.h"

TForm1* Form1 = nullptr;

// The columns and the text box as the step and array-text rules see them.
class TForm1::TSteps final : public TStepControls {
public:
  explicit TSteps(TForm1& form) : F(form) {}

  int ScrollPosition(int step) const override { return F.ScrollBar(step)->Position(); }
  // Moving the bar fires its OnChange, so ChangeStep can run for this step before the call
  // returns.
  void SetScrollPosition(int step, int position) override {
    F.ScrollBar(step)->SetPosition(position);
  }
  int BarPosition(int step) const override { return F.ProgressBar(step)->Position(); }
  void SetBarPosition(int step, int value) override { F.ProgressBar(step)->SetPosition(value); }
  std::string LabelCaption(int step) const override { return F.Label(step)->Caption(); }
  void SetLabelCaption(int step, const std::string& caption) override {
    F.Label(step)->SetCaption(caption);
  }
  std::string ArrayText() const override { return F.Edit1->Text(); }
  void SetArrayText(const std::string& text) override { F.Edit1->SetText(text); }
  // Runs the same rule without moving the scroll bar, for a step whose position is already right
  // and so fires no change event.
  void RunStepHandler(int step) override { F.ScrollBarChange(step, &F); }
  void ShowArrayTextError(const std::string& message) override {
    Application->MessageBox(message, ArrayTextErrorCaption, MB_OK);
  }

private:
  TForm1& F;
};

// FSteps only stores a reference to the form here, so it may be made before any control exists.
TForm1::TForm1(TComponent* AOwner) : TForm(AOwner), FSteps(std::make_unique<TSteps>(*this)) {
  SetName(DesignedForm.name);
  SetCloseBoxOnly();
  SetCaption(DesignedForm.caption);
  SetColor(DesignedForm.color);
  // Has to come before CreateDesignedControls, because captions are measured in this font.
  SetFont({DesignedForm.fontFamilies.begin(), DesignedForm.fontFamilies.end()},
          DesignedForm.fontPixels);
  SetBounds(DesignedForm.left, DesignedForm.top, DesignedForm.width, DesignedForm.height);

  CreateDesignedControls();
  for (int k = 1; k <= StepCount; ++k) {
    FProgressBar[k - 1] = Designed<TProgressBar>("ProgressBar" + std::to_string(k));
    FLabel[k - 1] = Designed<TLabel>("Label" + std::to_string(k));
    FScrollBar[k - 1] = Designed<TScrollBar>("ScrollBar" + std::to_string(k));
  }
  Button1 = Designed<TButton>("Button1");
  Button2 = Designed<TButton>("Button2");
  Label34 = Designed<TLabel>("Label34");
  UpDown34 = Designed<TUpDown>("UpDown34");
  Label35 = Designed<TLabel>("Label35");
  Label37 = Designed<TLabel>("Label37");
  Edit1 = Designed<TEdit>("Edit1");
  Button3 = Designed<TButton>("Button3");
  Button4 = Designed<TButton>("Button4");

  CreateSoundComponents();
  // Reads the captions of Label35, Label37 and Button3, so the lookups above must be done first.
  NameForAssistiveTechnology();
  // Only now: the designed positions above must not run any handler.
  AttachHandlers();
}

// Members outlive the destructor body, so FSteps still exists while the components are destroyed.
// Form1 is cleared only if it points to this window.
TForm1::~TForm1() {
  DestroyComponents();
  if (Form1 == this) Form1 = nullptr;
}

// The cast gives null both for a missing name and for a control of another class, so a mismatch
// with the table stops construction instead of leaving a null pointer.
template <class T> T* TForm1::Designed(const std::string& name) const {
  auto* component = dynamic_cast<T*>(FindComponent(name));
  if (!component) throw Exception("The designed layout has no " + name);
  return component;
}

void TForm1::CreateDesignedControls() {
  for (const TDesignedControl& row : DesignedControls) {
    const int count = row.numbered ? StepCount : 1;
    for (int k = 1; k <= count; ++k) {
      TControl* control = nullptr;
      // Stays null for labels, which therefore get no tab settings.
      TWinControl* focusable = nullptr;
      // Each control is named and put on the form before its designed properties are set, as
      // a form description is read: a caption is then measured in the form's font, never in
      // the default one (a Japanese caption would send Qt through a font fallback search).
      auto adopt = [&](auto* created) {
        created->SetName(row.numbered ? row.name + std::to_string(k) : std::string(row.name));
        created->SetParent(this);
        return created;
      };
      switch (row.type) {
      case TDesignedClass::Label: {
        auto* label = adopt(new TLabel(this));
        label->SetAutoSize(row.autoSize);
        if (row.centred) {
          label->SetAlignment(taCenter);
          label->SetLayout(tlCenter);
        }
        if (row.white) label->SetColor(clWhite);
        label->SetCaption(row.text);
        control = label;
        break;
      }
      case TDesignedClass::ProgressBar: {
        auto* bar = adopt(new TProgressBar(this));
        bar->SetOrientation(row.vertical ? pbVertical : pbHorizontal);
        bar->SetMin(row.min);
        bar->SetMax(row.max);
        bar->SetPosition(row.position);
        control = focusable = bar;
        break;
      }
      case TDesignedClass::ScrollBar: {
        auto* bar = adopt(new TScrollBar(this));
        bar->SetKind(row.vertical ? sbVertical : sbHorizontal);
        bar->SetMin(row.min);
        bar->SetMax(row.max);
        bar->SetPosition(row.position);
        bar->SetPageSize(0);
        bar->SetSmallChange(1);
        bar->SetLargeChange(1);
        control = focusable = bar;
        break;
      }
      case TDesignedClass::Edit: {
        auto* edit = adopt(new TEdit(this));
        edit->SetText(row.text);
        control = focusable = edit;
        break;
      }
      case TDesignedClass::Button: {
        auto* button = adopt(new TButton(this));
        button->SetCaption(row.text);
        control = focusable = button;
        break;
      }
      case TDesignedClass::UpDown: {
        auto* upDown = adopt(new TUpDown(this));
        upDown->SetOrientation(row.vertical ? udVertical : udHorizontal);
        upDown->SetMin(row.min);
        upDown->SetMax(row.max);
        upDown->SetPosition(row.position);
        upDown->SetIncrement(1);
        upDown->SetWrap(false);
        control = focusable = upDown;
        break;
      }
      }
      // ScrollBar3 lands at 8 + 16 * 2 = 40. Columns are 17 wide but 16 apart, so neighbours share
      // one pixel.
      control->SetBounds(row.left + ColumnSpacing * (k - 1), row.top, row.width, row.height);
      if (focusable) {
        focusable->SetTabStop(row.tabStop);
        // The 32 scroll bars start at 35 and take 35 to 66, which is why Edit1 follows with 67. A
        // new numbered row needs 32 free places.
        if (row.tabOrder >= 0) focusable->SetTabOrder(row.tabOrder + k - 1);
      }
    }
  }
}

void TForm1::AttachHandlers() {
  OnCreate = [this](TObject* sender) { FormCreate(sender); };
  // k is captured by value, so each bar keeps its own step number after the loop ends.
  for (int k = 1; k <= StepCount; ++k)
    ScrollBar(k)->OnChange = [this, k](TObject* sender) { ScrollBarChange(k, sender); };
  UpDown34->OnClick = [this](TObject* sender, TUDBtnType button) { UpDown34Click(sender, button); };
  Button3->OnClick = [this](TObject* sender) { Button3Click(sender); };
  Button4->OnClick = [this](TObject* sender) { Button4Click(sender); };
}

void TForm1::ScrollBarChange(int step, TObject*) {
  ChangeStep(*FSteps, step);
}

// Pads to three characters, so 50 shows as " 50" and 100 fills the width.
void TForm1::UpDown34Click(TObject*, TUDBtnType) {
  Label34->SetCaption(Format("%3d", UpDown34->Position()));
}

// Replaces the designed text "Edit1" with the joined labels, which start as 32 times "00", or 64
// zeros.
void TForm1::FormCreate(TObject*) {
  RefreshArrayText();
}

// The leading :: picks the free function; without it the name would find this member, which takes
// no argument.
void TForm1::RefreshArrayText() {
  ::RefreshArrayText(*FSteps);
}

void TForm1::Button3Click(TObject*) {
  ExpandArrayText(*FSteps);
}

// Empties the box only. The steps keep their values, and the next step change writes the full text
// again.
void TForm1::Button4Click(TObject*) {
  Edit1->SetText("");
}
