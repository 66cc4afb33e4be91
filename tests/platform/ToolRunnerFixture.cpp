#include "ToolRunnerFixture.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMimeData>
#include <QWidget>
#include <QThread>

#include "support/TestSupport.h"

namespace tovrin::test {

ToolResult runTool(const QString& program, const QStringList& args, const QByteArray& input,
                   std::chrono::milliseconds limit) {
  ToolResult r;
  QProcess p;
  p.start(program, args);
  if (!p.waitForStarted(5000)) return r;
  if (!input.isEmpty()) p.write(input);
  p.closeWriteChannel();
  r.finished = waitUntil([&] { return p.state() == QProcess::NotRunning; }, limit);
  if (!r.finished) {
    p.kill();
    p.waitForFinished(2000);
    return r;
  }
  r.exitCode = p.exitCode();
  r.out = p.readAllStandardOutput();
  return r;
}

bool setQtClipboard(const std::map<QString, QByteArray>& formats, const QString& probeType) {
  static QWidget* stamp = [] {
    auto* w = new QWidget;
    w->resize(10, 10);
    w->show();
    return w;
  }();
  const auto it = formats.find(probeType);
  for (int attempt = 0; attempt < 5; ++attempt) {
    stamp->setWindowTitle(QStringLiteral("tovrin-stamp-%1").arg(attempt));
    spin(std::chrono::milliseconds(30));
    auto* mime = new QMimeData;
    for (const auto& [f, bytes] : formats) mime->setData(f, bytes);
    QGuiApplication::clipboard()->setMimeData(mime, QClipboard::Clipboard);
    if (it != formats.end() &&
        waitUntil([&] { return xclipRead(probeType) == it->second; }, std::chrono::milliseconds(500)))
      return true;
  }
  return false;
}

QByteArray xclipRead(const QString& target, const QString& selection) {
  return runTool("xclip", {"-o", "-selection", selection, "-t", target}).out;
}

XclipOwner::XclipOwner(const QString& selection, const QByteArray& text, const QString& target)
    : process_(std::make_unique<QProcess>()) {
  process_->start("xclip", {"-quiet", "-i", "-selection", selection, "-t", target});
  if (!process_->waitForStarted(5000)) return;
  process_->write(text);
  process_->closeWriteChannel();
  // xclip owns the selection once it has read its input: wait until it answers with it.
  const QElapsedTimer since = [] { QElapsedTimer t; t.start(); return t; }();
  while (process_->state() == QProcess::Running && since.elapsed() < 5000) {
    if (xclipRead(target, selection) == text) break;
  }
  started_ = process_->state() == QProcess::Running && xclipRead(target, selection) == text;
}

XclipOwner::~XclipOwner() {
  if (process_->state() != QProcess::NotRunning) {
    process_->kill();
    process_->waitForFinished(2000);
  }
}

}  // namespace tovrin::test
