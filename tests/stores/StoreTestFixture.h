#pragma once
// Shared helpers of the store tests: captured log lines and small file utilities.
#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <QObject>

#include <signal.h>
#include <sys/resource.h>

#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <vector>

namespace tovrin::test {

struct LogLine {
  QtMsgType type;
  QString category;
  QString message;
};

// Captures every log message while alive (and still lets nothing through to stderr).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  // Lines of `category` whose message contains `needle`.
  int count(const QString& category, const QString& needle) const;
  QStringList messages(const QString& category) const;
};

// Records every emission of one signal (QtTest is not linked into these binaries).
template <typename Obj, typename... Args>
class SignalRecorder {
 public:
  SignalRecorder(Obj* sender, void (Obj::*signal)(Args...)) : context_(std::make_unique<QObject>()) {
    QObject::connect(sender, signal, context_.get(), [this](Args... args) { calls.emplace_back(args...); });
  }
  int count() const { return int(calls.size()); }
  std::vector<std::tuple<std::decay_t<Args>...>> calls;

 private:
  std::unique_ptr<QObject> context_;
};

// Caps the size any file of this process may grow to (writes beyond it fail with EFBIG,
// even for root), for as long as it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_{};
};

QByteArray readBytes(const QString& path);
void writeBytes(const QString& path, const QByteArray& bytes);
// The permission bits of a path, as an octal number such as 0600.
int modeOf(const QString& path);
// File names in a folder, sorted.
QStringList namesIn(const QString& dir);

}  // namespace tovrin::test
