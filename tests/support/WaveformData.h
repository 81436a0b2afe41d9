// The 32 steps and the array text as plain data, with the controls' event rules, so the
// step and array-text handlers run without a window. Single-threaded.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "ArrayText.h"

class TWaveformData : public TStepControls {
public:
  std::array<int, StepCount + 1> positions; // index 1..32
  std::array<int, StepCount + 1> bars;
  std::array<std::string, StepCount + 1> labels;
  std::string text = "Edit1";
  std::vector<std::string> errors;
  std::array<int, StepCount + 1> handlerRuns{};
  std::vector<std::string> textHistory; // every text the box was set to

  TWaveformData() {
    positions.fill(StartPosition);
    bars.fill(0);
    labels.fill("00");
    RefreshArrayText(*this);
    textHistory.clear();
  }

  // The step values, 1..32 in order.
  std::array<int, StepCount> Values() const {
    std::array<int, StepCount> v{};
    for (int k = 1; k <= StepCount; ++k) v[k - 1] = bars[k];
    return v;
  }

  int ScrollPosition(int step) const override { return positions.at(step); }
  void SetScrollPosition(int step, int position) override {
    if (position < MinPosition) position = MinPosition;
    if (position > MaxPosition) position = MaxPosition;
    if (positions.at(step) == position) return;
    positions[step] = position;
    RunStepHandler(step);
  }
  int BarPosition(int step) const override { return bars.at(step); }
  void SetBarPosition(int step, int value) override {
    bars.at(step) = value < -128 ? -128 : value > 127 ? 127 : value;
  }
  std::string LabelCaption(int step) const override { return labels.at(step); }
  void SetLabelCaption(int step, const std::string& caption) override { labels.at(step) = caption; }
  std::string ArrayText() const override { return text; }
  void SetArrayText(const std::string& t) override {
    text = t;
    textHistory.push_back(t);
  }
  void RunStepHandler(int step) override {
    ++handlerRuns.at(step);
    ChangeStep(*this, step);
  }
  void ShowArrayTextError(const std::string& message) override { errors.push_back(message); }
};
