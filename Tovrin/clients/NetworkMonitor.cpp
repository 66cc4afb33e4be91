#include "clients/NetworkMonitor.h"

#include "platform/QtReachability.h"

#include <QMetaObject>

namespace tovrin::clients {

NetworkMonitor& NetworkMonitor::shared() {
  static NetworkMonitor* instance =
      new NetworkMonitor(std::make_unique<platform::QtReachability>());
  return *instance;
}

NetworkMonitor::NetworkMonitor(std::unique_ptr<platform::Reachability> source, QObject* parent)
    : QObject(parent), source_(std::move(source)) {
  if (!source_ || !source_->available()) return;  // nothing will ever report: stay online
  source_->setHandler([this](platform::Reachability::State s) {
    reported_ = true;
    apply(s);
  });
  // The state at start arrives like the first path update, after the creator's question.
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (!reported_) apply(source_->current());
      },
      Qt::QueuedConnection);
}

NetworkMonitor::~NetworkMonitor() {
  if (source_) source_->setHandler(nullptr);
}

void NetworkMonitor::apply(platform::Reachability::State s) {
  online_.store(countsAsOnline(s), std::memory_order_release);
}

}  // namespace tovrin::clients
