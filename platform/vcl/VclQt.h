// Conversions at the boundary between the class library's vocabulary and Qt. Internal to
// platform/vcl; GUI thread.
#pragma once

#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QColor>
#include <QString>
#include <string>

#include "Controls.h"

class QLineEdit;

QColor QtColor(TColor color);

// Gives an edit box the accessible interface of the class library's edit boxes (in
// EditAccessible.cpp) and lets its Tab-focus selection follow the focus announcement.
void MakeEditAccessible(QLineEdit* edit);

inline QString QtText(const std::string& utf8) {
  return QString::fromUtf8(utf8);
}
inline std::string VclText(const QString& text) {
  return text.toUtf8().toStdString();
}

// A widget that assistive technology reads as a value: the subclass says what the value and
// its range are; its text is the value.
class TValueAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
  TValueAccessible(QWidget* widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return QString::number(currentValue().toInt());
    return QAccessibleWidget::text(t);
  }
};
