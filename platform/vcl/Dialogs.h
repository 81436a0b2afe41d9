// The save dialog: a modal file chooser over Qt's own dialog. GUI thread only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Classes.h"

// Filter holds pairs "description|pattern|description|pattern..."; a pattern may list
// several masks separated by ";". The masks match names whatever their case. The dialog
// asks nothing before an existing file is chosen, adds no extension, and opens on the full
// name chosen last time (empty at first). While it is open no other window takes input.
class TSaveDialog : public TComponent {
public:
  explicit TSaveDialog(TComponent* AOwner);

  const std::string& Filter() const { return FFilter; }
  void SetFilter(std::string filter) { FFilter = std::move(filter); }
  const std::string& FileName() const { return FFileName; }
  void SetFileName(std::string fileName) { FFileName = std::move(fileName); }

  // True when the user chose a name, which is then in FileName; false when cancelled.
  bool Execute();

  // The filter as (description, masks) pairs; an odd trailing description gets no masks.
  static std::vector<std::pair<std::string, std::vector<std::string>>>
  ParseFilter(const std::string& filter);

private:
  std::string FFilter;
  std::string FFileName;
};
