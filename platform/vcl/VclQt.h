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

// A file name's bytes as Qt text and back, without loss: valid UTF-8 reads as it is, and each
// byte outside it becomes the lone surrogate U+DC80..U+DCFF, as Python's "surrogateescape"
// does. Qt 6.4's QFile::decodeName turns such bytes into U+FFFD, which names another file.
inline QString QtPath(const std::string& bytes) {
  // The length of the strict UTF-8 sequence at `at` (no overlong forms, no surrogates, no more
  // than U+10FFFF), or 0.
  const auto sequence = [&](std::size_t at) -> std::size_t {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[at + k]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
      length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
      length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
      length = 4;
    else
      return 0;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    if (at + length > bytes.size() || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
      if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
    return length;
  };
  QString text;
  std::size_t run = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    if (const std::size_t length = sequence(at)) {
      at += length;
      continue;
    }
    text += QString::fromUtf8(bytes.data() + run, static_cast<qsizetype>(at - run));
    text += QChar(static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(bytes[at])));
    run = ++at;
  }
  return text + QString::fromUtf8(bytes.data() + run, static_cast<qsizetype>(bytes.size() - run));
}
inline std::string VclPath(const QString& text) {
  std::string bytes;
  qsizetype run = 0;
  for (qsizetype at = 0; at < text.size(); ++at) {
    const char16_t unit = text[at].unicode();
    const bool escaped =
        unit >= 0xDC80 && unit <= 0xDCFF && !(at > 0 && text[at - 1].isHighSurrogate());
    if (!escaped) continue;
    bytes += text.mid(run, at - run).toUtf8().toStdString();
    bytes += static_cast<char>(unit - 0xDC00);
    run = at + 1;
  }
  return bytes + text.mid(run).toUtf8().toStdString();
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
