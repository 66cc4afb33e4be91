#pragma once
// Helpers shared by the Qt test binaries.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <exception>
#include <optional>
#include <functional>
#include <qcoro/qcorotask.h>

namespace tovrin::test {

// Runs the event loop until `done` holds or the deadline passes; returns whether it held.
// Tests may spin the loop; production code never does.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Spins the event loop for a while (lets queued work and timers run).
void spin(std::chrono::milliseconds duration);

namespace detail {
// QCoro::waitFor never leaves its loop when the task throws; catch inside and rethrow outside.
template <typename T>
QCoro::Task<std::optional<T>> catching(QCoro::Task<T> task, std::exception_ptr* error) {
  try {
    co_return std::optional<T>(co_await task);
  } catch (...) {
    *error = std::current_exception();
  }
  co_return std::nullopt;
}
inline QCoro::Task<bool> catchingVoid(QCoro::Task<void> task, std::exception_ptr* error) {
  try {
    co_await task;
  } catch (...) {
    *error = std::current_exception();
  }
  co_return true;
}
}  // namespace detail

// Drives a task to completion from a test (QCoro::waitFor runs a local loop); an exception
// thrown by the task is rethrown here.
template <typename T>
T runTask(QCoro::Task<T>&& task) {
  std::exception_ptr error;
  std::optional<T> value = QCoro::waitFor(detail::catching<T>(std::move(task), &error));
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}
inline void runTask(QCoro::Task<void>&& task) {
  std::exception_ptr error;
  QCoro::waitFor(detail::catchingVoid(std::move(task), &error));
  if (error) std::rethrow_exception(error);
}

// Runs a task and returns the E it throws, or nullopt when it ends without one.
template <typename E, typename T>
std::optional<E> thrownBy(QCoro::Task<T>&& task) {
  try {
    runTask(std::move(task));
  } catch (const E& e) {
    return e;
  }
  return std::nullopt;
}

}  // namespace tovrin::test
