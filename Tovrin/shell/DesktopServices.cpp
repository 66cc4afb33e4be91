#include "shell/DesktopServices.h"

#include <QHostAddress>

#include "app/AppLogging.h"
#include "app/PipelineAlerts.h"

namespace tovrin::shell {

using app::lcState;

std::optional<QUrl> loopbackRealtimeEndpoint(const QString& value) {
  const QUrl url(value.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || (url.scheme() != QLatin1String("ws") && url.scheme() != QLatin1String("wss"))) return {};
  if (!url.userInfo().isEmpty()) return {};
  const QString host = url.host();
  if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0) {
    QHostAddress address;
    if (!address.setAddress(host)) return {};
    if (address != QHostAddress(QHostAddress::LocalHost) && address != QHostAddress(QHostAddress::LocalHostIPv6))
      return {};
  }
  return url;
}

app::AppServices desktopServices(const QProcessEnvironment& env) {
  app::AppServices s = app::AppServices::forDesktop();
  s.snippetConfirmation = std::make_shared<app::MessageBoxSnippetConfirmation>();
  if (env.contains(QLatin1String(kRealtimeEndpointVariable))) {
    const QString value = env.value(QLatin1String(kRealtimeEndpointVariable));
    if (const auto endpoint = loopbackRealtimeEndpoint(value)) {
      qCInfo(lcState, "实时识别改用本机地址：%s", qUtf8Printable(endpoint->toString()));
      s.realtimeEndpoint = *endpoint;
    } else {
      qCWarning(lcState, "忽略 %s：只接受本机（127.0.0.1、::1、localhost）的 ws 地址", kRealtimeEndpointVariable);
    }
  }
  return s;
}

}  // namespace tovrin::shell
