#pragma once
// What a user waits for in a window: from an input event to the first pixel of the
// window that changes on the X server. The measuring session tests print these figures;
// no test asserts a time.
#include <QApplication>
#include <QCoreApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <functional>

namespace tovrin::test {

inline double threadCPUms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The window's pixels as the X server holds them.
inline QImage onScreen(QWidget* window) {
  return window->screen()->grabWindow(window->winId()).toImage().convertToFormat(QImage::Format_RGB32);
}

struct PixelTime {
  double wallMs = 0;  // input to the first changed pixel, the reading of the screen left out
  double cpuMs = 0;   // the main thread's CPU time over the same span
  bool changed = false;
};

// Runs `input` (events sent as a user's), then lets the event loop run, reading the
// window back from the X server after each pass until a pixel differs from before the
// input or `limit` passes (a generous bound for a busy machine: the figure says so).
inline PixelTime untilPixelChanges(QWidget* window, const std::function<void()>& input,
                                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  using Clock = std::chrono::steady_clock;
  const QImage before = onScreen(window);
  double readingWall = 0, readingCpu = 0;
  const auto wall0 = Clock::now();
  const double cpu0 = threadCPUms();
  input();
  PixelTime out;
  while (Clock::now() - wall0 < limit) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    const auto r0 = Clock::now();
    const double rc0 = threadCPUms();
    const QImage now = onScreen(window);
    readingWall += std::chrono::duration<double, std::milli>(Clock::now() - r0).count();
    readingCpu += threadCPUms() - rc0;
    if (now != before) {
      out.changed = true;
      break;
    }
  }
  out.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - wall0).count() - readingWall;
  out.cpuMs = threadCPUms() - cpu0 - readingCpu;
  return out;
}

// Runs `open` and waits until `window()` is on screen with something drawn in it:
// the time from the call to the first painted picture.
inline PixelTime untilFirstPicture(const std::function<void()>& open, const std::function<QWidget*()>& window,
                                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  using Clock = std::chrono::steady_clock;
  double readingWall = 0, readingCpu = 0;
  const auto wall0 = Clock::now();
  const double cpu0 = threadCPUms();
  open();
  PixelTime out;
  while (Clock::now() - wall0 < limit) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QWidget* w = window();
    if (!w || !w->windowHandle() || !w->windowHandle()->isExposed()) continue;
    const auto r0 = Clock::now();
    const double rc0 = threadCPUms();
    const QImage now = onScreen(w);
    readingWall += std::chrono::duration<double, std::milli>(Clock::now() - r0).count();
    readingCpu += threadCPUms() - rc0;
    // Drawn: more than a plain fill (text, frames, icons).
    int differing = 0;
    const QRgb first = now.pixel(0, 0);
    for (int y = 0; y < now.height() && differing < 500; y += 2)
      for (int x = 0; x < now.width() && differing < 500; x += 2) differing += now.pixel(x, y) != first;
    if (differing >= 500) {
      out.changed = true;
      break;
    }
  }
  out.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - wall0).count() - readingWall;
  out.cpuMs = threadCPUms() - cpu0 - readingCpu;
  return out;
}

inline void printTime(const char* scene, const char* step, const PixelTime& t) {
  std::printf("[%s] %-34s click to changed pixel %8.1f ms   cpu %8.1f ms%s\n", scene, step, t.wallMs, t.cpuMs,
              t.changed ? "" : "   (no pixel changed)");
  std::fflush(stdout);
}

}  // namespace tovrin::test
