// The text of an X selection (the clipboard or the primary selection) owned by another
// program, read without stopping the event loop. Internal to platform/vcl; GUI thread.
//
// Qt 6.4 reads such a selection by asking its owner and waiting for each answer with the
// event loop stopped, up to 5 s a question (QXcbClipboard::clipboard_timeout, a constant
// with no setting), and one QClipboard::text() asks up to three questions: an owner that
// answers once and then stops (xclip -loops 1 going away, a stopped process) held the window
// 30 s on Ctrl+V and 15 s on the text box's menu. This asks over Qt's own X connection and
// takes the answers as the event loop brings them, each within AnswerMs of the last; the
// window answers throughout, and a paste that gets no answer in time does nothing.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QClipboard>
#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <optional>

class TSelectionRead final : public QObject, public QAbstractNativeEventFilter {
public:
  static constexpr int AnswerMs = 5000;
  using TDone = std::function<void(std::optional<QString>)>;

  // Whether the selection of the mode belongs to another X client, whose answers Qt would
  // wait for: on the xcb platform only, and not while this program owns it.
  static bool Foreign(QClipboard::Mode mode);

  // Asks for the selection's text at once; done gets it from the event loop, or nothing
  // when the owner refused it or stopped answering. Nothing comes once this is deleted
  // (with its parent, or to read anew).
  TSelectionRead(QObject* parent, QClipboard::Mode mode, TDone done);
  ~TSelectionRead() override;

protected:
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

private:
  void Ask(std::uint32_t target);
  // The property's value, read whole and deleted; false when the server has none.
  bool Take(QByteArray& data, std::uint32_t& type);
  // The text in the form it was asked for: UTF-8, else Latin-1.
  QString Decoded(const QByteArray& data) const;
  void End(std::optional<QString> text);

  void* FConnection = nullptr;
  std::uint32_t FWindow = 0, FSelection = 0, FProperty = 0, FUtf8 = 0, FIncr = 0, FTarget = 0;
  bool FIncremental = false, FEnded = false;
  QByteArray FData;
  QTimer FDeadline;
  TDone FDone;
};
