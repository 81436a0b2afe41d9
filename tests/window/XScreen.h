// What an X screen shows: pixels read back from the server by a client of the test's own
// (GetImage on the root window), so they are what the user sees, not a fresh rendering as
// QWidget::grab() makes. GUI thread of a test running on the xcb platform.
#pragma once

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QWidget>
#include <cstdlib>
#include <memory>

class TXScreen {
public:
  TXScreen() : FConnection(xcb_connect(nullptr, nullptr)) {}
  ~TXScreen() { xcb_disconnect(FConnection); }
  TXScreen(const TXScreen&) = delete;
  TXScreen& operator=(const TXScreen&) = delete;

  bool Connected() const { return !xcb_connection_has_error(FConnection); }

  // Runs what Qt has pending (posted paints among it) and waits until the server has
  // handled every request Qt sent, so the screen holds everything Qt has drawn.
  static void Settle() {
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents();
    }
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11) return;
    xcb_connection_t* qt = x11->connection();
    std::free(xcb_get_input_focus_reply(qt, xcb_get_input_focus(qt), nullptr));
  }

  // The screen's pixels where the widget stands (a null image if they cannot be read).
  QImage Read(const QWidget* widget) const {
    const QWidget* window = widget->window();
    const qreal ratio = window->devicePixelRatioF();
    const QPoint inWindow = widget->mapTo(window, QPoint(0, 0)) * ratio;
    const QSize size = widget->size() * ratio;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(FConnection)).data->root;
    std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&std::free)> at(
        xcb_translate_coordinates_reply(
            FConnection,
            xcb_translate_coordinates(FConnection, static_cast<xcb_window_t>(window->winId()), root,
                                      static_cast<int16_t>(inWindow.x()),
                                      static_cast<int16_t>(inWindow.y())),
            nullptr),
        &std::free);
    if (!at) return {};
    std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(
        xcb_get_image_reply(FConnection,
                            xcb_get_image(FConnection, XCB_IMAGE_FORMAT_Z_PIXMAP, root, at->dst_x,
                                          at->dst_y, static_cast<uint16_t>(size.width()),
                                          static_cast<uint16_t>(size.height()), ~0u),
                            nullptr),
        &std::free);
    // A 24-bit screen keeps a pixel in 32 bits, blue first: Qt's RGB32 on a little-endian host.
    if (!image || image->depth != 24 ||
        xcb_get_image_data_length(image.get()) != size.width() * size.height() * 4)
      return {};
    return QImage(xcb_get_image_data(image.get()), size.width(), size.height(),
                  QImage::Format_RGB32)
        .copy();
  }

private:
  xcb_connection_t* FConnection;
};
