// Conversions at the boundary between the class library's vocabulary and Qt. Internal to
// platform/vcl; GUI thread.
#pragma once

#include <QColor>
#include <QString>
#include <string>

#include "Controls.h"

QColor QtColor(TColor color);

inline QString QtText(const std::string& utf8) {
  return QString::fromUtf8(utf8);
}
inline std::string VclText(const QString& text) {
  return text.toUtf8().toStdString();
}
