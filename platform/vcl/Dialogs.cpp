#include "Dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QPointer>
#include <QSettings>

#include "VclQt.h"

namespace {

// Keeps empty parts, so positions stay aligned: "a||b" gives "a", "" and "b". Empty text gives one
// empty part, not none.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    const auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// Qt's file dialog keeps its last folder, its history and its view in the user's
// QtProject.conf, and the next run reads them back; the program keeps nothing between runs, so
// that file is neither read nor written: Qt's settings are put under /dev/null, which is a
// device, so nothing can be opened or made below it. The dialog still remembers the last name
// for as long as the program runs (FileName).
void KeepNoSettings() {
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, "/dev/null");
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, "/dev/null");
}

} // namespace

TSaveDialog::TSaveDialog(TComponent* AOwner) : TComponent(AOwner) {}

std::vector<std::pair<std::string, std::vector<std::string>>>
TSaveDialog::ParseFilter(const std::string& filter) {
  std::vector<std::pair<std::string, std::vector<std::string>>> entries;
  if (filter.empty()) return entries;
  const auto parts = Split(filter, '|');
  // Even parts are descriptions, odd ones their masks: "Text|*.txt;*.log|All" gives Text with two
  // masks, then All with none.
  for (std::size_t i = 0; i < parts.size(); i += 2) {
    std::vector<std::string> masks;
    if (i + 1 < parts.size())
      for (auto& mask : Split(parts[i + 1], ';'))
        if (!mask.empty()) masks.push_back(mask);
    entries.emplace_back(parts[i], std::move(masks));
  }
  return entries;
}

bool TSaveDialog::Execute() {
  QPointer<QWidget> active = QApplication::activeWindow();
  QPointer<QWidget> focus = QApplication::focusWidget();

  KeepNoSettings();
  bool chosen = false;
  {
    QFileDialog dialog(active);
    dialog.setObjectName(QtText(Name()));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // Qt's own dialog: its masks ignore case, as the class library's do.
    dialog.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::DontConfirmOverwrite |
                      QFileDialog::HideNameFilterDetails);
    QStringList filters;
    for (const auto& [description, masks] : ParseFilter(FFilter)) {
      QStringList qtMasks;
      for (const auto& m : masks) qtMasks << QtText(m);
      // Qt reads the masks from the last parenthesis and shows only what stands before it.
      filters << QtText(description) + " (" + qtMasks.join(' ') + ")";
    }
    if (!filters.isEmpty()) dialog.setNameFilters(filters);
    // The name as the file system's bytes, whether or not they are UTF-8.
    if (!FFileName.empty()) dialog.selectFile(QtPath(FFileName));
    dialog.setWindowModality(Qt::ApplicationModal);

    chosen = dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty();
    if (chosen) FFileName = VclPath(dialog.selectedFiles().constFirst());
  }
  // Only once the dialog window is gone: its going would otherwise undo the activation.
  if (active) active->activateWindow();
  if (focus) focus->setFocus(Qt::OtherFocusReason);
  return chosen;
}
