/*
 * An application-wide event filter waits for the first paint of a top-level widget, then queues a
 * zero timer that prints one line of key=value figures and quits the event loop. The application
 * object owns the filter.
 */
#include "ShownProbe.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

namespace {

// stol skips the padding before the number and stops at the unit after it. The result is -1 if the
// file cannot be read or has no such line.
long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

class TShownProbe : public QObject {
public:
  using QObject::QObject;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!FSeen && event->type() == QEvent::Paint && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->isWindow()) {
      FSeen = true;
      // Queued: runs once this paint has been drawn and flushed.
      QTimer::singleShot(0, this, [] {
        timespec now{}, cpu{};
        clock_gettime(CLOCK_REALTIME, &now);
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
        std::printf("shown_ns=%lld rss_kb=%ld cpu_ns=%lld\n",
                    static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, ResidentKb(),
                    static_cast<long long>(cpu.tv_sec) * 1000000000LL + cpu.tv_nsec);
        std::fflush(stdout);
        QCoreApplication::quit();
      });
    }
    // False lets the paint go on to the window; true would swallow it.
    return false;
  }

private:
  bool FSeen = false;
};

} // namespace

void QuitWhenFirstShown() {
  auto* probe = new TShownProbe(QCoreApplication::instance());
  QCoreApplication::instance()->installEventFilter(probe);
}
