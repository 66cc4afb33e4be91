#pragma once
// Runs command-line X tools (xclip, xdotool) without blocking the event loop, so our
// own selection owner can answer them while they run.
#include <QByteArray>
#include <QProcess>
#include <QStringList>

#include <chrono>
#include <map>
#include <memory>

namespace tovrin::test {

struct ToolResult {
  bool finished = false;
  int exitCode = -1;
  QByteArray out;
};

ToolResult runTool(const QString& program, const QStringList& args, const QByteArray& input = {},
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

// Makes Qt's own connection (another X client than ours) the clipboard owner with these
// formats; true once xclip reads `probeType` back. Qt sets the owner with the newest
// server time it has seen, so a window property is touched first to give it a fresh one.
bool setQtClipboard(const std::map<QString, QByteArray>& formats, const QString& probeType);

// Reads one target of CLIPBOARD (or PRIMARY) with xclip.
QByteArray xclipRead(const QString& target, const QString& selection = QStringLiteral("clipboard"));

// A foreign owner of a selection: `xclip -quiet` serving `text` until it loses the
// selection or is stopped. Stopped (killed) when destroyed.
class XclipOwner {
 public:
  XclipOwner(const QString& selection, const QByteArray& text, const QString& target = QStringLiteral("UTF8_STRING"));
  ~XclipOwner();
  bool started() const { return started_; }

 private:
  std::unique_ptr<QProcess> process_;
  bool started_ = false;
};

}  // namespace tovrin::test
