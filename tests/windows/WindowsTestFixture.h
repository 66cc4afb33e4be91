#pragma once
// Input and lookup helpers for the windows' widget tests (Qt Test is not linked:
// events are sent the way QTest would send them).
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QProcess>
#include <QStringList>
#include <QWidget>

#include <stdexcept>
#include <string>

namespace tovrin::test {

inline void mousePress(QWidget* w, QPoint at = QPoint(-1, -1)) {
  if (at == QPoint(-1, -1)) at = w->rect().center();
  QMouseEvent e(QEvent::MouseButtonPress, QPointF(at), w->mapToGlobal(QPointF(at)), Qt::LeftButton,
                Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}
inline void mouseRelease(QWidget* w, QPoint at = QPoint(-1, -1)) {
  if (at == QPoint(-1, -1)) at = w->rect().center();
  QMouseEvent e(QEvent::MouseButtonRelease, QPointF(at), w->mapToGlobal(QPointF(at)), Qt::LeftButton,
                Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}
inline void click(QWidget* w) {
  mousePress(w);
  mouseRelease(w);
}
inline void keyClick(QWidget* w, int key, Qt::KeyboardModifiers mods = Qt::NoModifier, const QString& text = {}) {
  QKeyEvent press(QEvent::KeyPress, key, mods, text);
  QApplication::sendEvent(w, &press);
  QKeyEvent release(QEvent::KeyRelease, key, mods, text);
  QApplication::sendEvent(w, &release);
}

// The named child, or a test failure (thrown, so the test stops at the lookup).
template <typename T>
T* child(const QObject* parent, const char* name) {
  T* c = parent->findChild<T*>(QString::fromLatin1(name));
  if (!c) throw std::runtime_error(std::string("no child named ") + name);
  return c;
}

// Runs xdotool against the session's display; true when it ran and succeeded.
inline bool xdotool(const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral("xdotool"), args);
  return p.waitForFinished(5000) && p.exitCode() == 0;
}

}  // namespace tovrin::test
