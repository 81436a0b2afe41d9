#include "Forms.h"

#include <QAbstractNativeEventFilter>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QSpacerItem>
#include <QTranslator>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "VclQt.h"
#include "X11Native.h"

// ---- The event barrier ----

void DispatchEvent(const std::function<void()>& handler) noexcept {
  try {
    try {
      handler();
    } catch (const std::exception& error) {
      Application->ShowException(error);
    } catch (...) {
      Application->ShowException(Exception("不明な例外が発生しました"));
    }
  } catch (...) {
    // The error display itself failed (no memory, most likely); Qt must still not see it.
    std::fputs("borv: an error could not be shown\n", stderr);
  }
}

// ---- TFormWidget ----

namespace {

// The platform the forms were designed on framed a window 6 pixels across and 33 down: a
// designed outer size holds a client area that much smaller, which the layout needs.
constexpr QSize DesignedFrame(6, 33);

// The atoms of a property of the window, or none.
std::vector<xcb_atom_t> X11Atoms(xcb_connection_t* connection, xcb_window_t window,
                                 xcb_atom_t property) {
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, window, property, XCB_ATOM_ATOM, 0, 4096),
      nullptr);
  std::vector<xcb_atom_t> atoms;
  if (reply && reply->type == XCB_ATOM_ATOM && reply->format == 32) {
    const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
    atoms.assign(values, values + xcb_get_property_value_length(reply) / sizeof(xcb_atom_t));
  }
  std::free(reply);
  return atoms;
}

// A window manager runs (it names itself on the root window) but never says how large its
// frame is: Weston 10's Xwayland window manager draws a title bar and borders and supports
// no _NET_FRAME_EXTENTS, and Qt 6.4 then reports no frame at all.
bool WindowManagerHidesFrame(xcb_connection_t* connection, xcb_window_t window,
                             xcb_atom_t frameExtents) {
  xcb_query_tree_reply_t* tree =
      xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr);
  const xcb_window_t root = tree ? tree->root : xcb_window_t{XCB_WINDOW_NONE};
  std::free(tree);
  if (root == XCB_WINDOW_NONE) return false;
  const std::vector<xcb_atom_t> supported =
      X11Atoms(connection, root, X11Atom(connection, "_NET_SUPPORTED"));
  xcb_get_property_reply_t* check = xcb_get_property_reply(
      connection,
      xcb_get_property(connection, 0, root, X11Atom(connection, "_NET_SUPPORTING_WM_CHECK"),
                       XCB_ATOM_WINDOW, 0, 1),
      nullptr);
  const bool managed = check && xcb_get_property_value_length(check) == 4;
  std::free(check);
  return managed && std::find(supported.begin(), supported.end(), frameExtents) == supported.end();
}

// Qt 6.4's xcb platform marks its frame margins stale when _NET_FRAME_EXTENTS changes but
// tells the window nothing, and mutter 43's XWayland sets the property after the window's
// last move and resize: the form watches for it itself and fits again.
class TFrameExtentsWatch : public QAbstractNativeEventFilter {
public:
  TFrameExtentsWatch(xcb_window_t window, xcb_atom_t atom, std::function<void()> changed)
      : FWindow(window), FAtom(atom), FChanged(std::move(changed)) {
    QCoreApplication::instance()->installNativeEventFilter(this);
  }
  ~TFrameExtentsWatch() override {
    if (QCoreApplication* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
  }
  TFrameExtentsWatch(const TFrameExtentsWatch&) = delete;
  TFrameExtentsWatch& operator=(const TFrameExtentsWatch&) = delete;

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr* /*result*/) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
    const auto* notify = static_cast<const xcb_property_notify_event_t*>(message);
    if (notify->window == FWindow && notify->atom == FAtom) FChanged();
    return false;
  }

private:
  xcb_window_t FWindow;
  xcb_atom_t FAtom;
  std::function<void()> FChanged;
};

} // namespace

class TFormWidget : public QWidget {
public:
  explicit TFormWidget(TForm* owner) : FOwner(owner) {}

  // The outer size the form should have; the client area gets what the frame leaves of it,
  // but never less than the designed frame leaves.
  void SetOuterSize(QSize outer) {
    FOuter = outer;
    FUserSized = false;
    MatchOuterSize();
  }

  // Where the outer frame's top left should be, in the screen's own pixels.
  void SetPlace(QPoint place) {
    FPlace = place;
    FHasPlace = true;
    if (isVisible()) Place();
  }

  // Moves the frame to its place, or as near to it as keeps the whole frame on its screen.
  // Qt scales a window's position with everything else (QT_SCALE_FACTOR,
  // QT_SCREEN_SCALE_FACTORS, Xft.dpi), but a place on the screen is in the screen's pixels:
  // at twice the scale 269,265 landed at 538,530 and the window's right part off a
  // 1280x1024 screen.
  void Place() {
    if (!FHasPlace) return;
    QScreen* screen = ScreenAt(FPlace);
    QPoint at = FPlace;
    if (screen) {
      const QPoint origin = screen->geometry().topLeft();
      at = origin + (QPointF(FPlace - origin) / screen->devicePixelRatio()).toPoint();
      const QRect room = screen->availableGeometry();
      const QSize outer = FOuter.isValid() ? FittedOuter() : frameGeometry().size();
      at.setX(std::max(room.left(), std::min(at.x(), room.right() + 1 - outer.width())));
      at.setY(std::max(room.top(), std::min(at.y(), room.bottom() + 1 - outer.height())));
    }
    // For a window, move places the frame.
    move(at);
  }

  // The frame's top left in the screen's own pixels.
  QPoint ScreenPlace() const {
    const QPoint at = frameGeometry().topLeft();
    QScreen* screen = this->screen();
    if (!screen) return at;
    const QPoint origin = screen->geometry().topLeft();
    return origin + (QPointF(at - origin) * screen->devicePixelRatio()).toPoint();
  }

protected:
  bool event(QEvent* event) override {
    const bool result = QWidget::event(event);
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::WindowStateChange:
      // The window manager reports its frame only after the window is mapped.
      MatchOuterSize();
      break;
    case QEvent::WinIdChange:
      SetUpNativeWindow();
      break;
    default:
      break;
    }
    return result;
  }

  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    if (event->spontaneous() && size() != FRequested) FUserSized = true;
  }

  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    if (!event->spontaneous()) FOwner->Shown();
  }

  void closeEvent(QCloseEvent* event) override {
    event->accept();
    FOwner->Closed();
  }

private:
  void MatchOuterSize() {
    if (FUserSized || !FOuter.isValid()) return;
    const QSize client = FittedClient();
    FRequested = client;
    if (size() == client) return;
    xcb_connection_t* connection = isVisible() ? X11Connection() : nullptr;
    if (!connection || !internalWinId()) {
      resize(client);
      return;
    }
    // Qt 6.4 sends a shown window's new size with the place it last knew, from before the
    // window manager framed it: mutter 43's XWayland (GNOME Shell's too) then lifted the
    // frame 37 pixels, its title bar, above the designed place. The size alone keeps the
    // frame where it is.
    const qreal scale = devicePixelRatioF();
    const std::array<uint32_t, 2> values = {static_cast<uint32_t>(qRound(client.width() * scale)),
                                            static_cast<uint32_t>(qRound(client.height() * scale))};
    xcb_configure_window(connection, static_cast<xcb_window_t>(internalWinId()),
                         XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values.data());
    xcb_flush(connection);
  }

  // The frame as the window system reports it, across and down.
  QSize Frame() const {
    const QMargins margins = windowHandle() ? windowHandle()->frameMargins() : QMargins();
    const QSize frame(margins.left() + margins.right(), margins.top() + margins.bottom());
    // A Wayland compositor that draws the frame itself (KWin through xdg-decoration) says
    // nothing of its size, nor does an X11 window manager without _NET_FRAME_EXTENTS
    // (Weston 10's XWayland); the client area is then the designed one.
    const bool unseen =
        FFrameUnreported || QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
    if (frame.isNull() && unseen && !(windowFlags() & Qt::FramelessWindowHint))
      return DesignedFrame;
    return frame;
  }

  // What the outer size leaves inside the frame, but never less than the layout needs: a
  // frame taller or wider than the designed one (Adwaita's and Breeze's title bars are 37
  // pixels) makes the outer size grow instead of cutting the layout off.
  QSize FittedClient() const { return (FOuter - Frame()).expandedTo(FOuter - DesignedFrame); }
  QSize FittedOuter() const { return FittedClient() + Frame(); }

  // On X11: the menu entry named on the window, and a watch on the frame the window manager
  // reports; before the window is mapped.
  void SetUpNativeWindow() {
    FFrameWatch.reset();
    FFrameUnreported = false;
    xcb_connection_t* connection = X11Connection();
    if (!connection || !internalWinId()) return;
    const auto window = static_cast<xcb_window_t>(internalWinId());
    const xcb_atom_t frameExtents = X11Atom(connection, "_NET_FRAME_EXTENTS");
    FFrameUnreported = WindowManagerHidesFrame(connection, window, frameExtents);
    // KWin finds the menu entry, with its name and icon, by _KDE_NET_WM_DESKTOP_FILE and
    // GNOME Shell by _GTK_APPLICATION_ID; Qt 6.4 sets neither from the desktop file name.
    const QByteArray entry = QGuiApplication::desktopFileName().toUtf8();
    if (!entry.isEmpty()) {
      const xcb_atom_t utf8 = X11Atom(connection, "UTF8_STRING");
      for (const char* name : {"_KDE_NET_WM_DESKTOP_FILE", "_GTK_APPLICATION_ID"})
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, X11Atom(connection, name),
                            utf8, 8, entry.size(), entry.constData());
    }
    FFrameWatch = std::make_unique<TFrameExtentsWatch>(window, frameExtents, [this] {
      // After Qt has seen the event too, so that its margins are the new ones.
      QMetaObject::invokeMethod(
          this, [this] { MatchOuterSize(); }, Qt::QueuedConnection);
    });
  }

  // The screen whose pixels hold the point, else the primary one. A screen keeps its
  // origin in its own pixels when Qt scales it; only its size is scaled.
  static QScreen* ScreenAt(QPoint place) {
    for (QScreen* screen : QGuiApplication::screens()) {
      const QRect own(screen->geometry().topLeft(),
                      screen->geometry().size() * screen->devicePixelRatio());
      if (own.contains(place)) return screen;
    }
    return QGuiApplication::primaryScreen();
  }

  TForm* FOwner;
  QSize FOuter;
  QSize FRequested;
  QPoint FPlace;
  bool FHasPlace = false;
  bool FUserSized = false;
  std::unique_ptr<TFrameExtentsWatch> FFrameWatch;
  bool FFrameUnreported = false;
};

namespace {

// A plain top-level widget is a "filler" to assistive technology; a form is a frame, named
// by its caption.
QAccessibleInterface* FormAccessibleFactory(const QString& key, QObject* object) {
  // TFormWidget has no meta-object of its own, so Qt asks under its base class's name.
  if (key == QLatin1String("QWidget"))
    if (auto* widget = dynamic_cast<TFormWidget*>(object))
      return new QAccessibleWidget(widget, QAccessible::Window);
  return nullptr;
}

} // namespace

// ---- TForm ----

TForm::TForm(TComponent* AOwner) : TWinControl(AOwner, new TFormWidget(this), false) {
  // Qt ignores a factory installed again.
  QAccessible::installFactory(FormAccessibleFactory);
  Window()->setAttribute(Qt::WA_DeleteOnClose, false);
}

TForm::~TForm() {
  DestroyComponents();
  Application->FormDestroyed(this);
}

TFormWidget* TForm::Window() const {
  return static_cast<TFormWidget*>(Widget());
}

void TForm::DestroyComponents() {
  while (!Components().empty()) delete Components().back();
}

std::string TForm::Caption() const {
  return Window() ? VclText(Window()->windowTitle()) : "";
}

void TForm::SetCaption(const std::string& caption) {
  if (Window()) Window()->setWindowTitle(QtText(caption));
}

void TForm::SetBounds(int left, int top, int width, int height) {
  if (!Window()) return;
  Window()->SetOuterSize(QSize(width, height));
  Window()->SetPlace(QPoint(left, top));
  // Until it is shown, at its place unscaled; Show fits it onto its screen.
  if (!Window()->isVisible()) Window()->move(left, top);
}

int TForm::Left() const {
  return Window() ? Window()->ScreenPlace().x() : 0;
}
int TForm::Top() const {
  return Window() ? Window()->ScreenPlace().y() : 0;
}
int TForm::Width() const {
  return Window() ? Window()->frameGeometry().width() : 0;
}
int TForm::Height() const {
  return Window() ? Window()->frameGeometry().height() : 0;
}
int TForm::ClientWidth() const {
  return Window() ? Window()->width() : 0;
}
int TForm::ClientHeight() const {
  return Window() ? Window()->height() : 0;
}

void TForm::SetCloseBoxOnly() {
  if (!Window()) return;
  Window()->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
}

void TForm::SetFont(const std::vector<std::string>& families, int pixelHeight) {
  if (!Window()) return;
  QStringList names;
  for (const auto& f : families) names << QtText(f);
  QFont font = Window()->font();
  font.setFamilies(names);
  font.setPixelSize(pixelHeight);
  font.setBold(false);
  font.setItalic(false);
  Window()->setFont(font);
}

void TForm::Show() {
  if (!Window()) return;
  if (!Window()->isVisible()) Window()->Place();
  Window()->show();
  Window()->raise();
  Window()->activateWindow();
}

void TForm::Close() {
  if (Window()) Window()->close();
}

void TForm::DoCreate() {
  if (Assigned(OnCreate)) DispatchEvent([this] { OnCreate(this); });
}

void TForm::Shown() {
  // With no control chosen, the first tab stop takes the focus when the window activates.
  if (!Window()->focusWidget())
    if (TWinControl* first = FirstTabStop()) first->SetFocus();
}

void TForm::Closed() {
  if (Application->MainForm() == this) Application->Terminate();
}

// ---- TApplication ----

namespace {

// QApplication keeps references to these for its whole life. The program reads no command
// line, so Qt sees the program's name only.
std::string gProgramPath;
int gArgc = 1;
char* gArgv[2] = {nullptr, nullptr};

std::string ProgramPath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string("borvwaved") : path.string();
}

QMessageBox::Icon BoxIcon(UINT flags) {
  switch (flags & 0xF0) {
  case 0x10:
    return QMessageBox::Critical;
  case 0x20:
    return QMessageBox::Question;
  case 0x30:
    return QMessageBox::Warning;
  case 0x40:
    return QMessageBox::Information;
  default:
    return QMessageBox::NoIcon;
  }
}

// The box itself; application-modal, so no other window of the program takes input.
int ShowBox(const std::string& text, const std::string& caption, UINT flags) {
  QMessageBox box;
  box.setWindowTitle(QtText(caption));
  box.setTextFormat(Qt::PlainText);
  box.setText(QtText(text));
  box.setIcon(BoxIcon(flags));
  box.setStandardButtons(QMessageBox::Ok);
  box.setWindowModality(Qt::ApplicationModal);
  // Wide enough for the caption beside the title bar's buttons, as the system's boxes are;
  // Qt sizes the box by its text alone and a short text would cut the caption off.
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
    const int wanted = box.fontMetrics().horizontalAdvance(box.windowTitle()) + 160;
    grid->addItem(new QSpacerItem(wanted, 0, QSizePolicy::Minimum, QSizePolicy::Minimum),
                  grid->rowCount(), 0, 1, grid->columnCount());
  }
  box.exec();
  return IDOK;
}

} // namespace

// Never destroyed: at static destruction Qt's own statics may already be gone, so whatever
// Run has not torn down is left to the end of the process.
TApplication* Application = new TApplication(nullptr);

TApplication::TApplication(TComponent* AOwner) : TComponent(AOwner) {
  FTitle = std::filesystem::path(ProgramPath()).stem().string();
}

TApplication::~TApplication() {
  DestroyForms();
  if (FOwnQApplication) {
    ClearMessageBoxHost();
    FTranslator.reset();
    FOwnQApplication.reset();
  }
}

void TApplication::Initialize() {
  if (!QCoreApplication::instance()) {
    gProgramPath = ProgramPath();
    gArgv[0] = gProgramPath.data();
    FOwnQApplication = std::make_unique<QApplication>(gArgc, gArgv);
  }
  if (FInitialized) return;
  FInitialized = true;
  // Only the main form's closing ends the program, not the last box or dialog.
  QApplication::setQuitOnLastWindowClosed(false);

  FTranslator = std::make_unique<QTranslator>();
  if (FTranslator->load(QLocale(), "qtbase", "_",
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    QCoreApplication::installTranslator(FTranslator.get());

  QObject::connect(QCoreApplication::instance(), &QObject::destroyed,
                   [] { ClearMessageBoxHost(); });
  SetMessageBoxHost({
      // A box asked for by another thread (the engine's device error); it has no owner.
      [](const std::string& text, const std::string& caption, UINT type) {
        return ShowBox(text, caption, type);
      },
      [] {
        if (QCoreApplication* app = QCoreApplication::instance())
          QMetaObject::invokeMethod(
              app, [] { ServeMessageBoxRequests(); }, Qt::QueuedConnection);
      },
  });
}

void TApplication::AddForm(TForm* form) {
  if (!FMainForm) FMainForm = form;
}

void TApplication::FormDestroyed(TForm* form) {
  if (FMainForm == form) FMainForm = nullptr;
}

void TApplication::Run() {
  if (FMainForm) {
    FMainForm->Show();
    // Qt 6.4's QApplication::exec sets the accessibility root before QCoreApplication::exec
    // marks its loop as running, and QCoreApplication::quit is ignored until then: a close
    // handled by a loop nested in that set-up (an accessibility bridge that waits in one) had
    // its end of the loop dropped, and the program ran on with no window. Done here instead,
    // before the look at FTerminated, nothing is handled between that look and the loop.
#if QT_CONFIG(accessibility)
    QAccessible::setRootObject(QCoreApplication::instance());
#endif
    if (!FTerminated) {
      FRunning = true;
      QCoreApplication::exec();
      FRunning = false;
    }
  }
  FTerminated = false;
  DestroyForms();
  if (FOwnQApplication) {
    ClearMessageBoxHost();
    FTranslator.reset();
    FOwnQApplication.reset();
    FInitialized = false;
  }
}

void TApplication::Terminate() {
  FTerminated = true;
  // Quitting outside the loop would make every later modal loop return at once.
  if (FRunning) QCoreApplication::quit();
}

void TApplication::DestroyForms() {
  while (!Components().empty()) delete Components().back();
}

int TApplication::MessageBox(const std::string& text, const std::string& caption, UINT flags) {
  QPointer<QWidget> active = QApplication::activeWindow();
  QPointer<QWidget> focus = QApplication::focusWidget();
  const int result = ShowBox(text, caption, flags);
  if (active) active->activateWindow();
  if (focus) focus->setFocus(Qt::OtherFocusReason);
  return result;
}

void TApplication::ShowException(const std::exception& error) {
  const auto* own = dynamic_cast<const Exception*>(&error);
  std::string message = own ? own->Message() : std::string(error.what());
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') message += '.';
  MessageBox(message, FTitle, MB_OK | MB_ICONERROR);
}
