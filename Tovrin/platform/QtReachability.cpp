#include "platform/QtReachability.h"

#include <QLoggingCategory>
#include <QNetworkInformation>

#include <mutex>

namespace tovrin::platform {

namespace {

Q_LOGGING_CATEGORY(lcNetwork, "com.tovrin.app.network")

Reachability::State toState(QNetworkInformation::Reachability r) {
  switch (r) {
    case QNetworkInformation::Reachability::Unknown: return Reachability::State::Unknown;
    case QNetworkInformation::Reachability::Disconnected: return Reachability::State::Disconnected;
    case QNetworkInformation::Reachability::Local: return Reachability::State::Local;
    case QNetworkInformation::Reachability::Site: return Reachability::State::Site;
    case QNetworkInformation::Reachability::Online: return Reachability::State::Online;
  }
  return Reachability::State::Unknown;
}

}  // namespace

QtReachability::QtReachability(QObject* parent) : QObject(parent) {
  available_ = QNetworkInformation::instance() != nullptr || QNetworkInformation::loadDefaultBackend();
  if (available_ && !QNetworkInformation::instance()->supports(QNetworkInformation::Feature::Reachability))
    available_ = QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
  if (!available_) {
    static std::once_flag told;
    std::call_once(told, [] { qCInfo(lcNetwork).noquote() << QStringLiteral("没有可用的网络状态后端，按在线处理"); });
    return;
  }
  connect(QNetworkInformation::instance(), &QNetworkInformation::reachabilityChanged, this,
          [this](QNetworkInformation::Reachability r) {
            if (handler_) handler_(toState(r));
          });
}

QtReachability::~QtReachability() = default;

bool QtReachability::available() const { return available_; }

Reachability::State QtReachability::current() const {
  if (!available_ || !QNetworkInformation::instance()) return State::Unknown;
  return toState(QNetworkInformation::instance()->reachability());
}

void QtReachability::setHandler(Handler handler) { handler_ = std::move(handler); }

}  // namespace tovrin::platform
