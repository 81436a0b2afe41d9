/*
 * Reads text from an X11 selection through xcb without blocking on the program that owns it. The
 * constructor creates a receiving window, hooks into Qt's native events and asks for UTF-8;
 * nativeEventFilter then picks up the answer, whole or in parts, and Take empties the window
 * property it arrives in. Each path finishes in End, which passes the text, or an empty optional
 * on failure, to the callback from the event loop and schedules the object's deletion.
 */
#include "SelectionRead.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <cstdlib>

#include "X11Native.h"

namespace {

xcb_atom_t SelectionAtom(xcb_connection_t* connection, QClipboard::Mode mode) {
  return mode == QClipboard::Selection ? xcb_atom_t{XCB_ATOM_PRIMARY}
                                       : X11Atom(connection, "CLIPBOARD");
}

} // namespace

// True only when another client holds the selection: modes other than the two handled, a selection
// this program owns and one with no owner all give false. Asking for the owner waits for the X
// server's reply, not for the owning program.
bool TSelectionRead::Foreign(QClipboard::Mode mode) {
  xcb_connection_t* connection = X11Connection();
  if (!connection || (mode != QClipboard::Clipboard && mode != QClipboard::Selection)) return false;
  const QClipboard* clipboard = QGuiApplication::clipboard();
  if (mode == QClipboard::Clipboard ? clipboard->ownsClipboard() : clipboard->ownsSelection())
    return false;
  xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
      connection, xcb_get_selection_owner(connection, SelectionAtom(connection, mode)), nullptr);
  const bool owned = reply && reply->owner != XCB_NONE;
  std::free(reply);
  return owned;
}

TSelectionRead::TSelectionRead(QObject* parent, QClipboard::Mode mode, TDone done)
    : QObject(parent), FDone(std::move(done)) {
  auto* connection = X11Connection();
  FConnection = connection;
  if (!connection) {
    // End queues the callback, so even this early failure never calls it from inside the
    // constructor.
    End({});
    return;
  }
  FSelection = SelectionAtom(connection, mode);
  FProperty = X11Atom(connection, "BORV_SELECTION");
  FUtf8 = X11Atom(connection, "UTF8_STRING");
  FIncr = X11Atom(connection, "INCR");
  // A window of its own to receive the answer on, told of changes to its properties (a
  // long text comes in parts, each put in the property as the last is taken).
  FWindow = xcb_generate_id(connection);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, FWindow, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  FDeadline.setSingleShot(true);
  connect(&FDeadline, &QTimer::timeout, this, [this] { End({}); });
  QCoreApplication::instance()->installNativeEventFilter(this);
  Ask(FUtf8);
}

TSelectionRead::~TSelectionRead() {
  QCoreApplication::instance()->removeNativeEventFilter(this);
  if (auto* connection = static_cast<xcb_connection_t*>(FConnection); connection && FWindow) {
    xcb_destroy_window(connection, FWindow);
    xcb_flush(connection);
  }
}

void TSelectionRead::Ask(std::uint32_t target) {
  auto* connection = static_cast<xcb_connection_t*>(FConnection);
  FTarget = target;
  // Clears any earlier value, so that Take cannot mistake it for the answer to this request.
  xcb_delete_property(connection, FWindow, FProperty);
  xcb_convert_selection(connection, FWindow, FSelection, target, FProperty, XCB_CURRENT_TIME);
  xcb_flush(connection);
  // Restarts the full wait, so the Latin-1 retry gets as long as the first request.
  FDeadline.start(AnswerMs);
}

// Appends the whole property to data and sets its type; false means no reply or no such property.
// A property that exists but is empty gives true with nothing appended, which marks the end of a
// text in parts.
bool TSelectionRead::Take(QByteArray& data, std::uint32_t& type) {
  auto* connection = static_cast<xcb_connection_t*>(FConnection);
  // The X server answers at once: only the owner may keep one waiting.
  constexpr std::uint32_t ChunkWords = std::uint32_t{1} << 18;
  for (std::uint32_t offset = 0;;) {
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(connection,
                               xcb_get_property(connection, 0, FWindow, FProperty,
                                                XCB_GET_PROPERTY_TYPE_ANY, offset, ChunkWords),
                               nullptr);
    if (!reply || reply->type == XCB_ATOM_NONE) {
      std::free(reply);
      return false;
    }
    type = reply->type;
    const int length = xcb_get_property_value_length(reply);
    data.append(static_cast<const char*>(xcb_get_property_value(reply)), length);
    const std::uint32_t after = reply->bytes_after;
    std::free(reply);
    if (after == 0) break;
    // Offsets count 32-bit words, lengths bytes. For a value of 1,572,864 bytes the first read
    // returns 1,048,576 and leaves 524,288, so the next starts at word 262,144.
    offset += static_cast<std::uint32_t>(length) / 4;
  }
  // Taking it away tells the owner of a text in parts to put the next part.
  xcb_delete_property(connection, FWindow, FProperty);
  xcb_flush(connection);
  return true;
}

bool TSelectionRead::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
  if (FEnded || type != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // The top bit only marks an event sent by another client, as selection answers are: 159 becomes
  // 31, XCB_SELECTION_NOTIFY.
  const int kind = event->response_type & 0x7f;
  if (kind == XCB_SELECTION_NOTIFY) {
    const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
    if (notify->requestor != FWindow) return false;
    if (notify->property == XCB_ATOM_NONE) {
      // Refused as UTF-8: an owner of old may still give Latin-1 text.
      if (FTarget == FUtf8)
        Ask(XCB_ATOM_STRING);
      else
        End({});
      return true;
    }
    QByteArray data;
    std::uint32_t valueType = 0;
    if (!Take(data, valueType)) {
      End({});
    } else if (valueType == FIncr) {
      // What was taken was only the announcement; removing it lets the owner start sending, and
      // the parts come as property changes.
      FIncremental = true;
      FDeadline.start(AnswerMs);
    } else {
      End(Decoded(data));
    }
    return true;
  }
  if (kind == XCB_PROPERTY_NOTIFY) {
    const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
    if (notify->window != FWindow) return false;
    // Before FIncremental is set, a new value is the first answer, which the selection event
    // handles. Deletions, including Take's own, are passed over too.
    if (FIncremental && notify->atom == FProperty && notify->state == XCB_PROPERTY_NEW_VALUE) {
      QByteArray part;
      std::uint32_t valueType = 0;
      if (!Take(part, valueType)) {
        End({});
      } else if (part.isEmpty()) {
        // Decoded only once complete, as a UTF-8 character may be split between two parts.
        End(Decoded(FData));
      } else {
        FData += part;
        // The deadline limits the wait for each part, not the whole transfer.
        FDeadline.start(AnswerMs);
      }
    }
    return true;
  }
  return false;
}

QString TSelectionRead::Decoded(const QByteArray& data) const {
  return FTarget == FUtf8 ? QString::fromUtf8(data) : QString::fromLatin1(data);
}

void TSelectionRead::End(std::optional<QString> text) {
  // Only the first outcome counts, so the callback runs at most once.
  if (FEnded) return;
  FEnded = true;
  FDeadline.stop();
  FData.clear();
  // From the event loop: this may run inside Qt's handling of an X event.
  QMetaObject::invokeMethod(
      this,
      [this, text = std::move(text)]() mutable {
        // Held in a local so that the function outlives this object should the callback delete it.
        const TDone done = std::move(FDone);
        deleteLater();
        if (done) done(std::move(text));
      },
      Qt::QueuedConnection);
}
