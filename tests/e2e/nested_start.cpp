// Preloaded into the program (LD_PRELOAD) by close_early.sh: the set-up of the accessibility
// root, which the program makes on its way into the message loop, waits 300 ms in a nested
// event loop, as an accessibility bridge that waits for its bus in one would. A close sent
// meanwhile is handled inside that nested loop, before the message loop runs; the real bridge
// does this only now and then, this does it every time.
#include <QAccessible>
#include <QEventLoop>
#include <QTimer>
#include <cstdio>

namespace {

void NestedRootSetUp(QObject* root) {
  // For the test, which looks for it: the close it sent fell in here.
  std::fputs("nested_start: the accessibility root's set-up waits 300 ms in a nested loop\n",
             stderr);
  QEventLoop nested;
  QTimer::singleShot(300, &nested, &QEventLoop::quit);
  nested.exec();
  // Then the root reaches the platform's bridge as it would without this library.
  QAccessible::installRootObjectHandler(nullptr);
  QAccessible::setRootObject(root);
  QAccessible::installRootObjectHandler(NestedRootSetUp);
}

// A handler is a plain function pointer that Qt keeps from any moment, QApplication or not.
[[maybe_unused]] const bool gInstalled = [] {
  QAccessible::installRootObjectHandler(NestedRootSetUp);
  return true;
}();

} // namespace
