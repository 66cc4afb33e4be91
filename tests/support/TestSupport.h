#pragma once
// Helpers shared by the Qt test binaries.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <functional>
#include <qcoro/qcorotask.h>

namespace tovrin::test {

// Runs the event loop until `done` holds or the deadline passes; returns whether it held.
// Tests may spin the loop; production code never does.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Spins the event loop for a while (lets queued work and timers run).
void spin(std::chrono::milliseconds duration);

// Drives a task to completion from a test (QCoro::waitFor runs a local loop).
template <typename T>
T runTask(QCoro::Task<T>&& task) {
  return QCoro::waitFor(std::move(task));
}
inline void runTask(QCoro::Task<void>&& task) { QCoro::waitFor(std::move(task)); }

}  // namespace tovrin::test
