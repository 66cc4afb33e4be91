#include "shell/ClipboardHandover.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include "app/AppLogging.h"
#include "platform/Clipboard.h"

namespace tovrin::shell {

using app::lcState;

QMimeData* mimeDataFor(const platform::PasteboardSnapshot& snapshot) {
  if (snapshot.items.empty()) return nullptr;
  const auto& item = snapshot.items.front();
  if (item.isConcealed) return nullptr;
  auto* data = new QMimeData;
  for (const auto& [type, bytes] : item.payloads) {
    // MIME types go as they are; X targets (TARGETS, TIMESTAMP, UTF8_STRING…) are Qt's
    // to answer from the text.
    if (type.contains(QLatin1Char('/'))) data->setData(type, bytes);
  }
  if (const auto text = item.text()) data->setText(*text);
  if (data->formats().isEmpty()) {
    delete data;
    return nullptr;
  }
  return data;
}

QCoro::Task<void> handClipboardToQt(platform::Clipboard& clipboard) {
  if (!qGuiApp || !clipboard.ownsContents()) co_return;
  const platform::PasteboardSnapshot snapshot = co_await clipboard.capture();
  if (QMimeData* data = mimeDataFor(snapshot)) {
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
    qCInfo(lcState, "退出前把剪贴板交给 Qt，由剪贴板管理器接管");
  }
}

}  // namespace tovrin::shell
